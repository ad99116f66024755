// The command line end to end through the built executable: usage, the option and file
// passes, and pattern expansion.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>

#include "app/cli/options.h"
#include "app/cli/pattern.h"
#include "process_runner.h"
#include "tool_runner.h"
#include "tools/writer/random_frames_v7.h"

namespace {

// Any file that is no stream shows that it was taken as a file: "unrecognized format".
void writeJunk(const std::string& path) {
    std::ofstream(path) << "this is plainly not an audio stream of any kind at all\n";
}

std::string refused(const std::string& name) {
    return name + ": unrecognized format\n\n";
}

ProcessResult run(const std::vector<std::string>& args, const std::string& directory) {
    return runProcess(QVABITS_EXE, args, directory);
}

class CommandLine : public ::testing::Test {
  protected:
    void SetUp() override {
        for (const char* name : {"a.qva", "b.qva", "c.txt", ".hidden.qva", "sp ace.qva",
                                 "br[1].qva", "back\\slash.qva", "top.qva"}) {
            writeJunk(dir / name);
        }
        mkdir((dir / "folder.qva").c_str(), 0755);
        mkdir((dir / "sub").c_str(), 0755);
        writeJunk(dir / "sub/inner.qva");
        writeJunk(dir / "sub/a.qva");
        ASSERT_EQ(symlink("missing-target", (dir / "dangling.qva").c_str()), 0);
        ASSERT_EQ(symlink("folder.qva", (dir / "linked-folder.qva").c_str()), 0);
        // What a pattern passes over: a pipe may belong to another program, and no socket or
        // device is an audio file.
        ASSERT_EQ(mkfifo((dir / "fifo.qva").c_str(), 0644), 0);
        const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string sockPath = dir / "sock.qva";
        ASSERT_LT(sockPath.size(), sizeof address.sun_path);
        sockPath.copy(address.sun_path, sockPath.size());
        ASSERT_EQ(bind(sock, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        close(sock);
    }
    TempDir dir;
};

// Written out again here so that a change to the text shows up as a failure.
const char kUsage[] =
    "Usage: qvabits [options] <filename>\n"
    "Displays bit usage in QVA file.\n"
    "Default time period is smallest possible, one frame (~26ms)\n"
    "\n"
    "Options:\n"
    " -min <x>   : only show time periods with over <x> bits\n"
    " -max <x>   : only show time periods with under <x> bits\n"
    " -minbr <x> : only show time periods with bitrate higher than <x>\n"
    " -maxbr <x> : only show time periods with bitrate lower than <x>\n"
    " -time <x>  : use time period x for bitrate calculations\n"
    "              bitrate is given in kbps, time in ms\n";

TEST_F(CommandLine, NoArgumentsPrintsTheUsageText) {
    const ProcessResult r = run({}, dir.path());
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, kUsage);
}

TEST_F(CommandLine, HelpAndVersionActAnywhereButAsAValue) {
    const std::string help =
        std::string(kUsage) +
        " -svg <file>  : also write a bitrate chart of every file as an SVG "
        "image\n"
        " -threads <n> : use <n> threads, 0 for one per CPU (the default)\n"
        " -check       : print one line per file, ok or broken, and a summary\n"
        " -q           : with -check, print only the files that are not ok, and the summary\n"
        " -json        : print JSON Lines records of the same facts instead of the text\n"
        " -stats       : add a summary of each file's bits by section and band\n"
        " -csv <file>  : also write every frame's bits by section as a CSV "
        "table\n"
        " -r           : walk each directory for .qva files; a pattern matches below it too\n"
        " -files0-from <file> : also report the files named in <file>, NUL-separated; - for "
        "stdin\n"
        " -priority <p> : idle (the default), which yields the CPUs to all other work, or "
        "normal,\n"
        "                which keeps the priority the tool was started with\n"
        " -            : as a file name, read the file from standard input\n"
        " --           : every argument after it is a file name, even one that begins with -\n"
        "\n"
        "Examples:\n"
        "  qvabits -check -q *.qva     the files that are not ok, then the summary\n"
        "  qvabits -check -json *.qva  one JSON record per file, then the summary\n";
    const std::string version = std::string("qvabits ") + QVABITS_VERSION + "\n";
    const auto ignored = [](const char* argument, const char* before) {
        return std::string("qvabits: ignored argument '") + argument + "' (it follows '" + before +
               "')\n";
    };
    struct Case {
        std::vector<std::string> args;
        std::string out;
        std::string err = "";
    };
    const Case cases[] = {
        {{"--help"}, help},
        {{"-h"}, help},
        {{"--version"}, version},
        // No file is read, wherever the request stands, the last argument included.
        {{"a.qva", "--help"}, help},
        {{"--version", "a.qva"}, version},
        {{"-min", "5", "a.qva", "-h"}, help},
        {{"-check", "--version"}, version},           // -check takes no value
        {{"-r", "--version"}, version},               // nor -r
        {{"-files0-from", "--version", "-h"}, help},  // a list named "--version"
        {{"-foo", "-h", "a.qva"}, help},              // nor does an unknown option
        // The first request wins.
        {{"--version", "--help"}, version},
        {{"-h", "--version", "a.qva"}, help},
        // An option's value is never a request, even as the last argument; values pair off
        // from the left, so the third argument here is a request again.
        {{"-time", "-h"}, ""},
        {{"-time", "-h", "b.qva", "a.qva"}, refused("a.qva"), ignored("b.qva", "-h")},
        {{"-min", "-max", "--version"}, version},
        {{"-max", "--help", "--version"}, version},
        {{"-threads", "--help", "b.qva", "a.qva"}, refused("a.qva"), ignored("b.qva", "--help")},
        // After "--" a request is a file's name.
        {{"--", "--help"}, "", "qvabits: --help: No such file or directory\n"},
        // Only the exact spellings count.
        {{"-help", "b.qva", "a.qva"},
         refused("a.qva"),
         "qvabits: unknown option '-help'\n" + ignored("b.qva", "-help")},
        {{"--HELP", "-version", "--help=1", "-H", "b.qva", "a.qva"},
         refused("a.qva"),
         "qvabits: unknown option '--HELP'\nqvabits: unknown option '-version'\n"
         "qvabits: unknown option '--help=1'\nqvabits: unknown option '-H'\n" +
             ignored("b.qva", "-H")},
    };
    for (const Case& c : cases) {
        const ProcessResult r = run(c.args, dir.path());
        EXPECT_EQ(r.exitStatus, 0) << ::testing::PrintToString(c.args);
        EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.args);
        EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.args);
    }

