// Damaged and hostile input: valid files of every stream version cut at every byte and with
// single bits flipped, ID3v2 tags that point past the end, frame counts far beyond the data,
// and random garbage. Whatever the bytes, the tool prints one of its block shapes, at most
// one broken-file line, and no period made of data the file does not hold.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "app/report/line_format.h"
#include "app/report/report.h"
#include "format/frame_time.h"
#include "output_shape.h"
#include "process_runner.h"
#include "tool_runner.h"
#include "tools/writer/random_frames_v6.h"
#include "tools/writer/random_frames_v7.h"

namespace {

using Bytes = std::vector<uint8_t>;

const char kName[] = "f.qva";

struct Tally : ReportListener {
    void period(uint32_t, uint32_t, double, uint64_t bits) override {
        total += bits;
        sizes.push_back(bits);
    }
    void broken(uint32_t, uint32_t) override { ++brokenLines; }
    uint64_t total = 0;
    std::vector<uint32_t> sizes;
    int brokenLines = 0;
};

struct Decoded {
    std::string out;
    Tally tally;
};

Decoded runInProcess(const Bytes& file, const ReportSettings& settings = {}) {
    Decoded run;
    run.out = tool_runner::pipelineReport(file, kName, settings, &run.tally);
    return run;
}

// What every run must show, whatever its input.
void expectSound(const Decoded& run, size_t fileSize, const std::string& what) {
    EXPECT_TRUE(output_shape::isValidBlock(run.out, kName)) << what << "\n" << run.out;
    EXPECT_LE(run.tally.brokenLines, 1) << what;
    EXPECT_LE(run.tally.total, uint64_t{fileSize} * 8) << what << ": periods past the data";
}

std::string heading() {
    return std::string(kName) + ":\n";
}
std::string refused() {
    return std::string(kName) + ": unrecognized format\n\n";
}

std::string timeRange(uint32_t start, uint32_t end, double sampleRate) {
    char range[kTimeRangeChars];
    return std::string(range, appendTimeRange(range, frameTimeMs(start, sampleRate),
                                              frameTimeMs(end, sampleRate)));
}

std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at + 1));
        at = end + 1;
    }
    return lines;
}

// A small valid file of each stream version and where its first frame begins.
struct Sample {
    uint32_t version;
    Bytes file;
    uint32_t firstWord;  // byte offset of the word the first frame begins in
    uint32_t startBit;   // header bits at the top of that word
    double sampleRate;
    std::vector<uint32_t> frameBits;  // from a clean decode
    std::vector<std::string> lines;   // the period lines of a clean decode
};

Sample makeSample(uint32_t version) {
    Sample s{version, {}, 0, 0, 44100.0, {}, {}};
    if (version >= 7) {
        qvawriter::StreamFileV7Options o;
        o.frames = 3;
        o.kbps = 48;
        o.seed = version;
        o.versionByte = static_cast<uint8_t>(version);
        s.file = qvawriter::makeStreamFileV7(o);
        s.firstWord = 24;
        s.startBit = 8;
    } else {
        qvawriter::StreamFileV6Options o;
        o.version = version;
        o.frames = 3;
        o.kbps = 48;
        o.seed = version;
        s.file = qvawriter::makeStreamFileV6(o);
        s.firstWord = version == 4 ? 4 : 8;
        s.startBit = version == 4 ? 16 : 0;
    }
    const Decoded clean = runInProcess(s.file);
    s.frameBits = clean.tally.sizes;
    const std::vector<std::string> lines = linesOf(clean.out);
    if (lines.size() >= 2) s.lines.assign(lines.begin() + 1, lines.end() - 1);
    return s;
}

// Whether the clean decode gave the sample's three frames, one line each: the tests below
// index both, so they assert this first.
::testing::AssertionResult decodedWhole(const Sample& s) {
    if (s.frameBits.size() == 3 && s.lines.size() == 3) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "version " << s.version << ": " << s.frameBits.size()
                                         << " frames and " << s.lines.size() << " lines";
}

const std::vector<Sample>& samples() {
    static const std::vector<Sample> all = {makeSample(4), makeSample(5), makeSample(6),
                                            makeSample(7), makeSample(0x17)};
    return all;
}

// The frame (0-based) that holds bit `bit` of the frame data, or -1 before the first frame.
int frameOfBit(const Sample& s, int64_t bit) {
    if (bit < 0) return -1;
    int64_t end = 0;
    for (size_t k = 0; k < s.frameBits.size(); ++k) {
        end += s.frameBits[k];
        if (bit < end) return static_cast<int>(k);
    }
    return static_cast<int>(s.frameBits.size());
}

