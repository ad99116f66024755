// Frames of stream versions 4 to 6 made by the writer and parsed back by FrameDecoder: the
// bits each frame takes, its validity and every value the parser leaves behind, carried
// state included; and the counting parse over the same files.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include "count_walk.h"
#include "decoder/code_tables.h"
#include "reference/frame_decoder.h"
#include "stream/memory_byte_stream.h"
#include "stream/stream_header.h"
#include "tools/writer/frame_writer_v6.h"
#include "tools/writer/random_frames_v6.h"

namespace {

using qvawriter::EncoderStateV6;
using qvawriter::FrameV6;
using qvawriter::FrameWriteOptionsV6;
using qvawriter::StreamParamsV6;

// What the parser should leave in the decoder: each field changes only where a frame codes
// it, otherwise it keeps the value of an earlier frame (0 after the reset).
struct ExpectedState {
    int32_t resolutionL[kBands] = {};
    int32_t resolutionR[kBands] = {};
    int32_t msFlag[kBands] = {};
    int32_t scfSelectL[kBands] = {};
    int32_t scfSelectR[kBands] = {};
    int32_t dscfFlagL[kBands] = {};
    int32_t dscfFlagR[kBands] = {};
    int32_t scfIndexL[kBands][3] = {};
    int32_t scfIndexR[kBands][3] = {};
    int32_t scfReferenceL[kBands] = {};
    int32_t scfReferenceR[kBands] = {};
    int32_t samplesL[kBands][kSamplesPerBand] = {};
    int32_t samplesR[kBands][kSamplesPerBand] = {};

    EncoderStateV6 references() const {
        EncoderStateV6 s;
        for (int b = 0; b < kBands; ++b) {
            s.scfReferenceL[b] = scfReferenceL[b];
            s.scfReferenceR[b] = scfReferenceR[b];
        }
        return s;
    }

    void apply(const FrameV6& f, const StreamParamsV6& p) {
        int last = 0;
        for (int b = 0; b <= p.maxBand; ++b) {
            resolutionL[b] = f.resolutionL[b];
            resolutionR[b] = f.resolutionR[b];
            if (p.msUsed) msFlag[b] = f.msFlag[b];
            if (f.resolutionL[b] != 0 || f.resolutionR[b] != 0) last = b;
        }
        for (int b = 0; b <= last; ++b) {
            if (f.resolutionL[b] != 0) {
                channel(f.scfSelectL[b], f.dscfFlagL[b], f.scfIndexL[b], f.samplesL[b],
                        scfSelectL[b], dscfFlagL[b], scfIndexL[b], scfReferenceL[b], samplesL[b]);
            }
            if (f.resolutionR[b] != 0) {
                channel(f.scfSelectR[b], f.dscfFlagR[b], f.scfIndexR[b], f.samplesR[b],
                        scfSelectR[b], dscfFlagR[b], scfIndexR[b], scfReferenceR[b], samplesR[b]);
            }
        }
    }

