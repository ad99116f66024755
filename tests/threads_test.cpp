// The report through the built executable with several threads: each file's block and chart
// what a run over that file alone prints, for every kind of file and option, and no crash when
// a file shrinks while it is read.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/cli/options.h"
#include "app/cli/pattern.h"
#include "chart_groups.h"
#include "process_runner.h"
#include "tool_runner.h"

namespace {

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void qvagen(const std::vector<std::string>& args) {
    const ProcessResult r = runProcess(QVAGEN_EXE, args);
    ASSERT_EQ(r.exitStatus, 0) << r.err;
}

class Threads : public ::testing::Test {
  protected:
    void SetUp() override {
        // Every version, sizes from a few frames to several batches, a broken frame early and
        // late, a cut file, a tag, too many frames announced, and files that are no stream.
        qvagen({"--version", "7", "--frames", "3000", "--kbps", "320", "--seed", "1",
                dir / "big7.qva"});
        qvagen({"--version", "6", "--frames", "2500", "--seed", "2", dir / "big6.qva"});
        qvagen({"--version", "5", "--frames", "300", "--seed", "3", dir / "v5.qva"});
        qvagen({"--version", "4", "--frames", "300", "--seed", "4", dir / "v4.qva"});
        qvagen({"--version", "0x17", "--frames", "200", "--rate", "48000", "--id3", "900", "--seed",
                "5", dir / "tagged.qva"});
        qvagen({"--frames", "2000", "--broken-frame", "1700", "--seed", "6", dir / "late.qva"});
        qvagen({"--frames", "500", "--broken-frame", "3", "--seed", "7", dir / "early.qva"});
        qvagen({"--frames", "900", "--truncate", "200000", "--seed", "8", dir / "cut.qva"});
        qvagen({"--frames", "40", "--max-band", "0", "--seed", "9", dir / "narrow.qva"});
        ASSERT_EQ(mkdir((dir / "tiny").c_str(), 0755), 0);
        for (int i = 0; i < 60; ++i) {
            qvagen({"--frames", std::to_string(1 + i % 7), "--seed", std::to_string(100 + i),
                    dir / ("tiny/t" + std::to_string(i) + ".qva")});
        }
        std::ofstream(dir / "junk.qva") << "not a stream";
    }

    ProcessResult run(std::vector<std::string> args, unsigned threads) {
        args.insert(args.begin(), {"-threads", std::to_string(threads)});
        return runProcess(QVABITS_EXE, args, dir.path());
    }

    // What `command` prints when each file it names is alone in a run, in-process: the
    // blocks one after another, and the chart groups when it draws one.
    struct Alone {
        std::string out;
        std::vector<std::string> charts;
    };
    Alone alone(const std::vector<std::string>& command) {
        std::vector<const char*> argv = {"qvabits"};
        for (const std::string& arg : command)
            argv.push_back(arg.c_str());
        const std::vector<std::string> patterns =
            readCommandLine(static_cast<int>(argv.size()), argv.data()).files;
        std::vector<std::string> options;
        for (size_t i = 1; i < argv.size(); ++i) {
            std::string arg = argv[i];
            if (arg == "chart.svg") arg = dir / "alone.svg";
            if (std::find(patterns.begin(), patterns.end(), arg) == patterns.end())
                options.push_back(arg);
        }
        Alone a;
        for (const std::string& pattern : patterns) {
            expandPattern(PathFileSystem{}, dir / pattern, [&](const FileEntry& entry) {
                // A name that names nothing has no block, only its message.
                if (entry.kind != FileEntry::kFile) return;
                const std::string& name = entry.name;
                const std::string bytes = readFile(entry.path);
                MemoryFileSystem files;
                files.addFile(name, std::vector<uint8_t>(bytes.begin(), bytes.end()));
                std::vector<std::string> args = options;
                args.push_back(name);
                unlink((dir / "alone.svg").c_str());
                a.out += tool_runner::runTool(files, args).out;
                for (const std::string& chart : chartGroups(readFile(dir / "alone.svg")))
                    a.charts.push_back(chart);
            });
        }
        unlink((dir / "alone.svg").c_str());
        return a;
    }

