/*
 * Produces random but valid frames for stream versions 4 to 6 and wraps them into complete files.
 * RandomFramesV6::next picks coded channels, resolutions, scale factors and samples, mostly by
 * reading code books off random bits, so short codes come up most often. makeStreamFileV6 repeats
 * a cycle of next, writeFrameV6 and account: the writer updates the references that the next
 * frame's differences start from, and account adjusts the density so that frame sizes approach the
 * target. streamFileV6 then adds the header.
 */
#include "tools/writer/random_frames_v6.h"

#include <algorithm>
#include <cmath>

#include "decoder/code_tables.h"
#include "tools/writer/stream_writer.h"

namespace qvawriter {

namespace {

// The sample books' prefix lookup with each symbol's length beside it, so the hot loop
// finds both in one load: entry = symbol | length << 8.
struct PrefixTable {
    std::vector<uint16_t> entries;
    // Number of bits that index entries; codes shorter than this fill several entries.
    uint32_t maxLength = 0;
    int32_t offset = 0;
};

// Built once, on the first call. Table 0 stays empty because resolution 0 has no book, so it must
// not be used for a lookup.
const PrefixTable* sampleTables() {
    static const std::vector<PrefixTable> tables = [] {
        std::vector<PrefixTable> out(8);
        for (int r = 1; r <= 7; ++r) {
            const CodeBook& book = *codeBooksV6().quant[r];
            PrefixTable& t = out[static_cast<size_t>(r)];
            t.maxLength = book.maxLength;
            t.offset = book.offset;
            for (const uint8_t symbol : book.symbolOfPrefix) {
                t.entries.push_back(static_cast<uint16_t>(symbol | book.length[symbol] << 8));
            }
        }
        return out;
    }();
    return tables.data();
}

// Symbols drawn with probability 2^-length: codes read off random bits.
void drawRun(RandomBits& bits, int32_t resolution, int32_t* out, int count) {
    const PrefixTable& t = sampleTables()[resolution];
    bits.decodeRun(t.entries.data(), t.maxLength, t.offset, out, count);
}

// Looks at maxLength bits but uses up only the code's own length, leaving the rest for the next
// draw. The result is the raw symbol; a caller that wants a signed value subtracts the book's
// offset.
int32_t draw(RandomBits& bits, const CodeBook& book) {
    const uint8_t symbol = book.symbolOfPrefix[bits.peek(book.maxLength)];
    bits.skip(book.length[symbol]);
    return symbol;
}

}  // namespace

void RandomBits::decodeRun(const uint16_t* entries, uint32_t maxLength, int32_t offset,
                           int32_t* out, int count) {
    // The loop works on local copies of the pool, which must be stored back at the end or the next
    // draw would repeat these bits.
    uint64_t pool = pool_;
    uint32_t available = available_;
    for (int i = 0; i < count; ++i) {
        // The few bits left over are dropped rather than joined to the new word, which does no
        // harm as they are random.
        if (available < maxLength) {
            pool = rng_();
            available = 64;
        }
        // The next bits sit at the top of the pool. An entry of 0x0305 means symbol 5 with a 3-bit
        // code, so the pool moves on by 3 and 5 - offset is stored. maxLength must not be 0, since
        // a shift by 64 is undefined.
        const uint32_t entry = entries[pool >> (64 - maxLength)];
        pool <<= entry >> 8;
        available -= entry >> 8;
        out[i] = static_cast<int32_t>(entry & 0xFF) - offset;
    }
    pool_ = pool;
    available_ = available;
}

void RandomBits::uniformRun(uint32_t width, int32_t offset, int32_t* out, int count) {
    uint64_t pool = pool_;
    uint32_t available = available_;
    for (int i = 0; i < count; ++i) {
        if (available < width) {
            pool = rng_();
            available = 64;
        }
        // Gives -offset to 2^width - 1 - offset; width 7 and offset 63 give -63 to 64. The width
        // must lie in 1-63 to keep both shifts defined.
        out[i] = static_cast<int32_t>(pool >> (64 - width)) - offset;
        pool <<= width;
        available -= width;
    }
    pool_ = pool;
    available_ = available;
}

RandomFramesV6::RandomFramesV6(uint64_t seed, const StreamParamsV6& params, double bitsPerFrame)
    : bits_(seed), params_(params), target_(std::max(bitsPerFrame, 1.0)) {
    for (int b = 0; b < kBandsV6; ++b) {
        // Higher bands are coded less often: the weight is 1 at band 0, about 0.37 at band 7 and
        // 0.012 at band 31.
        codedWeight_[b] = std::exp(-b / 7.0);
        loudWeight_[b] = 0.3 * std::exp(-b / 5.0);
    }
}

bool RandomFramesV6::channelCoded(int band) {
    return bits_.chance(std::min(0.97, density_ * codedWeight_[band]));
}

// Called for coded channels only, so it never returns 0, and it keeps to the resolutions that
// resolutionAllowedV6 accepts for the band.
int32_t RandomFramesV6::drawResolution(int band) {
    if (bits_.chance(std::min(0.9, density_ * loudWeight_[band]))) {
        if (band <= 10) {
            static constexpr int32_t kDirect[8] = {8, 9, 10, 11, 12, 13, 14, 17};
            if (bits_.chance(std::min(0.9, 0.08 * density_))) return kDirect[bits_.take(3)];
            // Gives 3 to 7; as 256 is not a multiple of 5, 3 comes up very slightly more often.
            return 3 + static_cast<int32_t>(bits_.take(8) % 5);
        }
        if (band <= 22) return bits_.chance(0.05) ? 17 : 3 + static_cast<int32_t>(bits_.take(2));
        return bits_.chance(0.1) ? 17 : 2;
    }
    const CodeBook& s = *codeBooksV6().region[regionOfBandV6(band)];
    const int32_t top = topRegionSymbolV6(band);
    for (;;) {
        const int32_t symbol = draw(bits_, s);
        // Symbol 0 would mean an uncoded channel, which channelCoded has already ruled out, so it
        // is drawn again.
        if (symbol == 0) continue;
        if (symbol != top) return symbol;
        // Region C gives its top symbol an eighth of all draws; a real encoder spends 16-bit
        // samples on high bands far more rarely, so most such draws are redrawn.
        if (bits_.take(3) == 0) return 17;
    }
}

void RandomFramesV6::drawChannel(int32_t resolution, int32_t reference, int32_t& pattern,
                                 int32_t& flag, int32_t (&index)[3],
                                 int32_t (&samples)[kSamplesV6]) {
    const CodeBooksV6& all = codeBooksV6();
    const int32_t bundle = draw(bits_, *all.bundle);
    // The bundle holds the pattern above the flag bit: 5 means pattern 2 with differences.
    pattern = bundle >> 1;
    // A reference outside 0-63 (only from a hand-made earlier frame) cannot start a chain
    // that stays in range, so such a channel goes plain.
    flag = reference >= 0 && reference <= 63 ? bundle & 1 : 0;

    const int count = pattern == 0 ? 3 : pattern == 3 ? 1 : 2;
    int32_t values[3];
    int32_t previous = reference;
    for (int i = 0; i < count; ++i) {
        if (flag == 1) {
            int32_t d = draw(bits_, *all.scfDelta) - all.scfDelta->offset;
            // Turning the step round always lands in range, as steps are at most 6 and the range
            // is 64 wide: from 61, +6 would reach 67, so the index becomes 55.
            if (previous + d < 0 || previous + d > 63) d = -d;
            previous += d;
        } else {
            previous = static_cast<int32_t>(bits_.take(6));
        }
        values[i] = previous;
    }
    // Spreads the drawn values over the three indices as the pattern demands; writeFrameV6 refuses
    // a frame whose indices contradict it.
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

    if (resolution <= 7) {
        drawRun(bits_, resolution, samples, kSamplesV6);
    } else {
        bits_.uniformRun(static_cast<uint32_t>(directBits[resolution]), directOffset[resolution],
                         samples, kSamplesV6);
    }
}

// Reads the references but does not advance them, so the frame has to go through writeFrameV6 with
// the same state before the next call.
void RandomFramesV6::next(FrameV6& frame, const EncoderStateV6& state) {
    frame = FrameV6{};
    for (int b = 0; b <= params_.maxBand; ++b) {
        if (params_.msUsed) frame.msFlag[b] = static_cast<int32_t>(bits_.take(1));
        if (channelCoded(b)) {
            frame.resolutionL[b] = drawResolution(b);
            drawChannel(frame.resolutionL[b], state.scfReferenceL[b], frame.scfSelectL[b],
                        frame.dscfFlagL[b], frame.scfIndexL[b], frame.samplesL[b]);
        }
        if (channelCoded(b)) {
            frame.resolutionR[b] = drawResolution(b);
            drawChannel(frame.resolutionR[b], state.scfReferenceR[b], frame.scfSelectR[b],
                        frame.dscfFlagR[b], frame.scfIndexR[b], frame.samplesR[b]);
        }
    }
}

void RandomFramesV6::account(uint64_t frameBits) {
    // A gentle multiplicative step: the long-run average settles on the target without the
    // density swinging from frame to frame.
    const double ratio = target_ / std::max<double>(static_cast<double>(frameBits), 1.0);
    // A frame twice the target gives 0.5^0.25, about 0.84, so the density drops by 16 percent. The
    // limits take effect when a frame is more than about 2.4 times too large or too small.
    density_ *= std::clamp(std::pow(ratio, 0.25), 0.8, 1.25);
    // The lower bound also keeps the density above zero, from which multiplying could not bring it
    // back.
    density_ = std::clamp(density_, 0.01, 50.0);
}

std::vector<uint8_t> makeStreamFileV6(const StreamFileV6Options& options,
                                      std::vector<FrameV6>* descriptions) {
    if (options.version < 4 || options.version > 6) return {};
    if (options.maxBand < 0 || options.maxBand >= kBandsV6) return {};
    const StreamParamsV6 params{options.maxBand, options.msUsed};
    const double target = frameBitsForKbps(options.kbps);
    RandomFramesV6 source(options.seed, params, target);
    EncoderStateV6 state;
    FrameV6 frame;
    BitWriter bits;
    bits.reserveBits(static_cast<uint64_t>(options.frames * std::max(target, 64.0) * 1.2));
    if (descriptions != nullptr) descriptions->reserve(descriptions->size() + options.frames);
    // Counts from 1, so a brokenFrame of 0 breaks none.
    for (uint32_t i = 1; i <= options.frames; ++i) {
        source.next(frame, state);
        FrameWriteOptionsV6 write;
        if (i == options.brokenFrame) write.lengthDelta = 1;
        const uint64_t before = bits.bitCount();
        // A refused frame gives an empty file, though descriptions keeps the frames already added.
        if (!writeFrameV6(bits, frame, params, state, write)) return {};
        source.account(bits.bitCount() - before);
        if (descriptions != nullptr) descriptions->push_back(frame);
    }
    return streamFileV6(options.version, params, options.frames, bits);
}

std::vector<uint8_t> streamFileV6(uint32_t version, const StreamParamsV6& params,
                                  uint32_t frameCount, const BitWriter& frameBits) {
    StreamLayout layout;
    layout.kind = HeaderKind::kOld;
    layout.old.streamVersion = version;
    layout.old.maxBand = static_cast<uint32_t>(params.maxBand);
    layout.old.msUsed = params.msUsed ? 1 : 0;
    // Versions below 6 store one more than the number of frames: 100 frames give 101, but 100 in
    // version 6.
    layout.old.frameCountField = version < 6 ? frameCount + 1 : frameCount;
    layout.padToBytes = 32;
    return buildStreamFile(layout, frameBits);
}

}  // namespace qvawriter
