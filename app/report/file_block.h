#pragma once

// One file's block of the run's output, assembled in report order from what the lanes made:
// it begins with what opening the file found, takes the file's counted runs in order and ends
// with its verdict. It keeps the run's tally, joins the periods the runs share, and feeds
// every output the command line asked for through one interface.

#include <optional>
#include <string>

#include "app/output/output.h"
#include "app/report/check_verdict.h"
#include "app/report/frame_table.h"
#include "app/report/json_report.h"
#include "app/report/json_verdicts.h"
#include "app/report/listener_sink.h"
#include "app/report/report.h"
#include "app/report/report_sink.h"
#include "app/report/stats_report.h"
#include "app/report/text_report.h"
#include "app/settings/settings.h"
#include "stream/stream_header.h"

// What the lane that opened a file found.
enum class FileOutcome : uint8_t {
    kNothing,
    kOpenFailed,
    kUnrecognized,
    kNoFrame,
    kFrames,
    kEmptyName,
    kMissing,  // a name given literally that does not exist
    kNoMatch,  // a pattern that matched nothing
};

class FileBlock {
  public:
    // `listener` (the chart) and `table` are null when not asked for.
    FileBlock(const ReportSettings& settings, const RunOptions& options, Output& out,
              FileListener* listener, ReportSink* table);

    // How the lanes write a file's lines, and whether they keep its periods and sections.
    LineForm lineForm() const { return lineForm_; }
    bool keepsPeriods() const { return listener_.has_value(); }
    bool keepsRows() const { return table_ != nullptr; }
    // The lines of a file named `name` in the report (its name matters to JSON records only).
    PeriodLines linesFor(const StreamInfo& info, const std::string& name) const;
    // The member naming a file in JSON records as this run's lines name it ("file":... or
    // "file_bytes":...); empty without JSON.
    std::string fileMember(const std::string& path, const std::string& name) const;

    // Where messages about the names themselves go (an empty listed name); null for nowhere.
    void tellNames(Output* err) { err_ = err; }

    // A file's block begins with what opening it found (`error`: the errno of a failed
    // look-up or open, 0 when unknown); one that was not opened or not recognised ends here
    // too.
    void begin(const std::string& path, const std::string& name, FileOutcome outcome,
               const StreamInfo& info, int error = 0);
    // The check summary in this run's form.
    std::string summary() const;

    // Whether the block takes counted runs: a recognised file before its broken frame.
    bool takesRuns() const { return open_ && !ended_; }
    // The file's next counted run, made with linesFor(); ignored unless takesRuns().
    void take(const CountedRun& run);
    // The file's last job is delivered.
    void end();

    const RunTally& tally() const { return tally_; }

  private:
    void endBlock(const BlockEnd& end);
    void tell(const std::string& name, const char* reason);

    const ReportSettings& settings_;
    Output& out_;
    Output* err_ = nullptr;
    const LineForm lineForm_;
    ReportSink* const table_;
    const bool check_;
    const bool json_;
    std::optional<TextReport> text_;
    std::optional<JsonReport> jsonReport_;
    std::optional<CheckVerdicts> verdicts_;
    std::optional<JsonVerdicts> jsonVerdicts_;
    std::optional<StatsReport> stats_;
    std::optional<ListenerSink> listener_;
    // In the order their text follows within a block.
    ReportSink* sinks_[5] = {};
    unsigned sinkCount_ = 0;
    RunTally tally_;

    // The file in progress.
    BlockFile file_;
    PeriodLines lines_;
    bool open_ = false;
    bool ended_ = false;  // its broken frame was taken
    uint32_t brokenFrame_ = 0;
    // The period begun before the next run: where it begins and the bits it has so far. Summed
    // run by run, so a period may hold more bits than a 32-bit count.
    uint32_t lastFrames_ = 0;
    uint64_t periodBits_ = 0;
};
