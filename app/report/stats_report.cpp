/*
 * Merges the stats of a file's runs as they are taken and writes them once, when its block ends.
 */
#include "app/report/stats_report.h"

void StatsReport::begin(const BlockFile&) {
    stats_ = SectionStats{};
}

void StatsReport::take(const TakenRun& taken) {
    stats_.merge(taken.run.stats);
}

void StatsReport::end(const BlockFile& file, const BlockEnd& end) {
    // An unrecognised file gets no begin, so stats_ may still hold an earlier file's sums.
    if (!file.recognised || (quiet_ && end.verdict == Verdict::kOk)) return;
    if (json_) {
        JsonRecord record(text_, "stats");
        stats_.appendJson(record.member(file.fileMember), file.info.sampleRate);
        record.end();
    } else {
        text_.clear();
        stats_.appendSummary(text_, file.info.sampleRate);
    }
    out_.write(text_);
}
