// Streams longer than 512 MiB, where the 32-bit bit count wraps: frame sizes, period sums, the
// closing frame's size for the filters and the end-of-data rule must all stay right across
// the wrap. The stream is generated on the fly: a header, then one writer-made block of
// frames repeated up to the chosen length.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "app/report/line_format.h"
#include "app/report/report.h"
#include "decoder/code_tables.h"
#include "format/frame_time.h"
#include "tool_runner.h"
#include "tools/writer/random_frames_v6.h"
#include "tools/writer/random_frames_v7.h"
#include "tools/writer/stream_writer.h"

namespace {

using Bytes = std::vector<uint8_t>;

// `prefix`, then `tile` over and over, `length` bytes in all.
class TiledStream : public ByteStream {
  public:
    TiledStream(Bytes prefix, Bytes tile, int64_t length)
        : prefix_(std::move(prefix)), tile_(std::move(tile)), length_(length) {}

    uint32_t read(void* buffer, uint32_t count) override {
        const uint32_t done = readAt(static_cast<uint64_t>(position_), buffer, count);
        position_ += done;
        return done;
    }
    uint32_t readAt(uint64_t offset, void* buffer, uint32_t count) override {
        auto* out = static_cast<uint8_t*>(buffer);
        uint32_t done = 0;
        int64_t position = static_cast<int64_t>(offset);
        while (done < count && position < length_) {
            const uint8_t* from;
            int64_t run;
            if (position < static_cast<int64_t>(prefix_.size())) {
                from = prefix_.data() + position;
                run = static_cast<int64_t>(prefix_.size()) - position;
            } else {
                const int64_t at = (position - static_cast<int64_t>(prefix_.size())) %
                                   static_cast<int64_t>(tile_.size());
                from = tile_.data() + at;
                run = static_cast<int64_t>(tile_.size()) - at;
            }
            run = std::min({run, length_ - position, static_cast<int64_t>(count - done)});
            std::memcpy(out + done, from, static_cast<size_t>(run));
            done += static_cast<uint32_t>(run);
            position += run;
        }
        return done;
    }
    uint32_t write(const void*, uint32_t) override { return 0; }
    int32_t seek(int32_t offset, int32_t origin) override {
        const int64_t base = origin == 0 ? 0 : origin == 1 ? position_ : length_;
        if (origin < 0 || origin > 2 || base + offset < 0) return 1;
        position_ = base + offset;
        return 0;
    }
    int32_t tell() override { return static_cast<int32_t>(position_); }
    int64_t size() override { return length_; }

  private:
    Bytes prefix_;
    Bytes tile_;
    int64_t length_;
    int64_t position_ = 0;
};

// A block of frames whose bit length is a multiple of 32, laid out so that it tiles: the
// words from the one after the first frame's word on repeat with the block.
struct TiledFrames {
    std::vector<uint32_t> frameBits;  // one copy of the frame sequence, length fields included
    uint64_t blockBits = 0;           // 32 copies of it
    uint32_t firstWord = 0;           // byte offset of the first frame's word
    uint32_t startBit = 0;            // header bits at its top
    Bytes prefix;                     // the header and the first frame's word
    Bytes tile;                       // one block's worth of the words after it

