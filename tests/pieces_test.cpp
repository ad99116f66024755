// Files large enough to be cut into pieces that lanes read and count side by side: each file's
// block, verdict and summary are those of the reference decoder and of that file alone, at
// every lane count; periods that span two pieces pass every filter as the reference's do; the
// run keeps its output when one lane is held back, when a file is cut while lanes read it, and
// when only a few descriptors are left.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app/run/file_pipeline.h"
#include "process_runner.h"
#include "reference_report.h"
#include "stream/file_system.h"
#include "tool_runner.h"
#include "tools/writer/random_frames_v6.h"
#include "tools/writer/random_frames_v7.h"
#include "writer_files.h"

namespace {

using writerfiles::Bytes;
using writerfiles::Kind;

// At 320 kbit/s a version-7 frame is about 1 KiB: 1,000 frames span four pieces.
Bytes v7File(uint32_t frames, uint64_t seed, void (*adjust)(qvawriter::StreamFileV7Options&)) {
    return writerfiles::v7File(frames, seed, adjust, 320);
}
Bytes v6File(uint32_t version, uint32_t frames, uint64_t seed, uint32_t brokenFrame = 0) {
    return writerfiles::v6File(version, frames, seed, brokenFrame, 320);
}

// Small kinds, one job each, beside large ones of several pieces: broken early (the pieces
// after it are never read), broken late, cut inside a piece, behind a tag larger than two
// pieces, a large file whose header announces no frame, and pieces of the smallest frames,
// more of them than a job holds (whole, and broken where the delivering lane counts them).
const std::vector<Kind>& kinds() {
    static const std::vector<Kind> all = [] {
        const std::string text = "no stream here\n";
        return std::vector<Kind>{
            {"unreadable.qva", v7File(20, 1, nullptr), true},
            {"text.qva", Bytes(text.begin(), text.end())},
            {"empty.qva", {}},
            {"noframe.qva", v7File(0, 2, nullptr)},
            {"v4.qva", v6File(4, 40, 3)},
            {"v5.qva", v6File(5, 30, 4)},
            {"v7.qva", v7File(60, 5, nullptr)},
            {"big7.qva", v7File(1200, 6, [](auto& o) { o.sampleRateIndex = 1; })},
            {"big6.qva", v6File(6, 1100, 7)},
            {"bigBrokenEarly.qva", v7File(900, 8, [](auto& o) { o.brokenFrame = 3; })},
            {"bigBrokenLate.qva", v6File(6, 1000, 9, 777)},
            {"bigCut.qva", v7File(1100, 10, [](auto& o) { o.truncateTo = 800001; })},
            {"bigTagged.qva", v7File(700, 11,
                                     [](auto& o) {
                                         o.versionByte = 0x17;
                                         o.id3Size = 600000;
                                     })},
            {"bigNoFrame.qva", v7File(0, 12, [](auto& o) { o.id3Size = 700000; })},
            {"bigSmallest.qva", writerfiles::v7File(9000, 13, nullptr, 0.1)},
            {"bigSmallestBroken.qva", writerfiles::v7File(
                                          9000, 14, [](auto& o) { o.brokenFrame = 5000; }, 0.1)},
        };
    }();
    return all;
}

const unsigned kLaneCounts[] = {1, 2, 3, 8, 64};

struct Mode {
    const char* name;
    std::vector<std::string> args;
    ReportSettings settings;
    bool plainReport;  // standard output is the report alone
};

ReportSettings settingsOf(uint32_t ms, uint32_t minRate = 0, uint32_t maxBits = 0xFFFFFFFF) {
    ReportSettings settings;
    settings.periodMs = ms;
    settings.minRate = minRate;
    settings.maxBits = maxBits;
    return settings;
}

const Mode kModes[] = {
    {"report", {"-time", "60"}, settingsOf(60), true},
    {"filtered",
     {"-time", "500", "-minbr", "300", "-max", "9000"},
     settingsOf(500, 300, 9000),
     true},
    {"check", {"-check"}, {}, false},
    {"stats", {"-stats"}, {}, false},
};

class Pieces : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const Kind& kind : kinds()) {
            files_.addFile(kind.name, kind.bytes);
            if (kind.refused) files_.refuseOpen(kind.name);
        }
    }

    tool_runner::ToolResult run(const Mode& mode, unsigned lanes, const std::vector<size_t>& seq) {
        std::vector<std::string> args = {"-threads", std::to_string(lanes)};
        args.insert(args.end(), mode.args.begin(), mode.args.end());
        for (size_t k : seq)
            args.push_back(kinds()[k].name);
        return tool_runner::runTool(files_, args);
    }

    MemoryFileSystem files_;
};

