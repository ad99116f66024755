// A whole library through the built executable: one writer-made tree with nested and hidden
// directories, names that sort around '/', links to a directory, to a file and in a loop, a
// directory the unprivileged user cannot read, a cover image, a ".QVA" name and names with
// spaces and control bytes. Walked with -r, listed with -files0-from; every case has its exact
// lines, in order, at one thread and several, each file's block as the file alone and the
// reference decoder give it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "process_runner.h"
#include "reference_report.h"
#include "tools/writer/random_frames_v7.h"

namespace {

using Bytes = std::vector<uint8_t>;

using Input = ChildSetup::Input;

struct Outcome {
    int status = -1;
    std::string out;
    std::string err;
};

// The built tool, copied where the unprivileged user can run it whatever the mode of the
// checkout's directories.
const std::string& reachableTool() {
    static const TempDir dir;
    static const std::string tool = [] {
        chmod(dir.path().c_str(), 0755);
        std::filesystem::copy_file(QVABITS_EXE, dir / "qvabits");
        chmod((dir / "qvabits").c_str(), 0755);
        return dir / "qvabits";
    }();
    return tool;
}

// Runs qvabits in `directory` as user and group 65534 when running as root, so permissions
// hold; `input` is written to its standard input for Input::kText. A run that has not ended
// after a minute is ended, with status 124.
Outcome runAsNobody(const std::vector<std::string>& args, const std::string& directory,
                    Input how = Input::kNull, const std::string& input = "") {
    ChildSetup setup;
    setup.input = how;
    setup.text = input;
    setup.asNobody = true;
    std::vector<std::string> timed = {"60", reachableTool()};
    timed.insert(timed.end(), args.begin(), args.end());
    const ProcessResult r = runProcess("/usr/bin/timeout", timed, directory, setup);
    return {r.exitStatus, r.out, r.err};
}

Bytes writerFile(uint32_t frames, uint64_t seed, uint32_t brokenFrame = 0) {
    qvawriter::StreamFileV7Options o;
    o.frames = frames;
    o.kbps = 64;
    o.seed = seed;
    o.brokenFrame = brokenFrame;
    return qvawriter::makeStreamFileV7(o);
}

void writeFile(const std::string& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(file), {});
}

// The block of a run of one file alone with `options`, its heading (the bare name) replaced.
std::string aloneBlock(const std::string& root, const std::vector<std::string>& options,
                       const std::string& path, const std::string& heading) {
    std::vector<std::string> args = options;
    args.push_back(path);
    const Outcome alone = runAsNobody(args, root);
    const size_t colon = alone.out.find(":\n");
    const size_t end = alone.out.find(':');
    if (alone.status != 0 || colon == std::string::npos || end != colon) return "(no block)";
    return heading + alone.out.substr(colon);
}

class LibraryTree : public ::testing::Test {
  protected:
    // Every file of the tree that -r reaches from "lib" and its bytes, in walk order, with
    // its path below "lib".
    struct File {
        std::string below;
        Bytes bytes;
    };

    static void SetUpTestSuite() {
        dir_ = new TempDir;
        const TempDir& dir = *dir_;
        chmod(dir.path().c_str(), 0755);
        for (const char* d : {"lib", "lib/A", "lib/A/deep", "lib/A/deep/er", "lib/A-live",
                              "lib/.hidden", "lib/B", "lib/locked", "out"})
            mkdir((dir / d).c_str(), 0755);
        // Where the unprivileged runs write their tables and charts.
        chmod((dir / "out").c_str(), 0777);
        files_ = new std::vector<File>{
            {"A/deep/er/y.qva", writerFile(4, 1)},  {"A/x.qva", writerFile(5, 2)},
            {"A-live/x.qva", writerFile(6, 3)},     {"A.qva", writerFile(3, 4)},
            {"B/LOUD.QVA", writerFile(5, 5, 3)},    {"B/ctl\x1b.qva", writerFile(2, 6)},
            {"B/with space.qva", writerFile(3, 7)},
        };
        for (const File& f : *files_)
            writeFile(dir / ("lib/" + f.below), f.bytes);
        writeFile(dir / "lib/.hidden/h.qva", writerFile(3, 8));
        writeFile(dir / "lib/.h.qva", writerFile(3, 9));
        writeFile(dir / "lib/B/cover.jpg", Bytes{0xFF, 0xD8, 0xFF, 0xE0});
        writeFile(dir / "lib/locked/z.qva", writerFile(3, 10));
        chmod((dir / "lib/locked").c_str(), 0);
        symlink("B", (dir / "lib/linkdir").c_str());
        symlink("A.qva", (dir / "lib/linkfile.qva").c_str());
        symlink("loop2", (dir / "lib/loop1").c_str());
        symlink("loop1", (dir / "lib/loop2").c_str());
    }
    static void TearDownTestSuite() {
        chmod((*dir_ / "lib/locked").c_str(), 0755);
        delete dir_;
        delete files_;
    }