    // "-svg --help" names the chart "--help": no help is printed, and the chart is refused
    // as a name that looks like a forgotten one, before any file is read.
    const ProcessResult r = run({"-svg", "--help", "b.qva", "a.qva"}, dir.path());
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, ignored("b.qva", "--help") +
                         "qvabits: --help: cannot write chart: name begins with '-'\n");
    EXPECT_EQ(r.exitStatus, 2);
    struct stat chart;
    EXPECT_NE(stat((dir / "--help").c_str(), &chart), 0);
    // So does "-csv --version" with the table.
    const ProcessResult table = run({"-csv", "--version", "b.qva", "a.qva"}, dir.path());
    EXPECT_EQ(table.out, "");
    EXPECT_EQ(table.err, ignored("b.qva", "--version") +
                             "qvabits: --version: cannot write table: name begins with '-'\n");
    EXPECT_EQ(table.exitStatus, 2);
    EXPECT_NE(stat((dir / "--version").c_str(), &chart), 0);
}

TEST(Version, ManualPageNamesTheProjectVersion) {
    std::ifstream page(std::string(QVABITS_SOURCE_DIR) + "/doc/qvabits.1");
    std::string header;
    ASSERT_TRUE(std::getline(page, header));
    EXPECT_NE(header.find(std::string("\"qvabits ") + QVABITS_VERSION + "\""), std::string::npos)
        << header;
}

