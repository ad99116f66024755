#include <cstdio>
#include <optional>
#include <string>

#include "app/bitrate_chart.h"
#include "app/file_driver.h"
#include "app/options.h"
#include "app/pattern.h"
#include "app/priority.h"

int main(int argc, char** argv) {
    static char outputBuffer[1 << 16];
    setvbuf(stdout, outputBuffer, _IOFBF, sizeof outputBuffer);
    if (const int status = helpOrVersion(argc, argv, stdout); status >= 0) {
        fflush(stdout);
        return status;
    }
    if (argc < 2) {
        fputs(usageText, stdout);
        fflush(stdout);
        return 0;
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
    for (int i = 1; i < argc; ++i) {
        if (!isPatternArgument(argv, i)) continue;
        expandPattern(argv[i], [&](const std::string& path, const std::string& name) {
            if (chart) {
                processFile(path, name, settings, stdout, *chart);
            } else {
                processFile(path, name, settings, stdout);
            }
            // Each file's block leaves in one piece where it fits the buffer, so the output of
            // parallel runs into one file interleaves by whole blocks.
            fflush(stdout);
        });
    }
    // The image covers every file, so it is renamed into place once the report is complete.
    int status = 0;
    if (chart && !chart->finish()) {
        printf("%s: cannot write chart: %s\n\n", chartOptions.path.c_str(), chart->reason());
        status = 2;
    }
    fflush(stdout);
    return status;
}
