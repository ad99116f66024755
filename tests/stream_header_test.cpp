// The stream header reader over writer-made files: tags, both header generations, every
// result code and the derived values.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

#include "stream/memory_byte_stream.h"
#include "stream/stream_header.h"
#include "tools/writer/stream_writer.h"

namespace {

using qvawriter::HeaderKind;
using qvawriter::StreamLayout;

// Checks the stream header reader by describing a file as a StreamLayout, letting the writer build
// its bytes, and reading them back from memory into a StreamInfo. Small builders give a valid
// magic or old layout; a test changes the fields it cares about, and readHeader returns the
// reader's result code together with the filled record. Result 0 means the header was accepted, -1
// that the input could not be read as a header, and 1 to 6 that a particular property was refused.
// Readers take their layout by value or const reference, so one layout can serve several reads.
struct Read {
    int result;
    StreamInfo info;
};

// The header and some zero frame bytes, at least the 32 bytes the version readers read, read
// into `info`.
int readHeaderInto(StreamLayout layout, StreamInfo& info) {
    BitWriter frames;
    frames.writeBits(0, 32);
    // Set on the local copy, so the caller's layout is unchanged. 40 bytes clear the 32 byte
    // minimum, which leaves truncateTo as the way a test makes an input too short.
    layout.padToBytes = 40;
    MemoryByteStream stream(qvawriter::buildStreamFile(layout, frames));
    return info.readStreamHeader(stream);
}

Read readHeader(const StreamLayout& layout) {
    // The record starts value-initialised, so a field the reader leaves alone has a defined value
    // that tests can compare.
    Read r{0, {}};
    r.result = readHeaderInto(layout, r.info);
    return r;
}

// The low four bits of the version byte select the reader, while the whole byte is reported as
// streamVersion: 0x17 uses the reader for 7 and is reported as 23. The defaults give a header that
// reads with result 0.
StreamLayout magic(uint8_t versionByte = 7) {
    StreamLayout layout;
    layout.kind = HeaderKind::kMagic;
    layout.magic.versionByte = versionByte;
    layout.magic.frameCount = 10;
    return layout;
}

// The field is the stored count, not the reported one: the default 11 reads as 10 frames in
// versions 4 and 5 but as 11 in version 6.
StreamLayout old(uint32_t version, uint32_t frameCountField = 11) {
    StreamLayout layout;
    layout.kind = HeaderKind::kOld;
    layout.old.streamVersion = version;
    layout.old.frameCountField = frameCountField;
    return layout;
}

// Puts a tag with a 257 byte body before the header, but writes the four size bytes exactly as
// given. That lets a test store a malformed size that a plain number could not express. The array
// reference accepts arrays of exactly four bytes.
StreamLayout tagged(StreamLayout layout, uint8_t flags, const uint8_t (&sizeField)[4]) {
    layout.id3.present = true;
    layout.id3.flags = flags;
    layout.id3.size = 257;
    layout.id3.rawSizeField = true;
    std::memcpy(layout.id3.sizeField, sizeField, 4);
    return layout;
}

TEST(StreamHeader, Id3v2TagIsSkippedBySize) {
    // Each size byte carries seven bits, so {0, 0, 2, 1} is 2 * 128 + 1 = 257. In highBit the
    // third byte has its top bit set, which such a size does not allow.
    const uint8_t size257[4] = {0, 0, 2, 1};
    const uint8_t highBit[4] = {0, 0, 0x82, 1};
    struct Case {
        uint8_t flags;
        const uint8_t (&size)[4];
        int result;
        int32_t headerPosition;
    };
    // The header follows the 10 byte tag header and the body: 10 + 257 = 267. Flag 0x10 announces
    // a footer of 10 more bytes, hence 277. The other high flags do not move the header, while a
    // set bit in the low four makes the tag malformed, with result and position both -1.
    const Case cases[] = {
        {0x00, size257, 0, 267}, {0x10, size257, 0, 277}, {0x80, size257, 0, 267},
        {0x40, size257, 0, 267}, {0x20, size257, 0, 267}, {0x01, size257, -1, -1},
        {0x08, size257, -1, -1}, {0x00, highBit, -1, -1},
    };
    for (const Case& c : cases) {
        const Read r = readHeader(tagged(magic(), c.flags, c.size));
        // The cast makes a failure print the flags as a number; a uint8_t would be streamed as a
        // character.
        EXPECT_EQ(r.result, c.result) << int(c.flags);
        EXPECT_EQ(r.info.headerPosition, c.headerPosition) << int(c.flags);
        if (c.result == 0) {
            // The writer's frame count coming back shows that the fields were really read from
            // behind the tag, not just that a position was computed.
            EXPECT_EQ(r.info.frameCount, 10u);
        }
    }
    EXPECT_EQ(readHeader(magic()).info.headerPosition, 0);
}

TEST(StreamHeader, ShortInputsAreInputFailures) {
    struct Case {
        StreamLayout layout;
        int64_t cut;
        int result;
    };
    // The tag takes 10 + 20 = 30 bytes, so a cut at 32 leaves 2 bytes, fewer than the 4 needed to
    // recognise a header.
    StreamLayout tagOnly = magic();
    tagOnly.id3.present = true;
    tagOnly.id3.size = 20;
    const Case cases[] = {
        {magic(), 3, -1},   // fewer than 4 bytes
        {magic(), 0, -1},   // empty file
        {magic(), 31, -1},  // a version reader needs 32 bytes
        {magic(0x17), 31, -1}, {old(6), 31, -1},
        {magic(), 32, 0},      {magic(0x77), 4, 0},  // nothing is read for such a version byte
        {magic(0x08), 4, 1},   {tagOnly, 32, -1},    // the tag covers all but 2 bytes
    };
    for (const Case& c : cases) {
        StreamLayout layout = c.layout;
        // The cut is the length of the whole file, tag included, and 0 gives an empty file.
        layout.truncateTo = c.cut;
        EXPECT_EQ(readHeader(layout).result, c.result) << c.cut;
    }
}

TEST(StreamHeader, ResultCodesAndTheirPrecedence) {
    // The arguments 0, 0, 1 for the last three are the accepted values. Setting several bad ones
    // at once shows which check comes first: constant bitrate gives 2, then intensity stereo 3,
    // then block size 4.
    auto oldWith = [](uint32_t version, uint32_t cbr, uint32_t intensity, uint32_t blockSize) {
        StreamLayout layout = old(version);
        layout.old.constantBitrate = cbr;
        layout.old.intensityStereo = intensity;
        layout.old.blockSize = blockSize;
        return layout;
    };
    // The highest band accepted is 31. The values 32 and 63 lie just past it and at the far end,
    // and both give 6, under version bytes 7 and 0x17 alike.
    StreamLayout wideBands = magic();
    wideBands.magic.maxBand = 32;
    StreamLayout widestBands = magic(0x17);
    widestBands.magic.maxBand = 63;
    StreamLayout fullBands = magic();
    fullBands.magic.maxBand = 31;
    const std::pair<StreamLayout, int> cases[] = {
        {oldWith(4, 0, 0, 1), 0}, {oldWith(5, 0, 0, 1), 0}, {oldWith(6, 0, 0, 1), 0},
        {oldWith(7, 1, 1, 2), 1},  // version 7 wins over every other complaint
        {oldWith(6, 1, 1, 2), 2}, {oldWith(6, 0, 1, 2), 3}, {oldWith(6, 0, 0, 2), 4},
        {oldWith(3, 0, 0, 1), 5}, {oldWith(8, 0, 0, 1), 5}, {oldWith(1023, 0, 0, 1), 5},
        {magic(0x08), 1},         {magic(0x18), 1},         {magic(0xFF), 1},
        {magic(0x07), 0},         {magic(0x17), 0},         {magic(0x77), 0},
        {wideBands, 6},           {widestBands, 6},         {fullBands, 0},
    };
    for (const auto& [layout, result] : cases) {
        EXPECT_EQ(readHeader(layout).result, result)
            << (layout.kind == HeaderKind::kOld ? layout.old.streamVersion
                                                : layout.magic.versionByte);
    }
}

// The first field in which two records differ, or "" when none does.
std::string recordDifference(const StreamInfo& a, const StreamInfo& b) {
// Returns from the enclosing function with the field's own name, so a failed comparison says which
// field went stale. A field added to StreamInfo must be listed here too, or a leftover value in it
// goes unnoticed.
#define QVA_FIELD(name) \
    if (!(a.name == b.name)) return #name
    QVA_FIELD(sampleRate);
    QVA_FIELD(channelCount);
    QVA_FIELD(headerPosition);
    QVA_FIELD(streamVersion);
    QVA_FIELD(constantBitrate);
    QVA_FIELD(averageBitrate);
    QVA_FIELD(frameCount);
    QVA_FIELD(sampleCount);
    QVA_FIELD(maxBand);
    QVA_FIELD(intensityStereo);
    QVA_FIELD(msUsed);
    QVA_FIELD(blockSize);
    QVA_FIELD(profile);
    // This compares addresses, so both records must point at the same name string, not merely at
    // equal text.
    QVA_FIELD(profileName);
    QVA_FIELD(titleGain);
    QVA_FIELD(albumGain);
    QVA_FIELD(albumPeak);
    QVA_FIELD(titlePeak);
    QVA_FIELD(trueGapless);
    QVA_FIELD(lastFrameSamples);
    QVA_FIELD(encoderVersion);
    QVA_FIELD(streamEnd);
    QVA_FIELD(fileLength);
#undef QVA_FIELD
    // Compared by content, because == would compare the addresses of the two texts.
    if (std::strcmp(a.encoderText, b.encoderText) != 0) return "encoderText";
    return "";
}

// A record read a second time holds what a fresh record would, whatever the first file left in
// it: every kind of header after every other, the paths that fill little (no reader for the
// version nibble, nothing read above 0x71, failures) included.
TEST(StreamHeader, ReadingAgainGivesWhatAFreshRecordGives) {
    // Fills many fields with distinctive values, so that whatever a later read fails to reset
    // differs from a fresh record.
    StreamLayout rich = magic(0x17);
    rich.magic.sampleRateIndex = 1;
    rich.magic.profile = 10;
    rich.magic.maxBand = 20;
    rich.magic.msUsed = 1;
    rich.magic.maxLevel = 32767;
    rich.magic.titleGain = 1234;
    rich.magic.albumGain = 4321;
    rich.magic.lastFrameSamples = 999;
    rich.magic.trueGapless = 1;
    rich.magic.encoderVersion = 116;
    rich.id3.present = true;
    rich.id3.size = 100;
    StreamLayout oldMs = old(6, 77);
    oldMs.old.msUsed = 1;
    oldMs.old.maxBand = 12;
    StreamLayout wideBands = magic();
    wideBands.magic.maxBand = 40;
    StreamLayout cut = magic();
    // 20 bytes are enough to recognise the header but fewer than the 32 its reader needs, so this
    // read fails part of the way through.
    cut.truncateTo = 20;
    const uint8_t size257[4] = {0, 0, 2, 1};
    const std::pair<const char*, StreamLayout> kinds[] = {
        {"magic, rich", rich},
        {"magic 7", magic()},
        {"old 4", old(4)},
        {"old 5", old(5)},
        {"old 6 with mid/side", oldMs},
        {"old, constant bitrate",
         [] {
             StreamLayout l = old(6);
             l.old.constantBitrate = 3;
             return l;
         }()},
        {"magic nibble 3, no reader", magic(0x03)},
        {"magic 0x77, nothing read", magic(0x77)},
        {"magic nibble 8", magic(0x08)},
        {"magic, 40 bands", wideBands},
        {"magic, cut in the header", cut},
        {"malformed tag", tagged(magic(), 0x01, size257)},
    };
    // The 12 kinds give 144 ordered pairs, each kind after itself included.
    for (const auto& [secondName, second] : kinds) {
        const Read fresh = readHeader(second);
        for (const auto& [firstName, first] : kinds) {
            SCOPED_TRACE(std::string(secondName) + " after " + firstName);
            // The first result is not checked, since several kinds are meant to fail; what matters
            // is the state they leave in the record.
            Read reused = readHeader(first);
            EXPECT_EQ(readHeaderInto(second, reused.info), fresh.result);
            EXPECT_EQ(recordDifference(reused.info, fresh.info), "");
        }
    }
}

TEST(StreamHeader, OldHeaderFields) {
    StreamLayout layout = old(6, 1234);
    layout.old.maxBand = 27;
    layout.old.msUsed = 1;
    const Read r = readHeader(layout);
    ASSERT_EQ(r.result, 0);
    EXPECT_EQ(r.info.streamVersion, 6u);
    EXPECT_EQ(r.info.maxBand, 27);
    EXPECT_EQ(r.info.msUsed, 1u);
    EXPECT_EQ(r.info.blockSize, 1u);
    // The layout sets no rate, channel count or profile; for an old header these are the values
    // the reader reports.
    EXPECT_EQ(r.info.sampleRate, 44100.0);
    EXPECT_EQ(r.info.channelCount, 2);
    EXPECT_EQ(r.info.profile, 0u);
    EXPECT_STREQ(r.info.profileName, "n.a.");
    EXPECT_STREQ(r.info.encoderText, "");

    // Version 4 keeps the count in the upper half of word 1; versions 4 and 5 store it plus one.
    const std::pair<StreamLayout, uint32_t> counts[] = {
        {old(4, 1234), 1233},
        {old(4, 0x12345), 0x2344},
        {old(4, 0), 4294967295u},
        {old(5, 1234), 1233},
        {old(5, 0x12345678), 0x12345677},
        {old(5, 0), 4294967295u},
        {old(6, 1234), 1234},
        {old(6, 0), 0},
    };
    // For version 4, 0x12345 loses its top digit in the 16 bit half, leaving 0x2345, and less one
    // that is 0x2344. A stored 0 wraps to 4294967295 in versions 4 and 5 instead of being refused.
    for (const auto& [l, frameCount] : counts) {
        EXPECT_EQ(readHeader(l).info.frameCount, frameCount) << l.old.streamVersion;
    }
}

TEST(StreamHeader, MagicHeaderFields) {
    StreamLayout layout = magic(0x17);
    layout.magic.frameCount = 4000000;
    layout.magic.sampleRateIndex = 1;
    layout.magic.profile = 10;
    layout.magic.maxBand = 17;
    layout.magic.msUsed = 1;
    layout.magic.titlePeak = 30000;
    // Stored as 16 bits and read as signed, so 0xFFFE comes back as -2.
    layout.magic.titleGain = 0xFFFE;
    layout.magic.albumGain = 1200;
    layout.magic.lastFrameSamples = 1151;
    layout.magic.trueGapless = 1;
    layout.magic.encoderVersion = 116;
    const Read r = readHeader(layout);
    ASSERT_EQ(r.result, 0);
    EXPECT_EQ(r.info.streamVersion, 23u);
    EXPECT_EQ(r.info.frameCount, 4000000u);
    // 4000000 * 1152 - 576 = 4607999424, which no longer fits 32 bits. The last frame's length of
    // 1151 does not enter into it.
    EXPECT_EQ(r.info.sampleCount, 4607999424);
    EXPECT_EQ(r.info.sampleRate, 48000.0);
    EXPECT_EQ(r.info.profile, 10u);
    EXPECT_STREQ(r.info.profileName, profileNameOf(10));
    EXPECT_EQ(r.info.maxBand, 17);
    EXPECT_EQ(r.info.msUsed, 1u);
    EXPECT_EQ(r.info.titlePeak, 30000);
    EXPECT_EQ(r.info.albumPeak, 30000);  // defaults to the title peak
    EXPECT_EQ(r.info.titleGain, -2);
    EXPECT_EQ(r.info.albumGain, 1200);
    EXPECT_EQ(r.info.lastFrameSamples, 1151u);
    EXPECT_EQ(r.info.trueGapless, 1u);
    EXPECT_EQ(r.info.blockSize, 1u);
    EXPECT_EQ(r.info.channelCount, 2);
    EXPECT_STREQ(r.info.encoderText, "Beta 1.16");
    EXPECT_EQ(r.info.fileLength, r.info.streamEnd);
    // Bits in the whole file divided by its duration in seconds, where the duration is the sample
    // count over the rate.
    EXPECT_DOUBLE_EQ(r.info.averageBitrate, r.info.fileLength * 48000.0 * 8 / 4607999424.0);

    const double rates[] = {44100, 48000, 37800, 32000};
    for (uint32_t index = 0; index < 4; ++index) {
        StreamLayout l = magic();
        l.magic.sampleRateIndex = index;
        EXPECT_EQ(readHeader(l).info.sampleRate, rates[index]);
    }
}

TEST(StreamHeader, EncoderTexts) {
    const std::pair<uint32_t, const char*> cases[] = {
        {0, "Vornsdahl 1.7.0...9, Trusk 0.90...1.05"},
        {100, "Release 1.0"},
        {110, "Release 1.1"},
        {8, "Beta 0.08"},
        {116, "Beta 1.16"},
        {115, "--Alpha-- 1.15"},
        {255, "--Alpha-- 2.55"},
    };
    // Apart from 0, the cases show multiples of ten as releases, other even numbers as betas and
    // odd ones as alphas. The number is the version times 100, so 8 prints as 0.08.
    for (const auto& [version, text] : cases) {
        StreamLayout layout = magic();
        layout.magic.encoderVersion = version;
        EXPECT_STREQ(readHeader(layout).info.encoderText, text) << version;
    }
}

TEST(StreamHeader, PeaksDefaultFromTheMaximumLevel) {
    const std::pair<uint32_t, uint16_t> cases[] = {
        {32767, 38665}, {60000, 5264}, {55539, 0}, {0, 0}};
    // The expected peaks are the level times 1.18, cut to a whole number and kept in 16 bits.
    // 32767 gives 38665; 60000 gives 70800, which wraps to 70800 - 65536 = 5264; 55539 gives
    // 65536, which wraps to 0.
    for (const auto& [maxLevel, peak] : cases) {
        StreamLayout layout = magic();
        layout.magic.maxLevel = maxLevel;
        const Read r = readHeader(layout);
        EXPECT_EQ(r.info.titlePeak, peak) << maxLevel;
        EXPECT_EQ(r.info.albumPeak, peak) << maxLevel;
    }
    // An album peak present in the header wins over the 38665 that the level would give.
    StreamLayout given = magic();
    given.magic.maxLevel = 32767;
    given.magic.albumPeak = 7;
    EXPECT_EQ(readHeader(given).info.albumPeak, 7);
}

TEST(StreamHeader, VersionBytesWithoutAReaderLeaveTheRecordEmpty) {
    // 0x77 and 0xF7 have the low bits of a known reader but lie above 0x71, while the low bits of
    // 0x00, 0x05 and 0x16 have no reader. Both sorts still give result 0, so a caller cannot take
    // 0 to mean that the fields were filled.
    for (uint8_t versionByte : {0x77, 0xF7, 0x00, 0x05, 0x16}) {
        StreamLayout layout = magic(versionByte);
        // Values that would show up as 48000 and "Release 1.0" if the header were read after all.
        layout.magic.sampleRateIndex = 1;
        layout.magic.encoderVersion = 100;
        const Read r = readHeader(layout);
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(r.info.streamVersion, versionByte);
        EXPECT_EQ(r.info.frameCount, 0u);
        EXPECT_EQ(r.info.sampleRate, 0.0);
        EXPECT_EQ(r.info.channelCount, 0);
        EXPECT_STREQ(r.info.encoderText, "");
        // The usual formula with no frames: 0 * 1152 - 576.
        EXPECT_EQ(r.info.sampleCount, -576);
        EXPECT_EQ(r.info.averageBitrate, 0.0);
        EXPECT_GT(r.info.fileLength, 0);
    }
}

TEST(StreamHeader, ProfileNames) {
    EXPECT_STREQ(profileNameOf(0), "n.a.");
    // Unused numbers, the first one past the table and the largest 32 bit value all fall back to
    // the same text, so any stored profile can be looked up.
    for (uint32_t n : {2u, 3u, 4u, 16u, 4294967295u})
        EXPECT_STREQ(profileNameOf(n), "n.a.");
    EXPECT_STREQ(profileNameOf(5), profileNameOf(6));
    EXPECT_STREQ(profileNameOf(14), profileNameOf(15));
    // The experimental marker and the presets are quoted; the below and above texts name
    // the lowest and highest preset.
    for (uint32_t n : {1u, 7u, 8u, 9u, 10u, 11u, 12u, 13u}) {
        const std::string name = profileNameOf(n);
        EXPECT_EQ(name.front(), '\'') << n;
        EXPECT_EQ(name.back(), '\'') << n;
    }
    // The text for 5 must contain the whole name of 7, quotes included, and the text for 14 that
    // of 13, so renaming either preset means changing both texts.
    EXPECT_NE(std::string(profileNameOf(5)).find(profileNameOf(7)), std::string::npos);
    EXPECT_NE(std::string(profileNameOf(14)).find(profileNameOf(13)), std::string::npos);
}

}  // namespace
