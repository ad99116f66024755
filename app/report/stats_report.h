#pragma once

// The "-stats" summary of every recognised file, after its verdict or report lines.

#include <string>

#include "app/output/output.h"
#include "app/report/report_sink.h"
#include "app/report/section_stats.h"

class StatsReport : public ReportSink {
  public:
    // With `quiet` only for the files that are not ok; with `json` as a JSON record.
    StatsReport(Output& out, bool quiet, bool json) : out_(out), quiet_(quiet), json_(json) {}
    void begin(const BlockFile& file) override;
    void take(const TakenRun& run) override;
    void end(const BlockFile& file, const BlockEnd& end) override;

  private:
    Output& out_;
    bool quiet_;
    bool json_;
    SectionStats stats_;
    std::string text_;
};
