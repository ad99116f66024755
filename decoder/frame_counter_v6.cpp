// Counting parse of stream versions 4 to 6: the four passes of the frame body, reading only
// what decides how many bits follow.

#include "decoder/count_reader.h"
#include "decoder/count_tables.h"
#include "decoder/frame_counter.h"
#include "decoder/group_reader.h"

using formatv6::regionOf;
using formatv6::resolutionOfSymbol;

template <bool kSections>
[[gnu::flatten]] uint32_t FrameCounter::countV6(const uint32_t* words, uint32_t bit,
                                                uint32_t* lengthField,
                                                FrameSections* sections) const {
    const CountTables& t = tables_;
    CountReader in(words, bit);
    *lengthField = in.readBits(kLengthFieldBits);

    // Resolutions 0 to 14 and 17 only: a region symbol is the resolution, the top one 17.
    int32_t resolutionL[kBands];
    int32_t resolutionR[kBands];
    int32_t lastCodedBand = 0;
    static_assert(ValueTable::kIndexBits + 14 + 1 <= 32, "a band's resolutions per top-up");
    for (int b = 0; b <= maxBand_; ++b) {
        const ValueTable& region = t.v6Region[regionOf(b)];
        // Two codes of up to 14 bits and a flag, which one top-up holds.
        in.topUp();
        const int32_t symbolL = in.decodeValueInCache(region);
        if (msUsed_) in.skipBits(1);
        const int32_t symbolR = in.decodeValueInCache(region);
        resolutionL[b] = resolutionOfSymbol(b, symbolL);
        resolutionR[b] = resolutionOfSymbol(b, symbolR);
        if (symbolL != 0 || symbolR != 0) lastCodedBand = b;
    }
    uint32_t mark = in.bitsRead();
    if constexpr (kSections) {
        *sections = FrameSections{};
        sections->length = kLengthFieldBits;
        sections->resolutions = mark - kLengthFieldBits;
        for (int b = 0; b <= maxBand_; ++b) {
            sections->codedChannels[b] =
                static_cast<uint8_t>((resolutionL[b] != 0) + (resolutionR[b] != 0));
        }
    }

    // A bundle symbol: the sharing pattern above, the differential flag in the lowest bit.
    int32_t bundleL[kBands];
    int32_t bundleR[kBands];
    for (int b = 0; b <= lastCodedBand; ++b) {
        if (resolutionL[b] != 0) bundleL[b] = in.decodeValue(t.v6ScfBundle);
        if (resolutionR[b] != 0) bundleR[b] = in.decodeValue(t.v6ScfBundle);
    }
    if constexpr (kSections) {
        sections->patterns = in.bitsRead() - mark;
        mark = in.bitsRead();
    }

    const auto skipScaleFactors = [&](int32_t bundle) {
        const uint32_t values = kScaleFactorsOfPattern[bundle >> 1];
        if ((bundle & 1) != 0) {
            in.skipSymbols(t.v6ScfDelta, values);
        } else {
            in.skipBits(formatv6::kScfBits * values);
        }
    };
    for (int b = 0; b <= lastCodedBand; ++b) {
        if (resolutionL[b] != 0) skipScaleFactors(bundleL[b]);
        if (resolutionR[b] != 0) skipScaleFactors(bundleR[b]);
    }
    if constexpr (kSections) {
        sections->indices = in.bitsRead() - mark;
        mark = in.bitsRead();
    }

    for (int b = 0; b <= lastCodedBand; ++b) {
        const uint32_t bandStart = kSections ? in.bitsRead() : 0;
        const int32_t rL = resolutionL[b];
        const int32_t rR = resolutionR[b];
        const bool huffmanL = huffmanCoded(rL);
        const bool huffmanR = huffmanCoded(rR);
        if (huffmanL && huffmanR) {
            if (rL == rR) {
                // Interleaved codes of one table are one run.
                in.skipSymbols(t.v6Quant[rL], 2 * kSamplesPerBand);
            } else {
                in.skipAlternating(t.v6Quant[rL], t.v6Quant[rR], kSamplesPerBand);
            }
        } else if (huffmanL) {
            in.skipSymbols(t.v6Quant[rL], kSamplesPerBand);
        } else if (huffmanR) {
            in.skipSymbols(t.v6Quant[rR], kSamplesPerBand);
        }
        in.skipBits(kSamplesPerBand * static_cast<uint32_t>(directBits[rL] + directBits[rR]));
        if constexpr (kSections) sections->bandSamples[b] = in.bitsRead() - bandStart;
    }
    if constexpr (kSections) sections->samples = in.bitsRead() - mark;
    return in.bitsRead();
}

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
            uint32_t* lengthField, bool msUsed, int32_t maxBand)
        : t_(t),
          words_(words),
          startBit_(startBit),
          lengthField_(lengthField),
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

    void operator()(uint32_t first, uint32_t count, const uint32_t* slots,
                    groupcount::ReadyFrame* out) {
        const CountTables& t = t_;
        const uint32_t scfDelta = offsetOf(t.v6ScfDelta);
        int32_t resolution[kLanes][2 * kBands];
        uint32_t position[kLanes];
        int32_t lastCodedBand[kLanes];
        Run* next[kLanes];
        uint32_t pending[kLanes];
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
        for (int f = 0; f < kLanes; ++f)
            lastBand = lastCodedBand[f] > lastBand ? lastCodedBand[f] : lastBand;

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
                    next[f] += differences & 1;
                    const uint32_t plain = coded & ~differences & (formatv6::kScfBits * values);
                    pending[f] = (pending[f] & ~differences) + plain;
                }
            }
        }
        for (uint32_t f = 0; f < count; ++f) {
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
                next[f] += any & 1;
                pending[f] =
                    (pending[f] & ~any) +
                    kSamplesPerBand * static_cast<uint32_t>(directBits[rL] + directBits[rR]);
            }
            *next[f] =
                Run{pending[f], groupcount::kDoneCount, offsetOf(t.noBits), offsetOf(t.noBits)};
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
    bool msUsed_;
    int32_t maxBand_;
    uint32_t quant_[8];
    uint32_t pairs_[8][8];
    Run runs_[2 * kLanes + 1][kMaxRuns];
};

}  // namespace

void FrameCounter::countFramesV6(const uint32_t* words, const uint32_t startBit[], uint32_t frames,
                                 uint32_t bits[], uint32_t lengthField[]) const {
    ReadyV6 ready(tables_, words, startBit, lengthField, msUsed_, maxBand_);
    groupcount::countFramesBy<ReadyV6::kLanes, false, true>(words, frames, startBit, bits, ready,
                                                            0);
}

template uint32_t FrameCounter::countV6<false>(const uint32_t*, uint32_t, uint32_t*,
                                               FrameSections*) const;
template uint32_t FrameCounter::countV6<true>(const uint32_t*, uint32_t, uint32_t*,
                                              FrameSections*) const;
