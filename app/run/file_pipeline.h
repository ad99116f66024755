#pragma once

// The run over every file of the command line: each file is opened and its header read by the
// producer, its frames cut into batches and counted by the workers, and everything printed
// in file order by the calling thread, so the output is the same for every number of threads.

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "app/output/output.h"
#include "app/output/progress.h"
#include "app/report/check_verdict.h"
#include "app/report/frame_table.h"
#include "app/report/report.h"
#include "app/report/section_stats.h"
#include "app/run/file_source.h"
#include "app/run/frame_batches.h"
#include "app/run/work_pipeline.h"
#include "app/settings/settings.h"
#include "stream/byte_stream.h"
#include "stream/file_system.h"

struct ReportJob;

class FilePipeline : public PipelineStage {
  public:
    // Reports the files `files` gives, opened in `fs`.
    FilePipeline(const FileSystem& fs, FileSource& files, const ReportSettings& settings,
                 const RunOptions& options, Output& out, FileListener* listener, TableSink* table);
    ~FilePipeline() override;

    // False when not even the pool's first job could be had. It is made with the pipeline,
    // before the run's other allocations, so that the calling thread can do the whole run alone
    // whatever else memory allows; without it no file can be reported.
    bool ready() const { return ready_; }
    const RunTally& tally() const { return tally_; }
    // Told how far the delivered report has come, file by file; null for nobody. Files not
    // counted in its totals yet are added as they are delivered.
    void showProgress(Progress* progress) { progress_ = progress; }
    // Where messages about the names themselves go (an empty listed name); null for nowhere.
    void tellNames(Output* err) { err_ = err; }

    PipelineJob* makeJob() override;
    bool produce(PipelineJob& job) override;
    void work(PipelineJob& job) override;
    bool deliver(PipelineJob& job) override;

  private:
    void closeFile();
    bool deliverJob(ReportJob& job);
    void fileEnds();
    void tellProgress(const ReportJob& job);

    const FileSystem& fs_;
    FileSource& files_;
    const ReportSettings& settings_;
    const RunOptions& options_;
    const bool sections_;
    Output& out_;
    FileListener* listener_;
    TableSink* table_;
    Progress* progress_ = nullptr;
    Output* err_ = nullptr;
    RunTally tally_;
    std::unique_ptr<PipelineJob> firstJob_;  // until the pool takes it
    bool ready_ = false;

    // Producer side: the file being cut.
    uint32_t fileIndex_ = 0;
    std::unique_ptr<ByteStream> stream_;
    StreamInfo info_{};
    FrameCutter cutter_;
    bool cutting_ = false;

    // The last file whose report ended early: its remaining frames need no cutting. Written
    // by the delivering thread, read by the producer.
    std::atomic<uint32_t> endedFile_{0};

    // Delivering side: the report in progress, of the file named so.
    FileEntry entry_;
    std::unique_ptr<FileReport> report_;
    SectionStats stats_;
    double sampleRate_ = 0;
    uint32_t announcedFrames_ = 0;
    std::string field_;  // the file's name as a table field
};
