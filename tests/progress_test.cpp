// The progress line: its text; through the tool in-process over slowly read files, where its
// counts never go down and a short run draws none; and through the built executable on a
// pseudo-terminal: shown once a run lasts over a second, taken off before report text reaches
// the same terminal and at the end, and never written when standard error is no terminal.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/output/progress.h"
#include "process_runner.h"
#include "tool_runner.h"
#include "tools/writer/random_frames_v7.h"

namespace {

TEST(ProgressText, FilesMegabytesRateAndTimeLeft) {
    struct Case {
        uint32_t filesDone, files;
        uint64_t bytesDone, bytes;
        double seconds;
        const char* text;
    };
    const Case cases[] = {
        {12, 200, 61200000, 1003500000, 2.0, "12/200 files, 61.2/1003.5 MB, 30.6 MB/s, 0:31 left"},
        {0, 3, 0, 5000000, 1.5, "0/3 files, 0.0/5.0 MB, 0.0 MB/s, --:-- left"},
        {1, 1, 7000000, 7000000, 1.0, "1/1 files, 7.0/7.0 MB, 7.0 MB/s, 0:00 left"},
        // One megabyte a second with 4000 MB to go: over an hour.
        {1, 9, 1000000, 4001000000, 1.0, "1/9 files, 1.0/4001.0 MB, 1.0 MB/s, 1:06:40 left"},
        // Files that grew while the run read them leave no time.
        {2, 2, 9000000, 8000000, 3.0, "2/2 files, 9.0/8.0 MB, 3.0 MB/s, 0:00 left"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(progressText(c.filesDone, c.files, c.bytesDone, c.bytes, c.seconds), c.text);
    }
    // Totals not known yet: what is done and the rate, no time left.
    EXPECT_EQ(progressText(12, 0, 61200000, 0, 2.0, false), "12 files, 61.2 MB, 30.6 MB/s");
}

// What a run wrote where: stdout's bytes, and what its terminal (or stderr's pipe) received.
struct SlowRun {
    int status = -1;
    int signal = 0;  // the signal that ended it, if one did
    std::string out;
    std::string terminal;
};

enum class Stderr { kTerminal, kPipe, kTerminalWithStdout };

// Runs the tool and reads nothing of its standard output for the first 1.2 s, so the run lasts
// over a second whatever the machine's speed: the tool stalls on the full pipe or terminal.
// With `stopAtLine`, stdout is no longer read once the line shows, and the tool, stalled
// again, gets that signal.
SlowRun runSlowly(const std::vector<std::string>& args, const std::string& directory, Stderr where,
                  int stopAtLine = 0) {
    SlowRun result;
    int master = -1;
    int slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return result;
    // Raw, so the bytes read are the bytes written (no "\r\n" for "\n").
    termios mode{};
    tcgetattr(slave, &mode);
    cfmakeraw(&mode);
    tcsetattr(slave, TCSANOW, &mode);
    int outPipe[2];
    int errPipe[2];
    if (pipe(outPipe) != 0 || pipe(errPipe) != 0) return result;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(where == Stderr::kTerminalWithStdout ? slave : outPipe[1], 1);
        dup2(where == Stderr::kPipe ? errPipe[1] : slave, 2);
        if (chdir(directory.c_str()) != 0) _exit(127);
        // A signal the test runner ignores would stay ignored by the tool.
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        execProgram(QVABITS_EXE, args);
    }
    close(slave);
    close(outPipe[1]);
    close(errPipe[1]);
    usleep(1200 * 1000);
    const int terminal = where == Stderr::kPipe ? errPipe[0] : master;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {terminal, POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.terminal};
    int open = 2;
    char buffer[65536];
    while (open > 0 && poll(fds, 2, -1) > 0) {
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            // Before a signal is sent, the report is taken in small pieces, so the run cannot
            // finish before the line shows, however late this reader gets to it.
            const size_t want = i == 0 && stopAtLine != 0 ? 4096 : sizeof buffer;
            const ssize_t n = read(fds[i].fd, buffer, want);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<size_t>(n));
                if (i == 1 && stopAtLine != 0 &&
                    result.terminal.find(" left\033[K") != std::string::npos) {
                    fds[0].fd = -1;
                    --open;
                    kill(pid, stopAtLine);
                    stopAtLine = 0;
                }
            } else {
                // A terminal whose last writer is gone reads as EIO.
                fds[i].fd = -1;
                --open;
            }
        }
    }
    close(master);
    close(outPipe[0]);
    close(errPipe[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}

// The terminal's bytes taken apart: every "\r...\033[K" is a drawing of the line (or, when
// empty, its clearing); the rest is what else reached the terminal.
struct TerminalText {
    std::vector<std::string> drawn;
    std::string rest;
    bool textRightAfterALine = false;  // report text overwrote a line that was still shown
    bool endsCleared = false;
};

TerminalText takeApart(const std::string& bytes) {
    TerminalText t;
    bool shown = false;
    size_t i = 0;
    while (i < bytes.size()) {
        const size_t end = bytes[i] == '\r' ? bytes.find("\033[K", i) : std::string::npos;
        if (end != std::string::npos && bytes.find('\n', i) > end) {
            const std::string text = bytes.substr(i + 1, end - i - 1);
            shown = !text.empty();
            if (shown) t.drawn.push_back(text);
            i = end + 3;
            continue;
        }
        if (shown) t.textRightAfterALine = true;
        t.rest += bytes[i++];
    }
    t.endsCleared = !shown;
    return t;
}

class ProgressLine : public ::testing::Test {
  protected:
    void SetUp() override {
        // Lines enough to fill a pipe and the tool's buffer several times over.
        for (const char* name : {"a.qva", "b.qva"}) {
            const ProcessResult r =
                runProcess(QVAGEN_EXE,
                           {"--frames", "12000", "--seed", name[0] == 'a' ? "1" : "2", dir / name});
            ASSERT_EQ(r.exitStatus, 0) << r.err;
        }
        std::ofstream(dir / "junk.qva") << "not a stream";
        // Each file alone, in-process: what the runs must print beside their line.
        for (const char* name : {"a.qva", "b.qva", "junk.qva"}) {
            std::ifstream in(dir / name, std::ios::binary);
            const std::string bytes(std::istreambuf_iterator<char>(in), {});
            expected +=
                tool_runner::reportOf(std::vector<uint8_t>(bytes.begin(), bytes.end()), name);
        }
        ASSERT_GT(expected.size(), 500000u);
    }

    TempDir dir;
    std::string expected;
};

TEST_F(ProgressLine, ShownOnStderrsTerminalAndClearedAtTheEnd) {
    const SlowRun r = runSlowly({"-threads", "1", "*.qva"}, dir.path(), Stderr::kTerminal);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, expected);
    const TerminalText t = takeApart(r.terminal);
    ASSERT_FALSE(t.drawn.empty()) << r.terminal;
    EXPECT_EQ(t.rest, "");
    EXPECT_TRUE(t.endsCleared);
    // The sizes of every file, the junk one included, make the total.
    for (const std::string& line : t.drawn) {
        EXPECT_NE(line.find("/3 files, "), std::string::npos) << line;
        EXPECT_NE(line.find(" MB/s, "), std::string::npos) << line;
        EXPECT_EQ(line.substr(line.size() - 5), " left") << line;
    }
}

