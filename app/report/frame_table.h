#pragma once

// The "-csv" frame table as a file: judged and begun before any input is read, the rows added
// in report order through a small buffer, and renamed into place at the end like the chart.

#include <cstddef>
#include <cstdint>
#include <string>

#include "app/output/output_target.h"
#include "app/report/report_sink.h"

// Whether an existing table target begins with the table's header line.
bool looksLikeFrameTable(const char* head, size_t length);

// Whether two targets name the same file: the same device and inode when both exist, else
// the same path once the directories and links are resolved.
bool sameTarget(const char* a, const char* b);

// Takes every counted frame's row in report order, each after its file's field.
class FrameTableFile : public ReportSink {
  public:
    // Judges `path` and writes the header line. `chartPath` (null without a chart) names the
    // chart's target; a table that would land on it is refused, and so is one on `report`, the
    // file standard output writes into.
    FrameTableFile(const char* path, const char* chartPath, FileIdentity report = {});

    void begin(const BlockFile& file) override;
    void take(const TakenRun& run) override;
    // False once the target was refused or a write failed; rows sent then are dropped.
    bool failed() const { return reason() != nullptr; }
    // Writes what is buffered and renames the table into place. False with reason() set.
    bool finish();
    // The short reason for a refused target, or the system's text for a failure.
    const char* reason() const { return refusal_ != nullptr ? refusal_ : target_.reason(); }

  private:
    bool flush();
    void add(const char* text, size_t size);

    std::string field_;  // the file's path as a table field
    OutputTarget target_;
    const char* refusal_ = nullptr;
    bool opened_ = false;
    size_t used_ = 0;
    // Rows leave in writes of this size, so the file costs a system call per few hundred rows.
    char buffer_[1 << 18];
};
