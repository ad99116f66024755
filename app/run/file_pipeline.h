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
struct LaneBuffers;

class FilePipeline : public PipelineStage {
  public:
    // Bytes of a file a job takes: a file of less than two pieces is one job.
    static constexpr uint64_t kPieceBytes = uint64_t{FrameBatch::kDataWords} * 4;

    // Reports the files `files` gives, opened in `fs`.
    FilePipeline(const FileSystem& fs, FileSource& files, const ReportSettings& settings,
                 const RunOptions& options, Output& out, FileListener* listener, ReportSink* table);
    ~FilePipeline() override;

    // False when not even the pool's first job and the first lane's buffers could be had. They are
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
    bool makeInputs(unsigned slots, PipelineInput* input) override;
    void poolMade(unsigned jobs) override;
    bool readInput(unsigned slot) override;
    Produced produce(PipelineJob& job) override;
    void work(PipelineJob& job, unsigned lane) override;
    bool deliver(PipelineJob& job) override;

  private:
    std::unique_ptr<LaneBuffers> makeLaneBuffers();
    void openFile(ReportJob& job, SharedFile& file);
    void countPiece(ReportJob& job, LaneBuffers& buffers, SharedFile& file);
    // Counts the job's frames from `at` in `batch` (which holds chunk `chunk` of the stream,
    // or is read first with `readFirst`), up to kJobFrames of them: the job is then unfinished.
    void countFrames(ReportJob& job, FrameBatch& batch, SharedFile& file, ChainPoint at,
                     uint64_t chunk, bool readFirst);
    // On the delivering lane: the next turn of an unfinished job's frames, delivered.
    bool countOn(ReportJob& job);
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
    PublishedTotals produced_;    // the files and bytes produced, once all are
    uint64_t producedBytes_ = 0;  // of the files read so far, and their count:
    uint32_t filesRead_ = 0;
    void (*headerHook_)(void*, uint32_t) = nullptr;
    void* headerHookContext_ = nullptr;
    OpenFileGate gate_;
    PieceChain<ChainPoint> chain_;
    // The first job and the first lane's buffers are made with the pipeline, until the run takes
    // them.
    std::unique_ptr<PipelineJob> firstJob_;
    std::unique_ptr<LaneBuffers> firstLane_;
    bool ready_ = false;
    std::vector<std::unique_ptr<LaneBuffers>> lanes_;
    unsigned jobsMade_ = 0;

    // Feeding side: the files read ahead, with the pieces each is cut into.
    struct FedFile {
        FileEntry entry;
        uint64_t pieces = 1;
    };
    std::unique_ptr<FedFile[]> fed_;
    PipelineInput* input_ = nullptr;

    // Claiming side: the file being cut into jobs.
    uint32_t fileIndex_ = 0;
    uint32_t piece_ = 0;
    uint32_t pieces_ = 0;
    std::shared_ptr<SharedFile> file_;

    // Delivering side: the block of the file in progress.
    FileBlock block_;
};
