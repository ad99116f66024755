// Random command lines over random trees in a memory file system, through the tool's public
// entry: the argument pass, the patterns and the walk must hold up; the run is the same on one
// lane and (for a share of the inputs) on two; and in a plain report every block headed by a file's
// path is the reference decoder's report of that file alone.

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "app/cli/options.h"
#include "fuzz/fuzz_support.h"
#include "stream/memory_file_system.h"
#include "tests/reference_report.h"
#include "tests/tool_runner.h"
#include "tools/writer/random_frames_v6.h"
#include "tools/writer/random_frames_v7.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The files a tree is made of, written once per process: short streams of both generations, a
// broken one, and bytes of no stream.
const std::vector<Bytes>& contents() {
    static const std::vector<Bytes> made = [] {
        std::vector<Bytes> files;
        qvawriter::StreamFileV7Options v7;
        v7.frames = 3;
        v7.kbps = 64;
        v7.seed = 1;
        files.push_back(qvawriter::makeStreamFileV7(v7));
        v7.brokenFrame = 2;
        v7.seed = 2;
        files.push_back(qvawriter::makeStreamFileV7(v7));
        qvawriter::StreamFileV6Options v6;
        v6.version = 6;
        v6.frames = 2;
        v6.kbps = 96;
        v6.seed = 3;
        files.push_back(qvawriter::makeStreamFileV6(v6));
        files.push_back(Bytes{'n', 'o', 't', ' ', 'a', ' ', 's', 't', 'r', 'e', 'a', 'm'});
        return files;
    }();
    return made;
}

// Names and pieces of paths the tree and the command line draw from.
const char* const kNames[] = {"a.qva", "b.qva", "c", "sub", "deep",   ".hidden.qva", "x y.qva",
                              "*.qva", "?.qva", "-", "--",  "-a.qva", "\xFF.qva",    ""};
const char* const kWords[] = {"-min",
                              "-max",
                              "-minbr",
                              "-maxbr",
                              "-time",
                              "-check",
                              "-stats",
                              "-r",
                              "-threads",
                              "-files0-from",
                              "--",
                              "-",
                              "-q",
                              "-json",
                              "-priority",
                              "normal",
                              "0",
                              "1",
                              "500",
                              "-5",
                              "abc",
                              "4294967295",
                              "99999999999999999999",
                              "*",
                              "*.qva",
                              "sub",
                              "sub/*.qva",
                              "./a.qva",
                              "sub/deep",
                              "a.qva",
                              "b.qva",
                              "list",
                              "-h",
                              "--version"};

class Input {
  public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool empty() const { return at_ >= size_; }
    uint8_t next() { return at_ < size_ ? data_[at_++] : 0; }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

template <size_t N>
const char* pick(const char* const (&table)[N], uint8_t byte) {
    return table[byte % N];
}

[[noreturn]] void fail(const char* what, const std::string& text) {
    fprintf(stderr, "fuzz check failed: %s\n", what);
    fwrite(text.data(), 1, text.size(), stderr);
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    // The tree: up to eight entries, each a file of one of the contents, a directory, a link or
    // a file that cannot be opened, at a path of up to three pieces.
    MemoryFileSystem files;
    std::map<std::string, const Bytes*> streams;
    std::vector<std::string> paths;
    const unsigned entries = in.next() % 9;
    for (unsigned i = 0; i < entries; ++i) {
        const uint8_t kind = in.next();
        std::string path = pick(kNames, in.next());
        for (uint8_t depth = in.next() % 3; depth > 0; --depth)
            path = std::string(pick(kNames, in.next())) + "/" + path;
        if (path.empty() || path.back() == '/' || path.front() == '/') continue;
        // Each path names one entry: none stands where another is, or is its directory.
        bool taken = false;
        for (const std::string& other : paths) {
            taken = taken || other == path || other.starts_with(path + "/") ||
                    path.starts_with(other + "/");
        }
        if (taken) continue;
        paths.push_back(path);
        switch (kind % 5) {
            case 0:
            case 1: {
                const Bytes& bytes = contents()[in.next() % contents().size()];
                files.addFile(path, bytes);
                streams[path] = &bytes;
                break;
            }
            case 2:
                files.addDirectory(path);
                break;
            case 3:
                files.addLink(path, pick(kNames, in.next()));
                break;
            default:
                files.addFile(path, contents()[0]);
                files.refuseOpen(path);
                break;
        }
    }
    std::vector<std::string> args;
    const unsigned words = in.next() % 12;
    for (unsigned i = 0; i < words && !in.empty(); ++i)
        args.push_back(pick(kWords, in.next()));
    // Every lane count is one or two: a run on every CPU would make most of the time here.
    for (size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "-threads") args[i + 1] = "1";
    }
    std::vector<std::string> one = args;
    one.insert(one.begin(), {"-threads", "1"});
    std::vector<std::string> two = args;
    two.insert(two.begin(), {"-threads", "2"});
    // The walk may change a memory file system's state; each run gets its own copy.
    MemoryFileSystem filesTwo = files;
    const std::string list = "a.qva";
    MemoryByteStream inOne(reinterpret_cast<const uint8_t*>(list.data()), list.size());
    MemoryByteStream inTwo(reinterpret_cast<const uint8_t*>(list.data()), list.size());
    const tool_runner::ToolResult r1 = tool_runner::runTool(files, one, &inOne);
    if (r1.status < 0 || r1.status > 2) fail("exit status", r1.out + r1.err);
    // A second lane's thread costs more than the rest of the input: one input in eight.
    if (fuzz_support::severalWorkersRun(data, size)) {
        const tool_runner::ToolResult r2 = tool_runner::runTool(filesTwo, two, &inTwo);
        if (r1.status != r2.status || r1.out != r2.out || r1.err != r2.err)
            fail("one lane and two differ",
                 r1.out + "----\n" + r2.out + r1.err + "----\n" + r2.err);
    }

    // A plain report: each block that a file's path heads is that file's report alone.
    std::vector<const char*> argv = {"qvabits"};
    for (const std::string& a : one)
        argv.push_back(a.c_str());
    const ReportSettings settings =
        readCommandLine(static_cast<int>(argv.size()), argv.data()).settings;
    for (const std::string& a : args) {
        if (a == "-check" || a == "-stats" || a == "-q" || a == "-json" || a == "-h" ||
            a == "--version") {
            return 0;
        }
    }
    for (const auto& [path, bytes] : streams) {
        const std::string heading = "\n" + path + ":\n";
        const std::string text = "\n" + r1.out;
        for (size_t at = text.find(heading); at != std::string::npos;
             at = text.find(heading, at + 1)) {
            const std::string block = reference_report::fileBlock(*bytes, path, settings);
            if (text.compare(at + 1, block.size(), block) != 0)
                fail(("block of " + path + " differs from the file alone").c_str(), r1.out);
        }
    }
    return 0;
}
