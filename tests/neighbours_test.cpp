// A file's block never depends on the files named beside it: every kind of file the tool tells
// apart, after and before every other kind and in long seeded sequences, at several thread
// counts and with every output, prints exactly what a run over that file alone prints, and the
// check summary is the sum of the single runs' summaries.

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "process_runner.h"

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each kind of file, as the writer makes it (or a file that is no stream at all).
struct Kind {
    const char* name;
    std::vector<std::string> qvagen;  // empty: made by hand below
};

const Kind kKinds[] = {
    {"dangling.qva", {}},
    {"text.qva", {}},
    {"empty.qva", {}},
    {"noframe.qva", {"--frames", "0"}},
    {"nolayout.qva", {"--version", "0x27", "--frames", "5"}},
    {"v4.qva", {"--version", "4", "--frames", "40", "--seed", "4"}},
    {"v5.qva", {"--version", "5", "--frames", "30", "--seed", "5"}},
    {"v6.qva", {"--version", "6", "--frames", "50", "--kbps", "200", "--seed", "6"}},
    {"v7.qva", {"--version", "7", "--frames", "60", "--rate", "48000", "--seed", "7"}},
    {"v17.qva", {"--version", "0x17", "--frames", "45", "--id3", "300", "--seed", "8"}},
    {"broken.qva", {"--frames", "70", "--broken-frame", "33", "--seed", "9"}},
    {"broken6.qva", {"--version", "6", "--frames", "70", "--broken-frame", "2", "--seed", "10"}},
    {"cut.qva", {"--frames", "80", "--truncate", "9000", "--seed", "11"}},
};
constexpr size_t kKindCount = std::size(kKinds);

struct Mode {
    const char* name;
    std::vector<std::string> args;
};

const Mode kModes[] = {
    {"report", {"-time", "60"}},
    {"check", {"-check"}},
    {"stats", {"-stats"}},
    {"csv", {"-csv", "t.csv"}},
};

// A walk through every ordered pair of kinds (a loop included) as neighbours: an Euler circuit
// of the complete directed graph with loops, so one run of kKindCount^2 + 1 files covers all.
std::vector<size_t> everyPair() {
    std::vector<size_t> next(kKindCount, 0);
    std::vector<size_t> stack{0};
    std::vector<size_t> circuit;
    while (!stack.empty()) {
        const size_t at = stack.back();
        if (next[at] < kKindCount) {
            stack.push_back(next[at]++);
        } else {
            circuit.push_back(at);
            stack.pop_back();
        }
    }
    return circuit;
}

class Neighbours : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir = new TempDir;
        for (const Kind& kind : kKinds) {
            if (kind.qvagen.empty()) continue;
            std::vector<std::string> args = kind.qvagen;
            args.push_back(*dir / kind.name);
            const ProcessResult r = runProcess(QVAGEN_EXE, args);
            ASSERT_EQ(r.exitStatus, 0) << r.err;
        }
        ASSERT_EQ(symlink("missing.qva", (*dir / "dangling.qva").c_str()), 0);
        std::ofstream(*dir / "text.qva") << "no stream here\n";
        std::ofstream(*dir / "empty.qva");
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }

    struct Run {
        ProcessResult result;
        std::string table;
    };

    static Run run(const Mode& mode, unsigned threads, const std::vector<size_t>& kinds) {
        std::vector<std::string> args = {"-threads", std::to_string(threads)};
        args.insert(args.end(), mode.args.begin(), mode.args.end());
        for (size_t k : kinds)
            args.push_back(kKinds[k].name);
        unlink((*dir / "t.csv").c_str());
        Run r{runProcess(QVABITS_EXE, args, dir->path()), readFile(*dir / "t.csv")};
        return r;
    }

    // What one file alone prints, cut into its own part and the parts that sum over files.
    struct Alone {
        std::string block;      // the file's lines (for -check, its verdict line)
        std::string rows;       // its table rows, without the header line
        std::array<unsigned, 5> tally{};  // files, ok, broken, unrecognized, unreadable
    };

    static Alone alone(const Mode& mode, unsigned threads, size_t kind) {
        const Run r = run(mode, threads, {kind});
        Alone a;
        a.block = r.result.out;
        if (mode.args[0] == std::string("-check")) {
            const size_t summary = a.block.find('\n') + 1;
            std::istringstream in(a.block.substr(summary));
            std::string word;
            auto number = [&] {
                unsigned n = 0;
                in >> n >> word;
                return n;
            };
            a.tally[0] = number();  // "N files:"
            for (size_t i = 1; i < 5; ++i)
                a.tally[i] = number();
            a.block.resize(summary);
        }
        if (!r.table.empty()) a.rows = r.table.substr(r.table.find('\n') + 1);
        return a;
    }

    // The run over `kinds` against the single runs, block by block.
    static void expectAsAlone(const Mode& mode, unsigned threads, const std::vector<size_t>& kinds) {
        static std::map<std::pair<std::string, unsigned>, std::vector<Alone>> cache;
        auto& singles = cache[{mode.name, threads}];
        if (singles.empty()) {
            for (size_t k = 0; k < kKindCount; ++k)
                singles.push_back(alone(mode, threads, k));
        }
        std::string expected;
        std::string rows;
        std::array<unsigned, 5> tally{};
        for (size_t k : kinds) {
            expected += singles[k].block;
            rows += singles[k].rows;
            for (size_t i = 0; i < 5; ++i)
                tally[i] += singles[k].tally[i];
        }
        if (mode.args[0] == std::string("-check")) {
            char line[128];
            snprintf(line, sizeof line, "%u files: %u ok, %u broken, %u unrecognized, %u unreadable\n",
                     tally[0], tally[1], tally[2], tally[3], tally[4]);
            expected += line;
        }
        const Run r = run(mode, threads, kinds);
        EXPECT_EQ(r.result.out, expected) << mode.name << ", -threads " << threads;
        EXPECT_EQ(r.result.err, "");
        if (!r.table.empty() || !rows.empty()) {
            EXPECT_EQ(r.table.substr(r.table.find('\n') + 1), rows)
                << mode.name << ", -threads " << threads;
        }
    }

    static TempDir* dir;
};

TempDir* Neighbours::dir = nullptr;

const unsigned kThreadCounts[] = {1, 2, 3, 4, 8};

TEST_F(Neighbours, EveryPairOfKindsPrintsAsEachFileAlone) {
    const std::vector<size_t> pairs = everyPair();
    ASSERT_EQ(pairs.size(), kKindCount * kKindCount + 1);
    for (const Mode& mode : kModes) {
        for (unsigned threads : kThreadCounts)
            expectAsAlone(mode, threads, pairs);
    }
}

TEST_F(Neighbours, SeededSequencesPrintAsEachFileAlone) {
    for (unsigned seed = 1; seed <= 4; ++seed) {
        std::mt19937 rng(seed);
        std::vector<size_t> kinds(24);
        for (size_t& k : kinds)
            k = rng() % kKindCount;
        for (const Mode& mode : kModes) {
            for (unsigned threads : kThreadCounts)
                expectAsAlone(mode, threads, kinds);
        }
    }
}

}  // namespace
