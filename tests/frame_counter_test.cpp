// The counting parse against the reference decoder (the linear scan), frame by frame, over
// writer, damaged and garbage streams; against the stream writer's own account of the sections
// it wrote; and against frames whose sections are worked out by hand.

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "count_walk.h"
#include "decoder/count_tables.h"
#include "decoder/frame_counter.h"
#include "reference/frame_decoder.h"
#include "stream/memory_byte_stream.h"
#include "stream/stream_header.h"
#include "tools/writer/bit_writer.h"
#include "tools/writer/frame_writer_v6.h"
#include "tools/writer/frame_writer_v7.h"
#include "tools/writer/random_frames_v6.h"
#include "tools/writer/random_frames_v7.h"
#include "tools/writer/stream_writer.h"

namespace {

using count_walk::compareWithReference;
using count_walk::frameWords;
using count_walk::sectionDifference;
using count_walk::Walk;
using qvawriter::WrittenSections;

// Writer streams that keep the writer's account of every frame's sections.
struct WrittenStream {
    std::vector<uint8_t> file;
    std::vector<WrittenSections> sections;
};

struct StreamCase {
    uint32_t version;  // 4 to 6, 7 or 0x17
    double kbps;
    int32_t maxBand;
    uint32_t msUsed;
    uint32_t frames;
};

std::string describe(const StreamCase& c) {
    return "version " + std::to_string(c.version) + " at " + std::to_string(c.kbps) +
           " kbit/s, maxBand " + std::to_string(c.maxBand) + ", msUsed " + std::to_string(c.msUsed);
}

WrittenStream writerStreamV7(const StreamCase& c, uint64_t seed) {
    WrittenStream out;
    qvawriter::StreamParamsV7 params;
    params.maxBand = c.maxBand;
    params.msUsed = c.msUsed;
    qvawriter::RandomFramesV7 generator(seed, params, qvawriter::bitsPerFrame(c.kbps, 44100));
    qvawriter::EncoderStateV7 state;
    qvawriter::FrameV7 frame;
    BitWriter bits;
    for (uint32_t n = 0; n < c.frames; ++n) {
        generator.next(frame);
        const qvawriter::FrameResultV7 result = qvawriter::writeFrameV7(bits, frame, params, state);
        EXPECT_TRUE(result.ok) << result.error;
        if (!result.ok) return {};
        generator.account(20 + result.bodyBits);
        out.sections.push_back(result.sections);
    }
    qvawriter::StreamLayout layout;
    layout.magic.versionByte = static_cast<uint8_t>(c.version);
    layout.magic.frameCount = c.frames;
    layout.magic.maxBand = static_cast<uint32_t>(c.maxBand);
    layout.magic.msUsed = c.msUsed;
    layout.padToBytes = 32;
    out.file = qvawriter::buildStreamFile(layout, bits);
    return out;
}

WrittenStream writerStreamV6(const StreamCase& c, uint64_t seed) {
    WrittenStream out;
    const qvawriter::StreamParamsV6 params{c.maxBand, c.msUsed != 0};
    qvawriter::RandomFramesV6 generator(seed, params, qvawriter::frameBitsForKbps(c.kbps));
    qvawriter::EncoderStateV6 state;
    qvawriter::FrameV6 frame;
    BitWriter bits;
    for (uint32_t n = 0; n < c.frames; ++n) {
        generator.next(frame, state);
        WrittenSections sections;
        const uint64_t before = bits.bitCount();
        const bool ok = qvawriter::writeFrameV6(bits, frame, params, state, {}, &sections);
        EXPECT_TRUE(ok);
        if (!ok) return {};
        generator.account(bits.bitCount() - before);
        out.sections.push_back(sections);
    }
    out.file = qvawriter::streamFileV6(c.version, params, c.frames, bits);
    return out;
}

WrittenStream writerStream(const StreamCase& c, uint64_t seed) {
    return c.version >= 7 ? writerStreamV7(c, seed) : writerStreamV6(c, seed);
}

// Sound writer streams of every version, at low to very high rates, with few and all bands,
// with and without mid/side flags: every frame sound, and every section as the writer wrote it.
TEST(FrameCounter, WriterStreamsCountLikeTheReferenceAndTheWriter) {
    const StreamCase cases[] = {
        {7, 96, 31, 1, 3000},
        {7, 170, 31, 1, 3000},
        {7, 320, 31, 0, 3000},
        {7, 700, 31, 1, 1000},
        {7, 32, 31, 0, 3000},
        {7, 170, 12, 1, 2000},
        {7, 170, 0, 1, 2000},
        {0x17, 170, 31, 1, 1000},
        {6, 170, 31, 1, 3000},
        {6, 96, 31, 0, 3000},
        {6, 320, 31, 1, 3000},
        {6, 700, 31, 1, 1000},
        {6, 170, 10, 1, 2000},
        {6, 170, 0, 0, 2000},
        {5, 170, 22, 1, 2000},
        {4, 170, 31, 0, 2000},
        {6, 32, 31, 0, 3000},
        // Long ones at a high rate: the reference's ring is reloaded hundreds of times.
        {7, 400, 31, 1, 12000},
        {6, 400, 31, 1, 6000},
    };
    uint64_t seed = 1;
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(describe(c));
        const WrittenStream stream = writerStream(c, seed++);
        ASSERT_FALSE(stream.file.empty());
        const Walk walk = compareWithReference(stream.file, &stream.sections);
        EXPECT_EQ(walk.frames, c.frames);
        EXPECT_EQ(walk.sound, c.frames);
    }
}

