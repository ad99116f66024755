/*
 * Turns a FrameV7 description into the bits of one frame: a 20-bit length, then resolutions,
 * scale-factor patterns, scale-factor indices and samples, each stage going band by band with left
 * before right. writeFrameV7 lets a FrameEncoder build the body in state.scratch, because the
 * length comes first in the output and is known only once the body is complete. The encoder works
 * on its own copy of the scale-factor references and only lists the noise channels it meets. After
 * the last check has passed, writeFrameV7 appends the bits, stores the references and runs the
 * noise generator, so a refused frame leaves the output, the references and the noise registers as
 * they were.
 */
#include "tools/writer/frame_writer_v7.h"

#include <cstring>

#include "decoder/code_tables.h"
#include "tools/writer/code_books.h"

namespace qvawriter {

namespace {

constexpr int32_t kResolutionEscape = 4;
constexpr int32_t kScfEscape = 8;

// XORs the bits of v together, giving 1 for an odd number of set bits: 0x61 has three and gives 1.
constexpr uint8_t parityOf(uint32_t v) {
    uint8_t p = 0;
    for (; v != 0; v >>= 1)
        p ^= static_cast<uint8_t>(v & 1);
    return p;
}

// One channel's view into the caller's FrameV7, so the stages can loop over left and right. The
// pointers own nothing, and writing through samples changes the frame itself.
struct Channel {
    int32_t* resolution;
    int32_t* scfSelect;
    int32_t (*scfIndex)[3];
    int32_t* codebook;
    int32_t (*samples)[kSamplesV7];
    bool* escapeResolution;
    bool (*escapeScf)[3];
};

// One frame's encoding; fails with the first reason found.
class FrameEncoder {
  public:
    FrameEncoder(BitWriter& w, FrameV7& f, const StreamParamsV7& p, const EncoderStateV7& s)
        : w_(w), f_(f), p_(p), books_(codeBooksV7()) {
        channels_[0] = {f.resolutionL, f.scfSelectL,        f.scfIndexL, f.codebookL,
                        f.samplesL,    f.escapeResolutionL, f.escapeScfL};
        channels_[1] = {f.resolutionR, f.scfSelectR,        f.scfIndexR, f.codebookR,
                        f.samplesR,    f.escapeResolutionR, f.escapeScfR};
        // Working copies: the index stage overwrites them band by band, and the state must keep
        // the old values if a later stage refuses the frame.
        std::memcpy(references_[0], s.scfReferenceL, sizeof references_[0]);
        std::memcpy(references_[1], s.scfReferenceR, sizeof references_[1]);
    }

    const char* encode() {
        // Band 0 is left out of the search because 0 is already the starting value: the later
        // stages run up to and including lastCodedBand_, so they visit band 0 even when nothing is
        // coded. Negative resolutions count as coded here.
        lastCodedBand_ = 0;
        for (int b = 1; b <= p_.maxBand; ++b) {
            if (coded(b)) lastCodedBand_ = b;
        }
        uint64_t mark = w_.bitCount();
        // Stores the bits written since the previous mark and moves the mark, so it has to run
        // right after each stage, before the next one writes.
        const auto section = [&](uint32_t& bits) {
            bits = static_cast<uint32_t>(w_.bitCount() - mark);
            mark = w_.bitCount();
        };
        const bool resolutionsDone = resolutionStage();
        section(sections_.resolutions);
        // A requested stop leaves error_ null, so the caller takes the shortened body as a
        // success; only fail() sets a reason.
        if (!resolutionsDone || stopped_) return error_;
        const bool patternsDone = scfSelectStage();
        section(sections_.patterns);
        if (!patternsDone || stopped_) return error_;
        const bool indicesDone = scfIndexStage();
        section(sections_.indices);
        if (!indicesDone || stopped_) return error_;
        sampleStage();
        section(sections_.samples);
        return error_;
    }

    const WrittenSections& sections() const { return sections_; }

    int32_t lastCodedBand() const { return lastCodedBand_; }
    const int32_t (&references(int ch) const)[kBandsV7] { return references_[ch]; }
    // Noise channels in the order the decoder draws their values.
    int noiseCount() const { return noiseCount_; }
    int32_t* noiseChannel(int i) const { return noise_[i]; }

  private:
    bool coded(int b) const { return f_.resolutionL[b] != 0 || f_.resolutionR[b] != 0; }

