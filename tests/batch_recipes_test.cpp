// The README's library recipes, run as they are written there, over a library of writer-made
// files of which some are known to be broken: the check names every file that is not ok, and
// the collected report holds every block whole and in order.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "process_runner.h"
#include "tool_runner.h"

namespace {

using Bytes = std::vector<uint8_t>;

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The shell recipes of the README's library section: its sh blocks, split at empty lines.
std::vector<std::string> readmeRecipes() {
    const std::string readme = readText(QVABITS_SOURCE_DIR "/README.md");
    const size_t section = readme.find("\n## Checking a library\n");
    if (section == std::string::npos) return {};
    const size_t sectionEnd = readme.find("\n## ", section + 1);
    std::vector<std::string> recipes;
    for (size_t start = readme.find("```sh\n", section); start < sectionEnd;
         start = readme.find("```sh\n", start + 1)) {
        const size_t end = readme.find("```", start + 6);
        const std::string block = readme.substr(start + 6, end - start - 6);
        size_t at = 0;
        while (at < block.size()) {
            size_t gap = block.find("\n\n", at);
            if (gap == std::string::npos) gap = block.size();
            recipes.push_back(block.substr(at, gap - at + 1));
            at = gap + 2;
        }
    }
    return recipes;
}

// The recipes in the order the section shows them.
enum Recipe { kWalk, kList, kXargs, kParallel };

std::string reportOf(const std::string& text, const std::string& name) {
    return tool_runner::reportOf(Bytes(text.begin(), text.end()), name);
}

// A library under $HOME/Music, in two directories: writer-made files whose blocks are larger
// than the tool's output buffer, eight of them broken (a wrong length field or a cut), a file
// that is no stream and a dangling link.
class BatchRecipes : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        home_ = new TempDir;
        reports_ = new std::map<std::string, std::string>;
        const TempDir& home = *home_;
        ASSERT_EQ(mkdir((home / "Music").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((home / "Music/more").c_str(), 0755), 0);
        for (int i = 0; i < 48; ++i) {
            const std::string name = "song-" + std::to_string(i) + ".qva";
            const std::string path = home / (i % 2 == 0 ? "Music/" : "Music/more/") + name;
            std::vector<std::string> args = {
                "--frames", "2400", "--kbps", "32", "--seed", std::to_string(i + 1), path};
            if (i % 12 == 1)
                args.insert(args.end() - 1, {"--broken-frame", std::to_string(300 + 40 * i)});
            if (i % 12 == 7)
                args.insert(args.end() - 1, {"--truncate", std::to_string(60000 + 3000 * i)});
            const ProcessResult made = runProcess(QVAGEN_EXE, args);
            ASSERT_EQ(made.exitStatus, 0) << made.err;
            (*reports_)[name] = reportOf(readText(path), name);
        }
        std::ofstream(home / "Music/notes.qva") << "not a stream\n";
        (*reports_)["notes.qva"] = "notes.qva: unrecognized format\n\n";
        ASSERT_EQ(symlink("nowhere", (home / "Music/more/gone.qva").c_str()), 0);
        (*reports_)["gone.qva"] = "gone.qva: file open failed\n\n";
    }
    static void TearDownTestSuite() {
        delete home_;
        delete reports_;
    }

    // Runs `recipe` with bash in a fresh directory, with $HOME at the library and the built
    // tool first on the PATH; what the recipe left behind stays in `work`.
    static ProcessResult runRecipe(const std::string& recipe, const TempDir& work) {
        const std::string exe = QVABITS_EXE;
        const std::string bin = exe.substr(0, exe.rfind('/'));
        const std::string script = "set -eu -o pipefail\nexport HOME='" + home_->path() +
                                   "' PATH='" + bin + "':\"$PATH\"\n" + recipe;
        return runProcess("/bin/bash", {"-c", script}, work.path());
    }

    static TempDir* home_;
    static std::map<std::string, std::string>* reports_;  // by bare name
};
TempDir* BatchRecipes::home_ = nullptr;
std::map<std::string, std::string>* BatchRecipes::reports_ = nullptr;