// Random words after a valid header, plain and biased towards ones or zeros (long codes, drifting
// resolutions, long frames), for every version, and files cut short so that frames run into the
// zeros past the end.
TEST(FrameCounter, GarbageStreamsCountLikeTheReference) {
    struct GarbageCase {
        uint32_t version;
        uint32_t msUsed;
        uint32_t maxBand;
        double bias;  // probability of a one; 0.5 plain
        size_t words;
        int64_t truncateTo;  // negative: the whole file
    };
    const GarbageCase cases[] = {
        {7, 1, 31, 0.5, 60000, -1},
        {7, 0, 31, 0.5, 60000, -1},
        {0x17, 1, 20, 0.5, 30000, -1},
        {7, 1, 0, 0.5, 3000, -1},
        {7, 1, 31, 0.8, 30000, -1},
        {7, 0, 31, 0.2, 30000, -1},
        {7, 1, 31, 0.97, 30000, -1},
        {7, 1, 31, 0.5, 5000, 9001},
        {6, 1, 31, 0.5, 60000, -1},
        {6, 0, 31, 0.5, 30000, -1},
        {5, 1, 22, 0.5, 30000, -1},
        {4, 1, 31, 0.5, 30000, -1},
        {4, 0, 10, 0.5, 30000, -1},
        {6, 1, 31, 0.9, 30000, -1},
        {6, 1, 31, 0.1, 30000, -1},
        {6, 1, 31, 0.99, 30000, -1},
        {5, 0, 0, 0.5, 2000, -1},
        {6, 1, 31, 0.5, 5000, 10003},
        {7, 1, 12, 0.7, 30000, -1},
        {0x17, 1, 31, 0.5, 30000, -1},
        // Long enough that the announced frames reach past the data many rings on.
        {7, 1, 31, 0.5, 200000, -1},
        {6, 1, 31, 0.5, 200000, -1},
    };
    uint64_t seed = 1;
    for (const GarbageCase& c : cases) {
        SCOPED_TRACE("version " + std::to_string(c.version) + " ms " + std::to_string(c.msUsed) +
                     " maxBand " + std::to_string(c.maxBand) + " bias " + std::to_string(c.bias) +
                     " cut at " + std::to_string(c.truncateTo));
        std::mt19937_64 rng(seed++);
        std::bernoulli_distribution one(c.bias);
        BitWriter bits;
        bits.reserveBits(uint64_t{c.words} * 32);
        for (size_t i = 0; i < c.words; ++i) {
            uint32_t word = static_cast<uint32_t>(rng());
            if (c.bias != 0.5) {
                word = 0;
                for (int b = 0; b < 32; ++b)
                    word = word << 1 | (one(rng) ? 1 : 0);
            }
            bits.writeBits(word, 32);
        }
        qvawriter::StreamLayout layout;
        const uint32_t frames = 20000;
        if (c.version >= 7) {
            layout.magic.versionByte = static_cast<uint8_t>(c.version);
            layout.magic.frameCount = frames;
            layout.magic.maxBand = c.maxBand;
            layout.magic.msUsed = c.msUsed;
        } else {
            layout.kind = qvawriter::HeaderKind::kOld;
            layout.old.streamVersion = c.version;
            layout.old.maxBand = c.maxBand;
            layout.old.msUsed = c.msUsed;
            layout.old.frameCountField = c.version < 6 ? frames + 1 : frames;
        }
        layout.padToBytes = 32;
        layout.truncateTo = c.truncateTo;
        const Walk walk = compareWithReference(qvawriter::buildStreamFile(layout, bits));
        EXPECT_EQ(walk.frames, frames);
    }
}