// The report of `s` when the decoder may use only the frames that end within `words` whole
// words from the first frame's word: those lines, then the broken-file line for the next when
// the header announces more than those (by default the sample's own frames).
std::string reportWithin(const Sample& s, int64_t words, uint64_t announced = 3) {
    std::string out = heading();
    int64_t end = s.startBit;
    size_t whole = 0;
    while (whole < s.frameBits.size() && end + s.frameBits[whole] <= words * 32) {
        end += s.frameBits[whole];
        out += s.lines[whole++];
    }
    if (whole < announced) {
        out += timeRange(static_cast<uint32_t>(whole), static_cast<uint32_t>(whole + 1),
                         s.sampleRate) +
               "BROKEN FILE......\n";
    }
    return out + "\n";
}

TEST(BadInput, CleanSamplesDecodeWhole) {
    for (const Sample& s : samples()) {
        ASSERT_TRUE(decodedWhole(s));
        EXPECT_EQ(runInProcess(s.file).out, reportWithin(s, int64_t{1} << 40))
            << "version " << s.version;
    }
}

// A cut keeps the frames that end within the whole words left and breaks the next one; a
// cut inside the 32 header bytes refuses the file.
TEST(BadInput, CutAtEveryByteKeepsTheWholeFramesAndBreaksTheNext) {
    for (const Sample& s : samples()) {
        ASSERT_TRUE(decodedWhole(s));
        for (size_t cut = 0; cut < s.file.size(); ++cut) {
            const Bytes file(s.file.begin(), s.file.begin() + static_cast<long>(cut));
            const Decoded run = runInProcess(file);
            const std::string what =
                "version " + std::to_string(s.version) + " cut at " + std::to_string(cut);
            expectSound(run, cut, what);
            if (cut < 32) {
                EXPECT_EQ(run.out, refused()) << what;
            } else {
                const int64_t words = (static_cast<int64_t>(cut) - s.firstWord) / 4;
                EXPECT_EQ(run.out, reportWithin(s, words)) << what;
            }
        }
    }
}

// A flipped bit in frame k leaves the lines of the frames before it as they were.
TEST(BadInput, EveryBitOfTheHeaderAndFirstTwoFramesFlipped) {
    for (const Sample& s : samples()) {
        ASSERT_TRUE(decodedWhole(s));
        const int64_t frameDataBits = s.frameBits[0] + s.frameBits[1];
        const size_t bytes = std::min(
            s.file.size(), s.firstWord + static_cast<size_t>((s.startBit + frameDataBits + 7) / 8));
        for (size_t byte = 0; byte < bytes; ++byte) {
            for (int bit = 0; bit < 8; ++bit) {
                Bytes file = s.file;
                file[byte] ^= static_cast<uint8_t>(1u << bit);
                const Decoded run = runInProcess(file);
                const std::string what = "version " + std::to_string(s.version) + " byte " +
                                         std::to_string(byte) + " bit " + std::to_string(bit);
                expectSound(run, file.size(), what);
                if (byte < s.firstWord) continue;
                // Position in the stream of words, read from each word's top bit down.
                const int64_t offset = static_cast<int64_t>(byte - s.firstWord);
                const int64_t streamBit = offset / 4 * 32 + 31 - (offset % 4 * 8 + bit);
                const int frame = frameOfBit(s, streamBit - s.startBit);
                if (frame < 0) continue;
                std::string before = heading();
                for (int k = 0; k < frame; ++k)
                    before += s.lines[static_cast<size_t>(k)];
                EXPECT_EQ(run.out.substr(0, before.size()), before) << what;
            }
        }
    }
}

// The synchsafe size field of an ID3v2 tag.
void setTagSize(Bytes& file, uint32_t size) {
    for (int i = 0; i < 4; ++i)
        file[6 + static_cast<size_t>(i)] = (size >> (7 * (3 - i))) & 0x7F;
}

