// Where "-svg" may write: the rule for existing targets through the built executable, and the
// temporary file beside the target, which no ending but the final rename leaves behind.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "app/output/out_of_memory.h"
#include "app/output/output.h"
#include "app/output/output_target.h"
#include "app/report/bitrate_chart.h"
#include "process_runner.h"
#include "tool_runner.h"
#include "tools/writer/random_frames_v7.h"

namespace {

void writeBytes(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeStream(const std::string& path, uint32_t frames, uint32_t seed) {
    qvawriter::StreamFileV7Options options;
    options.frames = frames;
    options.seed = seed;
    const std::vector<uint8_t> bytes = qvawriter::makeStreamFileV7(options);
    ASSERT_FALSE(bytes.empty());
    writeBytes(path, std::string(bytes.begin(), bytes.end()));
}

// Every name in a directory tree, relative to it; links are listed, not followed.
std::set<std::string> listTree(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
        names.insert(entry.path().lexically_relative(dir).string());
    return names;
}

mode_t modeOf(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

bool isChart(const std::string& path) {
    const std::string text = readText(path);
    return text.starts_with("<?xml") && text.ends_with("</svg>\n") &&
           text.find(">small.qva</text>") != std::string::npos;
}

const char kOldChart[] = "<?xml version=\"1.0\"?>\n<svg/>\n";

class ChartTarget : public ::testing::Test {
  protected:
    void SetUp() override {
        writeStream(dir / "small.qva", 12, 1);
        writeStream(dir / "other.qva", 7, 2);
        mask_ = umask(027);
    }
    void TearDown() override { umask(mask_); }

    ProcessResult run(const std::vector<std::string>& args) {
        return runProcess(QVABITS_EXE, args, dir.path());
    }

    TempDir dir;
    mode_t mask_ = 0;
};

// Each case makes its target, runs "small.qva -svg TARGET" and checks what became of it.
TEST_F(ChartTarget, ExistingTargetsAreReplacedOnlyWhenTheyHoldAChart) {
    struct Case {
        const char* label;
        std::function<std::string()> make;  // returns the -svg value
        const char* refusal;                // nullptr: the chart is written
        std::function<void()> check;
    };
    const std::string qva = readText(dir / "other.qva");
    const Case cases[] = {
        {"forgotten name: another input file", [&] { return std::string("other.qva"); },
         "not an SVG image", [&] { EXPECT_EQ(readText(dir / "other.qva"), qva); }},
        {"a text file",
         [&] {
             writeBytes(dir / "notes.txt", "<html>\n");
             return std::string("notes.txt");
         },
         "not an SVG image", [&] { EXPECT_EQ(readText(dir / "notes.txt"), "<html>\n"); }},
        {"a device node", [] { return std::string("/dev/null"); }, "not a regular file",
         [] {
             struct stat st {};
             ASSERT_EQ(stat("/dev/null", &st), 0);
             EXPECT_TRUE(S_ISCHR(st.st_mode));
         }},
        {"a directory",
         [&] {
             mkdir((dir / "folder").c_str(), 0755);
             return std::string("folder");
         },
         "not a regular file", [&] { EXPECT_TRUE(std::filesystem::is_directory(dir / "folder")); }},
        {"a named pipe",
         [&] {
             mkfifo((dir / "fifo").c_str(), 0644);
             return std::string("fifo");
         },
         "not a regular file", [] {}},
        {"a chart with a second hard link",
         [&] {
             writeBytes(dir / "chart.svg", kOldChart);
             link((dir / "chart.svg").c_str(), (dir / "copy.svg").c_str());
             return std::string("chart.svg");
         },
         "has other hard links", [&] { EXPECT_EQ(readText(dir / "copy.svg"), kOldChart); }},
        {"a dangling symbolic link",
         [&] {
             symlink("gone/chart.svg", (dir / "link.svg").c_str());
             return std::string("link.svg");
         },
         "dangling symbolic link",
         [&] { EXPECT_EQ(std::filesystem::read_symlink(dir / "link.svg"), "gone/chart.svg"); }},
        {"a link to a file that is no chart",
         [&] {
             symlink("other.qva", (dir / "link.svg").c_str());
             return std::string("link.svg");
         },
         "not an SVG image", [&] { EXPECT_EQ(readText(dir / "other.qva"), qva); }},
        {"a name beginning with '-'", [] { return std::string("-time"); }, "name begins with '-'",
         [] {}},
        {"no such directory", [] { return std::string("missing/chart.svg"); },
         "No such file or directory", [] {}},
        {"a regular file as directory", [] { return std::string("small.qva/chart.svg"); },
         "Not a directory", [] {}},
        {"an empty name", [] { return std::string(); }, "No such file or directory", [] {}},

        {"a new file gets 0666 less the umask", [] { return std::string("new.svg"); }, nullptr,
         [&] {
             EXPECT_TRUE(isChart(dir / "new.svg"));
             EXPECT_EQ(modeOf(dir / "new.svg"), 0640u);
         }},
        {"an empty file from mktemp keeps its private mode",
         [&] {
             std::string name = dir / "chart.XXXXXX";
             close(mkstemp(name.data()));
             return std::filesystem::path(name).filename().string();
         },
         nullptr,
         [&] {
             for (const std::string& name : listTree(dir.path())) {
                 if (!name.starts_with("chart.")) continue;
                 EXPECT_TRUE(isChart(dir / name));
                 EXPECT_EQ(modeOf(dir / name), 0600u);
             }
         }},
        {"an older chart after white space keeps its mode",
         [&] {
             writeBytes(dir / "chart.svg", std::string("\n \t\r\n") + kOldChart);
             chmod((dir / "chart.svg").c_str(), 0604);
             return std::string("chart.svg");
         },
         nullptr,
         [&] {
             EXPECT_TRUE(isChart(dir / "chart.svg"));
             EXPECT_EQ(modeOf(dir / "chart.svg"), 0604u);
         }},
        {"a link to a chart: the file it names is replaced, the link stays",
         [&] {
             mkdir((dir / "charts").c_str(), 0755);
             writeBytes(dir / "charts/real.svg", "<svg width=\"1\"/>");
             chmod((dir / "charts/real.svg").c_str(), 0664);
             symlink("charts/real.svg", (dir / "link.svg").c_str());
             return std::string("link.svg");
         },
         nullptr,
         [&] {
             EXPECT_EQ(std::filesystem::read_symlink(dir / "link.svg"), "charts/real.svg");
             EXPECT_TRUE(isChart(dir / "charts/real.svg"));
             EXPECT_EQ(modeOf(dir / "charts/real.svg"), 0664u);
         }},
    };
    const std::string report = run({"small.qva"}).out;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string target = c.make();
        const bool existed = std::filesystem::exists(dir / target);
        const std::set<std::string> before = listTree(dir.path());
        // The value as the last argument, so that a name beginning with '-' does not hide
        // the file from the file pass.
        const ProcessResult r = run({"small.qva", "-svg", target});
        if (c.refusal != nullptr) {
            // Told before any file is read, and nothing is.
            EXPECT_EQ(r.exitStatus, 2);
            EXPECT_EQ(r.err, "qvabits: " + target + ": cannot write chart: " + c.refusal + "\n");
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(listTree(dir.path()), before);  // nothing written, nothing left behind
        } else {
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.exitStatus, 0);
            EXPECT_EQ(r.out, report);
            std::set<std::string> expected = before;
            if (!existed) expected.insert(target);
            EXPECT_EQ(listTree(dir.path()), expected);
        }
        c.check();
        // Each case starts from the two input files.
        for (const std::string& name : listTree(dir.path())) {
            if (name != "small.qva" && name != "other.qva") std::filesystem::remove_all(dir / name);
        }
    }
}

// An empty target the user may write but not read is replaced all the same, and keeps its
// mode: its emptiness is seen without reading it.
TEST_F(ChartTarget, AnEmptyTargetThatCannotBeReadIsReplacedWithItsMode) {
    chmod(dir.path().c_str(), 0777);
    chmod((dir / "small.qva").c_str(), 0644);
    writeBytes(dir / "chart.svg", "");
    chmod((dir / "chart.svg").c_str(), 0222);
    ChildSetup nobody;
    nobody.asNobody = true;
    const ProcessResult r =
        runProcess(QVABITS_EXE, {"small.qva", "-svg", "chart.svg"}, dir.path(), nobody);
    if (r.exitStatus >= 125) {
        GTEST_SKIP() << "cannot run the tool as an unprivileged user here (status " << r.exitStatus
                     << ")";
    }
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitStatus, 0) << r.out;
    EXPECT_EQ(r.out, run({"small.qva"}).out);
    EXPECT_TRUE(isChart(dir / "chart.svg"));
    EXPECT_EQ(modeOf(dir / "chart.svg"), 0222u);
    EXPECT_EQ(listTree(dir.path()), (std::set<std::string>{"chart.svg", "other.qva", "small.qva"}));
}

