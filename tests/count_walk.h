#pragma once

// The counting parse against the reference decoder (the linear scan), frame by frame: the bits
// each frame's parse reads, its length field, its verdict and where its bits went. Any test
// whose stream the reference decodes can run it through here as well.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "decoder/frame_counter.h"
#include "reference/frame_decoder.h"
#include "stream/memory_byte_stream.h"
#include "stream/stream_header.h"
#include "tools/writer/frame_writer_sections.h"

namespace count_walk {

using qvawriter::WrittenSections;

// The first field in which two section records differ, or "" when none does.
inline std::string sectionDifference(const FrameSections& a, const FrameSections& b) {
    if (a.length != b.length) return "length";
    if (a.resolutions != b.resolutions) return "resolutions";
    if (a.patterns != b.patterns) return "patterns";
    if (a.indices != b.indices) return "indices";
    if (a.samples != b.samples) return "samples";
    for (int band = 0; band < 32; ++band) {
        if (a.bandSamples[band] != b.bandSamples[band]) {
            return "bandSamples[" + std::to_string(band) + "]";
        }
        if (a.codedChannels[band] != b.codedChannels[band]) {
            return "codedChannels[" + std::to_string(band) + "]";
        }
    }
    return "";
}

inline std::string writtenDifference(const WrittenSections& w, const FrameSections& s) {
    if (w.resolutions != s.resolutions) return "resolutions";
    if (w.patterns != s.patterns) return "patterns";
    if (w.indices != s.indices) return "indices";
    if (w.samples != s.samples) return "samples";
    for (int band = 0; band < 32; ++band) {
        if (w.bandSamples[band] != s.bandSamples[band]) {
            return "bandSamples[" + std::to_string(band) + "]";
        }
    }
    return "";
}

// The stream's words from the first frame's word, as the reference ring holds them: the file's
// bytes as little-endian words, zeros past its end, and room for a frame's reach beyond.
inline std::vector<uint32_t> frameWords(const std::vector<uint8_t>& file, const StreamInfo& info) {
    uint32_t offset = 0;
    uint32_t startBit = 0;
    firstFramePosition(info.streamVersion, &offset, &startBit);
    const int64_t first = int64_t{info.headerPosition} + offset;
    const int64_t bytes = std::max<int64_t>(0, static_cast<int64_t>(file.size()) - first);
    std::vector<uint32_t> words(static_cast<size_t>(bytes / 4 + 1 + kMaxFrameWords), 0);
    if (bytes > 0) std::memcpy(words.data(), file.data() + first, static_cast<size_t>(bytes));
    return words;
}

struct Walk {
    uint32_t frames = 0;
    uint32_t sound = 0;
};

// What the single-frame count gave for one frame, the reference having agreed.
struct Counted {
    uint64_t start = 0;
    uint32_t bits = 0;
    uint32_t lengthField = 0;
    FrameSections sections;
};

// The count of the frames of `group` (in any order) side by side against their single counts,
// with and without their sections.
inline bool countGroupAgrees(const FrameCounter& counter, const std::vector<uint32_t>& words,
                             const std::vector<Counted>& frames, const std::vector<size_t>& group) {
    std::vector<uint32_t> start(group.size());
    for (size_t k = 0; k < group.size(); ++k)
        start[k] = static_cast<uint32_t>(frames[group[k]].start);
    const auto n = static_cast<uint32_t>(group.size());
    std::vector<uint32_t> bits(n);
    std::vector<uint32_t> field(n);
    std::vector<uint32_t> sectionBits(n);
    std::vector<uint32_t> sectionField(n);
    std::vector<FrameSections> sections(n);
    counter.countFrames(words.data(), start.data(), n, bits.data(), field.data());
    counter.countFrames(words.data(), start.data(), n, sectionBits.data(), sectionField.data(),
                        sections.data());
    bool agrees = true;
    for (size_t k = 0; k < group.size(); ++k) {
        const Counted& c = frames[group[k]];
        const std::string difference = sectionDifference(sections[k], c.sections);
        const bool same = bits[k] == c.bits && field[k] == c.lengthField &&
                          sectionBits[k] == c.bits && sectionField[k] == c.lengthField &&
                          difference.empty();
        EXPECT_TRUE(same) << "frame " << group[k] << " as lane " << k << " of " << group.size()
                          << ": single " << c.bits << " bits, field " << c.lengthField << "; group "
                          << bits[k] << " and " << sectionBits[k] << ", field " << field[k]
                          << ", sections differ in '" << difference << "'";
        agrees = agrees && same;
    }
    return agrees;
}

// Both counting paths where the processor has the vector one, else the portable path alone.
inline std::vector<FrameCounter> countersOfEveryPath() {
    std::vector<FrameCounter> counters(FrameCounter::vectorSupported() ? 2 : 1);
    counters[0].useVector(false);
    if (counters.size() == 2) counters[1].useVector(true);
    return counters;
}

inline const char* pathName(const FrameCounter& counter) {
    return counter.usesVector() ? "vector path" : "portable path";
}

// Runs the reference over `file` as the report does, without stopping at broken frames, and
// counts every frame it decodes alone, with and without its sections, from the same bit, on
// every path. With `written`, the sound frames' sections must also be those the writer reported.
// Then, by turns, runs of neighbouring frames, groups of frames far apart and short groups of
// every size through the count side by side, and last all the frames at once.
inline Walk compareWithReference(const std::vector<uint8_t>& file,
                                 const std::vector<WrittenSections>* written = nullptr) {
    Walk walk;
    MemoryByteStream stream(file);
    StreamInfo info{};
    EXPECT_EQ(info.readStreamHeader(stream), kHeaderOk);
    auto reference = std::make_unique<FrameDecoder>(stream, info);
    const bool positioned = reference->seekToFirstFrame() == 1;
    std::vector<FrameCounter> counters = countersOfEveryPath();
    bool configured = true;
    for (FrameCounter& c : counters)
        configured = c.configure(info.streamVersion, info.msUsed, info.maxBand) && configured;
    const FrameCounter& counter = counters[0];
    std::vector<uint32_t> words = frameWords(file, info);
    std::vector<Counted> counts;
    for (;;) {
        const uint64_t start = reference->reader.bitsConsumed64();
        const uint32_t oldWord = reference->wordIndex();
        const int32_t result = reference->decodeFrame();
        reference->refill(oldWord);
        if (result < 1) break;
        EXPECT_TRUE(positioned && configured) << "the reference decoded a frame";
        if (!configured) break;
        const uint32_t bits = static_cast<uint32_t>(reference->reader.bitsConsumed64() - start);
        // Frames of the zeros past the end go on as far as the frame count says.
        if (start / 32 + kMaxFrameWords > words.size()) words.resize(start / 32 + kMaxFrameWords);
        const uint32_t* at = words.data() + start / 32;
        const uint32_t bit = static_cast<uint32_t>(start % 32);
        uint32_t lengthField = 0xFFFFFFFF;
        uint32_t plainLength = 0xFFFFFFFF;
        FrameSections sections;
        const uint32_t counted = counter.count(at, bit, &lengthField, &sections);
        const uint32_t plain = counter.count(at, bit, &plainLength, nullptr);
        const bool sound = frameIsSound(counted, lengthField, static_cast<int64_t>(start + counted),
                                        reference->availableBits);

        std::string difference = sectionDifference(sections, reference->lastSections);
        for (size_t p = 1; p < counters.size() && difference.empty(); ++p) {
            uint32_t field = 0;
            FrameSections other;
            const uint32_t otherBits = counters[p].count(at, bit, &field, &other);
            if (otherBits != counted || field != lengthField) {
                difference = std::string(pathName(counters[p])) + " bits or field";
            } else if (!sectionDifference(other, sections).empty()) {
                difference =
                    std::string(pathName(counters[p])) + " " + sectionDifference(other, sections);
            }
        }
        const uint32_t sum = sections.length + sections.resolutions + sections.patterns +
                             sections.indices + sections.samples;
        uint32_t bandSum = 0;
        for (const uint32_t b : sections.bandSamples)
            bandSum += b;
        const bool agrees = counted == bits && plain == bits &&
                            lengthField == reference->frameLengthBits &&
                            plainLength == lengthField && sound == (reference->frameValid != 0) &&
                            difference.empty() && sum == counted && bandSum == sections.samples;
        EXPECT_TRUE(agrees) << "frame " << walk.frames << " at bit " << start << ": reference "
                            << bits << " bits, field " << reference->frameLengthBits << ", valid "
                            << reference->frameValid << "; counted " << counted << " and " << plain
                            << ", field " << lengthField << ", sound " << sound
                            << ", sections differ in '" << difference << "', sum " << sum
                            << ", band sum " << bandSum;
        if (!agrees) break;
        if (written != nullptr && sound && walk.frames < written->size()) {
            const std::string w = writtenDifference((*written)[walk.frames], sections);
            EXPECT_EQ(w, "") << "frame " << walk.frames << " against the writer";
            if (!w.empty()) break;
        }
        counts.push_back(Counted{start, counted, lengthField, sections});
        ++walk.frames;
        walk.sound += sound ? 1 : 0;
    }
    const size_t n = counts.size();
    for (const FrameCounter& c : counters) {
        SCOPED_TRACE(pathName(c));
        // Groups a little over the path's lanes, so that lanes take new frames; the vector path's
        // groups start further apart, each call reading the stream up to its furthest frame.
        const size_t group = c.usesVector() ? 40 : FrameCounter::kGroup;
        const size_t stride = c.usesVector() ? 29 : 1;
        for (size_t i = 0, turn = 0; i + group <= n; i += stride, ++turn) {
            std::vector<size_t> neighbours;
            std::vector<size_t> apart;
            for (size_t k = 0; k < group; ++k) {
                neighbours.push_back(i + k);
                apart.push_back((i + k * (n / group + 7)) % n);
            }
            const std::vector<size_t> shortGroup(neighbours.begin(),
                                                 neighbours.begin() + 1 + turn / 3 % (group - 1));
            // By turns, so that each frame runs in several lanes and kinds of group.
            const std::vector<size_t>* const kinds[3] = {&neighbours, &apart, &shortGroup};
            if (!countGroupAgrees(c, words, counts, *kinds[turn % 3])) break;
        }
    }
    // All of them in one go, as a batch is counted: each lane takes the next frame when its own
    // ends, whatever the lengths.
    if (n != 0) {
        std::vector<size_t> all;
        for (size_t k = 0; k < n; ++k)
            all.push_back(k);
        for (const FrameCounter& c : counters) {
            SCOPED_TRACE(pathName(c));
            countGroupAgrees(c, words, counts, all);
        }
    }
    return walk;
}

}  // namespace count_walk
