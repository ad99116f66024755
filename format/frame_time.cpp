/*
 * Converts frame counts to time, bit totals to rates and periods to frame counts, statelessly and
 * in doubles, at the sample rate the caller passes.
 */
#include "format/frame_time.h"

#include <cmath>

uint64_t frameTimeMs(uint32_t frame, double sampleRate) {
    const uint64_t samples = uint64_t{frame} * kSamplesPerFrame;
    const double perMs = sampleRate * 0.001;
    // Written negated so that a NaN rate also returns 0.
    if (!(perMs > 0) || !std::isfinite(perMs)) return 0;
    const double ms = static_cast<double>(samples) / perMs;
    if (!(ms < 9.0e18)) return 0;
    return static_cast<uint64_t>(ms);
}

double frameSeconds(uint64_t frame, double sampleRate) {
    if (!(sampleRate > 0) || !std::isfinite(sampleRate)) return 0;
    return static_cast<double>(frame) * kSamplesPerFrame / sampleRate;
}

// Bits per millisecond, which equals kilobits per second: at 48000 Hz a 1152-sample frame lasts 24
// ms, so 3072 bits in one frame give 128.
double periodRate(uint64_t bits, uint32_t frames, double sampleRate) {
    return static_cast<double>(bits) /
           ((static_cast<double>(frames) * kSamplesPerFrame) / (sampleRate * 0.001));
}

uint32_t periodFrames(uint32_t periodMs, double sampleRate) {
    // 8.680555555555556e-7 is 1 / (kSamplesPerFrame * 1000), multiplied rather than divided by so
    // the period's length matches the one files have always been reported with.
    const double frames = static_cast<double>(periodMs) * sampleRate * 8.680555555555556e-7;
    if (!(frames > 0) || !(frames < 9.0e18)) return 0;
    // Drops the fraction: 1000 ms at 44100 Hz is 38.28 frames, giving 38.
    return static_cast<uint32_t>(static_cast<int64_t>(frames));
}
