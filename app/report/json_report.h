#pragma once

// The period report as JSON Lines: for each file a begin record (a recognised file), its
// period and broken records as the lanes wrote them, and an end record with the verdict.

#include <string>

#include "app/output/output.h"
#include "app/report/report_sink.h"

class JsonReport : public ReportSink {
  public:
    explicit JsonReport(Output& out) : out_(out) {}
    void begin(const BlockFile& file) override;
    void take(const TakenRun& run) override;
    void end(const BlockFile& file, const BlockEnd& end) override;

  private:
    Output& out_;
    std::string record_;  // reused
};
