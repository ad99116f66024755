// The stream writer: bit order of the frame bits, every header layout as the header reader
// and the frame decoder see it, and qvagen on top of it.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "process_runner.h"
#include "reference/frame_decoder.h"
#include "stream/memory_byte_stream.h"
#include "stream/stream_header.h"
#include "tools/writer/random_frames_v7.h"
#include "tools/writer/stream_writer.h"

namespace {

using qvawriter::buildStreamFile;
using qvawriter::HeaderKind;
using qvawriter::StreamLayout;

// Parses the header of an in-memory file and returns the reader's result code. `info` is reset
// first, so a caller that passes the same object twice, as MagicHeaderFieldsReadBack does, cannot
// pass on values left from the earlier file.
int readHeader(const std::vector<uint8_t>& file, StreamInfo& info) {
    MemoryByteStream stream(file);
    info = StreamInfo{};
    return info.readStreamHeader(stream);
}

// The first four fields fill one word: 0x04, 0x03, then 101 and thirteen bits ending in 11111 make
// 0x0403A01F, stored low byte first as 1F A0 03 04. The 32-bit write then has to start a fresh
// word, which shows that a word filled exactly is closed properly.
TEST(BitWriter, WordsAreLittleEndianFilledFromTheTopBit) {
    BitWriter w;
    w.writeBits(0x04, 8);
    w.writeBits(0x03, 8);
    w.writeBits(0x5, 3);    // 101
    w.writeBits(0xFF, 0);   // nothing
    w.writeBits(0x1F, 13);  // ends exactly at the word's end: 0 0000 0001 1111
    w.writeBits(0xABCDEF12, 32);
    EXPECT_EQ(w.bitCount(), 64u);
    const std::vector<uint8_t> bytes = w.bytes();
    const std::vector<uint8_t> expected = {0x1F, 0xA0, 0x03, 0x04, 0x12, 0xEF, 0xCD, 0xAB};
    EXPECT_EQ(bytes, expected);
}

TEST(BitWriter, FieldsAcrossWordsAndAppendMatchDirectWrites) {
    // The same fields written straight and through append at every misalignment.
    const uint32_t fields[][2] = {{0x3, 2}, {0x12345, 20}, {0xFFFFFFFF, 32}, {0x0, 7},
                                  {0x1, 1}, {0x7FFF, 15},  {0xDEADBEEF, 32}, {0x2A, 6}};
    // The leads 0 to 31 put the start of `body` at every bit offset within a word. The fields add
    // up to 115 bits, so `body` ends with a partly filled word, and append must carry over those
    // 19 bits and no padding. A lead of 13 makes 128 bits, the case that ends exactly on a word
    // boundary.
    for (uint32_t lead = 0; lead < 32; ++lead) {
        BitWriter direct;
        BitWriter head;
        BitWriter body;
        direct.writeBits(0x55555555, lead);
        head.writeBits(0x55555555, lead);
        for (const auto& f : fields) {
            direct.writeBits(f[0], f[1]);
            body.writeBits(f[0], f[1]);
        }
        head.append(body);
        EXPECT_EQ(head.bitCount(), direct.bitCount()) << lead;
        EXPECT_EQ(head.bytes(), direct.bytes()) << lead;
    }
}

// A caller may pass a value wider than its field: only the low `n` bits count. Here 0xFFFFFFF0
// contributes 0000 and 0xF contributes 1111, so the word starts with 0x0F. It also shows that
// words() exposes a word that is only partly written, with zeros in the unused low bits.
TEST(BitWriter, HigherBitsOfAValueAreIgnored) {
    BitWriter w;
    w.writeBits(0xFFFFFFF0, 4);  // only 0000
    w.writeBits(0xF, 4);
    EXPECT_EQ(w.words()[0], 0x0F000000u);
}

// Gives each header field a value of its own where its width allows, so that two swapped or
// shifted fields show up as a mismatch. titleGain is written as the raw pattern 0xFEDC and must
// come back signed, as -292, while the peaks stay unsigned.
TEST(StreamWriter, MagicHeaderFieldsReadBack) {
    StreamLayout layout;
    layout.magic.versionByte = 0x17;
    layout.magic.frameCount = 123456;
    layout.magic.maxLevel = 32767;
    layout.magic.sampleRateIndex = 2;
    layout.magic.profile = 10;
    layout.magic.maxBand = 27;
    layout.magic.msUsed = 1;
    layout.magic.titlePeak = 0x1234;
    layout.magic.titleGain = 0xFEDC;
    layout.magic.albumPeak = 0x4321;
    layout.magic.albumGain = 0x0102;
    layout.magic.lastFrameSamples = 1151;
    layout.magic.trueGapless = 1;
    layout.magic.encoderVersion = 116;
    // The padding is needed for the header to be accepted: with no frame bits the writer emits
    // fewer bytes than the reader asks for, and MagicHeaderResults shows that 31 bytes are still
    // refused.
    layout.padToBytes = 32;
    StreamInfo info;
    ASSERT_EQ(readHeader(buildStreamFile(layout, BitWriter{}), info), kHeaderOk);
    EXPECT_EQ(info.streamVersion, 0x17u);
    EXPECT_EQ(info.frameCount, 123456u);
    EXPECT_EQ(info.sampleRate, 37800.0);
    EXPECT_EQ(info.profile, 10u);
    EXPECT_EQ(info.maxBand, 27);
    EXPECT_EQ(info.msUsed, 1u);
    EXPECT_EQ(info.titlePeak, 0x1234);
    EXPECT_EQ(info.titleGain, static_cast<int16_t>(0xFEDC));
    EXPECT_EQ(info.albumPeak, 0x4321);
    EXPECT_EQ(info.albumGain, 0x0102);
    EXPECT_EQ(info.lastFrameSamples, 1151u);
    EXPECT_EQ(info.trueGapless, 1u);
    EXPECT_EQ(info.encoderVersion, 116u);
    EXPECT_STREQ(info.encoderText, "Beta 1.16");
    EXPECT_EQ(info.fileLength, 32);

    // Zero peaks fall back to maxLevel: the maxLevel field sits where the reader looks.
    layout.magic.titlePeak = layout.magic.albumPeak = 0;
    // The expected 38665 is about 1.18 times the maxLevel of 32767 set above, with the fraction
    // dropped. It is too large for a signed 16-bit value, so the peaks have to be unsigned.
    ASSERT_EQ(readHeader(buildStreamFile(layout, BitWriter{}), info), kHeaderOk);
    EXPECT_EQ(info.titlePeak, 38665);
    EXPECT_EQ(info.albumPeak, 38665);
}

TEST(StreamWriter, MagicHeaderResults) {
    struct Case {
        uint8_t versionByte;
        uint32_t maxBand;
        uint32_t padTo;
        int result;
    };
    // The first row is the accepted baseline and each other row changes one value of it, so a
    // wrong result points at one check. 0x08 and 0x18 are both refused as newer, while
    // MagicHeaderFieldsReadBack has 0x17 accepted: the low four bits decide, not the size of the
    // whole byte.
    const Case cases[] = {
        {0x07, 31, 32, kHeaderOk},           {0x08, 31, 32, kHeaderNewerVersion},
        {0x18, 31, 32, kHeaderNewerVersion}, {0x07, 40, 32, kHeaderBandCount},
        {0x07, 31, 31, kHeaderInputFailure},
    };
    for (const Case& c : cases) {
        StreamLayout layout;
        layout.magic.versionByte = c.versionByte;
        layout.magic.maxBand = c.maxBand;
        layout.padToBytes = c.padTo;
        // The frame word at offset 24 is all the writer emits itself: 28 bytes.
        StreamInfo info;
        // int{} makes the version byte print as a number; streamed as a uint8_t it would appear as
        // a raw character.
        EXPECT_EQ(readHeader(buildStreamFile(layout, BitWriter{}), info), c.result)
            << int{c.versionByte} << " " << c.maxBand << " " << c.padTo;
    }
}

TEST(StreamWriter, OldHeaderFieldsAndResults) {
    struct Case {
        uint32_t version, blockSize, msUsed, intensity, cbr, countField;
        int result;
        uint32_t frameCount;
    };
    // 70000 does not fit in 16 bits, so the rows for versions 5 and 6 also show that their count
    // field is wider than that of version 4. The version 7 row breaks the block size, intensity
    // and bitrate rules at once and still expects kHeaderNewerVersion, which fixes that result as
    // the one that wins.
    const Case cases[] = {
        {4, 1, 1, 0, 0, 0xABCD, kHeaderOk, 0xABCC},  // 16-bit count in the upper half, less 1
        {5, 1, 0, 0, 0, 70000, kHeaderOk, 69999},
        {6, 1, 0, 0, 0, 70000, kHeaderOk, 70000},
        {6, 1, 0, 0, 1, 1, kHeaderConstantBitrate, 1},
        {6, 1, 0, 1, 0, 1, kHeaderIntensityStereo, 1},
        {6, 2, 0, 0, 0, 1, kHeaderBlockSize, 1},
        {7, 2, 0, 1, 1, 1, kHeaderNewerVersion, 1},
        {3, 1, 0, 0, 0, 1, kHeaderUnknownVersion, 0},
    };
    for (const Case& c : cases) {
        StreamLayout layout;
        layout.kind = HeaderKind::kOld;
        layout.old.streamVersion = c.version;
        layout.old.blockSize = c.blockSize;
        layout.old.maxBand = 19;
        layout.old.msUsed = c.msUsed;
        layout.old.intensityStereo = c.intensity;
        layout.old.constantBitrate = c.cbr;
        layout.old.frameCountField = c.countField;
        layout.padToBytes = 32;
        StreamInfo info;
        ASSERT_EQ(readHeader(buildStreamFile(layout, BitWriter{}), info), c.result) << c.version;
        // These checks run for refused headers too: the reader must have stored the fields even
        // when it returns an error. Only the frame count is limited to accepted files.
        EXPECT_EQ(info.streamVersion, c.version);
        EXPECT_EQ(info.blockSize, c.blockSize);
        EXPECT_EQ(info.maxBand, 19);
        EXPECT_EQ(info.msUsed, c.msUsed);
        EXPECT_EQ(info.intensityStereo, c.intensity);
        EXPECT_EQ(info.constantBitrate, c.cbr);
        if (c.result == kHeaderOk) {
            EXPECT_EQ(info.frameCount, c.frameCount);
        }
    }
}

TEST(StreamWriter, Id3v2Tags) {
    struct Case {
        uint8_t flags;
        bool raw;
        uint8_t lastSizeByte;
        int32_t headerPosition;
    };
    // An accepted tag puts the header at 10 bytes of tag header plus the 257 of the size, 267;
    // flag 0x10 announces a footer and adds 10 more, 277. The flags in 0xE0 change nothing. A set
    // low flag bit, or a size byte with its top bit set (0x80), makes the tag invalid, reported as
    // position -1.
    const Case cases[] = {
        {0x00, false, 0, 267}, {0x10, false, 0, 277},  {0xE0, false, 0, 267},
        {0x01, false, 0, -1},  {0x00, true, 0x80, -1},
    };
    for (const Case& c : cases) {
        StreamLayout layout;
        layout.id3.present = true;
        layout.id3.flags = c.flags;
        // Each size byte carries seven bits, so 257 is 2 * 128 + 1.
        layout.id3.size = 257;  // size bytes 00 00 02 01
        if (c.raw) {
            layout.id3.rawSizeField = true;
            const uint8_t field[4] = {0, 0, 2, c.lastSizeByte};
            std::memcpy(layout.id3.sizeField, field, 4);
        }
        // Leaves room for a complete header even behind the longest tag, which ends at 277, so a
        // failure in this test comes from the tag and not from a short file.
        layout.padToBytes = 400;
        const std::vector<uint8_t> file = buildStreamFile(layout, BitWriter{});
        // The size field takes bytes 6 to 9 of the tag. Both checks hold for the raw row as well,
        // because its field has the same values in these two places.
        EXPECT_EQ(file[6], 0);
        EXPECT_EQ(file[8], 2);
        StreamInfo info;
        const int result = readHeader(file, info);
        EXPECT_EQ(info.headerPosition, c.headerPosition) << int{c.flags};
        EXPECT_EQ(result, c.headerPosition < 0 ? kHeaderInputFailure : kHeaderOk);
        if (c.headerPosition > 0) {
            // Ties the two sides together: the tag length the writer computes must equal the
            // position the reader found, and the magic must really stand there.
            EXPECT_EQ(qvawriter::id3v2TagBytes(layout.id3), uint32_t(c.headerPosition));
            EXPECT_EQ(std::memcmp(file.data() + c.headerPosition, "QV+", 3), 0);
        }
    }
}

// If the cut came before the padding, the file would be 100 bytes long again; 3 bytes prove the
// order and leave too little for a header.
TEST(StreamWriter, TruncateCutsAfterPadding) {
    StreamLayout layout;
    layout.padToBytes = 100;
    layout.truncateTo = 3;
    EXPECT_EQ(buildStreamFile(layout, BitWriter{}).size(), 3u);
    StreamInfo info;
    EXPECT_EQ(readHeader(buildStreamFile(layout, BitWriter{}), info), kHeaderInputFailure);
}

// The frame bits begin exactly where the decoder starts reading, sharing the header word, for
// each header generation, behind a tag.
TEST(StreamWriter, FrameBitsStartWhereTheDecoderReads) {
    struct Case {
        HeaderKind kind;
        uint32_t version;
    };
    const Case cases[] = {{HeaderKind::kMagic, 7},
                          {HeaderKind::kMagic, 0x17},
                          {HeaderKind::kOld, 4},
                          {HeaderKind::kOld, 5},
                          {HeaderKind::kOld, 6}};
    for (const Case& c : cases) {
        StreamLayout layout;
        layout.kind = c.kind;
        layout.id3.present = true;
        // A tag of 10 + 5 = 15 bytes puts the header at an offset that is not a multiple of 4, so
        // code that counts words from the start of the file instead of from the header fails here.
        layout.id3.size = 5;
        layout.magic.versionByte = static_cast<uint8_t>(c.version);
        layout.magic.frameCount = 3;
        layout.magic.encoderVersion = 0xFF;
        layout.old.streamVersion = c.version;
        // The largest count that fits the 16-bit field of version 4, so one value serves all three
        // old versions.
        layout.old.frameCountField = 0xFFFF;
        BitWriter frames;
        frames.writeBits(0xABCDE, 20);
        frames.writeBits(0x1, 1);
        frames.writeBits(0x12345678, 32);
        // Each word differs from its neighbours, so a word skipped, repeated or swapped while
        // reading is noticed. After the 53 bits before them, they also cannot all be read without
        // crossing word boundaries unless the start offset happens to make up for it.
        for (uint32_t i = 0; i < 8; ++i)
            frames.writeBits(i * 0x01010101, 32);
        frames.writeBits(0x3, 2);  // the last word is padded with zeros after these
        const std::vector<uint8_t> file = buildStreamFile(layout, frames);

        MemoryByteStream stream(file);
        StreamInfo info{};
        ASSERT_EQ(info.readStreamHeader(stream), kHeaderOk) << c.version;
        FrameDecoder decoder(stream, info);
        ASSERT_EQ(decoder.seekToFirstFrame(), 1);
        EXPECT_EQ(decoder.reader.readBits(20), 0xABCDEu) << c.version;
        EXPECT_EQ(decoder.reader.readBits(1), 1u);
        EXPECT_EQ(decoder.reader.readBits(32), 0x12345678u);
        for (uint32_t i = 0; i < 8; ++i)
            EXPECT_EQ(decoder.reader.readBits(32), i * 0x01010101);
        EXPECT_EQ(decoder.reader.readBits(2), 3u);
        // Reads whatever is left of the current word after the last field, which must be the zero
        // fill and no stray bits.
        EXPECT_EQ(decoder.reader.readBits(32 - decoder.reader.bitPosition()), 0u);
        // Frame bits end within the file's last word, which ends the file.
        const uint32_t start = qvawriter::firstFrameBitOffset(layout);
        // Rounds up to whole words, counting the header bits that share the first one. With a
        // start of 8, for example, the 311 frame bits end at 319, and (319 + 31) / 32 gives 10
        // words. The 15 below is the tag, and firstFrameWordOffset counts bytes from the header
        // behind it.
        const uint64_t words = (start + frames.bitCount() + 31) / 32;
        EXPECT_EQ(file.size(), 15 + qvawriter::firstFrameWordOffset(layout) + words * 4);
    }
}

}  // namespace