// On one terminal with the report, the line is off it before each piece of the report.
TEST_F(ProgressLine, ClearedBeforeReportTextOnTheSameTerminal) {
    const SlowRun r =
        runSlowly({"-threads", "1", "*.qva"}, dir.path(), Stderr::kTerminalWithStdout);
    EXPECT_EQ(r.status, 0);
    const TerminalText t = takeApart(r.terminal);
    ASSERT_FALSE(t.drawn.empty());
    EXPECT_FALSE(t.textRightAfterALine);
    EXPECT_TRUE(t.endsCleared);
    EXPECT_EQ(t.rest, expected);
}

// A run that a signal ends takes the line off first, and still ends by that signal.
TEST_F(ProgressLine, ClearedWhenASignalEndsTheRun) {
    for (int signal : {SIGTERM, SIGINT}) {
        SCOPED_TRACE(signal);
        const SlowRun r =
            runSlowly({"-threads", "1", "*.qva"}, dir.path(), Stderr::kTerminal, signal);
        EXPECT_EQ(r.signal, signal);
        const TerminalText t = takeApart(r.terminal);
        ASSERT_FALSE(t.drawn.empty());
        EXPECT_TRUE(t.endsCleared);
        EXPECT_EQ(t.rest, "");
    }
}

// "N files, D MB, R MB/s": the line of a run whose totals are not known yet.
bool withoutTotals(const std::string& line) {
    std::istringstream in(line);
    unsigned files = 0;
    double megabytes = 0;
    double rate = 0;
    std::string word;
    std::string unit;
    std::string rest;
    in >> files >> word >> megabytes >> unit >> rate >> rest;
    return word == "files," && unit == "MB," && rest == "MB/s" && in.eof();
}

