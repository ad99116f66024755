#pragma once

// The counting parse of several frames side by side: each frame's sample stage (and the
// scale-factor runs before it) becomes a list of runs of symbols, and the frames' lookups take
// turns so that their serial chains overlap. A lookup past the end of a run takes no bits, so a
// turn's lookups need no test; the move to the next run waits for the lane's next turn.
//
//   frame: | ... | run 0 | skip | (select bit) run 1 | skip | (select bit) run 2 | ... | end
//
// A frame's position is a bit count from the group's first word; each read takes the 64 bits
// from the word that holds it, which gives at least 33 bits: three lookups of 10 bits.

#include <bit>
#include <cstdint>
#include <cstring>

#include "decoder/count_tables.h"

namespace groupcount {

// At least 33 bits of stream from bit `pos` on, first bit at bit 63. Reads the word that holds
// `pos` and the one after it.
inline uint64_t windowAt(const uint32_t* words, uint32_t pos) {
    uint64_t pair;
    std::memcpy(&pair, words + pos / 32, sizeof pair);
    if constexpr (std::endian::native == std::endian::little) pair = std::rotl(pair, 32);
    return pair << (pos % 32);
}

// One run of symbols from a table, and the plain bits before it (direct samples, plain scale
// factors). Tables are byte offsets from the base of the tables (CountTables): with a select bit,
// bit 1 takes the table `selectStride` bytes on. Two channels' codes by turns are a pair table
// and `partner`, the pair the other way round, whose turn it is after an odd number of symbols;
// otherwise `partner` is `table` itself.
struct Run {
    uint32_t skip;
    uint32_t count;
    uint32_t table;
    uint32_t partner;
};

// Symbols left for a frame that is done: more than any frame can ask of a table of no bits.
inline constexpr uint32_t kDoneCount = 1u << 30;

// A frame in flight.
struct Lane {
    uint32_t position;
    uint32_t left;  // symbols of the run to go
    uintptr_t table;
    uintptr_t alternate;  // the XOR of the two tables read by turns; 0 for one table
    const Run* next;      // the run after this one
    const Run* last;      // the run that ends the frame (no bits)
};

// A frame made ready for a lane: its first run (which has no select bit) and the rest.
struct ReadyFrame {
    uint32_t frame;     // its index among the frames counted
    uint32_t slot;      // where its runs are kept
    uint32_t position;  // where its first run begins
    uint32_t count;     // of the first run
    const CountTable* table;
    const Run* runs;
    const Run* last;
};

// The rare code longer than an index: the reference's scan over the next 32 bits.
inline void takeLongSymbol(const uint32_t* words, Lane& lane) {
    const CountTable& table = *reinterpret_cast<const CountTable*>(lane.table);
    const HuffmanEntry& symbol =
        scanTable(table.prepared, static_cast<uint32_t>(windowAt(words, lane.position) >> 32));
    const bool escape = table.escapeBits != 0 && symbol.value == table.escapeValue;
    lane.position += symbol.length + (escape ? table.escapeBits : 0);
    --lane.left;
    lane.table ^= lane.alternate;
}

// The move to the next run when the last turn ended the lane's run, then three lookups. True
// when the move was to the frame's last run. With `marks`, the position at the move is kept in
// the mark that sits where the run sits among `runs` (where the run before it ended).
//
// OPT: the run's end is looked at a turn late, when its count was worked out long before: the
// branch misses at the end of a run as it would anyway, but costs little, since no lookup that
// follows it in the lanes' loop has yet been started on the wrong path.
template <bool kSelectBit, bool kAlternate, bool kMarks>
[[gnu::always_inline]] inline bool advanceLane(const uint32_t* words, const char* base,
                                               uintptr_t selectStride, Lane& lane, const Run* runs,
                                               uint32_t* marks) {
    constexpr uint32_t kIndexShift = 64 - CountTable::kIndexBits;
    static_assert(3 * CountTable::kIndexBits <= 33, "three lookups per read");
    bool last = false;
    if (lane.left == 0) {
        const Run* run = lane.next++;
        if constexpr (kMarks) marks[run - runs] = lane.position;
        const uint32_t select = lane.position + run->skip;
        uintptr_t next = reinterpret_cast<uintptr_t>(base) + run->table;
        if constexpr (kSelectBit) {
            next += selectStride & (0 - uintptr_t(windowAt(words, select) >> 63));
            lane.position = select + 1;
        } else {
            lane.position = select;
        }
        if constexpr (kAlternate) {
            lane.alternate = next ^ (reinterpret_cast<uintptr_t>(base) + run->partner);
        }
        lane.table = next;
        lane.left = run->count;
        last = run == lane.last;
    }
    uint32_t position = lane.position;
    uint32_t left = lane.left;
    uintptr_t table = lane.table;
    uint64_t window = windowAt(words, position);
    uint32_t step = 0;
#pragma GCC unroll 3
    for (int k = 0; k < 3; ++k) {
        step = reinterpret_cast<const CountTable*>(table)->steps[window >> kIndexShift];
        const uint32_t held = CountTable::stepHeld(step);
        const uint32_t n = held < left ? held : left;
        const uint32_t bits = CountTable::stepBits(step, n);
        window <<= bits;
        position += bits;
        left -= n;
        // An odd number of symbols read by turns leaves the other table's turn.
        if constexpr (kAlternate) table ^= lane.alternate & (0 - uintptr_t{n & 1});
    }
    lane.position = position;
    lane.left = left;
    lane.table = table;
    if (CountTable::stepHeld(step) == 0 && left != 0) [[unlikely]] {
        takeLongSymbol(words, lane);
    }
    return last;
}

// Keeps kLanes frames in flight until all `frames` are counted: each lane starts the next frame
// as soon as its own ends, so that no lane waits for the longest frame of a group. `ready`
// makes frames ready kLanes at a time: ready(first, count, slots, out) fills out[0..count) with
// frames first.. first + count - 1, keeping their runs in the slots given (there are 2 x kLanes
// of them); ready.base() is where the tables' offsets count from, ready.noBits() a table of no
// bits. With kSelectBit, one bit before each run after the first picks its table. With kMarks,
// every move to a run leaves its position in ready.marks() (laid out as ready.runs()), and
// ready.finish(frame, slot) is told of each frame that ends, before its slot is reused.
template <int kLanes, bool kSelectBit, bool kAlternate, bool kMarks, class Ready>
[[gnu::always_inline]] inline void runFrames(const uint32_t* words, uint32_t frames,
                                             const uint32_t startBit[], uint32_t bits[],
                                             Ready& ready, uintptr_t selectStride) {
    static_assert(2 * kLanes <= 32, "slots in one mask");
    static constexpr Run kIdle = {0, kDoneCount, 0, 0};
    const char* const base = ready.base();
    const Run* const runs = ready.runs();
    uint32_t* const marks = ready.marks();

    ReadyFrame queue[kLanes];
    uint32_t queued = 0;
    uint32_t taken = 0;
    uint32_t nextFrame = 0;
    uint32_t heldSlots = 0;
    Lane lanes[kLanes];
    uint32_t laneFrame[kLanes];
    uint32_t laneSlot[kLanes];
    int active = 0;
    // Gives lane f the next frame, or, when none is left, leaves it idle: no bits a lookup,
    // never done.
    const auto start = [&](int f) __attribute__((noinline)) {
        if (taken == queued && nextFrame < frames) {
            const uint32_t count = frames - nextFrame < kLanes ? frames - nextFrame : kLanes;
            uint32_t slots[kLanes];
            uint32_t free = ~heldSlots;
            for (uint32_t i = 0; i < count; ++i) {
                slots[i] = static_cast<uint32_t>(std::countr_zero(free));
                free &= free - 1;
            }
            ready(nextFrame, count, slots, queue);
            nextFrame += count;
            queued = count;
            taken = 0;
        }
        const auto noBits = reinterpret_cast<uintptr_t>(ready.noBits());
        if (taken == queued) {
            lanes[f] = Lane{0, kDoneCount, noBits, 0, &kIdle, nullptr};
            return false;
        }
        const ReadyFrame& next = queue[taken++];
        lanes[f] = Lane{next.position, next.count, reinterpret_cast<uintptr_t>(next.table), 0,
                        next.runs,     next.last};
        laneFrame[f] = next.frame;
        laneSlot[f] = next.slot;
        heldSlots |= 1u << next.slot;
        return true;
    };
    for (int f = 0; f < kLanes; ++f)
        active += start(f) ? 1 : 0;

    while (active != 0) {
        uint32_t done = 0;  // lanes whose frame ended this round, one bit each
#pragma GCC unroll 8
        for (int f = 0; f < kLanes; ++f) {
            if (advanceLane<kSelectBit, kAlternate, kMarks>(words, base, selectStride, lanes[f],
                                                            runs, marks)) {
                done |= 1u << f;
            }
        }
        // Frames that ended make room for the next.
        for (; done != 0; done &= done - 1) {
            const int f = std::countr_zero(done);
            const uint32_t frame = laneFrame[f];
            bits[frame] = lanes[f].position - startBit[frame];
            if constexpr (kMarks) ready.finish(frame, laneSlot[f]);
            heldSlots &= ~(1u << laneSlot[f]);
            active -= start(f) ? 0 : 1;
        }
    }
}

// Whether this processor has the shifts of BMI2 (x86-64), which take their count from any
// register and leave the flags alone: fewer instructions a lookup.
inline bool hasBmi2() {
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
    static const bool has = __builtin_cpu_supports("bmi2");
    return has;
#else
    return false;
#endif
}

// runFrames compiled for plain x86-64 and for BMI2, run as the processor can.
template <int kLanes, bool kSelectBit, bool kAlternate, bool kMarks, class Ready>
void runFramesPlain(const uint32_t* words, uint32_t frames, const uint32_t* startBit,
                    uint32_t* bits, Ready& ready, uintptr_t selectStride) {
    runFrames<kLanes, kSelectBit, kAlternate, kMarks>(words, frames, startBit, bits, ready,
                                                      selectStride);
}
#if defined(__x86_64__)
template <int kLanes, bool kSelectBit, bool kAlternate, bool kMarks, class Ready>
[[gnu::target("bmi2")]] void runFramesBmi2(const uint32_t* words, uint32_t frames,
                                           const uint32_t* startBit, uint32_t* bits, Ready& ready,
                                           uintptr_t selectStride) {
    runFrames<kLanes, kSelectBit, kAlternate, kMarks>(words, frames, startBit, bits, ready,
                                                      selectStride);
}
#endif
template <int kLanes, bool kSelectBit, bool kAlternate, bool kMarks, class Ready>
void countFramesBy(const uint32_t* words, uint32_t frames, const uint32_t* startBit, uint32_t* bits,
                   Ready& ready, uintptr_t selectStride) {
#if defined(__x86_64__)
    if (hasBmi2()) {
        runFramesBmi2<kLanes, kSelectBit, kAlternate, kMarks>(words, frames, startBit, bits, ready,
                                                              selectStride);
        return;
    }
#endif
    runFramesPlain<kLanes, kSelectBit, kAlternate, kMarks>(words, frames, startBit, bits, ready,
                                                           selectStride);
}

}  // namespace groupcount
