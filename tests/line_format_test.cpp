// The printf-free line formatter against snprintf with the report's own format strings, the
// output's block buffer, and the report's output through both.

#include "app/report/line_format.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "app/report/report.h"
#include "decoder/format.h"
#include "tool_runner.h"
#include "tools/writer/stream_writer.h"

namespace {

constexpr uint32_t kMaxU32 = 0xFFFFFFFF;
constexpr uint64_t kMaxU64 = ~uint64_t{0};

template <typename... Args>
std::string printed(const char* format, Args... args) {
    char text[512];
    const int n = snprintf(text, sizeof text, format, args...);
    return std::string(text, n < 0 ? 0 : static_cast<size_t>(n));
}

// Runs `append` into a buffer with guard bytes behind the promised room, so a piece longer
// than its constant shows up as a failure instead of passing silently.
template <typename Append>
std::string appended(size_t room, Append append) {
    std::vector<char> buffer(room + 16, '#');
    char* end = append(buffer.data());
    EXPECT_LE(static_cast<size_t>(end - buffer.data()), room);
    EXPECT_EQ(std::string(buffer.data() + room, 16), std::string(16, '#'));
    return std::string(buffer.data(), end);
}

using ull = unsigned long long;

std::string timeRangeLine(uint64_t t0, uint64_t t1) {
    return printed("%02llu:%02llu.%04llu - %02llu:%02llu.%04llu: ", ull{t0 / 60000},
                   ull{(t0 / 1000) % 60}, ull{t0 % 1000}, ull{t1 / 60000}, ull{(t1 / 1000) % 60},
                   ull{t1 % 1000});
}

// Boundaries of every digit count and of 32 bits, plus values of random length.
std::vector<uint64_t> unsignedValues64(std::mt19937_64& random) {
    std::vector<uint64_t> values = {0,
                                    kMaxU32,
                                    kMaxU32 - 1,
                                    uint64_t{kMaxU32} + 1,
                                    kMaxU64,
                                    kMaxU64 - 1,
                                    999999999999999999,
                                    1000000000000000000,
                                    999999999,
                                    1000000000000000001};
    for (uint64_t p = 1; p <= kMaxU64 / 10; p *= 10) {
        values.push_back(p);
        values.push_back(p - 1);
        values.push_back(p * 10 - 1);
    }
    for (int i = 0; i < 4000; ++i) {
        const unsigned bits = static_cast<unsigned>(random() % 65);
        values.push_back(bits == 0 ? 0 : random() >> (64 - bits));
    }
    return values;
}

std::vector<uint32_t> unsignedValues(std::mt19937_64& random) {
    std::vector<uint32_t> values;
    for (uint64_t v : unsignedValues64(random)) {
        if (v <= kMaxU32) values.push_back(static_cast<uint32_t>(v));
    }
    return values;
}

// Rounding ties and their neighbours, signed zeros, the non-finite values, the extremes, a
// sweep over the decimal magnitudes and random bit patterns (subnormals and NaN payloads).
std::vector<double> rateValues(std::mt19937_64& random) {
    std::vector<double> base = {0.0,
                                0.05,
                                0.15,
                                0.25,
                                0.35,
                                0.45,
                                0.55,
                                0.65,
                                0.75,
                                0.85,
                                0.95,
                                1.45,
                                2.5,
                                9.95,
                                99.95,
                                999.95,
                                9999.95,
                                99999.95,
                                123.25,
                                123.35,
                                1e15 + 0.25,
                                4503599627370495.5,
                                0.049999999999999996,
                                DBL_MIN,
                                DBL_TRUE_MIN,
                                DBL_MAX};
    // Every exact tie j/4 (j odd) up to 1000, where printf rounds half to even.
    for (int j = 1; j < 4000; j += 2)
        base.push_back(j / 4.0);
    for (int exponent = -20; exponent <= 308; ++exponent) {
        for (int i = 0; i < 8; ++i) {
            const double mantissa = std::uniform_real_distribution<double>(1.0, 10.0)(random);
            base.push_back(mantissa * std::pow(10.0, exponent));
        }
    }
    std::vector<double> values;
    for (double v : base) {
        for (double x : {v, std::nextafter(v, 0.0), std::nextafter(v, HUGE_VAL)}) {
            values.push_back(x);
            values.push_back(-x);
        }
    }
    for (int i = 0; i < 20000; ++i) {
        const uint64_t bits = random();
        double v;
        std::memcpy(&v, &bits, sizeof v);
        values.push_back(v);
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (double v : {HUGE_VAL, -HUGE_VAL, nan, -nan, std::copysign(nan, -1.0)})
        values.push_back(v);
    return values;
}

TEST(LineFormat, UnsignedMatchesPrintf) {
    std::mt19937_64 random(1);
    for (uint32_t value : unsignedValues(random)) {
        for (unsigned width : {0u, 1u, 2u, 4u, 7u, 10u}) {
            const int w = static_cast<int>(width);
            EXPECT_EQ(
                appended(10, [&](char* out) { return appendUnsigned(out, value, width, '0'); }),
                printed("%0*u", w, value));
            EXPECT_EQ(
                appended(10, [&](char* out) { return appendUnsigned(out, value, width, ' '); }),
                printed("%*u", w, value));
        }
    }
    for (uint64_t value : unsignedValues64(random)) {
        for (unsigned width : {0u, 1u, 2u, 7u, 10u}) {
            const int w = static_cast<int>(width);
            EXPECT_EQ(
                appended(20, [&](char* out) { return appendUnsigned64(out, value, width, '0'); }),
                printed("%0*llu", w, ull{value}));
            EXPECT_EQ(
                appended(20, [&](char* out) { return appendUnsigned64(out, value, width, ' '); }),
                printed("%*llu", w, ull{value}));
        }
    }
}

TEST(LineFormat, RateMatchesPrintf) {
    std::mt19937_64 random(2);
    for (double value : rateValues(random)) {
        for (unsigned width : {6u, 0u, 10u}) {
            const std::string got =
                appended(kFixed1Chars, [&](char* out) { return appendFixed1(out, value, width); });
            ASSERT_EQ(got, printed("%*.1f", static_cast<int>(width), value))
                << "value " << printed("%a", value) << " width " << width;
        }
    }
}

// Every rate the report can print, with its bit count: a period's bits over its frames at each
// sample rate, every bit count of a one-frame period, a dense spread for periods of up to 64
// frames and random counts for long ones, each sound frame holding at most its length field's
// reach. The fixed point must round each of these doubles as printf does, near-ties included.
TEST(LineFormat, RateOfEveryPeriodMatchesPrintf) {
    constexpr uint64_t kMaxFrameBits = kLengthFieldBits + (uint64_t{1} << 20) - 1;
    std::mt19937_64 random(5);
    int failures = 0;
    auto same = [&](uint64_t bits, uint32_t frames, double sampleRate) {
        const double rate = periodRate(bits, frames, sampleRate);
        char got[kRateAndBitsChars];
        const char* end = appendRateAndBits(got, rate, bits);
        char expected[kRateAndBitsChars + 1];
        const int n = snprintf(expected, sizeof expected, "%6.1f %7llu\n", rate, ull{bits});
        if (std::string_view(got, static_cast<size_t>(end - got)) ==
            std::string_view(expected, static_cast<size_t>(n)))
            return;
        ADD_FAILURE() << bits << " bits over " << frames << " frames at " << sampleRate
                      << " Hz: " << std::string_view(got, static_cast<size_t>(end - got))
                      << " against " << expected;
        ++failures;
    };
    for (double sampleRate : {32000.0, 37800.0, 44100.0, 48000.0}) {
        for (uint64_t bits = 0; bits <= kMaxFrameBits && failures < 10; ++bits)
            same(bits, 1, sampleRate);
        for (uint32_t frames = 2; frames <= 64 && failures < 10; ++frames) {
            const uint64_t most = frames * kMaxFrameBits;
            for (uint64_t bits = 0; bits <= most; bits += most / 5000)
                same(bits, frames, sampleRate);
            for (int i = 0; i < 5000; ++i)
                same(random() % (most + 1), frames, sampleRate);
        }
        const uint32_t longFrames[] = {
            100,    383, 1000, 1152, 38281, uint32_t{1} << 20, periodFrames(kMaxU32, sampleRate),
            kMaxU32};
        for (uint32_t frames : longFrames) {
            const uint64_t most = frames * kMaxFrameBits;
            for (uint64_t bits : {uint64_t{0}, uint64_t{1}, most - 1, most, kMaxU64})
                same(bits, frames, sampleRate);
            for (int i = 0; i < 5000; ++i)
                same(random() % (most + 1), frames, sampleRate);
        }
    }
}

TEST(LineFormat, WholeLinesMatchPrintf) {
    std::mt19937_64 random(3);
    const std::vector<uint64_t> numbers = unsignedValues64(random);
    const std::vector<double> rates = rateValues(random);
    // Past 2^32 ms and past 99 minutes too: the minutes take as many digits as they need.
    std::vector<uint64_t> times = {0,
                                   999,
                                   1000,
                                   59999,
                                   60000,
                                   5999999,
                                   6000000,
                                   kMaxU32,
                                   uint64_t{kMaxU32} + 1,
                                   kMaxU64,
                                   8999999999999998976u};
    for (int i = 0; i < 2000; ++i) {
        times.push_back(static_cast<uint32_t>(random()));
        times.push_back(random() >> (random() % 64));
    }
    for (size_t i = 0; i < times.size(); ++i) {
        const uint64_t t0 = times[i];
        const uint64_t t1 = times[(i * 7 + 3) % times.size()];
        const double rate = rates[random() % rates.size()];
        const uint64_t bits = numbers[random() % numbers.size()];
        EXPECT_EQ(
            appended(kTimeRangeChars, [&](char* out) { return appendTimeRange(out, t0, t1); }),
            timeRangeLine(t0, t1));
        EXPECT_EQ(appended(kReportLineChars,
                           [&](char* out) {
                               return appendRateAndBits(appendTimeRange(out, t0, t1), rate, bits);
                           }),
                  timeRangeLine(t0, t1) + printed("%6.1f %7llu\n", rate, ull{bits}));
        EXPECT_EQ(
            appended(kTimeRangeChars + kBrokenFileChars,
                     [&](char* out) { return appendBrokenFile(appendTimeRange(out, t0, t1)); }),
            timeRangeLine(t0, t1) + "BROKEN FILE......\n");
    }
    // The room the buffer keeps per line is exactly the longest line.
    EXPECT_EQ(appended(kReportLineChars,
                       [&](char* out) {
                           return appendRateAndBits(appendTimeRange(out, kMaxU64, kMaxU64),
                                                    -DBL_MAX, kMaxU64);
                       })
                  .size(),
              kReportLineChars);
}

TEST(LineFormat, ControlBytesOfNamesPrintAsQuestionMarks) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain.qva", "plain.qva"},
        {"a\nb.qva", "a?b.qva"},
        {"\x1b[2J\x1b]0;title\x07.qva", "?[2J?]0;title?.qva"},
        {std::string("\x01\x1f\x20\x7e\x7f", 5), "?? ~?"},
        {std::string("nul\0byte", 8), "nul?byte"},
        {"caf\xc3\xa9 \xff.qva", "caf\xc3\xa9 \xff.qva"},  // bytes above 0x7F stay
        {"", ""},
    };
    for (const auto& [name, expected] : cases)
        EXPECT_EQ(printableName(name), expected) << ::testing::PrintToString(name);
}

