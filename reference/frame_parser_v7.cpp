// Frame body of stream version 7: resolutions and mid/side flags, scale-factor patterns,
// scale-factor indices, samples, each stage over the bands in ascending order.

#include <array>

#include "reference/frame_decoder.h"

namespace {

using namespace formatv7;

// A resolution-1 symbol k carries three samples, a resolution-2 symbol two.
struct GroupTables {
    std::array<std::array<int32_t, 3>, 27> resolution1;
    std::array<std::array<int32_t, 2>, 25> resolution2;
};

// Takes each symbol apart into digits, lowest digit first, and shifts them to be centred on zero.
// In base 3, symbol 5 has the digits 2, 1, 0 and gives the samples 1, 0, -1; in base 5, symbol 7
// has the digits 2, 1 and gives 0, -1.
constexpr GroupTables makeGroupTables() {
    GroupTables g{};
    for (int k = 0; k < 27; ++k)
        g.resolution1[k] = {k % 3 - 1, k / 3 % 3 - 1, k / 9 - 1};
    for (int k = 0; k < 25; ++k)
        g.resolution2[k] = {k % 5 - 2, k / 5 - 2};
    return g;
}
constexpr GroupTables kGroups = makeGroupTables();

// An entry is 1 when its index has an odd number of set bits: 7 gives 1, 5 gives 0. nextNoise
// looks up its feedback bits here.
constexpr std::array<uint8_t, 256> makeParityTable() {
    std::array<uint8_t, 256> parity{};
    for (int i = 0; i < 256; ++i) {
        int bits = 0;
        for (int v = i; v != 0; v >>= 1)
            bits ^= v & 1;
        parity[i] = static_cast<uint8_t>(bits);
    }
    return parity;
}
constexpr std::array<uint8_t, 256> kParity = makeParityTable();

// An escape replaces the running value with a plain field; any other symbol is added to the
// resolution of the same channel one band below. The sum is not clamped, so parseFrameV7 has to
// check it before samples are read.
int32_t readResolution(BitReader& in, const CodeTables& t, int32_t previous) {
    const int32_t d = in.decodeSymbol10(t.v7ResolutionDelta);
    return d == kResolutionEscape ? static_cast<int32_t>(in.readBits(kResolutionEscapeBits))
                                  : previous + d;
}

// After an escape the following differences continue from the plain value: an escape carrying 30,
// then a difference of -2, gives 30 and 28 whatever the reference was.
int32_t readScfIndex(BitReader& in, const CodeTables& t, int32_t previous) {
    const int32_t d = in.decodeSymbol10(t.v7ScfDelta);
    return d == kScfEscape ? static_cast<int32_t>(in.readBits(kScfEscapeBits))
                           : wrappingAdd(previous, d);
}

// The values a pattern calls for, each from the one before (the first from the reference),
// spread over the band's three indices.
void readScfIndices(BitReader& in, const CodeTables& t, int32_t pattern, int32_t& reference,
                    int32_t (&index)[3]) {
    int32_t values[3] = {};
    int32_t previous = reference;
    for (uint32_t i = 0; i < kScaleFactorsOfPattern[pattern]; ++i) {
        previous = readScfIndex(in, t, previous);
        values[i] = previous;
    }
    spreadScaleFactors(pattern, values, index);
    // Carries the third index, not the last value read, into the band's next frame that has scale
    // factors for this channel.
    reference = index[2];
}

// `count` symbols of one sample table, through the decoder whose window covers the table.
template <int kWindow>
void readSymbolRun(BitReader& in, const HuffmanEntry* table, int32_t* out, int count) {
    for (int i = 0; i < count; ++i) {
        if constexpr (kWindow == 14) {
            out[i] = in.decodeSymbol14(table);
        } else if constexpr (kWindow == 10) {
            out[i] = in.decodeSymbol10(table);
        } else {
            out[i] = in.decodeSymbol5(table);
        }
    }
}

}  // namespace

// Steps two shift registers once and mixes them by exclusive or. Both feedback bits are taken from
// the old values, before either register moves. From the starting values 1 and 1, A becomes
// 0x80000000, B becomes 2 and the result is 0x80000002. The state runs on across bands and frames,
// so one call more or less changes all later noise.
uint32_t FrameDecoder::nextNoise() {
    const uint32_t pB = kParity[(noiseRegisterB >> 25) & 0x63];
    const uint32_t pA = kParity[noiseRegisterA & 0xF5];
    noiseRegisterA = (pA << 31) | (noiseRegisterA >> 1);
    noiseRegisterB = (noiseRegisterB << 1) | pB;
    return noiseRegisterA ^ noiseRegisterB;
}