namespace {

// Reads in binary mode so that no byte is translated. A file that cannot be opened gives an empty
// vector, not an error.
std::vector<uint8_t> readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// The process id keeps test programs running at the same time apart. Within one process every call
// returns the same path, so each test removes the directory when done;
// RefusesBadArgumentsWithStatusTwo relies on finding it empty.
std::filesystem::path scratchDirectory() {
    const auto dir =
        std::filesystem::temp_directory_path() / ("qvagen_test_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    return dir;
}

TEST(Qvagen, WritesWhatTheWriterMakes) {
    const auto dir = scratchDirectory();
    const ProcessResult r = runProcess(
        QVAGEN_EXE,
        {"--version", "0x17",   "--frames",       "40",         "--kbps",     "90.5", "--seed",
         "9",         "--rate", "32000",          "--max-band", "20",         "--ms", "0",
         "--id3",     "77",     "--broken-frame", "3",          "--truncate", "5000", "out.qva"},
        dir.string());
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    // Mirrors the command line above option by option, with the rate of 32000 given as index 3.
    // Both have to be changed together. The file name is relative, so it lands in the directory
    // passed to runProcess.
    qvawriter::StreamFileV7Options o;
    o.versionByte = 0x17;
    o.frames = 40;
    o.kbps = 90.5;
    o.seed = 9;
    o.sampleRateIndex = 3;
    o.maxBand = 20;
    o.msUsed = 0;
    o.id3Size = 77;
    o.brokenFrame = 3;
    o.truncateTo = 5000;
    EXPECT_EQ(readFile(dir / "out.qva"), qvawriter::makeStreamFileV7(o));
    std::filesystem::remove_all(dir);
}

TEST(Qvagen, RefusesBadArgumentsWithStatusTwo) {
    // Several rows sit just past a limit: band 32 after 31, broken frame 6 of 5. 0x107 would pass
    // as version 7 if it were cut to a byte before the check. The last row has valid arguments and
    // fails only when the output is opened, with the same status.
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"--frames"},
        {"--frames", "ten", "x.qva"},
        {"--frames", "-1", "x.qva"},
        {"--kbps", "0", "x.qva"},
        {"--rate", "22050", "x.qva"},
        {"--max-band", "32", "x.qva"},
        {"--ms", "2", "x.qva"},
        {"--version", "8", "x.qva"},
        {"--version", "0x107", "x.qva"},
        {"--frames", "5", "--broken-frame", "6", "x.qva"},
        {"--colour", "red", "x.qva"},
        {"a.qva", "b.qva"},
        {"no-such-directory/x.qva"},
    };
    const auto dir = scratchDirectory();
    for (const auto& args : cases) {
        const ProcessResult r = runProcess(QVAGEN_EXE, args, dir.string());
        std::string joined;
        for (const auto& a : args)
            joined += a + " ";
        EXPECT_EQ(r.exitStatus, 2) << joined;
        EXPECT_NE(r.err.find("qvagen: "), std::string::npos) << joined;
        EXPECT_EQ(r.out, "") << joined;
    }
    // Checked once after all the cases: none of the refused runs may leave an output file behind,
    // not even an empty one.
    EXPECT_TRUE(std::filesystem::is_empty(dir));
    std::filesystem::remove_all(dir);

