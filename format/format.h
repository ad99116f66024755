#pragma once

// The frame format's facts, in one place: both parses (the counting parse and the reference),
// the header reader and the batch cutter take them from here.
//
// Format notes.
//
// Bit order: the stream is 32-bit little-endian words, each read from bit 31 down; fields and
// codes run across words freely. A frame is a 20-bit length field and the body it measures;
// the next frame begins where the body's parse ends, whatever the field says.
//
// Versions 4 to 6 (one layout), four passes over the bands:
//   resolutions   bands 0..maxBand: region symbol L, (mid/side bit when msUsed), region
//                 symbol R. The region table depends on the band (regionOf); its top symbol
//                 stands for resolution 17, every other symbol for itself.
//   bundles       bands 0..lastCodedBand, each coded channel (L then R): symbol
//                 pattern * 2 + differential flag
//   scale factors same order: 3, 2, 2 or 1 values for patterns 0..3 (kScaleFactorsOfPattern),
//                 each 6 plain bits, or with the flag a difference from the value before it
//                 (the first from the channel's reference)
//   samples       per band: the Huffman channels (resolution 1..7; interleaved L, R when both),
//                 then the direct channels (above 7; interleaved L, R when both)
//
// Version 7 (and 0x17), four stages:
//   1. band 0: both resolutions as 4 plain bits, then the mid/side bit; bands 1..maxBand: left
//      and right resolution (difference from the band below, or the escape and 4 plain bits),
//      then the mid/side bit. The bit is there when msUsed is set and either resolution of the
//      band is nonzero.
//   2. bands 0..lastCodedBand: the scale-factor pattern of each coded channel
//   3. bands 0..lastCodedBand: the 1 to 3 scale-factor indices of each coded channel, each a
//      difference from the one before (the channel's reference for the first) or the escape
//      and 6 plain bits
//   4. bands 0..lastCodedBand, left then right: resolution 1..7 a codebook bit and a run of
//      symbols (resolution 1 groups three samples a symbol, 2 two), 8..17 36 direct values,
//      -1 noise and 0, -17..-2 nothing; a resolution beyond +-17 ends the parse there.
//
// lastCodedBand is the highest band 0..maxBand with a nonzero resolution (0 when none). A
// channel is coded in a band when its resolution there is nonzero. How many bits a frame takes
// depends only on its own bits, msUsed and maxBand; what carries between frames (references,
// noise) changes only the values decoded.

#include <cstdint>

inline constexpr int kBands = 32;
inline constexpr int32_t kMaxBand = kBands - 1;
inline constexpr int kSamplesPerBand = 36;
inline constexpr uint32_t kLengthFieldBits = 20;

// The per-band state holds 32 bands; a stream announcing more can never be parsed.
constexpr bool bandsFit(int32_t maxBand) {
    return maxBand >= 0 && maxBand <= kMaxBand;
}

// Which frame layout a stream version has.
enum class FrameLayout : uint8_t { kNone, kV6, kV7 };

constexpr FrameLayout frameLayoutOf(uint32_t streamVersion) {
    switch (streamVersion) {
        case 4:
        case 5:
        case 6:
            return FrameLayout::kV6;
        case 7:
        case 0x17:
            return FrameLayout::kV7;
        default:
            return FrameLayout::kNone;
    }
}

// Where a stream version's first frame begins: `byteOffset` bytes after the header's start,
// at bit `startBit` (from the most significant) of that word. False for a version without a
// frame layout.
constexpr bool firstFramePosition(uint32_t streamVersion, uint32_t* byteOffset,
                                  uint32_t* startBit) {
    switch (streamVersion) {
        case 4:  // the frame count's upper half shares the word
            *byteOffset = 4;
            *startBit = 16;
            return true;
        case 5:
        case 6:
            *byteOffset = 8;
            *startBit = 0;
            return true;
        case 7:
        case 0x17:  // the encoder version shares the word
            *byteOffset = 24;
            *startBit = 8;
            return true;
        default:
            return false;
    }
}

// The bits of stream a file of `fileLength` bytes holds in whole words from the first frame's
// word at byte `firstWordByte` on; negative when that word lies past the end, so that every
// frame is broken.
constexpr int64_t availableStreamBits(int64_t fileLength, int64_t firstWordByte) {
    const int64_t bytes = fileLength - firstWordByte;
    return (bytes >= 0 ? bytes / 4 : -1) * 32;
}

// A frame is sound when its parse read exactly the length field and the body it announces,
// and ended within the file's whole words. `bits` counts the field; `endBit` is where the parse
// ended, in bits from the first frame's word.
constexpr bool frameIsSound(uint32_t bits, uint32_t lengthField, int64_t endBit,
                            int64_t availableBits) {
    return bits == kLengthFieldBits + lengthField && endBit <= availableBits;
}

// Values a scale-factor sharing pattern (0 to 3) calls for, and how they spread over a band's
// three indices: 0 all three, 1 the second twice, 2 the first twice, 3 one for all.
inline constexpr uint32_t kScaleFactorsOfPattern[4] = {3, 2, 2, 1};

