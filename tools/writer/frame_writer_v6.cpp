/*
 * Writes one frame as a 20-bit length field and a body of resolutions, pattern bundles, scale
 * factors and samples. A measuring pass first checks the description and counts its bits without
 * output, so a refused frame leaves the writer and the state as they were. The body pass then
 * relies on those checks and repeats the same choices, which keeps the length field true to the
 * body. Last, the state takes over the scale-factor references that the next frame's differences
 * start from, so frames must be written in stream order with one state.
 */
#include "tools/writer/frame_writer_v6.h"

#include "decoder/code_tables.h"

namespace qvawriter {

namespace {

// Gathers codes in a 64-bit accumulator and hands them to the BitWriter 32 bits at a time:
// most codes are a few bits long, and one word write per 32 bits keeps big files cheap.
class PackedSink {
  public:
    // The writer is borrowed. Up to 31 bits can wait in the sink, so nothing else may write to the
    // same BitWriter until the sink is flushed or destroyed. Copying is disabled because two
    // copies would both flush the same waiting bits.
    explicit PackedSink(BitWriter& out) : out_(out) {}
    PackedSink(const PackedSink&) = delete;
    PackedSink& operator=(const PackedSink&) = delete;
    ~PackedSink() { flush(); }

    // n at most 32; value holds no bits above n.
    void writeBits(uint32_t value, uint32_t n) {
        // At most 31 bits wait here, so 32 more still fit in 64. With 30 waiting and n = 5, count_
        // becomes 35: the upper 32 go out and 3 stay. Bits already sent remain above them and are
        // dropped later by the casts.
        pending_ = pending_ << n | value;
        count_ += n;
        if (count_ >= 32) {
            count_ -= 32;
            out_.writeBits(static_cast<uint32_t>(pending_ >> count_), 32);
        }
    }
    // Bits taken so far, those still waiting included.
    uint64_t written() const { return out_.bitCount() + count_; }
    void flush() {
        // pending_ may still hold sent bits above count_; BitWriter::writeBits masks them off.
        if (count_ != 0) out_.writeBits(static_cast<uint32_t>(pending_), count_);
        count_ = 0;
    }