// Every argument is an option, an option's value or a file, and one that is none of these is
// told; so is every name that names nothing. The same messages with and without -check, where
// any argument left unused ends the run before a file is read, at one lane and several.
TEST_F(CommandLine, EveryArgumentIsAccountedFor) {
    qvawriter::StreamFileV7Options small;
    small.frames = 3;
    const std::vector<uint8_t> stream = qvawriter::makeStreamFileV7(small);
    for (const char* name : {"s.qva", "-s.qva"}) {
        std::ofstream(dir / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(stream.data()),
                   static_cast<std::streamsize>(stream.size()));
    }
    ASSERT_EQ(symlink("loop.qva", (dir / "loop.qva").c_str()), 0);
    const std::string report = tool_runner::reportOf(stream, "s.qva");
    const std::string dashReport = tool_runner::reportOf(stream, "-s.qva", {"--"});
    // Three frames make no whole period of 500 ms.
    const std::string halfSecond = tool_runner::reportOf(stream, "s.qva", {"-time", "500"});
    ASSERT_NE(halfSecond, report);
    const std::string ok = "s.qva: ok\n";
    const std::string oneOk = "1 file: 1 ok, 0 broken, 0 unrecognized, 0 unreadable\n";
    const std::string none = "0 files: 0 ok, 0 broken, 0 unrecognized, 0 unreadable\n";
    const std::string lastOption = "' (an option as the last argument)\n";
    struct Case {
        std::vector<std::string> args;
        std::string out;
        std::string err;  // the same with -check
        int status;
        std::string checkOut;  // after "-check"
        int checkStatus;
    };
    const Case cases[] = {
        // A name that names nothing; a pattern that matches nothing, or nothing but what it
        // passes over (a directory, a device, a hidden name).
        {{"s.qva", "sub/typo.qva"},
         report,
         "qvabits: sub/typo.qva: No such file or directory\n",
         0,
         ok + "sub/typo.qva: file open failed\n" +
             "2 files: 1 ok, 0 broken, 0 unrecognized, 1 unreadable\n",
         1},
        {{"s.qva", "nothing*"}, report, "qvabits: nothing*: no matching file\n", 0, ok + oneOk, 1},
        {{"folder.qva", "/dev/nul*", ".hidden.qva"},
         "",
         "qvabits: folder.qva: Is a directory\nqvabits: /dev/nul*: no matching file\n"
         "qvabits: .hidden.qva: no matching file\n",
         0,
         none,
         1},
        // Every unreadable file says why.
        {{"dangling.qva", "loop.qva"},
         "dangling.qva: file open failed\n\nloop.qva: file open failed\n\n",
         "qvabits: dangling.qva: No such file or directory\n"
         "qvabits: loop.qva: Too many levels of symbolic links\n",
         0,
         "dangling.qva: file open failed\nloop.qva: file open failed\n"
         "2 files: 0 ok, 0 broken, 0 unrecognized, 2 unreadable\n",
         1},
        // Arguments the rules leave unused: an unknown option and the one after it, the one
        // after a negative value, an option as the last argument, an empty name.
        {{"-bogus", "a.qva", "s.qva"},
         report,
         "qvabits: unknown option '-bogus'\n"
         "qvabits: ignored argument 'a.qva' (it follows '-bogus')\n",
         0,
         "",
         2},
        {{"-min", "-5", "a.qva"},
         "",
         "qvabits: ignored argument 'a.qva' (it follows '-5')\n",
         0,
         "",
         2},
        {{"s.qva", "-stats"}, report, "qvabits: ignored argument '-stats" + lastOption, 0, "", 2},
        {{"s.qva", "-x\x1b"}, report, "qvabits: unknown option '-x?'\n", 0, "", 2},
        {{"s.qva", ""}, report, "qvabits: ignored argument '' (an empty name)\n", 0, "", 2},
        // A value option but last takes the last argument.
        {{"s.qva", "-time", "500"}, halfSecond, "", 0, ok + oneOk, 0},
        // After "--" every argument is a file.
        {{"--", "-s.qva", "-bogus"},
         dashReport,
         "qvabits: -bogus: No such file or directory\n",
         0,
         "-s.qva: ok\n-bogus: file open failed\n"
         "2 files: 1 ok, 0 broken, 0 unrecognized, 1 unreadable\n",
         1},
        // Values the tool refuses end the run before a file is read.
        {{"-priority", "normal", "s.qva"}, report, "", 0, ok + oneOk, 0},
        {{"-priority", "fast", "s.qva"},
         "",
         "qvabits: -priority: unknown value 'fast' (idle or normal)\n",
         2,
         "",
         2},
        {{"-files0-from", "", "s.qva"},
         "",
         "qvabits: -files0-from: invalid zero-length file name\n",
         2,
         "",
         2},
        {{"s.qva", "-svg", "-c.svg"},
         "",
         "qvabits: -c.svg: cannot write chart: name begins with '-'\n",
         2,
         "",
         2},
        {{"s.qva", "-csv", "folder.qva"},
         "",
         "qvabits: folder.qva: cannot write table: not a regular file\n",
         2,
         "",
         2},
        // Standard input read as a list is not there for the file "-".
        {{"-", "s.qva", "-files0-from", "-"},
         "-: file open failed\n\n" + report,
         "qvabits: -: standard input is read as the list of -files0-from\n",
         0,
         "-: file open failed\n" + ok + "2 files: 1 ok, 0 broken, 0 unrecognized, 1 unreadable\n",
         1},
    };
    for (const Case& c : cases) {
        for (const char* threads : {"1", "4"}) {
            for (const bool check : {false, true}) {
                std::vector<std::string> args = {"-threads", threads};
                if (check) args.push_back("-check");
                args.insert(args.end(), c.args.begin(), c.args.end());
                SCOPED_TRACE(::testing::PrintToString(args));
                const ProcessResult r = run(args, dir.path());
                EXPECT_EQ(r.out, check ? c.checkOut : c.out);
                EXPECT_EQ(r.err, c.err);
                EXPECT_EQ(r.exitStatus, check ? c.checkStatus : c.status);
            }
        }
    }
    // Nothing was written for the refused chart.
    struct stat chart;
    EXPECT_NE(stat((dir / "-c.svg").c_str(), &chart), 0);
}