// The check summary, the last line, says nothing of one file: each file's part is the rest.
std::string withoutSummary(const Mode& mode, std::string out) {
    if (mode.args[0] == std::string("-check")) out.resize(out.rfind('\n', out.size() - 2) + 1);
    return out;
}

TEST_F(Pieces, EveryKindInManyOrdersPrintsAsAloneAndAsTheReference) {
    for (const Mode& mode : kModes) {
        // Each file alone on one lane; the plain report also against the reference decoder.
        std::vector<std::string> alone;
        std::vector<std::string> aloneErr;
        for (size_t k = 0; k < kinds().size(); ++k) {
            const tool_runner::ToolResult r = run(mode, 1, {k});
            alone.push_back(withoutSummary(mode, r.out));
            aloneErr.push_back(r.err);
            const Kind& kind = kinds()[k];
            if (mode.plainReport && !kind.refused) {
                EXPECT_EQ(alone.back(),
                          reference_report::fileBlock(kind.bytes, kind.name, mode.settings))
                    << mode.name << ", " << kind.name;
            }
        }
        for (unsigned seed = 1; seed <= 3; ++seed) {
            std::mt19937 rng(seed);
            std::vector<size_t> sequence(10);
            for (size_t& k : sequence)
                k = rng() % kinds().size();
            std::string expected;
            std::string expectedErr;
            for (size_t k : sequence) {
                expected += alone[k];
                expectedErr += aloneErr[k];
            }
            for (unsigned lanes : kLaneCounts) {
                SCOPED_TRACE(std::string(mode.name) + ", seed " + std::to_string(seed) +
                             ", -threads " + std::to_string(lanes));
                const tool_runner::ToolResult r = run(mode, lanes, sequence);
                EXPECT_EQ(r.err, expectedErr);
                EXPECT_EQ(withoutSummary(mode, r.out), expected);
            }
        }
    }
}

// Every listener period, as the report would print it unfiltered.
class PeriodLines : public ReportListener {
  public:
    explicit PeriodLines(double sampleRate) : sampleRate_(sampleRate) {}
    void period(uint32_t startFrame, uint32_t endFrame, double rate, uint64_t bits) override {
        text +=
            reference_report::timeRange(startFrame, endFrame, sampleRate_) +
            reference_report::printed("%6.1f %7llu\n", rate, static_cast<unsigned long long>(bits));
    }
    void broken(uint32_t startFrame, uint32_t endFrame) override {
        text +=
            reference_report::timeRange(startFrame, endFrame, sampleRate_) + "BROKEN FILE......\n";
    }
    std::string text;

  private:
    double sampleRate_;
};

// Period lengths that end periods on both sides of the pieces' edges, under each filter: the
// lines are the reference's, and the listener sees every period, filtered out or not.
TEST(PiecesPeriods, PeriodsAcrossPiecesPassEveryFilterAsTheReference) {
    const Bytes bytes = v7File(1500, 21, nullptr);
    const Bytes broken = v6File(6, 1400, 22, 1234);
    struct Filter {
        const char* name;
        ReportSettings settings;
    };
    std::vector<Filter> filters = {{"none", {}}};
    filters.push_back({"-min", {}});
    filters.back().settings.minBits = 8400;
    filters.push_back({"-max", {}});
    filters.back().settings.maxBits = 8300;
    filters.push_back({"-minbr", {}});
    filters.back().settings.minRate = 322;
    filters.push_back({"-maxbr", {}});
    filters.back().settings.maxRate = 318;
    for (const Bytes* file : {&bytes, &broken}) {
        StreamInfo info{};
        MemoryByteStream header(*file);
        ASSERT_EQ(info.readStreamHeader(header), kHeaderOk);
        for (uint32_t ms : {0u, 26u, 60u, 333u, 1000u, 7000u, 100000u}) {
            for (Filter filter : filters) {
                filter.settings.periodMs = ms;
                SCOPED_TRACE(std::string(filter.name) + ", -time " + std::to_string(ms));
                const std::string expected =
                    reference_report::fileBlock(*file, "f.qva", filter.settings);
                ReportSettings unfiltered;
                unfiltered.periodMs = ms;
                const std::string every = reference_report::fileBlock(*file, "f.qva", unfiltered);
                for (unsigned lanes : {1u, 8u}) {
                    PeriodLines periods(info.sampleRate);
                    const std::string report = tool_runner::pipelineReport(
                        *file, "f.qva", filter.settings, &periods, lanes);
                    EXPECT_EQ(report, expected) << lanes << " lanes";
                    // The heading and the closing empty line are not the listener's.
                    EXPECT_EQ("f.qva:\n" + periods.text + "\n", every) << lanes << " lanes";
                }
            }
        }
    }
}