  private:
    BitWriter& out_;
    uint64_t pending_ = 0;  // the low count_ bits are waiting
    uint32_t count_ = 0;
};

bool isHuffman(int32_t r) {
    return r >= 1 && r <= 7;
}

// The values a pattern puts in the stream, in stream order; false when the three indices
// contradict the pattern.
bool patternValues(int32_t pattern, const int32_t (&index)[3], int32_t (&values)[3], int& count) {
    // Pattern 1 lets the third index repeat the second, pattern 2 the second repeat the first, and
    // pattern 3 uses one value for all three. Indices 10, 10, 12 under pattern 2 give the values
    // 10 and 12; 10, 11, 12 give false. Values and count are filled in before the comparison.
    switch (pattern) {
        case 0:
            values[0] = index[0];
            values[1] = index[1];
            values[2] = index[2];
            count = 3;
            return true;
        case 1:
            values[0] = index[0];
            values[1] = index[1];
            count = 2;
            return index[1] == index[2];
        case 2:
            values[0] = index[0];
            values[1] = index[2];
            count = 2;
            return index[0] == index[1];
        case 3:
            values[0] = index[0];
            count = 1;
            return index[0] == index[1] && index[1] == index[2];
        default:
            return false;
    }
}

// The decoder adds differences with 32-bit wrap, so the difference is taken the same way.
int32_t wrappedDifference(int32_t value, int32_t previous) {
    // Signed subtraction could overflow, which is undefined; unsigned subtraction wraps.
    return static_cast<int32_t>(static_cast<uint32_t>(value) - static_cast<uint32_t>(previous));
}

// Checks one channel of a band and returns the bits its bundle, scale factors and samples
// take (0 when uncoded), or -1 when the stream cannot carry it.
int64_t channelBits(const CodeBooksV6& book, int band, int32_t r, int32_t pattern, int32_t flag,
                    const int32_t (&index)[3], const int32_t (&samples)[kSamplesV6],
                    int32_t reference) {
    // This check comes first because r indexes the tables below.
    if (!resolutionAllowedV6(band, r)) return -1;
    // For an uncoded channel the pattern, flag, indices and samples are not looked at, so they may
    // hold anything.
    if (r == 0) return 0;
    if (flag != 0 && flag != 1) return -1;
    int32_t values[3];
    int count = 0;
    if (!patternValues(pattern, index, values, count)) return -1;
    // Pattern and flag share one symbol: pattern 3 with flag 1 is symbol 7.
    int64_t bits = book.bundle->length[pattern * 2 + flag];
    // The first difference is taken from the reference of an earlier frame, the later ones from
    // the value before. Reference 20 with values 22 and 19 gives the differences 2 and -3.
    int32_t previous = reference;
    for (int i = 0; i < count; ++i) {
        if (flag == 1) {
            const int32_t d = wrappedDifference(values[i], previous);
            // With flag 1 only the step size is limited; the range 0 to 63 belongs to the 6-bit
            // form below.
            if (d < -6 || d > 6) return -1;
            bits += book.scfDelta->lengthOf(d);
        } else {
            if (values[i] < 0 || values[i] > 63) return -1;
            bits += 6;
        }
        previous = values[i];
    }
    const int32_t low = -directOffset[r];
    if (isHuffman(r)) {
        // The pointer is moved to the entry for sample 0, so a negative sample can index it
        // directly. The range check in the loop must come before that access.
        const uint32_t* length = book.quant[r]->length + directOffset[r];
        for (int i = 0; i < kSamplesV6; ++i) {
            if (samples[i] < low || samples[i] > directOffset[r]) return -1;
            bits += length[samples[i]];
        }
        return bits;
    }
    // Directly coded samples reach one step further up than down: an offset of 127 would allow
    // -127 to 128, which becomes 0 to 255 once writeBody adds the offset.
    const int32_t high = directOffset[r] + 1;
    for (int i = 0; i < kSamplesV6; ++i) {
        if (samples[i] < low || samples[i] > high) return -1;
    }
    // Direct samples have a fixed width, so their cost is a product and needs no table of lengths.
    return bits + int64_t{kSamplesV6} * directBits[r];
}

// The body length of a description, or -1 when it cannot be written.
int64_t measureBody(const FrameV6& f, const StreamParamsV6& params, const EncoderStateV6& state) {
    // The per-band arrays are indexed up to maxBand, so it is checked before anything else.
    if (params.maxBand < 0 || params.maxBand >= kBandsV6) return -1;
    const CodeBooksV6& book = codeBooksV6();
    int64_t bits = 0;
    for (int b = 0; b <= params.maxBand; ++b) {
        if (params.msUsed) {
            if (f.msFlag[b] != 0 && f.msFlag[b] != 1) return -1;
            bits += 1;
        }
        const int64_t left = channelBits(book, b, f.resolutionL[b], f.scfSelectL[b], f.dscfFlagL[b],
                                         f.scfIndexL[b], f.samplesL[b], state.scfReferenceL[b]);
        const int64_t right =
            channelBits(book, b, f.resolutionR[b], f.scfSelectR[b], f.dscfFlagR[b], f.scfIndexR[b],
                        f.samplesR[b], state.scfReferenceR[b]);
        // Must come before the region lookup, which uses the resolutions as table indices without
        // a check of its own.
        if (left < 0 || right < 0) return -1;
        const CodeBook& region = *book.region[regionOfBandV6(b)];
        const int32_t top = topRegionSymbolV6(b);
        // Resolution 17 is sent as the top symbol of the band's region book. writeBody makes the
        // same replacement; if only one of them did, the length field would not match the body.
        bits += region.lengthOf(f.resolutionL[b] == 17 ? top : f.resolutionL[b]);
        bits += region.lengthOf(f.resolutionR[b] == 17 ? top : f.resolutionR[b]);
        bits += left + right;
    }
    return bits;
}

// Bands after the last coded one add nothing to the later passes, so those stop here. With no
// coded band the result is 0, and band 0 is then visited without writing anything.
int lastCodedBand(const FrameV6& f, const StreamParamsV6& params) {
    int last = 0;
    for (int b = 0; b <= params.maxBand; ++b) {
        if (f.resolutionL[b] != 0 || f.resolutionR[b] != 0) last = b;
    }
    return last;
}

// Does the work of CodeBook::write for any sink. There is no range check, so the value must have
// passed measureBody.
template <class Sink>
void put(Sink& out, const CodeBook& book, int32_t value) {
    const auto i = static_cast<uint32_t>(value + book.offset);
    out.writeBits(book.code[i], book.length[i]);
}

// Follows the same steps as the scale-factor loop in channelBits. The result of patternValues can
// be ignored because a contradictory pattern was refused during measuring.
template <class Sink>
void writeScaleFactors(Sink& out, const CodeBooksV6& book, int32_t pattern, int32_t flag,
                       const int32_t (&index)[3], int32_t reference) {
    int32_t values[3];
    int count = 0;
    patternValues(pattern, index, values, count);
    int32_t previous = reference;
    for (int i = 0; i < count; ++i) {
        if (flag == 1) {
            put(out, *book.scfDelta, wrappedDifference(values[i], previous));
        } else {
            out.writeBits(static_cast<uint32_t>(values[i]), 6);
        }
        previous = values[i];
    }
}

// The body of a valid description; the passes mirror the decoder's. Each pass's bits go to
// `sections` when it is given.
template <class Sink>
void writeBody(Sink& out, const FrameV6& f, const StreamParamsV6& params,
               const EncoderStateV6& state, WrittenSections* sections) {
    const CodeBooksV6& book = codeBooksV6();
    // Takes the counts when the caller wants none, which spares the passes a null test.
    WrittenSections unused;
    WrittenSections& into = sections != nullptr ? *sections : unused;
    // Clears counts from an earlier frame; samples is summed up below and bands after the last
    // coded one are not written at all.
    into = WrittenSections{};
    uint64_t mark = out.written();
    // Stores the bits written since the previous mark and moves the mark, so it has to be called
    // right after the pass it measures.
    const auto section = [&](uint32_t& bits) {
        bits = static_cast<uint32_t>(out.written() - mark);
        mark = out.written();
    };
    // This pass covers the bands up to maxBand, uncoded ones included, with the mid/side bit
    // between the left and right resolutions.
    for (int b = 0; b <= params.maxBand; ++b) {
        const CodeBook& region = *book.region[regionOfBandV6(b)];
        const int32_t top = topRegionSymbolV6(b);
        put(out, region, f.resolutionL[b] == 17 ? top : f.resolutionL[b]);
        if (params.msUsed) out.writeBits(static_cast<uint32_t>(f.msFlag[b]), 1);
        put(out, region, f.resolutionR[b] == 17 ? top : f.resolutionR[b]);
    }
    section(into.resolutions);

    const int last = lastCodedBand(f, params);
    for (int b = 0; b <= last; ++b) {
        if (f.resolutionL[b] != 0) put(out, *book.bundle, f.scfSelectL[b] * 2 + f.dscfFlagL[b]);
        if (f.resolutionR[b] != 0) put(out, *book.bundle, f.scfSelectR[b] * 2 + f.dscfFlagR[b]);
    }
    section(into.patterns);

    for (int b = 0; b <= last; ++b) {
        if (f.resolutionL[b] != 0) {
            writeScaleFactors(out, book, f.scfSelectL[b], f.dscfFlagL[b], f.scfIndexL[b],
                              state.scfReferenceL[b]);
        }
        if (f.resolutionR[b] != 0) {
            writeScaleFactors(out, book, f.scfSelectR[b], f.dscfFlagR[b], f.scfIndexR[b],
                              state.scfReferenceR[b]);
        }
    }
    section(into.indices);

    for (int b = 0; b <= last; ++b) {
        const int32_t rL = f.resolutionL[b];
        const int32_t rR = f.resolutionR[b];
        const int32_t* sL = f.samplesL[b];
        const int32_t* sR = f.samplesR[b];
        // Two Huffman channels alternate sample by sample, left first. If only one channel is
        // Huffman coded, its samples all go out before the direct samples of the other.
        if (isHuffman(rL) || isHuffman(rR)) {
            for (int i = 0; i < kSamplesV6; ++i) {
                if (isHuffman(rL)) put(out, *book.quant[rL], sL[i]);
                if (isHuffman(rR)) put(out, *book.quant[rR], sR[i]);
            }
        }
        if (rL > 7 || rR > 7) {
            for (int i = 0; i < kSamplesV6; ++i) {
                if (rL > 7) {
                    // Adding the offset makes the sample non-negative: the lowest allowed one
                    // becomes 0.
                    out.writeBits(static_cast<uint32_t>(sL[i] + directOffset[rL]),
                                  static_cast<uint32_t>(directBits[rL]));
                }
                if (rR > 7) {
                    out.writeBits(static_cast<uint32_t>(sR[i] + directOffset[rR]),
                                  static_cast<uint32_t>(directBits[rR]));
                }
            }
        }
        section(into.bandSamples[b]);
        into.samples += into.bandSamples[b];
    }
}

// The third index is the reference even when a pattern sends fewer values, since it then equals
// the last value sent. A channel uncoded in this frame keeps its older reference.
void updateReferences(const FrameV6& f, const StreamParamsV6& params, EncoderStateV6& state) {
    for (int b = 0; b <= params.maxBand; ++b) {
        if (f.resolutionL[b] != 0) state.scfReferenceL[b] = f.scfIndexL[b][2];
        if (f.resolutionR[b] != 0) state.scfReferenceR[b] = f.scfIndexR[b][2];
    }
}

}  // namespace

// Built on the first call and shared afterwards; quant[0] stays null because resolution 0 has no
// samples.
const CodeBooksV6& codeBooksV6() {
    static const CodeBooksV6 books = [] {
        CodeBooksV6 b{};
        b.region[0] = findCodeBook("v6RegionA");
        b.region[1] = findCodeBook("v6RegionB");
        b.region[2] = findCodeBook("v6RegionC");
        b.bundle = findCodeBook("v6ScfBundle");
        b.scfDelta = findCodeBook("v6ScfDelta");
        const char* quantNames[8] = {nullptr,    "v6Quant1", "v6Quant2", "v6Quant3",
                                     "v6Quant4", "v6Quant5", "v6Quant6", "v6Quant7"};
        for (int r = 1; r <= 7; ++r)
            b.quant[r] = findCodeBook(quantNames[r]);
        return b;
    }();
    return books;
}

int64_t frameBodyBitsV6(const FrameV6& frame, const StreamParamsV6& params,
                        const EncoderStateV6& state) {
    return measureBody(frame, params, state);
}

bool writeFrameV6(BitWriter& out, const FrameV6& frame, const StreamParamsV6& params,
                  EncoderStateV6& state, const FrameWriteOptionsV6& options,
                  WrittenSections* sections) {
    // Measuring comes before the first output bit, so returning false leaves no half-written frame
    // behind.
    const int64_t bodyBits = frameBodyBitsV6(frame, params, state);
    if (bodyBits < 0) return false;
    // lengthDelta changes the field alone: a body of 1000 bits with a delta of 1 is announced as
    // 1001. writeBits keeps only the low 20 bits of the sum.
    out.writeBits(static_cast<uint32_t>(bodyBits + options.lengthDelta), 20);
    // A negative bodyBits asks for the whole body, and so in effect does one at or above its real
    // length. For a shorter one the body is built aside and only its first bits are copied, while
    // the length field and the section counts still describe the whole body.
    if (options.bodyBits >= 0 && options.bodyBits < bodyBits) {
        BitWriter body;
        body.reserveBits(static_cast<uint64_t>(bodyBits));
        {
            // The inner block ends the sink before the copy below. Its destructor flushes the
            // waiting bits; without that, body could lack up to 31 bits and appendPrefix would
            // quietly copy fewer than asked.
            PackedSink sink(body);
            writeBody(sink, frame, params, state, sections);
        }
        out.appendPrefix(body, static_cast<uint64_t>(options.bodyBits));
    } else {
        PackedSink sink(out);
        writeBody(sink, frame, params, state, sections);
    }
    // Must follow writeBody, which still needs the old references for its differences.
    updateReferences(frame, params, state);
    return true;
}

}  // namespace qvawriter
