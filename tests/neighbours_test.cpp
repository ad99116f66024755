// A file's block never depends on the files named beside it: every kind of file the tool tells
// apart, after and before every other kind and in long seeded sequences, at several thread
// counts and with every output, prints exactly what a run over that file alone prints, its
// table rows and chart are those of that run, and the check summary is the sum of the single
// runs' summaries. The single runs print what the reference decoder reports. In-process over
// files in memory; a dangling link, which needs the real file system, through the executable.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "chart_groups.h"
#include "process_runner.h"
#include "reference_report.h"
#include "tool_runner.h"
#include "tools/writer/random_frames_v6.h"
#include "tools/writer/random_frames_v7.h"
#include "writer_files.h"

namespace {

using writerfiles::Bytes;
using writerfiles::Kind;
using writerfiles::v6File;
using writerfiles::v7File;

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// 60 version-6 frames behind a header that announces 40: the frames past the count are none
// of the report's business.
Bytes frameTooMany() {
    const qvawriter::StreamParamsV6 params{31, true};
    qvawriter::RandomFramesV6 source(12, params, qvawriter::frameBitsForKbps(170));
    qvawriter::EncoderStateV6 state;
    qvawriter::FrameV6 frame;
    BitWriter bits;
    for (int i = 0; i < 60; ++i) {
        source.next(frame, state);
        const uint64_t before = bits.bitCount();
        if (!qvawriter::writeFrameV6(bits, frame, params, state)) return {};
        source.account(bits.bitCount() - before);
    }
    return qvawriter::streamFileV6(6, params, 40, bits);
}

// Each kind of file the tool tells apart, as the writer makes it (or no stream at all).
const std::vector<Kind>& kinds() {
    static const std::vector<Kind> all = [] {
        const std::string text = "no stream here\n";
        return std::vector<Kind>{
            {"unreadable.qva", v7File(20, 1, nullptr), true},
            {"text.qva", Bytes(text.begin(), text.end())},
            {"empty.qva", {}},
            {"noframe.qva", v7File(0, 2, nullptr)},
            {"nolayout.qva", v7File(5, 3, [](auto& o) { o.versionByte = 0x27; })},
            {"v4.qva", v6File(4, 40, 4)},
            {"v5.qva", v6File(5, 30, 5)},
            {"v6.qva", v6File(6, 50, 6)},
            {"v7.qva", v7File(60, 7, [](auto& o) { o.sampleRateIndex = 1; })},
            {"v17.qva", v7File(45, 8,
                               [](auto& o) {
                                   o.versionByte = 0x17;
                                   o.id3Size = 300;
                               })},
            {"broken.qva", v7File(70, 9, [](auto& o) { o.brokenFrame = 33; })},
            {"broken6.qva", v6File(6, 70, 10, 2)},
            {"cut.qva", v7File(80, 11, [](auto& o) { o.truncateTo = 9000; })},
            {"toomany.qva", frameTooMany()},
        };
    }();
    return all;
}

struct Mode {
    const char* name;
    std::vector<std::string> args;
    ReportSettings settings;  // what the args ask of the report
    bool plainReport;         // standard output is the report alone
};

ReportSettings periodsOf(uint32_t ms) {
    ReportSettings settings;
    settings.periodMs = ms;
    return settings;
}

// Where the table and the chart go: the targets are real files.
const char kTable[] = "t.csv";
const char kChart[] = "c.svg";

const Mode kModes[] = {
    {"report", {"-time", "60"}, periodsOf(60), true},
    {"check", {"-check"}, {}, false},
    {"stats", {"-stats"}, {}, false},
    {"csv", {"-csv", kTable}, {}, true},
    {"svg", {"-svg", kChart, "-time", "30"}, periodsOf(30), true},
};

const unsigned kThreadCounts[] = {1, 2, 3, 4, 8};

// A walk through every ordered pair of kinds (a loop included) as neighbours: an Euler circuit
// of the complete directed graph with loops, so one run of n^2 + 1 files covers all.
std::vector<size_t> everyPair(size_t n) {
    std::vector<size_t> next(n, 0);
    std::vector<size_t> stack{0};
    std::vector<size_t> circuit;
    while (!stack.empty()) {
        const size_t at = stack.back();
        if (next[at] < n) {
            stack.push_back(next[at]++);
        } else {
            circuit.push_back(at);
            stack.pop_back();
        }
    }
    return circuit;
}

// What a run printed, cut into each file's own part and the parts that sum over files.
struct Printed {
    int status = -1;
    std::string out;  // for -check, without the summary line
    std::string err;
    std::string rows;  // table rows, without the header line
    std::vector<std::string> charts;
    std::array<unsigned, 5> tally{};  // files, ok, broken, unrecognized, unreadable
};

class Neighbours : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const Kind& kind : kinds()) {
            ASSERT_FALSE(kind.bytes.empty() && kind.name != std::string("empty.qva")) << kind.name;
            files_.addFile(kind.name, kind.bytes);
            if (kind.refused) files_.refuseOpen(kind.name);
        }
    }

    Printed run(const Mode& mode, unsigned threads, const std::vector<size_t>& sequence) {
        std::vector<std::string> args = {"-threads", std::to_string(threads)};
        for (const std::string& arg : mode.args) {
            args.push_back(arg == kTable ? dir_ / kTable : arg == kChart ? dir_ / kChart : arg);
        }
        for (size_t k : sequence)
            args.push_back(kinds()[k].name);
        unlink((dir_ / kTable).c_str());
        unlink((dir_ / kChart).c_str());
        const tool_runner::ToolResult r = tool_runner::runTool(files_, args);
        Printed p;
        p.status = r.status;
        p.out = r.out;
        p.err = r.err;
        if (mode.args[0] == std::string("-check")) {
            const size_t summary = p.out.rfind('\n', p.out.size() - 2) + 1;
            std::istringstream in(p.out.substr(summary));
            std::string word;
            for (unsigned& n : p.tally)
                in >> n >> word;  // "N files:", then "N ok," and so on
            p.out.resize(summary);
        }
        const std::string table = readFile(dir_ / kTable);
        if (!table.empty()) p.rows = table.substr(table.find('\n') + 1);
        p.charts = chartGroups(readFile(dir_ / kChart));
        return p;
    }

    // The run over `sequence` against the single runs, file by file.
    void expectAsAlone(const Mode& mode, unsigned threads, const std::vector<size_t>& sequence) {
        SCOPED_TRACE(std::string(mode.name) + ", -threads " + std::to_string(threads));
        std::vector<Printed>& singles = singles_[{mode.name, threads}];
        if (singles.empty()) {
            for (size_t k = 0; k < kinds().size(); ++k) {
                singles.push_back(run(mode, threads, {k}));
                const Kind& kind = kinds()[k];
                if (mode.plainReport && !kind.refused) {
                    EXPECT_EQ(singles.back().out,
                              reference_report::fileBlock(kind.bytes, kind.name, mode.settings))
                        << kind.name << " alone";
                }
            }
        }
        Printed expected;
        expected.status = 0;
        for (size_t k : sequence) {
            const Printed& single = singles[k];
            expected.out += single.out;
            expected.err += single.err;
            expected.rows += single.rows;
            expected.charts.insert(expected.charts.end(), single.charts.begin(),
                                   single.charts.end());
            for (size_t i = 0; i < expected.tally.size(); ++i)
                expected.tally[i] += single.tally[i];
            expected.status = std::max(expected.status, single.status);
        }
        const Printed many = run(mode, threads, sequence);
        EXPECT_EQ(many.status, expected.status);
        EXPECT_EQ(many.err, expected.err);
        EXPECT_EQ(many.out, expected.out);
        EXPECT_EQ(many.tally, expected.tally);
        EXPECT_EQ(many.rows, expected.rows);
        EXPECT_EQ(many.charts, expected.charts);
    }

    TempDir dir_;
    MemoryFileSystem files_;
    std::map<std::pair<std::string, unsigned>, std::vector<Printed>> singles_;
};

