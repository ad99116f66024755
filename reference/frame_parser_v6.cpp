// Frame body of stream versions 4 to 6: four passes over the bands (resolutions, scale-factor
// bundles, scale factors, samples); the three versions share the layout.

#include "reference/frame_decoder.h"

namespace {

// The table depends on the band alone, so the left and right resolutions of a band are decoded
// with the same one. regionOf has to return 0, 1 or 2, the only valid indices here.
const HuffmanEntry* regionTable(const CodeTables& t, int band) {
    const HuffmanEntry* const tables[3] = {t.v6RegionA, t.v6RegionB, t.v6RegionC};
    return tables[formatv6::regionOf(band)];
}

// Reads the values a sharing pattern calls for, plain or as differences from the reference,
// and spreads them over the band's three indices.
void readScaleFactors(BitReader& in, const CodeTables& t, int32_t pattern, int32_t differential,
                      int32_t& reference, int32_t (&index)[3]) {
    int32_t values[3] = {};
    int32_t previous = reference;
    for (uint32_t i = 0; i < kScaleFactorsOfPattern[pattern]; ++i) {
        if (differential != 0) {
            // Each difference builds on the value just read, not on the reference again: from a
            // reference of 10, differences 2 and -1 give 12 and 11.
            previous = wrappingAdd(previous, in.decodeSymbol10(t.v6ScfDelta));
        } else {
            previous = static_cast<int32_t>(in.readBits(formatv6::kScfBits));
        }
        values[i] = previous;
    }
    spreadScaleFactors(pattern, values, index);
    // The third index after spreading is what the band's next differences start from. It is stored
    // in the plain case too, so a later frame can go over to differences.
    reference = index[2];
}

}  // namespace

void FrameDecoder::parseFrameV6() {
    BitReader& in = reader;
    const CodeTables& t = tables;
    int32_t lastCodedBand = 0;
    FrameSections& sections = lastSections;
    uint32_t mark = in.bitsConsumed();

    for (int b = 0; b <= maxBand; ++b) {
        const HuffmanEntry* region = regionTable(t, b);
        resolutionL[b] = formatv6::resolutionOfSymbol(b, in.decodeSymbol14(region));
        // The flag sits between the two resolutions and is read even when both turn out 0; reading
        // it elsewhere would misalign the rest of the frame.
        if (msUsed != 0) msFlag[b] = static_cast<int32_t>(in.readBits(1));
        resolutionR[b] = formatv6::resolutionOfSymbol(b, in.decodeSymbol14(region));
        // Ends as the highest band with a nonzero resolution, where the later passes stop. With
        // only bands 0 and 3 coded, they run over 0 to 3 and meet zero resolutions at 1 and 2.
        if (resolutionL[b] != 0 || resolutionR[b] != 0) lastCodedBand = b;
    }
    sections.resolutions = in.bitsConsumed() - mark;
    mark = in.bitsConsumed();

    for (int b = 0; b <= lastCodedBand; ++b) {
        if (resolutionL[b] != 0) in.decodeScfBundle(t.v6ScfBundle, scfSelectL[b], dscfFlagL[b]);
        if (resolutionR[b] != 0) in.decodeScfBundle(t.v6ScfBundle, scfSelectR[b], dscfFlagR[b]);
    }
    sections.patterns = in.bitsConsumed() - mark;
    mark = in.bitsConsumed();

    for (int b = 0; b <= lastCodedBand; ++b) {
        if (resolutionL[b] != 0) {
            readScaleFactors(in, t, scfSelectL[b], dscfFlagL[b], scfReferenceL[b], scfIndexL[b]);
        }
        if (resolutionR[b] != 0) {
            readScaleFactors(in, t, scfSelectR[b], dscfFlagR[b], scfReferenceR[b], scfIndexR[b]);
        }
    }
    sections.indices = in.bitsConsumed() - mark;
    mark = in.bitsConsumed();

    for (int b = 0; b <= lastCodedBand; ++b) {
        const uint32_t bandStart = in.bitsConsumed();
        const int32_t rL = resolutionL[b];
        const int32_t rR = resolutionR[b];
        const HuffmanEntry* tableL = t.v6Quant[rL];
        const HuffmanEntry* tableR = t.v6Quant[rR];
        // Huffman-coded channels first, interleaved when both are.
        for (int i = 0; i < kSamplesPerBand; ++i) {
            if (tableL != nullptr) samplesL[b][i] = in.decodeSymbol10(tableL);
            if (tableR != nullptr) samplesR[b][i] = in.decodeSymbol10(tableR);
        }
        // Direct values start only after the whole Huffman loop: with a direct left and a
        // Huffman-coded right channel, all the right samples come first in the stream. Two direct
        // channels alternate, left then right.
        if (directCoded(rL) || directCoded(rR)) {
            for (int i = 0; i < kSamplesPerBand; ++i) {
                if (directCoded(rL)) {
                    samplesL[b][i] = static_cast<int32_t>(in.readBits(uint32_t(directBits[rL]))) -
                                     directOffset[rL];
                }
                if (directCoded(rR)) {
                    samplesR[b][i] = static_cast<int32_t>(in.readBits(uint32_t(directBits[rR]))) -
                                     directOffset[rR];
                }
            }
        }
        sections.bandSamples[b] = in.bitsConsumed() - bandStart;
    }
    sections.samples = in.bitsConsumed() - mark;
}