// Everything an Output sends, in memory.
class MemoryOutput {
  public:
    Output& out() { return out_; }
    std::string text() {
        out_.flush();
        return text_;
    }

  private:
    std::string text_;
    Output out_{&text_};
};

TEST(Output, KeepsEveryLineInOrderAroundOtherOutput) {
    std::mt19937_64 random(4);
    MemoryOutput memory;
    Output& out = memory.out();
    std::string expected = "heading:\n";
    out.write("heading:\n");
    // Short lines and longest lines mixed, several buffers' worth, so the buffer is sent at
    // every fill level, and pieces written whole between them.
    for (int i = 0; i < 6000; ++i) {
        if (i % 1000 == 999) {
            const std::string piece(Output::kCapacity * (i % 3000 == 2999 ? 2 : 0) + 17, 'x');
            out.write(piece);
            expected += piece;
        }
        const bool longest = random() % 8 == 0;
        const double rate = longest ? -DBL_MAX : static_cast<double>(random() % 100000) / 7;
        const uint64_t bits = longest ? kMaxU64 : random() >> 32;
        char* line = out.reserve(kReportLineChars);
        char* end = appendRateAndBits(appendTimeRange(line, kMaxU64, i), rate, bits);
        expected += std::string(line, end);
        out.commit(end);
    }
    out.write("\n");
    expected += "\n";
    EXPECT_EQ(memory.text(), expected);
}

