#pragma once

// The period report as text: each file's name, its period lines and broken-file line as the
// lanes wrote them, and a blank line after each file.

#include <string>

#include "app/output/output.h"
#include "app/report/report_sink.h"

// Writes a taken run's lines: the period it completes, if shown, then those the lane wrote.
// `scratch` holds the first, reused.
void writeRunLines(Output& out, std::string& scratch, const TakenRun& taken);

class TextReport : public ReportSink {
  public:
    explicit TextReport(Output& out) : out_(out) {}
    void begin(const BlockFile& file) override;
    void take(const TakenRun& run) override;
    void end(const BlockFile& file, const BlockEnd& end) override;

  private:
    Output& out_;
    std::string head_;  // the line of a period that ends within a run, reused
};
