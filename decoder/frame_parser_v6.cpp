// Frame body of stream versions 4 to 6: four passes over the bands (resolutions, scale-factor
// bundles, scale factors, samples); the three versions share the layout.

#include "decoder/fast_reader.h"
#include "decoder/frame_decoder.h"

namespace {

template <class Tables>
auto regionTable(const Tables& t, int band) -> decltype(&t.v6RegionA[0]) {
    if (band <= 10) return t.v6RegionA;
    if (band <= 22) return t.v6RegionB;
    return t.v6RegionC;
}

// Reads the values a sharing pattern calls for (3, 2, 2 or 1), plain or as differences
// from the reference, and spreads them over the band's three indices.
template <class Reader, class Tables>
void readScaleFactors(Reader& in, const Tables& t, int32_t pattern, int32_t differential,
                      int32_t& reference, int32_t (&index)[3]) {
    const int count = pattern == 0 ? 3 : pattern == 3 ? 1 : 2;
    int32_t values[3];
    int32_t previous = reference;
    for (int i = 0; i < count; ++i) {
        if (differential != 0) {
            previous = wrappingAdd(previous, in.decodeSymbol10(t.v6ScfDelta));
        } else {
            previous = static_cast<int32_t>(in.readBits(6));
        }
        values[i] = previous;
    }
    switch (pattern) {
        case 0:
            index[0] = values[0];
            index[1] = values[1];
            index[2] = values[2];
            break;
        case 1:
            index[0] = values[0];
            index[1] = index[2] = values[1];
            break;
        case 2:
            index[0] = index[1] = values[0];
            index[2] = values[1];
            break;
        default:
            index[0] = index[1] = index[2] = values[0];
            break;
    }
    reference = index[2];
}

// One channel's 36 samples from one table, which the lookup reader takes several at a time.
template <class Reader, class Table>
void readSymbolRun(Reader& in, Table table, int32_t* out) {
    if constexpr (requires { in.decodeRun(table, out, kSamplesPerBand); }) {
        in.decodeRun(table, out, kSamplesPerBand);
    } else {
        for (int i = 0; i < kSamplesPerBand; ++i)
            out[i] = in.decodeSymbol10(table);
    }
}

// Bits read so far, for the section boundaries.
uint32_t bitsOf(const BitReader& in) {
    return in.bitsConsumed();
}
uint32_t bitsOf(const FastBitReader& in) {
    return in.bitsRead();
}

}  // namespace

template <class Reader, class Tables>
void FrameDecoder::parseV6(Reader& in, const Tables& t) {
    int32_t lastCodedBand = 0;
    FrameSections& sections = lastSections;
    uint32_t mark = bitsOf(in);

    for (int b = 0; b <= maxBand; ++b) {
        const auto region = regionTable(t, b);
        resolutionL[b] = bandResolution[b][in.decodeSymbol14(region)];
        if (msUsed != 0) msFlag[b] = static_cast<int32_t>(in.readBits(1));
        resolutionR[b] = bandResolution[b][in.decodeSymbol14(region)];
        if (resolutionL[b] != 0 || resolutionR[b] != 0) lastCodedBand = b;
    }
    sections.resolutions = bitsOf(in) - mark;
    mark = bitsOf(in);

    for (int b = 0; b <= lastCodedBand; ++b) {
        if (resolutionL[b] != 0) in.decodeScfBundle(t.v6ScfBundle, scfSelectL[b], dscfFlagL[b]);
        if (resolutionR[b] != 0) in.decodeScfBundle(t.v6ScfBundle, scfSelectR[b], dscfFlagR[b]);
    }
    sections.patterns = bitsOf(in) - mark;
    mark = bitsOf(in);

    for (int b = 0; b <= lastCodedBand; ++b) {
        if (resolutionL[b] != 0) {
            readScaleFactors(in, t, scfSelectL[b], dscfFlagL[b], scfReferenceL[b], scfIndexL[b]);
        }
        if (resolutionR[b] != 0) {
            readScaleFactors(in, t, scfSelectR[b], dscfFlagR[b], scfReferenceR[b], scfIndexR[b]);
        }
    }
    sections.indices = bitsOf(in) - mark;
    mark = bitsOf(in);

    for (int b = 0; b <= lastCodedBand; ++b) {
        const uint32_t bandStart = bitsOf(in);
        const int32_t rL = resolutionL[b];
        const int32_t rR = resolutionR[b];
        const auto tableL = t.v6Quant[rL];
        const auto tableR = t.v6Quant[rR];
        if (tableL != nullptr && tableR != nullptr) {
            for (int i = 0; i < kSamplesPerBand; ++i) {
                samplesL[b][i] = in.decodeSymbol10(tableL);
                samplesR[b][i] = in.decodeSymbol10(tableR);
            }
        } else if (tableL != nullptr) {
            readSymbolRun(in, tableL, samplesL[b]);
        } else if (tableR != nullptr) {
            readSymbolRun(in, tableR, samplesR[b]);
        }
        if (rL > 7 || rR > 7) {
            for (int i = 0; i < kSamplesPerBand; ++i) {
                if (rL > 7) {
                    samplesL[b][i] = static_cast<int32_t>(in.readBits(uint32_t(directBits[rL]))) -
                                     directOffset[rL];
                }
                if (rR > 7) {
                    samplesR[b][i] = static_cast<int32_t>(in.readBits(uint32_t(directBits[rR]))) -
                                     directOffset[rR];
                }
            }
        }
        sections.bandSamples[b] = bitsOf(in) - bandStart;
    }
    sections.samples = bitsOf(in) - mark;
}

// OPT: everything inlined into one function lets the reader's cache live in registers for the
// whole frame instead of going through memory at every field.
[[gnu::flatten]] void FrameDecoder::parseFastV6() {
    FastBitReader in(reader);
    parseV6(in, lookupTables);
    in.finish();
}

void FrameDecoder::parseFrameV6() {
    if (fastPath) {
        parseFastV6();
    } else {
        parseV6(reader, tables);
    }
}
