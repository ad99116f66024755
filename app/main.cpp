#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "app/bitrate_chart.h"
#include "app/file_driver.h"
#include "app/file_pipeline.h"
#include "app/frame_table.h"
#include "app/line_format.h"
#include "app/options.h"
#include "app/output.h"
#include "app/pattern.h"
#include "app/priority.h"
#include "app/progress.h"

namespace {

// Every ending of a run passes here. Status 2 means that output the user asked for is missing:
// a failed write says why on standard error, a closed pipe ends the run quietly.
int finish(Output& out, int status) {
    if (out.flush()) return status;
    if (out.error() != EPIPE) fprintf(stderr, "qvabits: write error: %s\n", strerror(out.error()));
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    static Output out(STDOUT_FILENO);
    if (const int status = helpOrVersion(argc, argv, out); status >= 0) {
        return finish(out, status);
    }
    if (argc < 2) {
        out.write(usageText);
        return finish(out, 0);
    }
    ChartOptions chartOptions;
    RunOptions runOptions;
    const ReportSettings settings = parseOptions(argc, argv, &chartOptions, &runOptions);
    // The chart's target is judged before any file is read; a refusal is told after the report.
    std::optional<ChartFile> chart;
    if (chartOptions.wanted) {
        chart.emplace(
            chartOptions.path.c_str(),
            RateBand{chartOptions.minRateGiven, chartOptions.maxRateGiven,
                     static_cast<double>(settings.minRate), static_cast<double>(settings.maxRate)});
    }
    // So is the table's, which may not land on the chart.
    std::optional<FrameTableFile> table;
    if (runOptions.csvWanted) {
        table.emplace(runOptions.csvPath.c_str(),
                      chartOptions.wanted ? chartOptions.path.c_str() : nullptr);
    }
    lowerPriorityToIdle();
    // After the chart, whose cleanup on a signal the progress line's own clearing passes on to.
    Progress progress(STDERR_FILENO);
    if (progress.sharesTerminal(STDOUT_FILENO))
        out.beforeSend(Progress::clearBeforeWrite, &progress);
    std::vector<FileEntry> files;
    for (int i = 1; i < argc; ++i) {
        if (!isPatternArgument(argv, i)) continue;
        expandPattern(argv[i], [&](const std::string& path, const std::string& name) {
            files.push_back({path, name});
            progress.addFile(path);
        });
    }
    // A refused table asks for no section counting.
    FilePipeline pipeline(files, settings, runOptions, out, chart ? &*chart : nullptr,
                          table && !table->failed() ? &*table : nullptr);
    if (progress.active()) pipeline.showProgress(&progress);
    runPipeline(pipeline, workerCount(runOptions.threads));
    progress.end();
    out.beforeSend(nullptr, nullptr);
    int status = 0;
    if (runOptions.check && !out.failed()) {
        const RunTally& t = pipeline.tally();
        char line[128];
        snprintf(line, sizeof line, "%u files: %u ok, %u broken, %u unrecognized, %u unreadable\n",
                 t.files, t.ok, t.broken, t.unrecognized, t.unreadable);
        out.write(line);
        if (t.files == 0 || t.ok != t.files) status = 1;
    }
    // The image covers every file, so it is renamed into place once the report is complete;
    // after a failed write of the report it is dropped with its temporary file.
    if (chart && !out.failed() && !chart->finish()) {
        out.write(printableName(chartOptions.path) + ": cannot write chart: " + chart->reason() +
                  "\n\n");
        status = 2;
    }
    chart.reset();
    // The table's message comes after the chart's, whatever the order of the options.
    if (table && !out.failed() && !table->finish()) {
        out.write(printableName(runOptions.csvPath) + ": cannot write table: " + table->reason() +
                  "\n\n");
        status = 2;
    }
    table.reset();
    return finish(out, status);
}
