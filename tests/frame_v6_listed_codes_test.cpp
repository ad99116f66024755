// Frames of stream versions 4 to 6 written bit by bit from the code listings typed in below,
// not through the writer's code books: those are built from the decoder's own listing, so a
// wrong code there passes every round trip. Together the frames read every code of every table
// of that generation, every region symbol's resolution and every direct sample width at both
// ends of its range; the bits of each frame's sections are worked out by hand, and the counting
// parse must read them as the decoder does.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "count_walk.h"
#include "reference/frame_decoder.h"
#include "stream/memory_byte_stream.h"
#include "stream/stream_header.h"
#include "tools/writer/bit_writer.h"
#include "tools/writer/random_frames_v6.h"

namespace {

// A table's codes in symbol order, from its lowest value up, first bit first.
struct Listing {
    int32_t lowest;
    std::vector<const char*> codes;
    const char* code(int32_t value) const { return codes.at(static_cast<size_t>(value - lowest)); }
};

const Listing kRegionA = {0,
                          {"010", "1", "00", "01111", "011101", "01101", "01100", "0111001",
                           "01110001", "011100001", "0111000001", "01110000001", "011100000001",
                           "0111000000001", "01110000000001", "01110000000000"}};
const Listing kRegionB = {0, {"01", "1", "001", "0001", "00001", "000001", "0000001", "0000000"}};
const Listing kRegionC = {0, {"1", "01", "001", "000"}};
const Listing kScfBundle = {0, {"001011", "00111", "00110", "01", "00100", "000", "001010", "1"}};
const Listing kScfDelta = {-6,
                           {"010100", "01011", "0100", "11000", "1011", "100", "00", "111", "011",
                            "1101", "1010", "11001", "010101"}};
const Listing kQuant1 = {-1, {"01", "1", "00"}};
const Listing kQuant2 = {-2, {"100", "00", "11", "01", "101"}};
const Listing kQuant3 = {-3, {"10001", "101", "01", "11", "00", "1001", "10000"}};
const Listing kQuant4 = {-4, {"0101", "1110", "011", "101", "00", "110", "100", "1111", "0100"}};
const Listing kQuant5 = {-7,
                         {"111001", "10111", "11101", "0011", "1101", "1111", "010", "100", "011",
                          "000", "1100", "1010", "0010", "10110", "111000"}};
const Listing kQuant6 = {
    -15, {"0001000", "1011000", "101000", "000101", "101101", "111000",  "01001",  "10111",
          "11000",   "11011",   "11101",  "11111",  "0011",   "0010",    "0111",   "1001",
          "1000",    "0101",    "0110",   "0000",   "11110",  "11010",   "11001",  "10101",
          "00011",   "111001",  "101001", "010001", "010000", "1011001", "0001001"}};
const Listing kQuant7 = {
    -31,
    {"00010001", "10010111", "11010100", "0001001",  "1010000",  "0001010",  "0001011", "0111111",
     "1011001",  "1100001",  "1101011",  "1111110",  "010010",   "100100",   "100110",  "101010",
     "101011",   "101101",   "110011",   "110010",   "111000",   "111001",   "111100",  "111101",
     "00110",    "00000",    "01000",    "00111",    "01110",    "01010",    "10001",   "01011",
     "10000",    "00101",    "01101",    "00100",    "01100",    "00001",    "00011",   "111110",
     "111011",   "110111",   "110110",   "110001",   "110100",   "101111",   "101110",  "101001",
     "100111",   "011110",   "010011",   "1110101",  "1110100",  "1100000",  "1011000", "1001010",
     "0111110",  "11111110", "1010001",  "11111111", "11010101", "10010110", "00010000"}};

const Listing* const kQuant[8] = {nullptr,  &kQuant1, &kQuant2, &kQuant3,
                                  &kQuant4, &kQuant5, &kQuant6, &kQuant7};

const Listing& regionTable(int band) {
    return band <= 10 ? kRegionA : band <= 22 ? kRegionB : kRegionC;
}

// A region symbol stands for that resolution, but the table's top symbol stands for 17.
int32_t resolutionOf(int band, int32_t symbol) {
    return symbol == static_cast<int32_t>(regionTable(band).codes.size()) - 1 ? 17 : symbol;
}

// Directly coded samples of resolution r (8 to 17): r - 1 bits, less 2^(r-2) - 1.
int32_t directOffsetOf(int32_t r) {
    return (1 << (r - 2)) - 1;
}

struct Channel {
    int32_t symbol = 0;              // region symbol; 0 leaves the channel uncoded
    int32_t bundle = 7;              // bundle symbol: pattern (upper two bits), differential flag
    std::vector<int32_t> scf = {0};  // the plain indices or differences the pattern calls for
    int32_t (*sample)(int32_t resolution, int i) = nullptr;  // null: every sample is 0

