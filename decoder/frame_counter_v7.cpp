// Counting parse of stream version 7: the four stages of the frame body, reading only what
// decides how many bits follow.

#include <array>

#include "decoder/count_reader.h"
#include "decoder/count_tables.h"
#include "decoder/frame_counter.h"
#include "decoder/group_reader.h"

namespace {

using namespace formatv7;

// The cache holds the code's index bits.
int32_t readResolution(CountReader& in, const CountTables& t, int32_t previous) {
    const int32_t d = in.decodeValueInCache(t.v7ResolutionDelta);
    return d == kResolutionEscape ? static_cast<int32_t>(in.readBits(kResolutionEscapeBits))
                                  : previous + d;
}

// A frame's sample stage, one Huffman-coded channel's run at a time.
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

template <bool kSections>
[[gnu::flatten]] uint32_t FrameCounter::countV7(const uint32_t* words, uint32_t bit,
                                                uint32_t* lengthField, FrameSections* s) const {
    const CountTables& t = tables_;
    CountReader in(words, bit);
    int32_t resolution[2 * kBands];
    *lengthField = in.readBits(kLengthFieldBits);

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

    // One pattern per coded channel, in band order: one run, worth the index codes they call
    // for. (No channel above lastCodedBand is coded.)
    const uint32_t indexCodes =
        codedChannels != 0 ? in.skipWeighted(t.v7ScfPatterns, codedChannels) : 0;
    if constexpr (kSections) {
        s->patterns = in.bitsRead() - mark;
        mark = in.bitsRead();
    }

    // The indices' values steer nothing: all the index codes of the frame are one run.
    if (indexCodes != 0) in.skipSymbols(t.v7ScfIndex, indexCodes);
    if constexpr (kSections) s->indices = in.bitsRead() - mark;

    SampleStage samples;
    samples.in = &in;
    samples.resolution = resolution;
    samples.channels = 2 * (lastCodedBand + 1);
    samples.start = in.bitsRead();
    samples.bandStart = samples.start;
    if (samples.template nextRun<kSections>(t, s)) {
        while (!in.advanceRun(*samples.run, samples.left) ||
               samples.template nextRun<kSections>(t, s)) {
        }
    }
    if constexpr (kSections) s->samples = in.bitsRead() - samples.start;
    return in.bitsRead();
}

namespace {

using groupcount::Lane;
using groupcount::Run;
using groupcount::windowAt;

// A difference code, or the escape and an absolute resolution: a select, not a branch, since
// escapes come at random. `window` holds the code's bits and moves past them.
int32_t resolutionAt(const ValueTable& table, uint64_t& window, uint32_t& bits, int32_t previous) {
    const uint16_t entry = table.entries[window >> (64 - ValueTable::kIndexBits)];
    const uint32_t length = ValueTable::length(entry);
    const int32_t d = ValueTable::value(entry);
    window <<= length;
    const int32_t escape = 0 - static_cast<int32_t>(d == kResolutionEscape);  // all ones or none
    const auto plain = static_cast<int32_t>(window >> (64 - kResolutionEscapeBits));
    const uint32_t escapeBits = kResolutionEscapeBits & static_cast<uint32_t>(escape);
    window <<= escapeBits;
    bits += length + escapeBits;
    return (plain & escape) | ((previous + d) & ~escape);
}

// What a channel's samples are by resolution: Huffman codes (1 to 7) a run, its skip still
// to be filled in; plain values (8 to 17) plain bits; the rest nothing (the entry of 0).
struct SampleKinds {
    Run run[kTopResolution + 1];
    uint32_t isRun[kTopResolution + 1];  // 1 for a run, else 0
    uint32_t plainBits[kTopResolution + 1];
};

// The sample runs of a frame whose resolutions (by channel, 2 x band + side) are known, up to
// `channels`; returns the run after the last, where the plain bits since it are `pending`.
Run* sampleRuns(const int32_t* resolution, int channels, const SampleKinds& kinds, Run* next,
                uint32_t& pending) {
    uint32_t plain = 0;
    for (int c = 0; c < channels; ++c) {
        const int32_t r = resolution[c];
        if (endsSampleStage(r)) break;
        // OPT: selects, not branches: the kinds come at random.
        const auto known =
            static_cast<uint32_t>(r) <= kTopResolution ? static_cast<uint32_t>(r) : 0;
        *next = kinds.run[known];
        next->skip = plain;
        const uint32_t run = kinds.isRun[known];
        next += run;
        plain = (plain & (run - 1)) + kinds.plainBits[known];
    }
    pending = plain;
    return next;
}

// Makes version-7 frames ready for the lanes, kGroup at a time: their resolutions band by band
// side by side (every frame has the same bands), then each frame's patterns.
class ReadyV7 {
  public:
    static constexpr int kLanes = static_cast<int>(FrameCounter::kGroup);
    // One run per Huffman-coded channel, and the end.
    static constexpr int kMaxRuns = 2 * kBands + 1;

