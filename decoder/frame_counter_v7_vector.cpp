// Counting parse of stream version 7 on the vector unit: 32 frames in flight, eight 64-bit lanes
// a register, four registers a lane's value. Frames are made ready 32 at a time as for the
// portable lanes; each round then, per lane:
//
//   run over?  masked gather of the next run record: plain bits to skip, symbols, table
//   window     gather of the 57 bits from the lane's position (the stream's bytes in order)
//   run moved? the codebook bit picks the table
//   5 lookups  a gather of a step each: min(held, left) symbols, their bits from the step
//
// A lane whose frame ends takes the next waiting frame at once; a code longer than the index
// stops its lane for the round and is taken by the linear scan.
//
// Only the functions marked kVectorTarget use AVX-512, chosen at run time; the build's own
// processor level stays as it is.

#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "decoder/count_tables.h"
#include "decoder/frame_counter.h"
#include "decoder/group_reader.h"
#include "decoder/ready_v7.h"

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define QVABITS_VECTOR_V7 1
#include <immintrin.h>
// GCC 12's AVX-512 intrinsics start their unmasked results from an undefined register, which
// its flow analysis takes for a use before a value.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#endif

#if QVABITS_VECTOR_V7

namespace {

#define kVectorTarget __attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,bmi,bmi2,popcnt")))

using groupcount::ReadyFrame;
using groupcount::Run;

constexpr int kLanes = 32;
constexpr int kGroups = 4;  // registers of eight lanes
using Tables = VectorTablesV7;

// Each 64-bit lane's bytes reversed: a window's first stream byte becomes its top.
kVectorTarget inline __m512i byteSwapMask() {
    return _mm512_set_epi8(8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,
                           13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0, 1,
                           2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7);
}

// The 57 bits from each lane's position on, first bit at bit 63.
kVectorTarget inline __m512i windowsAt(const uint8_t* bytes, __m512i position, __m512i swap) {
    const __m512i window = _mm512_i64gather_epi64(_mm512_srli_epi64(position, 3),
                                                  reinterpret_cast<const long long*>(bytes), 1);
    return _mm512_sllv_epi64(_mm512_shuffle_epi8(window, swap),
                             _mm512_and_si512(position, _mm512_set1_epi64(7)));
}

// Bands 1 to maxBand of all 32 frames in registers: a window holds two bands (up to 27 bits
// each), so one gather serves two.
struct VectorBands {
    static constexpr bool kEveryLane = true;
    const uint8_t* bytes;

    // The 57 bits from `position` on, first bit at bit 63.
    uint64_t window(uint32_t position) const {
        uint64_t w;
        std::memcpy(&w, bytes + position / 8, sizeof w);
        return __builtin_bswap64(w) << (position % 8);
    }

