// Counting parse of stream version 7: the four stages of the frame body, reading only what
// decides how many bits follow, frames side by side.

#include "decoder/count_tables.h"
#include "decoder/frame_counter.h"
#include "decoder/group_reader.h"
#include "decoder/ready_v7.h"

namespace {

// The tables' places, as offsets from the base of the tables the lanes read.
struct QuantOffsets {
    uint32_t quant[8];
    explicit QuantOffsets(const CountTables& t) {
        for (int r = 0; r < 8; ++r) {
            quant[r] = static_cast<uint32_t>(reinterpret_cast<const char*>(&t.v7Quant[0][r]) -
                                             reinterpret_cast<const char*>(&t));
        }
    }
};

using ReadyPortable = readyv7::ReadyV7<static_cast<int>(FrameCounter::kGroup)>;

}  // namespace

void FrameCounter::countFramesV7(const uint32_t* words, const uint32_t startBit[], uint32_t frames,
                                 uint32_t bits[], uint32_t lengthField[],
                                 FrameSections sections[]) const {
    if (vector_ &&
        countFramesV7Vector(words, nullptr, startBit, frames, bits, lengthField, sections)) {
        return;
    }
    const QuantOffsets offsets(tables_);
    ReadyPortable ready(tables_, offsets.quant, readyv7::PortableBands{words}, startBit,
                        lengthField, sections, msUsed_, maxBand_);
    constexpr uintptr_t kSelectStride = sizeof tables_.v7Quant[0];
    if (sections != nullptr) {
        groupcount::countFramesBy<ReadyPortable::kLanes, true, false, true>(
            words, frames, startBit, bits, ready, kSelectStride);
    } else {
        groupcount::countFramesBy<ReadyPortable::kLanes, true, false, false>(
            words, frames, startBit, bits, ready, kSelectStride);
    }
}