TEST_F(CommandLine, PatternsExpandInByteOrderWithBareNames) {
    const std::string dangling = "qvabits: dangling.qva: No such file or directory\n";
    const auto noMatch = [](const std::string& pattern) {
        return "qvabits: " + pattern + ": no matching file\n";
    };
    const auto directory = [](const std::string& name) {
        return "qvabits: " + name + ": Is a directory\n";
    };
    struct Case {
        std::vector<std::string> args;
        std::string out;
        std::string err = "";
    };
    const Case cases[] = {
        // Directories (also through a link), hidden entries, the pipe and the socket are passed
        // over; a dangling link is no directory and fails to open.
        {{"*.qva"},
         refused("a.qva") + refused("b.qva") + refused("back\\slash.qva") + refused("br[1].qva") +
             "dangling.qva: file open failed\n\n" + refused("sp ace.qva") + refused("top.qva"),
         dangling},
        {{"?.qva"}, refused("a.qva") + refused("b.qva")},
        {{"a?qva"}, refused("a.qva")},
        {{"b*"}, refused("b.qva") + refused("back\\slash.qva") + refused("br[1].qva")},
        {{"br[1].qva"}, refused("br[1].qva")},  // brackets are literal
        {{"back\\slash.qva"}, refused("back\\slash.qva")},
        {{"sp ace.qva"}, refused("sp ace.qva")},
        {{"*.t?t"}, refused("c.txt")},
        {{"sub/*.qva"}, refused("a.qva") + refused("inner.qva")},
        {{"./sub/i*"}, refused("inner.qva")},
        // A directory part never changes how a later pattern resolves.
        {{"sub/*.qva", "top.qva", "inner.qva"},
         refused("a.qva") + refused("inner.qva") + refused("top.qva"),
         "qvabits: inner.qva: No such file or directory\n"},
        {{"dangling.qva"}, "dangling.qva: file open failed\n\n", dangling},
        {{"linked-folder.qva"}, "", directory("linked-folder.qva")},
        {{"missing.qva"}, "", "qvabits: missing.qva: No such file or directory\n"},
        {{"sub/inner.qva", "sub/.."}, refused("inner.qva"), directory("sub/..")},
        {{"folder.qva"}, "", directory("folder.qva")},
        {{"sub/"}, "", directory("sub/")},
        {{".hidden.qva"}, "", noMatch(".hidden.qva")},
        {{"nothing*"}, "", noMatch("nothing*")},
        {{"missing-dir/*"}, "", noMatch("missing-dir/*")},
        {{"fifo*", "sock*"}, "", noMatch("fifo*") + noMatch("sock*")},
    };
    for (const Case& c : cases) {
        const ProcessResult r = run(c.args, dir.path());
        EXPECT_EQ(r.exitStatus, 0);
        EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.args);
        EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.args);
    }
}

TEST_F(CommandLine, AbsoluteAndLongPathsWork) {
    EXPECT_EQ(run({dir / "sub/in*"}, "/").out, refused("inner.qva"));
    // A directory chain far longer than any fixed path buffer.
    std::string deep = dir.path();
    for (int i = 0; i < 40; ++i) {
        deep += "/a-rather-long-directory-name-" + std::to_string(i);
        ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
    }
    writeJunk(deep + "/deep.qva");
    ASSERT_GT(deep.size(), 1000u);
    EXPECT_EQ(run({deep + "/*.qva"}, dir.path()).out, refused("deep.qva"));
}