    template <int kBandLanes>
    kVectorTarget void operator()(const CountTables& t, int, int32_t maxBand, uint32_t msBit,
                                  readyv7::LaneResolutions<kBandLanes>& resolution,
                                  uint32_t* position, uint32_t* codedChannels,
                                  int32_t* lastCodedBand) const {
        static_assert(kBandLanes == kLanes, "four registers of eight");
        static_assert(2 * (2 * 13 + 1) <= 57, "two bands a window");
        static_assert(ValueTable::kIndexBits == 9, "every code within the index");
        const __m512i swap = byteSwapMask();
        const __m512i zero = _mm512_setzero_si512();
        const __m512i fifteen = _mm512_set1_epi64(15);
        const __m512i escapeValue = _mm512_set1_epi64(formatv7::kResolutionEscape);
        const __m512i ms = _mm512_set1_epi64(msBit);
        const auto* entries = reinterpret_cast<const char*>(t.v7ResolutionDelta.entries);
        __m512i pos[kGroups];
        __m512i window[kGroups];
        __m512i previous[kGroups][2];
        __m512i coded[kGroups];
        __m512i last[kGroups];
#pragma GCC unroll 4
        for (int g = 0; g < kGroups; ++g) {
            pos[g] = _mm512_cvtepu32_epi64(
                _mm256_load_si256(reinterpret_cast<const __m256i*>(position + 8 * g)));
            for (int side = 0; side < 2; ++side) {
                previous[g][side] = _mm512_cvtepi32_epi64(
                    _mm256_load_si256(reinterpret_cast<const __m256i*>(&resolution[side][8 * g])));
            }
            coded[g] = _mm512_cvtepu32_epi64(
                _mm256_load_si256(reinterpret_cast<const __m256i*>(codedChannels + 8 * g)));
            last[g] = zero;
            window[g] = zero;
        }
        for (int b = 1; b <= maxBand; ++b) {
            if (b % 2 == 1) {
#pragma GCC unroll 4
                for (int g = 0; g < kGroups; ++g)
                    window[g] = windowsAt(bytes, pos[g], swap);
            }
            __m512i value[kGroups][2];
            __m512i taken[kGroups];
#pragma GCC unroll 4
            for (int g = 0; g < kGroups; ++g)
                taken[g] = zero;
            for (int side = 0; side < 2; ++side) {
                __m512i entry[kGroups];
#pragma GCC unroll 4
                for (int g = 0; g < kGroups; ++g) {
                    entry[g] = _mm512_cvtepu32_epi64(_mm512_i64gather_epi32(
                        _mm512_srli_epi64(window[g], 64 - ValueTable::kIndexBits), entries, 2));
                }
#pragma GCC unroll 4
                for (int g = 0; g < kGroups; ++g) {
                    // Entry: the code's length in bits 0-3, its value a signed byte at 8-15.
                    const __m512i length = _mm512_and_si512(entry[g], fifteen);
                    const __m512i d = _mm512_srai_epi64(_mm512_slli_epi64(entry[g], 48), 56);
                    window[g] = _mm512_sllv_epi64(window[g], length);
                    const __mmask8 escape = _mm512_cmpeq_epi64_mask(d, escapeValue);
                    const __m512i plain =
                        _mm512_srli_epi64(window[g], 64 - formatv7::kResolutionEscapeBits);
                    window[g] = _mm512_mask_slli_epi64(window[g], escape, window[g],
                                                       formatv7::kResolutionEscapeBits);
                    taken[g] = _mm512_add_epi64(taken[g], length);
                    taken[g] =
                        _mm512_mask_add_epi64(taken[g], escape, taken[g],
                                              _mm512_set1_epi64(formatv7::kResolutionEscapeBits));
                    value[g][side] = _mm512_mask_mov_epi64(_mm512_add_epi64(previous[g][side], d),
                                                           escape, plain);
                }
            }
#pragma GCC unroll 4
            for (int g = 0; g < kGroups; ++g) {
                const __mmask8 codedBand = _mm512_test_epi64_mask(
                    _mm512_or_si512(value[g][0], value[g][1]), _mm512_set1_epi64(-1));
                // The mid/side flag, when there, is skipped in the window as well.
                const __m512i flag = _mm512_maskz_mov_epi64(codedBand, ms);
                window[g] = _mm512_sllv_epi64(window[g], flag);
                pos[g] = _mm512_add_epi64(pos[g], _mm512_add_epi64(taken[g], flag));
                for (int side = 0; side < 2; ++side) {
                    _mm256_store_si256(reinterpret_cast<__m256i*>(&resolution[2 * b + side][8 * g]),
                                       _mm512_cvtepi64_epi32(value[g][side]));
                    coded[g] = _mm512_mask_add_epi64(
                        coded[g], _mm512_test_epi64_mask(value[g][side], value[g][side]), coded[g],
                        _mm512_set1_epi64(1));
                    previous[g][side] = value[g][side];
                }
                last[g] = _mm512_mask_mov_epi64(last[g], codedBand, _mm512_set1_epi64(b));
            }
        }
#pragma GCC unroll 4
        for (int g = 0; g < kGroups; ++g) {
            _mm256_store_si256(reinterpret_cast<__m256i*>(position + 8 * g),
                               _mm512_cvtepi64_epi32(pos[g]));
            _mm256_store_si256(reinterpret_cast<__m256i*>(codedChannels + 8 * g),
                               _mm512_cvtepi64_epi32(coded[g]));
            _mm256_store_si256(reinterpret_cast<__m256i*>(lastCodedBand + 8 * g),
                               _mm512_cvtepi64_epi32(last[g]));
        }
    }
};

using Ready = readyv7::ReadyV7<kLanes, VectorBands>;

constexpr uint64_t kTableSize = Tables::kEntries;
// Lookups a round: the window holds 57 bits, the codebook bit taken.
constexpr int kLookups = 5;
static_assert(kLookups * Tables::kIndexBits <= 57 - 1, "a round's lookups in one window");
constexpr uint64_t kSelectStride = Tables::kSecondCodebook * kTableSize;
constexpr int kSelectShift = std::countr_zero(kSelectStride);
static_assert(kSelectStride == uint64_t{1} << kSelectShift, "the second codebook's offset a shift");

// What a thread keeps between calls: room for the frames made ready (too large for a worker's
// stack) and, for words that must stay as they are, the stream's bytes in order. Every call
// writes what it reads.
struct Scratch {
    uint8_t* bytes = nullptr;
    size_t capacity = 0;
    void* readyRoom = nullptr;

