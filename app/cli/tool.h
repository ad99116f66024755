#pragma once

// The whole run of the tool, as the binary does it: options, pattern expansion, the file
// pipeline, the report, chart, table and check summary, and the exit status. Tests and fuzzers
// call it in-process with files held in memory; the binary with the real file system.

#include "app/output/output.h"
#include "stream/byte_stream.h"
#include "stream/file_system.h"

struct ToolContext {
    const FileSystem& files;
    Output& out;  // the report: standard output
    Output& err;  // messages: standard error
    // Where the progress line may go; it is drawn only when this is a terminal. -1 for none.
    int progressFd = -1;
    // Whether the run lowers the process to the idle priority, as the binary does unless
    // "-priority normal" keeps the one it was started with.
    bool lowerPriority = false;
    // Standard input, which "-files0-from -" reads; null reads as a closed one.
    ByteStream* in = nullptr;
};

// Runs the tool over `argv` and returns its exit status. `out` and `err` are flushed; a failed
// write of the report is told on `err`.
int runTool(int argc, const char* const* argv, const ToolContext& context);
