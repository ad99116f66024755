/*
 * Writes one JSON record per file verdict, and a summary record from the run's tallies. A broken
 * file also gets its frame and time, an unreadable one its reason.
 */
#include "app/report/json_verdicts.h"

#include "app/report/json_record.h"

std::string jsonSummaryLine(const RunTally& t) {
    std::string line;
    // The temporary record writes straight into line, so the reference end() returns can be
    // ignored.
    JsonRecord(line, "summary")
        .number("files", t.files)
        .number("ok", t.ok)
        .number("broken", t.broken)
        .number("unrecognized", t.unrecognized)
        .number("unreadable", t.unreadable)
        .end();
    return line;
}

void JsonVerdicts::end(const BlockFile& file, const BlockEnd& end) {
    if (quiet_ && end.verdict == Verdict::kOk) return;
    JsonRecord record(record_, "verdict");
    record.member(file.fileMember)
        .text("verdict", verdictName(end.verdict))
        .number("frames", file.recognised ? file.info.frameCount : 0);
    if (end.verdict == Verdict::kBroken) {
        const uint32_t frame = end.brokenFrame;
        // Broken frames count from 1 but times from frame 0: at 48000 Hz, frame 3 starts at 48 ms.
        record.number("broken_frame", frame)
            .number("broken_at_ms", frame == 0 ? 0 : frameTimeMs(frame - 1, file.info.sampleRate));
    }
    if (end.verdict == Verdict::kUnreadable)
        record.text("reason", end.reason != nullptr ? end.reason : "file open failed");
    out_.write(record.end());
}