// Holds one lane back on its first job, long enough for every other job to be claimed.
struct HeldLane {
    static void hook(void* context, unsigned lane, uint64_t) {
        auto& held = *static_cast<HeldLane*>(context);
        if (lane != held.lane || held.done.exchange(true)) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    unsigned lane;
    std::atomic<bool> done{false};
};

TEST_F(Pieces, AHeldBackLaneChangesNothing) {
    std::vector<size_t> every;
    for (size_t k = 0; k < kinds().size(); ++k)
        every.push_back(k);
    for (const Mode& mode : {kModes[0], kModes[2]}) {
        const std::string expected = run(mode, 1, every).out;
        // The calling lane, which delivers, and one that only works.
        for (unsigned lane : {0u, 2u}) {
            SCOPED_TRACE(std::string(mode.name) + ", lane " + std::to_string(lane));
            HeldLane held{lane};
            setPipelineHook(&HeldLane::hook, &held);
            const tool_runner::ToolResult r = run(mode, 4, every);
            setPipelineHook(nullptr, nullptr);
            EXPECT_TRUE(held.done);
            EXPECT_EQ(r.out, expected);
        }
    }
}

// The file shrinks to `cut` bytes once its header is read and before any of its frames are:
// every lane reads zeros past the cut, as from a file of the same length holding zeros there.
struct CutAfterHeader {
    static void hook(void* context, uint32_t) {
        auto& cut = *static_cast<CutAfterHeader*>(context);
        EXPECT_EQ(truncate(cut.path.c_str(), cut.size), 0);
    }
    std::string path;
    off_t size;
};

TEST(PiecesOnDisk, AFileCutWhileLanesReadItEndsBrokenAtTheCut) {
    TempDir dir;
    const Bytes bytes = v7File(1500, 31, nullptr);
    const std::string path = dir / "cut.qva";
    for (off_t cut : {off_t{300000}, off_t{900001}}) {
        for (unsigned lanes : {1u, 3u, 8u}) {
            SCOPED_TRACE(std::to_string(cut) + " bytes, " + std::to_string(lanes) + " lanes");
            std::ofstream(path, std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes.data()),
                       static_cast<std::streamsize>(bytes.size()));
            Bytes zeroed = bytes;
            std::fill(zeroed.begin() + cut, zeroed.end(), 0);
            const std::string expected =
                reference_report::fileBlock(zeroed, "cut.qva", ReportSettings{});
            ASSERT_NE(expected.find("BROKEN FILE......\n\n"), std::string::npos);

            std::string text;
            const auto out = std::make_unique<Output>(&text);
            const std::vector<FileEntry> entries = {{path, "cut.qva"}};
            FileListSource source(entries);
            const RunOptions options;
            const ReportSettings settings;
            const PathFileSystem disk;
            FilePipeline pipeline(disk, source, settings, options, *out, nullptr, nullptr);
            CutAfterHeader hook{path, cut};
            pipeline.afterHeader(&CutAfterHeader::hook, &hook);
            EXPECT_TRUE(runPipeline(pipeline, lanes));
            out->flush();
            EXPECT_EQ(text, expected);
        }
    }
}

// Two hundred small files and a large one under a descriptor limit far below the lanes: no open
// fails for want of descriptors, at any lane count.
TEST(PiecesOnDisk, FewDescriptorsLeaveEveryVerdict) {
    TempDir dir;
    const auto write = [&](const std::string& name, const Bytes& bytes) {
        std::ofstream(dir / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    };
    for (int i = 0; i < 200; ++i)
        write("s" + std::to_string(1000 + i) + ".qva", v7File(1 + i % 5, 100 + i, nullptr));
    write("s2000.qva", v7File(1200, 99, nullptr));
    const ProcessResult free = runProcess(QVABITS_EXE, {"-check", "*.qva"}, dir.path());
    ASSERT_EQ(free.exitStatus, 0) << free.out;
    for (const char* limit : {"12", "20"}) {
        for (const char* lanes : {"1", "2", "8", "64"}) {
            SCOPED_TRACE(std::string("ulimit -n ") + limit + ", -threads " + lanes);
            const ProcessResult r =
                runProcess("/bin/sh",
                           {"-c", std::string("ulimit -n ") + limit + "; exec " + QVABITS_EXE +
                                      " -threads " + lanes + " -check '*.qva'"},
                           dir.path());
            EXPECT_EQ(r.exitStatus, 0);
            EXPECT_EQ(r.err, "");
            EXPECT_TRUE(r.out == free.out) << r.out.substr(0, 300);
        }
    }
}

}  // namespace
