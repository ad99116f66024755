// Counting parse of stream versions 4 to 6: the four passes of the frame body, reading only
// what decides how many bits follow, frames side by side.

#include "decoder/count_tables.h"
#include "decoder/frame_counter.h"
#include "decoder/group_reader.h"

using formatv6::regionOf;
using formatv6::resolutionOfSymbol;

namespace {

using groupcount::Lane;
using groupcount::Run;
using groupcount::windowAt;

// One symbol whose value steers the parse; `window` holds its code and moves past it.
template <class Table>
int32_t valueAt(const Table& table, uint64_t& window, uint32_t& bits) {
    const uint16_t entry = table.entries[window >> (64 - Table::kIndexBits)];
    uint32_t length = ValueTable::length(entry);
    int32_t value = ValueTable::value(entry);
    if (length == 0) [[unlikely]] {
        const HuffmanEntry& symbol = scanTable(table.prepared, static_cast<uint32_t>(window >> 32));
        length = symbol.length;
        value = symbol.value;
    }
    window <<= length;
    bits += length;
    return value;
}

// Makes frames ready for the lanes, kGroup at a time: their resolutions band by band side by
// side (every frame has the same bands), then their bundles likewise.
class ReadyV6 {
  public:
    static constexpr int kLanes = static_cast<int>(FrameCounter::kGroup);
    // Runs of scale-factor differences (one per coded channel), one sample run per band, the
    // end.
    static constexpr int kMaxRuns = 2 * kBands + kBands + 1;

    ReadyV6(const CountTables& t, const uint32_t* words, const uint32_t* startBit,
            uint32_t* lengthField, FrameSections* sections, bool msUsed, int32_t maxBand)
        : t_(t),
          words_(words),
          startBit_(startBit),
          lengthField_(lengthField),
          sections_(sections),
          msUsed_(msUsed),
          maxBand_(maxBand) {
        // Resolution 0 (and a pair with it) stands for no Huffman codes; its offset is unused.
        for (int r = 0; r < 8; ++r) {
            quant_[r] = offsetOf(t.v6Quant[r]);
            for (int other = 0; other < 8; ++other)
                pairs_[r][other] = offsetOf(t.v6QuantPairs[r][other]);
        }
    }

    const char* base() const { return reinterpret_cast<const char*>(&t_); }
    const CountTable* noBits() const { return &t_.noBits; }
    uint32_t offsetOf(const CountTable& table) const {
        return static_cast<uint32_t>(reinterpret_cast<const char*>(&table) - base());
    }
    const Run* runs() const { return &runs_[0][0]; }
    uint32_t* marks() { return &marks_[0][0]; }

    // The bits of the runs of the frame in `slot`, from the marks its lane left: scale-factor
    // differences or a band's samples.
    void finish(uint32_t frame, uint32_t slot) {
        FrameSections& s = sections_[frame];
        const uint32_t* mark = marks_[slot];
        const Run* run = runs_[slot];
        const uint32_t last = lastRun_[slot];
        for (uint32_t k = 0; k < last; ++k) {
            const uint32_t bits = mark[k + 1] - mark[k] - run[k].skip;
            if (tags_[slot][k] == kIndicesTag) {
                s.indices += bits;
            } else {
                s.bandSamples[tags_[slot][k]] += bits;
            }
        }
        uint32_t samples = 0;
        for (const uint32_t band : s.bandSamples)
            samples += band;
        s.samples = samples;
    }

