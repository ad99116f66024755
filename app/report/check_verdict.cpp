/*
 * Turns a file's verdict and the run's tally into the lines a check prints. CheckVerdicts::end()
 * picks the wording by verdict and hands ok and broken files to checkVerdictLine(); the summary is
 * built separately, from the counts alone.
 */
#include "app/report/check_verdict.h"

#include <cstdio>

#include "app/report/line_format.h"
#include "app/report/report.h"

std::string checkVerdictLine(std::string_view name, bool broken, uint32_t brokenFrame,
                             uint32_t announcedFrames, double sampleRate) {
    std::string line(name);
    if (!broken) return line + ": ok\n";
    if (brokenFrame == 0) return line + ": broken at 00:00.0000 (no frame)\n";
    char clock[kClockChars];
    // Frame numbers count from 1, so the time is where the broken frame starts: frame 1 passes 0,
    // frame 101 passes 100. The return for 0 above keeps this subtraction from wrapping.
    const char* clockEnd = appendClock(clock, frameTimeMs(brokenFrame - 1, sampleRate));
    char tail[48];
    snprintf(tail, sizeof tail, " (frame %u of %u)\n", brokenFrame, announcedFrames);
    return line + ": broken at " + std::string(clock, static_cast<size_t>(clockEnd - clock)) + tail;
}

std::string checkSummaryLine(const RunTally& t) {
    char line[128];
    snprintf(line, sizeof line, "%u %s: %u ok, %u broken, %u unrecognized, %u unreadable\n",
             t.files, t.files == 1 ? "file" : "files", t.ok, t.broken, t.unrecognized,
             t.unreadable);
    return line;
}

void CheckVerdicts::end(const BlockFile& file, const BlockEnd& end) {
    if (quiet_ && end.verdict == Verdict::kOk) return;
    const std::string name = printableName(file.path);
    switch (end.verdict) {
        case Verdict::kUnreadable:
            out_.write(name + ": file open failed\n");
            break;
        case Verdict::kUnrecognized:
            out_.write(name + ": unrecognized format\n");
            break;
        // Ok and broken end here, the two verdicts whose file.info describes a recognised stream.
        default:
            out_.write(checkVerdictLine(name, end.verdict == Verdict::kBroken, end.brokenFrame,
                                        file.info.frameCount, file.info.sampleRate));
            break;
    }
}
