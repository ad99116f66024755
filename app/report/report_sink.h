#pragma once

// What a file's block tells the run's outputs (the text report or its JSON records, the check
// verdicts, the stats, the table and the chart), file by file in report order.

#include <cstdint>
#include <string>

#include "app/report/report.h"
#include "stream/stream_header.h"

enum class Verdict : uint8_t { kOk, kBroken, kUnrecognized, kUnreadable };

// "ok", "broken", "unrecognized" or "unreadable".
inline const char* verdictName(Verdict verdict) {
    static const char* const names[] = {"ok", "broken", "unrecognized", "unreadable"};
    return names[static_cast<unsigned>(verdict)];
}

// The file a block reports.
struct BlockFile {
    std::string path;        // opens it from the current directory; the name check lines show
    std::string name;        // the name the report shows
    std::string fileMember;  // with JSON records: the member naming the file as the lines do
    bool recognised = false;
    StreamInfo info{};  // the header, for a recognised file
};

// A run of counted frames as the block takes it, after the frames taken before it.
struct TakenRun {
    const PeriodLines& lines;
    const CountedRun& run;
    // The period begun before the run that ends within it, completed by the block; its line
    // is for the sinks to write, with `headFrameBits` its last frame's bits.
    bool hasHead = false;
    PeriodRecord head;
    uint32_t headFrameBits = 0;
};

// How a file's block ends.
struct BlockEnd {
    Verdict verdict = Verdict::kOk;
    uint32_t brokenFrame = 0;  // counted from 1; 0 for none decoded
    // Why an unreadable file could not be read: the system's text, or null for the report's
    // own ("file open failed").
    const char* reason = nullptr;
};

class ReportSink {
  public:
    virtual ~ReportSink() = default;
    // A recognised file's block begins.
    virtual void begin(const BlockFile& file) { (void)file; }
    // Its next run of counted frames, the first run from the file's first frame on; none after
    // a broken frame.
    virtual void take(const TakenRun& run) { (void)run; }
    // Every file's block ends, recognised or not.
    virtual void end(const BlockFile& file, const BlockEnd& end) {
        (void)file;
        (void)end;
    }
};