    ReadyV7(const CountTables& t, const uint32_t* words, const uint32_t* startBit,
            uint32_t* lengthField, bool msUsed, int32_t maxBand)
        : t_(t),
          words_(words),
          startBit_(startBit),
          lengthField_(lengthField),
          msUsed_(msUsed),
          msBit_(msUsed ? 1 : 0),
          maxBand_(maxBand) {
        for (int r = 0; r < 8; ++r)
            quant_[r] =
                static_cast<uint32_t>(reinterpret_cast<const char*>(&t.v7Quant[0][r]) - base());
        for (int32_t r = 0; r <= kTopResolution; ++r) {
            const bool run = huffmanCoded(r);
            kinds_.run[r] = Run{0, run ? kSymbolsPerChannel[r] : 0, quant_[run ? r : 0], 0};
            kinds_.isRun[r] = run ? 1 : 0;
            kinds_.plainBits[r] =
                directCoded(r) ? kSamplesPerBand * static_cast<uint32_t>(directBits[r]) : 0;
        }
    }

    const char* base() const { return reinterpret_cast<const char*>(&t_); }
    const CountTable* noBits() const { return &t_.noBits; }

    void operator()(uint32_t first, uint32_t count, const uint32_t* slots,
                    groupcount::ReadyFrame* out) {
        int32_t resolution[kLanes][2 * kBands];
        uint32_t position[kLanes];
        uint32_t codedChannels[kLanes];
        int32_t lastCodedBand[kLanes];
        // Lanes past `count` read the first frame again.
        for (int f = 0; f < kLanes; ++f) {
            const bool counted = static_cast<uint32_t>(f) < count;
            const uint32_t frame = first + (counted ? f : 0);
            const uint32_t start = startBit_[frame];
            uint64_t window = windowAt(words_, start);
            lengthField_[frame] = static_cast<uint32_t>(window >> (64 - kLengthFieldBits));
            window <<= kLengthFieldBits;
            const auto left = static_cast<int32_t>(window >> (64 - kBand0ResolutionBits));
            window <<= kBand0ResolutionBits;
            const auto right = static_cast<int32_t>(window >> (64 - kBand0ResolutionBits));
            const bool coded = left != 0 || right != 0;
            position[f] = start + kLengthFieldBits + 2 * kBand0ResolutionBits + (msUsed_ && coded);
            resolution[f][0] = left;
            resolution[f][1] = right;
            codedChannels[f] = (left != 0) + (right != 0);
            lastCodedBand[f] = 0;
        }
        // OPT: every frame has the same bands, so their resolutions are read band by band side
        // by side, each band's two codes and flag from one read.
        for (int b = 1; b <= maxBand_; ++b) {
#pragma GCC unroll 8
            for (int f = 0; f < kLanes; ++f) {
                uint64_t window = windowAt(words_, position[f]);
                uint32_t taken = 0;
                const int32_t left =
                    resolutionAt(t_.v7ResolutionDelta, window, taken, resolution[f][2 * b - 2]);
                const int32_t right =
                    resolutionAt(t_.v7ResolutionDelta, window, taken, resolution[f][2 * b - 1]);
                // OPT: masks, not branches, wherever the bits decide.
                const int32_t coded = 0 - static_cast<int32_t>((left | right) != 0);
                position[f] += taken + (msBit_ & static_cast<uint32_t>(coded));
                resolution[f][2 * b] = left;
                resolution[f][2 * b + 1] = right;
                codedChannels[f] += (left != 0) + (right != 0);
                lastCodedBand[f] = (b & coded) | (lastCodedBand[f] & ~coded);
            }
        }

        for (uint32_t f = 0; f < count; ++f) {
            // One pattern per coded channel: a short run, worth the index codes it calls for.
            uint32_t indexCodes = 0;
            if (codedChannels[f] != 0) {
                CountReader in(words_ + position[f] / 32, position[f] % 32);
                indexCodes = in.skipWeighted(t_.v7ScfPatterns, codedChannels[f]);
                position[f] += in.bitsRead();
            }
            uint32_t pending = 0;
            Run* const last = sampleRuns(resolution[f], 2 * (lastCodedBand[f] + 1), kinds_,
                                         runs_[slots[f]], pending);
            // No samples in either set; and the select bit the move to it takes is not there.
            *last = Run{pending - 1, groupcount::kDoneCount, quant_[0], 0};
            // All the frame's index codes are its first run.
            out[f] =
                groupcount::ReadyFrame{first + f,      slots[f],        position[f], indexCodes,
                                       &t_.v7ScfIndex, runs_[slots[f]], last};
        }
    }

  private:
    const CountTables& t_;
    const uint32_t* words_;
    const uint32_t* startBit_;
    uint32_t* lengthField_;
    bool msUsed_;
    uint32_t msBit_;
    int32_t maxBand_;
    uint32_t quant_[8];
    SampleKinds kinds_;
    Run runs_[2 * kLanes][kMaxRuns];
};

}  // namespace

void FrameCounter::countFramesV7(const uint32_t* words, const uint32_t startBit[], uint32_t frames,
                                 uint32_t bits[], uint32_t lengthField[]) const {
    ReadyV7 ready(tables_, words, startBit, lengthField, msUsed_, maxBand_);
    groupcount::countFramesBy<ReadyV7::kLanes, true, false>(words, frames, startBit, bits, ready,
                                                            sizeof tables_.v7Quant[0]);
}

template uint32_t FrameCounter::countV7<false>(const uint32_t*, uint32_t, uint32_t*,
                                               FrameSections*) const;
template uint32_t FrameCounter::countV7<true>(const uint32_t*, uint32_t, uint32_t*,
                                              FrameSections*) const;