    Scratch() = default;
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;
    ~Scratch() {
        std::free(bytes);
        std::free(readyRoom);
    }
    bool hold(size_t size) {
        if (readyRoom == nullptr)
            readyRoom = std::aligned_alloc(64, (sizeof(Ready) + 63) / 64 * 64);
        if (readyRoom == nullptr) return false;
        if (size <= capacity) return true;
        std::free(bytes);
        capacity = 0;
        bytes = static_cast<uint8_t*>(std::malloc(size));
        if (bytes == nullptr) return false;
        capacity = size;
        return true;
    }
};

thread_local Scratch scratch;

// The words as bytes in stream order (each word's most significant byte first), or, done again,
// as words; `bytes` may be the words themselves.
kVectorTarget void streamOrder(const uint32_t* words, size_t count, uint8_t* bytes) {
    const __m512i reverse = _mm512_set4_epi32(0x0C0D0E0F, 0x08090A0B, 0x04050607, 0x00010203);
    size_t i = 0;
    for (; i + 16 <= count; i += 16) {
        const __m512i w = _mm512_loadu_si512(words + i);
        _mm512_storeu_si512(bytes + 4 * i, _mm512_shuffle_epi8(w, reverse));
    }
    for (; i < count; ++i) {
        const uint32_t w = __builtin_bswap32(words[i]);
        std::memcpy(bytes + 4 * i, &w, 4);
    }
}

// The 32 bits from `position` on, first bit most significant.
inline uint32_t bitsAt(const uint8_t* bytes, uint64_t position) {
    uint64_t window;
    std::memcpy(&window, bytes + position / 8, sizeof window);
    return static_cast<uint32_t>(__builtin_bswap64(window) << (position % 8) >> 32);
}

// A lane's values as it starts a frame.
struct LaneStart {
    uint64_t position;
    uint64_t left;
    uint64_t table;
    uint64_t next;  // its next run, as an index into the ready runs
};

template <bool kMarks>
class Lanes {
  public:
    Lanes(const uint8_t* bytes, const uint32_t* startBit, uint32_t frames, uint32_t* bits,
          Ready& ready, const Tables& tables)
        : bytes_(bytes),
          startBit_(startBit),
          frames_(frames),
          bits_(bits),
          ready_(ready),
          tables_(tables) {}

    kVectorTarget void run();

