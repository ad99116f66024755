// Where the run's files come from, in-process over files held in memory: directories that cannot
// be listed, the "-r" walk and "-files0-from" lists. Each case has its exact standard output,
// standard error and status.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "app/run/name_list_source.h"
#include "stream/memory_byte_stream.h"
#include "stream/memory_file_system.h"
#include "tool_runner.h"
#include "tools/writer/random_frames_v7.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes writerFile(uint32_t frames, uint64_t seed, uint32_t brokenFrame = 0) {
    qvawriter::StreamFileV7Options o;
    o.frames = frames;
    o.kbps = 64;
    o.seed = seed;
    o.brokenFrame = brokenFrame;
    return qvawriter::makeStreamFileV7(o);
}

using tool_runner::ToolResult;

// A list stream that fails with `error` once its bytes have been read (0: it ends there).
class FailingStream : public MemoryByteStream {
  public:
    FailingStream(const std::string& bytes, int error)
        : MemoryByteStream(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
          error_(error) {}
    int64_t readSome(void* buffer, uint32_t count) override {
        const uint32_t n = read(buffer, count);
        return n == 0 ? -static_cast<int64_t>(error_) : n;
    }

  private:
    int error_;
};

const char kOpenFailed[] = ": file open failed\n";

// The bytes of a literal, the NULs inside it included.
template <size_t N>
std::string bytesOf(const char (&text)[N]) {
    return std::string(text, N - 1);
}

TEST(UnlistableDirectory, IsReportedUnderThePatternAsGiven) {
    MemoryFileSystem files;
    // Listings fail after their first name: these have none.
    files.addDirectory("locked");
    files.failListing("locked", EACCES);
    files.addFile("part/a.qva", writerFile(3, 2));
    files.addFile("part/b.qva", writerFile(3, 3));
    files.failListing("part", EIO);  // after the first name
    files.addDirectory("esc\x1b");
    files.failListing("esc\x1b", EMFILE);
    files.addLink("loop", "loop");
    files.addFile("no-dir", writerFile(3, 5));
    struct Case {
        std::vector<std::string> args;
        std::string out;
        int status;
        std::string err;
    };
    const std::string partA = "part/a.qva: ok\n";
    const Case cases[] = {
        {{"locked/*.qva"},
         "locked/*.qva: file open failed\n\n",
         0,
         "qvabits: locked/*.qva: Permission denied\n"},
        {{"-check", "locked/*.qva"},
         std::string("locked/*.qva") + kOpenFailed +
             "1 file: 0 ok, 0 broken, 0 unrecognized, 1 unreadable\n",
         1,
         "qvabits: locked/*.qva: Permission denied\n"},
        // The names read before the failure, then the line.
        {{"-check", "part/*.qva"},
         partA + "part/*.qva" + kOpenFailed +
             "2 files: 1 ok, 0 broken, 0 unrecognized, 1 unreadable\n",
         1,
         "qvabits: part/*.qva: Input/output error\n"},
        {{"-check", "esc\x1b/*"},
         std::string("esc?/*") + kOpenFailed +
             "1 file: 0 ok, 0 broken, 0 unrecognized, 1 unreadable\n",
         1,
         "qvabits: esc?/*: Too many open files\n"},
        {{"-check", "loop/*.qva"},
         std::string("loop/*.qva") + kOpenFailed +
             "1 file: 0 ok, 0 broken, 0 unrecognized, 1 unreadable\n",
         1,
         "qvabits: loop/*.qva: Too many levels of symbolic links\n"},
        // A directory that is not there, or no directory, holds no match.
        {{"gone/*.qva", "no-dir/*.qva"},
         "",
         0,
         "qvabits: gone/*.qva: no matching file\nqvabits: no-dir/*.qva: no matching file\n"},
        {{"-check", "gone/*.qva"},
         "0 files: 0 ok, 0 broken, 0 unrecognized, 0 unreadable\n",
         1,
         "qvabits: gone/*.qva: no matching file\n"},
    };
    for (const Case& c : cases) {
        for (const char* threads : {"1", "3"}) {
            std::vector<std::string> args{"-threads", threads};
            args.insert(args.end(), c.args.begin(), c.args.end());
            const ToolResult r = tool_runner::runTool(files, args);
            EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(args);
            EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(args);
            EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(args);
        }
    }
}

// The walk over a small library: order, headings, what is passed over, paths that name a file
// or nothing, and a directory below that fails its listing part way, which is told with its
// reason while the walk goes on.
TEST(RecursiveWalk, VisitsEveryDirectoryInByteOrder) {
    MemoryFileSystem files;
    files.addFile("m/A/x.qva", writerFile(3, 1));
    files.addFile("m/A-live/x.qva", writerFile(3, 2));
    files.addFile("m/A.qva", writerFile(3, 3));
    files.addFile("m/.hidden/h.qva", writerFile(3, 4));
    files.addFile("m/B/C/y.QVA", writerFile(5, 5, 2));
    files.addFile("m/B/cover.jpg", Bytes{0xFF, 0xD8, 0xFF});
    files.addFile("m/B/bad/z.qva", writerFile(3, 6));
    files.addFile("m/B/bad/zz.qva", writerFile(3, 7));
    files.failListing("m/B/bad/", EIO);
    files.addLink("m/to-B", "m/B");
    files.addLink("m/to-A.qva", "m/A.qva");
    files.addLink("top", "m");
    const std::string eio = "qvabits: m/B/bad: Input/output error\n";
    const std::string gone =
        "qvabits: gone/: No such file or directory\n"
        "qvabits: gone/x.qva: No such file or directory\nqvabits: gone/*.qva: no matching file\n";
    struct Case {
        std::vector<std::string> args;
        std::string out;
        std::string err;
        int status;
    };
    const Case cases[] = {
        {{"-check", "-r", "m"},
         "m/A/x.qva: ok\n"
         "m/A-live/x.qva: ok\n"
         "m/A.qva: ok\n"
         "m/B/C/y.QVA: broken at 00:00.0026 (frame 2 of 5)\n"
         "m/B/bad/z.qva: ok\n"
         "m/B/bad: file open failed\n"
         "m/to-A.qva: ok\n"
         "7 files: 5 ok, 1 broken, 0 unrecognized, 1 unreadable\n",
         eio,
         1},
        // A pattern selects other names too; the link named on the command line is walked.
        {{"-check", "-r", "top/*"},
         "top/A/x.qva: ok\n"
         "top/A-live/x.qva: ok\n"
         "top/A.qva: ok\n"
         "top/B/C/y.QVA: broken at 00:00.0026 (frame 2 of 5)\n"
         "top/B/bad/z.qva: ok\n"
         "top/B/bad: file open failed\n"
         "top/B/cover.jpg: unrecognized format\n"
         "top/to-A.qva: ok\n"
         "8 files: 5 ok, 1 broken, 1 unrecognized, 1 unreadable\n",
         "qvabits: top/B/bad: Input/output error\n",
         1},
        // A plain name is a path: a file is itself, whatever its name, and one that is not
        // there is searched for nowhere.
        {{"-check", "-r", "m/A.qva", "m/B/cover.jpg", "m/x.qva", "m/B/*.QVA"},
         "m/A.qva: ok\nm/B/cover.jpg: unrecognized format\nm/x.qva: file open failed\n"
         "m/B/C/y.QVA: broken at 00:00.0026 (frame 2 of 5)\nm/B/bad: file open failed\n"
         "5 files: 1 ok, 1 broken, 1 unrecognized, 2 unreadable\n",
         "qvabits: m/x.qva: No such file or directory\n" + eio,
         1},
        // Headings show the path below the argument's directory, a file named so its own name.
        {{"-r", "-min", "999999", "m/A", "m/A.qva", "m/x.qva"},
         "x.qva:\n\nA.qva:\n\n",
         "qvabits: m/x.qva: No such file or directory\n",
         0},
        {{"-r", "-min", "999999", "m/B/"},
         "C/y.QVA:\n00:00.0026 - 00:00.0052: BROKEN FILE......\n\nbad/z.qva:\n\n"
         "bad: file open failed\n\n",
         eio,
         0},
        {{"-check", "-r", "gone/", "gone/x.qva", "gone/*.qva"},
         "gone/: file open failed\ngone/x.qva: file open failed\n"
         "2 files: 0 ok, 0 broken, 0 unrecognized, 2 unreadable\n",
         gone,
         1},
        {{"-r", "gone/", "gone/x.qva", "gone/*.qva"}, "", gone, 0},
        // A pattern that matches nothing fails a check even when other files pass.
        {{"-check", "-r", "m/A.qva", "m/A/*.flac"},
         "m/A.qva: ok\n1 file: 1 ok, 0 broken, 0 unrecognized, 0 unreadable\n",
         "qvabits: m/A/*.flac: no matching file\n",
         1},
    };
    for (const Case& c : cases) {
        for (const char* threads : {"1", "4"}) {
            std::vector<std::string> args{"-threads", threads};
            args.insert(args.end(), c.args.begin(), c.args.end());
            const ToolResult r = tool_runner::runTool(files, args);
            EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(args);
            EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(args);
            EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(args);
        }
    }
}

// A directory renamed between the listing that named it and its opening is told with its
// reason, not passed over; the walk goes on with the rest.
TEST(RecursiveWalk, TellsADirectoryRenamedDuringTheWalk) {
    MemoryFileSystem files;
    files.addFile("m/a/x.qva", writerFile(3, 1));
    files.addFile("m/b/y.qva", writerFile(3, 2));
    files.addFile("m/c.qva", writerFile(3, 3));
    struct Renaming {
        MemoryFileSystem& files;
        bool done = false;
    } renaming{files};
    files.afterListing(
        [](void* context, const std::string& directory) {
            auto& r = *static_cast<Renaming*>(context);
            if (r.done || directory != "m/") return;
            r.done = true;
            r.files.rename("m/b", "m/b-moved");
        },
        &renaming);
    // One thread: the renaming changes the tree under the walk, which lanes must not share.
    const ToolResult r = tool_runner::runTool(files, {"-threads", "1", "-check", "-r", "m"});
    EXPECT_EQ(r.out,
              "m/a/x.qva: ok\nm/b: file open failed\nm/c.qva: ok\n"
              "3 files: 2 ok, 0 broken, 0 unrecognized, 1 unreadable\n");
    EXPECT_EQ(r.err, "qvabits: m/b: No such file or directory\n");
    EXPECT_EQ(r.status, 1);
}

TEST(NameLists, GiveTheVerdictsOfTheSameNamesOnTheCommandLine) {
    MemoryFileSystem files;
    files.addFile("a.qva", writerFile(3, 1));
    files.addFile(".hidden.qva", writerFile(4, 2, 3));
    files.addFile("d/b*.qva", writerFile(3, 3));
    files.addFile("d/bx.qva", writerFile(3, 4));
    files.addFile("junk", Bytes{1, 2, 3});
    const std::string list = bytesOf("a.qva\0.hidden.qva\0d/b*.qva\0junk\0");
    files.addFile("list", Bytes(list.begin(), list.end()));
    // The list names the files literally: no wildcard, hidden names included.
    const ToolResult direct =
        tool_runner::runTool(files, {"-check", "-files0-from", "list", "a.qva"});
    EXPECT_EQ(direct.out,
              "a.qva: ok\n"
              "a.qva: ok\n"
              ".hidden.qva: broken at 00:00.0052 (frame 3 of 4)\n"
              "d/b*.qva: ok\n"
              "junk: unrecognized format\n"
              "5 files: 3 ok, 1 broken, 1 unrecognized, 0 unreadable\n");
    EXPECT_EQ(direct.status, 1);
    for (const char* threads : {"1", "4"}) {
        MemoryByteStream in(reinterpret_cast<const uint8_t*>(list.data()), list.size());
        const ToolResult fromStdin = tool_runner::runTool(
            files, {"-threads", threads, "-check", "a.qva", "-files0-from", "-"}, &in);
        EXPECT_EQ(fromStdin.out, direct.out);
        EXPECT_EQ(fromStdin.err, "");
        EXPECT_EQ(fromStdin.status, 1);
    }
    // The report heads each file by the name as listed.
    const ToolResult report =
        tool_runner::runTool(files, {"-min", "999999", "-files0-from", "list"});
    EXPECT_EQ(report.out,
              "a.qva:\n\n.hidden.qva:\n00:00.0052 - 00:00.0078: BROKEN FILE......\n\n"
              "d/b*.qva:\n\njunk: unrecognized format\n\n");
    EXPECT_EQ(report.status, 0);
}

TEST(NameLists, BadNamesAndBadListsAreCounted) {
    MemoryFileSystem files;
    files.addFile("a.qva", writerFile(3, 1));
    files.addDirectory("dir");
    const std::string names = bytesOf("a.qva\0\0dir\0missing\0a.qva");
    files.addFile("names", Bytes(names.begin(), names.end()));
    const std::string summary = "5 files: 2 ok, 0 broken, 0 unrecognized, 3 unreadable\n";
    const std::string lines =
        std::string("a.qva: ok\n") + "dir" + kOpenFailed + "missing" + kOpenFailed + "a.qva: ok\n";
    const std::string messages =
        "qvabits: names: invalid zero-length file name\nqvabits: dir: Is a directory\n"
        "qvabits: missing: No such file or directory\n";
    struct Case {
        std::vector<std::string> args;
        bool closed;     // standard input is closed
        std::string in;  // else what it holds
        int inError;     // and how reading it fails after that; 0: it ends there
        std::string out;
        std::string err;
        int status;
    };
    const Case cases[] = {
        // An empty name is told and counted; a directory or a missing name fails to open; the
        // last name needs no NUL after it.
        {{"-check", "-files0-from", "names"}, false, "", 0, lines + summary, messages, 1},
        {{"-files0-from", "names", "-min", "99999", "a.qva"},
         false,
         "",
         0,
         "a.qva:\n\na.qva:\n\ndir: file open failed\n\nmissing: file open failed\n\na.qva:\n\n",
         messages,
         0},
        // Lists that cannot be read end the run with status 2 after what was reported.
        {{"-check", "a.qva", "-files0-from", "nothere", "-files0-from", "names"},
         false,
         "",
         0,
         "a.qva: ok\n1 file: 1 ok, 0 broken, 0 unrecognized, 0 unreadable\n",
         "qvabits: nothere: No such file or directory\n",
         2},
        {{"-check", "-files0-from", "dir"},
         false,
         "",
         0,
         "0 files: 0 ok, 0 broken, 0 unrecognized, 0 unreadable\n",
         "qvabits: dir: Is a directory\n",
         2},
        {{"-check", "-files0-from", "-"},
         true,
         "",
         0,
         "0 files: 0 ok, 0 broken, 0 unrecognized, 0 unreadable\n",
         "qvabits: -: Bad file descriptor\n",
         2},
        // A read that fails part way: the names read whole before it are reported.
        {{"-check", "-files0-from", "-"},
         false,
         bytesOf("a.qva\0a.q"),
         EIO,
         "a.qva: ok\n1 file: 1 ok, 0 broken, 0 unrecognized, 0 unreadable\n",
         "qvabits: -: Input/output error\n",
         2},
        // Given twice, the lists are read in order.
        {{"-check", "-files0-from", "-", "-files0-from", "names"},
         false,
         "missing",
         0,
         std::string("missing") + kOpenFailed + lines +
             "6 files: 2 ok, 0 broken, 0 unrecognized, 4 unreadable\n",
         "qvabits: missing: No such file or directory\n" + messages,
         1},
    };
    for (const Case& c : cases) {
        FailingStream in(c.in, c.inError);
        const ToolResult r = tool_runner::runTool(files, c.args, c.closed ? nullptr : &in);
        EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.args);
        EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.args);
        EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.args);
    }
}

