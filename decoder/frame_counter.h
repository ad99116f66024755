#pragma once

// The counting parse: how many bits each frame's parse reads, for both frame generations,
// without storing what it decodes except where a value steers the parse (resolutions, patterns
// and bundles, escapes, codebook bits). A frame's count depends only on its own bits and on
// msUsed and maxBand, so frames can be counted in any order and on any thread.

#include <cassert>
#include <cstdint>

namespace framelimits {

// The longest frame body either parse can read, whatever the bits.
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
// From bit 31 of the first word: the 20-bit field and the body.
inline constexpr uint32_t kMaxFrameBits = 31 + 20 + kMaxBodyBits;
// Words the reader may read past the one that holds its position.
inline constexpr uint32_t kLookAheadWords = 2;

}  // namespace framelimits

// How many 32-bit words from a frame's first word any parse can touch, the reader's look-ahead
// included.
inline constexpr uint32_t kMaxFrameWords =
    (framelimits::kMaxFrameBits + 31) / 32 + framelimits::kLookAheadWords;

// Where a frame's bits went; filled only when asked.
struct FrameSections {
    uint32_t length = 0;             // the 20-bit length field (always 20)
    uint32_t resolutions = 0;        // resolutions with the mid/side flags
    uint32_t patterns = 0;           // scale-factor patterns (the bundles of versions 4 to 6)
    uint32_t indices = 0;            // scale-factor indices
    uint32_t samples = 0;            // samples, the codebook bits of version 7 included
    uint32_t bandSamples[32] = {};   // sample bits per band, left + right
    uint8_t codedChannels[32] = {};  // channels whose resolution in the band is nonzero
};

struct CountTables;

class FrameCounter {
  public:
    FrameCounter();

    // False (and count() must not be called) for a stream version without a frame layout or a
    // maxBand outside 0..31: the reference decodes no frame then.
    bool configure(uint32_t streamVersion, uint32_t msUsed, int32_t maxBand);

    // Counts the frame whose 20-bit length field starts `bit` bits (0..31, from the most
    // significant bit) into words[0]; at least kMaxFrameWords words from words[0] must be
    // readable. Returns the bits the parse read, the length field included, and stores the
    // field's value in *lengthField. With kSections, *sections receives where the bits went.
    template <bool kSections>
    uint32_t count(const uint32_t* words, uint32_t bit, uint32_t* lengthField,
                   FrameSections* sections) const {
        assert(generation_ != 0);  // configured
        if (generation_ == 6) return countV6<kSections>(words, bit, lengthField, sections);
        uint32_t bits = 0;
        countV7<kSections, 1>(&words, &bit, &bits, lengthField, &sections);
        return bits;
    }

    // Counts four frames as count() does each, frame i's results in bits[i], lengthField[i] and
    // (with kSections) *sections[i]. Version 7 parses them in lock-step, so that the serial
    // lookup chains of their samples overlap.
    template <bool kSections>
    void countFour(const uint32_t* const words[4], const uint32_t bit[4], uint32_t bits[4],
                   uint32_t lengthField[4], FrameSections* const sections[4]) const {
        assert(generation_ != 0);  // configured
        if (generation_ == 7) {
            countV7<kSections, 4>(words, bit, bits, lengthField, sections);
            return;
        }
        for (int i = 0; i < 4; ++i)
            bits[i] = countV6<kSections>(words[i], bit[i], lengthField + i, sections[i]);
    }

  private:
    template <bool kSections>
    uint32_t countV6(const uint32_t* words, uint32_t bit, uint32_t* lengthField,
                     FrameSections* sections) const;
    // kFrames frames at once, their parse stages advanced together.
    template <bool kSections, int kFrames>
    void countV7(const uint32_t* const words[], const uint32_t bit[], uint32_t bits[],
                 uint32_t lengthField[], FrameSections* const sections[]) const;

    const CountTables& tables_;
    uint32_t generation_ = 0;  // 6 for versions 4 to 6, 7 for 7 and 0x17
    bool msUsed_ = false;
    int32_t maxBand_ = 0;
};
