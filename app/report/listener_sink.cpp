/*
 * Replays each run's periods to the listener that begin() obtained for the file; when that is
 * null, its runs are skipped.
 */
#include "app/report/listener_sink.h"

void ListenerSink::begin(const BlockFile& file) {
    periods_ = listener_.beginFile(file.name.c_str(), file.info);
}

void ListenerSink::take(const TakenRun& taken) {
    if (periods_ == nullptr) return;
    // The head period started before this run, so it goes ahead of the run's own periods to keep
    // frame order.
    if (taken.hasHead) {
        const PeriodRecord& p = taken.head;
        periods_->period(p.startFrame, p.endFrame, p.rate, p.bits);
    }
    const ReportPiece& piece = taken.run.report;
    for (const PeriodRecord& p : piece.periods())
        periods_->period(p.startFrame, p.endFrame, p.rate, p.bits);
    if (piece.broken()) {
        const uint32_t frame = piece.brokenFrame();
        periods_->broken(frame == 0 ? 0 : frame - 1, frame);
    }
}