// Names come as the run asks for them: a list of any length is read a buffer ahead at most.
class EndlessNames : public ByteStream {
  public:
    uint32_t read(void*, uint32_t) override { return 0; }
    uint32_t write(const void*, uint32_t) override { return 0; }
    int32_t seek(int32_t, int32_t) override { return 1; }
    int32_t tell() override { return -1; }
    int64_t readSome(void* buffer, uint32_t count) override {
        auto* out = static_cast<char*>(buffer);
        for (uint32_t i = 0; i < count; ++i)
            out[i] = (served_ + i) % 10 == 9 ? '\0' : 'n';
        served_ += count;
        return count;
    }
    uint64_t served_ = 0;
};

TEST(NameLists, AreReadAsTheRunGoes) {
    MemoryFileSystem files;
    EndlessNames in;
    NameListSource source(files, {"-"}, &in);
    FileEntry entry;
    for (int i = 0; i < 100000; ++i) {
        ASSERT_TRUE(source.next(entry));
        ASSERT_EQ(entry.path, "nnnnnnnnn");
        ASSERT_LE(in.served_, (i + 1) * 10 + 64 * 1024);
    }
}

TEST(NameLists, OverlongNamesAreCut) {
    MemoryFileSystem files;
    std::string list(NameListSource::kMaxName + 5, 'x');
    list += '\0';
    list += "next";
    MemoryByteStream in(reinterpret_cast<const uint8_t*>(list.data()), list.size());
    NameListSource source(files, {"-"}, &in);
    FileEntry entry;
    ASSERT_TRUE(source.next(entry));
    EXPECT_EQ(entry.kind, FileEntry::kOpenFailed);
    EXPECT_EQ(entry.name, std::string(NameListSource::kMaxName, 'x') + "...");
    ASSERT_TRUE(source.next(entry));
    EXPECT_EQ(entry.name, "next");
    EXPECT_FALSE(source.next(entry));
    EXPECT_EQ(source.failure(), 0);
}

}  // namespace
