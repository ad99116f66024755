#include "app/run/file_pipeline.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "app/report/line_format.h"
#include "format/frame_time.h"

namespace {

using Outcome = FileOutcome;
using enum FileOutcome;

// Pieces a file is cut into at most (an exbibyte); LowestMark keeps UINT32_MAX for none.
constexpr uint64_t kMaxPieces = UINT32_MAX - 1;
constexpr uint64_t kPieceWords = FrameBatch::kDataWords;
constexpr uint64_t kPieceBits = kPieceWords * 32;
// Frames a job reports at most, so that its text, rows and stats are bounded however small the
// frames: a little more than a piece of ordinary frames holds (about 470). Those of a piece
// beyond it are counted by the delivering lane as the job is delivered, in turns of as many.
constexpr uint32_t kJobFrames = 640;
constexpr size_t kLaneHeadroom = 4 * sizeof(FrameBatch);
constexpr size_t kJobBytes = 64 * 1024;
constexpr size_t kLaneWorkBytes = 256 * 1024;

}  // namespace

// One file as its jobs share it: opened and its header read by the job of its first piece,
// which hands the rest over through `header`; each piece hands the next one the point where its
// frames begin through the run's PieceChain. Closed when the last job holding it is done.
struct SharedFile {
    explicit SharedFile(OpenFileGate& openGate) : gate(openGate) {}
    ~SharedFile() {
        stream.reset();
        if (hold.state != OpenFileGate::Hold::kOut) gate.leave(hold);
    }

    OpenFileGate& gate;
    OpenFileGate::Hold hold;  // the gate's, under its lock
    // Written by the first piece's job before `header` is set.
    std::unique_ptr<ByteStream> stream;
    Outcome outcome = kNothing;
    StreamInfo info{};
    StreamLayout layout;
    std::string name;  // as the report shows it, for the lines the lanes write
    WorkSignal header;
    uint32_t pieces = 1;
    // The first piece after which nothing is worth reading: one holding a broken frame, or the
    // one where the frames end.
    LowestMark over;
};

// The pool and the lanes' buffers are made with malloc, which fails by returning null:
// operator new would throw and unwind, which itself may fail where memory or stack is short.
struct MallocMade {
    static void* operator new(size_t size, const std::nothrow_t&) noexcept {
        return std::malloc(size);
    }
    static void operator delete(void* block) noexcept { std::free(block); }
};

// A lane's own buffers: the words of the range it reads and its frames' counts.
struct LaneBuffers : MallocMade {
    FrameBatch batch;
};

struct ReportJob : PipelineJob, MallocMade {
    using MallocMade::operator new;
    using MallocMade::operator delete;
    // What one use of the job carries; every use starts from a fresh value, so nothing of the
    // file the job carried before can show through.
    struct Use {
        uint32_t file = 0;  // counted from 1
        FileEntry entry;
        uint32_t piece = 0;
        uint32_t pieces = 1;
        bool skip = false;  // nothing to read: the file's report is over before this piece
        std::shared_ptr<SharedFile> shared;
        // Made by the work:
        Outcome outcome = kNothing;
        StreamInfo info{};  // the header, for the first piece
        CountedRun run;
        uint64_t reached = 0;  // where the last frame taken begins, from the first frame's word
        // After kJobFrames frames, where the piece's count goes on, with the file kept open
        // for it; `continued` for every turn after the first.
        bool unfinished = false;
        bool continued = false;
        ChainPoint resume{};
        std::shared_ptr<SharedFile> kept;
    };
    Use use;
};

FilePipeline::FilePipeline(const FileSystem& fs, FileSource& files, const ReportSettings& settings,
                           const RunOptions& options, Output& out, FileListener* listener,
                           ReportSink* table)
    : fs_(fs),
      files_(files),
      options_(options),
      sections_(options.stats || table != nullptr),
      out_(out),
      block_(settings, options, out, listener, table) {
    firstJob_.reset(makeJob());
    firstLane_ = makeLaneBuffers();
    fed_.reset(new (std::nothrow) FedFile[1]);
    ready_ = firstJob_ != nullptr && firstLane_ != nullptr && fed_ != nullptr;
}

FilePipeline::~FilePipeline() = default;

void FilePipeline::poolMade(unsigned jobs) {
    // Without the links, every file is one job.
    chain_.reset(jobs);
}

PipelineJob* FilePipeline::makeJob() {
    if (firstJob_ != nullptr) return firstJob_.release();
    // A job in flight holds the text and rows of its frames, and a lane at work its file and
    // counts: a job beyond the first two is worth having only while memory is left for those
    // of every job and every lane, so under a tight limit the pool is smaller.
    if (jobsMade_ >= 2 && !memoryLeft(jobsMade_ * kJobBytes + lanes_.size() * kLaneWorkBytes))
        return nullptr;
    auto* job = new (std::nothrow) ReportJob;
    if (job != nullptr) ++jobsMade_;
    return job;
}

