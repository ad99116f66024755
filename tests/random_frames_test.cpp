// The random frame generators only ever describe frames their writers accept, over many
// seeds, lengths, bitrates and stream parameters: a refusal is a generator fault, and every
// tool and test built on the generators would fail on it.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "process_runner.h"

#include "stream/stream_header.h"
#include "tools/writer/frame_writer_v6.h"
#include "tools/writer/frame_writer_v7.h"
#include "tools/writer/random_frames_v6.h"
#include "tools/writer/random_frames_v7.h"

namespace {

struct Sweep {
    double kbps;
    int32_t maxBand;
    uint32_t msUsed;
    uint32_t rateIndex;  // version 7 only: 0 44100, 1 48000, 2 37800, 3 32000 Hz
    uint64_t firstSeed;
    uint32_t seeds;
    uint32_t frames;  // per seed
};

// The frame bits are dropped now and then: only the refusals matter here.
constexpr uint64_t kKeepBits = uint64_t{1} << 24;

struct Refusal {
    uint32_t frame = 0;  // 1-based; 0 when the whole run was written
    const char* why = "";
};

Refusal firstRefusalV7(const Sweep& s, uint64_t seed) {
    qvawriter::StreamParamsV7 params;
    params.maxBand = s.maxBand;
    params.msUsed = s.msUsed;
    const double target = qvawriter::bitsPerFrame(s.kbps, v7SampleRates[s.rateIndex]);
    qvawriter::RandomFramesV7 generator(seed, params, target);
    qvawriter::EncoderStateV7 state;
    qvawriter::FrameV7 frame;
    BitWriter out;
    for (uint32_t n = 1; n <= s.frames; ++n) {
        generator.next(frame);
        const qvawriter::FrameResultV7 result = qvawriter::writeFrameV7(out, frame, params, state);
        if (!result.ok) return {n, result.error};
        generator.account(20 + result.bodyBits);
        if (out.bitCount() > kKeepBits) out.clear();
    }
    return {};
}

Refusal firstRefusalV6(const Sweep& s, uint64_t seed) {
    const qvawriter::StreamParamsV6 params{s.maxBand, s.msUsed != 0};
    qvawriter::RandomFramesV6 generator(seed, params, qvawriter::frameBitsForKbps(s.kbps));
    qvawriter::EncoderStateV6 state;
    qvawriter::FrameV6 frame;
    BitWriter out;
    for (uint32_t n = 1; n <= s.frames; ++n) {
        generator.next(frame, state);
        const uint64_t before = out.bitCount();
        if (!qvawriter::writeFrameV6(out, frame, params, state)) return {n, "refused"};
        generator.account(out.bitCount() - before);
        if (out.bitCount() > kKeepBits) out.clear();
    }
    return {};
}

// Rates from the lowest the generators meet to the highest, the band limits at both ends and
// in between, with and without mid/side flags; runs both long (the steering settles and
// drifts) and short (many fresh starts).
const Sweep kSweeps[] = {
    {170, 31, 1, 0, 1, 8, 3000},   {170, 31, 0, 1, 100, 8, 1500}, {24, 31, 1, 3, 200, 8, 1500},
    {64, 12, 1, 2, 300, 8, 1500},  {320, 31, 1, 0, 400, 6, 1000}, {900, 31, 1, 0, 500, 3, 800},
    {128, 0, 1, 0, 600, 8, 1500},  {128, 0, 0, 0, 700, 4, 1500},  {96, 1, 1, 0, 800, 8, 1500},
    {256, 22, 0, 1, 900, 6, 1000}, {10, 31, 1, 0, 1000, 8, 1500}, {192, 31, 1, 0, 2000, 200, 40},
};

// Every sweep and seed through one generation's generator and writer; stops at the first refusal.
void expectEveryFrameAccepted(Refusal (*firstRefusal)(const Sweep&, uint64_t)) {
    for (const Sweep& s : kSweeps) {
        for (uint64_t seed = s.firstSeed; seed < s.firstSeed + s.seeds; ++seed) {
            const Refusal r = firstRefusal(s, seed);
            ASSERT_EQ(r.frame, 0u) << s.kbps << " kbps, maxBand " << s.maxBand << ", ms "
                                   << s.msUsed << ", seed " << seed << ": " << r.why;
        }
    }
}

TEST(RandomFrames, Version7WriterAcceptsEveryGeneratedFrame) {
    expectEveryFrameAccepted(firstRefusalV7);
}

TEST(RandomFrames, Version6WriterAcceptsEveryGeneratedFrame) {
    expectEveryFrameAccepted(firstRefusalV6);
}

// The run that once failed: a band forced to 16 or 17 changed its neighbour, and a band
// further up that had been drawn as a delta from the old neighbour had no code left. Through
// qvagen, as it was seen, for each header generation.
TEST(RandomFrames, QvagenWritesLongRandomStreams) {
    struct Case {
        const char* version;
        const char* frames;
        const char* kbps;
        const char* seed;
    };
    const Case cases[] = {
        {"7", "9000", "170", "127"}, {"0x17", "9000", "170", "127"}, {"6", "9000", "170", "127"},
        {"5", "4000", "64", "9"},    {"4", "4000", "320", "3"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        const std::string out = dir / "x.qva";
        const ProcessResult r =
            runProcess(QVAGEN_EXE, {"--version", c.version, "--frames", c.frames, "--kbps", c.kbps,
                                    "--seed", c.seed, out});
        EXPECT_EQ(r.exitStatus, 0) << "version " << c.version << ": " << r.err;
        EXPECT_EQ(r.err, "");
        std::error_code missing;
        EXPECT_GT(std::filesystem::file_size(out, missing), 100000u) << "version " << c.version;
        std::filesystem::remove(out, missing);
    }
}

}  // namespace