    void operator()(uint32_t first, uint32_t count, const uint32_t* slots,
                    groupcount::ReadyFrame* out) {
        const CountTables& t = t_;
        const uint32_t scfDelta = offsetOf(t.v6ScfDelta);
        int32_t resolution[kLanes][2 * kBands];
        uint32_t position[kLanes];
        int32_t lastCodedBand[kLanes];
        Run* next[kLanes];
        uint32_t pending[kLanes];
        uint32_t resolutionsEnd[kLanes];
        uint32_t plainIndices[kLanes];
        for (int f = 0; f < kLanes; ++f) {
            // Lanes past `count` read the first frame again, into a spare row.
            const bool counted = static_cast<uint32_t>(f) < count;
            const uint32_t frame = first + (counted ? f : 0);
            const uint32_t start = startBit_[frame];
            lengthField_[frame] = static_cast<uint32_t>(windowAt(words_, start) >> 44);
            position[f] = start + kLengthFieldBits;
            lastCodedBand[f] = 0;
            next[f] = runs_[counted ? slots[f] : 2 * kLanes];
            pending[f] = 0;
            plainIndices[f] = 0;
        }
        // OPT: every frame has the same bands, so the resolutions are read band by band side by
        // side, each band's two codes and flag from one read.
        // The wide table's index may reach past the bits of the band's second code.
        static_assert(WideValueTable::kIndexBits + 14 + 1 <= 33, "a band's resolutions per read");
        const auto resolutions = [&](int b, const auto& region) {
#pragma GCC unroll 8
            for (int f = 0; f < kLanes; ++f) {
                uint64_t window = windowAt(words_, position[f]);
                uint32_t taken = 0;
                const int32_t left = resolutionOfSymbol(b, valueAt(region, window, taken));
                window <<= msUsed_ ? 1 : 0;
                taken += msUsed_ ? 1 : 0;
                const int32_t right = resolutionOfSymbol(b, valueAt(region, window, taken));
                position[f] += taken;
                resolution[f][2 * b] = left;
                resolution[f][2 * b + 1] = right;
                // OPT: masks, not branches, wherever the bits decide.
                const int32_t coded = 0 - static_cast<int32_t>((left | right) != 0);
                lastCodedBand[f] = (b & coded) | (lastCodedBand[f] & ~coded);
            }
        };
        for (int b = 0; b <= maxBand_; ++b) {
            if (regionOf(b) == 0) {
                resolutions(b, t.v6RegionWide);
            } else {
                resolutions(b, t.v6Region[regionOf(b)]);
            }
        }
        int32_t lastBand = 0;
        for (int f = 0; f < kLanes; ++f) {
            lastBand = lastCodedBand[f] > lastBand ? lastCodedBand[f] : lastBand;
            resolutionsEnd[f] = position[f];
        }
        const bool tagged = sections_ != nullptr;

        // The bundles of every coded channel, side by side; an uncoded channel reads a code that
        // takes no bits. Each channel's scale factors become a run of differences or plain bits.
        for (int b = 0; b <= lastBand; ++b) {
#pragma GCC unroll 8
            for (int f = 0; f < kLanes; ++f) {
                uint64_t window = windowAt(words_, position[f]);
                for (int side = 0; side < 2; ++side) {
                    const uint32_t coded =
                        0 - static_cast<uint32_t>(resolution[f][2 * b + side] != 0);
                    uint64_t probe = window;
                    uint32_t length = 0;
                    const int32_t bundle = valueAt(t.v6ScfBundle, probe, length);
                    const uint32_t values = kScaleFactorsOfPattern[bundle >> 1];
                    const uint32_t differences = coded & (0 - static_cast<uint32_t>(bundle & 1));
                    const uint32_t taken = length & coded;
                    window <<= taken;
                    position[f] += taken;
                    *next[f] = Run{pending[f], values, scfDelta, scfDelta};
                    if (tagged) tagOf(next[f]) = kIndicesTag;
                    next[f] += differences & 1;
                    const uint32_t plain = coded & ~differences & (formatv6::kScfBits * values);
                    pending[f] = (pending[f] & ~differences) + plain;
                    plainIndices[f] += plain;
                }
            }
        }
        for (uint32_t f = 0; f < count; ++f) {
            FrameSections* const s = tagged ? &sections_[first + f] : nullptr;
            if (s != nullptr) {
                const uint32_t start = startBit_[first + f];
                *s = FrameSections{};
                s->length = kLengthFieldBits;
                s->resolutions = resolutionsEnd[f] - start - kLengthFieldBits;
                s->patterns = position[f] - resolutionsEnd[f];
                s->indices = plainIndices[f];
                for (int b = 0; b <= maxBand_; ++b) {
                    s->codedChannels[b] = static_cast<uint8_t>((resolution[f][2 * b] != 0) +
                                                               (resolution[f][2 * b + 1] != 0));
                }
            }
            // Each band's samples: Huffman codes (one run, the two channels' codes by turns when
            // their tables differ), then the direct values.
            for (int b = 0; b <= lastCodedBand[f]; ++b) {
                const int32_t rL = resolution[f][2 * b];
                const int32_t rR = resolution[f][2 * b + 1];
                const uint32_t huffmanL = 0 - static_cast<uint32_t>(huffmanCoded(rL));
                const uint32_t huffmanR = 0 - static_cast<uint32_t>(huffmanCoded(rR));
                const uint32_t both = huffmanL & huffmanR;
                const uint32_t any = huffmanL | huffmanR;
                const uint32_t iL = static_cast<uint32_t>(rL) & huffmanL;
                const uint32_t iR = static_cast<uint32_t>(rR) & huffmanR;
                const uint32_t byTurns = both & (0 - static_cast<uint32_t>(rL != rR));
                const uint32_t single = iL | (iR & ~huffmanL);
                const uint32_t table = (pairs_[iL][iR] & byTurns) | (quant_[single] & ~byTurns);
                const uint32_t partner = (pairs_[iR][iL] & byTurns) | (table & ~byTurns);
                *next[f] =
                    Run{pending[f], kSamplesPerBand + (kSamplesPerBand & both), table, partner};
                const uint32_t direct =
                    kSamplesPerBand * static_cast<uint32_t>(directBits[rL] + directBits[rR]);
                if (s != nullptr) {
                    tagOf(next[f]) = static_cast<uint8_t>(b);
                    s->bandSamples[b] = direct;
                }
                next[f] += any & 1;
                pending[f] = (pending[f] & ~any) + direct;
            }
            *next[f] =
                Run{pending[f], groupcount::kDoneCount, offsetOf(t.noBits), offsetOf(t.noBits)};
            lastRun_[slots[f]] = static_cast<uint32_t>(next[f] - runs_[slots[f]]);
            // The first run takes nothing: a frame may have no run before its last.
            out[f] = groupcount::ReadyFrame{first + f, slots[f],        position[f], 0,
                                            &t.noBits, runs_[slots[f]], next[f]};
        }
    }

