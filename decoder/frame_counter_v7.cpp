// Counting parse of stream version 7: the four stages of the frame body, reading only what
// decides how many bits follow.

#include "decoder/count_reader.h"
#include "decoder/count_tables.h"
#include "decoder/frame_counter.h"

namespace {

using namespace formatv7;

// The cache holds the code's index bits.
int32_t readResolution(CountReader& in, const CountTables& t, int32_t previous) {
    const int32_t d = in.decodeValueInCache(t.v7ResolutionDelta);
    return d == kResolutionEscape ? static_cast<int32_t>(in.readBits(kResolutionEscapeBits))
                                  : previous + d;
}

// A frame's sample stage, one Huffman-coded channel's run at a time, so that the runs of several
// frames can advance by turns.
struct SampleStage {
    CountReader* in;
    const int32_t* resolution;  // by channel, 2 x band + side
    int32_t channels;           // up to the last coded band's right channel
    int32_t channel = 0;        // the next to start
    uint32_t start = 0;         // of the stage
    uint32_t bandStart = 0;
    const CountTable* run = nullptr;
    uint32_t left = 0;  // symbols of the run to go

    // Moves on to the next channel whose samples are a run, past those that are plain or take
    // nothing. False when no channel is left or a resolution ends the parse.
    template <bool kSections>
    bool nextRun(const CountTables& t, FrameSections* sections) {
        for (; channel < channels; ++channel) {
            if constexpr (kSections) {
                if (channel % 2 == 0 && channel != 0) endBand(sections, channel / 2 - 1);
            }
            const int32_t r = resolution[channel];
            if (huffmanCoded(r)) {
                in->topUp();
                const uint32_t codebook = in->readBitsInCache(1);
                run = &t.v7Quant[codebook][r];
                left = kSymbolsPerChannel[r];
                ++channel;
                return true;
            }
            if (directCoded(r)) {
                in->skipBits(kSamplesPerBand * static_cast<uint32_t>(directBits[r]));
            } else if (endsSampleStage(r)) {
                // -1 is noise, 0 and -17 to -2 carry nothing: no bits either way.
                break;
            }
        }
        if constexpr (kSections) endBand(sections, (channel - (channel == channels)) / 2);
        channel = channels;
        return false;
    }

    void endBand(FrameSections* sections, int32_t band) {
        sections->bandSamples[band] = in->bitsRead() - bandStart;
        bandStart = in->bitsRead();
    }
};

}  // namespace

template <bool kSections, int kFrames>
[[gnu::flatten]] void FrameCounter::countV7(const uint32_t* const words[], const uint32_t bit[],
                                            uint32_t bits[], uint32_t lengthField[],
                                            FrameSections* const sections[]) const {
    const CountTables& t = tables_;
    // OPT: the stages before the samples go frame by frame; the sample runs, most of the time,
    // go by turns.
    CountReader readers[kFrames];
    int32_t resolutions[kFrames][2 * kBands];
    SampleStage samples[kFrames];
    for (int f = 0; f < kFrames; ++f) {
        readers[f] = CountReader(words[f], bit[f]);
        CountReader& in = readers[f];
        FrameSections* const s = sections[f];
        int32_t* const resolution = resolutions[f];
        lengthField[f] = in.readBits(kLengthFieldBits);

        int32_t lastCodedBand = 0;
        uint32_t codedChannels = 0;
        resolution[0] = static_cast<int32_t>(in.readBits(kBand0ResolutionBits));
        resolution[1] = static_cast<int32_t>(in.readBits(kBand0ResolutionBits));
        codedChannels += (resolution[0] != 0) + (resolution[1] != 0);
        if (msUsed_ && (resolution[0] != 0 || resolution[1] != 0)) in.skipBits(1);
        static_assert(ValueTable::kIndexBits + 13 <= 32, "two resolutions per top-up");
        for (int b = 1; b <= maxBand_; ++b) {
            // A band takes at most 2 x 13 bits and a flag, which one top-up holds.
            in.topUp();
            const int32_t left = readResolution(in, t, resolution[2 * b - 2]);
            const int32_t right = readResolution(in, t, resolution[2 * b - 1]);
            resolution[2 * b] = left;
            resolution[2 * b + 1] = right;
            codedChannels += (left != 0) + (right != 0);
            if (left != 0 || right != 0) {
                if (msUsed_) in.skipBits(1);
                lastCodedBand = b;
            }
        }
        uint32_t mark = in.bitsRead();
        if constexpr (kSections) {
            *s = FrameSections{};
            s->length = kLengthFieldBits;
            s->resolutions = mark - kLengthFieldBits;
            for (int b = 0; b <= maxBand_; ++b) {
                s->codedChannels[b] =
                    static_cast<uint8_t>((resolution[2 * b] != 0) + (resolution[2 * b + 1] != 0));
            }
        }

        // One pattern per coded channel, in band order: one run, worth the index codes they
        // call for. (No channel above lastCodedBand is coded.)
        const uint32_t indexCodes =
            codedChannels != 0 ? in.skipWeighted(t.v7ScfPatterns, codedChannels) : 0;
        if constexpr (kSections) {
            s->patterns = in.bitsRead() - mark;
            mark = in.bitsRead();
        }

        // The indices' values steer nothing: all the index codes of the frame are one run.
        if (indexCodes != 0) in.skipSymbols(t.v7ScfIndex, indexCodes);
        if constexpr (kSections) s->indices = in.bitsRead() - mark;

        samples[f].in = &in;
        samples[f].resolution = resolution;
        samples[f].channels = 2 * (lastCodedBand + 1);
        samples[f].start = in.bitsRead();
        samples[f].bandStart = samples[f].start;
    }

    uint32_t running = 0;  // frames with a run to go, one bit each
    for (int f = 0; f < kFrames; ++f) {
        if (samples[f].template nextRun<kSections>(t, sections[f])) running |= 1u << f;
    }
    while (running != 0) {
#pragma GCC unroll 4
        for (int f = 0; f < kFrames; ++f) {
            SampleStage& stage = samples[f];
            if ((running & (1u << f)) != 0 && readers[f].advanceRun(*stage.run, stage.left) &&
                !stage.template nextRun<kSections>(t, sections[f])) {
                running &= ~(1u << f);
            }
        }
    }
    for (int f = 0; f < kFrames; ++f) {
        if constexpr (kSections) sections[f]->samples = readers[f].bitsRead() - samples[f].start;
        bits[f] = readers[f].bitsRead();
    }
}

template void FrameCounter::countV7<false, 1>(const uint32_t* const[], const uint32_t[], uint32_t[],
                                              uint32_t[], FrameSections* const[]) const;
template void FrameCounter::countV7<true, 1>(const uint32_t* const[], const uint32_t[], uint32_t[],
                                             uint32_t[], FrameSections* const[]) const;
template void FrameCounter::countV7<false, 4>(const uint32_t* const[], const uint32_t[], uint32_t[],
                                              uint32_t[], FrameSections* const[]) const;
template void FrameCounter::countV7<true, 4>(const uint32_t* const[], const uint32_t[], uint32_t[],
                                             uint32_t[], FrameSections* const[]) const;
template void FrameCounter::countV7<false, 2>(const uint32_t* const[], const uint32_t[], uint32_t[],
                                              uint32_t[], FrameSections* const[]) const;
template void FrameCounter::countV7<true, 2>(const uint32_t* const[], const uint32_t[], uint32_t[],
                                             uint32_t[], FrameSections* const[]) const;
