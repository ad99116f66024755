#pragma once

// Builds whole QVA files byte by byte from a readable description, for tests, examples,
// fuzz seeds and benchmarks.
//
//   qvawriter::StreamLayout layout;            // ID3v2 tag off, magic header of version 7
//   layout.magic.frameCount = 2;
//   layout.magic.maxBand = 0;
//   BitWriter frames;                           // the frame bits, from the first frame on
//   frames.writeBits(8, 20);                    // length field
//   frames.writeBits(0, 8);                     // body: both band-0 resolutions 0
//   ...
//   std::vector<uint8_t> file = qvawriter::buildStreamFile(layout, frames);
//
// File layout produced, front to back:
//   [ID3v2 tag: 10-byte header, `size` zero bytes, 10 zero footer bytes when flag 0x10]
//   [header] [frame bits]
// The frame bits start where the decoder looks for the first frame and share the header word
// there:
//   magic header ("QV+")  word at offset 24: bits 31-24 encoderVersion, frame bits from bit 23
//   old header, version 4 word at offset 4: bits 31-16 frame-count field, frame bits from bit 15
//   old header, others    frame bits from offset 8, the whole word
// The last word is padded with zero bits. Afterwards the file is padded with zero bytes to at
// least `padToBytes` (the header readers read 32 bytes, so a header-only file needs 32) and then
// cut to `truncateTo` bytes when that is not negative.
//
// Every field is written as given, masked to its width, so headers the reader refuses can be
// made on purpose (wrong flags, constantBitrate set, version nibble 8, maxBand 40, ...).

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tools/writer/bit_writer.h"

namespace qvawriter {

struct Id3v2Tag {
    bool present = false;
    uint8_t majorVersion = 4;
    uint8_t revision = 0;
    // 0x10 adds a 10-byte footer; bits 0-3 make the tag malformed.
    uint8_t flags = 0;
    // Bytes of tag body (all zero) after the 10-byte header; written as a synchsafe field.
    uint32_t size = 0;
    // When set, these four bytes stand in the size field instead (bit 7 allowed, so the
    // tag can be malformed); the body is still `size` bytes.
    bool rawSizeField = false;
    uint8_t sizeField[4] = {};
};

// Header of stream versions 4 to 6: word 0 and the frame-count word.
struct OldHeader {
    uint32_t blockSize = 1;        // 6 bits
    uint32_t maxBand = 31;         // 5 bits
    uint32_t streamVersion = 6;    // 10 bits
    uint32_t msUsed = 0;           // 1 bit
    uint32_t intensityStereo = 0;  // 1 bit
    uint32_t constantBitrate = 0;  // 9 bits
    // As stored: versions 4 and 5 store the count plus one; version 4 keeps 16 bits of it.
    uint32_t frameCountField = 0;
};

// Header of stream version 7, the one that begins with "QV+".
struct MagicHeader {
    uint8_t versionByte = 7;  // the whole fourth byte: 0x07, 0x17, 0x08, 0x77, ...
    uint32_t frameCount = 0;
    uint32_t maxLevel = 0;          // 16 bits
    uint32_t sampleRateIndex = 0;   // 2 bits: 44100, 48000, 37800, 32000 Hz
    uint32_t profile = 0;           // 4 bits
    uint32_t maxBand = 31;          // 6 bits: 0 to 63 (the reader refuses above 31)
    uint32_t msUsed = 0;            // 1 bit
    uint32_t titlePeak = 0;         // 16 bits
    uint32_t titleGain = 0;         // 16 bits
    uint32_t albumPeak = 0;         // 16 bits
    uint32_t albumGain = 0;         // 16 bits
    uint32_t lastFrameSamples = 0;  // 11 bits
    uint32_t trueGapless = 0;       // 1 bit
    uint32_t encoderVersion = 0;    // 8 bits
};

enum class HeaderKind : uint8_t { kMagic, kOld };

struct StreamLayout {
    Id3v2Tag id3;
    HeaderKind kind = HeaderKind::kMagic;
    MagicHeader magic;
    OldHeader old;
    uint32_t padToBytes = 0;
    int64_t truncateTo = -1;  // negative: keep everything
};

// The tag's bytes (header, zero body, footer), added to `out`; nothing when it is absent.
void appendId3v2Tag(std::vector<uint8_t>& out, const Id3v2Tag& tag);
// Bytes the tag occupies in front of the header (0 when absent).
uint32_t id3v2TagBytes(const Id3v2Tag& tag);
// Byte offset, from the header, of the word in which the first frame begins, and the number
// of header bits at the top of that word.
uint32_t firstFrameWordOffset(const StreamLayout& layout);
uint32_t firstFrameBitOffset(const StreamLayout& layout);

// The whole file: tag, header, then `frames` from the first frame's bit position.
std::vector<uint8_t> buildStreamFile(const StreamLayout& layout, const BitWriter& frames);

}  // namespace qvawriter