    static TempDir* dir_;
    static std::vector<File>* files_;
};
TempDir* LibraryTree::dir_ = nullptr;
std::vector<LibraryTree::File>* LibraryTree::files_ = nullptr;

const char kSummaryOfWalk[] = "9 files: 7 ok, 1 broken, 0 unrecognized, 1 unreadable\n";

TEST_F(LibraryTree, CheckWalksInByteOrderAndTellsTheUnreadableDirectory) {
    const std::string walk =
        "lib/A/deep/er/y.qva: ok\n"
        "lib/A/x.qva: ok\n"
        "lib/A-live/x.qva: ok\n"
        "lib/A.qva: ok\n"
        "lib/B/LOUD.QVA: broken at 00:00.0052 (frame 3 of 5)\n"
        "lib/B/ctl?.qva: ok\n"
        "lib/B/with space.qva: ok\n"
        "lib/linkfile.qva: ok\n"
        "lib/locked: file open failed\n";
    const std::string locked = "qvabits: lib/locked: Permission denied\n";
    struct Case {
        std::vector<std::string> args;
        std::string directory;
        std::string out;
        std::string err;
        int status;
    };
    const Case cases[] = {
        // A directory argument stands for its ".qva" files in any case; links to directories
        // and hidden entries are passed over; the directory that cannot be read is told why.
        {{"-r", "lib"}, "", walk + kSummaryOfWalk, locked, 1},
        {{"-r", "."},
         "lib",
         "./A/deep/er/y.qva: ok\n./A/x.qva: ok\n./A-live/x.qva: ok\n./A.qva: ok\n"
         "./B/LOUD.QVA: broken at 00:00.0052 (frame 3 of 5)\n./B/ctl?.qva: ok\n"
         "./B/with space.qva: ok\n./linkfile.qva: ok\n./locked: file open failed\n" +
             std::string(kSummaryOfWalk),
         "qvabits: ./locked: Permission denied\n",
         1},
        // A pattern selects any other name, the cover image and the loop of links included.
        {{"-r", "lib/*"},
         "",
         "lib/A/deep/er/y.qva: ok\nlib/A/x.qva: ok\nlib/A-live/x.qva: ok\nlib/A.qva: ok\n"
         "lib/B/LOUD.QVA: broken at 00:00.0052 (frame 3 of 5)\n"
         "lib/B/cover.jpg: unrecognized format\n"
         "lib/B/ctl?.qva: ok\nlib/B/with space.qva: ok\nlib/linkfile.qva: ok\n"
         "lib/locked: file open failed\nlib/loop1: file open failed\nlib/loop2: file open failed\n"
         "12 files: 7 ok, 1 broken, 1 unrecognized, 3 unreadable\n",
         locked + "qvabits: lib/loop1: Too many levels of symbolic links\n"
                  "qvabits: lib/loop2: Too many levels of symbolic links\n",
         1},
        // A pattern in a sub-directory, and a link to a directory named on the command line.
        {{"-r", "lib/A/*.qva", "lib/linkdir"},
         "",
         "lib/A/deep/er/y.qva: ok\nlib/A/x.qva: ok\n"
         "lib/linkdir/LOUD.QVA: broken at 00:00.0052 (frame 3 of 5)\n"
         "lib/linkdir/ctl?.qva: ok\nlib/linkdir/with space.qva: ok\n"
         "5 files: 4 ok, 1 broken, 0 unrecognized, 0 unreadable\n",
         "",
         1},
        // Without -r: the unreadable directory and the loop in the directory part are told with
        // their reasons, a directory that is not there as a pattern that matches nothing.
        {{"lib/locked/*.qva", "lib/loop1/*.qva", "lib/none/*.qva"},
         "",
         "lib/locked/*.qva: file open failed\nlib/loop1/*.qva: file open failed\n"
         "2 files: 0 ok, 0 broken, 0 unrecognized, 2 unreadable\n",
         "qvabits: lib/locked/*.qva: Permission denied\n"
         "qvabits: lib/loop1/*.qva: Too many levels of symbolic links\n"
         "qvabits: lib/none/*.qva: no matching file\n",
         1},
    };
    for (const Case& c : cases) {
        for (const char* threads : {"1", "4"}) {
            std::vector<std::string> args{"-threads", threads, "-check"};
            args.insert(args.end(), c.args.begin(), c.args.end());
            const Outcome r = runAsNobody(args, *dir_ / c.directory);
            EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(args);
            EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(args);
            EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(args);
        }
    }
}