// Writer streams damaged as files are: bits flipped here and there, a frame whose length field
// lies, files cut in the middle of a frame. Each walk runs on through the broken frames.
TEST(FrameCounter, DamagedWriterStreamsCountLikeTheReference) {
    const StreamCase cases[] = {
        {7, 170, 31, 1, 2000}, {7, 320, 31, 0, 2000}, {0x17, 96, 20, 1, 2000},
        {6, 170, 31, 1, 2000}, {5, 320, 31, 0, 2000}, {4, 96, 31, 1, 2000},
    };
    uint64_t seed = 100;
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(describe(c));
        const WrittenStream stream = writerStream(c, seed++);
        ASSERT_FALSE(stream.file.empty());
        std::mt19937_64 rng(seed);
        const size_t headerBytes = 64;

        std::vector<uint8_t> flipped = stream.file;
        for (int i = 0; i < 40; ++i) {
            const size_t byte = headerBytes + rng() % (flipped.size() - headerBytes);
            flipped[byte] ^= static_cast<uint8_t>(1u << (rng() % 8));
        }
        const Walk walkFlipped = compareWithReference(flipped);
        EXPECT_EQ(walkFlipped.frames, c.frames);
        EXPECT_LT(walkFlipped.sound, c.frames);

        for (const size_t cut :
             {stream.file.size() / 3, stream.file.size() / 2 + 1, stream.file.size() - 3}) {
            std::vector<uint8_t> cutShort(stream.file.begin(), stream.file.begin() + cut);
            const Walk walkCut = compareWithReference(cutShort);
            EXPECT_EQ(walkCut.frames, c.frames);
            EXPECT_LT(walkCut.sound, c.frames);
        }
    }

    // A length field one too large; in the second file the cut falls about frame 1790 as well.
    struct Broken {
        uint32_t frames;
        uint32_t brokenFrame;
        int64_t truncateTo;
    };
    for (const Broken& b : {Broken{1500, 700, -1}, Broken{3000, 1200, 1000000}}) {
        SCOPED_TRACE("version 7, broken frame " + std::to_string(b.brokenFrame));
        qvawriter::StreamFileV7Options v7;
        v7.frames = b.frames;
        v7.brokenFrame = b.brokenFrame;
        v7.truncateTo = b.truncateTo;
        const Walk broken7 = compareWithReference(qvawriter::makeStreamFileV7(v7));
        EXPECT_EQ(broken7.frames, v7.frames);
        if (b.truncateTo < 0) {
            EXPECT_EQ(broken7.sound, v7.frames - 1);
        } else {
            EXPECT_GT(broken7.sound, 1700u);
            EXPECT_LT(broken7.sound, 1900u);
        }
    }
    for (const uint32_t brokenFrame : {10u, 700u}) {
        SCOPED_TRACE("version 6, broken frame " + std::to_string(brokenFrame));
        qvawriter::StreamFileV6Options v6;
        v6.frames = 1500;
        v6.brokenFrame = brokenFrame;
        const Walk broken6 = compareWithReference(qvawriter::makeStreamFileV6(v6));
        EXPECT_EQ(broken6.frames, v6.frames);
        EXPECT_EQ(broken6.sound, v6.frames - 1);
    }
}

// Header-only and tiny files: frames made of the zeros past the end.
TEST(FrameCounter, FilesWithoutFrameDataCountLikeTheReference) {
    for (const uint32_t version : {4u, 5u, 6u, 7u, 0x17u}) {
        SCOPED_TRACE("version " + std::to_string(version));
        qvawriter::StreamLayout layout;
        if (version >= 7) {
            layout.magic.versionByte = static_cast<uint8_t>(version);
            layout.magic.frameCount = 5;
            layout.magic.msUsed = 1;
        } else {
            layout.kind = qvawriter::HeaderKind::kOld;
            layout.old.streamVersion = version;
            layout.old.msUsed = 1;
            layout.old.frameCountField = version < 6 ? 6 : 5;
        }
        layout.padToBytes = 32;
        const Walk walk = compareWithReference(qvawriter::buildStreamFile(layout, BitWriter{}));
        EXPECT_EQ(walk.frames, 5u);
        EXPECT_EQ(walk.sound, 0u);
    }
}

