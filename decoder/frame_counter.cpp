#include "decoder/frame_counter.h"

#include "decoder/count_tables.h"

FrameCounter::FrameCounter() : tables_(sharedCountTables()) {}

bool FrameCounter::configure(uint32_t streamVersion, uint32_t msUsed, int32_t maxBand) {
    switch (streamVersion) {
        case 4:
        case 5:
        case 6:
            generation_ = 6;
            break;
        case 7:
        case 0x17:
            generation_ = 7;
            break;
        default:
            generation_ = 0;
            return false;
    }
    msUsed_ = msUsed != 0;
    maxBand_ = maxBand;
    if (maxBand < 0 || maxBand > 31) {
        generation_ = 0;
        return false;
    }
    return true;
}