    // Returns false so that a stage can fail in one statement. The reasons passed in are string
    // literals, so the pointer stays valid in the result after the encoder is gone.
    bool fail(const char* why) {
        error_ = why;
        return false;
    }

    // True when the description asks to stop after band b of `stage` (b = -1: before it).
    bool stopAfter(int stage, int b) {
        // Once set, stopped_ stays set, which is how encode() learns that the stage ended early
        // although it returned true.
        if (f_.stopStage == stage && f_.stopBand == b) stopped_ = true;
        return stopped_;
    }

    bool resolutionStage() {
        if (stopAfter(1, -1)) return true;
        for (int b = 0; b <= p_.maxBand; ++b) {
            for (const Channel& c : channels_) {
                const int64_t r = c.resolution[b];
                if (b == 0) {
                    if (r < 0 || r > 15) return fail("band-0 resolution outside 0..15");
                    w_.writeBits(static_cast<uint32_t>(r), 4);
                    continue;
                }
                // The difference is taken in 64 bits so that extreme values in the description
                // cannot overflow. After 10, a resolution of 13 goes out as delta 3, while 14
                // would need delta 4, which is the escape symbol, so it is written as the escape
                // plus four plain bits.
                const int64_t d = r - c.resolution[b - 1];
                if (!c.escapeResolution[b] && d >= -5 && d <= 3) {
                    books_.resolutionDelta->write(w_, static_cast<int32_t>(d));
                } else if (r >= 0 && r <= 15) {
                    books_.resolutionDelta->write(w_, kResolutionEscape);
                    w_.writeBits(static_cast<uint32_t>(r), 4);
                } else {
                    return fail("resolution neither a delta of -5..3 nor an escape to 0..15");
                }
            }
            // One bit serves both channels, so it follows the pair, and a band with neither
            // channel coded has none.
            if (p_.msUsed != 0 && coded(b)) {
                if (f_.msFlag[b] != 0 && f_.msFlag[b] != 1) return fail("msFlag not 0 or 1");
                w_.writeBits(static_cast<uint32_t>(f_.msFlag[b]), 1);
            }
            if (stopAfter(1, b)) return true;
        }
        return true;
    }

    bool scfSelectStage() {
        if (stopAfter(2, -1)) return true;
        for (int b = 0; b <= lastCodedBand_; ++b) {
            for (const Channel& c : channels_) {
                if (c.resolution[b] == 0) continue;
                const int32_t pattern = c.scfSelect[b];
                if (pattern < 0 || pattern > 3) return fail("scale-factor pattern outside 0..3");
                books_.scfSelect->write(w_, pattern);
            }
            if (stopAfter(2, b)) return true;
        }
        return true;
    }

    bool writeScfIndex(int32_t value, int32_t previous, bool escape) {
        // After 40, the value 47 is delta 7; 48 would be 8, the escape symbol, so it goes out as
        // the escape and six plain bits. A delta may lead outside 0-63, for instance from 60 to
        // 65, but an escape cannot.
        const int64_t d = int64_t{value} - previous;
        if (!escape && d >= -7 && d <= 7) {
            books_.scfDelta->write(w_, static_cast<int32_t>(d));
        } else if (value >= 0 && value <= 63) {
            books_.scfDelta->write(w_, kScfEscape);
            w_.writeBits(static_cast<uint32_t>(value), 6);
        } else {
            return fail("scale-factor index neither a delta of -7..7 nor an escape to 0..63");
        }
        return true;
    }

