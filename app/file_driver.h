#pragma once

#include <memory>
#include <string>

#include "app/output/output.h"
#include "app/report/report.h"
#include "stream/byte_stream.h"
#include "stream/stream_header.h"

// Counts every frame of a recognised file on the calling thread and prints its report. Stops
// early when `out` fails.
void reportBitUsage(ByteStream& stream, const StreamInfo& info, const ReportSettings& settings,
                    Output& out, ReportListener* listener = nullptr);

// Opens `path` for reading as a stream; null when it cannot be opened. Opening never blocks,
// so a named pipe cannot hang the tool.
std::unique_ptr<ByteStream> openFileStream(const std::string& path);

// Reads the header of an open stream and prints the file's block: "unrecognized format",
// or the heading, the report and a closing empty line. The name is printed with its control
// bytes as '?'. 0 when reported, 1 when refused.
int processStream(ByteStream& stream, const char* name, const ReportSettings& settings, Output& out,
                  ReportListener* listener = nullptr);

// Opens `path` and reports it under `name`. Opening never blocks, so a named pipe cannot
// hang the tool. 0 done, 1 failed (nothing is tried once `out` has failed).
int processFile(const std::string& path, const std::string& name, const ReportSettings& settings,
                Output& out, ReportListener* listener = nullptr);

// The same, with a listener chosen per file by `files`.
int processStream(ByteStream& stream, const char* name, const ReportSettings& settings, Output& out,
                  FileListener& files);
int processFile(const std::string& path, const std::string& name, const ReportSettings& settings,
                Output& out, FileListener& files);
