// The report from counted batches against the report of the reference decoder, which walks
// the ring buffer frame after frame: the same bytes for streams of every version, cut, damaged
// and garbage, with frames straddling batch boundaries and more frames announced than held.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "app/run/frame_batches.h"
#include "reference/frame_decoder.h"
#include "reference_report.h"
#include "stream/memory_byte_stream.h"
#include "tool_runner.h"
#include "tools/writer/random_frames_v6.h"
#include "tools/writer/random_frames_v7.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Counted {
    uint32_t bits;
    bool sound;
    bool operator==(const Counted&) const = default;
};

// Every frame up to and including the first broken one: what the table of "-csv" shows.
std::vector<Counted> countedFrames(const Bytes& file, const StreamInfo& info) {
    MemoryByteStream stream(file);
    FrameCutter cutter;
    cutter.begin(stream, info);
    std::vector<Counted> frames;
    if (cutter.noFrame()) return frames;
    // Filled with ones, so bytes past the data that were not zeroed would show.
    auto batch = std::make_unique<FrameBatch>();
    std::fill(std::begin(batch->words), std::end(batch->words), 0xFFFFFFFFu);
    for (bool more = true; more;) {
        more = cutter.cut(*batch);
        countBatch(*batch);
        for (uint32_t i = 0; i < batch->frames; ++i) {
            frames.push_back({batch->bits[i], batch->sound[i] != 0});
            if (!batch->sound[i]) return frames;
        }
    }
    return frames;
}

std::vector<Counted> referenceFrames(const Bytes& file, const StreamInfo& info) {
    MemoryByteStream stream(file);
    FrameDecoder decoder(stream, info);
    decoder.seekToFirstFrame();
    std::vector<Counted> frames;
    for (;;) {
        const uint32_t oldWordIndex = decoder.wordIndex();
        const uint32_t before = decoder.bitsConsumed();
        if (decoder.decodeFrame() < 1) return frames;
        decoder.refill(oldWordIndex);
        frames.push_back({decoder.bitsConsumed() - before, decoder.frameValid != 0});
        if (decoder.frameValid == 0) return frames;
    }
}

// Both reports of one file, and the bits of every frame the report looks at.
void expectSameReport(const Bytes& file, const ReportSettings& settings, const std::string& what) {
    const std::string counted = tool_runner::pipelineReport(file, "f.qva", settings, nullptr);

    MemoryByteStream again(file);
    StreamInfo info{};
    if (info.readStreamHeader(again) != kHeaderOk) {
        EXPECT_EQ(counted, "f.qva: unrecognized format\n\n") << what;
        return;
    }
    std::string expected = "f.qva:\n";
    Output reference(&expected);
    reference_report::reportBitUsage(again, info, settings, reference);
    reference.write("\n");
    reference.flush();
    ASSERT_EQ(counted, expected) << what;
    ASSERT_TRUE(countedFrames(file, info) == referenceFrames(file, info)) << what;
}

std::vector<Bytes> writerFiles() {
    std::vector<Bytes> files;
    // Long enough for several batches of 32 KiB at high rates, so frames straddle their ends.
    for (double kbps : {24.0, 170.0, 900.0}) {
        qvawriter::StreamFileV7Options v7;
        v7.frames = 400;
        v7.kbps = kbps;
        v7.seed = static_cast<uint64_t>(kbps);
        files.push_back(qvawriter::makeStreamFileV7(v7));
        v7.versionByte = 0x17;
        v7.id3Size = 333;
        v7.maxBand = 7;
        v7.msUsed = 0;
        files.push_back(qvawriter::makeStreamFileV7(v7));
    }
    for (uint32_t version : {4u, 5u, 6u}) {
        qvawriter::StreamFileV6Options v6;
        v6.version = version;
        v6.frames = 300;
        v6.kbps = 400;
        v6.seed = version;
        files.push_back(qvawriter::makeStreamFileV6(v6));
    }
    return files;
}

TEST(BatchReport, WriterStreamsWholeCutAndDamagedReportLikeTheReference) {
    ReportSettings everyFrame;
    ReportSettings periods;
    periods.periodMs = 300;
    std::mt19937_64 rng(7);
    const std::vector<Bytes> files = writerFiles();
    ASSERT_EQ(files.size(), 9u);
    for (size_t f = 0; f < files.size(); ++f) {
        const Bytes& file = files[f];
        ASSERT_FALSE(file.empty());
        const std::string name = "file " + std::to_string(f);
        expectSameReport(file, everyFrame, name);
        expectSameReport(file, periods, name + " -time 300");
        // Cuts anywhere, the batch size and its multiples included.
        for (size_t cut : {size_t{40}, size_t{FrameBatch::kDataWords * 4},
                           size_t{FrameBatch::kDataWords * 4 + 3}, file.size() / 2, file.size() - 1,
                           static_cast<size_t>(rng() % file.size())}) {
            if (cut >= file.size()) continue;
            expectSameReport(Bytes(file.begin(), file.begin() + static_cast<long>(cut)), everyFrame,
                             name + " cut at " + std::to_string(cut));
        }
        // A few flipped bits past the header.
        for (int round = 0; round < 12; ++round) {
            Bytes damaged = file;
            for (int flips = 0; flips < 1 + round % 3; ++flips) {
                const size_t at = 32 + static_cast<size_t>(rng() % (damaged.size() - 32));
                damaged[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
            }
            expectSameReport(damaged, everyFrame,
                             name + " damaged, round " + std::to_string(round));
        }
    }
}

// Random bytes behind valid headers: the length fields lead anywhere, often past the data, and
// the headers announce far more frames than the bytes hold.
TEST(BatchReport, GarbageBehindValidHeadersReportsLikeTheReference) {
    const std::vector<Bytes> files = writerFiles();
    std::mt19937_64 rng(11);
    for (size_t f = 0; f < files.size(); ++f) {
        for (size_t size : {size_t{64}, size_t{5000}, size_t{100000}}) {
            Bytes file(files[f].begin(), files[f].begin() + 40);
            while (file.size() < size)
                file.push_back(static_cast<uint8_t>(rng()));
            expectSameReport(file, ReportSettings{},
                             "garbage " + std::to_string(f) + "/" + std::to_string(size));
        }
    }
}

}  // namespace