std::unique_ptr<LaneBuffers> FilePipeline::makeLaneBuffers() {
    std::unique_ptr<LaneBuffers> buffers(new (std::nothrow) LaneBuffers);
    if (buffers != nullptr && sections_) {
        buffers->batch.sections = newBatchSections();
        if (buffers->batch.sections == nullptr) buffers.reset();
    }
    return buffers;
}

bool FilePipeline::makeLane(unsigned lane) {
    // A lane beyond the first is worth having only while memory is left for its buffers and the
    // text and rows the lanes make: under a tight limit the run does with fewer. Asked before
    // the buffers are made: a block made and freed again would raise malloc's threshold for
    // mapping large blocks, and the run's later ones would stay in its heap for good.
    if (lane > 0 && !memoryLeft(sizeof(LaneBuffers) + kLaneHeadroom)) return false;
    std::unique_ptr<LaneBuffers> buffers = lane == 0 ? std::move(firstLane_) : makeLaneBuffers();
    if (buffers == nullptr) return false;
    if (lanes_.size() <= lane) lanes_.resize(lane + 1);
    lanes_[lane] = std::move(buffers);
    return true;
}

bool FilePipeline::makeInputs(unsigned slots, PipelineInput* input) {
    FedFile* fed = new (std::nothrow) FedFile[slots];
    // Without memory for them, the files are read as they are claimed, into the one slot made
    // with the pipeline.
    if (fed == nullptr) return false;
    fed_.reset(fed);
    input_ = input;
    return true;
}

bool FilePipeline::readInput(unsigned slot) {
    FedFile& fed = fed_[slot];
    fed = FedFile{};
    if (!files_.next(fed.entry)) {
        // Every file is known now: the progress line can tell the time left.
        if (!produced_.known()) produced_.publish(filesRead_, producedBytes_);
        return false;
    }
    ++filesRead_;
    const FileEntry& entry = fed.entry;
    producedBytes_ += entry.size;
    // The size only plans the pieces; what is read is what the file holds when read.
    EntryStatus status;
    if (entry.kind == FileEntry::kFile &&
        fs_.statusIn(entry.directory.get(), entry.directory ? entry.leaf : entry.path, true,
                     &status) == 0 &&
        !status.directory && status.size >= 2 * kPieceBytes) {
        fed.pieces = status.size / kPieceBytes;
    }
    return true;
}

PipelineStage::Produced FilePipeline::produce(PipelineJob& base) {
    auto& job = static_cast<ReportJob&>(base);
    job.use = ReportJob::Use{};
    if (piece_ == pieces_) {
        // Read ahead into a slot (by this lane itself when the stage could get no slots).
        unsigned slot = 0;
        const PipelineInput::Taken taken =
            input_ != nullptr ? input_->take(&slot)
                              : (readInput(0) ? PipelineInput::kTaken : PipelineInput::kEnd);
        if (taken != PipelineInput::kTaken) return taken == PipelineInput::kEnd ? kEnd : kWait;
        job.use.entry = std::move(fed_[slot].entry);
        const uint64_t pieces = fed_[slot].pieces;
        ++fileIndex_;
        // Without the chain's links (memory ran out), a file is one job.
        pieces_ = !chain_.ready() ? 1 : static_cast<uint32_t>(std::min(pieces, kMaxPieces));
        piece_ = 0;
        file_ = std::make_shared<SharedFile>(gate_);
        file_->pieces = pieces_;
    } else if (file_->over.value() < piece_ ||
               (file_->header.isSet() && file_->outcome != kFrames)) {
        // The report ends before this piece: only the file's end is left to deliver.
        job.use.skip = true;
        piece_ = pieces_ - 1;
    }
    job.use.file = fileIndex_;
    if (piece_ == 0 && job.use.entry.kind != FileEntry::kFile &&
        job.use.entry.kind != FileEntry::kStandardInput) {
        // Told without an open.
        job.use.skip = true;
        switch (job.use.entry.kind) {
            case FileEntry::kEmptyName:
                job.use.outcome = kEmptyName;
                break;
            case FileEntry::kMissing:
                job.use.outcome = kMissing;
                break;
            case FileEntry::kNoMatch:
                job.use.outcome = kNoMatch;
                break;
            default:
                job.use.outcome = kOpenFailed;
                break;
        }
    }
    job.use.piece = piece_++;
    job.use.pieces = pieces_;
    job.use.shared = file_;
    if (piece_ == pieces_) {
        // Its last job is claimed: once open, the file closes without waiting for claims.
        gate_.claimed(file_->hold);
        file_.reset();
    }
    return kJob;
}