TEST_F(LibraryTree, ReportBlocksAreEachFileAloneUnderItsPathBelowThePattern) {
    const std::string root = dir_->path();
    // The report, and -stats: each block is the file's alone, headed by its path below "lib".
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{}, std::vector<std::string>{"-stats", "-time", "50"}}) {
        std::string expected;
        for (const File& f : *files_) {
            const std::string heading = f.below == "B/ctl\x1b.qva" ? "B/ctl?.qva" : f.below;
            const std::string alone = aloneBlock(root, options, "lib/" + f.below, heading);
            if (options.empty()) {
                EXPECT_EQ(alone, reference_report::fileBlock(f.bytes, heading, ReportSettings{}))
                    << f.below;
            }
            expected += alone;
        }
        expected += aloneBlock(root, options, "lib/linkfile.qva", "linkfile.qva");
        expected += "locked: file open failed\n\n";
        for (const char* threads : {"1", "4"}) {
            std::vector<std::string> args{"-threads", threads, "-r"};
            args.insert(args.end(), options.begin(), options.end());
            args.push_back("lib");
            const Outcome r = runAsNobody(args, root);
            EXPECT_EQ(r.out, expected) << ::testing::PrintToString(args);
            EXPECT_EQ(r.err, "qvabits: lib/locked: Permission denied\n");
            EXPECT_EQ(r.status, 0);
        }
    }
}

TEST_F(LibraryTree, TableRowsNameThePathAndChartTitlesThePathBelow) {
    const std::string root = dir_->path();
    // The table's rows are those of each file alone, named as opened.
    std::string rows;
    for (const char* path : {"lib/A/deep/er/y.qva", "lib/A/x.qva"}) {
        const Outcome alone = runAsNobody({"-csv", "out/one.csv", path}, root);
        ASSERT_EQ(alone.status, 0) << alone.err;
        const std::string table = readFile(root + "/out/one.csv");
        rows += table.substr(table.find('\n') + 1);
    }
    ASSERT_NE(rows.find("lib/A/deep/er/y.qva,1,"), std::string::npos);
    for (const char* threads : {"1", "4"}) {
        const Outcome walk = runAsNobody(
            {"-threads", threads, "-csv", "out/all.csv", "-svg", "out/all.svg", "-r", "lib/A"},
            root);
        ASSERT_EQ(walk.status, 0) << walk.err;
        const std::string table = readFile(root + "/out/all.csv");
        EXPECT_EQ(table.substr(table.find('\n') + 1), rows);
        std::vector<std::string> titles;
        const std::string svg = readFile(root + "/out/all.svg");
        const std::string mark = "font-weight=\"bold\">";
        for (size_t at = svg.find(mark); at != std::string::npos; at = svg.find(mark, at)) {
            at += mark.size();
            titles.push_back(svg.substr(at, svg.find('<', at) - at));
        }
        EXPECT_EQ(titles, (std::vector<std::string>{"deep/er/y.qva", "x.qva"}));
    }
}

TEST_F(LibraryTree, ListsGiveTheVerdictsOfTheSameNamesOnTheCommandLine) {
    const std::string root = dir_->path();
    const std::vector<std::string> names = {"lib/B/with space.qva", "lib/.hidden/h.qva",
                                            "lib/B/ctl\x1b.qva",    "lib/locked/z.qva",
                                            "lib/B/LOUD.QVA",       "lib/A.qva"};
    std::string list;
    for (const std::string& name : names)
        list += name + '\0';
    writeFile(root + "/list", Bytes(list.begin(), list.end()));
    std::vector<std::string> named{"-check"};
    named.insert(named.end(), names.begin(), names.end());
    const Outcome expected = runAsNobody(named, root);
    EXPECT_EQ(expected.out,
              "lib/B/with space.qva: ok\nlib/.hidden/h.qva: ok\nlib/B/ctl?.qva: ok\n"
              "lib/locked/z.qva: file open failed\n"
              "lib/B/LOUD.QVA: broken at 00:00.0052 (frame 3 of 5)\nlib/A.qva: ok\n"
              "6 files: 4 ok, 1 broken, 0 unrecognized, 1 unreadable\n");
    EXPECT_EQ(expected.err, "qvabits: lib/locked/z.qva: Permission denied\n");
    for (const char* threads : {"1", "4"}) {
        const Outcome fromFile =
            runAsNobody({"-threads", threads, "-check", "-files0-from", "list"}, root);
        EXPECT_EQ(fromFile.out, expected.out);
        EXPECT_EQ(fromFile.err, expected.err);
        EXPECT_EQ(fromFile.status, 1);
        const Outcome fromStdin = runAsNobody({"-threads", threads, "-check", "-files0-from", "-"},
                                              root, Input::kText, list);
        EXPECT_EQ(fromStdin.out, expected.out);
        EXPECT_EQ(fromStdin.err, expected.err);
        EXPECT_EQ(fromStdin.status, 1);
    }
}

