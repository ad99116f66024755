// Hostile but ordinary conditions through the built executable: standard output that fails,
// closes, blocks or takes messages; names that try to forge lines or cannot be looked up;
// time stamps of files too long for 32-bit sample counts. Each case has its exact output,
// standard error and status.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "process_runner.h"
#include "tool_runner.h"
#include "tools/writer/random_frames_v7.h"
#include "tools/writer/stream_writer.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Where the executable's standard output goes.
enum class Sink {
    kPipe,             // read as fast as it comes
    kDevFull,          // every write fails with ENOSPC
    kClosedPipe,       // a pipe without reader, SIGPIPE ignored
    kSlowNonBlocking,  // a non-blocking pipe whose reader falls behind
    kSeqPacket,        // a socket that keeps each write as one message
};

struct Outcome {
    int status = -1;  // -1: did not exit normally
    std::string out;
    std::string err;
    std::vector<std::string> writes;  // kSeqPacket: what each write carried
};

// Runs qvabits in `directory`; `asNobody` drops to user and group 65534 first when running
// as root (root passes every permission check).
Outcome runQvabits(Sink sink, const std::vector<std::string>& args, const std::string& directory,
                   bool asNobody = false) {
    Outcome run;
    int err[2];
    int out[2] = {-1, -1};
    if (pipe2(err, O_CLOEXEC) != 0) return run;
    if (sink == Sink::kSeqPacket) {
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, out) != 0) return run;
    } else if (sink != Sink::kDevFull) {
        if (pipe2(out, O_CLOEXEC) != 0) return run;
        if (sink == Sink::kSlowNonBlocking) fcntl(out[1], F_SETFL, O_NONBLOCK);
        if (sink == Sink::kClosedPipe) {
            close(out[0]);
            out[0] = -1;
        }
    }
    const pid_t pid = fork();
    if (pid == 0) {
        const int stdoutFd = sink == Sink::kDevFull ? open("/dev/full", O_WRONLY) : out[1];
        dup2(stdoutFd, 1);
        dup2(err[1], 2);
        dup2(open("/dev/null", O_RDONLY), 0);
        // An ignored signal stays ignored across exec.
        if (sink == Sink::kClosedPipe) signal(SIGPIPE, SIG_IGN);
        if (asNobody && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(126);
        if (chdir(directory.c_str()) != 0) _exit(125);
        execProgram(QVABITS_EXE, args);
    }
    close(err[1]);
    if (out[1] >= 0) close(out[1]);
    // The slow reader lets the pipe fill before its first read, then reads little at a time.
    if (sink == Sink::kSlowNonBlocking) usleep(50000);
    readUntilEnd(
        {err[0], out[0]}, {&run.err, &run.out},
        [&](int i) { return sink == Sink::kSlowNonBlocking && i == 1 ? size_t{4096} : SIZE_MAX; },
        [&](int i, const char* data, size_t n) {
            if (i == 1 && sink == Sink::kSeqPacket) run.writes.emplace_back(data, n);
            if (i == 1 && sink == Sink::kSlowNonBlocking) usleep(500);
        });
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
    return run;
}