// Frames side by side that differ most: a very low and a very high rate stream in one word
// array, their frames taken by turns, a few damaged, in lists of every length around a group's
// size; each frame counts as it does alone.
TEST(FrameCounter, FramesSideBySideCountAsAlone) {
    for (const uint32_t version : {7u, 6u}) {
        SCOPED_TRACE("version " + std::to_string(version));
        std::vector<uint32_t> words;
        std::vector<uint32_t> starts[2];
        uint64_t seed = 300;
        for (const double kbps : {32.0, 700.0}) {
            WrittenStream stream = writerStream({version, kbps, 31, 1, 60}, seed++);
            ASSERT_FALSE(stream.file.empty());
            std::mt19937_64 rng(seed);
            for (int i = 0; i < 6; ++i)
                stream.file[64 + rng() % (stream.file.size() - 64)] ^= 0x10;
            MemoryByteStream bytes(stream.file);
            StreamInfo info{};
            ASSERT_EQ(info.readStreamHeader(bytes), kHeaderOk);
            const std::vector<uint32_t> own = frameWords(stream.file, info);
            const auto base = static_cast<uint32_t>(words.size() * 32);
            uint32_t offset = 0;
            uint32_t startBit = 0;
            firstFramePosition(version, &offset, &startBit);
            // Follow the frames as the batches do, by their length fields, as long as they lie
            // within the stream (a damaged field may point anywhere).
            uint64_t bit = startBit;
            for (int n = 0; n < 60 && bit / 32 + kMaxFrameWords < own.size(); ++n) {
                starts[kbps > 100 ? 1 : 0].push_back(base + static_cast<uint32_t>(bit));
                const uint64_t pair = uint64_t{own[bit / 32]} << 32 | own[bit / 32 + 1];
                bit += 20 + static_cast<uint32_t>(pair << (bit % 32) >> 44);
            }
            words.insert(words.end(), own.begin(), own.end());
        }
        words.resize(words.size() + kMaxFrameWords);
        std::vector<FrameCounter> counters = count_walk::countersOfEveryPath();
        for (FrameCounter& c : counters)
            ASSERT_TRUE(c.configure(version, 1, 31));
        const FrameCounter& alone = counters[0];
        std::vector<uint32_t> mixed;
        for (size_t n = 0; n < std::min(starts[0].size(), starts[1].size()); ++n) {
            mixed.push_back(starts[n % 3 == 0 ? 1 : 0][n]);
            mixed.push_back(starts[n % 3 == 0 ? 0 : 1][n]);
        }
        ASSERT_GE(mixed.size(), 40u);
        for (const FrameCounter& counter : counters) {
            SCOPED_TRACE(count_walk::pathName(counter));
            for (const auto frames :
                 {1u, 3u, 4u, 5u, 9u, 17u, 33u, static_cast<uint32_t>(mixed.size())}) {
                std::vector<uint32_t> bits(frames);
                std::vector<uint32_t> fields(frames);
                counter.countFrames(words.data(), mixed.data(), frames, bits.data(), fields.data());
                // And over words the count may rearrange, as a batch's: the same counts, and the
                // words as they were.
                std::vector<uint32_t> rearranged = words;
                std::vector<uint32_t> inPlaceBits(frames);
                std::vector<uint32_t> inPlaceFields(frames);
                counter.countFramesInPlace(rearranged.data(), mixed.data(), frames,
                                           inPlaceBits.data(), inPlaceFields.data());
                ASSERT_TRUE(rearranged == words);
                for (uint32_t i = 0; i < frames; ++i) {
                    uint32_t field = 0;
                    const uint32_t one =
                        alone.count(words.data() + mixed[i] / 32, mixed[i] % 32, &field, nullptr);
                    ASSERT_EQ(bits[i], one) << "frame " << i << " of " << frames;
                    ASSERT_EQ(inPlaceBits[i], one) << "frame " << i << " of " << frames;
                    ASSERT_EQ(fields[i], field) << "frame " << i << " of " << frames;
                    ASSERT_EQ(inPlaceFields[i], field) << "frame " << i << " of " << frames;
                }
            }
        }
    }
}

// Every comparison here runs on both paths where the processor has the vector one; a new
// counter takes it unless QVABITS_SIMD=0.
TEST(FrameCounter, VectorPathWhereTheProcessorHasIt) {
    if (!FrameCounter::vectorSupported()) {
        GTEST_SKIP() << "this processor lacks AVX-512 F, BW, DQ or VL: the portable path alone is "
                        "tested";
    }
    const char* simd = std::getenv("QVABITS_SIMD");
    EXPECT_EQ(FrameCounter{}.usesVector(), simd == nullptr || std::string(simd) != "0");
}

TEST(FrameCounter, ConfiguresOnlyTheLayoutsTheReferenceParses) {
    struct Case {
        uint32_t version;
        int32_t maxBand;
        bool accepted;
    };
    const Case cases[] = {
        {4, 31, true},  {5, 0, true},   {6, 31, true},     {7, 31, true}, {0x17, 0, true},
        {3, 31, false}, {8, 31, false}, {0x27, 5, false},  {0, 0, false}, {7, 32, false},
        {7, -1, false}, {6, 40, false}, {0x17, 63, false},
    };
    FrameCounter counter;
    for (const Case& c : cases) {
        EXPECT_EQ(counter.configure(c.version, 1, c.maxBand), c.accepted)
            << "version " << c.version << " maxBand " << c.maxBand;
    }
}

// The bits [first, first + n) of `words` (most significant bit first) into a writer.
BitWriter copyBits(const std::vector<uint32_t>& words, uint64_t first, uint64_t n) {
    BitWriter out;
    for (uint64_t bit = first; bit < first + n; ++bit) {
        const uint64_t word = bit / 32;
        const uint32_t value = word < words.size() ? (words[word] >> (31 - bit % 32)) & 1 : 0;
        out.writeBits(value, 1);
    }
    return out;
}