    bool scfIndexStage() {
        if (stopAfter(3, -1)) return true;
        for (int b = 0; b <= lastCodedBand_; ++b) {
            for (int ch = 0; ch < 2; ++ch) {
                const Channel& c = channels_[ch];
                if (c.resolution[b] == 0) continue;
                const int32_t* i = c.scfIndex[b];
                const bool* esc = c.escapeScf[b];
                // Bound to the working copy, so the assignment after the switch carries over to
                // writeFrameV7. The first index is coded against it, later ones against the index
                // before them.
                int32_t& reference = references_[ch][b];
                switch (c.scfSelect[b]) {
                    case 0:
                        if (!writeScfIndex(i[0], reference, esc[0]) ||
                            !writeScfIndex(i[1], i[0], esc[1]) ||
                            !writeScfIndex(i[2], i[1], esc[2])) {
                            return false;
                        }
                        break;
                    case 1:
                        if (i[2] != i[1]) return fail("pattern 1 needs index 2 = index 1");
                        if (!writeScfIndex(i[0], reference, esc[0]) ||
                            !writeScfIndex(i[1], i[0], esc[1])) {
                            return false;
                        }
                        break;
                    case 2:
                        if (i[1] != i[0]) return fail("pattern 2 needs index 1 = index 0");
                        if (!writeScfIndex(i[0], reference, esc[0]) ||
                            !writeScfIndex(i[2], i[1], esc[2])) {
                            return false;
                        }
                        break;
                    // This can only be pattern 3, since scfSelectStage has refused values outside
                    // 0-3 for the same bands and channels.
                    default:
                        if (i[1] != i[0] || i[2] != i[0]) {
                            return fail("pattern 3 needs all three indices equal");
                        }
                        if (!writeScfIndex(i[0], reference, esc[0])) return false;
                        break;
                }
                // Right for every pattern, because the checks above made the copied indices equal
                // to their source.
                reference = i[2];
            }
            if (stopAfter(3, b)) return true;
        }
        return true;
    }

    bool writeSamples(const Channel& c, int b) {
        const int32_t r = c.resolution[b];
        const int32_t* s = c.samples[b];
        if (r == -1) {
            // Only remembered here, since drawing the values now would advance the generator for a
            // frame that may still be refused. Each channel of a band is visited at most once, so
            // two entries per band are enough.
            noise_[noiseCount_++] = c.samples[b];
            return true;
        }
        if (r <= 0) return true;  // 0 and -17..-2: nothing
        if (r >= 8) {
            // The largest value of r - 1 bits. Resolution 8 gives 127, so with an offset of 63 the
            // samples -63 to 64 map to 0 to 127.
            const int64_t top = (int64_t{1} << (r - 1)) - 1;
            const auto width = static_cast<uint32_t>(directBits[r]);
            for (int i = 0; i < kSamplesV7; ++i) {
                const int64_t raw = int64_t{s[i]} + directOffset[r];
                if (raw < 0 || raw > top)
                    return fail("plain sample outside its resolution's range");
                w_.writeBits(static_cast<uint32_t>(raw), width);
            }
            return true;
        }
        const int32_t cb = c.codebook[b];
        // Has to come before the lookup below, which uses the bit as an array index.
        if (cb != 0 && cb != 1) return fail("codebook bit not 0 or 1");
        w_.writeBits(static_cast<uint32_t>(cb), 1);
        const CodeBook& book = *books_.quant[cb][r];
        if (r == 1) {
            for (int i = 0; i < kSamplesV7; i += 3) {
                if (s[i] < -1 || s[i] > 1 || s[i + 1] < -1 || s[i + 1] > 1 || s[i + 2] < -1 ||
                    s[i + 2] > 1) {
                    return fail("resolution-1 sample outside -1..1");
                }
                // Three samples become the base-3 digits of one symbol, the first being the
                // lowest: -1, 0, 1 gives 0 + 3 + 18 = 21. The range check above keeps the symbol
                // within 0-26.
                book.write(w_, (s[i] + 1) + 3 * (s[i + 1] + 1) + 9 * (s[i + 2] + 1));
            }
        } else if (r == 2) {
            for (int i = 0; i < kSamplesV7; i += 2) {
                if (s[i] < -2 || s[i] > 2 || s[i + 1] < -2 || s[i + 1] > 2) {
                    return fail("resolution-2 sample outside -2..2");
                }
                // The same with two base-5 digits: -2, 2 gives 0 + 20 = 20, out of 0-24.
                book.write(w_, (s[i] + 2) + 5 * (s[i + 1] + 2));
            }
        } else {
            for (int i = 0; i < kSamplesV7; ++i) {
                if (!book.has(s[i])) return fail("Huffman-coded sample outside its table");
                book.write(w_, s[i]);
            }
        }
        return true;
    }

    void sampleStage() {
        if (stopAfter(4, -1)) return;
        for (int b = 0; b <= lastCodedBand_; ++b) {
            const uint64_t bandStart = w_.bitCount();
            const bool goesOn = bandSamples(b);
            // Recorded before the exit test so that a band where the stage ends still reports the
            // bits it wrote.
            sections_.bandSamples[b] = static_cast<uint32_t>(w_.bitCount() - bandStart);
            if (!goesOn || stopAfter(4, b)) return;
        }
    }

