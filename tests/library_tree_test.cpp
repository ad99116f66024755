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

// Runs qvabits in `directory` as user and group 65534 when running as root, so permissions
// hold; `input` is written to its standard input for Input::kText.
Outcome runAsNobody(const std::vector<std::string>& args, const std::string& directory,
                    Input how = Input::kNull, const std::string& input = "") {
    ChildSetup setup;
    setup.input = how;
    setup.text = input;
    setup.asNobody = true;
    const ProcessResult r = runProcess(QVABITS_EXE, args, directory, setup);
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
    struct Case {
        std::vector<std::string> args;
        std::string directory;
        std::string out;
        int status;
        std::string err = "";
    };
    const Case cases[] = {
        // A directory argument stands for its ".qva" files in any case; links to directories
        // and hidden entries are passed over.
        {{"-r", "lib"}, "", walk + kSummaryOfWalk, 1},
        {{"-r", "."},
         "lib",
         "./A/deep/er/y.qva: ok\n./A/x.qva: ok\n./A-live/x.qva: ok\n./A.qva: ok\n"
         "./B/LOUD.QVA: broken at 00:00.0052 (frame 3 of 5)\n./B/ctl?.qva: ok\n"
         "./B/with space.qva: ok\n./linkfile.qva: ok\n./locked: file open failed\n" +
             std::string(kSummaryOfWalk),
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
         1,
         "qvabits: lib/loop1: Too many levels of symbolic links\n"
         "qvabits: lib/loop2: Too many levels of symbolic links\n"},
        // A pattern in a sub-directory, and a link to a directory named on the command line.
        {{"-r", "lib/A/*.qva", "lib/linkdir"},
         "",
         "lib/A/deep/er/y.qva: ok\nlib/A/x.qva: ok\n"
         "lib/linkdir/LOUD.QVA: broken at 00:00.0052 (frame 3 of 5)\n"
         "lib/linkdir/ctl?.qva: ok\nlib/linkdir/with space.qva: ok\n"
         "5 files: 4 ok, 1 broken, 0 unrecognized, 0 unreadable\n",
         1},
        // Without -r: the unreadable directory and the loop in the directory part are told with
        // their reasons, a directory that is not there as a pattern that matches nothing.
        {{"lib/locked/*.qva", "lib/loop1/*.qva", "lib/none/*.qva"},
         "",
         "lib/locked/*.qva: file open failed\nlib/loop1/*.qva: file open failed\n"
         "2 files: 0 ok, 0 broken, 0 unrecognized, 2 unreadable\n",
         1,
         "qvabits: lib/locked/*.qva: Permission denied\n"
         "qvabits: lib/loop1/*.qva: Too many levels of symbolic links\n"
         "qvabits: lib/none/*.qva: no matching file\n"},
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
            EXPECT_EQ(r.err, "");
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

}  // namespace
