#include "tools/writer/random_frames_v7.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "decoder/code_tables.h"
#include "format/frame_time.h"
#include "stream/stream_header.h"
#include "tools/writer/code_books.h"
#include "tools/writer/stream_writer.h"

namespace qvawriter {

namespace {
// Past this every band is coded at the finest resolutions; more bits cannot be had.
constexpr double kMaxLevel = 12.0;
}  // namespace

double bitsPerFrame(double kbps, double sampleRate) {
    return kbps * 1000 * kSamplesPerFrame / sampleRate;
}

RandomFramesV7::RandomFramesV7(uint64_t seed, const StreamParamsV7& params,
                               double targetBitsPerFrame)
    : engine_(seed), params_(params), target_(std::max(targetBitsPerFrame, 1.0)) {
    // A first guess close to where the steering settles, so short files meet the rate too.
    level_ = std::clamp(target_ / 5000.0, 0.02, kMaxLevel);
}

uint32_t RandomFramesV7::bits(uint32_t n) {
    if (poolBits_ < n) {
        pool_ = engine_();
        poolBits_ = 64;
    }
    const auto v = static_cast<uint32_t>(n == 32 ? pool_ : pool_ & ((uint64_t{1} << n) - 1));
    pool_ >>= n;
    poolBits_ -= n;
    return v;
}

void RandomFramesV7::account(uint32_t frameBits) {
    // Gentle multiplicative steering: one frame moves the level by a few percent at most.
    const double ratio = target_ / std::max<double>(frameBits, 1.0);
    level_ = std::clamp(level_ * std::pow(ratio, 0.08), 0.01, kMaxLevel);
}

// What a band would get before the syntax has its say.
int32_t RandomFramesV7::pickResolution(int band, int highestBand) {
    if (band > highestBand) {
        // Sparse high bands: mostly silent, now and then noise or a coarse band.
        if (chance(0.06)) return -1;
        if (chance(0.03)) return 1;
        return 0;
    }
    const double position = static_cast<double>(band) / (highestBand + 1);
    // At high rates nearly every band is coded.
    if (!chance(0.98 - 0.45 * position / std::max(1.0, level_))) return 0;
    if (band > 0 && chance(0.10 * position)) return -1;
    if (band > 0 && chance(0.015)) return chance(0.7) ? -2 : -uniform(3, 17);
    if (chance(0.01)) return uniform(8, 17);
    std::normal_distribution<double> spread(0.0, 1.2);
    const double base = 1.0 + level_ * 5.5 * (1.0 - 0.75 * position);
    return std::clamp(static_cast<int32_t>(std::lround(base + spread(engine_))), 1, 17);
}

// The nearest value to `wanted` that the resolution code can express after `previous`.
int32_t RandomFramesV7::encodable(int32_t previous, int32_t wanted, int band) const {
    if (band == 0) return std::clamp(wanted, 0, 15);
    const int32_t d = wanted - previous;
    if (d >= -5 && d <= 3) return wanted;
    if (wanted >= 0 && wanted <= 15) return wanted;  // by the escape
    if (wanted > 15) return previous + 3 >= 16 ? std::min(wanted, previous + 3) : 15;
    return 0;  // a negative value out of delta reach
}

void RandomFramesV7::fillScaleFactors(int32_t pattern, int32_t reference, int32_t (&index)[3],
                                      bool (&escape)[3]) {
    auto step = [this](int32_t from) {
        if (chance(0.05)) return uniform(0, 63);  // a jump: usually an escape
        return std::clamp(from + uniform(-3, 3), 0, 63);
    };
    index[0] = step(std::clamp(reference, 0, 63));
    index[1] = pattern == 0 || pattern == 1 ? step(index[0]) : index[0];
    index[2] = pattern == 0 || pattern == 2 ? step(index[1]) : index[1];
    for (bool& e : escape)
        e = chance(0.02);
}

void RandomFramesV7::fillSamples(int32_t r, int32_t codebook, int32_t* s) {
    if (r >= 8 && r <= 17) {
        const auto width = static_cast<uint32_t>(directBits[r]);
        for (int i = 0; i < kSamplesV7; ++i) {
            s[i] = static_cast<int32_t>(bits(width)) - directOffset[r];
        }
        return;
    }
    if (r < 1 || r > 7) return;
    const CodeBook& book = *codeBooksV7().quant[codebook][r];
    const uint32_t width = book.maxLength;
    if (r == 1) {
        for (int i = 0; i < kSamplesV7; i += 3) {
            const int32_t k = book.draw(bits(width));
            s[i] = k % 3 - 1;
            s[i + 1] = k / 3 % 3 - 1;
            s[i + 2] = k / 9 - 1;
        }
    } else if (r == 2) {
        for (int i = 0; i < kSamplesV7; i += 2) {
            const int32_t k = book.draw(bits(width));
            s[i] = k % 5 - 2;
            s[i + 1] = k / 5 - 2;
        }
    } else {
        for (int i = 0; i < kSamplesV7; ++i)
            s[i] = book.draw(bits(width));
    }
}

void RandomFramesV7::next(FrameV7& f) {
    f = FrameV7{};
    const int maxBand = params_.maxBand;
    std::normal_distribution<double> jitter(0.0, 1.5);
    const int highestBand = std::clamp(
        static_cast<int>(std::lround(1.0 + level_ * 30.0 + jitter(engine_))), 0, maxBand);

    int32_t* resolution[2] = {f.resolutionL, f.resolutionR};
    bool* escape[2] = {f.escapeResolutionL, f.escapeResolutionR};
    for (int b = 0; b <= maxBand; ++b) {
        for (int ch = 0; ch < 2; ++ch) {
            const int32_t previous = b == 0 ? 0 : resolution[ch][b - 1];
            const int32_t r = encodable(previous, pickResolution(b, highestBand), b);
            resolution[ch][b] = r;
            escape[ch][b] = b > 0 && r >= 0 && r <= 15 && chance(0.03);
        }
        f.msFlag[b] = static_cast<int32_t>(bits(1));
    }

    // Now and then a loud band at 16 or 17, which only a delta from 13 or more can reach.
    if (maxBand >= 1 && chance(0.03)) {
        const int ch = static_cast<int>(bits(1));
        const int b = uniform(1, std::max(1, std::min(maxBand, highestBand)));
        resolution[ch][b - 1] = 15;
        resolution[ch][b] = uniform(16, 17);
        escape[ch][b] = false;
        // Each band above was made encodable after its old neighbour, and the change can run
        // on: a negative band after the loud one falls back to 0, and a negative band above
        // that, reachable by delta from the old value, may be out of reach from 0. So the
        // whole chain up to maxBand is made encodable again.
        for (int k = b + 1; k <= maxBand; ++k) {
            int32_t& after = resolution[ch][k];
            after = encodable(resolution[ch][k - 1], after, k);
            escape[ch][k] = escape[ch][k] && after >= 0 && after <= 15;
        }
    }

    int32_t lastCodedBand = 0;
    for (int b = 1; b <= maxBand; ++b) {
        if (f.resolutionL[b] != 0 || f.resolutionR[b] != 0) lastCodedBand = b;
    }
    for (int b = 0; b <= lastCodedBand; ++b) {
        for (int ch = 0; ch < 2; ++ch) {
            const int32_t r = resolution[ch][b];
            if (r == 0) continue;
            int32_t& pattern = ch == 0 ? f.scfSelectL[b] : f.scfSelectR[b];
            int32_t& reference = ch == 0 ? referenceL_[b] : referenceR_[b];
            int32_t(&index)[3] = ch == 0 ? f.scfIndexL[b] : f.scfIndexR[b];
            bool(&escapeScf)[3] = ch == 0 ? f.escapeScfL[b] : f.escapeScfR[b];
            const uint32_t p = bits(4);  // patterns 3 and 0 a little more often than 1 and 2
            pattern = p < 5 ? 0 : p < 8 ? 1 : p < 11 ? 2 : 3;
            fillScaleFactors(pattern, reference, index, escapeScf);
            reference = index[2];
            int32_t& codebook = ch == 0 ? f.codebookL[b] : f.codebookR[b];
            codebook = static_cast<int32_t>(bits(1));
            fillSamples(r, codebook, ch == 0 ? f.samplesL[b] : f.samplesR[b]);
        }
    }
}

std::vector<uint8_t> makeStreamFileV7(const StreamFileV7Options& o,
                                      std::vector<FrameV7>* descriptions) {
    StreamParamsV7 params;
    params.maxBand = std::clamp(o.maxBand, 0, kBandsV7 - 1);
    params.msUsed = o.msUsed != 0 ? 1 : 0;
    const double rate = v7SampleRates[o.sampleRateIndex & 3];
    const double target = bitsPerFrame(o.kbps, rate);

    StreamLayout layout;
    layout.id3.present = o.id3Size > 0;
    layout.id3.size = o.id3Size;
    layout.magic.versionByte = o.versionByte;
    layout.magic.frameCount = o.frames;
    layout.magic.maxLevel = 30000;
    layout.magic.sampleRateIndex = o.sampleRateIndex & 3;
    layout.magic.profile = o.profile;
    layout.magic.maxBand = static_cast<uint32_t>(params.maxBand);
    layout.magic.msUsed = params.msUsed;
    layout.magic.lastFrameSamples = kSamplesPerFrame;
    layout.magic.encoderVersion = o.encoderVersion;
    layout.padToBytes = 32;
    layout.truncateTo = o.truncateTo;

    BitWriter frames;
    frames.reserveBits(static_cast<uint64_t>(target * 1.05 * o.frames) + 64);
    RandomFramesV7 generator(o.seed, params, target);
    EncoderStateV7 state;
    FrameV7 frame;
    if (descriptions != nullptr) descriptions->reserve(descriptions->size() + o.frames);
    for (uint32_t n = 1; n <= o.frames; ++n) {
        generator.next(frame);
        if (n == o.brokenFrame) frame.lengthDelta = 1;
        const FrameResultV7 result = writeFrameV7(frames, frame, params, state);
        // The generator only describes encodable frames; a refusal here is a generator fault.
        if (!result.ok) return {};
        generator.account(20 + result.bodyBits);
        if (descriptions != nullptr) descriptions->push_back(frame);
    }
    return buildStreamFile(layout, frames);
}

}  // namespace qvawriter
