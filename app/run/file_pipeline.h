#pragma once

// The run over every file of the command line. Each job is a whole file, or for a file large
// enough to share, one piece of it: the lanes open and read their own files and byte ranges,
// count the frames and format the report lines where they count them, and the calling thread
// joins the finished text in file order, so the output is the same for every number of
// threads.

#include <memory>
#include <string>
#include <vector>

#include "app/output/output.h"
#include "app/output/progress.h"
#include "app/report/file_block.h"
#include "app/run/file_source.h"
#include "app/run/frame_batches.h"
#include "app/run/work_pipeline.h"
#include "app/settings/settings.h"
#include "stream/byte_stream.h"
#include "stream/file_system.h"

struct ReportJob;
struct SharedFile;
struct LaneRoom;

class FilePipeline : public PipelineStage {
  public:
    // Bytes of a file a job takes: a file of less than two pieces is one job.
    static constexpr uint64_t kPieceBytes = uint64_t{FrameBatch::kDataWords} * 4;

    // Reports the files `files` gives, opened in `fs`.
    FilePipeline(const FileSystem& fs, FileSource& files, const ReportSettings& settings,
                 const RunOptions& options, Output& out, FileListener* listener, ReportSink* table);
    ~FilePipeline() override;

    // False when not even the pool's first job and the first lane's room could be had. They are
    // made with the pipeline, before the run's other allocations, so that the calling thread can do
    // the whole run alone whatever else memory allows; without it no file can be reported.
    bool ready() const { return ready_; }
    const RunTally& tally() const { return block_.tally(); }
    // The check summary in the run's form.
    std::string summary() const { return block_.summary(); }
    // Told how far the delivered report has come, file by file; null for nobody. Files not
    // counted in its totals yet are added as they are delivered.
    // Until every file has been produced, the progress line's totals are those of
    // `walkAhead` once known (null: none), and the line shows no time left before.
    void showProgress(Progress* progress, const PublishedTotals* walkAhead = nullptr) {
        progress_ = progress;
        walkAhead_ = walkAhead;
    }
    // For a walk's listings: waits while a lane may still close a file when a directory could
    // not be opened for want of descriptors, and returns true so the open is tried again;
    // false when no lane holds one, and the failure stands. `pipeline` is the FilePipeline.
    static bool awaitDescriptor(void* pipeline);
    // Where messages about the names themselves go (an empty listed name, a name that names
    // nothing, the reason a file could not be opened); null for nowhere.
    void tellNames(Output* err) { block_.tellNames(err); }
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
    std::unique_ptr<LaneRoom> makeLaneRoom();
    void openFile(ReportJob& job, SharedFile& file);
    void countPiece(ReportJob& job, LaneRoom& room, SharedFile& file);
    // Hands piece `next` of `file` its first frame `at`, and walks on through the pieces after
    // it whose words are read and lent, handing each the next one's start.
    void handOn(SharedFile& file, uint32_t next, ChainPoint at);
    void takeBatch(ReportJob& job, const FrameBatch& batch, double sampleRate);
    bool deliverJob(ReportJob& job);
    void tellProgress(const ReportJob& job);

    const FileSystem& fs_;
    FileSource& files_;
    const RunOptions& options_;
    const bool sections_;
    Output& out_;
    Progress* progress_ = nullptr;
    const PublishedTotals* walkAhead_ = nullptr;
    bool totalsTold_ = false;
    PublishedTotals produced_;  // the files and bytes produced, once all are
    uint64_t producedBytes_ = 0;
    void (*headerHook_)(void*, uint32_t) = nullptr;
    void* headerHookContext_ = nullptr;
    OpenFileGate gate_;
    // The first job and the first lane's room are made with the pipeline, until the run takes
    // them.
    std::unique_ptr<PipelineJob> firstJob_;
    std::unique_ptr<LaneRoom> firstLane_;
    bool ready_ = false;
    std::vector<std::unique_ptr<LaneRoom>> lanes_;
    unsigned jobsMade_ = 0;

    // Claiming side: the file being cut into jobs.
    uint32_t fileIndex_ = 0;
    uint32_t piece_ = 0;
    uint32_t pieces_ = 0;
    std::shared_ptr<SharedFile> file_;

    // Delivering side: the block of the file in progress.
    FileBlock block_;
};