// A chart large enough that its head, written last, moves a body of many buffers: the file is
// the image the same charts make in memory.
TEST_F(ChartTarget, LongChartsOfManyFilesMatchTheImageMadeInMemory) {
    writeStream(dir / "long.qva", 6000, 3);
    std::vector<std::string> args = {"-svg", "chart.svg"};
    for (int i = 0; i < 40; ++i)
        args.push_back(i % 4 == 0 ? "long.qva" : "small.qva");
    ASSERT_EQ(run(args).exitStatus, 0);

    StringSink sink;
    BitrateChart chart(sink);
    std::vector<FileEntry> files;
    for (size_t i = 2; i < args.size(); ++i)
        files.push_back({dir / args[i], args[i]});
    tool_runner::pipelineReport(PathFileSystem{}, files, ReportSettings{}, &chart);
    ASSERT_TRUE(chart.finish());
    EXPECT_GT(sink.text.size(), 400'000u);
    EXPECT_NE(sink.text.find("height=\"12800\" viewBox=\"0 0 1000 12800\""), std::string::npos);
    EXPECT_EQ(readText(dir / "chart.svg"), sink.text);
}

// A process writing a chart, its standard output a pipe that is not read, so the run stays
// blocked once the pipe is full; the chart's temporary file exists by then.
class BlockedRun {
  public:
    BlockedRun(const std::string& directory, const std::vector<std::string>& args,
               const std::vector<int>& ignored) {
        if (pipe(pipe_) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(pipe_[1], 1);
            close(pipe_[0]);
            const int devNull = open("/dev/null", O_RDWR);
            dup2(devNull, 0);
            dup2(devNull, 2);
            for (int signal : ignored)
                ::signal(signal, SIG_IGN);
            // SIGQUIT and SIGXCPU end with a core dump, which would be left in the directory.
            const rlimit noCore{0, 0};
            setrlimit(RLIMIT_CORE, &noCore);
            if (chdir(directory.c_str()) != 0) _exit(127);
            execProgram(QVABITS_EXE, args);
        }
        close(pipe_[1]);
    }
    ~BlockedRun() {
        if (pid_ > 0 && status_ < 0) {
            kill(pid_, SIGKILL);
            wait();
        }
        if (pipe_[0] >= 0) close(pipe_[0]);
    }
    pid_t pid() const { return pid_; }
    void closeReader() {
        close(pipe_[0]);
        pipe_[0] = -1;
    }
    int wait() {
        if (status_ < 0) waitpid(pid_, &status_, 0);
        return status_;
    }

  private:
    int pipe_[2] = {-1, -1};
    pid_t pid_ = -1;
    int status_ = -1;
};

// Waits (up to a generous bound, never as a measurement) for a hidden temporary file.
bool temporaryFileAppears(const std::string& dir) {
    for (int i = 0; i < 2000; ++i) {
        for (const std::string& name : listTree(dir)) {
            if (name.starts_with(".chart.svg.")) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

TEST_F(ChartTarget, SignalsRemoveTheTemporaryFileAndEndTheRunAsTheyWould) {
    writeStream(dir / "long.qva", 3000, 3);
    struct Case {
        const char* label;
        std::vector<int> ignored;  // at start
        std::vector<int> sent;     // nothing sent: the reader closes the pipe
        int expectedSignal;        // 0: the run exits normally
    };
    const Case cases[] = {
        {"SIGTERM", {}, {SIGTERM}, SIGTERM},
        {"SIGINT", {}, {SIGINT}, SIGINT},
        {"SIGHUP", {}, {SIGHUP}, SIGHUP},
        {"SIGQUIT", {}, {SIGQUIT}, SIGQUIT},
        {"SIGUSR1", {}, {SIGUSR1}, SIGUSR1},
        {"SIGALRM", {}, {SIGALRM}, SIGALRM},
        {"SIGXCPU", {}, {SIGXCPU}, SIGXCPU},
        {"the first real-time signal", {}, {SIGRTMIN}, SIGRTMIN},
        {"the last real-time signal", {}, {SIGRTMAX}, SIGRTMAX},
        {"the reader goes away: SIGPIPE", {}, {}, SIGPIPE},
        {"an ignored SIGINT stays ignored", {SIGINT}, {SIGINT, SIGTERM}, SIGTERM},
        // The write fails with EPIPE instead; the run is not killed.
        {"an ignored SIGPIPE stays ignored", {SIGPIPE}, {}, 0},
    };
    std::vector<std::string> args = {"-svg", "chart.svg"};
    for (int i = 0; i < 20; ++i)
        args.push_back("long.qva");
    const std::set<std::string> before = listTree(dir.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        BlockedRun run(dir.path(), args, c.ignored);
        ASSERT_GT(run.pid(), 0);
        ASSERT_TRUE(temporaryFileAppears(dir.path()));
        for (int signal : c.sent)
            kill(run.pid(), signal);
        if (c.sent.empty()) run.closeReader();
        const int status = run.wait();
        if (c.expectedSignal != 0) {
            ASSERT_TRUE(WIFSIGNALED(status)) << status;
            EXPECT_EQ(WTERMSIG(status), c.expectedSignal);
            EXPECT_EQ(listTree(dir.path()), before);
        } else {
            EXPECT_TRUE(WIFEXITED(status)) << status;
        }
        std::set<std::string> left = listTree(dir.path());
        left.erase("chart.svg");
        EXPECT_EQ(left, before);
        std::filesystem::remove(dir / "chart.svg");
    }
}

// A standard output that cannot be written ends the run (the ending the writer of standard
// output chooses); the temporary file must not stay.
TEST_F(ChartTarget, FullStandardOutputLeavesNoTemporaryFile) {
    const std::set<std::string> before = listTree(dir.path());
    const pid_t pid = fork();
    if (pid == 0) {
        const int full = open("/dev/full", O_WRONLY);
        dup2(full, 1);
        if (chdir(dir.path().c_str()) != 0) _exit(127);
        execProgram(QVABITS_EXE, {"-svg", "chart.svg", "small.qva", "other.qva"});
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    std::set<std::string> left = listTree(dir.path());
    if (WEXITSTATUS(status) == 0) left.erase("chart.svg");
    EXPECT_EQ(left, before);
}

// What a run that ends early relies on: the cleanup function, exit, and running out of memory,
// which ends the process with status 2, never by an abort.
TEST_F(ChartTarget, TemporaryFilesGoOnEveryEndingButTheRename) {
    const ContentRule rule{[](const char*, size_t) { return false; }, "never"};
    const std::set<std::string> before = listTree(dir.path());
    {
        OutputTarget target;
        ASSERT_TRUE(target.open((dir / "out.svg").c_str(), rule));
        ASSERT_TRUE(target.write("<svg/>", 6));
        EXPECT_EQ(listTree(dir.path()).size(), before.size() + 1);
        removeTemporaryFiles();
        EXPECT_EQ(listTree(dir.path()), before);
        EXPECT_FALSE(target.commit());
        EXPECT_EQ(listTree(dir.path()), before);
    }
    {
        // Opened again, a target gives up the first temporary file.
        OutputTarget target;
        ASSERT_TRUE(target.open((dir / "first.svg").c_str(), rule));
        ASSERT_TRUE(target.write("<svg/>", 6));
        ASSERT_TRUE(target.open((dir / "out.svg").c_str(), rule));
        EXPECT_EQ(listTree(dir.path()).size(), before.size() + 1);
        ASSERT_TRUE(target.write("<svg/>", 6));
        ASSERT_TRUE(target.commit());
        std::set<std::string> expected = before;
        expected.insert("out.svg");
        EXPECT_EQ(listTree(dir.path()), expected);
        std::filesystem::remove(dir / "out.svg");
    }
    enum Ending { kExit, kOutOfMemory };
    for (Ending ending : {kExit, kOutOfMemory}) {
        if (ending == kOutOfMemory && kSanitized) continue;  // the sanitizer's allocator aborts
        SCOPED_TRACE(ending);
        int err[2];
        ASSERT_EQ(pipe(err), 0);
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(err[1], 2);
            close(err[0]);
            endRunWhenMemoryRunsOut();
            OutputTarget target;
            if (!target.open((dir / "out.svg").c_str(), rule) || !target.write("<svg/>", 6))
                _exit(3);
            if (ending == kExit) exit(2);
            ::operator delete(::operator new (size_t{1} << 62));
            _exit(4);
        }
        close(err[1]);
        std::string message;
        readUntilEnd({err[0], -1}, {&message, &message});
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 2);
        EXPECT_EQ(message, ending == kExit ? "" : "qvabits: out of memory\n");
        EXPECT_EQ(listTree(dir.path()), before);
    }
}

// The front of the temporary file replaced by a longer and by a shorter one, over a body of
// many move buffers, and a target that turns into something else while the run goes on.
TEST_F(ChartTarget, FrontReplacementMovesTheRestAndTheTargetIsJudgedAgainAtTheEnd) {
    const ContentRule svg{[](const char* head, size_t) { return head[0] == '<'; }, "no"};
    std::string body;
    for (int i = 0; body.size() < 300'000; ++i)
        body += std::to_string(i) + ",";
    for (const std::string front : {"<12345678901234>", "<1>", "<1234567890>"}) {
        SCOPED_TRACE(front);
        OutputTarget target;
        ASSERT_TRUE(target.open((dir / "out.svg").c_str(), svg));
        ASSERT_TRUE(target.write("<1234567890>", 12));
        ASSERT_TRUE(target.write(body.data(), body.size()));
        ASSERT_TRUE(target.replaceFront(12, front.data(), front.size()));
        ASSERT_TRUE(target.write("end", 3));
        EXPECT_EQ(target.size(), front.size() + body.size() + 3);
        ASSERT_TRUE(target.commit());
        EXPECT_EQ(readText(dir / "out.svg"), front + body + "end");
    }
    OutputTarget target;
    ASSERT_TRUE(target.open((dir / "out.svg").c_str(), svg));
    writeBytes(dir / "out.svg", "user data");
    EXPECT_FALSE(target.commit());
    EXPECT_STREQ(target.reason(), "no");
    EXPECT_EQ(readText(dir / "out.svg"), "user data");
    EXPECT_EQ(listTree(dir.path()), (std::set<std::string>{"other.qva", "out.svg", "small.qva"}));
}

// Under a 64 MiB address-space limit a thousand files chart as any run does.
TEST(ChartMemory, ThousandFilesUnderASmallAddressSpace) {
    if (kSanitized) GTEST_SKIP() << "the sanitizers reserve more address space than the limit";
    TempDir dir;
    for (int i = 0; i < 1000; ++i)
        writeStream(dir / ("t" + std::to_string(1000 + i) + ".qva"), 3, static_cast<uint32_t>(i));
    const ProcessResult plain = runProcess(QVABITS_EXE, {"*.qva"}, dir.path());
    const ProcessResult r = runProcess(
        "/bin/sh", {"-c", "ulimit -v 65536 && exec \"$0\" -svg chart.svg '*.qva'", QVABITS_EXE},
        dir.path());
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, plain.out);
    const ProcessResult xml = runProcess("/usr/bin/xmllint", {"--noout", dir / "chart.svg"});
    EXPECT_EQ(xml.exitStatus, 0) << xml.err;
    EXPECT_NE(readText(dir / "chart.svg").find("height=\"320000\""), std::string::npos);
}

}  // namespace