    uint32_t bitsOf(uint64_t frame) const { return frameBits[frame % frameBits.size()]; }
    // The stream that ends after `words` whole words from the first frame's word, plus
    // `extraBytes`, and announces `frameCount` frames.
    TiledStream stream(uint64_t words, uint32_t extraBytes, uint32_t frameCount) const {
        Bytes head = prefix;
        for (int i = 0; i < 4; ++i)
            head[4 + i] = static_cast<uint8_t>(frameCount >> (8 * i));
        return TiledStream(head, tile, int64_t{firstWord} + int64_t(words) * 4 + extraBytes);
    }
};

// From a file holding two blocks of frames behind its header.
void cutTiles(TiledFrames& t, const Bytes& file) {
    ASSERT_EQ(t.blockBits % 32, 0u);
    const size_t tileStart = t.firstWord + 4;
    const size_t tileBytes = static_cast<size_t>(t.blockBits / 8);
    ASSERT_GE(file.size(), tileStart + tileBytes);
    t.prefix.assign(file.begin(), file.begin() + static_cast<long>(tileStart));
    t.tile.assign(file.begin() + static_cast<long>(tileStart),
                  file.begin() + static_cast<long>(tileStart + tileBytes));
}

TiledFrames tiledV7(uint32_t frames, double kbps) {
    TiledFrames t;
    qvawriter::StreamParamsV7 params;
    params.maxBand = 31;
    params.msUsed = 1;
    qvawriter::RandomFramesV7 generator(5, params, qvawriter::bitsPerFrame(kbps, 44100));
    qvawriter::EncoderStateV7 state;
    BitWriter sequence;
    for (uint32_t i = 0; i < frames; ++i) {
        qvawriter::FrameV7 frame;
        generator.next(frame);
        const qvawriter::FrameResultV7 result = writeFrameV7(sequence, frame, params, state);
        EXPECT_TRUE(result.ok) << result.error;
        t.frameBits.push_back(20 + result.bodyBits);
        generator.account(20 + result.bodyBits);
    }
    // Band 0's left channel at resolution 15, every sample at the bottom of its range: the
    // frame ends in 36 x 14 zero bits.
    qvawriter::FrameV7 tail;
    tail.resolutionL[0] = 15;
    for (int32_t& sample : tail.samplesL[0])
        sample = -directOffset[15];
    const qvawriter::FrameResultV7 result = writeFrameV7(sequence, tail, params, state);
    EXPECT_TRUE(result.ok) << result.error;
    t.frameBits.push_back(20 + result.bodyBits);
    BitWriter twoBlocks;
    for (int i = 0; i < 64; ++i)
        twoBlocks.append(sequence);
    t.blockBits = sequence.bitCount() * 32;
    t.firstWord = 24;
    t.startBit = 8;
    qvawriter::StreamLayout layout;
    layout.magic.maxBand = 31;
    layout.magic.msUsed = 1;
    cutTiles(t, qvawriter::buildStreamFile(layout, twoBlocks));
    return t;
}

TiledFrames tiledV6(uint32_t frames, double kbps) {
    TiledFrames t;
    qvawriter::StreamParamsV6 params;
    qvawriter::RandomFramesV6 generator(6, params, qvawriter::frameBitsForKbps(kbps));
    qvawriter::EncoderStateV6 state;
    BitWriter sequence;
    for (uint32_t i = 0; i < frames; ++i) {
        qvawriter::FrameV6 frame;
        generator.next(frame, state);
        const int64_t body = qvawriter::frameBodyBitsV6(frame, params, state);
        EXPECT_TRUE(qvawriter::writeFrameV6(sequence, frame, params, state));
        t.frameBits.push_back(static_cast<uint32_t>(20 + body));
        generator.account(static_cast<uint64_t>(20 + body));
    }
    // Band 0's left channel at resolution 17, every sample at the bottom of its range: the
    // frame ends in 36 x 16 zero bits.
    qvawriter::FrameV6 tail;
    tail.resolutionL[0] = 17;
    for (int32_t& sample : tail.samplesL[0])
        sample = -directOffset[17];
    const int64_t body = qvawriter::frameBodyBitsV6(tail, params, state);
    EXPECT_TRUE(qvawriter::writeFrameV6(sequence, tail, params, state));
    t.frameBits.push_back(static_cast<uint32_t>(20 + body));
    BitWriter twoBlocks;
    for (int i = 0; i < 64; ++i)
        twoBlocks.append(sequence);
    t.blockBits = sequence.bitCount() * 32;
    t.firstWord = 8;
    t.startBit = 0;
    cutTiles(t, qvawriter::streamFileV6(6, params, 1, twoBlocks));
    return t;
}

// Checks every period against the frame sizes as the report hands them over.
class PeriodCheck : public ReportListener {
  public:
    explicit PeriodCheck(const TiledFrames& t) : t_(t) {}
    void period(uint32_t start, uint32_t end, double, uint64_t bits) override {
        uint64_t expected = 0;
        for (uint64_t f = start; f < end; ++f)
            expected += t_.bitsOf(f);
        if ((start != nextStart || bits != expected) && firstBad.empty()) {
            firstBad = "period " + std::to_string(start) + "-" + std::to_string(end) + ": " +
                       std::to_string(bits) + " bits, expected " + std::to_string(expected) +
                       " from frame " + std::to_string(nextStart);
        }
        nextStart = end;
        ++periods;
        closingBits.push_back(t_.bitsOf(end - 1));
    }
    void broken(uint32_t start, uint32_t end) override {
        ++brokenLines;
        brokenStart = start;
        brokenEnd = end;
    }

