#pragma once

// The run over every file of the command line. Each job is a whole file, or for a file large
// enough to share, one piece of it: the lanes open and read their own files and byte ranges,
// count the frames and format the report lines where they count them, and the calling thread
// joins the finished text in file order, so the output is the same for every number of
// threads.

#include <memory>
#include <string>
#include <vector>

#include "app/file_driver.h"
#include "app/frame_batches.h"
#include "app/options.h"
#include "app/output.h"
#include "app/progress.h"
#include "app/report.h"
#include "app/section_stats.h"
#include "app/work_pipeline.h"
#include "stream/byte_stream.h"

// One file to report, as pattern expansion found it.
struct FileEntry {
    std::string path;  // opens it from the current directory; the name check lines show
    std::string name;  // the bare name the report shows
};

// Receives the rows of the frame table ("-csv") in report order.
class TableSink {
  public:
    virtual ~TableSink() = default;
    // `count` rows, each `field` and then the text of `rows` up to its end in `rowEnd`.
    virtual void rows(const std::string& field, const char* rows, const uint32_t* rowEnd,
                      uint32_t count) = 0;
};

// What the run found, for the check summary and the exit status.
struct RunTally {
    uint32_t files = 0;
    uint32_t ok = 0;
    uint32_t broken = 0;
    uint32_t unrecognized = 0;
    uint32_t unreadable = 0;
};

struct ReportJob;
struct SharedFile;
struct LaneRoom;

class FilePipeline : public PipelineStage {
  public:
    // Bytes of a file a job takes: a file of less than two pieces is one job.
    static constexpr uint64_t kPieceBytes = uint64_t{FrameBatch::kDataWords} * 4;

    FilePipeline(const std::vector<FileEntry>& files, const ReportSettings& settings,
                 const RunOptions& options, Output& out, FileListener* listener, TableSink* table);
    ~FilePipeline() override;

    const RunTally& tally() const { return tally_; }
    // Told how far the delivered report has come, file by file; null for nobody.
    void showProgress(Progress* progress) { progress_ = progress; }
    // For tests: called on the lane that has just read a file's header, before any of the
    // file's frames are read; null for none.
    void afterHeader(void (*hook)(void* context, uint32_t file), void* context) {
        headerHook_ = hook;
        headerHookContext_ = context;
    }

    PipelineJob* makeJob() override;
    bool makeLane(unsigned lane) override;
    bool produce(PipelineJob& job) override;
    void work(PipelineJob& job, unsigned lane) override;
    bool deliver(PipelineJob& job) override;

  private:
    void openFile(ReportJob& job, SharedFile& file);
    void countPiece(ReportJob& job, LaneRoom& room, SharedFile& file);
    void takeBatch(ReportJob& job, const FrameBatch& batch, double sampleRate);
    bool deliverJob(ReportJob& job);
    void fileEnds(const ReportJob& job);
    void tellProgress(const ReportJob& job);

    const std::vector<FileEntry>& files_;
    const ReportSettings& settings_;
    const RunOptions& options_;
    const bool sections_;
    Output& out_;
    FileListener* listener_;
    TableSink* table_;
    Progress* progress_ = nullptr;
    void (*headerHook_)(void*, uint32_t) = nullptr;
    void* headerHookContext_ = nullptr;
    RunTally tally_;
    OpenFileGate gate_;
    std::vector<std::unique_ptr<LaneRoom>> lanes_;

    // Claiming side: the file being cut into jobs.
    size_t nextFile_ = 0;
    uint32_t fileIndex_ = 0;
    uint32_t piece_ = 0;
    uint32_t pieces_ = 0;
    std::shared_ptr<SharedFile> file_;

    // Delivering side: the report in progress.
    std::unique_ptr<FileReport> report_;
    SectionStats stats_;
    double sampleRate_ = 0;
    uint32_t announcedFrames_ = 0;
    std::string field_;  // the file's name as a table field
};
