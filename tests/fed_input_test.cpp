// The run's input as the executable meets it: names that come down a pipe one at a time, each
// sent only once the one before it has its verdict, and a process short of descriptors. Every
// case runs under a time bound, so a run that hangs fails the test instead of the suite.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "process_runner.h"
#include "writer_files.h"

namespace {

using Clock = std::chrono::steady_clock;

// AddressSanitizer's runtime opens files of its own as the process starts.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

void writeFile(const std::string& path, const writerfiles::Bytes& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// The executable with pipes to its standard input and output; killed when still running at
// the end of the test.
class Coprocess {
  public:
    Coprocess(const std::string& directory, const std::vector<std::string>& args) {
        int in[2];
        int out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            if (chdir(directory.c_str()) != 0) _exit(127);
            execProgram(QVABITS_EXE, args);
        }
        close(in[0]);
        close(out[1]);
        in_ = in[1];
        out_ = out[0];
    }
    ~Coprocess() {
        closeInput();
        if (out_ >= 0) close(out_);
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    bool send(const std::string& bytes) {
        return write(in_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }
    void closeInput() {
        if (in_ >= 0) close(in_);
        in_ = -1;
    }
    // The next line of standard output, or "" when none comes by `deadline`.
    std::string line(Clock::time_point deadline) {
        for (;;) {
            const size_t end = pending_.find('\n');
            if (end != std::string::npos) {
                std::string line = pending_.substr(0, end + 1);
                pending_.erase(0, end + 1);
                return line;
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd ready{out_, POLLIN, 0};
            if (left.count() <= 0 || poll(&ready, 1, static_cast<int>(left.count())) <= 0)
                return "";
            char buffer[4096];
            const ssize_t n = read(out_, buffer, sizeof buffer);
            if (n <= 0) return "";
            pending_.append(buffer, static_cast<size_t>(n));
        }
    }
    // The exit status once the process ends by `deadline`; -1 when it does not.
    int wait(Clock::time_point deadline) {
        while (Clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            usleep(2000);
        }
        return -1;
    }

  private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string pending_;
};

// A list fed one name at a time, each after the verdict of the one before: every verdict comes
// while the list is still open, at every thread count.
TEST(FedInput, EachNameIsAnsweredBeforeTheNextIsSent) {
    TempDir dir;
    // A file of two pieces among small ones, and a name that cannot be opened.
    writeFile(dir / "a.qva", writerfiles::v7File(40, 1, nullptr));
    writeFile(dir / "big.qva", writerfiles::v7File(1200, 2, nullptr));
    writeFile(dir / "c.qva", writerfiles::v6File(6, 30, 3, 12));
    const std::vector<std::pair<std::string, std::string>> names = {
        {"a.qva", "a.qva: ok\n"},
        {"big.qva", "big.qva: ok\n"},
        {"missing.qva", "missing.qva: file open failed\n"},
        {"c.qva", ""},  // broken: its verdict names the frame
        {"a.qva", "a.qva: ok\n"},
    };
    for (const char* threads : {"1", "2", "4", "0"}) {
        SCOPED_TRACE(threads);
        Coprocess run(dir.path(), {"-check", "-threads", threads, "-files0-from", "-"});
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        for (const auto& [name, verdict] : names) {
            ASSERT_TRUE(run.send(name + std::string(1, '\0')));
            const std::string line = run.line(deadline);
            ASSERT_FALSE(line.empty()) << "no verdict for " << name;
            if (verdict.empty()) {
                EXPECT_NE(line.find("(frame 12 of 30)"), std::string::npos) << line;
            } else {
                EXPECT_EQ(line, verdict);
            }
        }
        run.closeInput();
        EXPECT_EQ(run.line(deadline), "5 files: 3 ok, 1 broken, 0 unrecognized, 1 unreadable\n");
        EXPECT_EQ(run.wait(deadline), 1);
    }
}

// Writes `text` into the named pipe `path` a while after a reader has opened it (a writer's
// open fails while no reader has the pipe open); gives up after 20 s without one.
std::thread lateWriter(const std::string& path, const std::string& text) {
    return std::thread([path, text] {
        const auto deadline = Clock::now() + std::chrono::seconds(20);
        int fd = -1;
        while (fd < 0 && Clock::now() < deadline) {
            fd = open(path.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd < 0) usleep(10 * 1000);
        }
        if (fd < 0) return;
        usleep(300 * 1000);
        [[maybe_unused]] const ssize_t written = write(fd, text.data(), text.size());
        close(fd);
    });
}

// A list that is a named pipe whose writer comes only after the run has opened it is waited
// for, not read as an empty list.
TEST(FedInput, AListOnANamedPipeWaitsForItsWriter) {
    TempDir dir;
    writeFile(dir / "a.qva", writerfiles::v7File(40, 1, nullptr));
    ASSERT_EQ(mkfifo((dir / "names").c_str(), 0600), 0);
    for (const char* threads : {"1", "4"}) {
        SCOPED_TRACE(threads);
        std::thread writer = lateWriter(dir / "names", std::string("a.qva") + '\0' + "a.qva");
        const ProcessResult run = runProcess(
            QVABITS_EXE, {"-check", "-threads", threads, "-files0-from", "names"}, dir.path());
        writer.join();
        EXPECT_EQ(run.out,
                  "a.qva: ok\na.qva: ok\n2 files: 2 ok, 0 broken, 0 unrecognized, 0 unreadable\n");
        EXPECT_EQ(run.exitStatus, 0) << run.err;
    }
}

// The executable's output when started with at most `descriptors` open files, all but one of
// them taken (inherited from this process, as a parent can leave them), and standard input from
// `input`; killed by an alarm after `seconds`, which shows as status -1.
ProcessResult runShortOfDescriptors(const std::string& directory,
                                    const std::vector<std::string>& args, const std::string& input,
                                    rlim_t descriptors, unsigned seconds) {
    ProcessResult result;
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return result;
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(directory.c_str()) != 0) _exit(127);
        const int in = open(input.c_str(), O_RDONLY);
        dup2(in, 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // Only the three standard descriptors are left before the rest are taken.
        for (int fd : {in, out[0], out[1], err[0], err[1]})
            close(fd);
        const rlimit limit{descriptors, descriptors};
        if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(126);
        int last = -1;
        for (int fd; (fd = open("/dev/null", O_RDONLY)) >= 0;)
            last = fd;
        close(last);
        alarm(seconds);
        execProgram(QVABITS_EXE, args);
    }
    close(out[1]);
    close(err[1]);
    readUntilEnd({out[0], err[0]}, {&result.out, &result.err});
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
    return result;
}

// With one descriptor free a list of 3,000 names gets the same verdicts at every thread count,
// and no run hangs: read from standard input, the list leaves the free descriptor to the
// files, which all open (one at a time); opened itself, it takes the last one and no file can
// be opened.
TEST(FedInput, ShortOfDescriptorsEveryThreadCountGivesOneThreadsVerdicts) {
    if (kAddressSanitizer) GTEST_SKIP() << "the sanitizer's runtime needs descriptors of its own";
    TempDir dir;
    writeFile(dir / "a.qva", writerfiles::v7File(40, 1, nullptr));
    writeFile(dir / "b.qva", writerfiles::v6File(5, 30, 2, 7));
    writeFile(dir / "c.qva", writerfiles::v7File(20, 3, nullptr));
    // Fewer under the sanitizers, whose runs take ten times as long.
    const int rounds = kSanitized ? 100 : 1000;
    {
        std::ofstream list(dir / "list", std::ios::binary);
        for (int i = 0; i < rounds; ++i)
            list << "a.qva" << '\0' << "b.qva" << '\0' << "c.qva" << '\0';
    }
    const std::string all = std::to_string(3 * rounds);
    const std::string some = std::to_string(rounds);
    struct Case {
        const char* list;
        std::string summary;
    };
    for (const Case& c :
         {Case{"-", all + " files: " + std::to_string(2 * rounds) + " ok, " + some +
                        " broken, 0 unrecognized, 0 unreadable\n"},
          Case{"list", all + " files: 0 ok, 0 broken, 0 unrecognized, " + all + " unreadable\n"}}) {
        SCOPED_TRACE(c.list);
        std::string alone;
        for (const char* threads : {"1", "2", "4", "8"}) {
            SCOPED_TRACE(threads);
            const ProcessResult run = runShortOfDescriptors(
                dir.path(), {"-check", "-threads", threads, "-files0-from", c.list}, dir / "list",
                16, kSanitized ? 120 : 30);
            ASSERT_EQ(run.exitStatus, 1) << run.err;
            ASSERT_GE(run.out.size(), 80u);
            EXPECT_EQ(run.out.substr(run.out.rfind('\n', run.out.size() - 2) + 1), c.summary);
            if (alone.empty()) {
                alone = run.out;
            } else {
                EXPECT_EQ(run.out, alone);
            }
        }
    }
}

}  // namespace
