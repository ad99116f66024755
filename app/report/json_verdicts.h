#pragma once

// The verdicts of "-check" as JSON Lines: one verdict record per file and the summary record.

#include <string>

#include "app/output/output.h"
#include "app/report/check_verdict.h"
#include "app/report/report_sink.h"

// {"type":"summary","files":N,"ok":N,"broken":N,"unrecognized":N,"unreadable":N} and its line
// end.
std::string jsonSummaryLine(const RunTally& tally);

// Every file's verdict record; with `quiet` only those that are not ok.
class JsonVerdicts : public ReportSink {
  public:
    JsonVerdicts(Output& out, bool quiet) : out_(out), quiet_(quiet) {}
    void end(const BlockFile& file, const BlockEnd& end) override;

  private:
    Output& out_;
    bool quiet_;
    std::string record_;  // reused
};