  private:
    // Gives lane f the next frame, or, when none is left, a table of no bits it never leaves.
    [[gnu::noinline]] LaneStart start(int f, bool* active) {
        if (taken_ == queued_ && nextFrame_ < frames_) {
            const uint32_t count = frames_ - nextFrame_ < kLanes ? frames_ - nextFrame_ : kLanes;
            uint32_t slots[kLanes];
            uint64_t free = ~heldSlots_;
            for (uint32_t i = 0; i < count; ++i) {
                slots[i] = static_cast<uint32_t>(std::countr_zero(free));
                free &= free - 1;
            }
            ready_(nextFrame_, count, slots, queue_);
            nextFrame_ += count;
            queued_ = count;
            taken_ = 0;
        }
        if (taken_ == queued_) {
            *active = false;
            return LaneStart{0, groupcount::kDoneCount, 0, 0};
        }
        const ReadyFrame& next = queue_[taken_++];
        laneFrame_[f] = next.frame;
        laneSlot_[f] = next.slot;
        heldSlots_ |= uint64_t{1} << next.slot;
        *active = true;
        return LaneStart{next.position, next.count, Tables::kIndexTable * kTableSize,
                         static_cast<uint64_t>(next.runs - ready_.runs())};
    }

    // Lane f's frame ended at `position`.
    void end(int f, uint64_t position) {
        const uint32_t frame = laneFrame_[f];
        bits_[frame] = static_cast<uint32_t>(position) - startBit_[frame];
        if constexpr (kMarks) ready_.finish(frame, laneSlot_[f]);
        heldSlots_ &= ~(uint64_t{1} << laneSlot_[f]);
    }

    // A code longer than the index, by the linear scan: lane values in, moved on by a symbol.
    void takeLong(uint64_t& position, uint64_t& left, uint64_t table) const {
        const uint32_t t = static_cast<uint32_t>(table / kTableSize);
        const HuffmanEntry& symbol = scanTable(tables_.prepared[t], bitsAt(bytes_, position));
        const bool escape = tables_.escapeBits[t] != 0 && symbol.value == tables_.escapeValue[t];
        position += symbol.length + (escape ? tables_.escapeBits[t] : 0);
        --left;
    }

    const uint8_t* bytes_;
    const uint32_t* startBit_;
    uint32_t frames_;
    uint32_t* bits_;
    Ready& ready_;
    const Tables& tables_;

