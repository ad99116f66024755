#pragma once

// Random but realistic version-7 frames, and whole files made of them.
//
// The frames look like an encoder's output at a chosen bitrate: low bands are coded more often
// and at higher resolutions than high ones, a few bands above the coded range carry noise
// (-1) or a lone low resolution, Huffman symbols come with probability 2^-length (so codes cost
// what they would in real use), and every feature of the syntax turns up: all four scale-factor
// patterns, resolution and scale-factor escapes (forced or from jumps), noise and -2..-17
// channels, plain samples of resolutions 8 to 17 in low bands at high bitrates and now and then
// elsewhere. The bitrate is met on average by steering one level (how many bands are coded and
// how fine) from the bits each frame actually took. Rates from about 10 kbit/s up to about
// 1000 kbit/s at 44100 Hz are met (every band at resolution 17 would be about 1400).
//
// Everything comes from one std::mt19937_64 seed, so the same options give the same bytes.

#include <cstdint>
#include <random>
#include <vector>

#include "tools/writer/frame_writer_v7.h"

namespace qvawriter {

// Bits one frame may spend at `kbps` (kSamplesPerFrame samples at `sampleRate`).
double bitsPerFrame(double kbps, double sampleRate);

class RandomFramesV7 {
  public:
    RandomFramesV7(uint64_t seed, const StreamParamsV7& params, double targetBitsPerFrame);

    // A new, encodable description (encoding choices included) that continues the stream
    // described so far: scale-factor indices follow the references the decoder will hold.
    void next(FrameV7& frame);
    // The bits the last frame took, length field included; steers the next frames.
    void account(uint32_t frameBits);

    double level() const { return level_; }

  private:
    uint32_t bits(uint32_t n);  // n from 1 to 32 random bits
    bool chance(double p) { return unit_(engine_) < p; }
    int32_t uniform(int32_t lo, int32_t hi) {
        return lo + static_cast<int32_t>(bits(32) % static_cast<uint32_t>(hi - lo + 1));
    }
    int32_t pickResolution(int band, int highestBand);
    int32_t encodable(int32_t previous, int32_t wanted, int band) const;
    void fillScaleFactors(int32_t pattern, int32_t reference, int32_t (&index)[3],
                          bool (&escape)[3]);
    void fillSamples(int32_t resolution, int32_t codebook, int32_t* samples);

    std::mt19937_64 engine_;
    std::uniform_real_distribution<double> unit_{0.0, 1.0};
    uint64_t pool_ = 0;
    uint32_t poolBits_ = 0;
    StreamParamsV7 params_;
    double target_;
    double level_;
    int32_t referenceL_[kBandsV7] = {};
    int32_t referenceR_[kBandsV7] = {};
};

struct StreamFileV7Options {
    uint32_t frames = 100;
    double kbps = 170;
    uint64_t seed = 1;
    uint32_t sampleRateIndex = 0;  // 0: 44100, 1: 48000, 2: 37800, 3: 32000 Hz
    int32_t maxBand = 31;          // 0 to 31
    uint32_t msUsed = 1;
    uint8_t versionByte = 7;  // the header's whole fourth byte (7 or 0x17)
    uint32_t profile = 10;
    uint32_t encoderVersion = 116;
    uint32_t id3Size = 0;      // body bytes of a leading ID3v2 tag; 0: no tag
    uint32_t brokenFrame = 0;  // 1-based frame whose length field is one too large; 0: none
    int64_t truncateTo = -1;   // cut the file to this many bytes; negative: keep it whole
};

// A whole file of random frames. `descriptions`, when given, receives every frame as written
// (noise samples included), for comparison with a decode.
std::vector<uint8_t> makeStreamFileV7(const StreamFileV7Options& options,
                                      std::vector<FrameV7>* descriptions = nullptr);

}  // namespace qvawriter
