// Frame body of stream versions 4 to 6: four passes over the bands (resolutions, scale-factor
// bundles, scale factors, samples); the three versions share the layout.

#include "decoder/frame_decoder.h"

namespace {

// The band limits match those in buildBandTables, since the decoded symbol indexes that band's row
// of bandResolution. Change both together.
const HuffmanEntry* regionTable(const CodeTables& t, int band) {
    if (band <= 10) return t.v6RegionA;
    if (band <= 22) return t.v6RegionB;
    return t.v6RegionC;
}

// Reads the values a sharing pattern calls for (3, 2, 2 or 1), plain or as differences
// from the reference, and spreads them over the band's three indices.
void readScaleFactors(BitReader& in, const CodeTables& t, int32_t pattern, int32_t differential,
                      int32_t& reference, int32_t (&index)[3]) {
    const int count = pattern == 0 ? 3 : pattern == 3 ? 1 : 2;
    int32_t values[3];
    int32_t previous = reference;
    for (int i = 0; i < count; ++i) {
        if (differential != 0) {
            // Each difference builds on the value just before it, not on the reference again: from
            // a reference of 20, differences 2 and -1 give 22 and 21. Under pattern 1 the indices
            // become 22, 21, 21.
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
    // In every pattern this is the last value read. It is stored after plain values too, so a
    // later differential frame can continue from it; a channel with resolution 0 skips the call
    // and keeps its old reference.
    reference = index[2];
}

}  // namespace

// The passes must run in this order: resolutions decide which channels have bundles, and bundles
// decide how many scale factors follow and in what form.
void FrameDecoder::parseFrameV6() {
    BitReader& in = reader;
    const CodeTables& t = tables;
    // Stays 0 when no band is coded; the two scale-factor passes then visit band 0 and read
    // nothing.
    int32_t lastCodedBand = 0;
    FrameSections& sections = lastSections;
    uint32_t mark = in.bitsConsumed();

    for (int b = 0; b <= maxBand; ++b) {
        const HuffmanEntry* region = regionTable(t, b);
        resolutionL[b] = bandResolution[b][in.decodeSymbol14(region)];
        // This bit sits between the two resolutions and is present even when both turn out to be
        // 0.
        if (msUsed != 0) msFlag[b] = static_cast<int32_t>(in.readBits(1));
        resolutionR[b] = bandResolution[b][in.decodeSymbol14(region)];
        // The later passes stop at this band. Bands above it keep samples and indices from earlier
        // frames, so only their zero resolutions mark them as uncoded.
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
        // A null table means the channel takes no Huffman codes in the loop below.
        const HuffmanEntry* tableL = t.v6Quant[rL];
        const HuffmanEntry* tableR = t.v6Quant[rR];
        // Huffman-coded channels first, interleaved when both are.
        for (int i = 0; i < kSamplesPerBand; ++i) {
            if (tableL != nullptr) samplesL[b][i] = in.decodeSymbol10(tableL);
            if (tableR != nullptr) samplesR[b][i] = in.decodeSymbol10(tableR);
        }
        // Resolutions above 7 are stored as plain bits, left before right for each sample. If only
        // one channel is of this kind, the other's Huffman codes have all been read by now.
        if (rL > 7 || rR > 7) {
            for (int i = 0; i < kSamplesPerBand; ++i) {
                if (rL > 7) {
                    // The offset moves the unsigned field to a signed range: with 5 bits and an
                    // offset of 15, a raw 20 would become 5.
                    samplesL[b][i] = static_cast<int32_t>(in.readBits(uint32_t(directBits[rL]))) -
                                     directOffset[rL];
                }
                if (rR > 7) {
                    samplesR[b][i] = static_cast<int32_t>(in.readBits(uint32_t(directBits[rR]))) -
                                     directOffset[rR];
                }
            }
        }
        // These per-band counts add up to sections.samples.
        sections.bandSamples[b] = in.bitsConsumed() - bandStart;
    }
    sections.samples = in.bitsConsumed() - mark;
}