TEST(BadInput, TagSizesPastTheEndRefuseTheFile) {
    qvawriter::StreamFileV7Options o;
    o.frames = 2;
    o.kbps = 64;
    o.id3Size = 40;
    const Bytes tagged = qvawriter::makeStreamFileV7(o);
    ASSERT_GT(tagged.size(), 50u);
    const uint32_t size = static_cast<uint32_t>(tagged.size());
    // The tag's size counts the bytes after its 10-byte header; a footer adds 10 more.
    struct Case {
        uint8_t flags;
        uint32_t tagSize;
    };
    const Case cases[] = {
        {0x00, size - 10 - 31},  // 31 bytes left for a 32-byte header
        {0x00, size - 10 - 3},   // not even the 4 bytes that tell the generation
        {0x00, size - 10},       // the header would start at the end
        {0x00, size},           {0x00, 0x0FFFFFFF},  // the largest size the field holds
        {0x10, size - 20 - 31}, {0x10, size - 20},  {0x10, 0x0FFFFFFF},
    };
    for (const Case& c : cases) {
        Bytes file = tagged;
        file[5] = c.flags;
        setTagSize(file, c.tagSize);
        const Decoded run = runInProcess(file);
        EXPECT_EQ(run.out, refused()) << "flags " << int{c.flags} << " size " << c.tagSize;
    }
}

// A frame-count field of 0 announces 4294967295 frames (the stored count is one less); the
// report must stop at the end of the data with the broken-file line, not walk the zeros.
TEST(BadInput, FrameCountFarBeyondTheDataEndsAtTheData) {
    for (const uint32_t version : {4u, 5u}) {
        const Sample& s = samples()[version - 4];
        ASSERT_TRUE(decodedWhole(s));
        Bytes file = s.file;
        // Version 4 keeps its count in the upper half of the word at offset 4, version 5 in
        // all of it.
        for (size_t i = version == 4 ? 6 : 4; i < 8; ++i)
            file[i] = 0;
        const Decoded run = runInProcess(file);
        EXPECT_EQ(run.out, reportWithin(s, (static_cast<int64_t>(file.size()) - s.firstWord) / 4,
                                        4294967295u))
            << "version " << version;
        EXPECT_EQ(run.tally.brokenLines, 1);
    }
}

Bytes randomBytes(std::mt19937& rng, size_t size) {
    Bytes bytes(size);
    for (uint8_t& b : bytes)
        b = static_cast<uint8_t>(rng());
    return bytes;
}

TEST(BadInput, RandomGarbage) {
    std::mt19937 rng(7);
    const size_t sizes[] = {0,     1,     3,     4,     9,     10,     31,
                            32,    33,    100,   1000,  4095,  32767,  32768,
                            32769, 65535, 65536, 65537, 98304, 131072, 200001};
    // Plain garbage, and garbage behind the first bytes of a valid file of each version, an
    // ID3v2 tag or a magic with another version byte, so that it reaches the frame parsers.
    std::vector<Bytes> prefixes = {{}, {'I', 'D', '3', 4, 0, 0, 0, 0, 0, 0}, {'Q', 'V', '+', 0x27}};
    for (const Sample& s : samples()) {
        prefixes.emplace_back(s.file.begin(), s.file.begin() + s.firstWord);
    }
    for (const Bytes& prefix : prefixes) {
        for (const size_t size : sizes) {
            Bytes file = prefix;
            const Bytes tail = randomBytes(rng, size);
            file.insert(file.end(), tail.begin(), tail.end());
            const Decoded run = runInProcess(file);
            expectSound(
                run, file.size(),
                "prefix of " + std::to_string(prefix.size()) + " garbage " + std::to_string(size));
        }
    }
}

void writeFile(const std::string& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// A subset through the executable on real files: the same blocks, exit status 0, nothing on
// standard error.
TEST(BadInput, ExecutableOnDamagedFiles) {
    TempDir dir;
    std::mt19937 rng(11);
    std::vector<std::pair<std::string, Bytes>> files;
    for (const Sample& s : samples()) {
        const std::string v = std::to_string(s.version);
        files.emplace_back("v" + v + ".qva", s.file);
        files.emplace_back(
            "v" + v + "-cut.qva",
            Bytes(s.file.begin(), s.file.begin() + static_cast<long>(s.file.size() / 2)));
        Bytes flipped = s.file;
        flipped[s.firstWord + 5] ^= 0x20;
        files.emplace_back("v" + v + "-flip.qva", flipped);
    }
    Bytes endless = samples()[0].file;
    endless[6] = endless[7] = 0;
    files.emplace_back("v4-endless.qva", endless);
    files.emplace_back("garbage.qva", randomBytes(rng, 70000));
    files.emplace_back("empty.qva", Bytes{});

    std::vector<std::string> args;
    std::string expected;
    for (const auto& [name, bytes] : files) {
        writeFile(dir / name, bytes);
        args.push_back(name);
        expected += tool_runner::reportOf(bytes, name);
    }
    const ProcessResult r = runProcess(QVABITS_EXE, args, dir.path());
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, expected);
}

}  // namespace
