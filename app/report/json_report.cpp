/*
 * Turns a file's events into JSON Lines: begin() writes the stream's properties, take() passes
 * each run on to be written, and end() writes the verdict. One string is reused for the records,
 * since each new JsonRecord clears it.
 */
#include "app/report/json_report.h"

#include "app/report/json_record.h"
#include "app/report/text_report.h"

#include <cmath>

void JsonReport::begin(const BlockFile& file) {
    JsonRecord record(record_, "begin");
    record.member(file.fileMember).number("version", file.info.streamVersion);
    // Whole hertz for every rate a header can give.
    const double rate = file.info.sampleRate;
    // 44100 is written as 44100, but 44100.5 keeps its decimal. A NaN fails the comparisons and
    // comes out as null; the upper bound keeps the cast in range.
    if (rate >= 0 && rate < 4.0e9 && rate == std::floor(rate)) {
        record.number("sample_rate", static_cast<uint64_t>(rate));
    } else {
        record.fixed1("sample_rate", rate);
    }
    out_.write(record.number("frames", file.info.frameCount).end());
}

void JsonReport::take(const TakenRun& taken) {
    writeRunLines(out_, record_, taken);
}

void JsonReport::end(const BlockFile& file, const BlockEnd& end) {
    JsonRecord record(record_, "end");
    record.member(file.fileMember).text("verdict", verdictName(end.verdict));
    if (end.verdict == Verdict::kUnreadable)
        record.text("reason", end.reason != nullptr ? end.reason : "file open failed");
    out_.write(record.end());
}
