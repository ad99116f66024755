// Version-7 frames written by the stream writer and parsed back by the frame decoder: the bits
// each frame takes, its length check, and every decoded value against the description.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "reference/frame_decoder.h"
#include "stream/memory_byte_stream.h"
#include "stream/stream_header.h"
#include "tools/writer/frame_writer_v7.h"
#include "tools/writer/random_frames_v7.h"
#include "tools/writer/stream_writer.h"

namespace {

using qvawriter::FrameResultV7;
using qvawriter::FrameV7;
using qvawriter::StreamParamsV7;

// Frames written in sequence with one encoder state, and the file around them.
struct Written {
    // Kept as they stand after writing: for a resolution of -1 the writer puts the generator's
    // noise values into the description, so these can differ from what the caller passed in.
    std::vector<FrameV7> frames;
    std::vector<FrameResultV7> results;
    std::vector<uint8_t> file;
};

// One bit writer and one encoder state serve the whole sequence, because a scale factor may be
// coded as a delta from a reference left by an earlier frame. Writing a later frame with a fresh
// state would give different bits from those the decoder expects.
Written writeFrames(std::vector<FrameV7> frames, const StreamParamsV7& params) {
    Written w;
    BitWriter bits;
    qvawriter::EncoderStateV7 state;
    // By non-const reference, since the writer fills in noise samples that are compared with the
    // decoder's later.
    for (FrameV7& f : frames) {
        w.results.push_back(qvawriter::writeFrameV7(bits, f, params, state));
        EXPECT_TRUE(w.results.back().ok) << w.results.back().error;
    }
    qvawriter::StreamLayout layout;
    // The header has to repeat the parameters the frames were written with, because the decoder
    // learns maxBand and msUsed from it alone. The size is taken here, before the vector is moved
    // from below.
    layout.magic.frameCount = static_cast<uint32_t>(frames.size());
    layout.magic.maxBand = static_cast<uint32_t>(params.maxBand);
    layout.magic.msUsed = params.msUsed;
    layout.padToBytes = 32;
    w.file = qvawriter::buildStreamFile(layout, bits);
    w.frames = std::move(frames);
    return w;
}

// The decoder over a file, driven as the report drives it.
class Decoder {
  public:
    explicit Decoder(const std::vector<uint8_t>& file) : stream_(file) {
        // The header comes first: the frame decoder is built from the stream info it fills, and
        // seeking to the first frame follows from both.
        EXPECT_EQ(info_.readStreamHeader(stream_), kHeaderOk);
        decoder_ = std::make_unique<FrameDecoder>(stream_, info_);
        EXPECT_EQ(decoder_->seekToFirstFrame(), 1);
    }
    // Decodes one frame; returns the bits its body took.
    uint32_t next() {
        // Both positions are taken before decoding. The old word index tells refill where this
        // frame began, and the bit count gives the frame's size by difference.
        const uint32_t oldWord = decoder_->wordIndex();
        const uint32_t before = decoder_->bitsConsumed();
        EXPECT_GT(decoder_->decodeFrame(), 0);
        decoder_->refill(oldWord);
        // The 20 bits are the length field in front of each body. A frame that consumes 28 bits
        // therefore returns 8.
        return decoder_->bitsConsumed() - before - 20;
    }
    const FrameDecoder& operator*() const { return *decoder_; }
    FrameDecoder* operator->() { return decoder_.get(); }

