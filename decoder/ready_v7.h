#pragma once

// Version-7 frames made ready for counting side by side, shared by the lanes of the portable
// counter and those of the vector unit: each frame's resolutions and patterns read, and its
// sample stage made a list of runs.

#include <cstdint>

#include "decoder/count_tables.h"
#include "decoder/frame_counter.h"
#include "decoder/group_reader.h"

namespace readyv7 {

using namespace formatv7;

using groupcount::Run;
using groupcount::windowAt;

// A difference code, or the escape and an absolute resolution: a select, not a branch, since
// escapes come at random. `window` holds the code's bits and moves past them.
inline int32_t resolutionAt(const ValueTable& table, uint64_t& window, uint32_t& bits,
                            int32_t previous) {
    const uint16_t entry = table.entries[window >> (64 - ValueTable::kIndexBits)];
    const uint32_t length = ValueTable::length(entry);
    const int32_t d = ValueTable::value(entry);
    window <<= length;
    const int32_t escape = 0 - static_cast<int32_t>(d == kResolutionEscape);  // all ones or none
    const auto plain = static_cast<int32_t>(window >> (64 - kResolutionEscapeBits));
    const uint32_t escapeBits = kResolutionEscapeBits & static_cast<uint32_t>(escape);
    window <<= escapeBits;
    bits += length + escapeBits;
    return (plain & escape) | ((previous + d) & ~escape);
}

// What a channel's samples are by resolution: Huffman codes (1 to 7) a run, its skip still
// to be filled in; plain values (8 to 17) plain bits; the rest nothing (the entry of 0).
struct SampleKinds {
    Run run[kTopResolution + 1];
    uint32_t isRun[kTopResolution + 1];  // 1 for a run, else 0
    uint32_t plainBits[kTopResolution + 1];
};

// The sample runs of a frame whose resolutions (by channel, 2 x band + side, `stride` apart) are
// known, up to `channels`; returns the run after the last, where the plain bits since it are
// `pending`. With `sections`, each run's band goes to the tag beside it (`tags` laid out as the
// runs from `first`) and the plain bits to their bands.
inline Run* sampleRuns(const int32_t* resolution, int stride, int channels,
                       const SampleKinds& kinds, Run* first, uint32_t& pending, uint8_t* tags,
                       FrameSections* sections) {
    uint32_t plain = 0;
    Run* next = first;
    for (int c = 0; c < channels; ++c) {
        const int32_t r = resolution[c * stride];
        if (endsSampleStage(r)) break;
        // OPT: selects, not branches: the kinds come at random.
        const auto known =
            static_cast<uint32_t>(r) <= kTopResolution ? static_cast<uint32_t>(r) : 0;
        *next = kinds.run[known];
        next->skip = plain;
        const uint32_t run = kinds.isRun[known];
        if (sections != nullptr) {
            tags[next - first] = static_cast<uint8_t>(c / 2);
            sections->bandSamples[c / 2] += kinds.plainBits[known];
        }
        next += run;
        plain = (plain & (run - 1)) + kinds.plainBits[known];
    }
    pending = plain;
    return next;
}

// Moves `position` past `count` (1 or more) scale-factor patterns, each read from a window of
// the source of at least 33 bits (three lookups); returns the index codes they call for.
template <class Source>
uint32_t skipPatterns(const WeightedTable& table, const Source& source, uint32_t& position,
                      uint32_t count) {
    static_assert(3 * WeightedTable::kIndexBits <= 33, "three lookups a window");
    uint32_t weight = 0;
    for (;;) {
        uint64_t window = source.window(position);
        for (int i = 0; i < 3; ++i) {
            const uint64_t entry = table.entries[window >> (64 - WeightedTable::kIndexBits)];
            const auto counts = static_cast<uint32_t>(entry);
            const uint32_t held = CountTable::held(counts);
            if (held == 0) [[unlikely]] {
                // A code longer than the index, by the linear scan.
                const HuffmanEntry& symbol =
                    scanTable(table.prepared, static_cast<uint32_t>(source.window(position) >> 32));
                position += symbol.length;
                weight += table.weightOf[symbol.value];
                if (--count == 0) return weight;
                break;
            }
            if (held >= count) {
                position += CountTable::firstBits(counts, count);
                return weight + WeightedTable::firstWeight(entry, count);
            }
            count -= held;
            weight += WeightedTable::firstWeight(entry, held);
            window <<= CountTable::totalBits(counts);
            position += CountTable::totalBits(counts);
        }
    }
}

// Resolutions of frames side by side, by channel (2 x band + side) and lane.
template <int kLanes>
using LaneResolutions = int32_t[2 * kBands][kLanes];

// Bands 1 to maxBand of the first `lanes` frames side by side, band 0 read, the position of each
// after it: each band's two codes and flag from one read.
struct PortableBands {
    // Whether every lane must be made ready, or whole rows of eight past the frames are enough.
    static constexpr bool kEveryLane = false;
    const uint32_t* words;