TEST_F(Neighbours, EveryPairOfKindsPrintsAsEachFileAlone) {
    const std::vector<size_t> pairs = everyPair(kinds().size());
    ASSERT_EQ(pairs.size(), kinds().size() * kinds().size() + 1);
    for (const Mode& mode : kModes) {
        for (unsigned threads : kThreadCounts)
            expectAsAlone(mode, threads, pairs);
    }
}

TEST_F(Neighbours, SeededSequencesPrintAsEachFileAlone) {
    for (unsigned seed = 1; seed <= 4; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 rng(seed);
        std::vector<size_t> sequence(24);
        for (size_t& k : sequence)
            k = rng() % kinds().size();
        for (const Mode& mode : kModes) {
            for (unsigned threads : kThreadCounts)
                expectAsAlone(mode, threads, sequence);
        }
    }
}

// A dangling link, which only the real file system has, among other kinds through the
// executable: its line and its neighbours' blocks are those of each file alone.
TEST(NeighboursOnDisk, DanglingLinkPrintsAsAlone) {
    TempDir dir;
    ASSERT_EQ(symlink("missing.qva", (dir / "dangling.qva").c_str()), 0);
    for (const char* name : {"noframe.qva", "v7.qva", "broken.qva"}) {
        const Kind* kind = nullptr;
        for (const Kind& k : kinds()) {
            if (k.name == std::string(name)) kind = &k;
        }
        ASSERT_NE(kind, nullptr);
        std::ofstream(dir / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(kind->bytes.data()),
                   static_cast<std::streamsize>(kind->bytes.size()));
    }
    const std::vector<std::string> names = {"dangling.qva", "noframe.qva", "v7.qva", "broken.qva"};
    for (const char* check : {"", "-check"}) {
        for (const char* threads : {"1", "3"}) {
            SCOPED_TRACE(std::string(check) + " -threads " + threads);
            const auto runOver = [&](const std::vector<size_t>& sequence) {
                std::vector<std::string> args = {"-threads", threads};
                if (*check != '\0') args.push_back(check);
                for (size_t k : sequence)
                    args.push_back(names[k]);
                ProcessResult r = runProcess(QVABITS_EXE, args, dir.path());
                // For -check, each file's verdict: the summary lines are left out.
                if (*check != '\0') r.out.resize(r.out.rfind('\n', r.out.size() - 2) + 1);
                return r;
            };
            std::vector<ProcessResult> alone;
            for (size_t k = 0; k < names.size(); ++k)
                alone.push_back(runOver({k}));
            EXPECT_EQ(alone[0].out, *check != '\0' ? "dangling.qva: file open failed\n"
                                                   : "dangling.qva: file open failed\n\n");
            EXPECT_EQ(alone[0].err, "qvabits: dangling.qva: No such file or directory\n");
            const std::vector<size_t> pairs = everyPair(names.size());
            ProcessResult expected;
            for (size_t k : pairs) {
                expected.out += alone[k].out;
                expected.err += alone[k].err;
            }
            const ProcessResult many = runOver(pairs);
            EXPECT_EQ(many.out, expected.out);
            EXPECT_EQ(many.err, expected.err);
        }
    }
}

}  // namespace