  private:
    static void channel(int32_t select, int32_t flag, const int32_t (&index)[3],
                        const int32_t (&samples)[kSamplesPerBand], int32_t& selectOut,
                        int32_t& flagOut, int32_t (&indexOut)[3], int32_t& reference,
                        int32_t (&samplesOut)[kSamplesPerBand]) {
        selectOut = select;
        flagOut = flag;
        for (int i = 0; i < 3; ++i)
            indexOut[i] = index[i];
        reference = index[2];
        for (int i = 0; i < kSamplesPerBand; ++i)
            samplesOut[i] = samples[i];
    }
};

// Every per-band value the parser writes, band by band; the first difference is named.
::testing::AssertionResult sameState(const FrameDecoder& d, const ExpectedState& e) {
    auto differ = [](const char* field, int band, int i, int32_t got, int32_t want) {
        return ::testing::AssertionFailure()
               << field << "[" << band << "][" << i << "] is " << got << ", expected " << want;
    };
    for (int b = 0; b < kBands; ++b) {
        const std::pair<const char*, std::pair<int32_t, int32_t>> scalars[] = {
            {"resolutionL", {d.resolutionL[b], e.resolutionL[b]}},
            {"resolutionR", {d.resolutionR[b], e.resolutionR[b]}},
            {"msFlag", {d.msFlag[b], e.msFlag[b]}},
            {"scfSelectL", {d.scfSelectL[b], e.scfSelectL[b]}},
            {"scfSelectR", {d.scfSelectR[b], e.scfSelectR[b]}},
            {"dscfFlagL", {d.dscfFlagL[b], e.dscfFlagL[b]}},
            {"dscfFlagR", {d.dscfFlagR[b], e.dscfFlagR[b]}},
            {"scfReferenceL", {d.scfReferenceL[b], e.scfReferenceL[b]}},
            {"scfReferenceR", {d.scfReferenceR[b], e.scfReferenceR[b]}},
        };
        for (const auto& [name, values] : scalars) {
            if (values.first != values.second)
                return differ(name, b, 0, values.first, values.second);
        }
        for (int i = 0; i < 3; ++i) {
            if (d.scfIndexL[b][i] != e.scfIndexL[b][i]) {
                return differ("scfIndexL", b, i, d.scfIndexL[b][i], e.scfIndexL[b][i]);
            }
            if (d.scfIndexR[b][i] != e.scfIndexR[b][i]) {
                return differ("scfIndexR", b, i, d.scfIndexR[b][i], e.scfIndexR[b][i]);
            }
        }
        for (int i = 0; i < kSamplesPerBand; ++i) {
            if (d.samplesL[b][i] != e.samplesL[b][i]) {
                return differ("samplesL", b, i, d.samplesL[b][i], e.samplesL[b][i]);
            }
            if (d.samplesR[b][i] != e.samplesR[b][i]) {
                return differ("samplesR", b, i, d.samplesR[b][i], e.samplesR[b][i]);
            }
        }
    }
    return ::testing::AssertionSuccess();
}

// A decoder over a file in memory, set up the way the report sets it up.
struct Decoding {
    MemoryByteStream stream;
    StreamInfo info{};
    std::unique_ptr<FrameDecoder> decoder;
    int headerResult = 0;

    explicit Decoding(std::vector<uint8_t> bytes) : stream(std::move(bytes)) {
        headerResult = info.readStreamHeader(stream);
        decoder = std::make_unique<FrameDecoder>(stream, info);
        decoder->seekToFirstFrame();
    }

    // Bits of the next frame, length field included; -1 when no frame was decoded.
    int64_t next() {
        const uint32_t word = decoder->wordIndex();
        const uint32_t before = decoder->bitsConsumed();
        if (decoder->decodeFrame() == 0) return -1;
        decoder->refill(word);
        return decoder->bitsConsumed() - before;
    }
};

// Frames written one by one, remembered for the check.
struct StreamBuilder {
    uint32_t version = 6;
    StreamParamsV6 params;
    EncoderStateV6 state;
    BitWriter bits;
    std::vector<FrameV6> frames;
    std::vector<bool> valid;