  private:
    const CountTables& t_;
    const uint32_t* words_;
    const uint32_t* startBit_;
    uint32_t* lengthField_;
    FrameSections* sections_;
    bool msUsed_;
    int32_t maxBand_;
    uint32_t quant_[8];
    uint32_t pairs_[8][8];
    // The tag beside a run: what its bits are.
    uint8_t& tagOf(const Run* run) {
        const auto at = static_cast<size_t>(run - &runs_[0][0]);
        return tags_[at / kMaxRuns][at % kMaxRuns];
    }

    static constexpr uint8_t kIndicesTag = kBands;

    Run runs_[2 * kLanes + 1][kMaxRuns];
    // Only with sections: where each run's lane moved to it, what each run's bits are, and
    // which run of each slot is the last.
    uint32_t marks_[2 * kLanes + 1][kMaxRuns];
    uint8_t tags_[2 * kLanes + 1][kMaxRuns];
    uint32_t lastRun_[2 * kLanes + 1];
};

}  // namespace

void FrameCounter::countFramesV6(const uint32_t* words, const uint32_t startBit[], uint32_t frames,
                                 uint32_t bits[], uint32_t lengthField[],
                                 FrameSections sections[]) const {
    ReadyV6 ready(tables_, words, startBit, lengthField, sections, msUsed_, maxBand_);
    if (sections != nullptr) {
        groupcount::countFramesBy<ReadyV6::kLanes, false, true, true>(words, frames, startBit, bits,
                                                                      ready, 0);
    } else {
        groupcount::countFramesBy<ReadyV6::kLanes, false, true, false>(words, frames, startBit,
                                                                       bits, ready, 0);
    }
}