// Frame 3728271 is the first whose sample count (x 1152) passes 2^32; the times go on from
// there instead of wrapping back towards 00:00.
TEST(Report, TimeStampsPastTwoToThe32Samples) {
    struct Case {
        uint32_t start;
        uint32_t end;
        double sampleRate;
        const char* range;
    };
    const Case cases[] = {
        {3728270, 3728271, 44100, "1623:11.0542 - 1623:11.0568: "},
        {3728271, 3728272, 44100, "1623:11.0568 - 1623:11.0595: "},
        {3728271, 3728272, 48000, "1491:18.0504 - 1491:18.0528: "},
        {3728271, 3728272, 32000, "2236:57.0756 - 2236:57.0792: "},
        {4294967294, 4294967295, 44100, "1869917:44.0006 - 1869917:44.0032: "},
    };
    for (const Case& c : cases) {
        MemoryOutput out;
        printTimeRange(out.out(), c.start, c.end, c.sampleRate);
        EXPECT_EQ(out.text(), c.range) << c.start << " at " << c.sampleRate;
    }
    EXPECT_EQ(frameTimeMs(3728271, 44100), 97391568u);
    EXPECT_EQ(frameTimeMs(4294967295, 32000), 154618822620u);
}

// Collects the report's periods, to print them the slow way for comparison.
class Periods : public ReportListener {
  public:
    void period(uint32_t startFrame, uint32_t endFrame, double rate, uint64_t bits) override {
        text += timeRangeLine(frameTimeMs(startFrame, 44100), frameTimeMs(endFrame, 44100));
        text += printed("%6.1f %7llu\n", rate, ull{bits});
    }
    void broken(uint32_t startFrame, uint32_t endFrame) override {
        text += timeRangeLine(frameTimeMs(startFrame, 44100), frameTimeMs(endFrame, 44100));
        text += "BROKEN FILE......\n";
    }
    std::string text;
};

