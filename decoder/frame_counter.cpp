#include "decoder/frame_counter.h"

#include "decoder/count_tables.h"

FrameCounter::FrameCounter() : tables_(sharedCountTables()) {}

bool FrameCounter::configure(uint32_t streamVersion, uint32_t msUsed, int32_t maxBand) {
    layout_ = bandsFit(maxBand) ? frameLayoutOf(streamVersion) : FrameLayout::kNone;
    msUsed_ = msUsed != 0;
    maxBand_ = maxBand;
    return layout_ != FrameLayout::kNone;
}