void FrameDecoder::readSamplesV7(int32_t r, int32_t* samples) {
    BitReader& in = reader;
    const HuffmanEntry* table = nullptr;
    // One bit ahead of the samples picks between the two tables of this resolution. Noise and
    // direct bands have no such bit, so it must not be read for them.
    if (huffmanCoded(r)) table = tables.v7Quant[in.readBits(1)][r];
    switch (r) {
        case kNoiseResolution:
            for (int i = 0; i < kSamplesPerBand; ++i) {
                const uint32_t v = nextNoise();
                // The sum of the four bytes runs from 0 to 1020, and taking off 510 centres it on
                // zero. For 0x80000002 that is 2 + 0 + 0 + 128 - 510 = -380. No stream bits are
                // used.
                samples[i] = static_cast<int32_t>((v & 0xFF) + ((v >> 8) & 0xFF) +
                                                  ((v >> 16) & 0xFF) + (v >> 24)) -
                             510;
            }
            break;
        case 1: {
            int32_t symbols[kSamplesPerBand / 3];
            readSymbolRun<10>(in, table, symbols, kSamplesPerBand / 3);
            for (int i = 0; i < kSamplesPerBand; i += 3) {
                // The symbol indexes the 27 entries without a check, so the table may only yield 0
                // to 26.
                const auto& group = kGroups.resolution1[symbols[i / 3]];
                samples[i] = group[0];
                samples[i + 1] = group[1];
                samples[i + 2] = group[2];
            }
            break;
        }
        case 2: {
            int32_t symbols[kSamplesPerBand / 2];
            readSymbolRun<10>(in, table, symbols, kSamplesPerBand / 2);
            for (int i = 0; i < kSamplesPerBand; i += 2) {
                const auto& group = kGroups.resolution2[symbols[i / 2]];
                samples[i] = group[0];
                samples[i + 1] = group[1];
            }
            break;
        }
        case 3:
        case 4:
            readSymbolRun<5>(in, table, samples, kSamplesPerBand);
            break;
        case 5:
            readSymbolRun<10>(in, table, samples, kSamplesPerBand);
            break;
        case 6:
        case 7:
            readSymbolRun<14>(in, table, samples, kSamplesPerBand);
            break;
        default:
            if (directCoded(r)) {
                const uint32_t width = static_cast<uint32_t>(directBits[r]);
                for (int i = 0; i < kSamplesPerBand; ++i) {
                    // The field is unsigned; the offset moves its range so that negative samples
                    // can be coded.
                    samples[i] = static_cast<int32_t>(in.readBits(width)) - directOffset[r];
                }
            }
            // 0 and -17 to -2 carry no samples; the old values stay.
            break;
    }
}

void FrameDecoder::parseFrameV7() {
    BitReader& in = reader;
    const CodeTables& t = tables;
    int32_t lastCodedBand = 0;
    FrameSections& sections = lastSections;
    uint32_t mark = in.bitsConsumed();

    // Band 0 is coded plainly for both channels because it has no band below; it starts the chain
    // of differences that each channel follows on its own.
    resolutionL[0] = static_cast<int32_t>(in.readBits(kBand0ResolutionBits));
    resolutionR[0] = static_cast<int32_t>(in.readBits(kBand0ResolutionBits));
    // Unlike the resolutions, the flag is present only if at least one channel is coded. Otherwise
    // no bit is read and msFlag keeps its earlier value.
    if (msUsed != 0 && (resolutionL[0] != 0 || resolutionR[0] != 0)) {
        msFlag[0] = static_cast<int32_t>(in.readBits(1));
    }
    for (int b = 1; b <= maxBand; ++b) {
        // A zero resolution is still a link in the chain: 5 in band 0 followed by differences -5
        // and 3 gives 0 in band 1 and 3 in band 2.
        resolutionL[b] = readResolution(in, t, resolutionL[b - 1]);
        resolutionR[b] = readResolution(in, t, resolutionR[b - 1]);
        if (resolutionL[b] != 0 || resolutionR[b] != 0) {
            if (msUsed != 0) msFlag[b] = static_cast<int32_t>(in.readBits(1));
            lastCodedBand = b;
        }
    }
    sections.resolutions = in.bitsConsumed() - mark;
    mark = in.bitsConsumed();

    for (int b = 0; b <= lastCodedBand; ++b) {
        // The test is for nonzero, not positive, so channels with a negative resolution have a
        // pattern, and below also indices, in the stream.
        if (resolutionL[b] != 0) scfSelectL[b] = in.decodeSymbol5(t.v7ScfSelect);
        if (resolutionR[b] != 0) scfSelectR[b] = in.decodeSymbol5(t.v7ScfSelect);
    }
    sections.patterns = in.bitsConsumed() - mark;
    mark = in.bitsConsumed();

    for (int b = 0; b <= lastCodedBand; ++b) {
        if (resolutionL[b] != 0)
            readScfIndices(in, t, scfSelectL[b], scfReferenceL[b], scfIndexL[b]);
        if (resolutionR[b] != 0)
            readScfIndices(in, t, scfSelectR[b], scfReferenceR[b], scfIndexR[b]);
    }
    sections.indices = in.bitsConsumed() - mark;
    mark = in.bitsConsumed();

    for (int b = 0; b <= lastCodedBand; ++b) {
        const uint32_t bandStart = in.bitsConsumed();
        // A resolution out of range can only come from drifting differences; the frame's
        // parse ends there and the length check judges it.
        bool ends = endsSampleStage(resolutionL[b]);
        // The left samples are read before the right resolution is judged, since a bad right value
        // does not undo the bits the left channel has already taken. A bad left value means that
        // neither channel is read.
        if (!ends) {
            readSamplesV7(resolutionL[b], samplesL[b]);
            ends = endsSampleStage(resolutionR[b]);
            if (!ends) readSamplesV7(resolutionR[b], samplesR[b]);
        }
        sections.bandSamples[b] = in.bitsConsumed() - bandStart;
        // Leaves the loop only after the band's bits are recorded, and the stage total below is
        // still taken. Samples of the bands not reached keep their old values.
        if (ends) break;
    }
    sections.samples = in.bitsConsumed() - mark;
}