    ReadyFrame queue_[kLanes];
    uint32_t queued_ = 0;
    uint32_t taken_ = 0;
    uint32_t nextFrame_ = 0;
    uint64_t heldSlots_ = 0;
    uint32_t laneFrame_[kLanes] = {};
    uint32_t laneSlot_[kLanes] = {};
};

template <bool kMarks>
kVectorTarget void Lanes<kMarks>::run() {
    const __m512i zero = _mm512_setzero_si512();
    const __m512i one = _mm512_set1_epi64(1);
    const __m512i doneCount = _mm512_set1_epi64(groupcount::kDoneCount);
    const __m512i seven = _mm512_set1_epi64(7);
    const __m512i fifteen = _mm512_set1_epi64(15);
    // Each 64-bit lane's bytes reversed: the window's first stream byte becomes its top.
    const __m512i swap = byteSwapMask();
    const auto* runs = reinterpret_cast<const char*>(ready_.runs());
    uint32_t* const marks = ready_.marks();
    const __m512i spareMark = _mm512_set1_epi64(ready_.spareMark());
    const auto* steps = reinterpret_cast<const int*>(&tables_.steps[0][0]);
    const auto* bytes = reinterpret_cast<const long long*>(bytes_);

    __m512i position[kGroups];
    __m512i left[kGroups];
    __m512i table[kGroups];
    __m512i next[kGroups];
    int active = 0;
    {
        alignas(64) uint64_t p[kLanes];
        alignas(64) uint64_t l[kLanes];
        alignas(64) uint64_t t[kLanes];
        alignas(64) uint64_t n[kLanes];
        for (int f = 0; f < kLanes; ++f) {
            bool on = false;
            const LaneStart s = start(f, &on);
            active += on ? 1 : 0;
            p[f] = s.position;
            l[f] = s.left;
            t[f] = s.table;
            n[f] = s.next;
        }
        for (int g = 0; g < kGroups; ++g) {
            position[g] = _mm512_load_si512(p + 8 * g);
            left[g] = _mm512_load_si512(l + 8 * g);
            table[g] = _mm512_load_si512(t + 8 * g);
            next[g] = _mm512_load_si512(n + 8 * g);
        }
    }

    while (active != 0) {
        __mmask8 done[kGroups];
        __mmask8 stuck[kGroups];
        __mmask8 move[kGroups];
        __m512i window[kGroups];
        __m512i step[kGroups];
        // OPT: each step runs over all four registers before the next, so that their gathers
        // are in flight together rather than each register's chain waiting on its own.
#pragma GCC unroll 4
        for (int g = 0; g < kGroups; ++g) {
            // The move to the next run where the last round ended the lane's run.
            move[g] = _mm512_cmpeq_epi64_mask(left[g], zero);
            const __m512i recordAt = _mm512_slli_epi64(next[g], 1);  // 16 bytes a run
            const __m512i record = _mm512_mask_i64gather_epi64(zero, move[g], recordAt, runs, 8);
            const __m256i runTable = _mm512_mask_i64gather_epi32(
                _mm256_setzero_si256(), move[g], recordAt, runs + offsetof(Run, table), 8);
            if constexpr (kMarks) {
                // OPT: plain stores beat a scatter, and the lanes that did not move store to a
                // spare mark rather than take a branch.
                alignas(64) uint64_t at[8];
                alignas(64) uint64_t moved[8];
                _mm512_store_si512(at, position[g]);
                _mm512_store_si512(moved, _mm512_mask_mov_epi64(spareMark, move[g], next[g]));
#pragma GCC unroll 8
                for (int k = 0; k < 8; ++k)
                    marks[moved[k]] = static_cast<uint32_t>(at[k]);
            }
            // The skip is signed: the last run's may be -1, its codebook bit not being there.
            const __m512i skip = _mm512_srai_epi64(_mm512_slli_epi64(record, 32), 32);
            const __m512i count = _mm512_srli_epi64(record, 32);
            done[g] = _mm512_mask_cmpeq_epi64_mask(move[g], count, doneCount);
            position[g] = _mm512_mask_add_epi64(position[g], move[g], position[g], skip);
            left[g] = _mm512_mask_mov_epi64(left[g], move[g], count);
            table[g] = _mm512_mask_mov_epi64(table[g], move[g], _mm512_cvtepu32_epi64(runTable));
            next[g] = _mm512_mask_add_epi64(next[g], move[g], next[g], one);
        }
#pragma GCC unroll 4
        for (int g = 0; g < kGroups; ++g) {
            window[g] = _mm512_i64gather_epi64(_mm512_srli_epi64(position[g], 3), bytes, 1);
        }
#pragma GCC unroll 4
        for (int g = 0; g < kGroups; ++g) {
            window[g] = _mm512_sllv_epi64(_mm512_shuffle_epi8(window[g], swap),
                                          _mm512_and_si512(position[g], seven));
            // The codebook bit before each run after the first.
            const __m512i select = _mm512_srli_epi64(window[g], 63);
            table[g] = _mm512_mask_add_epi64(table[g], move[g], table[g],
                                             _mm512_slli_epi64(select, kSelectShift));
            window[g] = _mm512_mask_slli_epi64(window[g], move[g], window[g], 1);
            position[g] = _mm512_mask_add_epi64(position[g], move[g], position[g], one);
        }
#pragma GCC unroll 4
        for (int k = 0; k < kLookups; ++k) {
#pragma GCC unroll 4
            for (int g = 0; g < kGroups; ++g) {
                const __m512i index = _mm512_add_epi64(
                    _mm512_srli_epi64(window[g], 64 - Tables::kIndexBits), table[g]);
                step[g] = _mm512_cvtepu32_epi64(_mm512_i64gather_epi32(index, steps, 4));
            }
#pragma GCC unroll 4
            for (int g = 0; g < kGroups; ++g) {
                const __m512i held = _mm512_srli_epi64(step[g], 28);
                const __m512i n = _mm512_min_epu64(held, left[g]);
                const __m512i bits =
                    _mm512_and_si512(_mm512_srlv_epi64(step[g], _mm512_slli_epi64(n, 2)), fifteen);
                window[g] = _mm512_sllv_epi64(window[g], bits);
                position[g] = _mm512_add_epi64(position[g], bits);
                left[g] = _mm512_sub_epi64(left[g], n);
            }
        }
#pragma GCC unroll 4
        for (int g = 0; g < kGroups; ++g) {
            stuck[g] = _mm512_mask_cmpneq_epi64_mask(
                _mm512_cmpeq_epi64_mask(_mm512_srli_epi64(step[g], 28), zero), left[g], zero);
        }

#pragma GCC unroll 4
        for (int g = 0; g < kGroups; ++g) {
            if ((stuck[g] | done[g]) == 0) continue;
            alignas(64) uint64_t p[8];
            alignas(64) uint64_t l[8];
            alignas(64) uint64_t t[8];
            _mm512_store_si512(p, position[g]);
            _mm512_store_si512(l, left[g]);
            _mm512_store_si512(t, table[g]);
            for (uint32_t m = stuck[g]; m != 0; m &= m - 1) {
                const int k = std::countr_zero(m);
                takeLong(p[k], l[k], t[k]);
                const auto lane = static_cast<__mmask8>(1u << k);
                position[g] =
                    _mm512_mask_set1_epi64(position[g], lane, static_cast<long long>(p[k]));
                left[g] = _mm512_mask_set1_epi64(left[g], lane, static_cast<long long>(l[k]));
            }
            for (uint32_t m = done[g]; m != 0; m &= m - 1) {
                const int k = std::countr_zero(m);
                const int f = 8 * g + k;
                end(f, p[k]);
                bool on = false;
                const LaneStart s = start(f, &on);
                active -= on ? 0 : 1;
                const auto lane = static_cast<__mmask8>(1u << k);
                position[g] =
                    _mm512_mask_set1_epi64(position[g], lane, static_cast<long long>(s.position));
                left[g] = _mm512_mask_set1_epi64(left[g], lane, static_cast<long long>(s.left));
                table[g] = _mm512_mask_set1_epi64(table[g], lane, static_cast<long long>(s.table));
                next[g] = _mm512_mask_set1_epi64(next[g], lane, static_cast<long long>(s.next));
            }
        }
    }
}

}  // namespace

