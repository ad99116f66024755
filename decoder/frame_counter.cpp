/*
 * Prepares a counter for its parse: construction copies the process-wide path choice, and
 * configure() must then succeed, because countFrames asserts a layout and picks the parse by it.
 */
#include "decoder/frame_counter.h"

#include <cstdlib>
#include <cstring>

#include "decoder/count_tables.h"

namespace {

// The processor's choice, unless QVABITS_SIMD=0 asks for the portable path.
bool& vectorChosen() {
    // Set once, on the first call, so later changes to the environment go unnoticed; "00" does not
    // match and leaves the vector path on where supported.
    static bool chosen = [] {
        const char* simd = std::getenv("QVABITS_SIMD");
        return FrameCounter::vectorSupported() && !(simd != nullptr && std::strcmp(simd, "0") == 0);
    }();
    return chosen;
}

}  // namespace

FrameCounter::FrameCounter() : tables_(sharedCountTables()), vector_(vectorChosen()) {}

void FrameCounter::setDefaultPath(bool vector) {
    assert(!vector || vectorSupported());
    // Counters already made keep their own copy.
    vectorChosen() = vector;
}

bool FrameCounter::vectorSupported() {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    static const bool has =
        __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl");
    return has;
#else
    return false;
#endif
}

bool FrameCounter::configure(uint32_t streamVersion, uint32_t msUsed, int32_t maxBand) {
    // An unfit maxBand gives kNone too, replacing any layout from an earlier call.
    layout_ = bandsFit(maxBand) ? frameLayoutOf(streamVersion) : FrameLayout::kNone;
    msUsed_ = msUsed != 0;
    maxBand_ = maxBand;
    return layout_ != FrameLayout::kNone;
}
