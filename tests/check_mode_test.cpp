// "-check" through the built executable: one verdict line per file and a summary, the exit
// status, the names as they were opened, which arguments become patterns, and the same lines
// for every number of threads.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "process_runner.h"

namespace {

void qvagen(const std::vector<std::string>& args) {
    const ProcessResult r = runProcess(QVAGEN_EXE, args);
    ASSERT_EQ(r.exitStatus, 0) << r.err;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class CheckMode : public ::testing::Test {
  protected:
    void SetUp() override {
        qvagen({"--frames", "50", "--seed", "1", dir / "ok.qva"});
        qvagen({"--version", "5", "--frames", "40", "--seed", "2", dir / "old.qva"});
        // Frame 7 at 44100 Hz starts at 6 x 1152 / 44.1 = 156.7 ms.
        qvagen({"--frames", "50", "--broken-frame", "7", "--seed", "3", dir / "early.qva"});
        // Frame 3000 at 48000 Hz starts at 2999 x 1152 / 48 = 71976 ms: a minute field.
        qvagen({"--frames", "3100", "--broken-frame", "3000", "--rate", "48000", "--seed", "4",
                dir / "late.qva"});
        qvagen({"--version", "6", "--frames", "50", "--truncate", "3000", "--seed", "5",
                dir / "cut.qva"});
        qvagen({"--frames", "0", "--seed", "6", dir / "empty.qva"});
        std::ofstream(dir / "junk.qva") << "not a stream";
        // A dangling link is listed but cannot be opened, whoever runs the test.
        ASSERT_EQ(symlink("nowhere", (dir / "gone.qva").c_str()), 0);
        ASSERT_EQ(mkdir((dir / "sub").c_str(), 0755), 0);
        qvagen({"--frames", "20", "--seed", "7", dir / "sub/inner.qva"});
        qvagen({"--frames", "20", "--seed", "8", dir / "sub/e\x1b[2Jx\nname.qva"});
    }

    ProcessResult run(const std::vector<std::string>& args) {
        return runProcess(QVABITS_EXE, args, dir.path());
    }

    TempDir dir;
};

const char kLibraryLines[] =
    "cut.qva: broken at 00:00.0156 (frame 7 of 50)\n"
    "early.qva: broken at 00:00.0156 (frame 7 of 50)\n"
    "empty.qva: broken at 00:00.0000 (no frame)\n"
    "gone.qva: file open failed\n"
    "junk.qva: unrecognized format\n"
    "late.qva: broken at 01:11.0976 (frame 3000 of 3100)\n"
    "ok.qva: ok\n"
    "old.qva: ok\n"
    "missing.qva: file open failed\n"
    "sub/e?[2Jx?name.qva: ok\n"
    "sub/inner.qva: ok\n"
    "11 files: 4 ok, 4 broken, 1 unrecognized, 2 unreadable\n";

TEST_F(CheckMode, EveryVerdictAndTheSummaryInFileOrderForEveryThreadCount) {
    for (unsigned threads : {1u, 2u, 3u, 16u}) {
        SCOPED_TRACE(threads);
        const ProcessResult r = run(
            {"-threads", std::to_string(threads), "-check", "*.qva", "missing.qva", "sub/*.qva"});
        EXPECT_EQ(r.out, kLibraryLines);
        EXPECT_EQ(r.err,
                  "qvabits: gone.qva: No such file or directory\n"
                  "qvabits: missing.qva: No such file or directory\n");
        EXPECT_EQ(r.exitStatus, 1);
    }
}

// -q leaves out exactly the ok lines (as grep -v would) and keeps the status; without -check
// it is refused before anything is read or written.
TEST_F(CheckMode, QuietKeepsWhatIsNotOk) {
    const ProcessResult all = run({"-check", "*.qva", "sub/*.qva"});
    const ProcessResult grep = runProcess(
        "/bin/sh", {"-c", "\"$0\" -check '*.qva' 'sub/*.qva' | grep -v ': ok$'", QVABITS_EXE},
        dir.path());
    ASSERT_NE(grep.out, all.out);
    for (unsigned threads : {1u, 4u}) {
        SCOPED_TRACE(threads);
        const ProcessResult r =
            run({"-threads", std::to_string(threads), "-check", "-q", "*.qva", "sub/*.qva"});
        EXPECT_EQ(r.out, grep.out);
        EXPECT_EQ(r.exitStatus, all.exitStatus);
    }
    const ProcessResult sound = run({"-q", "-check", "ok.qva", "old.qva"});
    EXPECT_EQ(sound.out, "2 files: 2 ok, 0 broken, 0 unrecognized, 0 unreadable\n");
    EXPECT_EQ(sound.exitStatus, 0);

    const ProcessResult refused = run({"-q", "-svg", "c.svg", "ok.qva"});
    EXPECT_EQ(refused.exitStatus, 2);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "qvabits: -q needs -check\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "c.svg"));
}

// A verdict says what the report would: broken exactly where its broken-file line stands.
TEST_F(CheckMode, BrokenAtTheFrameTheReportEndsWith) {
    for (const char* name : {"cut.qva", "early.qva", "late.qva"}) {
        SCOPED_TRACE(name);
        const std::string report = run({name}).out;
        const std::string tail = ": BROKEN FILE......\n\n";
        ASSERT_GT(report.size(), tail.size());
        ASSERT_EQ(report.substr(report.size() - tail.size()), tail);
        const size_t lineStart = report.rfind('\n', report.size() - tail.size()) + 1;
        const std::string start =
            report.substr(lineStart, report.find(" - ", lineStart) - lineStart);
        const std::string prefix = std::string(name) + ": broken at " + start + " (frame ";
        EXPECT_EQ(run({"-check", name}).out.substr(0, prefix.size()), prefix);
    }
}

TEST_F(CheckMode, StatusSaysWhetherEveryFileIsOk) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
        int status;
    };
    const std::vector<Case> cases = {
        {{"-check", "ok.qva", "old.qva", "sub/inner.qva"},
         "ok.qva: ok\nold.qva: ok\nsub/inner.qva: ok\n"
         "3 files: 3 ok, 0 broken, 0 unrecognized, 0 unreadable\n",
         0},
        {{"-check", "ok.qva", "junk.qva"},
         "ok.qva: ok\njunk.qva: unrecognized format\n"
         "2 files: 1 ok, 0 broken, 1 unrecognized, 0 unreadable\n",
         1},
        {{"-check", "gone.qva"},
         "gone.qva: file open failed\n1 file: 0 ok, 0 broken, 0 unrecognized, 1 unreadable\n",
         1},
        {{"-check", "empty.qva"},
         "empty.qva: broken at 00:00.0000 (no frame)\n"
         "1 file: 0 ok, 1 broken, 0 unrecognized, 0 unreadable\n",
         1},
        // A name that names nothing is a file that did not pass; no file found at all is no
        // sound library either.
        {{"-check", "missing.qva", "ok.qva"},
         "missing.qva: file open failed\nok.qva: ok\n"
         "2 files: 1 ok, 0 broken, 0 unrecognized, 1 unreadable\n",
         1},
        {{"-check", "ok.qva", "*.none"},
         "ok.qva: ok\n1 file: 1 ok, 0 broken, 0 unrecognized, 0 unreadable\n",
         1},
        {{"-check", "*.none"}, "0 files: 0 ok, 0 broken, 0 unrecognized, 0 unreadable\n", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1]);
        const ProcessResult r = run(c.args);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.exitStatus, c.status);
    }
}