// A frame's count depends on its own bits, msUsed and maxBand alone: every frame of a stream,
// cut out and decoded by a fresh reference whose carried state (scale-factor references, noise
// registers, stale per-band values) is random, reads the bits it read within its stream, and
// splits them alike.
TEST(FrameCounter, CarriedStateChangesNoCount) {
    const StreamCase cases[] = {
        {7, 170, 31, 1, 400}, {7, 40, 31, 0, 400},  {7, 500, 20, 1, 300},
        {6, 170, 31, 1, 400}, {5, 500, 31, 0, 300}, {4, 60, 31, 1, 300},
    };
    std::mt19937_64 rng(77);
    const auto randomise = [&](auto& array) {
        auto* values = reinterpret_cast<uint32_t*>(&array);
        for (size_t i = 0; i < sizeof array / 4; ++i)
            values[i] = static_cast<uint32_t>(rng());
    };
    uint64_t seed = 200;
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(describe(c));
        const WrittenStream stream = writerStream(c, seed++);
        ASSERT_FALSE(stream.file.empty());
        // A damaged copy as well: broken frames read whatever their bits say.
        std::vector<uint8_t> damaged = stream.file;
        for (size_t i = 64; i < damaged.size(); i += 97)
            damaged[i] ^= static_cast<uint8_t>(rng());

        for (const std::vector<uint8_t>* file :
             {&stream.file, static_cast<const std::vector<uint8_t>*>(&damaged)}) {
            MemoryByteStream bytes(*file);
            StreamInfo info{};
            ASSERT_EQ(info.readStreamHeader(bytes), kHeaderOk);
            auto whole = std::make_unique<FrameDecoder>(bytes, info);
            ASSERT_EQ(whole->seekToFirstFrame(), 1);
            const std::vector<uint32_t> words = frameWords(*file, info);
            for (uint32_t n = 0; n < c.frames; ++n) {
                const uint64_t start = whole->reader.bitsConsumed64();
                const uint32_t oldWord = whole->wordIndex();
                ASSERT_GT(whole->decodeFrame(), 0);
                whole->refill(oldWord);
                const uint64_t bits = whole->reader.bitsConsumed64() - start;

                // The frame alone (and the words after it that a decoder's window may see).
                qvawriter::StreamLayout layout;
                if (c.version >= 7) {
                    layout.magic.versionByte = static_cast<uint8_t>(c.version);
                    layout.magic.frameCount = 1;
                    layout.magic.maxBand = static_cast<uint32_t>(c.maxBand);
                    layout.magic.msUsed = c.msUsed;
                } else {
                    layout.kind = qvawriter::HeaderKind::kOld;
                    layout.old.streamVersion = c.version;
                    layout.old.maxBand = static_cast<uint32_t>(c.maxBand);
                    layout.old.msUsed = c.msUsed;
                    layout.old.frameCountField = c.version < 6 ? 2 : 1;
                }
                layout.padToBytes = 32;
                const uint32_t headerBits = c.version >= 7 ? 8 : c.version == 4 ? 16 : 0;
                BitWriter alone;
                alone.append(copyBits(words, start, bits + 64));
                MemoryByteStream aloneBytes(qvawriter::buildStreamFile(layout, alone));
                StreamInfo aloneInfo{};
                ASSERT_EQ(aloneInfo.readStreamHeader(aloneBytes), kHeaderOk);
                auto fresh = std::make_unique<FrameDecoder>(aloneBytes, aloneInfo);
                ASSERT_EQ(fresh->seekToFirstFrame(), 1);
                randomise(fresh->scfReferenceL);
                randomise(fresh->scfReferenceR);
                randomise(fresh->scfIndexL);
                randomise(fresh->scfIndexR);
                randomise(fresh->resolutionL);
                randomise(fresh->resolutionR);
                randomise(fresh->scfSelectL);
                randomise(fresh->scfSelectR);
                randomise(fresh->dscfFlagL);
                randomise(fresh->dscfFlagR);
                randomise(fresh->samplesL);
                fresh->noiseRegisterA = static_cast<uint32_t>(rng());
                fresh->noiseRegisterB = static_cast<uint32_t>(rng());
                ASSERT_EQ(fresh->decodeFrame(), 1);
                ASSERT_EQ(fresh->reader.bitsConsumed64() - headerBits, bits) << "frame " << n;
                ASSERT_EQ(sectionDifference(fresh->lastSections, whole->lastSections), "")
                    << "frame " << n;
            }
        }
    }
}

