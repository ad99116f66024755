/*
 * Turns the start of a stream into a StreamInfo. An ID3v2 tag is measured and skipped, the four
 * bytes after it tell which of the two header generations follows, and the reader for that
 * generation unpacks its bit fields from a 32-byte block. Sample count and average bitrate are
 * then derived from what the reader stored, also when it refused the header, so a nonzero result
 * can come with a partly filled record. The generation readers rely on headerPosition being set
 * before they run.
 */
#include "stream/stream_header.h"

#include <cstdio>
#include <cstring>

#include "format/format.h"
#include "format/frame_time.h"

namespace {

// Built byte by byte, so neither the host's byte order nor the alignment of `p` matters: 10 20 30
// 40 in hex gives 0x40302010.
uint32_t loadLe32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// `width` must stay below 32, or the shift is undefined. For example, field(0x12345678, 16, 8) is
// 0x34.
uint32_t field(uint32_t word, unsigned lowBit, unsigned width) {
    return (word >> lowBit) & ((uint32_t{1} << width) - 1);
}

// Both header generations are read as one 32-byte block from the header position.
bool readHeaderBlock(ByteStream& stream, int32_t headerPosition, uint8_t (&block)[32]) {
    // The bytes that told the generation were already read, so the block needs a seek back to its
    // start.
    if (stream.seek(headerPosition, 0) != 0) return false;
    return stream.read(block, sizeof block) == sizeof block;
}

void writeEncoderText(char (&text)[256], uint32_t v) {
    // The order of the cases matters: 0 is also a multiple of ten, and multiples of ten are also
    // even. 120 gives "Release 1.2", 116 "Beta 1.16" and 115 "--Alpha-- 1.15".
    if (v == 0) {
        snprintf(text, sizeof text, "Vornsdahl 1.7.0...9, Trusk 0.90...1.05");
    } else if (v % 10 == 0) {
        snprintf(text, sizeof text, "Release %u.%u", v / 100, (v / 10) % 10);
    } else if (v % 2 == 0) {
        snprintf(text, sizeof text, "Beta %u.%02u", v / 100, v % 100);
    } else {
        snprintf(text, sizeof text, "--Alpha-- %u.%02u", v / 100, v % 100);
    }
}

}  // namespace

const uint32_t v7SampleRates[4] = {44100, 48000, 37800, 32000};

const char* const profileNames[16] = {
    "n.a.",
    "'Experimental'",
    "n.a.",
    "n.a.",
    "n.a.",
    "below 'Speech'",
    "below 'Speech'",
    "'Speech'",
    "'Low'",
    "'Portable'",
    "'Standard'",
    "'High'",
    "'Very High'",
    "'Archive'",
    "above 'Archive'",
    "above 'Archive'",
};

const char* profileNameOf(uint32_t number) {
    return number < 16 ? profileNames[number] : "n.a.";
}

// Reads from where the stream stands, which must be the start of the file, and leaves it moved, so
// the caller has to seek afterwards.
int32_t measureId3v2Tag(ByteStream& stream) {
    // Bytes a short file leaves unfilled are zero; the result never depends on them.
    uint8_t tag[10] = {};
    stream.read(tag, sizeof tag);
    if (std::memcmp(tag, "ID3", 3) != 0) return 0;
    const uint8_t flags = tag[5];
    if ((flags & 0x0F) != 0) return -1;
    // Each size byte carries seven bits; a set top bit makes the tag malformed.
    for (int i = 6; i < 10; ++i) {
        if ((tag[i] & 0x80) != 0) return -1;
    }
    // Bytes 0, 0, 2, 1 give 2 * 128 + 1 = 257. The field leaves out the tag's own 10-byte header,
    // so the tag takes 267 bytes, or 277 with a footer. The largest value stays well within 32
    // bits.
    int32_t size = tag[6] << 21 | tag[7] << 14 | tag[8] << 7 | tag[9];
    size += 10;
    if ((flags & 0x10) != 0) size += 10;  // footer
    return size;
}

int StreamInfo::readStreamHeader(ByteStream& stream) {
    // Nothing of a header read before may stand in for a field this one does not set.
    *this = StreamInfo{};
    headerPosition = measureId3v2Tag(stream);
    if (headerPosition < 0) return kHeaderInputFailure;
    if (stream.seek(headerPosition, 0) != 0) return kHeaderInputFailure;
    uint8_t start[4];
    if (stream.read(start, sizeof start) != sizeof start) return kHeaderInputFailure;
    // A stream whose end cannot be found has no end-of-data rule to judge frames by.
    const int64_t length = stream.size();
    if (length < 0) return kHeaderInputFailure;
    streamEnd = fileLength = length;

    int result = kHeaderOk;
    if (std::memcmp(start, "QV+", 3) == 0) {
        streamVersion = start[3];
        // The low nibble alone picks the reader, so 0x17 is read as version 7 just like 0x07.
        const uint32_t nibble = streamVersion & 0x0F;
        if (nibble >= 8) {
            result = rejectNewerHeader(stream);
        } else if (nibble == 7) {
            result = readHeaderV7(stream);
        }
        // Nibbles 0 to 6 have no reader: the record stays without frames.
    } else {
        result = readHeaderV6(stream);
    }

    // The header counts half a frame fewer samples than its frames hold.
    sampleCount = int64_t{frameCount} * kSamplesPerFrame - kSamplesPerFrame / 2;
    if (sampleCount > 0) {
        // Counts from the header on, so a leading tag does not raise the bitrate.
        const int64_t bytes = streamEnd - headerPosition;
        averageBitrate =
            static_cast<double>(bytes) * sampleRate * 8 / static_cast<double>(sampleCount);
    } else {
        averageBitrate = 0;
    }
    return result;
}

