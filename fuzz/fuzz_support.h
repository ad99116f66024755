#pragma once

// The run that ships over files cut from the fuzzer's bytes, all named in one run: with one
// worker through the file pipeline and, for a share of the inputs, with several through the
// whole tool, each file's block must be the reference decoder's report of that file, have one
// of the tool's shapes, hold at most one broken line, and no period may hold more bits than its
// file has, so no frame was counted from data past its end or from a neighbour.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "stream/memory_file_system.h"
#include "tests/output_shape.h"
#include "tests/reference_report.h"
#include "tests/tool_runner.h"

namespace fuzz_support {

using Bytes = std::vector<uint8_t>;

class BitTally : public ReportListener {
  public:
    void period(uint32_t, uint32_t, double, uint64_t bits) override { total += bits; }
    void broken(uint32_t, uint32_t) override { ++brokenLines; }
    uint64_t total = 0;
    int brokenLines = 0;
};

// A tally of its own for every file, by name.
class Tallies : public FileListener {
  public:
    ReportListener* beginFile(const char* name, const StreamInfo&) override {
        return &byName[name];
    }
    std::map<std::string, BitTally> byName;
};

[[noreturn]] inline void fail(const char* what, const std::string& output) {
    fprintf(stderr, "fuzz check failed: %s\n", what);
    fwrite(output.data(), 1, output.size(), stderr);
    abort();
}

// The files of one run: the whole input, its two halves, and the prefix whose length its last
// two bytes choose, so that files of every kind stand next to each other.
inline std::vector<Bytes> cutFiles(const uint8_t* data, size_t size) {
    const size_t half = size / 2;
    const size_t prefix =
        size < 2 ? 0 : (size_t{data[size - 2]} << 8 | data[size - 1]) % (size + 1);
    return {Bytes(data, data + size), Bytes(data, data + half), Bytes(data + half, data + size),
            Bytes(data, data + prefix)};
}

// Whether the input is one of the share that also runs on several lanes.
inline bool severalWorkersRun(const uint8_t* data, size_t size) {
    uint32_t hash = 2166136261u;
    for (size_t i = 0; i < size; ++i)
        hash = (hash ^ data[i]) * 16777619u;
    return hash % 8 == 0;
}

// The command line's options for `settings`.
inline std::vector<std::string> optionsFor(const ReportSettings& settings) {
    return {"-min",   std::to_string(settings.minBits), "-max",   std::to_string(settings.maxBits),
            "-minbr", std::to_string(settings.minRate), "-maxbr", std::to_string(settings.maxRate),
            "-time",  std::to_string(settings.periodMs)};
}

inline void runFiles(const uint8_t* data, size_t size, const ReportSettings& settings) {
    const std::vector<Bytes> pieces = cutFiles(data, size);
    MemoryFileSystem files;
    std::vector<FileEntry> entries;
    std::vector<std::string> args = optionsFor(settings);
    args.insert(args.end(), {"-threads", "3"});
    std::string expected;
    for (size_t i = 0; i < pieces.size(); ++i) {
        const std::string name = "f" + std::to_string(i) + ".qva";
        files.addFile(name, pieces[i]);
        entries.push_back({name, name});
        args.push_back(name);
        const std::string block = reference_report::fileBlock(pieces[i], name, settings);
        if (!output_shape::isValidBlock(block, name)) fail("output shape", block);
        expected += block;
    }

    Tallies tallies;
    const std::string text = tool_runner::pipelineReport(files, entries, settings, &tallies, 1);
    if (text != expected) {
        fwrite(expected.data(), 1, expected.size(), stderr);
        fail("one worker: report differs from the reference decoder's", text);
    }
    for (size_t i = 0; i < pieces.size(); ++i) {
        const BitTally& tally = tallies.byName[entries[i].name];
        if (tally.brokenLines > 1) fail("more than one broken frame", text);
        if (tally.total > uint64_t{pieces[i].size()} * 8)
            fail("periods hold more bits than the file", text);
    }

    // The whole tool on several lanes starts and joins threads, which costs far more than
    // the counting of a few KiB: it runs on one input in eight, chosen by the input's bytes so
    // that a reproducer runs it again.
    if (!severalWorkersRun(data, size)) return;
    const tool_runner::ToolResult many = tool_runner::runTool(files, args);
    if (many.out != expected || many.status != 0 || !many.err.empty()) {
        fwrite(expected.data(), 1, expected.size(), stderr);
        fail("several workers: report differs from the reference decoder's", many.out + many.err);
    }
}

}  // namespace fuzz_support