// Up to kMaxFrameWords readable words that end where a page begins that faults when touched.
class GuardedWords {
  public:
    GuardedWords() {
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        bytes_ = (kMaxFrameWords * 4 + page_ - 1) / page_ * page_;
        void* map = mmap(nullptr, bytes_ + page_, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (map == MAP_FAILED) return;
        if (mprotect(static_cast<uint8_t*>(map) + bytes_, page_, PROT_NONE) != 0) {
            munmap(map, bytes_ + page_);
            return;
        }
        base_ = static_cast<uint8_t*>(map);
    }
    ~GuardedWords() {
        if (base_ != nullptr) munmap(base_, bytes_ + page_);
    }
    GuardedWords(const GuardedWords&) = delete;
    GuardedWords& operator=(const GuardedWords&) = delete;

    bool ready() const { return base_ != nullptr; }
    // The first `count` of `words` as the last readable words before the guard.
    const uint32_t* place(const std::vector<uint32_t>& words, size_t count) {
        uint32_t* at = reinterpret_cast<uint32_t*>(base_ + bytes_) - count;
        std::memcpy(at, words.data(), count * 4);
        return at;
    }

  private:
    size_t page_ = 0;
    size_t bytes_ = 0;
    uint8_t* base_ = nullptr;
};

// `bits` from bit `lead` of the first word, the rest of kMaxFrameWords words zero.
std::vector<uint32_t> frameAt(const BitWriter& bits, uint32_t lead) {
    BitWriter shifted;
    shifted.writeBits(0, lead);
    shifted.append(bits);
    std::vector<uint32_t> words = shifted.words();
    words.resize(std::max<size_t>(words.size(), kMaxFrameWords));
    return words;
}

// Counts the frame at bit `lead` of `words` every way on the portable path, first with
// kMaxFrameWords readable words and then with only the words up to the frame's last bit and
// those the reader may look ahead; and on the vector path, which puts the kMaxFrameWords words
// into stream order first, with those. Returns the bits counted.
uint32_t countGuarded(GuardedWords& guarded, const std::vector<FrameCounter>& counters,
                      const std::vector<uint32_t>& words, uint32_t lead) {
    const FrameCounter& counter = counters[0];
    uint32_t field = 0;
    FrameSections sections;
    const uint32_t bits =
        counter.count(guarded.place(words, kMaxFrameWords), lead, &field, &sections);
    EXPECT_LE(bits, 20 + framelimits::kMaxBodyBits);
    const size_t reach = (lead + bits - 1) / 32 + 1 + framelimits::kLookAheadWords;
    EXPECT_LE(reach, kMaxFrameWords);
    const uint32_t* tight = guarded.place(words, std::min<size_t>(reach, kMaxFrameWords));
    EXPECT_EQ(counter.count(tight, lead, &field, &sections), bits);
    EXPECT_EQ(counter.count(tight, lead, &field, nullptr), bits);
    // The same frame in every lane, more times than there are lanes, and alone.
    constexpr uint32_t kFrames = 2 * 32 + 1;
    uint32_t starts[kFrames];
    std::fill(std::begin(starts), std::end(starts), lead);
    uint32_t groupBits[kFrames];
    uint32_t fields[kFrames];
    for (const FrameCounter& c : counters) {
        SCOPED_TRACE(count_walk::pathName(c));
        const uint32_t* at = c.usesVector() ? guarded.place(words, kMaxFrameWords) : tight;
        for (const uint32_t frames : {kFrames, 2 * FrameCounter::kGroup + 1, 1u}) {
            c.countFrames(at, starts, frames, groupBits, fields);
            for (uint32_t k = 0; k < frames; ++k)
                EXPECT_EQ(groupBits[k], bits);
        }
    }
    return bits;
}

// The longest frames the writer can make and runs of garbage frames, at every bit offset, with
// an unreadable page after the words: no parse reads further ahead than its reader may, and
// none is longer than the bound kMaxFrameWords is made of.
TEST(FrameCounter, NoParseReadsPastMaxFrameWords) {
    GuardedWords guarded;
    ASSERT_TRUE(guarded.ready()) << "no guard page";
    std::vector<FrameCounter> counters = count_walk::countersOfEveryPath();
    const auto configure = [&](uint32_t version, uint32_t msUsed) {
        bool ok = true;
        for (FrameCounter& c : counters)
            ok = c.configure(version, msUsed, 31) && ok;
        return ok;
    };

    // Versions 4 to 6: every band at resolution 17 (the longest region codes), plain scale
    // factors under the longest bundle: the longest body there is.
    qvawriter::FrameV6 longest6;
    for (int b = 0; b < 32; ++b) {
        longest6.resolutionL[b] = longest6.resolutionR[b] = 17;
    }
    // And one that ends in Huffman codes, which the reader looks past.
    qvawriter::FrameV6 huffmanEnd6 = longest6;
    huffmanEnd6.resolutionL[31] = huffmanEnd6.resolutionR[31] = 2;
    const qvawriter::StreamParamsV6 params6{31, true};
    std::vector<BitWriter> frames6(2);
    qvawriter::EncoderStateV6 state6;
    ASSERT_TRUE(qvawriter::writeFrameV6(frames6[0], longest6, params6, state6));
    ASSERT_EQ(frames6[0].bitCount(), 20 + framelimits::kMaxBodyBitsV6);
    ASSERT_TRUE(qvawriter::writeFrameV6(frames6[1], huffmanEnd6, params6, state6));

    // Version 7: resolution 15 in band 0, 17 above, every index escaped; and every resolution
    // escaped to 7 with the longest codes of set B.
    qvawriter::FrameV7 plain7;
    qvawriter::FrameV7 huffman7;
    for (int b = 0; b < 32; ++b) {
        plain7.resolutionL[b] = plain7.resolutionR[b] = b == 0 ? 15 : 17;
        huffman7.resolutionL[b] = huffman7.resolutionR[b] = 7;
        huffman7.escapeResolutionL[b] = huffman7.escapeResolutionR[b] = true;
        huffman7.codebookL[b] = huffman7.codebookR[b] = 1;
        for (int i = 0; i < 36; ++i)
            huffman7.samplesL[b][i] = huffman7.samplesR[b][i] = -31;
        for (int i = 0; i < 3; ++i) {
            plain7.escapeScfL[b][i] = plain7.escapeScfR[b][i] = true;
            huffman7.escapeScfL[b][i] = huffman7.escapeScfR[b][i] = true;
        }
    }
    qvawriter::StreamParamsV7 params7;
    params7.msUsed = 1;
    std::vector<BitWriter> frames7;
    for (qvawriter::FrameV7* f : {&plain7, &huffman7}) {
        qvawriter::EncoderStateV7 state7;
        BitWriter bits;
        const qvawriter::FrameResultV7 result = qvawriter::writeFrameV7(bits, *f, params7, state7);
        ASSERT_TRUE(result.ok) << result.error;
        frames7.push_back(bits);
    }

    for (uint32_t lead = 0; lead < 32; ++lead) {
        SCOPED_TRACE("lead " + std::to_string(lead));
        ASSERT_TRUE(configure(6, 1));
        for (const BitWriter& bits : frames6)
            EXPECT_EQ(countGuarded(guarded, counters, frameAt(bits, lead), lead), bits.bitCount());
        ASSERT_TRUE(configure(7, 1));
        for (const BitWriter& bits : frames7)
            EXPECT_EQ(countGuarded(guarded, counters, frameAt(bits, lead), lead), bits.bitCount());
    }

    // Garbage, plain and biased towards ones (15s, 17s and long codes) or zeros.
    std::mt19937_64 rng(3);
    const auto word = [&](int kind) {
        const auto r = [&] { return static_cast<uint32_t>(rng()); };
        switch (kind) {
            case 1:
                return r() | r();
            case 2:
                return ~(r() & r() & r() & r());
            case 3:
                return r() & r();
            default:
                return r();
        }
    };
    std::vector<uint32_t> words(kMaxFrameWords);
    for (const uint32_t version : {4u, 6u, 7u}) {
        for (const uint32_t msUsed : {0u, 1u}) {
            SCOPED_TRACE("version " + std::to_string(version) + " ms " + std::to_string(msUsed));
            ASSERT_TRUE(configure(version, msUsed));
            for (int trial = 0; trial < 400; ++trial) {
                for (uint32_t& w : words)
                    w = word(trial % 4);
                countGuarded(guarded, counters, words, static_cast<uint32_t>(rng() % 32));
            }
        }
    }
}

// Frames spelled out code by code (spaces only for reading), with the bits of every section
// worked out by hand.
struct KnownFrame {
    const char* name;
    uint32_t version;
    uint32_t msUsed;
    int32_t maxBand;
    std::string resolutions;
    std::string patterns;
    std::string indices;
    std::vector<std::string> bandSamples;  // from band 0
    uint32_t expected[4];                  // resolutions, patterns, indices, samples
    std::vector<uint32_t> expectedBands;   // sample bits from band 0
    std::vector<uint8_t> expectedCoded;    // coded channels from band 0
};

std::string repeat(const std::string& code, int times) {
    std::string s;
    for (int i = 0; i < times; ++i)
        s += code;
    return s;
}

uint32_t bitCount(const std::string& codes) {
    uint32_t n = 0;
    for (const char c : codes)
        n += c == '0' || c == '1' ? 1 : 0;
    return n;
}

void writeCodes(BitWriter& out, const std::string& codes) {
    for (const char c : codes) {
        if (c == '0' || c == '1') out.writeBits(uint32_t(c - '0'), 1);
    }
}

TEST(FrameCounter, KnownFramesSplitIntoTheirSections) {
    const std::vector<KnownFrame> frames = {
        // Version 7, maxBand 2, mid/side flags.
        //   band 0: 4 plain bits 3 and 0, flag                                     9
        //   band 1: L escape + 1000 (8), R -1 (00), flag                           16
        //   band 2: L -5 (3), R +1 (0), flag                                       12
        //   patterns: b0 L 0, b1 L 3, b1 R 1, b2 L 2                              3+2+1+3
        //   indices: b0 L escape + 101010, 0, -7; b1 L +2; b1 R -2, +1; b2 L -3, +5
        //                                                                   20 + 3 + 6 + 9
        //   samples: b0 L codebook 0, set A of 3: 18 x -1 (00), 18 x 3 (1101)       109
        //            b1 L 36 x 7 plain bits, R noise: none                          252
        //            b2 L codebook 1, set B of 3: 36 x 3 (00101)                    181
        {"v7 mixed",
         7,
         1,
         2,
         "0011 0000 1  010111010 1000 00 0  01011100 011 1",
         "010  00 1  011",
         "1100 101010 1001 100000  010  000 101  1101 11111",
         {"0" + repeat("00", 18) + repeat("1101", 18), repeat("1010101", 36),
          "1" + repeat("00101", 36)},
         {37, 9, 38, 542},
         {109, 252, 181},
         {1, 2, 1}},
        // Version 7, maxBand 1: the left resolution drifts from 15 to 18 in band 1, which ends
        // the parse before that band's samples.
        //   band 0: 1111 0000; band 1: L +3, R 0                                   18
        //   patterns b0 L 3, b1 L 3; indices +1, -1                                 4, 6
        //   samples: b0 L 36 x 14 plain bits                                        504
        {"v7 drifting resolution",
         7,
         0,
         1,
         "1111 0000  010111011 1",
         "00 00",
         "101 011",
         {repeat("10000000000001", 36)},
         {18, 4, 6, 504},
         {504, 0},
         {1, 1}},
        // Version 7, maxBand 0, both resolutions 0: no flag, nothing after them.
        {"v7 nothing coded", 7, 1, 0, "0000 0000", "", "", {}, {8, 0, 0, 0}, {0}, {0}},
        // Versions 4 to 6, maxBand 11 (band 11 takes the second region table), mid/side bits.
        //   band 0: L symbol 1, bit, R symbol 15 = resolution 17                    16
        //   bands 1-10: symbol 0, bit, symbol 0                                     70
        //   band 11: L symbol 2, bit, R symbol 3                                     8
        //   bundles: b0 L 7 = pattern 3 with differences; b0 R 0 = pattern 0, plain;
        //            b11 L 5 = pattern 2 with differences; b11 R 2 = pattern 1, plain  1+6+3+5
        //   scale factors: b0 L 0; b0 R 3 x 6 bits; b11 L +1, -6; b11 R 2 x 6 bits
        //                                                                   2 + 18 + 9 + 12
        //   samples: b0 36 L codes of resolution 1 (30 x 0, 6 x -1), then 36 R x 16 bits
        //                                                                       42 + 576
        //            b11 L resolution 2 and R resolution 3 by turns: 36 x (-1, 2)    216
        {"v6 mixed",
         6,
         1,
         11,
         "1 0 01110000000000  " + repeat("010 1 010 ", 10) + " 001 1 0001",
         "1 001011  000 00110",
         "00  101010 000111 111000  111 010100  000001 111110",
         {repeat("1", 30) + repeat("01", 6) + repeat("1100110011001100", 36), "", "", "", "", "",
          "", "", "", "", "", repeat("00 1001 ", 36)},
         {94, 15, 41, 834},
         {618, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 216},
         {2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}},
    };

    for (const KnownFrame& f : frames) {
        SCOPED_TRACE(f.name);
        std::string samples;
        for (const std::string& band : f.bandSamples)
            samples += band;
        ASSERT_EQ(bitCount(f.resolutions), f.expected[0]);
        ASSERT_EQ(bitCount(f.patterns), f.expected[1]);
        ASSERT_EQ(bitCount(f.indices), f.expected[2]);
        ASSERT_EQ(bitCount(samples), f.expected[3]);
        const std::string body = f.resolutions + f.patterns + f.indices + samples;
        const uint32_t bodyBits = bitCount(body);

        // Two copies, so that the reference's walk reads the first as it would in a file.
        BitWriter bits;
        for (int copy = 0; copy < 2; ++copy) {
            bits.writeBits(bodyBits, 20);
            writeCodes(bits, body);
        }
        qvawriter::StreamLayout layout;
        if (f.version >= 7) {
            layout.magic.frameCount = 2;
            layout.magic.maxBand = static_cast<uint32_t>(f.maxBand);
            layout.magic.msUsed = f.msUsed;
        } else {
            layout.kind = qvawriter::HeaderKind::kOld;
            layout.old.streamVersion = f.version;
            layout.old.maxBand = static_cast<uint32_t>(f.maxBand);
            layout.old.msUsed = f.msUsed;
            layout.old.frameCountField = 2;
        }
        layout.padToBytes = 32;
        const Walk walk = compareWithReference(qvawriter::buildStreamFile(layout, bits));
        EXPECT_EQ(walk.sound, 2u);

        for (FrameCounter& counter : count_walk::countersOfEveryPath()) {
            SCOPED_TRACE(count_walk::pathName(counter));
            ASSERT_TRUE(counter.configure(f.version, f.msUsed, f.maxBand));
            for (const uint32_t lead : {0u, 13u, 31u}) {
                BitWriter shifted;
                shifted.writeBits(0x5A5A5A5A, lead);
                shifted.append(bits);
                std::vector<uint32_t> words = shifted.words();
                words.resize(words.size() + kMaxFrameWords);
                uint32_t field = 0;
                FrameSections s;
                ASSERT_EQ(counter.count(words.data(), lead, &field, &s), 20 + bodyBits);
                EXPECT_EQ(field, bodyBits);
                EXPECT_EQ(s.length, 20u);
                EXPECT_EQ(s.resolutions, f.expected[0]);
                EXPECT_EQ(s.patterns, f.expected[1]);
                EXPECT_EQ(s.indices, f.expected[2]);
                EXPECT_EQ(s.samples, f.expected[3]);
                for (size_t b = 0; b < 32; ++b) {
                    const uint32_t band = b < f.expectedBands.size() ? f.expectedBands[b] : 0;
                    const uint8_t coded = b < f.expectedCoded.size() ? f.expectedCoded[b] : 0;
                    EXPECT_EQ(s.bandSamples[b], band) << "band " << b;
                    EXPECT_EQ(s.codedChannels[b], coded) << "band " << b;
                }
            }
        }
    }
}

}  // namespace