TEST(Options, ValuesAreReadLikeAtoiWithoutOverflow) {
    const std::pair<const char*, uint32_t> cases[] = {
        {"", 0},
        {"abc", 0},
        {"42", 42},
        {"  \t\n42", 42},
        {"+7", 7},
        {"-1", 4294967295u},
        {"-5", 4294967291u},
        {"12abc", 12},
        {"- 5", 0},
        {"4294967295", 4294967295u},
        {"4294967296", 0},
        {"9223372036854775807", 4294967295u},
        {"99999999999999999999999", 4294967295u},  // saturates at the 64-bit maximum
        {"-9223372036854775808", 0},
        {"-99999999999999999999999", 0},  // saturates at the 64-bit minimum
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(optionValue(text), expected) << text;
}

TEST(Options, EveryArgumentButTheLastMayBeAnOption) {
    const char* argv[] = {"qvabits", "-min",  "10",  "-max",  "abc", "-minbr", "-1",  "-maxbr",
                          "300",     "-time", "100", "-time", "500", "a.qva",  "-min"};
    const ReportSettings s = readCommandLine(15, argv).settings;
    EXPECT_EQ(s.minBits, 10u);
    EXPECT_EQ(s.maxBits, 0u);
    EXPECT_EQ(s.minRate, 4294967295u);
    EXPECT_EQ(s.maxRate, 300u);
    EXPECT_EQ(s.periodMs, 500u);  // a later occurrence wins

    const char* trailing[] = {"qvabits", "a.qva", "-time", "500"};
    EXPECT_EQ(readCommandLine(4, trailing).settings.periodMs, 500u);
    const ReportSettings defaults = readCommandLine(2, trailing).settings;
    EXPECT_EQ(defaults.maxBits, 4294967295u);
    EXPECT_EQ(defaults.maxRate, 4294967295u);
    EXPECT_EQ(defaults.periodMs, 0u);
}

// Which arguments are files: "-" wherever it is no value, every argument after "--", and a name
// after the file "-" or after an option without a value.
TEST(Options, FilesAreTheArgumentsNoOptionTakes) {
    struct Case {
        std::vector<const char*> args;
        std::vector<std::string> files;
        std::vector<std::string> messages;
    };
    const Case cases[] = {
        {{"-", "a.qva"}, {"-", "a.qva"}, {}},
        {{"-threads", "-check", "a.qva"}, {"a.qva"}, {}},  // textually after -check
        {{"-min", "-", "a.qva"}, {}, {"qvabits: ignored argument 'a.qva' (it follows '-')\n"}},
        {{"-files0-from", "-", "a.qva", "b.qva"},
         {"b.qva"},
         {"qvabits: ignored argument 'a.qva' (it follows '-')\n"}},
        {{"--", "-", "--", "-min"}, {"-", "--", "-min"}, {}},
        {{"-svg", "--", "a.qva"}, {}, {"qvabits: ignored argument 'a.qva' (it follows '--')\n"}},
        {{"a.qva", "--"}, {"a.qva"}, {}},
    };
    for (const Case& c : cases) {
        std::vector<const char*> argv = {"qvabits"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const ::CommandLine line = readCommandLine(static_cast<int>(argv.size()), argv.data());
        EXPECT_EQ(line.files, c.files) << ::testing::PrintToString(c.args);
        EXPECT_EQ(line.messages, c.messages) << ::testing::PrintToString(c.args);
        EXPECT_EQ(line.unused, !c.messages.empty());
    }
}

TEST(Wildcards, MatchWholeNames) {
    const std::tuple<const char*, const char*, bool> cases[] = {
        {"*", "anything", true},       {"*", "", true},          {"a*c", "abbbc", true},
        {"a*c", "abbbd", false},       {"?", "", false},         {"??", "ab", true},
        {"*.qva", "x.qva.bak", false}, {"*a*b", "xaab", true},   {"[ab]", "a", false},
        {"[ab]", "[ab]", true},        {"a\\*", "a\\x", true},   {"", "", true},
        {"a?qva", "a.qva", true},      {"a?qva", "aqva", false},  // '?' stands for a '.' too
        {"?qva", ".qva", true},
    };
    for (const auto& [pattern, name, expected] : cases) {
        EXPECT_EQ(wildcardMatch(pattern, name), expected) << pattern << " vs " << name;
    }
}

}  // namespace