// With -r the walk ahead of the run knows the totals long before the run ends: every line of
// a walk of a few names has them. A list read as the run goes leaves them unknown, and no time
// left, until its last name; a message about a listed name takes the line off first.
TEST_F(ProgressLine, TotalsFromTheWalkAheadOrOnceTheListIsRead) {
    const char list[] = "a.qva\0\0b.qva\0junk.qva\0";
    std::ofstream(dir / "list", std::ios::binary) << std::string(list, sizeof list - 1);
    struct Case {
        std::vector<std::string> args;
        std::string rest;
        bool totals;
    };
    const Case cases[] = {
        {{"-threads", "1", "-r", "*.qva"}, "", true},
        {{"-threads", "1", "-files0-from", "list"},
         "qvabits: list: invalid zero-length file name\n",
         false},
    };
    for (const Case& c : cases) {
        const SlowRun r = runSlowly(c.args, dir.path(), Stderr::kTerminal);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, expected);
        const TerminalText t = takeApart(r.terminal);
        ASSERT_FALSE(t.drawn.empty()) << r.terminal;
        EXPECT_FALSE(t.textRightAfterALine);
        EXPECT_EQ(t.rest, c.rest);
        EXPECT_TRUE(t.endsCleared);
        unsigned last = 0;
        for (const std::string& line : t.drawn) {
            SCOPED_TRACE(line);
            if (c.totals) {
                EXPECT_NE(line.find("/3 files, "), std::string::npos);
                EXPECT_EQ(line.substr(line.size() - 5), " left");
            } else {
                EXPECT_TRUE(withoutTotals(line));
            }
            const unsigned files = static_cast<unsigned>(std::stoul(line));
            EXPECT_GE(files, last);
            last = files;
        }
    }
}

TEST_F(ProgressLine, NeverWrittenWhenStderrIsNoTerminal) {
    for (const char* threads : {"1", "3"}) {
        const SlowRun r = runSlowly({"-threads", threads, "*.qva"}, dir.path(), Stderr::kPipe);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, expected);
        EXPECT_EQ(r.terminal, "");
    }
}

// A stream whose positional reads each take `delay`, as from a slow disk.
class SlowStream : public ByteStream {
  public:
    SlowStream(std::unique_ptr<ByteStream> stream, std::chrono::milliseconds delay)
        : stream_(std::move(stream)), delay_(delay) {}
    uint32_t read(void* buffer, uint32_t count) override { return stream_->read(buffer, count); }
    uint32_t write(const void*, uint32_t) override { return 0; }
    int32_t seek(int32_t offset, int32_t origin) override { return stream_->seek(offset, origin); }
    int32_t tell() override { return stream_->tell(); }
    int64_t size() override { return stream_->size(); }
    uint32_t readAt(uint64_t offset, void* buffer, uint32_t count) override {
        std::this_thread::sleep_for(delay_);
        return stream_->readAt(offset, buffer, count);
    }

  private:
    std::unique_ptr<ByteStream> stream_;
    std::chrono::milliseconds delay_;
};

// Files in memory read through SlowStream.
class SlowFileSystem : public MemoryFileSystem {
  public:
    explicit SlowFileSystem(std::chrono::milliseconds delay) : delay_(delay) {}
    std::unique_ptr<ByteStream> open(const std::string& path) const override {
        std::unique_ptr<ByteStream> stream = MemoryFileSystem::open(path);
        if (stream == nullptr) return nullptr;
        return std::make_unique<SlowStream>(std::move(stream), delay_);
    }

  private:
    std::chrono::milliseconds delay_;
};

// What runTool drew on a terminal as its progress line, and how long the run took.
struct TerminalRun {
    TerminalText terminal;
    double seconds = 0;
    std::string out;
};

TerminalRun runOnTerminal(const FileSystem& files, const std::vector<std::string>& args) {
    TerminalRun run;
    int master = -1;
    int slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return run;
    std::vector<const char*> argv = {"qvabits"};
    for (const std::string& arg : args)
        argv.push_back(arg.c_str());
    argv.push_back(nullptr);
    std::string err;
    const auto out = std::make_unique<Output>(&run.out);
    const auto errOut = std::make_unique<Output>(&err);
    const auto start = std::chrono::steady_clock::now();
    runTool(static_cast<int>(argv.size() - 1), argv.data(),
            ToolContext{files, *out, *errOut, slave});
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Everything the run wrote is waiting on the master side while the slave is open.
    fcntl(master, F_SETFL, O_NONBLOCK);
    std::string bytes;
    char buffer[4096];
    for (ssize_t n; (n = read(master, buffer, sizeof buffer)) > 0;)
        bytes.append(buffer, static_cast<size_t>(n));
    close(slave);
    close(master);
    run.terminal = takeApart(bytes);
    return run;
}