void FilePipeline::work(PipelineJob& base, unsigned lane) {
    auto& job = static_cast<ReportJob&>(base);
    ReportJob::Use& use = job.use;
    // Held for this work only: the file closes as soon as its last job is done with it.
    const std::shared_ptr<SharedFile> shared = std::move(use.shared);
    if (use.skip) return;
    SharedFile& file = *shared;
    if (use.piece == 0) {
        if (block_.lineForm() == LineForm::kJson) file.name = use.entry.name;
        openFile(job, file);
        use.outcome = file.outcome;
        use.info = file.info;
    } else {
        file.header.wait();
        if (file.outcome == kFrames) use.outcome = kFrames;
    }
    if (use.outcome == kFrames) countPiece(job, *lanes_[lane], file);
    if (use.unfinished) {
        gate_.keptForDelivery(file.hold);
        use.kept = shared;
    }
}

void FilePipeline::openFile(ReportJob& job, SharedFile& file) {
    gate_.enter(file.hold);
    for (;;) {
        errno = 0;
        const FileEntry& entry = job.use.entry;
        // A file found in a walk is a regular one; one named (or standard input) may be a
        // stream, copied here on this lane, outside the claim.
        int error = 0;
        file.stream =
            entry.directory
                ? fs_.openIn(entry.directory.get(), entry.leaf)
                : fs_.openNamed(entry.path, entry.kind == FileEntry::kStandardInput, &error);
        if (entry.directory) error = file.stream == nullptr ? errno : 0;
        // Kept for delivery, which tells why the file could not be opened.
        job.use.entry.error = error;
        errno = error;
        if (file.stream != nullptr) {
            gate_.opened(file.hold);
            break;
        }
        if (errno != EMFILE && errno != ENFILE) break;
        // Out of descriptors while other lanes hold files: try again once one is closed.
        if (!gate_.awaitOtherLeaving(file.hold)) break;
    }
    // The directory it was found in is closed once no file of it waits for its open.
    job.use.entry.directory.reset();
    if (file.stream != nullptr) {
        StreamInfo info{};
        if (info.readStreamHeader(*file.stream) == kHeaderOk) {
            file.info = info;
            file.layout = streamLayout(info);
            file.outcome = file.layout.noFrame ? kNoFrame : kFrames;
        } else {
            file.outcome = kUnrecognized;
        }
    } else {
        file.outcome = kOpenFailed;
    }
    if (file.outcome != kFrames) {
        file.stream.reset();
        gate_.leave(file.hold);
    }
    if (headerHook_ != nullptr) headerHook_(headerHookContext_, job.use.file);
    file.header.set();
}

void FilePipeline::countPiece(ReportJob& job, LaneBuffers& buffers, SharedFile& file) {
    ReportJob::Use& use = job.use;
    const StreamLayout& layout = file.layout;
    const uint64_t k = job.number;
    const uint32_t piece = use.piece;
    const bool last = piece + 1 == use.pieces;
    FrameBatch& batch = buffers.batch;
    uint64_t chunk = piece;
    const auto read = [&] {
        batch.firstBit = chunk * kPieceBits;
        readStreamWords(*file.stream, layout, chunk * kPieceWords, batch.words, FrameBatch::kWords);
    };
    // The range is read before its first frame is known, so the lanes read side by side; the
    // walk over the length fields that finds the next range's first frame is in memory and
    // takes microseconds.
    const bool over = file.over.value() < piece;
    if (!over) read();
    ChainPoint at = over         ? ChainPoint{0, 0, true}
                    : piece == 0 ? chainStart(layout)
                                 : chain_.await(k);
    use.run.report =
        ReportPiece(block_.linesFor(file.info, file.name), at.frames, block_.keepsPeriods());
    if (!last) {
        const ChainPoint next = over
                                    ? at
                                    : followFrames(batch.words, batch.firstBit, at,
                                                   batch.firstBit + kPieceBits, layout, nullptr, 0);
        chain_.publish(k + 1, next);
        // Nothing after the frames' end is worth reading.
        if (next.ended) file.over.lower(piece);
    }
    countFrames(job, batch, file, at, chunk, false);
}