// A failed write wins over a broken file, and over a sound library.
TEST_F(CheckMode, LostOutputGivesStatusTwo) {
    for (const char* files : {"ok.qva", "*.qva"}) {
        SCOPED_TRACE(files);
        const ProcessResult r = runProcess(
            "/bin/sh",
            {"-c", std::string("exec \"$0\" -check '") + files + "' >/dev/full", QVABITS_EXE},
            dir.path());
        EXPECT_EQ(r.exitStatus, 2);
        EXPECT_EQ(r.err, "qvabits: write error: No space left on device\n");
    }
}

// Lines name each file as it was opened: the pattern's directory part joined with the name.
TEST_F(CheckMode, NamesKeepTheirDirectoryPart) {
    const ProcessResult r = run({"-check", "./ok.qva", "sub//inn?r.qva", dir / "sub/*r.qva"});
    EXPECT_EQ(r.out, "./ok.qva: ok\nsub//inner.qva: ok\n" + (dir / "sub/inner.qva: ok\n") +
                         "3 files: 3 ok, 0 broken, 0 unrecognized, 0 unreadable\n");
}

TEST_F(CheckMode, ArgumentRules) {
    const std::string okReport = run({"ok.qva"}).out;
    ASSERT_EQ(okReport.substr(0, 8), "ok.qva:\n");
    const std::string okLines =
        "ok.qva: ok\n1 file: 1 ok, 0 broken, 0 unrecognized, 0 unreadable\n";
    struct Case {
        std::vector<std::string> args;
        std::string out;
        int status;
        std::string err = "";
    };
    const std::vector<Case> cases = {
        // The argument right after -check is a pattern, as with the shell's `-check *.qva`.
        {{"-check", "ok.qva", "old.qva"},
         "ok.qva: ok\nold.qva: ok\n2 files: 2 ok, 0 broken, 0 unrecognized, 0 unreadable\n",
         0},
        {{"-time", "500", "-check", "ok.qva"}, okLines, 0},
        {{"-check", "-time", "500", "ok.qva"}, okLines, 0},
        // One beginning with '-' is none, and the argument after that unknown option neither:
        // a check that would pass over them reads nothing.
        {{"-check", "-old.qva", "ok.qva", "ok.qva"},
         "",
         2,
         "qvabits: unknown option '-old.qva'\n"
         "qvabits: ignored argument 'ok.qva' (it follows '-old.qva')\n"},
        // As the last argument it is no option: the plain report, or nothing at all.
        {{"ok.qva", "-check"},
         okReport,
         0,
         "qvabits: ignored argument '-check' (an option as the last argument)\n"},
        {{"-check"},
         "",
         0,
         "qvabits: ignored argument '-check' (an option as the last argument)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const ProcessResult r = run(c.args);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.exitStatus, c.status);
    }
}

// The chart is drawn from the same periods, whether the report prints them or not.
TEST_F(CheckMode, ChartAlongside) {
    const ProcessResult report = run({"-svg", "report.svg", "-minbr", "100", "*.qva"});
    ASSERT_EQ(report.exitStatus, 0);
    for (unsigned threads : {1u, 3u}) {
        SCOPED_TRACE(threads);
        const ProcessResult check = run({"-threads", std::to_string(threads), "-svg", "check.svg",
                                         "-minbr", "100", "-check", "*.qva"});
        EXPECT_EQ(check.exitStatus, 1);
        EXPECT_EQ(check.out.substr(check.out.rfind('\n', check.out.size() - 2) + 1),
                  "8 files: 2 ok, 4 broken, 1 unrecognized, 1 unreadable\n");
        EXPECT_EQ(readFile(dir / "check.svg"), readFile(dir / "report.svg"));
    }
}

}  // namespace
