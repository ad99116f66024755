// Counting parse of stream versions 4 to 6: the four passes of the frame body, reading only
// what decides how many bits follow.

#include "decoder/count_reader.h"
#include "decoder/count_tables.h"
#include "decoder/frame_counter.h"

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

template uint32_t FrameCounter::countV6<false>(const uint32_t*, uint32_t, uint32_t*,
                                               FrameSections*) const;
template uint32_t FrameCounter::countV6<true>(const uint32_t*, uint32_t, uint32_t*,
                                              FrameSections*) const;