    // At least 33 bits of stream from `position` on, first bit at bit 63.
    uint64_t window(uint32_t position) const { return windowAt(words, position); }

    template <int kLanes>
    void operator()(const CountTables& t, int lanes, int32_t maxBand, uint32_t msBit,
                    LaneResolutions<kLanes>& resolution, uint32_t* position,
                    uint32_t* codedChannels, int32_t* lastCodedBand) const {
        for (int b = 1; b <= maxBand; ++b) {
#pragma GCC unroll 8
            for (int f = 0; f < lanes; ++f) {
                uint64_t window = windowAt(words, position[f]);
                uint32_t taken = 0;
                const int32_t left =
                    resolutionAt(t.v7ResolutionDelta, window, taken, resolution[2 * b - 2][f]);
                const int32_t right =
                    resolutionAt(t.v7ResolutionDelta, window, taken, resolution[2 * b - 1][f]);
                // OPT: masks, not branches, wherever the bits decide.
                const int32_t coded = 0 - static_cast<int32_t>((left | right) != 0);
                position[f] += taken + (msBit & static_cast<uint32_t>(coded));
                resolution[2 * b][f] = left;
                resolution[2 * b + 1][f] = right;
                codedChannels[f] += (left != 0) + (right != 0);
                lastCodedBand[f] = (b & coded) | (lastCodedBand[f] & ~coded);
            }
        }
    }
};

// Makes version-7 frames ready for the lanes, kReady at a time: their resolutions band by band
// side by side (every frame has the same bands), then each frame's patterns. The runs' tables
// are `quant[r]` for resolution r of the first codebook (quant[0] a table of no bits), whatever
// the lanes take them to be.
template <int kReady, class Bands = PortableBands>
class ReadyV7 {
  public:
    static constexpr int kLanes = kReady;
    // One run per Huffman-coded channel, and the end.
    static constexpr int kMaxRuns = 2 * kBands + 1;

    // The frames' bits come from `bands`' window().
    ReadyV7(const CountTables& t, const uint32_t (&quant)[8], Bands bands, const uint32_t* startBit,
            uint32_t* lengthField, FrameSections* sections, bool msUsed, int32_t maxBand)
        : t_(t),
          bands_(bands),
          startBit_(startBit),
          lengthField_(lengthField),
          sections_(sections),
          msUsed_(msUsed),
          msBit_(msUsed ? 1 : 0),
          maxBand_(maxBand) {
        for (int r = 0; r < 8; ++r)
            quant_[r] = quant[r];
        for (int32_t r = 0; r <= kTopResolution; ++r) {
            const bool run = huffmanCoded(r);
            kinds_.run[r] = Run{0, run ? kSymbolsPerChannel[r] : 0, quant_[run ? r : 0], 0};
            kinds_.isRun[r] = run ? 1 : 0;
            kinds_.plainBits[r] =
                directCoded(r) ? kSamplesPerBand * static_cast<uint32_t>(directBits[r]) : 0;
        }
    }

    const char* base() const { return reinterpret_cast<const char*>(&t_); }
    const CountTable* noBits() const { return &t_.noBits; }
    const Run* runs() const { return &runs_[0][0]; }
    uint32_t* marks() { return &marks_[0][0]; }
    // A mark no run has, for stores that keep nothing.
    static constexpr uint32_t spareMark() { return 2 * kLanes * kMaxRuns; }

    // The bits of the runs of the frame in `slot`, from the marks its lane left, go to their
    // bands; the index codes were the first run.
    void finish(uint32_t frame, uint32_t slot) {
        FrameSections& s = sections_[frame];
        const uint32_t* mark = marks_[slot];
        const Run* run = runs_[slot];
        s.indices = mark[0] - indexStart_[slot];
        const uint32_t last = lastRun_[slot];
        for (uint32_t k = 0; k < last; ++k)
            s.bandSamples[tags_[slot][k]] += mark[k + 1] - mark[k] - run[k].skip;
        uint32_t samples = 0;
        for (const uint32_t band : s.bandSamples)
            samples += band;
        s.samples = samples;
    }

