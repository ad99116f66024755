#pragma once

// The run the binary does, in this process: runTool over files held in memory (or the real
// file system), standard output and error caught in strings; and the file pipeline alone, for
// tests that watch every period through a listener.

#include <memory>
#include <string>
#include <vector>

#include "app/cli/tool.h"
#include "app/run/file_pipeline.h"
#include "app/run/work_pipeline.h"
#include "stream/memory_file_system.h"

namespace tool_runner {

struct ToolResult {
    int status = -1;
    std::string out;
    std::string err;
};

// runTool over `args` (without the program name) with the files of `files`, and `in` as
// standard input (null: a closed one).
inline ToolResult runTool(const FileSystem& files, const std::vector<std::string>& args,
                          ByteStream* in = nullptr) {
    std::vector<const char*> argv = {"qvabits"};
    for (const std::string& arg : args)
        argv.push_back(arg.c_str());
    argv.push_back(nullptr);
    ToolResult result;
    // On the heap: each holds its whole buffer.
    const auto out = std::make_unique<Output>(&result.out);
    const auto err = std::make_unique<Output>(&result.err);
    const ToolContext context{files, *out, *err, -1, false, in};
    result.status = ::runTool(static_cast<int>(argv.size() - 1), argv.data(), context);
    return result;
}

// What the tool prints for `bytes` as the only file, named `name`, after `options`.
inline std::string reportOf(const std::vector<uint8_t>& bytes, const std::string& name,
                            std::vector<std::string> options = {}) {
    MemoryFileSystem files;
    files.addFile(name, bytes);
    options.push_back(name);
    return runTool(files, options).out;
}

// Hands every file the same listener.
class SameListener : public FileListener {
  public:
    explicit SameListener(ReportListener* periods) : periods_(periods) {}
    ReportListener* beginFile(const char*, const StreamInfo&) override { return periods_; }

  private:
    ReportListener* periods_;
};

// The report of `entries` through the file pipeline with `workers` workers, `listener` told
// about every recognised file.
inline std::string pipelineReport(const FileSystem& files, const std::vector<FileEntry>& entries,
                                  const ReportSettings& settings, FileListener* listener,
                                  unsigned workers = 1) {
    std::string text;
    const auto out = std::make_unique<Output>(&text);
    FileListSource source(entries);
    const RunOptions options;
    FilePipeline pipeline(files, source, settings, options, *out, listener, nullptr);
    runPipeline(pipeline, workers);
    out->flush();
    return text;
}

// The same for one file, `bytes` named `name`, its periods told to `periods`.
inline std::string pipelineReport(const std::vector<uint8_t>& bytes, const std::string& name,
                                  const ReportSettings& settings, ReportListener* periods,
                                  unsigned workers = 1) {
    MemoryFileSystem files;
    files.addFile(name, bytes);
    SameListener listener(periods);
    return pipelineReport(files, {{name, name}}, settings, &listener, workers);
}

}  // namespace tool_runner