    const ProcessResult help = runProcess(QVAGEN_EXE, {"--help"});
    EXPECT_EQ(help.exitStatus, 0);
    // rfind with position 0 can match only at the start, so this tests that the text begins with
    // the usage line.
    EXPECT_EQ(help.out.rfind("Usage: qvagen", 0), 0u);
}

// Every command listed in examples/README.md makes its file again, byte for byte.
TEST(Qvagen, ExamplesAreWhatTheirCommandsMake) {
    const std::filesystem::path examples = std::filesystem::path(QVABITS_SOURCE_DIR) / "examples";
    std::ifstream readme(examples / "README.md");
    const auto dir = scratchDirectory();
    int commands = 0;
    for (std::string line; std::getline(readme, line);) {
        // Only lines that begin with the command name in the first column count as commands; an
        // indented one is skipped. The rest is split at white space without any quoting, so
        // arguments in the README cannot contain spaces, and the output name has to come last.
        if (line.rfind("qvagen ", 0) != 0) continue;
        std::istringstream words(line.substr(7));
        std::vector<std::string> args;
        for (std::string w; words >> w;)
            args.push_back(w);
        const ProcessResult r = runProcess(QVAGEN_EXE, args, dir.string());
        ASSERT_EQ(r.exitStatus, 0) << line << "\n" << r.err;
        EXPECT_EQ(readFile(dir / args.back()), readFile(examples / args.back())) << line;
        ++commands;
    }
    // Without this, a README that is missing or laid out differently would let the test pass with
    // nothing compared.
    EXPECT_GT(commands, 0);
    std::filesystem::remove_all(dir);
}

}  // namespace
