#include "app/cli/tool.h"

#include <sys/resource.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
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

// The files of several sources, one source after another.
class SequenceSource : public FileSource {
  public:
    void add(FileSource& source) { sources_.push_back(&source); }
    bool next(FileEntry& entry) override {
        for (; next_ < sources_.size(); ++next_) {
            if (sources_[next_]->next(entry)) return true;
        }
        return false;
    }

  private:
    std::vector<FileSource*> sources_;
    size_t next_ = 0;
};

// One entry, once.
class OneEntrySource : public FileSource {
  public:
    explicit OneEntrySource(FileEntry entry) : entry_(std::move(entry)) {}
    bool next(FileEntry& entry) override {
        if (done_) return false;
        entry = entry_;
        done_ = true;
        return true;
    }

  private:
    FileEntry entry_;
    bool done_ = false;
};

// The file "-": standard input, unless a list takes it, which leaves the file nothing to read.
FileEntry standardInputEntry(bool listed) {
    FileEntry entry;
    entry.kind = listed ? FileEntry::kOpenFailed : FileEntry::kStandardInput;
    entry.path = entry.name = "-";
    return entry;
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
    const CommandLine line = readCommandLine(argc, argv);
    const ReportSettings& settings = line.settings;
    const ChartOptions& chartOptions = line.chart;
    const RunOptions& runOptions = line.run;
    for (const std::string& message : line.messages)
        context.err.write(message);
    // A check must not pass over an argument the user gave, nor a run go on with a value it
    // cannot take: the run ends before anything is read.
    if (line.refused || (runOptions.check && line.unused)) return finish(context, 2);
    // Refused before any target is judged or file read: a quiet report has nothing to leave out.
    if (runOptions.quiet && !runOptions.check) {
        context.err.write("qvabits: -q needs -check\n");
        return finish(context, 2);
    }
    bool inputListed = false;
    for (const std::string& list : runOptions.nameLists)
        inputListed = inputListed || list == "-";
    for (const std::string& file : line.files) {
        if (file == "-" && inputListed) {
            context.err.write("qvabits: -: standard input is read as the list of -files0-from\n");
        }
    }
    // The chart's and the table's targets are judged before any file is read, and a refusal
    // ends the run at once: the user learns of it in a second, not after an hour's check.
    // Neither may be the file the report goes into, nor the table land on the chart.
    const FileIdentity report = regularFileOf(out.fd());
    std::optional<ChartFile> chart;
    if (chartOptions.wanted) {
        chart.emplace(
            chartOptions.path.c_str(),
            RateBand{chartOptions.minRateGiven, chartOptions.maxRateGiven,
                     static_cast<double>(settings.minRate), static_cast<double>(settings.maxRate)},
            report);
    }
    std::optional<FrameTableFile> table;
    if (runOptions.csvWanted) {
        table.emplace(runOptions.csvPath.c_str(),
                      chartOptions.wanted ? chartOptions.path.c_str() : nullptr, report);
    }
    bool targetRefused = false;
    if (chart && chart->reason() != nullptr) {
        context.err.write("qvabits: " + printableName(chartOptions.path) +
                          ": cannot write chart: " + chart->reason() + "\n");
        targetRefused = true;
    }
    if (table && table->failed()) {
        context.err.write("qvabits: " + printableName(runOptions.csvPath) +
                          ": cannot write table: " + table->reason() + "\n");
        targetRefused = true;
    }
    if (targetRefused) return finish(context, 2);
    // The pipeline's first job is made before the file list, so that whatever memory is left
    // for the rest, the run can be done on this thread alone. The command line's own files come
    // first: patterns expanded before the run, so the progress line knows their total at once,
    // or walked as the run goes; then the listed names.
    std::vector<FileEntry> files;
    FileListSource expanded(files);
    // Under -r, each run of arguments between two "-" is walked, and each "-" read in its place.
    // The walk ahead for the progress line goes over the same paths.
    std::vector<std::unique_ptr<FileSource>> walked;
    std::vector<TreeWalkSource*> trees;
    std::vector<std::string> ahead;
    SequenceSource walk;
    for (size_t i = 0; i < line.files.size() && runOptions.recursive;) {
        if (line.files[i] == "-") {
            walked.push_back(std::make_unique<OneEntrySource>(standardInputEntry(inputListed)));
            ++i;
        } else {
            std::vector<std::string> paths;
            for (; i < line.files.size() && line.files[i] != "-"; ++i)
                paths.push_back(line.files[i]);
            ahead.insert(ahead.end(), paths.begin(), paths.end());
            auto tree = std::make_unique<TreeWalkSource>(context.files, std::move(paths));
            trees.push_back(tree.get());
            walked.push_back(std::move(tree));
        }
        walk.add(*walked.back());
    }
    FileSource& arguments = runOptions.recursive ? static_cast<FileSource&>(walk) : expanded;
    NameListSource listed(context.files, runOptions.nameLists, context.in);
    ChainedSource source(arguments, listed);
    FilePipeline pipeline(context.files, source, settings, runOptions, out,
                          chart ? &*chart : nullptr, table ? &*table : nullptr);
    for (TreeWalkSource* tree : trees)
        tree->awaitDescriptors(&FilePipeline::awaitDescriptor, &pipeline);
    if (!pipeline.ready()) {
        // Nothing can be reported; the chart's and table's temporary files go with them.
        context.err.write(kOutOfMemoryMessage);
        return finish(context, 2);
    }
    if (context.lowerPriority && !runOptions.keepPriority) lowerPriorityToIdle();
    // After the chart, whose cleanup on a signal the progress line's own clearing passes on to.
    Progress progress(context.progressFd);
    if (progress.sharesTerminal(STDOUT_FILENO))
        out.beforeSend(Progress::clearBeforeWrite, &progress);
    if (progress.active()) context.err.beforeSend(Progress::clearBeforeWrite, &progress);
    const auto add = [&](const FileEntry& entry) {
        files.push_back(entry);
        if (progress.active()) {
            EntryStatus status;
            const bool found = entry.kind == FileEntry::kFile &&
                               context.files.status(entry.path, true, &status) == 0;
            files.back().size = found && !status.directory ? status.size : 0;
            progress.addFile(files.back().size);
            files.back().counted = true;
        }
    };
    for (size_t i = 0; i < line.files.size() && !runOptions.recursive; ++i) {
        if (line.files[i] == "-") {
            add(standardInputEntry(inputListed));
        } else {
            expandPattern(context.files, line.files[i], add);
        }
    }
    // A walk or a list gives its files as the run goes: the totals are known once a walk done
    // ahead of the run, listings and sizes only, has gone over the same paths, or else once the
    // run has been given its last file. Under a tight descriptor limit the walk ahead would
    // take descriptors the run needs, so there is none.
    std::optional<WalkAhead> walkAhead;
    if (progress.active()) {
        if (runOptions.recursive || !runOptions.nameLists.empty()) progress.awaitTotals();
        rlimit limit{};
        const bool descriptorsToSpare = getrlimit(RLIMIT_NOFILE, &limit) == 0 &&
                                        (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= 256);
        if (runOptions.recursive && runOptions.nameLists.empty() && descriptorsToSpare) {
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
        out.write(pipeline.summary());
        status = checkStatus(pipeline.tally());
    }
    // The image covers every file, so it is renamed into place once the report is complete;
    // after a failed write of the report it is dropped with its temporary file. A failure is
    // told on standard error, after the report and its summary.
    out.flush();
    if (chart && !out.failed() && !chart->finish()) {
        context.err.write("qvabits: " + printableName(chartOptions.path) +
                          ": cannot write chart: " + chart->reason() + "\n");
        status = 2;
    }
    chart.reset();
    // The table's message comes after the chart's, whatever the order of the options.
    if (table && !out.failed() && !table->finish()) {
        context.err.write("qvabits: " + printableName(runOptions.csvPath) +
                          ": cannot write table: " + table->reason() + "\n");
        status = 2;
    }
    table.reset();
    // A list that ended early leaves files unchecked that were asked for.
    if (listed.failure() != 0) {
        context.err.write("qvabits: " + printableName(listed.failedList()) + ": " +
                          (listed.failure() == kSameFileAsReport ? "same file as the report"
                                                                 : strerror(listed.failure())) +
                          "\n");
        status = 2;
    }
    return finish(context, status);
}
