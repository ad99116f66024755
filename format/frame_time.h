#pragma once

// Samples per frame and the time and rate arithmetic built on it: the report's time stamps and
// periods, the stats' and the chart's rates, the header's sample count. The expressions keep
// one order of double arithmetic, so every output that shows a time or a rate agrees bit for bit.

#include <cstdint>

// Samples per channel in every frame.
inline constexpr uint32_t kSamplesPerFrame = 1152;

// Start of frame `frame` in whole milliseconds; 0 when the sample rate gives no time.
uint64_t frameTimeMs(uint32_t frame, double sampleRate);

// Start of frame `frame` in seconds, for the chart's axis; 0 when the sample rate gives no time.
double frameSeconds(uint64_t frame, double sampleRate);

// A period's rate in kbit/s (one bit per millisecond): `bits` over `frames` frames.
double periodRate(uint64_t bits, uint32_t frames, double sampleRate);

// Frames per report period of `periodMs`: a period shorter than one frame gives 0 (every frame).
uint32_t periodFrames(uint32_t periodMs, double sampleRate);