TEST_F(LibraryTree, BadNamesAndBadListsHaveTheirMessagesAndStatus) {
    const std::string root = dir_->path();
    const char badList[] = "lib/A.qva\0\0lib/gone.qva\0lib/B\0";
    const std::string bad(badList, sizeof badList - 1);
    const std::string none = "0 files: 0 ok, 0 broken, 0 unrecognized, 0 unreadable\n";
    struct Case {
        std::vector<std::string> args;
        Input input;
        std::string out;
        std::string err;
        int status;
    };
    const Case cases[] = {
        {{"-check", "-files0-from", "-"},
         Input::kText,
         "lib/A.qva: ok\nlib/gone.qva: file open failed\nlib/B: file open failed\n"
         "4 files: 1 ok, 0 broken, 0 unrecognized, 3 unreadable\n",
         "qvabits: -: invalid zero-length file name\nqvabits: lib/gone.qva: No such file or "
         "directory\nqvabits: lib/B: Is a directory\n",
         1},
        {{"-check", "lib/A.qva", "-files0-from", "missing"},
         Input::kNull,
         "lib/A.qva: ok\n1 file: 1 ok, 0 broken, 0 unrecognized, 0 unreadable\n",
         "qvabits: missing: No such file or directory\n",
         2},
        {{"-check", "-files0-from", "lib"},
         Input::kNull,
         none,
         "qvabits: lib: Is a directory\n",
         2},
        {{"-check", "-files0-from", "-"},
         Input::kClosed,
         none,
         "qvabits: -: Bad file descriptor\n",
         2},
        {{"-files0-from", "-"}, Input::kClosed, "", "qvabits: -: Bad file descriptor\n", 2},
    };
    for (const Case& c : cases) {
        const Outcome r = runAsNobody(c.args, root, c.input, bad);
        EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.args);
        EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.args);
        EXPECT_EQ(r.status, c.status) << ::testing::PrintToString(c.args);
    }
}

// What a walk meets beyond the library's usual shapes, each run bounded by a timeout that
// fails the test: a directory that can be listed but not entered (as "chmod -R 644" leaves
// it), a named pipe with no writer, which must not be opened, and a tree deeper than a path
// can be long.
class WalkedTree : public ::testing::Test {
  protected:
    void SetUp() override { chmod(dir.path().c_str(), 0755); }
    void TearDown() override {
        // Paths longer than the system takes are beyond remove_all; rm walks by descriptors.
        runProcess("/bin/rm", {"-rf", dir.path() + "/deep"});
    }
    TempDir dir;
};

TEST_F(WalkedTree, TellsEveryEntryOfADirectoryItCannotEnterAndPassesOverAPipe) {
    for (const char* d : {"t", "t/d644", "t/d644/sub"})
        mkdir((dir / d).c_str(), 0755);
    writeFile(dir / "t/a.qva", writerFile(3, 1));
    writeFile(dir / "t/d644/b.qva", writerFile(3, 2));
    writeFile(dir / "t/d644/sub/c.qva", writerFile(3, 3));
    writeFile(dir / "t/z.qva", writerFile(3, 4));
    ASSERT_EQ(mkfifo((dir / "t/fifo.qva").c_str(), 0644), 0);
    chmod((dir / "t/d644").c_str(), 0644);
    for (const char* threads : {"1", "4"}) {
        const Outcome r = runAsNobody({"-threads", threads, "-check", "-r", "t"}, dir.path());
        EXPECT_EQ(r.out,
                  "t/a.qva: ok\nt/d644/b.qva: file open failed\nt/d644/sub: file open failed\n"
                  "t/z.qva: ok\n4 files: 2 ok, 0 broken, 0 unrecognized, 2 unreadable\n")
            << threads;
        EXPECT_EQ(r.err,
                  "qvabits: t/d644/b.qva: Permission denied\n"
                  "qvabits: t/d644/sub: Permission denied\n")
            << threads;
        EXPECT_EQ(r.status, 1) << threads;
    }
    chmod((dir / "t/d644").c_str(), 0755);
}

