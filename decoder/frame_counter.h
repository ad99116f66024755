#pragma once

// The counting parse: how many bits each frame's parse reads, for both frame generations,
// without storing what it decodes except where a value steers the parse (resolutions, patterns
// and bundles, escapes, codebook bits). A frame's count depends only on its own bits and on
// msUsed and maxBand, so frames can be counted in any order and on any thread.

#include <cassert>
#include <cstdint>

#include "decoder/format.h"

namespace framelimits {

// Words the reader may read past the one that holds its position.
inline constexpr uint32_t kLookAheadWords = 2;

}  // namespace framelimits

// How many 32-bit words from a frame's first word any parse can touch, the reader's look-ahead
// included.
inline constexpr uint32_t kMaxFrameWords =
    (framelimits::kMaxFrameBits + 31) / 32 + framelimits::kLookAheadWords;

// Where a frame's bits went; filled only when asked.
struct FrameSections {
    uint32_t length = 0;                 // the 20-bit length field (always 20)
    uint32_t resolutions = 0;            // resolutions with the mid/side flags
    uint32_t patterns = 0;               // scale-factor patterns (the bundles of versions 4 to 6)
    uint32_t indices = 0;                // scale-factor indices
    uint32_t samples = 0;                // samples, the codebook bits of version 7 included
    uint32_t bandSamples[kBands] = {};   // sample bits per band, left + right
    uint8_t codedChannels[kBands] = {};  // channels whose resolution in the band is nonzero
};

struct CountTables;

class FrameCounter {
  public:
    FrameCounter();

    // Whether this processor can run the vector counting parse of version 7 (AVX-512 F, BW, DQ
    // and VL). A new counter uses it when it can, unless the environment variable QVABITS_SIMD
    // is 0; useVector() chooses either path (the vector one only where supported). Both give
    // the same bits, length fields and sections.
    static bool vectorSupported();
    void useVector(bool vector) {
        assert(!vector || vectorSupported());
        vector_ = vector;
    }
    bool usesVector() const { return vector_; }
    // For tests and fuzzers that drive the whole tool: the path counters made from now on take
    // (the vector one only where supported). Not while other threads make counters.
    static void setDefaultPath(bool vector);

    // False (and count() must not be called) for a stream version without a frame layout or a
    // maxBand outside 0..31: the reference decodes no frame then.
    bool configure(uint32_t streamVersion, uint32_t msUsed, int32_t maxBand);

    // Counts the frame whose 20-bit length field starts `bit` bits (0..31, from the most
    // significant bit) into words[0]; at least kMaxFrameWords words from words[0] must be
    // readable. Returns the bits the parse read, the length field included, and stores the
    // field's value in *lengthField; with `sections`, where the bits went. One frame of
    // countFrames.
    uint32_t count(const uint32_t* words, uint32_t bit, uint32_t* lengthField,
                   FrameSections* sections) const {
        assert(bit < 32);
        uint32_t bits = 0;
        countFrames(words, &bit, 1, &bits, lengthField, sections);
        return bits;
    }

    // Frames in flight in countFrames on the portable path (the vector path keeps 32). Measured
    // over the writer's streams at 96 to 320 kbit/s: four beat six, eight and twelve by some 10
    // per cent, more lanes' turns being more than the processor keeps in flight.
    static constexpr uint32_t kGroup = 4;

    // Counts `frames` frames (1 or more): frame i's length field starts at bit startBit[i] of
    // `words` (from the most significant bit of words[0]), and at least kMaxFrameWords words from
    // the one that holds it must be readable; every frame ends below bit 2^32 of `words`. Frame i's
    // results go to bits[i] and lengthField[i], and with `sections` (else null) where its bits went
    // to sections[i]. kGroup frames are counted side by side, their lookups by turns, so that their
    // serial chains overlap; a frame that ends makes room for the next.
    void countFrames(const uint32_t* words, const uint32_t startBit[], uint32_t frames,
                     uint32_t bits[], uint32_t lengthField[],
                     FrameSections sections[] = nullptr) const {
        assert(frames >= 1);
        assert(layout_ != FrameLayout::kNone);
        if (layout_ == FrameLayout::kV7) {
            countFramesV7(words, startBit, frames, bits, lengthField, sections);
        } else {
            countFramesV6(words, startBit, frames, bits, lengthField, sections);
        }
    }

    // As countFrames, over words the count may rearrange while it runs (their values are back
    // when it returns): spares the vector path a copy of the stream.
    void countFramesInPlace(uint32_t* words, const uint32_t startBit[], uint32_t frames,
                            uint32_t bits[], uint32_t lengthField[],
                            FrameSections sections[] = nullptr) const {
        assert(frames >= 1);
        assert(layout_ != FrameLayout::kNone);
        if (layout_ == FrameLayout::kV7 && vector_ &&
            countFramesV7Vector(words, words, startBit, frames, bits, lengthField, sections)) {
            return;
        }
        countFrames(words, startBit, frames, bits, lengthField, sections);
    }

  private:
    void countFramesV6(const uint32_t* words, const uint32_t startBit[], uint32_t frames,
                       uint32_t bits[], uint32_t lengthField[], FrameSections sections[]) const;
    void countFramesV7(const uint32_t* words, const uint32_t startBit[], uint32_t frames,
                       uint32_t bits[], uint32_t lengthField[], FrameSections sections[]) const;
    // With `inPlace` (then `words`), the words are put into stream order where they lie and
    // back; else into a copy. False, having counted nothing, when it lacks the memory.
    bool countFramesV7Vector(const uint32_t* words, uint32_t* inPlace, const uint32_t startBit[],
                             uint32_t frames, uint32_t bits[], uint32_t lengthField[],
                             FrameSections sections[]) const;

    const CountTables& tables_;
    FrameLayout layout_ = FrameLayout::kNone;
    bool msUsed_ = false;
    int32_t maxBand_ = 0;
    bool vector_ = false;
};
