#pragma once

// The verdicts of "-check": one line per file, as it was opened, and the summary of the run.

#include <cstdint>
#include <string>
#include <string_view>

#include "app/output/output.h"
#include "app/report/report_sink.h"

// What the run found, for the check summary and the exit status.
struct RunTally {
    uint32_t files = 0;
    uint32_t ok = 0;
    uint32_t broken = 0;
    uint32_t unrecognized = 0;
    uint32_t unreadable = 0;
    uint32_t unmatched = 0;  // patterns that matched no file: no files, but no pass either
};

// "<name>: ok", or "<name>: broken at mm:ss.mmmm (frame N of M)" for a broken frame N of M
// announced, "(no frame)" for none decoded; with its line end. `name` is printable already.
std::string checkVerdictLine(std::string_view name, bool broken, uint32_t brokenFrame,
                             uint32_t announcedFrames, double sampleRate);

// "N files: N ok, N broken, N unrecognized, N unreadable" with its line end; "1 file: " for one.
std::string checkSummaryLine(const RunTally& tally);

// The exit status the verdicts give: 0 when every file is ok, 1 for any other, none at all or a
// pattern that matched none.
inline int checkStatus(const RunTally& tally) {
    return tally.files == 0 || tally.ok != tally.files || tally.unmatched != 0 ? 1 : 0;
}

// Every file's verdict line; with `quiet` only those that are not ok.
class CheckVerdicts : public ReportSink {
  public:
    CheckVerdicts(Output& out, bool quiet) : out_(out), quiet_(quiet) {}
    void end(const BlockFile& file, const BlockEnd& end) override;

  private:
    Output& out_;
    bool quiet_;
};