    bool add(const FrameV6& frame, const FrameWriteOptionsV6& options = {}) {
        if (!qvawriter::writeFrameV6(bits, frame, params, state, options)) return false;
        frames.push_back(frame);
        valid.push_back(options.lengthDelta == 0 && options.bodyBits < 0);
        return true;
    }
    std::vector<uint8_t> file() const {
        return qvawriter::streamFileV6(version, params, static_cast<uint32_t>(frames.size()), bits);
    }
};

// Decodes `file` and checks every frame until the first invalid one (which must be the first
// frame `valid` marks false): its bit count, its validity and the whole per-band state. The
// counting parse must then read every frame of the file as the decoder does.
void expectDecodesAs(const std::vector<uint8_t>& file, uint32_t version,
                     const StreamParamsV6& params, const std::vector<FrameV6>& frames,
                     const std::vector<bool>& valid) {
    {
        Decoding run(file);
        ASSERT_EQ(run.headerResult, 0);
        ASSERT_EQ(run.info.streamVersion, version);
        ASSERT_EQ(run.info.frameCount, frames.size());
        ExpectedState expected;
        for (size_t i = 0; i < frames.size(); ++i) {
            SCOPED_TRACE("frame " + std::to_string(i + 1));
            const int64_t want =
                20 + qvawriter::frameBodyBitsV6(frames[i], params, expected.references());
            const int64_t got = run.next();
            ASSERT_EQ(run.decoder->frameValid, valid[i] ? 1u : 0u);
            if (!valid[i]) break;
            ASSERT_EQ(got, want);
            expected.apply(frames[i], params);
            ASSERT_TRUE(sameState(*run.decoder, expected));
        }
        if (std::find(valid.begin(), valid.end(), false) == valid.end()) {
            EXPECT_EQ(run.next(), -1);
        }
    }
    const count_walk::Walk walk = count_walk::compareWithReference(file);
    EXPECT_EQ(walk.frames, frames.size());
    EXPECT_EQ(walk.sound, static_cast<uint32_t>(std::count(valid.begin(), valid.end(), true)));
}

void expectDecodesAs(const StreamBuilder& s) {
    expectDecodesAs(s.file(), s.version, s.params, s.frames, s.valid);
}

// Samples that reach both ends of resolution r's range.
void fillSamples(int32_t r, int32_t (&samples)[kSamplesPerBand], int seed = 0) {
    const int32_t low = -directOffset[r];
    const int32_t high = r <= 7 ? directOffset[r] : directOffset[r] + 1;
    const int64_t span = int64_t{high} - low + 1;
    for (int i = 0; i < kSamplesPerBand; ++i) {
        samples[i] = static_cast<int32_t>(low + (int64_t{i + seed} * 7919) % span);
    }
    samples[seed % kSamplesPerBand] = low;
    samples[(seed + 17) % kSamplesPerBand] = high;
}

// Codes one channel of a band: resolution r, pattern, differential flag, the three indices.
void codeChannel(FrameV6& f, int band, bool left, int32_t r, int32_t pattern, int32_t flag,
                 int32_t i0, int32_t i1, int32_t i2) {
    (left ? f.resolutionL : f.resolutionR)[band] = r;
    (left ? f.scfSelectL : f.scfSelectR)[band] = pattern;
    (left ? f.dscfFlagL : f.dscfFlagR)[band] = flag;
    int32_t(&index)[3] = left ? f.scfIndexL[band] : f.scfIndexR[band];
    index[0] = i0;
    index[1] = i1;
    index[2] = i2;
    fillSamples(r, left ? f.samplesL[band] : f.samplesR[band], band * 2 + (left ? 0 : 1));
}

// A band coded in both channels with plain indices of pattern 0.
void codeBand(FrameV6& f, int band, int32_t rL, int32_t rR) {
    if (rL != 0) codeChannel(f, band, true, rL, 0, 0, 10, 20, 30);
    if (rR != 0) codeChannel(f, band, false, rR, 0, 0, 40, 50, 60);
}

TEST(FrameV6, ResolutionSectionAloneWhenNothingIsCoded) {
    // Symbol 0 costs 3 bits in bands 0-10, 2 in 11-22, 1 in 23-31; the ms bit one per band.
    struct Case {
        int32_t maxBand;
        bool msUsed;
        int64_t bodyBits;
    };
    const Case cases[] = {{0, false, 6},   {0, true, 7},     {10, true, 77},
                          {11, false, 70}, {31, false, 132}, {31, true, 164}};
    for (const Case& c : cases) {
        SCOPED_TRACE("maxBand " + std::to_string(c.maxBand) + " msUsed " +
                     std::to_string(c.msUsed));
        StreamBuilder s;
        s.params = {c.maxBand, c.msUsed};
        FrameV6 empty;
        EXPECT_EQ(qvawriter::frameBodyBitsV6(empty, s.params, s.state), c.bodyBits);
        ASSERT_TRUE(s.add(empty));
        expectDecodesAs(s);
    }
}

TEST(FrameV6, UncodedFrameKeepsIndicesSamplesAndReferences) {
    StreamBuilder s;
    s.params = {12, true};
    FrameV6 first;
    codeBand(first, 0, 5, 9);
    codeBand(first, 12, 17, 3);
    ASSERT_TRUE(s.add(first));
    // The description's stale fields must not reach the stream once a band is uncoded.
    FrameV6 empty = first;
    for (int b = 0; b < kBands; ++b)
        empty.resolutionL[b] = empty.resolutionR[b] = 0;
    empty.msFlag[3] = 1;
    ASSERT_TRUE(s.add(empty));
    // Differences that only fit when they start from the first frame's third indices.
    FrameV6 third;
    codeChannel(third, 0, true, 2, 3, 1, 36, 36, 36);
    codeChannel(third, 12, false, 1, 0, 1, 54, 48, 42);
    ASSERT_TRUE(s.add(third));
    expectDecodesAs(s);
}

TEST(FrameV6, RegionTablesSwitchAtBands11And23) {
    // Each band's top symbol is resolution 17: 16-bit direct samples, -32767 to 32768.
    StreamBuilder s;
    s.params = {31, false};
    FrameV6 f;
    codeBand(f, 0, 17, 1);
    codeBand(f, 10, 14, 17);
    codeBand(f, 11, 17, 6);
    codeBand(f, 22, 6, 17);
    codeBand(f, 23, 17, 2);
    codeBand(f, 31, 1, 17);
    ASSERT_TRUE(s.add(f));
    // The same band numbers with all the other allowed resolutions.
    for (int32_t r = 1; r <= 14; ++r) {
        FrameV6 g;
        codeBand(g, 10, r, 14 - r + 1);
        if (r <= 6) codeBand(g, 11, r, 7 - r);
        if (r <= 6) codeBand(g, 22, 7 - r, r);
        if (r <= 2) codeBand(g, 23, r, 3 - r);
        ASSERT_TRUE(s.add(g));
    }
    expectDecodesAs(s);
}

TEST(FrameV6, MidSideBitInEveryListedBandOnlyWhenUsed) {
    FrameV6 f;
    codeBand(f, 2, 3, 3);
    for (int b = 0; b < kBands; ++b)
        f.msFlag[b] = b % 3 == 0 ? 1 : 0;
    int64_t bodyBits[2] = {};
    for (const bool msUsed : {false, true}) {
        StreamBuilder s;
        s.params = {20, msUsed};
        bodyBits[msUsed] = qvawriter::frameBodyBitsV6(f, s.params, s.state);
        ASSERT_TRUE(s.add(f));
        expectDecodesAs(s);  // msUsed 0: the decoder's flags stay 0
    }
    // Bands 0-20 each carry the bit, uncoded ones included.
    EXPECT_EQ(bodyBits[1] - bodyBits[0], 21);
}

TEST(FrameV6, ChannelCodedOnlyOnTheRightKeepsTheLeftReference) {
    StreamBuilder s;
    s.params = {31, true};
    FrameV6 first;
    codeChannel(first, 4, true, 3, 0, 0, 11, 22, 33);
    codeChannel(first, 4, false, 3, 0, 0, 5, 6, 7);
    ASSERT_TRUE(s.add(first));
    FrameV6 rightOnly;
    codeChannel(rightOnly, 4, false, 9, 3, 1, 1, 1, 1);
    ASSERT_TRUE(s.add(rightOnly));
    FrameV6 leftAgain;
    codeChannel(leftAgain, 4, true, 1, 2, 1, 39, 39, 45);  // 33 + 6, then + 6
    ASSERT_TRUE(s.add(leftAgain));
    expectDecodesAs(s);
}

TEST(FrameV6, DifferentialIndicesRunUnclampedAcrossFrames) {
    // +6 per value runs left indices past 63; -6 runs right ones below 0. Band 7 skips
    // every other frame and still continues from its last coded frame.
    StreamBuilder s;
    s.params = {7, false};
    int32_t up = 0;
    int32_t down = 0;
    int32_t skipping = 0;
    for (int n = 0; n < 8; ++n) {
        FrameV6 f;
        codeChannel(f, 0, true, 4, 0, 1, up + 6, up + 12, up + 18);
        codeChannel(f, 0, false, 2, 1, 1, down - 6, down - 12, down - 12);
        up += 18;
        down -= 12;
        if (n % 2 == 0) {
            codeChannel(f, 7, true, 1, 3, 1, skipping + 5, skipping + 5, skipping + 5);
            skipping += 5;
        }
        ASSERT_TRUE(s.add(f));
    }
    ASSERT_GT(up, 63);
    ASSERT_LT(down, 0);
    expectDecodesAs(s);
}

TEST(FrameV6, EverySharingPatternPlainAndDifferential) {
    // Plain pattern 1 stores its second value twice; differential pattern 2 stores ref + d
    // in I0 and I1 and adds the second difference for I2. The right channel of band 0 has
    // resolution 8, so a plain body is: region codes 3 + 8 bits, the bundle code (6, 5, 5 or
    // 6 bits for patterns 0-3), 6 bits per value, 36 x 7 sample bits.
    struct Case {
        int32_t pattern;
        int32_t flag;
        int32_t index[3];
        int64_t bodyBits;  // -1: not worked out by hand
    };
    const Case cases[] = {{0, 0, {63, 0, 17}, 287}, {1, 0, {8, 61, 61}, 280},
                          {2, 0, {44, 44, 2}, 280}, {3, 0, {9, 9, 9}, 275},
                          {0, 1, {-6, 0, 6}, -1},   {1, 1, {6, 12, 12}, -1},
                          {2, 1, {-3, -3, 1}, -1},  {3, 1, {4, 4, 4}, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE("pattern " + std::to_string(c.pattern) + " flag " + std::to_string(c.flag));
        StreamBuilder s;
        s.params = {0, false};
        FrameV6 f;
        codeChannel(f, 0, false, 8, c.pattern, c.flag, c.index[0], c.index[1], c.index[2]);
        if (c.bodyBits >= 0) {
            EXPECT_EQ(qvawriter::frameBodyBitsV6(f, s.params, {}), c.bodyBits);
        }
        ASSERT_TRUE(s.add(f));
        expectDecodesAs(s);
    }
}

TEST(FrameV6, SampleOrderForEveryMixOfHuffmanAndDirect) {
    // Huffman channels first (interleaved when both), then direct ones (interleaved, widths
    // alternating when they differ, as with 8 and 17).
    const std::pair<int32_t, int32_t> mixes[] = {{1, 7},  {3, 8},  {12, 2}, {8, 17},
                                                 {17, 8}, {0, 14}, {5, 0},  {14, 13}};
    StreamBuilder s;
    s.params = {3, true};
    for (const auto& [rL, rR] : mixes) {
        FrameV6 f;
        codeBand(f, 1, rL, rR);
        codeBand(f, 3, rR, rL);
        ASSERT_TRUE(s.add(f));
    }
    expectDecodesAs(s);
}

TEST(FrameV6, BandsAboveLastCodedBandAreListedOnly) {
    StreamBuilder s;
    s.params = {31, true};
    FrameV6 f;
    codeBand(f, 0, 2, 0);
    codeBand(f, 3, 0, 4);
    FrameV6 withoutBand3 = f;
    withoutBand3.resolutionR[3] = 0;
    // Bands 4-31: region symbols and ms bits only, nothing else.
    EXPECT_GT(qvawriter::frameBodyBitsV6(f, s.params, s.state),
              qvawriter::frameBodyBitsV6(withoutBand3, s.params, s.state));
    ASSERT_TRUE(s.add(f));
    ASSERT_TRUE(s.add(withoutBand3));
    expectDecodesAs(s);
}

TEST(FrameV6, WrongLengthFieldOrShortBodyMakesTheFrameInvalid) {
    FrameV6 good;
    codeBand(good, 0, 6, 17);
    codeBand(good, 5, 1, 2);
    const int64_t body = qvawriter::frameBodyBitsV6(good, {31, true}, {});
    const FrameWriteOptionsV6 wrong[] = {{1, -1}, {-1, -1}, {0, body - 40}, {0, 0}};
    for (const FrameWriteOptionsV6& option : wrong) {
        SCOPED_TRACE("delta " + std::to_string(option.lengthDelta) + " body bits " +
                     std::to_string(option.bodyBits));
        StreamBuilder s;
        s.params = {31, true};
        // The short body ends the file, so the parse cannot find its missing bits in a
        // following frame.
        ASSERT_TRUE(s.add(good));
        ASSERT_TRUE(s.add(good, option));
        expectDecodesAs(s);
    }
    // A wrong length field is the only difference: the parse still takes the true length.
    StreamBuilder s;
    s.params = {31, true};
    ASSERT_TRUE(s.add(good, {5, -1}));
    Decoding run(s.file());
    EXPECT_EQ(run.next(), 20 + body);
    EXPECT_EQ(run.decoder->frameLengthBits, body + 5);
    EXPECT_EQ(run.decoder->frameValid, 0u);
}

TEST(FrameV6, WriterRefusesDescriptionsTheStreamCannotCarry) {
    const std::pair<const char*, std::function<void(FrameV6&, StreamParamsV6&)>> cases[] = {
        {"resolution 15 in band 10", [](FrameV6& f, StreamParamsV6&) { f.resolutionL[10] = 15; }},
        {"resolution 16 in band 0", [](FrameV6& f, StreamParamsV6&) { f.resolutionR[0] = 16; }},
        {"resolution 7 in band 11", [](FrameV6& f, StreamParamsV6&) { f.resolutionL[11] = 7; }},
        {"resolution 3 in band 23", [](FrameV6& f, StreamParamsV6&) { f.resolutionR[23] = 3; }},
        {"negative resolution", [](FrameV6& f, StreamParamsV6&) { f.resolutionL[1] = -1; }},
        {"difference 7", [](FrameV6& f, StreamParamsV6&) { f.scfIndexL[2][0] = 27; }},
        {"later difference -7",
         [](FrameV6& f, StreamParamsV6&) { f.scfIndexL[2][1] = f.scfIndexL[2][2] = 13; }},
        {"plain index 64", [](FrameV6& f, StreamParamsV6&) { f.scfIndexR[2][2] = 64; }},
        {"plain index -1", [](FrameV6& f, StreamParamsV6&) { f.scfIndexR[2][0] = -1; }},
        {"pattern 1 with I1 != I2", [](FrameV6& f, StreamParamsV6&) { f.scfSelectR[2] = 1; }},
        {"pattern 3 with unequal indices",
         [](FrameV6& f, StreamParamsV6&) { f.scfSelectR[2] = 3; }},
        {"pattern 4", [](FrameV6& f, StreamParamsV6&) { f.scfSelectL[2] = 4; }},
        {"flag 2", [](FrameV6& f, StreamParamsV6&) { f.dscfFlagR[2] = 2; }},
        {"ms flag 2", [](FrameV6& f, StreamParamsV6&) { f.msFlag[30] = 2; }},
        {"Huffman sample out of range", [](FrameV6& f, StreamParamsV6&) { f.samplesL[2][5] = 5; }},
        {"direct sample above range", [](FrameV6& f, StreamParamsV6&) { f.samplesR[2][0] = 129; }},
        {"direct sample below range", [](FrameV6& f, StreamParamsV6&) { f.samplesR[2][9] = -128; }},
        {"maxBand 32", [](FrameV6&, StreamParamsV6& p) { p.maxBand = 32; }},
        {"maxBand -1", [](FrameV6&, StreamParamsV6& p) { p.maxBand = -1; }},
    };
    FrameV6 base;
    codeChannel(base, 2, true, 4, 0, 1, 20, 14, 8);  // from reference 20
    codeChannel(base, 2, false, 9, 0, 0, 1, 2, 3);
    EncoderStateV6 state;
    state.scfReferenceL[2] = 20;
    BitWriter out;
    ASSERT_TRUE(qvawriter::writeFrameV6(out, base, {31, true}, state));
    ASSERT_EQ(state.scfReferenceL[2], 8);
    for (const auto& [name, change] : cases) {
        SCOPED_TRACE(name);
        FrameV6 f = base;
        StreamParamsV6 params{31, true};
        change(f, params);
        EncoderStateV6 s;
        s.scfReferenceL[2] = 20;
        BitWriter w;
        EXPECT_FALSE(qvawriter::writeFrameV6(w, f, params, s));
        EXPECT_EQ(w.bitCount(), 0u);
        EXPECT_EQ(s.scfReferenceL[2], 20);
        EXPECT_EQ(qvawriter::frameBodyBitsV6(f, params, s), -1);
    }
    // Values outside what is listed or coded are not looked at.
    FrameV6 ignored = base;
    ignored.resolutionL[31] = 99;
    ignored.scfSelectL[5] = 9;
    ignored.samplesL[6][0] = 1 << 20;
    ignored.msFlag[0] = 7;
    EncoderStateV6 s;
    s.scfReferenceL[2] = 20;
    EXPECT_TRUE(qvawriter::writeFrameV6(out, ignored, {30, false}, s));
}

// Random streams: many frames over several ring refills, for every old stream version.
TEST(FrameV6, RandomStreamsRoundTrip) {
    struct Case {
        uint32_t version;
        int32_t maxBand;
        bool msUsed;
        double kbps;
        uint32_t frames;
    };
    const Case cases[] = {{4, 31, true, 170, 2500},  {5, 31, false, 320, 2000},
                          {6, 26, true, 96, 3000},   {6, 0, true, 64, 1000},
                          {4, 15, false, 128, 1500}, {5, 22, true, 500, 800}};
    uint64_t seed = 11;
    for (const Case& c : cases) {
        SCOPED_TRACE("version " + std::to_string(c.version) + " maxBand " +
                     std::to_string(c.maxBand));
        qvawriter::StreamFileV6Options options;
        options.version = c.version;
        options.frames = c.frames;
        options.kbps = c.kbps;
        options.seed = seed++;
        options.maxBand = c.maxBand;
        options.msUsed = c.msUsed;
        std::vector<FrameV6> frames;
        const std::vector<uint8_t> file = qvawriter::makeStreamFileV6(options, &frames);
        ASSERT_EQ(frames.size(), c.frames);
        if (c.maxBand > 0) {
            // Several refills of the 64 KiB ring.
            EXPECT_GT(file.size(), 4u * 65536);
        }
        expectDecodesAs(file, c.version, {c.maxBand, c.msUsed}, frames,
                        std::vector<bool>(frames.size(), true));
    }
}

TEST(FrameV6, RandomStreamWithBrokenFrameStopsThere) {
    qvawriter::StreamFileV6Options options;
    options.frames = 300;
    options.brokenFrame = 123;
    std::vector<FrameV6> frames;
    const std::vector<uint8_t> file = qvawriter::makeStreamFileV6(options, &frames);
    std::vector<bool> valid(frames.size(), true);
    valid[122] = false;
    expectDecodesAs(file, 6, {31, true}, frames, valid);
}

TEST(FrameV6, RandomFramesAreRealistic) {
    qvawriter::StreamFileV6Options options;
    options.frames = 3000;
    options.kbps = 170;
    std::vector<FrameV6> frames;
    const std::vector<uint8_t> file = qvawriter::makeStreamFileV6(options, &frames);

    // The rate control lands near the target.
    const double bitsPerFrame = (file.size() - 8) * 8.0 / options.frames;
    EXPECT_NEAR(bitsPerFrame, qvawriter::frameBitsForKbps(options.kbps),
                0.05 * qvawriter::frameBitsForKbps(options.kbps));

    // By region table: bands 0-10, 11-22, 23-31.
    bool resolutionSeen[3][18] = {};
    bool bundleSeen[4][2] = {};
    // Coded channels and the sum of their resolutions, for bands 0-7 and bands 24-31.
    int64_t coded[2] = {};
    int64_t resolutionSum[2] = {};
    for (const FrameV6& f : frames) {
        for (int b = 0; b < kBands; ++b) {
            for (const int32_t r : {f.resolutionL[b], f.resolutionR[b]}) {
                resolutionSeen[qvawriter::regionOfBandV6(b)][r] = true;
                if (r == 0 || (b >= 8 && b < 24)) continue;
                coded[b >= 24] += 1;
                resolutionSum[b >= 24] += r;
            }
            if (f.resolutionL[b] != 0) bundleSeen[f.scfSelectL[b]][f.dscfFlagL[b]] = true;
        }
    }
    for (const int firstBand : {0, 11, 23}) {
        for (int32_t r = 0; r <= 17; ++r) {
            if (!qvawriter::resolutionAllowedV6(firstBand, r)) continue;
            EXPECT_TRUE(resolutionSeen[qvawriter::regionOfBandV6(firstBand)][r])
                << "band " << firstBand << " on, resolution " << r;
        }
    }
    for (int p = 0; p < 4; ++p) {
        EXPECT_TRUE(bundleSeen[p][0] && bundleSeen[p][1]) << "pattern " << p;
    }
    // Low bands are coded far more often, and finer, than high ones.
    EXPECT_GT(coded[0], 4 * coded[1]);
    EXPECT_GT(resolutionSum[0] * coded[1], resolutionSum[1] * coded[0]);
}

}  // namespace