inline void spreadScaleFactors(int32_t pattern, const int32_t (&values)[3], int32_t (&index)[3]) {
    switch (pattern) {
        case 0:
            index[0] = values[0];
            index[1] = values[1];
            index[2] = values[2];
            break;
        case 1:
            index[0] = values[0];
            index[1] = index[2] = values[1];
            break;
        case 2:
            index[0] = index[1] = values[0];
            index[2] = values[1];
            break;
        default:
            index[0] = index[1] = index[2] = values[0];
            break;
    }
}

// Plainly coded samples, by resolution 0 to 17: width in bits and the value subtracted.
inline constexpr int32_t kTopResolution = 17;
inline constexpr int32_t directBits[kTopResolution + 1] = {0, 0, 0,  0,  0,  0,  0,  0,  7,
                                                           8, 9, 10, 11, 12, 13, 14, 15, 16};
inline constexpr int32_t directOffset[kTopResolution + 1] = {
    0, 1, 2, 3, 4, 7, 15, 31, 63, 127, 255, 511, 1023, 2047, 4095, 8191, 16383, 32767};

// Resolutions whose samples are Huffman codes (the rest above 0 are direct).
constexpr bool huffmanCoded(int32_t resolution) {
    return resolution >= 1 && resolution <= 7;
}
constexpr bool directCoded(int32_t resolution) {
    return resolution >= 8 && resolution <= kTopResolution;
}

namespace formatv6 {

// Plain bits of a scale-factor index.
inline constexpr uint32_t kScfBits = 6;

// The region table of a band's resolutions (0: bands 0-10, 1: 11-22, 2: 23-31) and its top
// symbol, which stands for resolution 17.
constexpr int regionOf(int band) {
    return band <= 10 ? 0 : band <= 22 ? 1 : 2;
}
constexpr int32_t topRegionSymbol(int band) {
    return band <= 10 ? 15 : band <= 22 ? 7 : 3;
}
constexpr int32_t resolutionOfSymbol(int band, int32_t symbol) {
    return symbol == topRegionSymbol(band) ? kTopResolution : symbol;
}

}  // namespace formatv6

namespace formatv7 {

// Band 0's resolutions are plain; the others are differences or this escape, which plain bits
// follow (an absolute resolution).
inline constexpr uint32_t kBand0ResolutionBits = 4;
inline constexpr int32_t kResolutionEscape = 4;
inline constexpr uint32_t kResolutionEscapeBits = 4;
// A scale-factor index difference, or this escape and plain bits (an absolute index).
inline constexpr int32_t kScfEscape = 8;
inline constexpr uint32_t kScfEscapeBits = 6;

inline constexpr int32_t kNoiseResolution = -1;
// A resolution beyond these (only from drifting differences) ends the parse at its samples.
constexpr bool endsSampleStage(int32_t resolution) {
    return resolution < -kTopResolution || resolution > kTopResolution;
}

// Symbols of a Huffman-coded channel by resolution 1 to 7: resolution 1 groups three samples a
// symbol, 2 two.
inline constexpr uint32_t kSymbolsPerChannel[8] = {0, 12, 18, 36, 36, 36, 36, 36};

}  // namespace formatv7

// The longest frame body either parse can read, whatever the bits.
namespace framelimits {

// Versions 4 to 6: resolutions 11 x 2 x 14 + 12 x 2 x 7 + 9 x 2 x 3 region-code bits and 32
// mid/side bits; 64 bundles of 6 bits; 64 channels of 3 scale factors of 6 bits; 64 channels of
// 36 samples of 16 bits.
inline constexpr uint32_t kMaxBodyBitsV6 =
    (11 * 2 * 14 + 12 * 2 * 7 + 9 * 2 * 3 + 32) + 64 * 6 + 64 * 3 * 6 + 64 * 36 * 16;
// Version 7: band 0 8 plain bits and a mid/side bit, bands 1 to 31 two resolution escapes
// (9-bit code, 4 plain bits) and a mid/side bit; 64 patterns of 3 bits; 64 channels of 3
// index escapes (4-bit code, 6 plain bits); 64 channels of 36 plain samples of 16 bits (more
// than the 1 + 36 x 14 of the longest Huffman codes).
inline constexpr uint32_t kMaxBodyBitsV7 =
    (8 + 1 + 31 * (2 * (9 + 4) + 1)) + 64 * 3 + 64 * 3 * (4 + 6) + 64 * 36 * 16;
inline constexpr uint32_t kMaxBodyBits =
    kMaxBodyBitsV6 > kMaxBodyBitsV7 ? kMaxBodyBitsV6 : kMaxBodyBitsV7;
// From bit 31 of the first word: the length field and the body.
inline constexpr uint32_t kMaxFrameBits = 31 + kLengthFieldBits + kMaxBodyBits;

}  // namespace framelimits