int StreamInfo::rejectNewerHeader(ByteStream&) {
    return kHeaderNewerVersion;
}

int StreamInfo::readHeaderV7(ByteStream& stream) {
    // Of the bytes with nibble 7, those from 0x77 up end here: the result is success, but the
    // record has no frames.
    if (streamVersion > 0x71) return kHeaderOk;
    uint8_t block[32];
    if (!readHeaderBlock(stream, headerPosition, block)) return kHeaderInputFailure;
    const uint32_t w1 = loadLe32(block + 4);
    const uint32_t w2 = loadLe32(block + 8);
    const uint32_t w3 = loadLe32(block + 12);
    const uint32_t w4 = loadLe32(block + 16);
    const uint32_t w5 = loadLe32(block + 20);
    const uint32_t w6 = loadLe32(block + 24);

    frameCount = w1;
    const uint32_t maxLevel = field(w2, 0, 16);
    sampleRate = v7SampleRates[field(w2, 16, 2)];
    profile = field(w2, 20, 4);
    maxBand = static_cast<int32_t>(field(w2, 24, 6));
    msUsed = field(w2, 30, 1);
    titlePeak = static_cast<uint16_t>(field(w3, 0, 16));
    // The cast gives the 16 bits their sign: 0xFFFF becomes -1.
    titleGain = static_cast<int16_t>(field(w3, 16, 16));
    albumPeak = static_cast<uint16_t>(field(w4, 0, 16));
    albumGain = static_cast<int16_t>(field(w4, 16, 16));
    lastFrameSamples = field(w5, 20, 11);
    trueGapless = field(w5, 31, 1);
    encoderVersion = field(w6, 24, 8);
    profileName = profileNameOf(profile);
    constantBitrate = 0;
    intensityStereo = 0;
    blockSize = 1;

    writeEncoderText(encoderText, encoderVersion);
    if (titlePeak == 0) {
        // A missing title peak is estimated from the maximum level, cut to a whole number: 10001
        // gives 11801. This has to precede the next step, which may hand the estimate on to the
        // album.
        titlePeak = static_cast<uint16_t>(static_cast<uint32_t>(maxLevel * 1.18));
    }
    if (albumPeak == 0) albumPeak = titlePeak;
    channelCount = 2;
    // The six-bit field can hold up to 63 bands. Checked last, so the record is filled even when
    // the count is refused.
    if (!bandsFit(maxBand)) return kHeaderBandCount;
    return kHeaderOk;
}

int StreamInfo::readHeaderV6(ByteStream& stream) {
    uint8_t block[32];
    if (!readHeaderBlock(stream, headerPosition, block)) return kHeaderInputFailure;
    const uint32_t w0 = loadLe32(block);
    const uint32_t w1 = loadLe32(block + 4);

    blockSize = field(w0, 0, 6);
    maxBand = static_cast<int32_t>(field(w0, 6, 5));
    // This generation has no magic; its version sits inside the first word and replaces the zero
    // left by the reset.
    streamVersion = field(w0, 11, 10);
    msUsed = field(w0, 21, 1);
    intensityStereo = field(w0, 22, 1);
    constantBitrate = field(w0, 23, 9);
    profile = 0;
    profileName = "n.a.";
    // Below version 5 the count is the upper half of the word, from version 5 on the whole word.
    frameCount = streamVersion < 5 ? field(w1, 16, 16) : w1;
    titleGain = albumGain = 0;
    albumPeak = titlePeak = 0;
    lastFrameSamples = trueGapless = encoderVersion = 0;
    encoderText[0] = '\0';

    // These refusals return before the sample rate is set, so the average bitrate comes out as 0
    // for them.
    if (streamVersion == 7) return kHeaderNewerVersion;
    if (constantBitrate != 0) return kHeaderConstantBitrate;
    if (intensityStereo != 0) return kHeaderIntensityStereo;
    if (blockSize != 1) return kHeaderBlockSize;
    // A stored 4 means 3 frames. A stored 0 wraps to 4294967295, so the count cannot be taken as
    // proof that the data is there.
    if (streamVersion < 6) --frameCount;  // versions 4 and 5 store the count plus one
    sampleRate = 44100;
    channelCount = 2;
    // Version 7 has already returned above, so 4, 5 and 6 are what passes here.
    return streamVersion >= 4 && streamVersion <= 7 ? kHeaderOk : kHeaderUnknownVersion;
}
