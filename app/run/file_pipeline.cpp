#include "app/run/file_pipeline.h"

#include <cstdio>
#include <cstdlib>
#include <new>

#include "app/report/line_format.h"

namespace {

struct FreeRoom {
    void operator()(void* room) const { std::free(room); }
};

}  // namespace

struct ReportJob : PipelineJob {
    // The pool is made with malloc, which fails by returning null: operator new would throw
    // and unwind, which itself may fail where memory or stack is short.
    static void* operator new(size_t size, const std::nothrow_t&) noexcept {
        return std::malloc(size);
    }
    static void operator delete(void* job) noexcept { std::free(job); }

    enum Kind { kOpenFailed, kUnrecognized, kFrames, kEmptyName };
    // What one use of the job carries besides its batch; every use starts from a fresh value,
    // so nothing of the file the job carried before can show through.
    struct Use {
        Kind kind = kFrames;
        uint32_t file = 0;  // index into the file list, counted from 1
        bool begins = false;
        bool ends = false;
        bool noFrame = false;
        FileEntry entry;  // with the file's first job
        StreamInfo info{};
        double sampleRate = 0;
    };
    Use use;
    FrameBatch batch;
    // Made by the worker when asked for, so the delivering thread does nothing per frame: the
    // sections of the sound frames before the first broken one (those the report takes), and
    // each frame's table row after its file field, row i ending at rowEnd[i]. (Without the
    // field, so a long name times a batch of small frames stays small.)
    SectionStats stats;
    std::string rows;
    std::unique_ptr<uint32_t[], FreeRoom> rowEnd;
};

FilePipeline::FilePipeline(const FileSystem& fs, FileSource& files, const ReportSettings& settings,
                           const RunOptions& options, Output& out, FileListener* listener,
                           TableSink* table)
    : fs_(fs),
      files_(files),
      settings_(settings),
      options_(options),
      sections_(options.stats || table != nullptr),
      out_(out),
      listener_(listener),
      table_(table) {
    firstJob_.reset(makeJob());
    ready_ = firstJob_ != nullptr;
}

FilePipeline::~FilePipeline() = default;

PipelineJob* FilePipeline::makeJob() {
    if (firstJob_ != nullptr) return firstJob_.release();
    auto* job = new (std::nothrow) ReportJob;
    if (job != nullptr && sections_) {
        job->batch.sections = newBatchSections();
        if (table_ != nullptr)
            job->rowEnd.reset(
                static_cast<uint32_t*>(std::malloc(sizeof(uint32_t) * FrameBatch::kMaxFrames)));
        if (job->batch.sections == nullptr || (table_ != nullptr && job->rowEnd == nullptr)) {
            delete job;
            return nullptr;
        }
    }
    return job;
}

void FilePipeline::closeFile() {
    stream_.reset();
    cutting_ = false;
}

bool FilePipeline::produce(PipelineJob& base) {
    auto& job = static_cast<ReportJob&>(base);
    job.use = ReportJob::Use{};
    job.batch.clear();
    if (!cutting_) {
        if (!files_.next(job.use.entry)) return false;
        job.use.file = ++fileIndex_;
        if (job.use.entry.kind != FileEntry::kFile) {
            job.use.kind = job.use.entry.kind == FileEntry::kEmptyName ? ReportJob::kEmptyName
                                                                       : ReportJob::kOpenFailed;
            return true;
        }
        stream_ = fs_.open(job.use.entry.path);
        if (stream_ == nullptr) {
            job.use.kind = ReportJob::kOpenFailed;
            return true;
        }
        if (info_.readStreamHeader(*stream_) != kHeaderOk) {
            closeFile();
            job.use.kind = ReportJob::kUnrecognized;
            return true;
        }
        job.use.begins = true;
        job.use.info = info_;
        job.use.sampleRate = info_.sampleRate;
        cutter_.begin(*stream_, info_);
        cutting_ = true;
        if (cutter_.noFrame()) {
            job.use.noFrame = job.use.ends = true;
            closeFile();
            return true;
        }
    }
    job.use.file = fileIndex_;
    job.use.sampleRate = info_.sampleRate;
    // Frames past the end of a report that has ended are not worth cutting.
    const bool ended = endedFile_.load(std::memory_order_acquire) == fileIndex_;
    if (ended || !cutter_.cut(job.batch)) {
        if (ended) job.batch.clear();
        job.use.ends = true;
        closeFile();
    }
    return true;
}

