#pragma once

// Random but realistic frames of stream versions 4 to 6, and whole files made of them.
//
// What a frame looks like:
//   - each channel of band b is coded with a probability that falls with b (exp(-b/10),
//     scaled by a density that the rate control adjusts), so high bands are sparse;
//   - a coded channel takes its resolution as a region symbol drawn with probability
//     2^-length (resolution 0 redrawn), except that with a probability falling with the band
//     (0.6 exp(-b/5)) it is "loud": 3-7 or direct 8-14 / 17 in bands 0-10, 3-6 or 17 in
//     bands 11-22, 2 or 17 in bands 23-31;
//   - the scale-factor bundle (pattern and differential flag) and every difference and
//     Huffman sample are drawn with probability 2^-length of their codes, so a plain
//     stream is as likely as a real encoder's statistics; differences that would leave 0-63
//     are mirrored, plain indices and direct samples are uniform over their range;
//   - mid/side bits are uniform in every listed band when the stream uses them.
// Drawing a symbol with probability 2^-length is the same as decoding random bits, which is
// how it is done: one 64-bit draw serves many symbols.

#include <cstdint>
#include <random>
#include <vector>

#include "format/frame_time.h"
#include "tools/writer/bit_writer.h"
#include "tools/writer/frame_writer_v6.h"

namespace qvawriter {

// Bits per frame of a bitrate at 44100 Hz.
inline double frameBitsForKbps(double kbps) {
    return kbps * 1000.0 * kSamplesPerFrame / 44100.0;
}

// Random bits from a 64-bit generator, handed out a few at a time.
class RandomBits {
  public:
    explicit RandomBits(uint64_t seed) : rng_(seed) {}
    // The next n bits (1 to 24) without taking them. Bits left in the pool when it runs
    // short are dropped: they are as random as the ones that replace them.
    uint32_t peek(uint32_t n) {
        if (available_ < n) {
            pool_ = rng_();
            available_ = 64;
        }
        return static_cast<uint32_t>(pool_ >> (64 - n));
    }
    // n no more than the last peek's.
    void skip(uint32_t n) {
        pool_ <<= n;
        available_ -= n;
    }
    uint32_t take(uint32_t n) {
        const uint32_t v = peek(n);
        skip(n);
        return v;
    }
    bool chance(double p) { return take(24) < p * 16777216.0; }

    // count values read off the bits as codes: entries[next maxLength bits] holds a symbol
    // in its low byte and that symbol's code length above it; the value is symbol - offset.
    // The pool stays in registers for the whole run.
    void decodeRun(const uint16_t* entries, uint32_t maxLength, int32_t offset, int32_t* out,
                   int count);
    // count values of `width` bits (1 to 24), each less offset.
    void uniformRun(uint32_t width, int32_t offset, int32_t* out, int count);

  private:
    std::mt19937_64 rng_;
    uint64_t pool_ = 0;
    uint32_t available_ = 0;
};

class RandomFramesV6 {
  public:
    // bitsPerFrame: the average the rate control aims at (length field included).
    RandomFramesV6(uint64_t seed, const StreamParamsV6& params, double bitsPerFrame);

    // The next frame, valid for `state` (its differences start from the references there).
    void next(FrameV6& frame, const EncoderStateV6& state);
    // Tells the rate control how many bits the last frame took.
    void account(uint64_t frameBits);

  private:
    bool channelCoded(int band);
    int32_t drawResolution(int band);
    void drawChannel(int32_t resolution, int32_t reference, int32_t& pattern, int32_t& flag,
                     int32_t (&index)[3], int32_t (&samples)[kSamplesV6]);

    RandomBits bits_;
    StreamParamsV6 params_;
    double target_;
    double density_ = 2.5;
    double codedWeight_[kBandsV6];
    double loudWeight_[kBandsV6];
};

struct StreamFileV6Options {
    uint32_t version = 6;
    uint32_t frames = 100;
    double kbps = 170;
    uint64_t seed = 1;
    int32_t maxBand = 31;
    bool msUsed = true;
    uint32_t brokenFrame = 0;  // 1-based frame written with a wrong length field, 0 none
};

// A whole file of random frames: old header (frame-count field frames + 1 for versions 4 and
// 5, frames for 6; version 4 keeps 16 bits of it), the frames, padding to 32 bytes. The
// broken frame's length field is one too large. Empty for a version outside 4-6 or a
// maxBand outside 0-31. When `descriptions` is given, it receives every frame as written.
std::vector<uint8_t> makeStreamFileV6(const StreamFileV6Options& options,
                                      std::vector<FrameV6>* descriptions = nullptr);

// The file around frames that are already written: header for `version`, `params` and
// `frameCount` frames, then `frameBits`, padded to 32 bytes.
std::vector<uint8_t> streamFileV6(uint32_t version, const StreamParamsV6& params,
                                  uint32_t frameCount, const BitWriter& frameBits);

}  // namespace qvawriter