    int32_t sampleAt(int32_t resolution, int i) const {
        return sample != nullptr ? sample(resolution, i) : 0;
    }
    // The three indices the decoder should store, from references of 0.
    std::vector<int32_t> indices() const {
        std::vector<int32_t> values = scf;
        if (bundle & 1) {
            for (size_t i = 1; i < values.size(); ++i)
                values[i] += values[i - 1];
        }
        switch (bundle >> 1) {
            case 0:
                return {values[0], values[1], values[2]};
            case 1:
                return {values[0], values[1], values[1]};
            case 2:
                return {values[0], values[0], values[1]};
            default:
                return {values[0], values[0], values[0]};
        }
    }
};

struct Band {
    Channel left;
    Channel right;
    uint32_t ms = 0;
};

struct HandFrame {
    uint32_t version;
    int32_t maxBand;
    bool msUsed;
    std::vector<Band> bands;  // from band 0; bands after them up to maxBand carry symbol 0

    Band band(int b) const { return b < static_cast<int>(bands.size()) ? bands[b] : Band{}; }
};

void appendPlain(std::string& bits, uint32_t value, int32_t width) {
    for (int32_t i = width - 1; i >= 0; --i)
        bits += (value >> i & 1) != 0 ? '1' : '0';
}

// The body in stream order: both channels' region codes per band (the mid/side bit between
// them), the bundles, the indices, then per band the Huffman-coded samples (channels
// interleaved) followed by the directly coded ones (interleaved too).
std::string layOut(const HandFrame& f) {
    std::string bits;
    int last = 0;
    for (int b = 0; b <= f.maxBand; ++b) {
        const Band x = f.band(b);
        bits += regionTable(b).code(x.left.symbol);
        if (f.msUsed) bits += x.ms != 0 ? '1' : '0';
        bits += regionTable(b).code(x.right.symbol);
        if (x.left.symbol != 0 || x.right.symbol != 0) last = b;
    }
    for (int b = 0; b <= last; ++b) {
        for (const Channel& c : {f.band(b).left, f.band(b).right}) {
            if (c.symbol != 0) bits += kScfBundle.code(c.bundle);
        }
    }
    for (int b = 0; b <= last; ++b) {
        for (const Channel& c : {f.band(b).left, f.band(b).right}) {
            if (c.symbol == 0) continue;
            for (const int32_t v : c.scf) {
                if (c.bundle & 1) {
                    bits += kScfDelta.code(v);
                } else {
                    appendPlain(bits, static_cast<uint32_t>(v), 6);
                }
            }
        }
    }
    for (int b = 0; b <= last; ++b) {
        const Channel channels[2] = {f.band(b).left, f.band(b).right};
        int32_t r[2];
        for (int ch = 0; ch < 2; ++ch)
            r[ch] = resolutionOf(b, channels[ch].symbol);
        for (int i = 0; i < 36; ++i) {
            for (int ch = 0; ch < 2; ++ch) {
                if (r[ch] >= 1 && r[ch] <= 7)
                    bits += kQuant[r[ch]]->code(channels[ch].sampleAt(r[ch], i));
            }
        }
        for (int i = 0; i < 36; ++i) {
            for (int ch = 0; ch < 2; ++ch) {
                if (r[ch] <= 7) continue;
                appendPlain(
                    bits,
                    static_cast<uint32_t>(channels[ch].sampleAt(r[ch], i) + directOffsetOf(r[ch])),
                    r[ch] - 1);
            }
        }
    }
    return bits;
}

// Every value the frame stores, against the description; the first difference is named.
::testing::AssertionResult decodedAs(const FrameDecoder& d, const HandFrame& f) {
    for (int b = 0; b <= f.maxBand; ++b) {
        const Band x = f.band(b);
        if (f.msUsed && d.msFlag[b] != static_cast<int32_t>(x.ms)) {
            return ::testing::AssertionFailure() << "msFlag[" << b << "] is " << d.msFlag[b];
        }
        const struct {
            const char* name;
            const Channel& c;
            int32_t resolution, select, flag, reference;
            const int32_t* index;
            const int32_t* samples;
        } channels[2] = {
            {"left", x.left, d.resolutionL[b], d.scfSelectL[b], d.dscfFlagL[b], d.scfReferenceL[b],
             d.scfIndexL[b], d.samplesL[b]},
            {"right", x.right, d.resolutionR[b], d.scfSelectR[b], d.dscfFlagR[b],
             d.scfReferenceR[b], d.scfIndexR[b], d.samplesR[b]},
        };
        for (const auto& ch : channels) {
            auto fail = [&](const char* what) {
                return ::testing::AssertionFailure()
                       << "band " << b << " " << ch.name << ": " << what;
            };
            const int32_t r = resolutionOf(b, ch.c.symbol);
            if (ch.resolution != r)
                return fail("resolution") << " is " << ch.resolution << ", expected " << r;
            if (r == 0) continue;
            if (ch.select != ch.c.bundle >> 1 || ch.flag != (ch.c.bundle & 1))
                return fail("bundle");
            const std::vector<int32_t> want = ch.c.indices();
            for (int i = 0; i < 3; ++i) {
                if (ch.index[i] != want[i])
                    return fail("index ") << i << " is " << ch.index[i] << ", expected " << want[i];
            }
            if (ch.reference != want[2]) return fail("reference");
            for (int i = 0; i < 36; ++i) {
                if (ch.samples[i] != ch.c.sampleAt(r, i)) {
                    return fail("sample ")
                           << i << " is " << ch.samples[i] << ", expected " << ch.c.sampleAt(r, i);
                }
            }
        }
    }
    return ::testing::AssertionSuccess();
}

// Bits of each section of a frame body, worked out by hand.
struct SectionBits {
    uint32_t resolutions;
    uint32_t patterns;
    uint32_t indices;
    uint32_t samples;
};

// Lays the frame out, checks its length against the count worked out by hand, decodes it as
// the only frame of a file and checks every value and the bits of each section; then the
// counting parse must read the frame and split it as the decoder does.
void expectDecodes(const HandFrame& f, const SectionBits& want) {
    const uint32_t bodyBits = want.resolutions + want.patterns + want.indices + want.samples;
    const std::string bits = layOut(f);
    ASSERT_EQ(bits.size(), bodyBits);
    BitWriter frame;
    frame.writeBits(bodyBits, 20);
    for (const char bit : bits)
        frame.writeBits(bit == '1' ? 1 : 0, 1);
    const std::vector<uint8_t> file =
        qvawriter::streamFileV6(f.version, {f.maxBand, f.msUsed}, 1, frame);
    MemoryByteStream stream(file);
    StreamInfo info{};
    ASSERT_EQ(info.readStreamHeader(stream), 0);
    ASSERT_EQ(info.streamVersion, f.version);
    auto decoder = std::make_unique<FrameDecoder>(stream, info);
    decoder->seekToFirstFrame();
    const uint32_t before = decoder->bitsConsumed();
    ASSERT_GT(decoder->decodeFrame(), 0);
    EXPECT_EQ(decoder->bitsConsumed() - before, 20 + bodyBits);
    EXPECT_EQ(decoder->frameValid, 1u);
    EXPECT_TRUE(decodedAs(*decoder, f));
    const FrameSections& s = decoder->lastSections;
    EXPECT_EQ(s.resolutions, want.resolutions);
    EXPECT_EQ(s.patterns, want.patterns);
    EXPECT_EQ(s.indices, want.indices);
    EXPECT_EQ(s.samples, want.samples);

    const count_walk::Walk walk = count_walk::compareWithReference(file);
    EXPECT_EQ(walk.frames, 1u);
    EXPECT_EQ(walk.sound, 1u);
}

// Direct samples alternate between the two ends of their range; Huffman-coded ones are 0.
int32_t rangeEnds(int32_t r, int i) {
    if (r <= 7) return 0;
    return i % 2 == 0 ? -directOffsetOf(r) : directOffsetOf(r) + 1;
}

TEST(FrameV6Listed, EveryRegionSymbolAndDirectWidth) {
    // Left and right region symbols of bands 0-24: all 16 of bands 0-10, all 8 of bands
    // 11-22, all 4 of bands 23-31; the rest carry symbol 0.
    const std::pair<int32_t, int32_t> symbols[25] = {
        {15, 0}, {14, 0}, {13, 0}, {12, 0}, {11, 0}, {10, 9}, {8, 0}, {7, 0}, {6, 5},
        {4, 3},  {2, 1},  {7, 0},  {6, 5},  {4, 3},  {2, 1},  {0, 0}, {0, 0}, {0, 0},
        {0, 0},  {0, 0},  {0, 0},  {0, 0},  {0, 0},  {3, 2},  {1, 0},
    };
    HandFrame f{4, 31, true, {}};
    for (int b = 0; b < 25; ++b) {
        Band x;
        x.left.symbol = symbols[b].first;
        x.right.symbol = symbols[b].second;
        x.left.sample = x.right.sample = rangeEnds;
        x.ms = b % 2;
        f.bands.push_back(x);
    }
    // Resolutions 265: region codes 143 (bands 0-10) + 67 (11-22) + 23 (23-31), 32 mid/side
    // bits. Bundles 25: "1" (pattern 3, differential) for each of the 25 coded channels.
    // Indices 50: one difference 0 ("00") each. Samples 5544: 36 x 118 direct bits (widths
    // 16, 13, 12, 11, 10, 9 + 8, 7 in bands 0-6, 16 in band 11, 16 in band 23) and 36 x 36
    // bits of zero codes (5, 4 + 3, 2 + 2, 2 + 1 in bands 7-10, the same in 12-14, 2 and 1 in
    // bands 23 and 24).
    expectDecodes(f, {265, 25, 50, 5544});
}

TEST(FrameV6Listed, EveryBundleAndEveryDifference) {
    // Bands 0-5 coded in both channels at resolution 1; bundle symbols 0-7, then four more
    // of symbol 1 (pattern 0, differential) that take the differences still missing.
    const std::pair<int32_t, std::vector<int32_t>> channels[12] = {
        {0, {63, 0, 42}}, {1, {-6, -5, -4}}, {2, {17, 5}},    {3, {-3, -2}},
        {4, {33, 62}},    {5, {-1, 0}},      {6, {21}},       {7, {1}},
        {1, {2, 3, 4}},   {1, {5, 6, 6}},    {1, {6, -6, 0}}, {1, {4, 4, 4}},
    };
    HandFrame f{5, 5, false, {}};
    for (int b = 0; b < 6; ++b) {
        Band x;
        x.left = {1, channels[2 * b].first, channels[2 * b].second,
                  [](int32_t, int i) { return i % 3 - 1; }};
        x.right = {1, channels[2 * b + 1].first, channels[2 * b + 1].second,
                   [](int32_t, int i) { return 1 - i % 3; }};
        f.bands.push_back(x);
    }
    // Resolutions 12: twelve "1", no mid/side bits. Bundles 53: 6 + 5 + 5 + 2 + 5 + 3 + 6 + 1
    // for symbols 0-7, 4 x 5 for symbol 1. Indices 134: 8 plain values of 6 bits, then
    // differences of 6 + 5 + 4, 5 + 4, 3 + 2, 3, 3 + 4 + 4, 5 + 6 + 6, 6 + 6 + 2, 4 x 3 bits.
    // Samples 720: 6 bands x 12 rounds of three pairs, -1 0 1 against 1 0 -1, of 2 + 1 + 2
    // bits each.
    expectDecodes(f, {12, 53, 48 + 86, 720});
}

TEST(FrameV6Listed, EverySampleCode) {
    // Bands 0-5: the left channel at resolutions 1-6, its samples running through the whole
    // table over and over; bands 6 and 7 share the 63 values of resolution 7, left then right.
    // Each channel has bundle symbol 6 (pattern 3, plain) and one plain index.
    HandFrame f{6, 7, true, {}};
    int32_t (*const cycles[6])(int32_t, int) = {
        [](int32_t, int i) { return i % 3 - 1; },  [](int32_t, int i) { return i % 5 - 2; },
        [](int32_t, int i) { return i % 7 - 3; },  [](int32_t, int i) { return i % 9 - 4; },
        [](int32_t, int i) { return i % 15 - 7; }, [](int32_t, int i) { return i % 31 - 15; },
    };
    for (int b = 0; b < 6; ++b) {
        Band x;
        x.left = {b + 1, 6, {b * 7}, cycles[b]};
        x.ms = b % 2;
        f.bands.push_back(x);
    }
    Band sixth;
    sixth.left = {7, 6, {42}, [](int32_t, int i) { return i - 31; }};
    f.bands.push_back(sixth);
    Band seventh;
    seventh.right = {7, 6, {63}, [](int32_t, int i) { return (i + 36) % 63 - 31; }};
    seventh.ms = 1;
    f.bands.push_back(seventh);
    // Resolutions 70: region codes 1 + 3, 2 + 3, 5 + 3, 6 + 3, 5 + 3, 5 + 3, 7 + 3, 3 + 7 and
    // 8 mid/side bits. Bundles 48 ("001010" each), indices 48 (6 bits each). Samples 1197:
    // 60, 87, 120, 120, 154 and 195 for resolutions 1-6, 219 and 242 for the two halves of 7.
    expectDecodes(f, {70, 48, 48, 1197});
}

}  // namespace