void FilePipeline::work(PipelineJob& base) {
    auto& job = static_cast<ReportJob&>(base);
    if (job.use.kind != ReportJob::kFrames) return;
    countBatch(job.batch);
    if (!sections_) return;
    const FrameBatch& batch = job.batch;
    if (options_.stats) {
        job.stats = SectionStats{};
        for (uint32_t i = 0; i < batch.frames && batch.sound[i]; ++i)
            job.stats.add(batch.sections[i], batch.bits[i]);
    }
    if (table_ != nullptr) {
        job.rows.clear();
        for (uint32_t i = 0; i < batch.frames; ++i) {
            const uint32_t frame = batch.firstFrame + i + 1;
            appendFrameFields(job.rows, frame, frameTimeMs(frame - 1, job.use.sampleRate),
                              batch.bits[i], batch.sections[i], batch.sound[i] != 0);
            job.rowEnd[i] = static_cast<uint32_t>(job.rows.size());
            if (!batch.sound[i]) break;  // the report ends there
        }
    }
}

bool FilePipeline::deliver(PipelineJob& base) {
    auto& job = static_cast<ReportJob&>(base);
    const bool firstJob = job.use.kind != ReportJob::kFrames || job.use.begins;
    if (progress_ != nullptr && firstJob && !job.use.entry.counted)
        progress_->addFile(job.use.entry.size);
    const bool more = deliverJob(job);
    // After the job's lines, so a line on the same terminal stands until the next write.
    if (progress_ != nullptr && more) tellProgress(job);
    return more;
}

bool FilePipeline::deliverJob(ReportJob& job) {
    if (job.use.kind != ReportJob::kFrames || job.use.begins) entry_ = job.use.entry;
    const FileEntry& entry = entry_;
    // Check lines name the file as it was opened, the report its bare name.
    const std::string name = printableName(options_.check ? entry.path : entry.name);
    const char* close = options_.check ? "\n" : "\n\n";
    switch (job.use.kind) {
        case ReportJob::kOpenFailed:
            ++tally_.files;
            ++tally_.unreadable;
            out_.write(name + ": file open failed" + close);
            return out_.flush();
        case ReportJob::kUnrecognized:
            ++tally_.files;
            ++tally_.unrecognized;
            out_.write(name + ": unrecognized format" + close);
            return out_.flush();
        case ReportJob::kEmptyName:
            // Counted, so a list with a hole cannot pass as a sound library.
            ++tally_.files;
            ++tally_.unreadable;
            if (err_ != nullptr) {
                err_->write("qvabits: " + printableName(entry.name) +
                            ": invalid zero-length file name\n");
                err_->flush();
            }
            return !out_.failed();
        case ReportJob::kFrames:
            break;
    }
    if (job.use.begins) {
        if (!options_.check) out_.write(name + ":\n");
        ReportListener* periods =
            listener_ != nullptr ? listener_->beginFile(entry.name.c_str(), job.use.info) : nullptr;
        report_ =
            std::make_unique<FileReport>(settings_, job.use.info, out_, periods, !options_.check);
        stats_ = SectionStats{};
        sampleRate_ = job.use.info.sampleRate;
        announcedFrames_ = job.use.info.frameCount;
        if (table_ != nullptr) field_ = csvField(entry.path);
        if (job.use.noFrame) report_->noFrame();
    }
    if (!job.use.noFrame && !report_->ended()) {
        const FrameBatch& batch = job.batch;
        const uint32_t taken =
            report_->frames(batch.firstFrame, batch.bits, batch.sound, batch.frames);
        if (options_.stats && taken > 0) stats_.merge(job.stats);
        if (table_ != nullptr) table_->rows(field_, job.rows.data(), job.rowEnd.get(), taken);
        if (report_->ended() && !job.use.ends)
            endedFile_.store(job.use.file, std::memory_order_release);
    }
    if (job.use.ends) fileEnds();
    return !out_.failed();
}

void FilePipeline::tellProgress(const ReportJob& job) {
    const uint32_t file = job.use.file - 1;
    if (job.use.kind != ReportJob::kFrames || job.use.ends) {
        progress_->fileDone(file);
    } else if (job.batch.frames > 0) {
        // Where the batch's last frame begins, near enough to its end; the header is left out.
        progress_->reached(file,
                           (job.batch.firstBit + job.batch.startBit[job.batch.frames - 1]) / 8);
    }
}

void FilePipeline::fileEnds() {
    const std::string name = printableName(entry_.path);
    ++tally_.files;
    const bool broken = report_->ended();
    ++(broken ? tally_.broken : tally_.ok);
    if (options_.check) {
        out_.write(checkVerdictLine(name, broken, report_->brokenFrameNumber(), announcedFrames_,
                                    sampleRate_));
    }
    if (options_.stats) {
        std::string summary;
        stats_.appendSummary(summary, sampleRate_);
        out_.write(summary);
    }
    report_.reset();
    if (!options_.check) out_.write("\n");
    // Each file's block leaves in one write where it fits the buffer, so the output of
    // parallel runs into one file interleaves by whole blocks, and larger ones by lines.
    out_.flush();
}
