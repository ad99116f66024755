#pragma once

// A file listener (the chart, or a test watching the periods) fed by a file's block: every
// complete period in order, printed or filtered out, and the broken frame.

#include "app/report/report.h"
#include "app/report/report_sink.h"

class ListenerSink : public ReportSink {
  public:
    explicit ListenerSink(FileListener& listener) : listener_(listener) {}
    void begin(const BlockFile& file) override;
    void take(const TakenRun& run) override;

  private:
    FileListener& listener_;
    ReportListener* periods_ = nullptr;  // the file's, null for none
};
