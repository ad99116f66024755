// The whole process under the limits and states an ordinary user can put it in: closed standard
// descriptors, a file-size limit, standard output on a target, a small address space. Whatever
// happens, no output is lost unannounced: either everything asked for is there and the status
// is 0, or a message says what is missing and the status is 2, and no temporary file remains.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "process_runner.h"
#include "reference_report.h"

namespace {

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::set<std::string> listDir(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    return names;
}

// How the executable is started.
struct Start {
    bool inputClosed = false;
    bool outputClosed = false;
    std::string outputFile = {};  // standard output into this file of the directory, made empty
    rlim_t fileSize = 0;          // ulimit -f, in bytes; 0 for none
    rlim_t addressSpaceKiB = 0;   // ulimit -v; 0 for none
};

struct Outcome {
    int status = -1;  // -1: ended by a signal
    std::string out;  // the pipe's or the output file's text
    std::string err;
};

Outcome runQvabits(const std::string& dir, const std::vector<std::string>& args,
                   const Start& start) {
    Outcome run;
    int out[2];
    int err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return run;
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(dir.c_str()) != 0) _exit(125);
        dup2(err[1], 2);
        if (start.inputClosed) {
            close(0);
        } else {
            dup2(open("/dev/null", O_RDONLY), 0);
        }
        if (start.outputClosed) {
            close(1);
        } else if (!start.outputFile.empty()) {
            dup2(open(start.outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
        } else {
            dup2(out[1], 1);
        }
        const rlimit noCore{0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        if (start.fileSize != 0) {
            const rlimit size{start.fileSize, start.fileSize};
            setrlimit(RLIMIT_FSIZE, &size);
        }
        if (start.addressSpaceKiB != 0) {
            const rlimit space{start.addressSpaceKiB * 1024, start.addressSpaceKiB * 1024};
            setrlimit(RLIMIT_AS, &space);
        }
        execProgram(QVABITS_EXE, args);
    }
    close(out[1]);
    close(err[1]);
    readUntilEnd({out[0], err[0]}, {&run.out, &run.err});
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
    if (!start.outputFile.empty()) run.out = readText(dir + "/" + start.outputFile);
    return run;
}

// The block the report prints for `path`, from the reference decoder.
std::string referenceBlock(const std::string& path, const std::string& name) {
    const std::string bytes = readText(path);
    return reference_report::fileBlock(std::vector<uint8_t>(bytes.begin(), bytes.end()), name,
                                       ReportSettings{});
}

class ProcessLimits : public ::testing::Test {
  protected:
    void SetUp() override {
        qvagen({"--frames", "300", "--seed", "1", "a.qva"});
        qvagen({"--frames", "200", "--broken-frame", "150", "--seed", "2", "b.qva"});
        // Its report begins with "<svg", as a chart does.
        qvagen({"--frames", "20", "--seed", "3", "<svg.qva"});
        inputs = listDir(dir.path());
    }

    void qvagen(std::vector<std::string> args) {
        args.back() = dir / args.back();
        const ProcessResult r = runProcess(QVAGEN_EXE, args);
        ASSERT_EQ(r.exitStatus, 0) << r.err;
    }

    // Back to the input files alone.
    void clearOutputs() {
        for (const std::string& name : listDir(dir.path())) {
            if (inputs.count(name) == 0) std::filesystem::remove(dir / name);
        }
    }

    std::set<std::string> inputsAnd(std::initializer_list<std::string> more) const {
        std::set<std::string> names = inputs;
        names.insert(more.begin(), more.end());
        return names;
    }

    TempDir dir;
    std::set<std::string> inputs;
};

TEST_F(ProcessLimits, DescriptorsFileSizesAndTheReportsOwnFile) {
    const std::string a = referenceBlock(dir / "a.qva", "a.qva");
    const std::string b = referenceBlock(dir / "b.qva", "b.qva");
    ASSERT_NE(b.find("BROKEN FILE"), std::string::npos);
    ASSERT_GT((a + b).size(), 4096u);
    const std::string badDescriptor = "qvabits: write error: Bad file descriptor\n";
    struct Case {
        const char* label;
        std::vector<std::string> args;
        Start start;
        std::function<void()> prepare;
        std::string out;
        std::string err;
        int status;
        std::set<std::string> files;
    };
    const Case cases[] = {
        // The chart's temporary file would be descriptor 1 and take the report.
        {"closed input and output, chart",
         {"-svg", "c.svg", "a.qva", "b.qva"},
         {.inputClosed = true, .outputClosed = true},
         {},
         "",
         badDescriptor,
         2,
         inputs},
        {"closed input and output, table",
         {"-csv", "t.csv", "a.qva", "b.qva"},
         {.inputClosed = true, .outputClosed = true},
         {},
         "",
         badDescriptor,
         2,
         inputs},
        {"closed output, nothing else",
         {"a.qva"},
         {.outputClosed = true},
         {},
         "",
         badDescriptor,
         2,
         inputs},
        {"closed input: the chart is written",
         {"-svg", "c.svg", "a.qva"},
         {.inputClosed = true},
         {},
         a,
         "",
         0,
         inputsAnd({"c.svg"})},
        {"chart and table past the file-size limit",
         {"-svg", "c.svg", "-csv", "t.csv", "a.qva", "b.qva"},
         {.fileSize = 4096},
         {},
         a + b,
         "qvabits: c.svg: cannot write chart: File too large\n"
         "qvabits: t.csv: cannot write table: File too large\n",
         2,
         inputs},
        // The report's first write takes what the limit allows, the next one fails.
        {"the report past the file-size limit",
         {"-svg", "c.svg", "a.qva", "b.qva"},
         {.outputFile = "report.txt", .fileSize = 4096},
         {},
         (a + b).substr(0, 4096),
         "qvabits: write error: File too large\n",
         2,
         inputsAnd({"report.txt"})},
        {"the chart on the report's file",
         {"-svg", "s.svg", "<svg.qva"},
         {.outputFile = "s.svg"},
         {},
         // Refused before anything is read.
         "",
         "qvabits: s.svg: cannot write chart: same file as the report\n",
         2,
         inputsAnd({"s.svg"})},
        {"the table on the report's file through a link",
         {"-csv", "l.csv", "a.qva"},
         {.outputFile = "t.csv"},
         [&] { std::filesystem::create_symlink("t.csv", dir / "l.csv"); },
         "",
         "qvabits: l.csv: cannot write table: same file as the report\n",
         2,
         inputsAnd({"l.csv", "t.csv"})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        clearOutputs();
        if (c.prepare) c.prepare();
        const Outcome r = runQvabits(dir.path(), c.args, c.start);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(listDir(dir.path()), c.files);
    }
}

// The sizes depend on the C library and the binary, so they are found here: the smallest
// address space in which the tool starts at all, and steps above it, where the run's first job,
// its pool, its threads, the chart and the table come one after another to the edge.
TEST_F(ProcessLimits, EveryAddressSpaceGivesTheWholeOutputOrSaysOutOfMemory) {
    if (kSanitized) GTEST_SKIP() << "the sanitizers reserve more address space than the limits";
    auto starts = [&](rlim_t kib) {
        const Outcome r = runQvabits(dir.path(), {"--version"}, {.addressSpaceKiB = kib});
        return r.status == 0 && r.out == "qvabits " QVABITS_VERSION "\n";
    };
    rlim_t low = 1024;
    rlim_t high = 1 << 20;
    ASSERT_FALSE(starts(low));
    ASSERT_TRUE(starts(high));
    while (high - low > 16) {
        const rlim_t middle = (low + high) / 2;
        (starts(middle) ? high : low) = middle;
    }
    std::vector<rlim_t> sizes;
    for (rlim_t step = 0; step < 24; ++step)
        sizes.push_back(high + step * 192);
    // Enough for everything but most of 256 threads' stacks.
    sizes.push_back(high + 64 * 1024);

    // -check ends with 1 here, for the broken file: the status of the whole run.
    const std::vector<std::vector<std::string>> options = {
        {},
        {"-stats"},
        {"-check"},
        {"-svg", "c.svg"},
        {"-csv", "t.csv"},
        {"-stats", "-svg", "c.svg", "-csv", "t.csv"}};
    for (const auto& option : options) {
        for (const char* threads : {"1", "256"}) {
            std::vector<std::string> args = {"-threads", threads};
            args.insert(args.end(), option.begin(), option.end());
            args.insert(args.end(), {"a.qva", "b.qva"});
            clearOutputs();
            const Outcome whole = runQvabits(dir.path(), args, {});
            ASSERT_EQ(whole.status, option == std::vector<std::string>{"-check"} ? 1 : 0);
            const std::set<std::string> written = listDir(dir.path());
            const std::string chart = readText(dir / "c.svg");
            const std::string table = readText(dir / "t.csv");
            int lastStatus = -1;
            for (rlim_t kib : sizes) {
                SCOPED_TRACE(std::to_string(kib) + " KiB, -threads " + threads + ", " +
                             std::to_string(option.size()) + " option words");
                clearOutputs();
                const Outcome r = runQvabits(dir.path(), args, {.addressSpaceKiB = kib});
                lastStatus = r.status;
                if (r.status == whole.status) {
                    EXPECT_EQ(r.err, "");
                    EXPECT_TRUE(r.out == whole.out) << r.out.size() << " of " << whole.out.size();
                    EXPECT_EQ(listDir(dir.path()), written);
                    EXPECT_TRUE(readText(dir / "c.svg") == chart);
                    EXPECT_TRUE(readText(dir / "t.csv") == table);
                } else {
                    EXPECT_EQ(r.status, 2);
                    EXPECT_EQ(r.err, "qvabits: out of memory\n");
                    // What was printed is the report's beginning, nothing else.
                    EXPECT_TRUE(whole.out.starts_with(r.out));
                    EXPECT_EQ(listDir(dir.path()), inputs);
                }
            }
            // The largest size is far above the edge.
            EXPECT_EQ(lastStatus, whole.status);
        }
    }
}

}  // namespace