TEST(Report, PrintsEveryLineAcrossManyBuffersThenTheBrokenFrame) {
    // Version-7 frames of band 0 only, both resolutions 0: a length field of 8 and 8 zero
    // bits. The last frame announces 9 bits and is broken.
    constexpr uint32_t kFrames = 4000;
    qvawriter::StreamLayout layout;
    layout.magic.frameCount = kFrames + 1;
    layout.magic.maxBand = 0;
    BitWriter frames;
    for (uint32_t i = 0; i < kFrames; ++i) {
        frames.writeBits(8, 20);
        frames.writeBits(0, 8);
    }
    frames.writeBits(9, 20);
    frames.writeBits(0, 8);
    frames.writeBits(0, 32);
    Periods periods;
    const std::string text = tool_runner::pipelineReport(qvawriter::buildStreamFile(layout, frames),
                                                         "many.qva", ReportSettings{}, &periods);
    EXPECT_GT(text.size(), 2 * Output::kCapacity);
    EXPECT_EQ(text, "many.qva:\n" + periods.text + "\n");
    EXPECT_NE(periods.text.find("00:00.0000 - 00:00.0026:    1.1      28\n"), std::string::npos);
    EXPECT_NE(periods.text.find("01:44.0489 - 01:44.0515: BROKEN FILE......\n"), std::string::npos);

    // The Output variant of the time range prints the same prefix.
    MemoryOutput range;
    printTimeRange(range.out(), 4000, 4001, 44100);
    EXPECT_EQ(range.text(), "01:44.0489 - 01:44.0515: ");
}

}  // namespace