void writeFile(const std::string& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

Bytes writerFile(uint32_t frames, uint64_t seed) {
    qvawriter::StreamFileV7Options o;
    o.frames = frames;
    o.kbps = 64;
    o.seed = seed;
    return qvawriter::makeStreamFileV7(o);
}

// Version-7 frames of band 0 only with both resolutions 0, 28 bits each (a length field of 8
// and 8 zero bits), `good` of them, then one whose length field says 9: 1623 minutes of audio
// in 13 MB, the broken frame the first whose sample count passes 2^32.
constexpr uint32_t kMinimalFrames = 3728271;

Bytes minimalFrames(uint32_t good) {
    qvawriter::StreamLayout layout;
    layout.magic.frameCount = good + 1;
    layout.magic.maxBand = 0;
    BitWriter frames;
    frames.reserveBits(uint64_t{good + 2} * 28 + 64);
    for (uint32_t i = 0; i < good; ++i)
        frames.writeBits(8 << 8, 28);
    frames.writeBits(9 << 8, 28);
    frames.writeBits(0, 32);
    return qvawriter::buildStreamFile(layout, frames);
}

class Hostile : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        // Readable by the unprivileged user of the permission case.
        chmod(dir_->path().c_str(), 0755);
        const TempDir& dir = *dir_;
        longFile_ = new Bytes(writerFile(4000, 3));
        smallFile_ = new Bytes(writerFile(12, 4));
        writeFile(dir / "long.qva", *longFile_);
        writeFile(dir / "small.qva", *smallFile_);
        writeFile(dir / "minimal.qva", minimalFrames(kMinimalFrames));
        writeFile(dir / "a\nb.qva", *smallFile_);
        std::ofstream(dir / "\x1b[2J\x1b]0;owned\x07.qva") << "no stream here\n";
        std::ofstream(dir /
                      "x.qva: unrecognized format\n\nreal.qva:\n"
                      "00:00.0000 - 00:00.0026: BROKEN FILE......\n")
            << "no stream here\n";
        symlink("nowhere", (dir / "dangling\t.qva").c_str());
        symlink("loop", (dir / "loop").c_str());
        mkdir((dir / "locked").c_str(), 0700);
        writeFile(dir / "locked/inside.qva", *smallFile_);
    }
    static void TearDownTestSuite() {
        delete dir_;
        delete longFile_;
        delete smallFile_;
    }

    static TempDir* dir_;
    static Bytes* longFile_;
    static Bytes* smallFile_;
};
TempDir* Hostile::dir_ = nullptr;
Bytes* Hostile::longFile_ = nullptr;
Bytes* Hostile::smallFile_ = nullptr;

