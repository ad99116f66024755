// Streams through the executable: standard input ("-") and a named pipe are reported byte for
// byte as the same bytes in a regular file, at one lane and several, a pipe's writer that comes
// late is waited for, and the tool's own standard output is never read as a file.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "process_runner.h"
#include "writer_files.h"

namespace {

using Bytes = writerfiles::Bytes;

void writeFile(const std::string& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

std::string text(const Bytes& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

// Every "ok.qva" in `s` as `name`: the report of the file named so.
std::string renamed(std::string s, const std::string& name) {
    const std::string from = "ok.qva";
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + name.size()))
        s.replace(at, from.size(), name);
    return s;
}

// Fixtures that fit a pipe's buffer: whole, cut inside its last frame (the end-of-data rule) and
// with a broken frame.
std::vector<std::pair<const char*, Bytes>> fixtures() {
    Bytes cut = writerfiles::v7File(60, 2, nullptr);
    cut.resize(cut.size() - 150);
    return {{"whole", writerfiles::v7File(60, 1, nullptr)},
            {"cut", cut},
            {"broken", writerfiles::v6File(6, 60, 3, 40)}};
}

// Starts a child that opens `fifo` for writing after `delayMs` and writes `bytes` into it.
pid_t startWriter(const std::string& fifo, const Bytes& bytes, int delayMs) {
    const pid_t pid = fork();
    if (pid == 0) {
        usleep(static_cast<useconds_t>(delayMs) * 1000);
        const int fd = open(fifo.c_str(), O_WRONLY);
        size_t done = 0;
        while (fd >= 0 && done < bytes.size()) {
            const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        _exit(done == bytes.size() ? 0 : 1);
    }
    return pid;
}

TEST(Streams, StandardInputAndPipeReportAsTheNamedFile) {
    for (const auto& [what, bytes] : fixtures()) {
        for (const char* threads : {"1", "4"}) {
            for (const bool check : {false, true}) {
                TempDir dir;
                writeFile(dir / "ok.qva", bytes);
                std::vector<std::string> args = {"-threads", threads};
                if (check) args.push_back("-check");
                std::vector<std::string> named = args;
                named.push_back("ok.qva");
                const ProcessResult file = runProcess(QVABITS_EXE, named, dir.path());
                const std::string context =
                    std::string(what) + " -threads " + threads + (check ? " -check" : "");
                ASSERT_FALSE(file.out.empty()) << context;

                std::vector<std::string> dash = args;
                dash.push_back("-");
                ChildSetup input;
                input.input = ChildSetup::Input::kText;
                input.text = text(bytes);
                const ProcessResult in = runProcess(QVABITS_EXE, dash, dir.path(), input);
                EXPECT_EQ(in.out, renamed(file.out, "-")) << context;
                EXPECT_EQ(in.err, renamed(file.err, "-")) << context;
                EXPECT_EQ(in.exitStatus, file.exitStatus) << context;

                ASSERT_EQ(mkfifo((dir / "p.qva").c_str(), 0600), 0);
                std::vector<std::string> piped = args;
                piped.push_back("p.qva");
                const pid_t writer = startWriter(dir / "p.qva", bytes, 0);
                const ProcessResult fifo = runProcess(QVABITS_EXE, piped, dir.path());
                int status = 0;
                waitpid(writer, &status, 0);
                EXPECT_EQ(fifo.out, renamed(file.out, "p.qva")) << context;
                EXPECT_EQ(fifo.err, renamed(file.err, "p.qva")) << context;
                EXPECT_EQ(fifo.exitStatus, file.exitStatus) << context;
            }
        }
    }
}

TEST(Streams, StandardInputAmongFilesUnderCheck) {
    TempDir dir;
    const Bytes ok = writerfiles::v7File(60, 1, nullptr);
    writeFile(dir / "a.qva", ok);
    writeFile(dir / "b.qva", writerfiles::v6File(6, 60, 3, 40));
    ChildSetup input;
    input.input = ChildSetup::Input::kText;
    input.text = "not a stream at all";
    for (const char* threads : {"1", "4"}) {
        const ProcessResult r = runProcess(
            QVABITS_EXE, {"-threads", threads, "-check", "a.qva", "-", "b.qva"}, dir.path(), input);
        EXPECT_EQ(r.out,
                  "a.qva: ok\n-: unrecognized format\nb.qva: broken at 00:01.0018 (frame 40 of "
                  "60)\n3 files: 1 ok, 1 broken, 1 unrecognized, 0 unreadable\n")
            << threads;
        EXPECT_EQ(r.err, "") << threads;
        EXPECT_EQ(r.exitStatus, 1) << threads;
    }
}

TEST(Streams, StandardOutputIsNeverRead) {
    TempDir dir;
    writeFile(dir / "a.qva", writerfiles::v7File(30, 1, nullptr));
    // Standard output is a pipe to the test: reading it back would read the report itself.
    for (const char* name : {"/proc/self/fd/1", "/dev/stdout"}) {
        const ProcessResult r = runProcess(QVABITS_EXE, {"-check", "a.qva", name}, dir.path());
        EXPECT_EQ(r.out, "a.qva: ok\n" + std::string(name) +
                             ": file open failed\n2 files: 1 ok, 0 broken, 0 unrecognized, 1 "
                             "unreadable\n")
            << name;
        EXPECT_EQ(r.err, "qvabits: " + std::string(name) + ": same file as the report\n");
        EXPECT_EQ(r.exitStatus, 1);
        // As a list it would wait for ever for names the run has yet to write.
        const ProcessResult listed =
            runProcess(QVABITS_EXE, {"-check", "a.qva", "-files0-from", name}, dir.path());
        EXPECT_EQ(listed.out, "a.qva: ok\n1 file: 1 ok, 0 broken, 0 unrecognized, 0 unreadable\n");
        EXPECT_EQ(listed.err, "qvabits: " + std::string(name) + ": same file as the report\n");
        EXPECT_EQ(listed.exitStatus, 2);
    }
}

TEST(Streams, PipeWaitsForALateWriter) {
    TempDir dir;
    const Bytes ok = writerfiles::v7File(30, 1, nullptr);
    ASSERT_EQ(mkfifo((dir / "late.qva").c_str(), 0600), 0);
    const pid_t writer = startWriter(dir / "late.qva", ok, 1000);
    const ProcessResult r = runProcess(QVABITS_EXE, {"-check", "late.qva"}, dir.path());
    int status = 0;
    waitpid(writer, &status, 0);
    EXPECT_EQ(r.out, "late.qva: ok\n1 file: 1 ok, 0 broken, 0 unrecognized, 0 unreadable\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
