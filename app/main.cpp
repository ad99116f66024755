#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "app/bitrate_chart.h"
#include "app/file_driver.h"
#include "app/line_format.h"
#include "app/options.h"
#include "app/output.h"
#include "app/pattern.h"
#include "app/priority.h"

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
    const ReportSettings settings = parseOptions(argc, argv, &chartOptions);
    // The chart's target is judged before any file is read; a refusal is told after the report.
    std::optional<ChartFile> chart;
    if (chartOptions.wanted) {
        chart.emplace(
            chartOptions.path.c_str(),
            RateBand{chartOptions.minRateGiven, chartOptions.maxRateGiven,
                     static_cast<double>(settings.minRate), static_cast<double>(settings.maxRate)});
    }
    lowerPriorityToIdle();
    for (int i = 1; i < argc && !out.failed(); ++i) {
        if (!isPatternArgument(argv, i)) continue;
        expandPattern(argv[i], [&](const std::string& path, const std::string& name) {
            if (chart) {
                processFile(path, name, settings, out, *chart);
            } else {
                processFile(path, name, settings, out);
            }
            // Each file's block leaves in one write where it fits the buffer, so the output of
            // parallel runs into one file interleaves by whole blocks, and larger ones by lines.
            return out.flush();
        });
    }
    // The image covers every file, so it is renamed into place once the report is complete;
    // after a failed write of the report it is dropped with its temporary file.
    int status = 0;
    if (chart && !out.failed() && !chart->finish()) {
        out.write(printableName(chartOptions.path) + ": cannot write chart: " + chart->reason() +
                  "\n\n");
        status = 2;
    }
    chart.reset();
    return finish(out, status);
}
