#include "app/cli/tool.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "app/cli/options.h"
#include "app/cli/pattern.h"
#include "app/cli/priority.h"
#include "app/cli/tree_walk.h"
#include "app/output/out_of_memory.h"
#include "app/output/progress.h"
#include "app/report/bitrate_chart.h"
#include "app/report/check_verdict.h"
#include "app/report/frame_table.h"
#include "app/report/line_format.h"
#include "app/run/file_pipeline.h"
#include "app/run/name_list_source.h"
#include "app/run/work_pipeline.h"

namespace {

// Every ending of a run passes here. Status 2 means that output the user asked for is missing:
// a failed write says why on standard error, a closed pipe ends the run quietly.
int finish(const ToolContext& context, int status) {
    Output& out = context.out;
    if (!out.flush()) {
        if (out.error() != EPIPE) {
            context.err.write(std::string("qvabits: write error: ") + strerror(out.error()) + "\n");
        }
        status = 2;
    }
    context.err.flush();
    return status;
}

}  // namespace

int runTool(int argc, const char* const* argv, const ToolContext& context) {
    Output& out = context.out;
    if (const int status = helpOrVersion(argc, argv, out); status >= 0) {
        return finish(context, status);
    }
    if (argc < 2) {
        out.write(usageText);
        return finish(context, 0);
    }
    ChartOptions chartOptions;
    RunOptions runOptions;
    const ReportSettings settings = parseOptions(argc, argv, &chartOptions, &runOptions);
    // The chart's target is judged before any file is read; a refusal is told after the report.
    // Neither it nor the table may be the file the report goes into.
    const FileIdentity report = regularFileOf(out.fd());
    std::optional<ChartFile> chart;
    if (chartOptions.wanted) {
        chart.emplace(
            chartOptions.path.c_str(),
            RateBand{chartOptions.minRateGiven, chartOptions.maxRateGiven,
                     static_cast<double>(settings.minRate), static_cast<double>(settings.maxRate)},
            report);
    }
    // So is the table's, which may not land on the chart.
    std::optional<FrameTableFile> table;
    if (runOptions.csvWanted) {
        table.emplace(runOptions.csvPath.c_str(),
                      chartOptions.wanted ? chartOptions.path.c_str() : nullptr, report);
    }
    // The pipeline's first job is made before the file list, so that whatever memory is left
    // for the rest, the run can be done on this thread alone. A refused table asks for no
    // section counting. The command line's own files come first: patterns expanded before the
    // run, so the progress line knows their total at once, or walked as the run goes; then the
    // listed names.
    std::vector<FileEntry> files;
    std::vector<std::string> walked;
    for (int i = 1; i < argc && runOptions.recursive; ++i) {
        if (isPatternArgument(argv, i)) walked.emplace_back(argv[i]);
    }
    FileListSource expanded(files);
    // The walk ahead for the progress line goes over the same arguments.
    std::vector<std::string> ahead = walked;
    TreeWalkSource walk(context.files, std::move(walked));
    FileSource& arguments = runOptions.recursive ? static_cast<FileSource&>(walk) : expanded;
    NameListSource listed(context.files, runOptions.nameLists, context.in);
    ChainedSource source(arguments, listed);
    FilePipeline pipeline(context.files, source, settings, runOptions, out,
                          chart ? &*chart : nullptr, table && !table->failed() ? &*table : nullptr);
    walk.awaitDescriptors(&FilePipeline::awaitDescriptor, &pipeline);
    if (!pipeline.ready()) {
        // Nothing can be reported; the chart's and table's temporary files go with them.
        context.err.write(kOutOfMemoryMessage);
        return finish(context, 2);
    }
    if (context.lowerPriority) lowerPriorityToIdle();
    // After the chart, whose cleanup on a signal the progress line's own clearing passes on to.
    Progress progress(context.progressFd);
    if (progress.sharesTerminal(STDOUT_FILENO))
        out.beforeSend(Progress::clearBeforeWrite, &progress);
    if (progress.active()) context.err.beforeSend(Progress::clearBeforeWrite, &progress);
    for (int i = 1; i < argc && !runOptions.recursive; ++i) {
        if (!isPatternArgument(argv, i)) continue;
        expandPattern(context.files, argv[i], [&](const FileEntry& entry) {
            files.push_back(entry);
            if (progress.active()) {
                EntryStatus status;
                const bool found = entry.kind == FileEntry::kFile &&
                                   context.files.status(entry.path, true, &status) == 0;
                files.back().size = found && !status.directory ? status.size : 0;
                progress.addFile(files.back().size);
                files.back().counted = true;
            }
        });
    }
    // A walk or a list gives its files as the run goes: the totals are known once a walk done
    // ahead of the run, listings and sizes only, has gone over the same paths, or else once the
    // run has been given its last file. Under a tight descriptor limit the walk ahead would
    // take descriptors the run needs, so there is none.
    std::optional<WalkAhead> walkAhead;
    if (progress.active()) {
        if (runOptions.recursive || !runOptions.nameLists.empty()) progress.awaitTotals();
        rlimit limit{};
        const bool room = getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
                          (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= 256);
        if (runOptions.recursive && runOptions.nameLists.empty() && room) {
            walkAhead.emplace(context.files, std::move(ahead));
            if (!walkAhead->start()) walkAhead.reset();
        }
        pipeline.showProgress(&progress, walkAhead ? &walkAhead->totals() : nullptr);
    }
    pipeline.tellNames(&context.err);
    runPipeline(pipeline, workerCount(runOptions.threads));
    walkAhead.reset();
    progress.end();
    out.beforeSend(nullptr, nullptr);
    context.err.beforeSend(nullptr, nullptr);
    int status = 0;
    if (runOptions.check && !out.failed()) {
        out.write(checkSummaryLine(pipeline.tally()));
        status = checkStatus(pipeline.tally());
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
    // A list that ended early leaves files unchecked that were asked for.
    if (listed.failure() != 0) {
        context.err.write("qvabits: " + printableName(listed.failedList()) + ": " +
                          strerror(listed.failure()) + "\n");
        status = 2;
    }
    return finish(context, status);
}
