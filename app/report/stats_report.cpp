#include "app/report/stats_report.h"

void StatsReport::begin(const BlockFile&) {
    stats_ = SectionStats{};
}

void StatsReport::take(const TakenRun& taken) {
    stats_.merge(taken.run.stats);
}

void StatsReport::end(const BlockFile& file, const BlockEnd& end) {
    if (!file.recognised || (quiet_ && end.verdict == Verdict::kOk)) return;
    text_.clear();
    stats_.appendSummary(text_, file.info.sampleRate);
    out_.write(text_);
}