    TempDir dir;
};

TEST_F(Threads, EveryFilePrintsAsAloneAtEveryThreadCount) {
    const std::vector<std::vector<std::string>> commands = {
        {"*.qva", "missing.qva", "tiny/*.qva"},
        {"-time", "500", "*.qva"},
        {"-time", "100000", "big7.qva", "late.qva"},
        {"-min", "3000", "-max", "9000", "-minbr", "150", "-maxbr", "400", "*.qva"},
        {"-svg", "chart.svg", "-minbr", "100", "*.qva"},
    };
    for (const auto& command : commands) {
        SCOPED_TRACE(command.front());
        const Alone expected = alone(command);
        ASSERT_NE(expected.out.find("BROKEN FILE"), std::string::npos);
        ASSERT_EQ(expected.charts.empty(), command.front() != "-svg");
        for (unsigned threads : {1u, 2u, 3u, 16u}) {
            SCOPED_TRACE(threads);
            unlink((dir / "chart.svg").c_str());
            const ProcessResult many = run(command, threads);
            EXPECT_EQ(many.exitStatus, 0);
            EXPECT_EQ(many.err, command[1] == "missing.qva"
                                    ? "qvabits: missing.qva: No such file or directory\n"
                                    : "");
            EXPECT_EQ(many.out, expected.out);
            EXPECT_EQ(chartGroups(readFile(dir / "chart.svg")), expected.charts);
        }
    }
}

// Under a small address space most of the threads and batches asked for cannot be had: the
// run does without them, down to the calling thread alone, and prints the same.
TEST_F(Threads, ThreadsThatCannotStartAreDoneWithout) {
    if (kSanitized) GTEST_SKIP() << "the sanitizers reserve more address space than the limits";
    const ProcessResult one = run({"*.qva", "tiny/*.qva"}, 1);
    ASSERT_EQ(one.exitStatus, 0);
    for (const char* limit : {"12000", "24000", "48000"}) {
        for (const char* threads : {"200", "-1"}) {
            SCOPED_TRACE(std::string(limit) + " KiB, -threads " + threads);
            const ProcessResult r =
                runProcess("/bin/sh",
                           // The argument after a value beginning with '-' is never a pattern.
                           {"-c", std::string("ulimit -v ") + limit + "; exec " + QVABITS_EXE +
                                      " -threads " + threads + " skipped '*.qva' 'tiny/*.qva'"},
                           dir.path());
            EXPECT_EQ(r.exitStatus, 0);
            EXPECT_EQ(r.err, threads[0] == '-'
                                 ? "qvabits: ignored argument 'skipped' (it follows '-1')\n"
                                 : "qvabits: skipped: No such file or directory\n");
            EXPECT_TRUE(r.out == one.out) << r.out.substr(0, 200);
        }
    }
}

// Every thread of a run, the workers included, runs at the idle priority the process takes
// before its first file: the weakest nice value and the idle scheduling class; with
// "-priority normal", at the priority the tool was started with.
TEST_F(Threads, EveryThreadRunsAtThePriorityAskedFor) {
    if (kSanitized) GTEST_SKIP() << "the sanitizers' runtimes start threads of their own";
    const std::string path = dir / "long.qva";
    qvagen({"--frames", "20000", "--seed", "12", path});
    // Started a little nicer than this test, so that a kept priority is told from the default.
    errno = 0;
    const int started = std::min(getpriority(PRIO_PROCESS, 0) + 3, 19);
    ASSERT_EQ(errno, 0);
    struct Case {
        std::vector<std::string> options;
        std::string nice;
        std::string policy;
    };
    const Case cases[] = {
        {{}, "19", "5"},  // SCHED_IDLE
        {{"-priority", "idle"}, "19", "5"},
        {{"-priority", "normal"}, std::to_string(started), "0"},  // SCHED_OTHER
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.options));
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"-threads", "3", path});
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            close(out[0]);
            if (setpriority(PRIO_PROCESS, 0, started) != 0) _exit(126);
            // The pipe is never read, so the run stays blocked with its threads alive.
            execProgram(QVABITS_EXE, args);
        }
        close(out[1]);
        const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
        std::vector<std::string> stats;
        for (int tries = 0; tries < 500 && stats.size() < 3; ++tries) {
            usleep(10 * 1000);
            stats.clear();
            for (const auto& task : std::filesystem::directory_iterator(tasks))
                stats.push_back(readFile(task.path().string() + "/stat"));
        }
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        close(out[0]);
        // Three lanes, the calling thread and two more, and the thread that reads the names
        // ahead while it has names left.
        ASSERT_GE(stats.size(), 3u);
        ASSERT_LE(stats.size(), 4u);
        for (const std::string& stat : stats) {
            // Fields after the command's closing parenthesis, from field 3 (state) on.
            std::istringstream fields(stat.substr(stat.rfind(')') + 2));
            std::vector<std::string> field(3);  // numbered from 1: pid, command, state
            for (std::string f; fields >> f;)
                field.push_back(f);
            ASSERT_GT(field.size(), 41u) << stat;
            EXPECT_EQ(field[19], c.nice) << stat;
            EXPECT_EQ(field[41], c.policy) << stat;
        }
    }
}

// The report stalls on a full pipe while the file is cut to a tenth: what was not read yet
// reads as missing data, so the file ends with a broken-file line, and nothing crashes.
TEST_F(Threads, AFileThatShrinksWhileItIsReadEndsBroken) {
    const std::string path = dir / "shrinking.qva";
    qvagen({"--frames", "40000", "--seed", "11", path});
    struct stat info;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    for (unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(threads);
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(out[1], 1);
            close(out[0]);
            execProgram(QVABITS_EXE, {"-threads", std::to_string(threads), path});
        }
        close(out[1]);
        std::string text;
        char buffer[4096];
        ssize_t n = read(out[0], buffer, sizeof buffer);
        ASSERT_GT(n, 0);
        text.append(buffer, static_cast<size_t>(n));
        // Bounded read-ahead: the tool cannot be past the first tenth while its output waits.
        usleep(200 * 1000);
        ASSERT_EQ(truncate(path.c_str(), info.st_size / 10), 0);
        while ((n = read(out[0], buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<size_t>(n));
        close(out[0]);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
        const std::string tail = "BROKEN FILE......\n\n";
        ASSERT_GE(text.size(), tail.size());
        EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
        // Regrow it for the next round.
        qvagen({"--frames", "40000", "--seed", "11", path});
    }
}

}  // namespace