TEST_F(BatchRecipes, ReadmeHasTheFourRecipes) {
    const std::vector<std::string> recipes = readmeRecipes();
    ASSERT_EQ(recipes.size(), 4u);
    EXPECT_NE(recipes[kWalk].find("-check -r"), std::string::npos);
    EXPECT_NE(recipes[kList].find("-files0-from -"), std::string::npos);
    EXPECT_NE(recipes[kXargs].find("xargs"), std::string::npos);
    EXPECT_NE(recipes[kParallel].find("parallel"), std::string::npos);
}

// The check recipes name every file that is not ok, where its report ends, and their status
// says the library is damaged: the walk in its byte order with one summary, the list and xargs
// as find found the files.
TEST_F(BatchRecipes, CheckNamesEveryFileThatIsNotOk) {
    const ProcessResult found =
        runProcess("/usr/bin/find", {home_->path() + "/Music", "-name", "*.qva"});
    std::vector<std::string> expected;
    std::string reasons;  // each file that cannot be opened says why
    std::istringstream paths(found.out);
    for (std::string path; std::getline(paths, path);) {
        const std::string name = path.substr(path.rfind('/') + 1);
        const std::string& report = reports_->at(name);
        ASSERT_GT(report.size(), 20u);
        if (report == name + ": unrecognized format\n\n" ||
            report == name + ": file open failed\n\n") {
            expected.push_back(path + report.substr(name.size(), report.size() - name.size() - 2));
            if (report.find("open failed") != std::string::npos)
                reasons += "qvabits: " + path + ": No such file or directory\n";
            continue;
        }
        const size_t broken = report.find(": BROKEN FILE");
        if (broken == std::string::npos) continue;
        // Frame k's line is the k-th with a time range: every frame is its own period.
        const size_t lineStart = report.rfind('\n', broken) + 1;
        size_t frame = 0;
        for (size_t at = report.find(" - "); at <= broken; at = report.find(" - ", at + 1))
            ++frame;
        expected.push_back(path + ": broken at " +
                           report.substr(lineStart, report.find(" - ", lineStart) - lineStart) +
                           " (frame " + std::to_string(frame) + " of 2400)");
    }
    ASSERT_EQ(expected.size(), 10u);  // the eight broken files, the stranger, the link
    // Here no name sorts around '/', so the walk's order is the paths' byte order.
    std::vector<std::string> walked = expected;
    std::sort(walked.begin(), walked.end());
    const std::string summary = "50 files: 40 ok, 8 broken, 1 unrecognized, 1 unreadable";
    expected.push_back(summary);
    walked.push_back(summary);

    const struct {
        Recipe recipe;
        int status;  // under pipefail: the tool's own, or xargs' 123
        const std::vector<std::string>& lines;
    } cases[] = {{kWalk, 1, walked}, {kList, 1, expected}, {kXargs, 123, expected}};
    for (const auto& c : cases) {
        const TempDir work;
        const ProcessResult r = runRecipe(readmeRecipes().at(c.recipe), work);
        EXPECT_EQ(r.exitStatus, c.status) << r.err;
        EXPECT_EQ(r.err, reasons);
        std::vector<std::string> got;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);)
            got.push_back(line);
        EXPECT_EQ(got, c.lines) << c.recipe;
    }
}

TEST_F(BatchRecipes, ParallelKeepsEveryBlockWholeAndInOrder) {
    const ProcessResult found = runProcess("/bin/sh", {"-c", "command -v parallel"});
    if (found.exitStatus != 0) {
        GTEST_SKIP() << "GNU parallel is not installed (Debian package parallel)";
    }
    const TempDir work;
    const ProcessResult r = runRecipe(readmeRecipes().at(kParallel), work);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    // The order of the input is find's order, which is the file system's.
    const ProcessResult order =
        runProcess("/usr/bin/find", {home_->path() + "/Music", "-name", "*.qva"});
    std::string expected;
    std::istringstream paths(order.out);
    for (std::string path; std::getline(paths, path);)
        expected += reports_->at(path.substr(path.rfind('/') + 1));
    ASSERT_GT(expected.size(), 32 * Output::kCapacity);
    EXPECT_EQ(readText(work / "report.txt"), expected);
}

}  // namespace