void FilePipeline::countFrames(ReportJob& job, FrameBatch& batch, SharedFile& file, ChainPoint at,
                               uint64_t chunk, bool readFirst) {
    ReportJob::Use& use = job.use;
    const StreamLayout& layout = file.layout;
    const bool last = use.piece + 1 == use.pieces;
    const uint64_t pieceEnd = uint64_t{use.piece + 1} * kPieceBits;
    const uint32_t limit = at.frames + kJobFrames;
    const auto read = [&] {
        batch.firstBit = chunk * kPieceBits;
        readStreamWords(*file.stream, layout, chunk * kPieceWords, batch.words, FrameBatch::kWords);
    };
    if (readFirst) read();
    use.unfinished = false;
    for (;;) {
        const uint64_t endBit = batch.firstBit + kPieceBits;
        while (!at.ended && at.bit < endBit && !use.run.report.broken() && at.frames < limit) {
            at = fillBatch(batch, at, endBit, layout, limit - at.frames);
            countBatch(batch);
            takeBatch(job, batch, file.info.sampleRate);
        }
        if (at.ended || use.run.report.broken() || (!last && at.bit >= pieceEnd)) break;
        if (at.frames == limit) {
            use.unfinished = true;
            use.resume = at;
            return;
        }
        ++chunk;
        read();
    }
    if (use.run.report.broken() || at.ended) file.over.lower(use.piece);
}

bool FilePipeline::countOn(ReportJob& job) {
    ReportJob::Use& use = job.use;
    SharedFile& file = *use.kept;
    use.continued = true;
    // A fresh run, from the frame the last one ended at.
    use.run = CountedRun{};
    use.run.report = ReportPiece(block_.linesFor(file.info, file.name), use.resume.frames,
                                 block_.keepsPeriods());
    countFrames(job, lanes_[0]->batch, file, use.resume, use.resume.bit / kPieceBits, true);
    if (!use.unfinished) use.kept.reset();
    return deliverJob(job);
}

void FilePipeline::takeBatch(ReportJob& job, const FrameBatch& batch, double sampleRate) {
    CountedRun& run = job.use.run;
    const uint32_t taken = run.report.frames(batch.bits, batch.sound, batch.frames);
    if (taken == 0) return;
    job.use.reached = (batch.firstBit + batch.startBit[taken - 1]) / 8;
    if (!sections_) return;
    if (options_.stats) {
        for (uint32_t i = 0; i < taken && batch.sound[i]; ++i)
            run.stats.add(batch.sections[i], batch.bits[i]);
    }
    if (block_.keepsRows()) {
        for (uint32_t i = 0; i < taken; ++i) {
            const uint32_t frame = batch.firstFrame + i + 1;
            appendFrameFields(run.rows, frame, frameTimeMs(frame - 1, sampleRate), batch.bits[i],
                              batch.sections[i], batch.sound[i] != 0);
            run.rowEnd.push_back(static_cast<uint32_t>(run.rows.size()));
        }
    }
}

bool FilePipeline::deliver(PipelineJob& base) {
    auto& job = static_cast<ReportJob&>(base);
    if (progress_ != nullptr && job.use.piece == 0 && !job.use.entry.counted)
        progress_->addFile(job.use.entry.size);
    if (progress_ != nullptr && !totalsTold_) {
        // The exact totals once every file has been produced; until then, those of the walk
        // ahead, when there is one and it is done.
        const PublishedTotals* totals = produced_.known()                              ? &produced_
                                        : walkAhead_ != nullptr && walkAhead_->known() ? walkAhead_
                                                                                       : nullptr;
        if (totals != nullptr) {
            progress_->knowTotals(totals->files(), totals->bytes());
            totalsTold_ = totals == &produced_;
        }
    }
    bool more = deliverJob(job);
    // The frames of its piece past those it holds: counted here, in turns, each delivered.
    while (more && job.use.unfinished)
        more = countOn(job);
    job.use.kept.reset();
    // After the job's lines, so a line on the same terminal stands until the next write.
    if (progress_ != nullptr && more) tellProgress(job);
    return more;
}

bool FilePipeline::deliverJob(ReportJob& job) {
    const ReportJob::Use& use = job.use;
    if (use.piece == 0 && !use.continued) {
        block_.begin(use.entry.path, use.entry.name, use.outcome, use.info, use.entry.error);
    }
    if (use.outcome == kFrames) block_.take(use.run);
    if (use.piece + 1 == use.pieces && !use.unfinished) block_.end();
    return !out_.failed();
}

bool FilePipeline::awaitDescriptor(void* pipeline) {
    return static_cast<FilePipeline*>(pipeline)->gate_.awaitAnyLeaving();
}

void FilePipeline::tellProgress(const ReportJob& job) {
    const uint32_t file = job.use.file - 1;
    if (job.use.piece + 1 == job.use.pieces) {
        progress_->fileDone(file);
    } else if (job.use.reached > 0) {
        // Where the job's last frame begins, near enough to its end; the header is left out.
        progress_->reached(file, job.use.reached);
    }
}