TEST_F(WalkedTree, WalksATreeDeeperThanAPathCanBeLong) {
    // 40 levels of 120-byte names: paths of some 4,800 bytes, past PATH_MAX, made by descriptor.
    const std::string level(120, 'd');
    std::string path = "deep";
    std::vector<std::pair<std::string, std::string>> files;  // shown path, file name
    int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_EQ(mkdirat(fd, "deep", 0755), 0);
    for (int depth = 0; depth <= 40; ++depth) {
        const int next = openat(fd, depth == 0 ? "deep" : level.c_str(), O_RDONLY | O_DIRECTORY);
        close(fd);
        fd = next;
        ASSERT_GE(fd, 0) << depth;
        if (depth > 0) path += "/" + level;
        const char* name = depth == 0    ? "top.qva"
                           : depth == 20 ? "mid.qva"
                           : depth == 40 ? "end.qva"
                                         : nullptr;
        if (name != nullptr) {
            const Bytes bytes = writerFile(3, 20 + depth);
            const int file = openat(fd, name, O_WRONLY | O_CREAT, 0644);
            ASSERT_EQ(write(file, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
            close(file);
            files.emplace_back(path + "/" + name, name);
        }
        if (depth < 40) {
            ASSERT_EQ(mkdirat(fd, level.c_str(), 0755), 0);
        }
    }
    close(fd);
    ASSERT_GT(files.back().first.size(), size_t{PATH_MAX});
    // A directory's own files sort after its sub-directory: the deepest come first.
    std::string expected;
    for (auto file = files.rbegin(); file != files.rend(); ++file)
        expected += file->first + ": ok\n";
    expected += "3 files: 3 ok, 0 broken, 0 unrecognized, 0 unreadable\n";
    for (const char* threads : {"1", "4"}) {
        const Outcome r = runAsNobody({"-threads", threads, "-check", "-r", "deep"}, dir.path());
        EXPECT_EQ(r.out, expected) << threads;
        EXPECT_EQ(r.err, "") << threads;
        EXPECT_EQ(r.status, 0) << threads;
    }
}

// Under a descriptor limit that the walk's open directories and the lanes' files fill, a
// listing waits for a lane's file to close, as an open does: 15 threads give one thread's
// verdicts.
TEST_F(WalkedTree, ShortOfDescriptorsManyThreadsGiveOneThreadsVerdicts) {
    if (kSanitized) GTEST_SKIP() << "the sanitizers' runtimes need descriptors of their own";
    // Twenty directories at the fourth level, each listed while lanes may hold the files of
    // the one before; one thread has just room for the four open directories and one file.
    std::string expected;
    int seed = 1;
    const auto files = [&](const std::string& at, const char* prefix, int count) {
        for (int i = 0; i < count; ++i) {
            const std::string name = at + "/" + prefix + std::to_string(10 + i) + ".qva";
            writeFile(dir / name, writerFile(3, seed++));
            expected += name + ": ok\n";
        }
    };
    for (const char* at : {"u", "u/z", "u/z/z"})
        mkdir((dir / at).c_str(), 0755);
    files("u", "a", 7);
    files("u/z", "a", 7);
    for (int b = 10; b < 30; ++b) {
        const std::string at = "u/z/z/b" + std::to_string(b);
        mkdir((dir / at).c_str(), 0755);
        files(at, "a", 4);
    }
    files("u/z/z", "c", 6);
    expected += "100 files: 100 ok, 0 broken, 0 unrecognized, 0 unreadable\n";
    // Several runs at 15 threads, as whether a listing meets the limit depends on timing.
    for (const char* threads : {"1", "15", "15", "15"}) {
        const ProcessResult r = runProcess(
            "/usr/bin/timeout",
            // Descriptors the test runner left open would take the limit's room.
            {"60", "/bin/sh", "-c",
             "exec 3<&- 4<&- 5<&- 6<&- 7<&- 8<&- 9<&-; ulimit -n 8 && exec \"$0\" \"$@\"",
             QVABITS_EXE, "-threads", threads, "-check", "-r", "u"},
            dir.path());
        EXPECT_EQ(r.out, expected) << threads;
        EXPECT_EQ(r.err, "") << threads;
        EXPECT_EQ(r.exitStatus, 0) << threads;
    }
}

}  // namespace