  private:
    MemoryByteStream stream_;
    StreamInfo info_{};
    std::unique_ptr<FrameDecoder> decoder_;
};

// Whether bits [start, start + n) of two writers agree.
bool sameBits(const BitWriter& a, const BitWriter& b, uint64_t start, uint64_t n) {
    auto bit = [](const BitWriter& w, uint64_t i) {
        // Bits fill each 32-bit word from the top down: bit 0 is the highest bit of word 0, and
        // bit 33 is word 1 shifted right by 30.
        return (w.words()[i / 32] >> (31 - i % 32)) & 1;
    };
    for (uint64_t i = start; i < start + n; ++i) {
        if (bit(a, i) != bit(b, i)) return false;
    }
    return true;
}

// Noise (-1) counts because the decoder generates its 36 values even though the stream holds none.
// Resolution 0 and those from -2 down leave the sample arrays alone, and 18 or more ends the
// sample stage.
bool carriesSamples(int32_t r) {
    return r == -1 || (r >= 1 && r <= 17);
}

// Everything the decoder stored for this frame equals the description.
void expectDecoded(const FrameDecoder& d, const FrameV7& f, const StreamParamsV7& params,
                   const FrameResultV7& written, uint32_t frameNumber) {
    SCOPED_TRACE(::testing::Message() << "frame " << frameNumber);
    int32_t lastCoded = 0;
    for (int b = 0; b <= params.maxBand; ++b) {
        ASSERT_EQ(d.resolutionL[b], f.resolutionL[b]) << "band " << b;
        ASSERT_EQ(d.resolutionR[b], f.resolutionR[b]) << "band " << b;
        const bool coded = f.resolutionL[b] != 0 || f.resolutionR[b] != 0;
        // A flag is sent just for bands with a nonzero resolution in either channel, and not at
        // all without msUsed. Elsewhere the description may hold a flag that never reached the
        // stream, so it is not compared.
        if (coded && params.msUsed != 0) {
            ASSERT_EQ(d.msFlag[b], f.msFlag[b]) << "band " << b;
        }
        // Band 0 does not move the mark: a frame with nothing coded and a frame with just band 0
        // coded both give 0. The second pass visits band 0 in either case.
        if (coded && b > 0) lastCoded = b;
    }
    ASSERT_EQ(written.lastCodedBand, lastCoded);
    // Lives outside the band loop on purpose: once a resolution beyond 17 in size is met, no later
    // channel or band has its samples compared, while scale factors still are. With 18 in band 4,
    // band 5's indexes are checked but not its samples.
    bool sampleStageOpen = true;
    for (int b = 0; b <= lastCoded; ++b) {
        const int32_t r[2] = {f.resolutionL[b], f.resolutionR[b]};
        const int32_t* select[2] = {d.scfSelectL, d.scfSelectR};
        const int32_t* wantSelect[2] = {f.scfSelectL, f.scfSelectR};
        const int32_t(*index[2])[3] = {d.scfIndexL, d.scfIndexR};
        const int32_t(*wantIndex[2])[3] = {f.scfIndexL, f.scfIndexR};
        const int32_t(*samples[2])[36] = {d.samplesL, d.samplesR};
        const int32_t(*wantSamples[2])[36] = {f.samplesL, f.samplesR};
        for (int ch = 0; ch < 2; ++ch) {
            // An uncoded channel has no scale factors in this frame, so whatever the decoder holds
            // for it says nothing about the description. Negative resolutions do carry them and
            // are compared.
            if (r[ch] == 0) continue;
            ASSERT_EQ(select[ch][b], wantSelect[ch][b]) << "band " << b << " ch " << ch;
            for (int i = 0; i < 3; ++i) {
                ASSERT_EQ(index[ch][b][i], wantIndex[ch][b][i]) << "band " << b << " ch " << ch;
            }
        }
        for (int ch = 0; ch < 2 && sampleStageOpen; ++ch) {
            if (r[ch] < -17 || r[ch] > 17) {
                sampleStageOpen = false;
            } else if (carriesSamples(r[ch])) {
                for (int i = 0; i < 36; ++i) {
                    ASSERT_EQ(samples[ch][b][i], wantSamples[ch][b][i])
                        << "band " << b << " ch " << ch << " sample " << i;
                }
            }
        }
    }
}

// Writes the frames, decodes them all and checks bits, validity and values of each.
Written roundTrip(std::vector<FrameV7> frames, const StreamParamsV7& params) {
    Written w = writeFrames(std::move(frames), params);
    Decoder d(w.file);
    for (size_t n = 0; n < w.frames.size(); ++n) {
        // This call decodes the frame, so it has to come before the checks below that read the
        // decoder's fields.
        EXPECT_EQ(d.next(), w.results[n].bodyBits) << "frame " << n + 1;
        EXPECT_EQ(d->frameLengthBits, w.results[n].lengthField);
        EXPECT_EQ(d->frameValid, 1u) << "frame " << n + 1;
        expectDecoded(*d, w.frames[n], params, w.results[n], static_cast<uint32_t>(n + 1));
    }
    return w;
}

StreamParamsV7 params(int32_t maxBand, uint32_t msUsed) {
    StreamParamsV7 p;
    p.maxBand = maxBand;
    p.msUsed = msUsed;
    return p;
}

// A coded channel with pattern 3 and one index, so side information stays small.
void codeLeft(FrameV7& f, int band, int32_t resolution, int32_t scf = 10) {
    f.resolutionL[band] = resolution;
    f.scfSelectL[band] = 3;
    f.scfIndexL[band][0] = f.scfIndexL[band][1] = f.scfIndexL[band][2] = scf;
}

// Band 0 stores each channel's resolution in four plain bits, hence 4 + 4 = 8. Nothing is coded,
// so msUsed adds no flag and both settings cost the same.
TEST(FrameV7, MaxBandZeroUncodedIsEightBits) {
    for (uint32_t ms : {0u, 1u}) {
        const Written w = roundTrip({FrameV7{}, FrameV7{}}, params(0, ms));
        EXPECT_EQ(w.results[0].bodyBits, 8u) << ms;
        EXPECT_EQ(w.file.size(), 28u + 4 + 0u) << "8 + 2 x 28 frame bits fit in two words";
    }
}

TEST(FrameV7, MidSideBitOnlyWhereEitherResolutionIsNonzero) {
    // Band 1 resolutions (left, right) and whether msUsed adds a bit there.
    struct Case {
        int32_t left, right;
        uint32_t extraBits;
    };
    // Noise counts as coded here: (0, -1) pays for the flag although it has no sample bits. Two
    // coded channels share one flag, so (2, 3) adds 1 and not 2.
    const Case cases[] = {{0, 0, 0}, {0, -1, 1}, {-1, 0, 1}, {2, 3, 1}};
    for (const Case& c : cases) {
        uint32_t bits[2] = {};
        for (uint32_t ms : {0u, 1u}) {
            FrameV7 f;
            f.resolutionL[1] = c.left;
            f.resolutionR[1] = c.right;
            f.msFlag[1] = 1;
            for (int ch = 0; ch < 2; ++ch) {
                int32_t(&index)[3] = ch == 0 ? f.scfIndexL[1] : f.scfIndexR[1];
                (ch == 0 ? f.scfSelectL : f.scfSelectR)[1] = 3;
                index[0] = index[1] = index[2] = 5;
            }
            // Indexed by msUsed, so the same frame is measured without and with the flag and the
            // difference is the flag's cost alone.
            bits[ms] = roundTrip({f}, params(1, ms)).results[0].bodyBits;
        }
        EXPECT_EQ(bits[1] - bits[0], c.extraBits) << c.left << "/" << c.right;
    }
}

TEST(FrameV7, BandsAboveTheLastCodedBandCarryOnlyResolutions) {
    FrameV7 f;
    for (int b = 0; b <= 3; ++b)
        codeLeft(f, b, 2 + b % 2, 20 + b);
    // A resolution of -2 adds scale factors without samples. With pattern 0 the three indexes are
    // sent separately, and the steps 1 to 9 (+8) and 9 to 30 (+21) are too large for a delta.
    f.resolutionR[2] = -2;
    f.scfSelectR[2] = 0;
    f.scfIndexR[2][0] = 1, f.scfIndexR[2][1] = 9, f.scfIndexR[2][2] = 30;
    FrameV7 sparse = f;
    const Written w = roundTrip({f}, params(20, 1));
    EXPECT_EQ(w.results[0].lastCodedBand, 3);
    // Seventeen more bands of (0, 0) cost one delta code per channel and nothing else: "1"
    // for 0 after 0, and "01010" for band 4's left channel, 0 after 3.
    const Written narrow = roundTrip({sparse}, params(3, 1));
    // Bands 4 to 20 are 17 bands with two one-bit codes each, 34 bits. The left code in band 4
    // takes five bits in place of one, which adds 4, so the wide frame is 38 bits longer.
    EXPECT_EQ(w.results[0].bodyBits, narrow.results[0].bodyBits + 17 * 2 + 4);
}

TEST(FrameV7, ResolutionAndScaleFactorEscapes) {
    FrameV7 f;
    codeLeft(f, 0, 1);
    codeLeft(f, 1, 9);   // +8: escape to 9
    codeLeft(f, 2, 10);  // +1, but escaped on purpose
    f.escapeResolutionL[2] = true;
    codeLeft(f, 3, 0);  // -10: escape to 0000, the channel becomes uncoded
    codeLeft(f, 4, 3, 0);
    f.resolutionR[1] = 15;  // escape in the right channel after the left one's
    f.scfSelectR[1] = 0;
    f.scfIndexR[1][0] = 63;  // +63 from the reference: escape
    f.scfIndexR[1][1] = 56;  // -7: still a delta
    f.scfIndexR[1][2] = 57;  // +1, escaped on purpose
    f.escapeScfR[1][2] = true;
    f.resolutionR[2] = 12;  // -3 from 15
    f.scfSelectR[2] = 1;
    f.scfIndexR[2][0] = 2;
    f.scfIndexR[2][1] = f.scfIndexR[2][2] = 2;
    f.resolutionR[3] = 17;  // +5 cannot be a delta and 17 no escape: refused below
    // Copied while the right channel of band 3 still holds 17, before the next line makes the
    // frame valid.
    FrameV7 refused = f;
    f.resolutionR[3] = 15;  // +3
    f.scfSelectR[3] = 2;
    f.scfIndexR[3][0] = f.scfIndexR[3][1] = 40;
    f.scfIndexR[3][2] = 48;  // +8 is the escape code itself: written as an escape
    for (int i = 0; i < 36; ++i) {
        // Each pattern stays within its resolution: resolution 1 holds -1 to 1, resolution 9 gets
        // -50 to 55, and resolution 15 is taken to its lower limit of -8191.
        f.samplesL[0][i] = i % 3 - 1;
        f.samplesL[1][i] = i * 3 - 50;
        f.samplesR[1][i] = 8191 - i;
        f.samplesR[3][i] = -8191 + i;
    }
    roundTrip({f}, params(4, 1));

    BitWriter out;
    qvawriter::EncoderStateV7 state;
    EXPECT_FALSE(qvawriter::writeFrameV7(out, refused, params(4, 1), state).ok);
}

TEST(FrameV7, NoiseChannelsTakeTheGeneratorsValuesWithoutBits) {
    FrameV7 f;
    f.resolutionL[1] = -1;
    f.scfSelectL[1] = 3;
    FrameV7 silent = f;
    silent.resolutionL[1] = -2;  // no samples either; its delta code 0100 is 2 bits longer than 00
    const Written w = roundTrip({f}, params(1, 0));
    // Read from the returned description, since the local frame was passed by copy and still has
    // no noise values. The round trip has already compared the decoder's own 36 values with these.
    EXPECT_EQ(w.frames[0].samplesL[1][0], -380);
    EXPECT_EQ(w.frames[0].samplesL[1][1], -442);
    EXPECT_EQ(w.frames[0].samplesL[1][2], -470);
    // The delta codes account for the whole difference, which shows that the noise band spent no
    // bits on samples.
    EXPECT_EQ(w.results[0].bodyBits + 2, roundTrip({silent}, params(1, 0)).results[0].bodyBits);
}

// The two frames are checked by hand because the shared comparison skips samples at -2. The second
// description holds zeros there, so a decoder that cleared the band would fail on the nonzero
// values of the first.
TEST(FrameV7, NegativeResolutionsBelowNoiseKeepEarlierSamples) {
    FrameV7 first;
    codeLeft(first, 1, 4);
    for (int i = 0; i < 36; ++i)
        first.samplesL[1][i] = i % 9 - 4;
    FrameV7 second;
    codeLeft(second, 1, -2);
    Written w = writeFrames({first, second}, params(1, 0));
    Decoder d(w.file);
    d.next();
    EXPECT_EQ(d.next(), w.results[1].bodyBits);
    EXPECT_EQ(d->frameValid, 1u);
    for (int i = 0; i < 36; ++i)
        EXPECT_EQ(d->samplesL[1][i], first.samplesL[1][i]);
}

TEST(FrameV7, PlainSamplesAtTheEndsOfTheirRange) {
    struct Case {
        int32_t resolution, low, high;
        uint32_t sampleBits;
    };
    // A plain sample takes one bit less than its resolution: 36 x 7 = 252, 36 x 11 = 396 and 36 x
    // 16 = 576. The range is lopsided, reaching one further above zero than below.
    const Case cases[] = {{8, -63, 64, 252}, {12, -1023, 1024, 396}, {17, -32767, 32768, 576}};
    for (const Case& c : cases) {
        FrameV7 f;
        // Resolution 17 can be reached by a delta alone, and a step goes up by 3 at most. Starting
        // from 15, the largest value band 0 can store, makes 17 a step of +2.
        codeLeft(f, 0, 15);
        codeLeft(f, 1, 15);
        codeLeft(f, 2, c.resolution);
        for (int b = 0; b < 3; ++b) {
            for (int i = 0; i < 36; ++i)
                f.samplesL[b][i] = i % 2 == 0 ? -8191 : 8192;
        }
        for (int i = 0; i < 36; ++i)
            f.samplesL[2][i] = i % 2 == 0 ? c.low : c.high;
        // Replaces one high value with the lowest but one, so the value next to the end of the
        // range is covered too.
        f.samplesL[2][35] = c.low + 1;
        FrameV7 without = f;  // everything up to band 2's samples
        // Stage 4 is the sample stage, and stopping it after band 1 leaves the same body without
        // band 2's samples. Subtracting its size isolates what those samples cost.
        without.stopStage = 4;
        without.stopBand = 1;
        const Written w = roundTrip({f}, params(2, 0));
        BitWriter head;
        qvawriter::EncoderStateV7 fresh;
        EXPECT_EQ(w.results[0].bodyBits -
                      qvawriter::writeFrameV7(head, without, params(2, 0), fresh).bodyBits,
                  c.sampleBits)
            << c.resolution;

        BitWriter out;
        qvawriter::EncoderStateV7 state;
        // One step beyond the upper end has to be refused, not wrapped into the range.
        f.samplesL[2][7] = c.high + 1;
        EXPECT_FALSE(qvawriter::writeFrameV7(out, f, params(2, 0), state).ok) << c.resolution;
    }
}

TEST(FrameV7, GroupedSamplesOfResolutionsOneAndTwo) {
    // Resolution 1 symbols 5, 13 and 21 hold (1, 0, -1), (0, 0, 0), (-1, 0, 1); resolution 2
    // symbols 7 and 23 hold (0, -1) and (1, 2). Both codebooks of each.
    const int32_t groups1[][3] = {{1, 0, -1}, {0, 0, 0}, {-1, 0, 1}, {-1, -1, -1}, {1, 1, 1}};
    // The same scheme in base 5 with each value raised by two: (0, -1) gives 2 + 5 x 1 = 7, and
    // the last two pairs are symbols 0 and 24.
    const int32_t groups2[][2] = {{0, -1}, {1, 2}, {-2, -2}, {2, 2}};
    for (int32_t cb : {0, 1}) {
        FrameV7 f;
        codeLeft(f, 0, 1);
        f.resolutionR[0] = 2;
        f.scfSelectR[0] = 3;
        f.codebookL[0] = f.codebookR[0] = cb;
        for (int i = 0; i < 36; ++i) {
            // The 36 samples make 12 triples, which cycle through the five above, and below them
            // 18 pairs cycle through four.
            f.samplesL[0][i] = groups1[i / 3 % 5][i % 3];
            f.samplesR[0][i] = groups2[i / 2 % 4][i % 2];
        }
        roundTrip({f}, params(0, 1));
    }
    FrameV7 bad;
    codeLeft(bad, 0, 2);
    // Resolution 2 ends at 2, so one value of 3 spoils the frame. The zero bit count further down
    // shows that the earlier, valid parts were not left behind in the writer.
    bad.samplesL[0][5] = 3;
    BitWriter out;
    qvawriter::EncoderStateV7 state;
    EXPECT_FALSE(qvawriter::writeFrameV7(out, bad, params(0, 1), state).ok);
    EXPECT_EQ(out.bitCount(), 0u);
}

TEST(FrameV7, PatternThreeEscapeAndReferencesAcrossAnUncodedFrame) {
    // Frame 1: pattern 3, index 40 by escape (code 1100 + six bits). Frame 2 leaves the band
    // uncoded. Frame 3: 41 is a delta of +1 from the reference 40 (code 101).
    // Band 1 at -2 has no samples: band 0 takes 8 bits, band 1's deltas 0100 and 1.
    FrameV7 first;
    codeLeft(first, 1, -2, 40);
    FrameV7 third;
    codeLeft(third, 1, -2, 41);
    const Written w = roundTrip({first, FrameV7{}, third}, params(1, 0));
    // Band 0, the two deltas of band 1, the pattern, the escape code and its six-bit index: 25
    // bits. The third frame needs three bits for its index delta, 18 in all, which holds only if
    // the uncoded frame left the reference at 40.
    EXPECT_EQ(w.results[0].bodyBits, 8u + 5 + 2 + 4 + 6);
    EXPECT_EQ(w.results[2].bodyBits, 8u + 5 + 2 + 3);
}

TEST(FrameV7, ResolutionEighteenEndsTheParseAtItsSamples) {
    // 15 in band 3 and +3 in band 4: bands 0-3 get their samples, band 4 none, band 5's
    // scale factors are still read.
    FrameV7 f;
    // Gives 12, 13, 14 and 15, so that band 4 can reach 18 by the largest upward delta.
    for (int b = 0; b <= 3; ++b)
        codeLeft(f, b, 15 - 3 + b);
    f.resolutionL[0] = 12;
    codeLeft(f, 4, 18);
    codeLeft(f, 5, 15);
    f.resolutionR[5] = 3;
    f.scfSelectR[5] = 3;
    for (int b = 0; b <= 5; ++b) {
        // Bands 4 and 5 are filled as well, though their samples are not sent. The comparison
        // passes over them once it meets the 18.
        for (int i = 0; i < 36; ++i)
            f.samplesL[b][i] = f.samplesR[b][i] = (i * 37 + b) % 7 - 3;
    }
    FrameV7 after;
    codeLeft(after, 0, 5);
    // The next frame decodes from exactly where the writer stopped.
    const Written w = roundTrip({f, after}, params(5, 1));
    FrameV7 throughBand3 = f;
    throughBand3.stopStage = 4;
    throughBand3.stopBand = 3;
    BitWriter out;
    qvawriter::EncoderStateV7 fresh;
    // Stopping by request after band 3's samples costs the same bits as the full description, so
    // the writer itself ends the body at the 18. A fresh state is right here because the frame was
    // first in its stream.
    EXPECT_EQ(qvawriter::writeFrameV7(out, throughBand3, params(5, 1), fresh).bodyBits,
              w.results[0].bodyBits);
}

TEST(FrameV7, UnencodableDescriptionsAreRefusedAndLeaveEverythingAsItWas) {
    struct Case {
        const char* what;
        void (*spoil)(FrameV7&);
    };
    // Each entry spoils one valid frame in a single respect. Band 0 and resolution escapes have
    // four bits, so they hold 0 to 15, while deltas run from -5 to +3; that rules out -1 and 16 in
    // band 0 and both jumps from 12.
    const Case cases[] = {
        {"band-0 noise", [](FrameV7& f) { f.resolutionL[0] = -1; }},
        {"band-0 sixteen", [](FrameV7& f) { f.resolutionR[0] = 16; }},
        {"16 after 12", [](FrameV7& f) { f.resolutionL[1] = 16; }},
        {"-1 after 12", [](FrameV7& f) { f.resolutionL[1] = -1; }},
        {"escaped 16",
         [](FrameV7& f) {
             // From 15 to 16 would be an ordinary delta of +1. Forcing the escape is what makes it
             // impossible, as four bits end at 15.
             f.resolutionL[1] = 15, f.resolutionL[2] = 16, f.escapeResolutionL[2] = true;
         }},
        {"index 64 by escape",
         [](FrameV7& f) { f.scfIndexL[0][0] = f.scfIndexL[0][1] = f.scfIndexL[0][2] = 64; }},
        {"forced escape below 0",
         [](FrameV7& f) {
             f.scfSelectL[0] = 0, f.scfIndexL[0][0] = 0, f.scfIndexL[0][1] = -1,
             f.escapeScfL[0][1] = true;
         }},
        {"pattern copy differs", [](FrameV7& f) { f.scfIndexL[0][2] = 11; }},
        {"pattern 4", [](FrameV7& f) { f.scfSelectL[0] = 4; }},
        {"msFlag 2", [](FrameV7& f) { f.msFlag[0] = 2; }},
        {"codebook 2", [](FrameV7& f) { f.codebookL[1] = 2; }},
        {"resolution-7 sample 32", [](FrameV7& f) { f.samplesL[1][0] = 32; }},
    };
    for (const Case& c : cases) {
        FrameV7 base;
        codeLeft(base, 0, 12);
        codeLeft(base, 1, 7);
        base.msFlag[0] = 1;
        FrameV7 f = base;
        c.spoil(f);
        BitWriter out;
        // Three bits and a reference of 9 are put in place first, so that a refusal which reset
        // the writer or the state to empty would be noticed as well as one that left partial
        // output.
        out.writeBits(5, 3);
        qvawriter::EncoderStateV7 state;
        state.scfReferenceL[0] = 9;
        const FrameResultV7 result = qvawriter::writeFrameV7(out, f, params(3, 1), state);
        EXPECT_FALSE(result.ok) << c.what;
        EXPECT_STRNE(result.error, "") << c.what;
        EXPECT_EQ(out.bitCount(), 3u) << c.what;
        EXPECT_EQ(state.scfReferenceL[0], 9) << c.what;
        // The unspoiled frame must still go through with the same writer and state, which also
        // shows that the spoiled detail was the reason for the refusal.
        EXPECT_TRUE(qvawriter::writeFrameV7(out, base, params(3, 1), state).ok) << c.what;
    }
}

TEST(FrameV7, WrongLengthFieldsAndEarlyEnds) {
    FrameV7 f;
    for (int b = 0; b <= 4; ++b)
        codeLeft(f, b, 3 + b, 30 + b);
    f.resolutionR[2] = 1;
    f.scfSelectR[2] = 0;
    f.scfIndexR[2][0] = 1, f.scfIndexR[2][1] = 2, f.scfIndexR[2][2] = 3;
    BitWriter full;
    qvawriter::EncoderStateV7 state;
    const uint32_t fullBits = qvawriter::writeFrameV7(full, f, params(6, 1), state).bodyBits;

    // Every stop point gives a prefix of the whole body, growing with the stop point.
    uint32_t previous = 0;
    for (int32_t stage = 1; stage <= 4; ++stage) {
        // Stage 1 visits bands 0 to maxBand, the others 0 to lastCodedBand.
        for (int32_t band = -1; band <= (stage == 1 ? 6 : 4); ++band) {
            FrameV7 stopped = f;
            stopped.stopStage = stage;
            stopped.stopBand = band;
            BitWriter out;
            qvawriter::EncoderStateV7 fresh;
            const FrameResultV7 r = qvawriter::writeFrameV7(out, stopped, params(6, 1), fresh);
            ASSERT_TRUE(r.ok);
            EXPECT_EQ(r.lengthField, r.bodyBits);
            EXPECT_GE(r.bodyBits, previous) << stage << "/" << band;
            previous = r.bodyBits;
            // Starts at bit 20 because the length fields differ between a stopped frame and the
            // whole one.
            EXPECT_TRUE(sameBits(out, full, 20, r.bodyBits)) << stage << "/" << band;
        }
    }
    // The last stop, stage 4 at the last coded band, leaves nothing out.
    EXPECT_EQ(previous, fullBits);

    // A length field one off, or a body cut short: the decoder reads the true frame all the
    // same and flags it.
    FrameV7 lying = f;
    lying.lengthDelta = -1;
    FrameV7 cut = f;
    cut.bodyBitLimit = 100;
    BitWriter bits;
    qvawriter::EncoderStateV7 s;
    // Both frames share a writer and a state and must be written in this order, so that the second
    // one's deltas refer to the first, as they will in the decoder.
    const FrameResultV7 lie = qvawriter::writeFrameV7(bits, lying, params(6, 1), s);
    const FrameResultV7 shortened = qvawriter::writeFrameV7(bits, cut, params(6, 1), s);
    EXPECT_EQ(lie.lengthField, fullBits - 1);
    EXPECT_EQ(shortened.bodyBits, 100u);
    EXPECT_EQ(shortened.lengthField, 100u);
    qvawriter::StreamLayout layout;
    layout.magic.frameCount = 2;
    layout.magic.maxBand = 6;
    layout.magic.msUsed = 1;
    layout.padToBytes = 32;
    Decoder d(qvawriter::buildStreamFile(layout, bits));
    EXPECT_EQ(d.next(), fullBits);
    EXPECT_EQ(d->frameValid, 0u);
    // The returned size is not checked: the decoder reads on past the 100 bits that were written,
    // so what it consumes there depends on what follows.
    d.next();
    EXPECT_EQ(d->frameValid, 0u);
}

// Long random streams: several ring refills, every frame exactly its length field, every
// decoded value as written.
TEST(FrameV7, RandomStreamsRoundTrip) {
    struct Case {
        uint32_t frames;
        double kbps;
        int32_t maxBand;
        uint32_t msUsed;
        uint32_t rateIndex;
    };
    const Case cases[] = {
        {3000, 170, 31, 1, 0}, {1200, 320, 31, 0, 1}, {2000, 64, 12, 1, 3},
        {400, 900, 31, 1, 2},  {600, 24, 0, 1, 0},    {600, 24, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.kbps << " kbps, maxBand " << c.maxBand);
        qvawriter::StreamFileV7Options o;
        o.frames = c.frames;
        o.kbps = c.kbps;
        o.maxBand = c.maxBand;
        o.msUsed = c.msUsed;
        o.sampleRateIndex = c.rateIndex;
        o.seed = c.frames + c.rateIndex;
        o.id3Size = 100;
        std::vector<FrameV7> frames;
        const std::vector<uint8_t> file = qvawriter::makeStreamFileV7(o, &frames);
        ASSERT_EQ(frames.size(), c.frames);
        // The cases with just band 0 are short streams at a low rate and are excused from the size
        // check.
        if (c.maxBand > 0) {
            EXPECT_GT(file.size(), 4u * 65536);
        }

        Decoder d(file);
        const StreamParamsV7 p = params(c.maxBand, c.msUsed);
        uint64_t bits = 0;
        for (uint32_t n = 0; n < c.frames; ++n) {
            const uint32_t body = d.next();
            bits += 20 + body;
            ASSERT_EQ(d->frameValid, 1u) << "frame " << n + 1;
            ASSERT_EQ(body, d->frameLengthBits) << "frame " << n + 1;
            // The generator returns descriptions without writer results, so the last coded band is
            // worked out again here, from band 1 up. It is the one field the comparison reads.
            FrameResultV7 expected;
            expected.lastCodedBand = 0;
            for (int b = 1; b <= c.maxBand; ++b) {
                if (frames[n].resolutionL[b] != 0 || frames[n].resolutionR[b] != 0) {
                    expected.lastCodedBand = b;
                }
            }
            expectDecoded(*d, frames[n], p, expected, n + 1);
            // A failed ASSERT inside the helper ends the helper alone. Without this check one
            // mismatch would be followed by reports for thousands of frames.
            if (::testing::Test::HasFatalFailure()) return;
        }
        // Called directly, because the wrapper expects a positive result and would report the end
        // of the stream as a failure.
        EXPECT_EQ(d->decodeFrame(), 0);  // the header's count ends the stream
        // The whole file meets the bitrate within a few percent.
        const double seconds = c.frames * 1152.0 / v7SampleRates[c.rateIndex];
        // The extra 1 matters at low rates: at 24 kbps the margin is 2.2, where five percent alone
        // would be 1.2. Length fields are included in the sum.
        EXPECT_NEAR(bits / seconds / 1000, c.kbps, c.kbps * 0.05 + 1);
    }
}

// Over a long stream the generator reaches every part of the syntax.
TEST(FrameV7, RandomFramesCoverTheSyntax) {
    qvawriter::StreamFileV7Options o;
    o.frames = 3000;
    o.kbps = 256;
    std::vector<FrameV7> frames;
    qvawriter::makeStreamFileV7(o, &frames);
    int patterns[4] = {}, noise = 0, silentNegative = 0, plain = 0, sixteenPlus = 0;
    int resolutionEscapes = 0, scfEscapes = 0, setB = 0, msOn = 0;
    for (const FrameV7& f : frames) {
        for (int b = 0; b < 32; ++b) {
            for (int ch = 0; ch < 2; ++ch) {
                const int32_t r = (ch == 0 ? f.resolutionL : f.resolutionR)[b];
                // For band 0 the zero just avoids reading before the array; its resolution is not
                // a delta, so the escape count below leaves it out.
                const int32_t prev = b == 0 ? 0 : (ch == 0 ? f.resolutionL : f.resolutionR)[b - 1];
                if (r == 0) continue;
                ++patterns[(ch == 0 ? f.scfSelectL : f.scfSelectR)[b]];
                noise += r == -1;
                silentNegative += r <= -2;
                plain += r >= 8;
                sixteenPlus += r >= 16;
                setB += r >= 1 && r <= 7 && (ch == 0 ? f.codebookL : f.codebookR)[b] == 1;
                const bool forced = (ch == 0 ? f.escapeResolutionL : f.escapeResolutionR)[b];
                // Counts forced escapes and steps outside the delta range of -5 to +3.
                resolutionEscapes += b > 0 && (forced || r - prev < -5 || r - prev > 3);
                const int32_t* index = (ch == 0 ? f.scfIndexL : f.scfIndexR)[b];
                // A lower bound: it looks at the step from the first index to the second and
                // ignores forced escapes and the other steps.
                scfEscapes += index[1] - index[0] > 7 || index[1] - index[0] < -7;
            }
            msOn += f.msFlag[b];
        }
    }
    for (int p = 0; p < 4; ++p)
        EXPECT_GT(patterns[p], 1000) << "pattern " << p;
    EXPECT_GT(noise, 100);
    EXPECT_GT(silentNegative, 20);
    EXPECT_GT(plain, 100);
    // The smallest demand of the list, since 16 and above cannot be escaped and need a neighbour
    // of at least 13 in the band below.
    EXPECT_GT(sixteenPlus, 0);
    EXPECT_GT(resolutionEscapes, 100);
    EXPECT_GT(scfEscapes, 100);
    EXPECT_GT(setB, 1000);
    EXPECT_GT(msOn, 1000);
}

TEST(FrameV7, StreamFileOptions) {
    qvawriter::StreamFileV7Options o;
    o.frames = 50;
    o.brokenFrame = 7;
    o.versionByte = 0x17;
    o.id3Size = 300;
    const std::vector<uint8_t> file = qvawriter::makeStreamFileV7(o);
    StreamInfo info{};
    MemoryByteStream stream(file);
    ASSERT_EQ(info.readStreamHeader(stream), kHeaderOk);
    // An ID3v2 tag has a header of 10 bytes that its size does not count, so 300 + 10 = 310.
    EXPECT_EQ(info.headerPosition, 310);
    EXPECT_EQ(info.streamVersion, 0x17u);
    EXPECT_EQ(info.frameCount, 50u);
    Decoder d(file);
    for (int n = 1; n <= 7; ++n) {
        d.next();
        // Broken frames are counted from 1. The wrapper still expects frame 7 to decode with a
        // positive result; just its validity flag drops.
        EXPECT_EQ(d->frameValid, n == 7 ? 0u : 1u) << n;
    }
    // The same seed gives the same bytes; truncation cuts exactly.
    EXPECT_EQ(qvawriter::makeStreamFileV7(o), file);
    o.truncateTo = 1000;
    EXPECT_EQ(qvawriter::makeStreamFileV7(o),
              std::vector<uint8_t>(file.begin(), file.begin() + 1000));
}

}  // namespace
