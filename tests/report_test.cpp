// The bit-usage report end to end through the executable, over version-7 files whose
// frames have sizes chosen exactly, so every printed line is known in advance.

#include <gtest/gtest.h>

#include <fstream>

#include "process_runner.h"
#include "tools/writer/stream_writer.h"

namespace {

// A frame of maxBand 0 whose band-0 channels are coded at direct resolutions 8 to 15: its
// size is 20 + 8 + 36 * (r - 1) per coded channel plus each channel's pattern code and index
// codes, and the choice of pattern and index codes reaches most sizes (every size from 537
// to 1098 bits, and runs of 25 below that, such as 285-309 and 393-417).
struct Code {
    uint32_t bits;
    uint32_t length;
};
// Scale-factor difference codes: 0 -> "1001", -2 -> "000", -5 -> "10001", -7 -> "100000",
// and the escape "1100" (followed by six plain bits, written as part of the code here).
constexpr Code kIndexCodes[] = {
    {0b000, 3}, {0b1001, 4}, {0b10001, 5}, {0b100000, 6}, {0b1100000000, 10}};
// Sharing patterns 0 to 3 and the number of index codes each calls for.
constexpr Code kPatternCodes[] = {{0b010, 3}, {0b1, 1}, {0b011, 3}, {0b00, 2}};
constexpr int kIndexCount[] = {3, 2, 2, 1};

struct ChannelSide {
    int pattern;
    int codes[3];
    uint32_t bits;
};

std::vector<ChannelSide> channelSides() {
    std::vector<ChannelSide> sides;
    for (int p = 0; p < 4; ++p) {
        for (int combo = 0; combo < 125; ++combo) {
            ChannelSide side{p, {0, 0, 0}, kPatternCodes[p].length};
            for (int i = 0, c = combo; i < kIndexCount[p]; ++i, c /= 5) {
                side.codes[i] = c % 5;
                side.bits += kIndexCodes[c % 5].length;
            }
            sides.push_back(side);
        }
    }
    return sides;
}

// Writes one frame of exactly `totalBits` bits (length field included); `lengthDelta` makes
// its length field wrong on purpose.
bool writeSizedFrame(BitWriter& out, uint32_t totalBits, int lengthDelta = 0) {
    static const std::vector<ChannelSide> sides = channelSides();
    for (uint32_t rL = 15; rL >= 8; --rL) {
        for (uint32_t rR : {0u, 8u, 9u, 10u, 11u, 12u, 13u, 14u, 15u}) {
            const int64_t samples = 36 * (rL - 1) + (rR != 0 ? 36 * (rR - 1) : 0);
            for (const ChannelSide& left : sides) {
                for (const ChannelSide& right :
                     rR != 0 ? sides : std::vector<ChannelSide>{{0, {}, 0}}) {
                    if (28 + samples + left.bits + right.bits != totalBits) continue;
                    out.writeBits(totalBits - 20 + static_cast<uint32_t>(lengthDelta), 20);
                    out.writeBits(rL, 4);
                    out.writeBits(rR, 4);
                    for (const ChannelSide* side : {&left, &right}) {
                        if (side == &right && rR == 0) break;
                        const Code& code = kPatternCodes[side->pattern];
                        out.writeBits(code.bits, code.length);
                    }
                    for (const ChannelSide* side : {&left, &right}) {
                        if (side == &right && rR == 0) break;
                        for (int i = 0; i < kIndexCount[side->pattern]; ++i) {
                            const Code& code = kIndexCodes[side->codes[i]];
                            out.writeBits(code.bits, code.length);
                        }
                    }
                    for (uint32_t r : {rL, rR}) {
                        if (r == 0) continue;
                        for (uint32_t i = 0; i < 36; ++i)
                            out.writeBits(i, r - 1);
                    }
                    return true;
                }
            }
        }
    }
    return false;
}

struct FrameFile {
    std::vector<uint32_t> frameBits;
    uint32_t sampleRateIndex = 0;
    int brokenFrame = -1;     // 0-based frame written with a wrong length field
    int64_t truncateTo = -1;  // cut the file to this many bytes
    int64_t announced = -1;   // frame count in the header; default: the frames written
    uint8_t versionByte = 7;
};

std::vector<uint8_t> makeFile(const FrameFile& fixture) {
    qvawriter::StreamLayout layout;
    layout.magic.versionByte = fixture.versionByte;
    layout.magic.frameCount = static_cast<uint32_t>(
        fixture.announced >= 0 ? fixture.announced : int64_t(fixture.frameBits.size()));
    layout.magic.maxBand = 0;
    layout.magic.sampleRateIndex = fixture.sampleRateIndex;
    layout.padToBytes = 32;
    layout.truncateTo = fixture.truncateTo;
    BitWriter frames;
    for (size_t i = 0; i < fixture.frameBits.size(); ++i) {
        EXPECT_TRUE(
            writeSizedFrame(frames, fixture.frameBits[i], int(i) == fixture.brokenFrame ? 1 : 0));
    }
    return qvawriter::buildStreamFile(layout, frames);
}

std::string report(const FrameFile& fixture, std::vector<std::string> options) {
    TempDir dir;
    const std::vector<uint8_t> bytes = makeFile(fixture);
    std::ofstream(dir / "f.qva", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    options.push_back("f.qva");
    const ProcessResult r = runProcess(QVABITS_EXE, options, dir.path());
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.err, "");
    return r.out;
}

std::vector<uint32_t> ramp(uint32_t first, uint32_t count) {
    std::vector<uint32_t> bits;
    for (uint32_t i = 0; i < count; ++i)
        bits.push_back(first + i);
    return bits;
}

TEST(Report, EveryFrameIsAPeriodByDefault) {
    // Each line's bits are exactly the frame's, its length field included; the header bits
    // in front of the first frame count for no period.
    EXPECT_EQ(report({{300, 400, 510}}, {}),
              "f.qva:\n"
              "00:00.0000 - 00:00.0026:   11.5     300\n"
              "00:00.0026 - 00:00.0052:   15.3     400\n"
              "00:00.0052 - 00:00.0078:   19.5     510\n"
              "\n");
}

TEST(Report, PeriodsGroupFramesAndDropTheRest) {
    // 500 ms at 44100 Hz is 19.14 frames: two periods of 19 frames, two frames left over.
    EXPECT_EQ(report({ramp(540, 40)}, {"-time", "500"}),
              "f.qva:\n"
              "00:00.0000 - 00:00.0496:   21.0   10431\n"
              "00:00.0496 - 00:00.0992:   21.7   10792\n"
              "\n");
    EXPECT_EQ(report({ramp(540, 40)}, {"-time", "60000"}), "f.qva:\n\n");
}

TEST(Report, RateBoundsAreInclusive) {
    // At 48000 Hz a frame of 24 * k bits is exactly k kbit/s.
    const FrameFile fixture{{480, 720, 960}, 1};
    EXPECT_EQ(report(fixture, {"-minbr", "30", "-maxbr", "40"}),
              "f.qva:\n"
              "00:00.0024 - 00:00.0048:   30.0     720\n"
              "00:00.0048 - 00:00.0072:   40.0     960\n"
              "\n");
    EXPECT_EQ(report(fixture, {"-minbr", "20", "-maxbr", "20"}),
              "f.qva:\n00:00.0000 - 00:00.0024:   20.0     480\n\n");
    EXPECT_EQ(report(fixture, {"-minbr", "41"}), "f.qva:\n\n");
}

TEST(Report, BitFiltersLookAtTheClosingFrameOnly) {
    // Periods of two frames at 48000 Hz (50 ms is 2.08 frames): 600+300 closes with a
    // 300-bit frame, 300+600 with a 600-bit one.
    const FrameFile fixture{{600, 300, 300, 600}, 1};
    EXPECT_EQ(report(fixture, {"-time", "50", "-min", "400"}),
              "f.qva:\n00:00.0048 - 00:00.0096:   18.8     900\n\n");
    EXPECT_EQ(report(fixture, {"-time", "50", "-max", "300"}),
              "f.qva:\n00:00.0000 - 00:00.0048:   18.8     900\n\n");
    EXPECT_EQ(report(fixture, {"-time", "50", "-min", "600", "-max", "600"}),
              "f.qva:\n00:00.0048 - 00:00.0096:   18.8     900\n\n");
}

TEST(Report, FilteredPeriodsStillMoveThePeriodStart) {
    EXPECT_EQ(report({{300, 600, 300, 600}}, {"-min", "400"}),
              "f.qva:\n"
              "00:00.0026 - 00:00.0052:   23.0     600\n"
              "00:00.0078 - 00:00.0104:   23.0     600\n"
              "\n");
}

TEST(Report, BrokenAndMissingFramesEndTheReport) {
    const std::string twoLines =
        "f.qva:\n"
        "00:00.0000 - 00:00.0026:   11.5     300\n"
        "00:00.0026 - 00:00.0052:   15.3     400\n";
    const std::string brokenThird = "00:00.0052 - 00:00.0078: BROKEN FILE......\n\n";

    FrameFile wrongLength{{300, 400, 510, 600}};
    wrongLength.brokenFrame = 2;
    EXPECT_EQ(report(wrongLength, {}), twoLines + brokenThird);

    // The file ends inside the third frame: it cannot be decoded from data that is not there.
    FrameFile cut{{300, 400, 510, 600}};
    cut.truncateTo = 24 + (300 + 400 + 300) / 8;
    EXPECT_EQ(report(cut, {}), twoLines + brokenThird);

    // More frames announced than the file holds.
    FrameFile overAnnounced{{300, 400}};
    overAnnounced.announced = 1000;
    EXPECT_EQ(report(overAnnounced, {}), twoLines + brokenThird);
}

TEST(Report, NoDecodableFramePrintsAZeroRange) {
    const std::string expected = "f.qva:\n00:00.0000 - 00:00.0000: BROKEN FILE......\n\n";
    FrameFile none{{}};
    EXPECT_EQ(report(none, {}), expected);
    FrameFile noLayout{{300}};
    noLayout.versionByte = 0x77;  // accepted, but no frame layout and no sample rate
    EXPECT_EQ(report(noLayout, {}), expected);
}

TEST(Report, Version0x17ReadsLikeVersion7) {
    FrameFile fixture{{300, 400}};
    fixture.versionByte = 0x17;
    EXPECT_EQ(report(fixture, {}),
              "f.qva:\n"
              "00:00.0000 - 00:00.0026:   11.5     300\n"
              "00:00.0026 - 00:00.0052:   15.3     400\n"
              "\n");
}

}  // namespace
