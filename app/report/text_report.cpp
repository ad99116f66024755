#include "app/report/text_report.h"

#include "app/report/line_format.h"

void TextReport::begin(const BlockFile& file) {
    out_.write(printableName(file.name) + ":\n");
}

void TextReport::take(const TakenRun& taken) {
    if (taken.hasHead) {
        head_.clear();
        taken.lines.appendPeriod(head_, taken.head, taken.headFrameBits);
        out_.write(head_);
    }
    out_.write(taken.run.report.text());
}

void TextReport::end(const BlockFile& file, const BlockEnd& end) {
    if (file.recognised) {
        out_.write("\n");
    } else if (end.verdict == Verdict::kUnrecognized) {
        out_.write(printableName(file.name) + ": unrecognized format\n\n");
    } else {
        out_.write(printableName(file.name) + ": file open failed\n\n");
    }
}