    void operator()(uint32_t first, uint32_t count, const uint32_t* slots,
                    groupcount::ReadyFrame* out) {
        alignas(64) LaneResolutions<kLanes> resolution;
        alignas(64) uint32_t position[kLanes];
        alignas(64) uint32_t codedChannels[kLanes];
        alignas(64) int32_t lastCodedBand[kLanes];
        uint32_t resolutionsEnd[kLanes];
        // Lanes past `count` read the first frame again: every lane, or whole rows of eight
        // past the frames.
        const int lanes =
            Bands::kEveryLane || kLanes <= 8 ? kLanes : static_cast<int>((count + 7) / 8 * 8);
        for (int f = 0; f < lanes; ++f) {
            const bool counted = static_cast<uint32_t>(f) < count;
            const uint32_t frame = first + (counted ? f : 0);
            const uint32_t start = startBit_[frame];
            uint64_t window = bands_.window(start);
            lengthField_[frame] = static_cast<uint32_t>(window >> (64 - kLengthFieldBits));
            window <<= kLengthFieldBits;
            const auto left = static_cast<int32_t>(window >> (64 - kBand0ResolutionBits));
            window <<= kBand0ResolutionBits;
            const auto right = static_cast<int32_t>(window >> (64 - kBand0ResolutionBits));
            const bool coded = left != 0 || right != 0;
            position[f] = start + kLengthFieldBits + 2 * kBand0ResolutionBits + (msUsed_ && coded);
            resolution[0][f] = left;
            resolution[1][f] = right;
            codedChannels[f] = (left != 0) + (right != 0);
            lastCodedBand[f] = 0;
        }
        // OPT: every frame has the same bands, so their resolutions are read band by band side
        // by side.
        bands_.template operator()<kLanes>(t_, lanes, maxBand_, msBit_, resolution, position,
                                           codedChannels, lastCodedBand);

        for (uint32_t f = 0; f < count; ++f) {
            resolutionsEnd[f] = position[f];
            // One pattern per coded channel: a short run, worth the index codes it calls for.
            uint32_t indexCodes = 0;
            if (codedChannels[f] != 0) {
                indexCodes = skipPatterns(t_.v7ScfPatterns, bands_, position[f], codedChannels[f]);
            }
            FrameSections* const s = sections_ != nullptr ? &sections_[first + f] : nullptr;
            if (s != nullptr) {
                const uint32_t start = startBit_[first + f];
                *s = FrameSections{};
                s->length = kLengthFieldBits;
                s->resolutions = resolutionsEnd[f] - start - kLengthFieldBits;
                s->patterns = position[f] - resolutionsEnd[f];
                for (int b = 0; b <= maxBand_; ++b) {
                    s->codedChannels[b] = static_cast<uint8_t>((resolution[2 * b][f] != 0) +
                                                               (resolution[2 * b + 1][f] != 0));
                }
                indexStart_[slots[f]] = position[f];
            }
            uint32_t pending = 0;
            Run* const last = sampleRuns(&resolution[0][f], kLanes, 2 * (lastCodedBand[f] + 1),
                                         kinds_, runs_[slots[f]], pending, tags_[slots[f]], s);
            lastRun_[slots[f]] = static_cast<uint32_t>(last - runs_[slots[f]]);
            // No samples in either set; and the select bit the move to it takes is not there.
            *last = Run{pending - 1, groupcount::kDoneCount, quant_[0], 0};
            // All the frame's index codes are its first run.
            out[f] =
                groupcount::ReadyFrame{first + f,      slots[f],        position[f], indexCodes,
                                       &t_.v7ScfIndex, runs_[slots[f]], last};
        }
    }

  private:
    const CountTables& t_;
    Bands bands_;
    const uint32_t* startBit_;
    uint32_t* lengthField_;
    FrameSections* sections_;
    bool msUsed_;
    uint32_t msBit_;
    int32_t maxBand_;
    uint32_t quant_[8];
    SampleKinds kinds_;
    Run runs_[2 * kLanes][kMaxRuns];
    // Only with sections: where each run's lane moved to it, each run's band, and per slot
    // where the index codes begin and which run is the last.
    uint32_t marks_[2 * kLanes + 1][kMaxRuns];
    uint8_t tags_[2 * kLanes][kMaxRuns];
    uint32_t indexStart_[2 * kLanes];
    uint32_t lastRun_[2 * kLanes];
};

}  // namespace readyv7
