// The command line end to end through the built executable: usage, the option and file
// passes, and pattern expansion.

#include <gtest/gtest.h>
#include <sys/stat.h>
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
        " -stats       : add a summary of each file's bits by section and band\n"
        " -csv <file>  : also write every frame's bits by section as a CSV "
        "table\n"
        " -r           : walk each directory for .qva files; a pattern matches below it too\n"
        " -files0-from <file> : also report the files named in <file>, NUL-separated; - for "
        "stdin\n";
    const std::string version = std::string("qvabits ") + QVABITS_VERSION + "\n";
    struct Case {
        std::vector<std::string> args;
        std::string out;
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
        {{"-time", "-h", "b.qva", "a.qva"}, refused("a.qva")},
        {{"-min", "-max", "--version"}, version},
        {{"-max", "--help", "--version"}, version},
        {{"-threads", "--help", "b.qva", "a.qva"}, refused("a.qva")},
        // Only the exact spellings count.
        {{"-help", "b.qva", "a.qva"}, refused("a.qva")},
        {{"--HELP", "-version", "--help=1", "-H", "b.qva", "a.qva"}, refused("a.qva")},
    };
    for (const Case& c : cases) {
        const ProcessResult r = run(c.args, dir.path());
        EXPECT_EQ(r.exitStatus, 0) << ::testing::PrintToString(c.args);
        EXPECT_EQ(r.err, "") << ::testing::PrintToString(c.args);
        EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.args);
    }

    // "-svg --help" names the chart "--help": no help is printed, and the chart is refused
    // as a name that looks like a forgotten one.
    const ProcessResult r = run({"-svg", "--help", "b.qva", "a.qva"}, dir.path());
    EXPECT_EQ(r.out, refused("a.qva") + "--help: cannot write chart: name begins with '-'\n\n");
    EXPECT_EQ(r.exitStatus, 2);
    struct stat chart;
    EXPECT_NE(stat((dir / "--help").c_str(), &chart), 0);
    // So does "-csv --version" with the table.
    const ProcessResult table = run({"-csv", "--version", "b.qva", "a.qva"}, dir.path());
    EXPECT_EQ(table.out,
              refused("a.qva") + "--version: cannot write table: name begins with '-'\n\n");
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

TEST_F(CommandLine, OptionAndFilePassesFollowTheTextualRules) {
    qvawriter::StreamFileV7Options small;
    small.frames = 3;
    const std::vector<uint8_t> stream = qvawriter::makeStreamFileV7(small);
    std::ofstream(dir / "s.qva", std::ios::binary)
        .write(reinterpret_cast<const char*>(stream.data()),
               static_cast<std::streamsize>(stream.size()));
    const std::string report = tool_runner::reportOf(stream, "s.qva");
    struct Case {
        std::vector<std::string> args;
        std::string out;
        int status = 0;
    };
    const Case cases[] = {
        // Options that take a value take the next argument whatever it is: this is no check,
        // and no summary, but a table the name "-stats" refuses.
        {{"-threads", "-check", "a.qva"}, refused("a.qva")},
        {{"-csv", "-stats", "s.qva"},
         report + "-stats: cannot write table: name begins with '-'\n\n",
         2},
        {{"-min"}, ""},  // the last argument is neither an option nor a pattern
        {{"a.qva"}, refused("a.qva")},
        {{"-time", "500", "a.qva"}, refused("a.qva")},
        {{"a.qva", "-time", "500"}, refused("a.qva")},  // 500 follows an argument with '-'
        {{"-min", "-5", "a.qva"}, ""},                  // a.qva follows the value -5
        {{"-foo", "a.qva", "b.qva"}, refused("b.qva")},
        {{"b.qva", "a.qva"}, refused("b.qva") + refused("a.qva")},
        {{"-MIN", "a.qva", "b.qva"}, refused("b.qva")},  // options are case-sensitive
    };
    for (const Case& c : cases) {
        const ProcessResult r = run(c.args, dir.path());
        EXPECT_EQ(r.exitStatus, c.status);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, c.out) << ::testing::PrintToString(c.args);
    }
}

TEST_F(CommandLine, PatternsExpandInByteOrderWithBareNames) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const Case cases[] = {
        // Directories (also through a link) and hidden entries are skipped; a dangling
        // link is no directory and fails to open.
        {{"*.qva"},
         refused("a.qva") + refused("b.qva") + refused("back\\slash.qva") + refused("br[1].qva") +
             "dangling.qva: file open failed\n\n" + refused("sp ace.qva") + refused("top.qva")},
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
         refused("a.qva") + refused("inner.qva") + refused("top.qva")},
        {{"dangling.qva"}, "dangling.qva: file open failed\n\n"},
        {{"linked-folder.qva"}, ""},
        {{"missing.qva"}, ""},
        {{"sub/inner.qva", "sub/.."}, refused("inner.qva")},
        {{"folder.qva"}, ""},
        {{".hidden.qva"}, ""},
        {{"nothing*"}, ""},
        {{"missing-dir/*"}, ""},
        {{"sub/"}, ""},
    };
    for (const Case& c : cases) {
        const ProcessResult r = run(c.args, dir.path());
        EXPECT_EQ(r.exitStatus, 0);
        EXPECT_EQ(r.err, "");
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

TEST_F(CommandLine, NamedPipeDoesNotBlock) {
    ASSERT_EQ(mkfifo((dir / "pipe.qva").c_str(), 0644), 0);
    const ProcessResult r = run({"pipe.qva"}, dir.path());
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.out, refused("pipe.qva"));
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
    const ReportSettings s = parseOptions(15, argv);
    EXPECT_EQ(s.minBits, 10u);
    EXPECT_EQ(s.maxBits, 0u);
    EXPECT_EQ(s.minRate, 4294967295u);
    EXPECT_EQ(s.maxRate, 300u);
    EXPECT_EQ(s.periodMs, 500u);  // a later occurrence wins

    const char* trailing[] = {"qvabits", "a.qva", "-time", "500"};
    EXPECT_EQ(parseOptions(4, trailing).periodMs, 500u);
    const ReportSettings defaults = parseOptions(2, trailing);
    EXPECT_EQ(defaults.maxBits, 4294967295u);
    EXPECT_EQ(defaults.maxRate, 4294967295u);
    EXPECT_EQ(defaults.periodMs, 0u);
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