    uint64_t nextStart = 0;
    uint64_t periods = 0;
    std::vector<uint32_t> closingBits;
    std::string firstBad;
    int brokenLines = 0;
    uint32_t brokenStart = 0;
    uint32_t brokenEnd = 0;

  private:
    const TiledFrames& t_;
};

struct Printed {
    std::string text;
    size_t lines = 0;
};

// The one file "long.qva", a copy of a tiled stream.
class TiledFileSystem : public FileSystem {
  public:
    explicit TiledFileSystem(const TiledStream& stream) : stream_(stream) {}
    std::unique_ptr<ByteStream> open(const std::string& path) const override {
        if (path != "long.qva") return nullptr;
        return std::make_unique<TiledStream>(stream_);
    }
    int list(const std::string&, std::vector<std::string>& names) const override {
        names = {"long.qva"};
        return 0;
    }
    int status(const std::string& path, bool, EntryStatus* status) const override {
        if (path != "long.qva") return ENOENT;
        *status = EntryStatus{};
        status->size = static_cast<uint64_t>(stream_.size());
        return 0;
    }

  private:
    mutable TiledStream stream_;
};

// The pipeline with a few workers, the report of each period seen by `check`.
Printed report(const TiledStream& stream, const ReportSettings& settings, PeriodCheck& check) {
    const TiledFileSystem files(stream);
    tool_runner::SameListener listener(&check);
    const std::string text =
        tool_runner::pipelineReport(files, {{"long.qva", "long.qva"}}, settings, &listener, 4);
    Printed o;
    o.lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    // Only the end is looked at in text; the periods were checked one by one.
    o.text = text.substr(text.size() - std::min<size_t>(text.size(), 4096));
    return o;
}

std::string timeRange(uint32_t start, uint32_t end) {
    char range[kTimeRangeChars];
    return std::string(range,
                       appendTimeRange(range, frameTimeMs(start, 44100), frameTimeMs(end, 44100)));
}

constexpr uint64_t kWrapBits = uint64_t{1} << 32;

// The file ends three bytes into the word where a frame well past the wrap ends. Words are
// little-endian and read from the top, so the byte missing from that word holds the first
// bits the frame takes from it, and the decoder reads it as zero: the frame is chosen where
// the writer put zeros there, so it parses exactly as written and only the end-of-data
// rule can break it. The header announces far more frames. Every frame before it is reported
// with its own size, it is the broken one, and nothing follows.
void expectBrokenPastTheWrap(const TiledFrames& t) {
    // The top byte of stream word `w` (counted from the first frame's word), as written.
    auto topByte = [&](uint64_t w) { return t.tile[(w * 4 - 4 + 3) % t.tile.size()]; };
    uint64_t frame = 0;
    uint64_t start = t.startBit;  // stream bit where `frame` begins
    while (start < kWrapBits + (uint64_t{1} << 26)) {
        start += t.bitsOf(frame);
        ++frame;
    }
    // The block repeats, so a frame that fits is found within one block's worth of frames.
    const uint64_t blockFrames = t.frameBits.size() * 32;
    for (uint64_t tried = 0;; ++tried, start += t.bitsOf(frame), ++frame) {
        ASSERT_LT(tried, blockFrames) << "no frame ends in a word whose top byte is zero";
        const uint64_t end = start + t.bitsOf(frame);
        // The bits of the missing byte that the frame takes, at the top of its last word.
        const uint32_t taken = std::min<uint32_t>(end % 32, 8);
        if (taken != 0 && topByte(end / 32) >> (8 - taken) == 0) break;
    }
    const uint64_t words = (start + t.bitsOf(frame)) / 32;
    ASSERT_LE(start, words * 32);
    TiledStream stream = t.stream(words, 3, 0xFFFFFFFF);
    PeriodCheck check(t);
    const Printed out = report(stream, ReportSettings{}, check);

    EXPECT_EQ(check.firstBad, "");
    EXPECT_EQ(check.periods, frame);
    EXPECT_EQ(check.brokenLines, 1);
    EXPECT_EQ(check.brokenStart, frame);
    EXPECT_EQ(check.brokenEnd, frame + 1);
    EXPECT_EQ(out.lines, frame + 3);  // heading, the frames, broken line, empty line
    const std::string tail =
        timeRange(static_cast<uint32_t>(frame), static_cast<uint32_t>(frame + 1)) +
        "BROKEN FILE......\n\n";
    ASSERT_GE(out.text.size(), tail.size());
    EXPECT_EQ(out.text.substr(out.text.size() - tail.size()), tail);
}

TEST(LongStream, Version7BrokenFramePastTheWrap) {
    expectBrokenPastTheWrap(tiledV7(7, 320));
}

TEST(LongStream, Version6BrokenFramePastTheWrap) {
    expectBrokenPastTheWrap(tiledV6(5, 320));
}

// A file that ends exactly with its last announced frame past the wrap, in periods of 19
// frames and with a bit filter on each period's closing frame.
TEST(LongStream, TimePeriodsAndFiltersAcrossTheWrap) {
    const TiledFrames t = tiledV7(9, 256);
    const uint64_t blocks = kWrapBits / t.blockBits + 2;
    const uint64_t frames = blocks * 32 * t.frameBits.size();
    ASSERT_LT(frames, uint64_t{0xFFFFFFFF});
    TiledStream stream = t.stream(blocks * t.blockBits / 32 + 1, 0, static_cast<uint32_t>(frames));

    std::vector<uint32_t> sorted = t.frameBits;
    std::sort(sorted.begin(), sorted.end());
    ReportSettings settings;
    settings.periodMs = 500;  // 19 frames at 44100 Hz
    settings.minBits = sorted[sorted.size() / 2];
    PeriodCheck check(t);
    const Printed out = report(stream, settings, check);

    EXPECT_EQ(check.firstBad, "");
    EXPECT_EQ(check.periods, frames / 19);
    EXPECT_EQ(check.nextStart, frames / 19 * 19);
    EXPECT_EQ(check.brokenLines, 0);
    const size_t passing =
        static_cast<size_t>(std::count_if(check.closingBits.begin(), check.closingBits.end(),
                                          [&](uint32_t bits) { return bits >= settings.minBits; }));
    EXPECT_EQ(out.lines, passing + 2);  // heading and empty line around the printed periods
}

// One period of more than 2^32 bits: its count and rate are printed as they are, not
// wrapped. -time 20000000 at 44100 Hz is 765625 frames, 333 minutes 20 seconds.
TEST(LongStream, PeriodOfMoreThanTwoToThe32Bits) {
    const TiledFrames t = tiledV7(9, 256);
    constexpr uint32_t kPeriod = 765625;
    const uint32_t frames = kPeriod + 100;  // the leftover frames are never printed
    uint64_t periodBits = 0;
    uint64_t streamBits = t.startBit;
    for (uint32_t f = 0; f < frames; ++f) {
        if (f < kPeriod) periodBits += t.bitsOf(f);
        streamBits += t.bitsOf(f);
    }
    ASSERT_GT(periodBits, kWrapBits);
    TiledStream stream = t.stream(streamBits / 32 + 1, 0, frames);
    ReportSettings settings;
    settings.periodMs = 20000000;
    PeriodCheck check(t);
    const Printed out = report(stream, settings, check);

    EXPECT_EQ(check.firstBad, "");
    EXPECT_EQ(check.periods, 1u);
    EXPECT_EQ(check.brokenLines, 0);
    const double rate = static_cast<double>(periodBits) / ((kPeriod * 1152.0) / (44100 * 0.001));
    char line[128];
    snprintf(line, sizeof line, "long.qva:\n00:00.0000 - 333:20.0000: %6.1f %7llu\n\n", rate,
             static_cast<unsigned long long>(periodBits));
    EXPECT_EQ(out.text, line);
}

}  // namespace
