// Counting parse of stream versions 4 to 6: the four passes of the frame body, reading only
// what decides how many bits follow.

#include "decoder/count_reader.h"
#include "decoder/count_tables.h"
#include "decoder/frame_counter.h"

namespace {

constexpr int kBands = 32;

// Values a sharing pattern calls for.
constexpr uint32_t kScaleFactors[4] = {3, 2, 2, 1};

// Region table of a band, and the region symbol that stands for resolution 17.
constexpr int regionOf(int band) {
    return band <= 10 ? 0 : band <= 22 ? 1 : 2;
}
constexpr int32_t topSymbol(int band) {
    return band <= 10 ? 15 : band <= 22 ? 7 : 3;
}

// Plain bits per sample by resolution 0 to 17 (none below 8).
constexpr uint32_t kDirectBits[18] = {0, 0, 0, 0, 0, 0, 0, 0, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

}  // namespace

template <bool kSections>
[[gnu::flatten]] uint32_t FrameCounter::countV6(const uint32_t* words, uint32_t bit,
                                                uint32_t* lengthField,
                                                FrameSections* sections) const {
    const CountTables& t = tables_;
    CountReader in(words, bit);
    *lengthField = in.readBits(20);

    // Resolutions 0 to 14 and 17 only: a region symbol is the resolution, the top one 17.
    int32_t resolutionL[kBands];
    int32_t resolutionR[kBands];
    int32_t lastCodedBand = 0;
    static_assert(ValueTable::kIndexBits + 14 + 1 <= 32, "a band's resolutions per top-up");
    for (int b = 0; b <= maxBand_; ++b) {
        const ValueTable& region = t.v6Region[regionOf(b)];
        const int32_t top = topSymbol(b);
        // Two codes of up to 14 bits and a flag, which one top-up holds.
        in.topUp();
        const int32_t symbolL = in.decodeValueInCache(region);
        if (msUsed_) in.skipBits(1);
        const int32_t symbolR = in.decodeValueInCache(region);
        resolutionL[b] = symbolL == top ? 17 : symbolL;
        resolutionR[b] = symbolR == top ? 17 : symbolR;
        if (symbolL != 0 || symbolR != 0) lastCodedBand = b;
    }
    uint32_t mark = in.bitsRead();
    if constexpr (kSections) {
        *sections = FrameSections{};
        sections->length = 20;
        sections->resolutions = mark - 20;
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
        const uint32_t values = kScaleFactors[bundle >> 1];
        if ((bundle & 1) != 0) {
            in.skipSymbols(t.v6ScfDelta, values);
        } else {
            in.skipBits(6 * values);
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
        const bool huffmanL = rL >= 1 && rL <= 7;
        const bool huffmanR = rR >= 1 && rR <= 7;
        if (huffmanL && huffmanR) {
            if (rL == rR) {
                // Interleaved codes of one table are one run.
                in.skipSymbols(t.v6Quant[rL], 72);
            } else {
                in.skipAlternating(t.v6Quant[rL], t.v6Quant[rR], 36);
            }
        } else if (huffmanL) {
            in.skipSymbols(t.v6Quant[rL], 36);
        } else if (huffmanR) {
            in.skipSymbols(t.v6Quant[rR], 36);
        }
        in.skipBits(36 * (kDirectBits[rL] + kDirectBits[rR]));
        if constexpr (kSections) sections->bandSamples[b] = in.bitsRead() - bandStart;
    }
    if constexpr (kSections) sections->samples = in.bitsRead() - mark;
    return in.bitsRead();
}

template uint32_t FrameCounter::countV6<false>(const uint32_t*, uint32_t, uint32_t*,
                                               FrameSections*) const;
template uint32_t FrameCounter::countV6<true>(const uint32_t*, uint32_t, uint32_t*,
                                              FrameSections*) const;
