// Counting parse of stream version 7: the four stages of the frame body, reading only what
// decides how many bits follow.

#include "decoder/count_reader.h"
#include "decoder/count_tables.h"
#include "decoder/frame_counter.h"

namespace {

constexpr int32_t kResolutionEscape = 4;  // four plain bits follow: an absolute resolution
constexpr int kBands = 32;

// Symbols per channel by resolution 1 to 7: resolution 1 groups three samples, 2 two.
constexpr uint32_t kSymbolsPerChannel[8] = {0, 12, 18, 36, 36, 36, 36, 36};

// The cache holds the code's index bits.
int32_t readResolution(CountReader& in, const CountTables& t, int32_t previous) {
    const int32_t d = in.decodeValueInCache(t.v7ResolutionDelta);
    return d == kResolutionEscape ? static_cast<int32_t>(in.readBits(4)) : previous + d;
}

// One channel's samples. False when its resolution ends the parse.
bool skipSamples(CountReader& in, const CountTables& t, int32_t r) {
    if (r >= 1 && r <= 7) {
        in.topUp();
        const uint32_t codebook = in.readBitsInCache(1);
        in.skipSymbols(t.v7Quant[codebook][r], kSymbolsPerChannel[r]);
        return true;
    }
    if (r >= 8 && r <= 17) {
        in.skipBits(36 * static_cast<uint32_t>(r - 1));
        return true;
    }
    // -1 is noise, 0 and -17 to -2 carry nothing: no bits either way.
    return r >= -17 && r <= 17;
}

}  // namespace

template <bool kSections>
[[gnu::flatten]] uint32_t FrameCounter::countV7(const uint32_t* words, uint32_t bit,
                                                uint32_t* lengthField,
                                                FrameSections* sections) const {
    const CountTables& t = tables_;
    CountReader in(words, bit);
    *lengthField = in.readBits(20);

    int32_t resolutionL[kBands];
    int32_t resolutionR[kBands];
    int32_t lastCodedBand = 0;
    uint32_t codedChannels = 0;
    resolutionL[0] = static_cast<int32_t>(in.readBits(4));
    resolutionR[0] = static_cast<int32_t>(in.readBits(4));
    codedChannels += (resolutionL[0] != 0) + (resolutionR[0] != 0);
    if (msUsed_ && (resolutionL[0] != 0 || resolutionR[0] != 0)) in.skipBits(1);
    static_assert(ValueTable::kIndexBits + 13 <= 32, "two resolutions per top-up");
    for (int b = 1; b <= maxBand_; ++b) {
        // A band takes at most 2 x 13 bits and a flag, which one top-up holds.
        in.topUp();
        resolutionL[b] = readResolution(in, t, resolutionL[b - 1]);
        resolutionR[b] = readResolution(in, t, resolutionR[b - 1]);
        codedChannels += (resolutionL[b] != 0) + (resolutionR[b] != 0);
        if (resolutionL[b] != 0 || resolutionR[b] != 0) {
            if (msUsed_) in.skipBits(1);
            lastCodedBand = b;
        }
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

    // One pattern per coded channel, in band order: one run, worth the index codes they call
    // for. (No channel above lastCodedBand is coded.)
    const uint32_t indexCodes =
        codedChannels != 0 ? in.skipWeighted(t.v7ScfPatterns, codedChannels) : 0;
    if constexpr (kSections) {
        sections->patterns = in.bitsRead() - mark;
        mark = in.bitsRead();
    }

    // The indices' values steer nothing: all the index codes of the frame are one run.
    if (indexCodes != 0) in.skipSymbols(t.v7ScfIndex, indexCodes);
    if constexpr (kSections) {
        sections->indices = in.bitsRead() - mark;
        mark = in.bitsRead();
    }

    for (int b = 0; b <= lastCodedBand; ++b) {
        const uint32_t bandStart = kSections ? in.bitsRead() : 0;
        const bool goesOn =
            skipSamples(in, t, resolutionL[b]) && skipSamples(in, t, resolutionR[b]);
        if constexpr (kSections) sections->bandSamples[b] = in.bitsRead() - bandStart;
        if (!goesOn) break;
    }
    if constexpr (kSections) sections->samples = in.bitsRead() - mark;
    return in.bitsRead();
}

template uint32_t FrameCounter::countV7<false>(const uint32_t*, uint32_t, uint32_t*,
                                               FrameSections*) const;
template uint32_t FrameCounter::countV7<true>(const uint32_t*, uint32_t, uint32_t*,
                                              FrameSections*) const;