    // False where the stage ends within the band.
    bool bandSamples(int b) {
        // False covers two cases: an out-of-range resolution leaves error_ null and the frame is
        // still written, while a refused sample sets it.
        for (const Channel& c : channels_) {
            // Out-of-range resolutions end the decoder's parse here.
            if (c.resolution[b] < -17 || c.resolution[b] > 17) return false;
            if (!writeSamples(c, b)) return false;
        }
        return true;
    }

    BitWriter& w_;
    FrameV7& f_;
    const StreamParamsV7& p_;
    const CodeBooksV7& books_;
    Channel channels_[2];
    int32_t references_[2][kBandsV7];
    int32_t lastCodedBand_ = 0;
    int32_t* noise_[2 * kBandsV7] = {};
    int noiseCount_ = 0;
    bool stopped_ = false;
    const char* error_ = nullptr;
    WrittenSections sections_;
};

}  // namespace

// Both parities are taken from the old registers before either one shifts; a moves right and takes
// its bit at the top, b moves left and takes its bit at the bottom. From a = 1 and b = 1 the
// registers become 0x80000000 and 2, and the result is 0x80000002.
uint32_t nextNoiseV7(uint32_t& a, uint32_t& b) {
    const uint32_t pB = parityOf((b >> 25) & 0x63);
    const uint32_t pA = parityOf(a & 0xF5);
    a = (pA << 31) | (a >> 1);
    b = (b << 1) | pB;
    return a ^ b;
}

FrameResultV7 writeFrameV7(BitWriter& out, FrameV7& frame, const StreamParamsV7& params,
                           EncoderStateV7& state) {
    FrameResultV7 result;
    // Checked first because the encoder uses every band up to maxBand as an index into arrays of
    // 32.
    if (params.maxBand < 0 || params.maxBand >= kBandsV7) {
        result.error = "maxBand outside 0..31";
        return result;
    }
    BitWriter& body = state.scratch;
    body.clear();
    FrameEncoder encoder(body, frame, params, state);
    if (const char* error = encoder.encode()) {
        result.error = error;
        return result;
    }
    uint64_t bits = body.bitCount();
    if (frame.bodyBitLimit >= 0 && static_cast<uint64_t>(frame.bodyBitLimit) < bits) {
        bits = static_cast<uint64_t>(frame.bodyBitLimit);
    }
    // The length describes the body after the cut, not the whole one: 1000 bits limited to 600
    // with a delta of 1 give 601.
    const int64_t length = static_cast<int64_t>(bits) + frame.lengthDelta;
    if (length < 0 || length > 0xFFFFF) {
        result.error = "length field outside 20 bits";
        return result;
    }

    out.writeBits(static_cast<uint32_t>(length), 20);
    out.appendPrefix(body, bits);
    // Holds the references of all indices encoded, even when bodyBitLimit cut some of their bits
    // off the output.
    std::memcpy(state.scfReferenceL, encoder.references(0), sizeof state.scfReferenceL);
    std::memcpy(state.scfReferenceR, encoder.references(1), sizeof state.scfReferenceR);
    // The registers run on from channel to channel and frame to frame, so the order of the list
    // and the 36 draws per channel decide every later value.
    for (int n = 0; n < encoder.noiseCount(); ++n) {
        int32_t* samples = encoder.noiseChannel(n);
        for (int i = 0; i < kSamplesV7; ++i) {
            const uint32_t v = nextNoiseV7(state.noiseRegisterA, state.noiseRegisterB);
            // The sum of the four bytes lies in 0-1020, so the sample lies in -510 to 510. The
            // word 0x80000002 gives 2 + 0 + 0 + 128 - 510 = -380.
            samples[i] = static_cast<int32_t>((v & 0xFF) + ((v >> 8) & 0xFF) + ((v >> 16) & 0xFF) +
                                              (v >> 24)) -
                         510;
        }
    }
    result.ok = true;
    result.error = "";
    result.bodyBits = static_cast<uint32_t>(bits);
    result.lengthField = static_cast<uint32_t>(length);
    result.lastCodedBand = encoder.lastCodedBand();
    result.sections = encoder.sections();
    return result;
}

}  // namespace qvawriter