// "F/N files, D/T MB, ...": the files and the megabytes done.
std::pair<unsigned, double> doneOf(const std::string& line) {
    std::istringstream in(line);
    unsigned files = 0;
    double megabytes = 0;
    char slash = 0;
    std::string word;
    in >> files >> slash >> word >> word >> megabytes;
    return {files, megabytes};
}

std::vector<uint8_t> writerStream(uint32_t frames, uint64_t seed) {
    qvawriter::StreamFileV7Options options;
    options.frames = frames;
    options.seed = seed;
    return qvawriter::makeStreamFileV7(options);
}

// A run of a few seconds over files read slowly, in-process: the line is redrawn often, and
// neither its file count nor its megabytes ever go down, across the ends of files too.
TEST(ProgressRun, FilesAndMegabytesNeverGoDown) {
    SlowFileSystem files(std::chrono::milliseconds(25));
    std::vector<std::string> args = {"-threads", "2"};
    for (int i = 0; i < 6; ++i) {
        const std::string name = "f" + std::to_string(i) + ".qva";
        files.addFile(name, writerStream(8000, 20 + i));  // 18 reads each
        args.push_back(name);
    }
    const TerminalRun run = runOnTerminal(files, args);
    ASSERT_GT(run.seconds, 1.0);
    EXPECT_TRUE(run.terminal.endsCleared);
    EXPECT_EQ(run.terminal.rest, "");
    ASSERT_GE(run.terminal.drawn.size(), 3u) << run.seconds << " s";
    std::pair<unsigned, double> last{0, 0};
    for (const std::string& line : run.terminal.drawn) {
        SCOPED_TRACE(line);
        EXPECT_NE(line.find("/6 files, "), std::string::npos);
        const std::pair<unsigned, double> done = doneOf(line);
        EXPECT_GE(done.first, last.first);
        EXPECT_GE(done.second, last.second);
        last = done;
    }
    EXPECT_GT(last.second, 0);
}

// A run that ends within its first second draws nothing.
TEST(ProgressRun, NothingInARunShorterThanASecond) {
    MemoryFileSystem files;
    files.addFile("a.qva", writerStream(200, 1));
    files.addFile("b.qva", writerStream(300, 2));
    const TerminalRun run = runOnTerminal(files, {"a.qva", "b.qva"});
    ASSERT_NE(run.out.find("b.qva:\n"), std::string::npos);
    if (run.seconds >= 1.0) GTEST_SKIP() << "the run took " << run.seconds << " s";
    EXPECT_TRUE(run.terminal.drawn.empty());
    EXPECT_EQ(run.terminal.rest, "");
}

// Files in memory read through SlowStream, and the listing of one directory slow as well.
class SlowListingFileSystem : public SlowFileSystem {
  public:
    SlowListingFileSystem(std::chrono::milliseconds delay, std::string slowDirectory,
                          std::chrono::milliseconds listingDelay)
        : SlowFileSystem(delay), slow_(std::move(slowDirectory)), listingDelay_(listingDelay) {}
    int list(const std::string& directory, std::vector<std::string>& names) const override {
        if (directory == slow_) std::this_thread::sleep_for(listingDelay_);
        return SlowFileSystem::list(directory, names);
    }

  private:
    std::string slow_;
    std::chrono::milliseconds listingDelay_;
};

// Until the walk ahead has listed the last directory, the line has no totals and no time
// left; from then on it has them, and they count every file the walk finds.
TEST(ProgressRun, NoTimeLeftUntilTheWalkAheadIsDone) {
    SlowListingFileSystem files(std::chrono::milliseconds(25), "m/z/",
                                std::chrono::milliseconds(2000));
    for (int i = 0; i < 6; ++i)
        files.addFile("m/a/f" + std::to_string(i) + ".qva", writerStream(8000, 20 + i));
    files.addFile("m/z/g.qva", writerStream(300, 30));
    const TerminalRun run = runOnTerminal(files, {"-threads", "1", "-r", "m"});
    ASSERT_GT(run.seconds, 3.0);
    EXPECT_TRUE(run.terminal.endsCleared);
    EXPECT_EQ(run.terminal.rest, "");
    size_t known = 0;
    while (known < run.terminal.drawn.size() && withoutTotals(run.terminal.drawn[known]))
        ++known;
    EXPECT_GT(known, 0u) << "no line before the walk ahead was done";
    ASSERT_LT(known, run.terminal.drawn.size()) << "no line after it";
    for (size_t i = known; i < run.terminal.drawn.size(); ++i) {
        const std::string& line = run.terminal.drawn[i];
        EXPECT_NE(line.find("/7 files, "), std::string::npos) << line;
        EXPECT_EQ(line.substr(line.size() - 5), " left") << line;
    }
}

}  // namespace