bool FrameCounter::countFramesV7Vector(const uint32_t* words, uint32_t* inPlace,
                                       const uint32_t startBit[], uint32_t frames, uint32_t bits[],
                                       uint32_t lengthField[], FrameSections sections[]) const {
    assert(vectorSupported());
    assert(inPlace == nullptr || inPlace == words);
    uint32_t reach = 0;
    for (uint32_t i = 0; i < frames; ++i)
        reach = startBit[i] > reach ? startBit[i] : reach;
    // Every read of a frame lies within the kMaxFrameWords words from its first.
    const size_t wordCount = size_t{reach / 32} + kMaxFrameWords;
    if (!scratch.hold(inPlace != nullptr ? 0 : 4 * wordCount + 16)) return false;
    uint8_t* const bytes = inPlace != nullptr ? reinterpret_cast<uint8_t*>(inPlace) : scratch.bytes;
    streamOrder(words, wordCount, bytes);
    if (inPlace == nullptr) std::memset(bytes + 4 * wordCount, 0, 16);
    const Tables& tables = sharedVectorTablesV7();
    uint32_t quant[8];
    for (uint32_t r = 0; r < 8; ++r)
        quant[r] = static_cast<uint32_t>(r * kTableSize);
    Ready* ready = new (scratch.readyRoom) Ready(tables_, quant, VectorBands{bytes}, startBit,
                                                 lengthField, sections, msUsed_, maxBand_);
    if (sections != nullptr) {
        Lanes<true>(bytes, startBit, frames, bits, *ready, tables).run();
    } else {
        Lanes<false>(bytes, startBit, frames, bits, *ready, tables).run();
    }
    if (inPlace != nullptr) streamOrder(inPlace, wordCount, bytes);
    return true;
}

#else

bool FrameCounter::countFramesV7Vector(const uint32_t*, uint32_t*, const uint32_t[], uint32_t,
                                       uint32_t[], uint32_t[], FrameSections[]) const {
    return false;
}

#endif