TEST_F(Hostile, EveryCaseHasItsExactOutputAndStatus) {
    const std::string longReport = tool_runner::reportOf(*longFile_, "long.qva");
    const std::string smallReport = tool_runner::reportOf(*smallFile_, "small.qva");
    ASSERT_GT(longReport.size(), 2 * Output::kCapacity);
    const std::string noSpace = "qvabits: write error: No space left on device\n";
    const std::string longName(300, 'n');
    std::string longPath;
    while (longPath.size() <= 4096)
        longPath += "d/";

    struct Case {
        const char* what;
        Sink sink;
        std::vector<std::string> args;
        std::string out;
        std::string err;
        int status;
    };
    const Case cases[] = {
        // Output that cannot be written is an error, whether it fails in the blocks written
        // on the way or only in the last flush; nothing is lost without a word.
        {"full disk, many blocks", Sink::kDevFull, {"long.qva", "small.qva"}, "", noSpace, 2},
        {"full disk, final flush", Sink::kDevFull, {"small.qva"}, "", noSpace, 2},
        {"full disk, usage text", Sink::kDevFull, {}, "", noSpace, 2},
        // A reader that went away ends the run quietly, also where SIGPIPE is ignored.
        {"closed pipe", Sink::kClosedPipe, {"long.qva", "small.qva"}, "", "", 2},
        // A full non-blocking pipe is waited on, and every byte arrives.
        {"slow reader",
         Sink::kSlowNonBlocking,
         {"long.qva", "small.qva"},
         longReport + smallReport,
         "",
         0},
        // Control bytes of names print as '?', so no name can forge a line or reach the
        // terminal; plain names and patterns alike.
        {"newline in a name", Sink::kPipe, {"a\nb.qva"}, "a?b.qva" + smallReport.substr(9), "", 0},
        {"escapes in a name",
         Sink::kPipe,
         {"*owned*"},
         "?[2J?]0;owned?.qva: unrecognized format\n\n",
         "",
         0},
        {"a name that forges a block",
         Sink::kPipe,
         {"x.qva:*"},
         "x.qva: unrecognized format??real.qva:?00:00.0000 - 00:00.0026: BROKEN FILE......?: "
         "unrecognized format\n\n",
         "",
         0},
        {"tab in a dangling link",
         Sink::kPipe,
         {"dangling\t.qva"},
         "dangling?.qva: file open failed\n\n",
         "qvabits: dangling?.qva: No such file or directory\n",
         0},
        // A name whose lookup fails for a reason other than its absence fails to open, and
        // says why; a name that is not there says so on standard error only.
        {"name too long",
         Sink::kPipe,
         {longName},
         longName + ": file open failed\n\n",
         "qvabits: " + longName + ": File name too long\n",
         0},
        {"path too long",
         Sink::kPipe,
         {longPath + "f.qva"},
         "f.qva: file open failed\n\n",
         "qvabits: " + longPath + "f.qva: File name too long\n",
         0},
        {"loop of links",
         Sink::kPipe,
         {"loop/f.qva"},
         "f.qva: file open failed\n\n",
         "qvabits: loop/f.qva: Too many levels of symbolic links\n",
         0},
        {"missing name",
         Sink::kPipe,
         {"missing.qva", "missing/f.qva", "small.qva/f.qva"},
         "",
         "qvabits: missing.qva: No such file or directory\n"
         "qvabits: missing/f.qva: No such file or directory\n"
         "qvabits: small.qva/f.qva: Not a directory\n",
         0},
        // Time stamps of frames whose sample count passes 2^32: one period ending at that
        // frame, and periods of ten hours, then the broken frame right after it.
        {"time past 2^32 samples",
         Sink::kPipe,
         {"-time", "97391569", "minimal.qva"},
         "minimal.qva:\n"
         "00:00.0000 - 1623:11.0568:    1.1 104391588\n"
         "1623:11.0568 - 1623:11.0595: BROKEN FILE......\n\n",
         "",
         0},
        {"ten-hour periods",
         Sink::kPipe,
         {"-time", "36000000", "minimal.qva"},
         "minimal.qva:\n"
         "00:00.0000 - 600:00.0000:    1.1 38587500\n"
         "600:00.0000 - 1200:00.0000:    1.1 38587500\n"
         "1623:11.0568 - 1623:11.0595: BROKEN FILE......\n\n",
         "",
         0},
    };
    for (const Case& c : cases) {
        const Outcome r = runQvabits(c.sink, c.args, dir_->path());
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.err, c.err) << c.what;
        EXPECT_EQ(r.out, c.out) << c.what;
    }
}

TEST_F(Hostile, UnsearchableDirectorySaysFileOpenFailed) {
    const Outcome r = runQvabits(Sink::kPipe, {"locked/inside.qva"}, dir_->path(), true);
    if (r.status == 126 || r.status == 127 || r.status == 125) {
        GTEST_SKIP() << "cannot run the tool as an unprivileged user here (status " << r.status
                     << ")";
    }
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "qvabits: locked/inside.qva: Permission denied\n");
    EXPECT_EQ(r.out, "inside.qva: file open failed\n\n");
}

// Every write ends at a line end; a file's block that fits the buffer is one write, a larger
// one several, each at most the buffer's size.
TEST_F(Hostile, WritesEndAtLineEndsAndKeepSmallBlocksWhole) {
    const std::string longReport = tool_runner::reportOf(*longFile_, "long.qva");
    const std::string smallReport = tool_runner::reportOf(*smallFile_, "small.qva");
    const Outcome r =
        runQvabits(Sink::kSeqPacket, {"small.qva", "long.qva", "small.qva"}, dir_->path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    ASSERT_EQ(r.out, smallReport + longReport + smallReport);
    ASSERT_GE(r.writes.size(), 5u);
    EXPECT_EQ(r.writes.front(), smallReport);
    EXPECT_EQ(r.writes.back(), smallReport);
    for (const std::string& w : r.writes) {
        EXPECT_LE(w.size(), Output::kCapacity);
        ASSERT_FALSE(w.empty());
        EXPECT_EQ(w.back(), '\n');
    }
}

}  // namespace
