/*
 * Writes each block straight to the output as it arrives, keeping only a scratch string between
 * calls.
 */
#include "app/report/text_report.h"

#include "app/report/line_format.h"

void TextReport::begin(const BlockFile& file) {
    out_.write(printableName(file.name) + ":\n");
}

void writeRunLines(Output& out, std::string& scratch, const TakenRun& taken) {
    // This period began before the run, so its line must precede the run's own.
    if (taken.hasHead) {
        scratch.clear();
        taken.lines.appendPeriod(scratch, taken.head, taken.headFrameBits);
        out.write(scratch);
    }
    out.write(taken.run.report.text());
}

void TextReport::take(const TakenRun& taken) {
    writeRunLines(out_, head_, taken);
}

void TextReport::end(const BlockFile& file, const BlockEnd& end) {
    // A recognised file's name was written by begin; the others get name and reason on one line
    // here.
    if (file.recognised) {
        out_.write("\n");
    } else if (end.verdict == Verdict::kUnrecognized) {
        out_.write(printableName(file.name) + ": unrecognized format\n\n");
    } else {
        out_.write(printableName(file.name) + ": file open failed\n\n");
    }
}
