#include "app/run/file_pipeline.h"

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

// Pieces a file is cut into at most; past that the last piece takes the rest on its own (a
// file of more than 16 GiB).
constexpr uint32_t kMaxPieces = 65536;
constexpr uint64_t kPieceWords = FrameBatch::kDataWords;
constexpr uint64_t kPieceBits = kPieceWords * 32;
constexpr size_t kLaneHeadroom = 4 * sizeof(FrameBatch);
constexpr size_t kJobRoom = 64 * 1024;
constexpr size_t kLaneWorkRoom = 256 * 1024;

}  // namespace

// One file as its jobs share it: opened and its header read by the job of its first piece,
// which hands the rest over through `header`; each piece hands the next one the point where its
// frames begin. Closed when the last job holding it is done.
struct SharedFile {
    SharedFile(uint32_t pieces, OpenFileGate& openGate)
        : gate(openGate),
          pieceCount(pieces),
          starts(new (std::nothrow) WorkHandoff<ChainPoint>[pieces]),
          words(new (std::nothrow) LentWords[pieces]) {}
    ~SharedFile() {
        stream.reset();
        if (holdsGate) gate.leave();
    }

    OpenFileGate& gate;
    bool holdsGate = false;
    // Written by the first piece's job before `header` is set.
    std::unique_ptr<ByteStream> stream;
    Outcome outcome = kNothing;
    StreamInfo info{};
    StreamLayout layout;
    std::string name;  // as the report shows it, for the lines the lanes write
    WorkSignal header;
    const uint32_t pieceCount;
    // starts[p]: where piece p's frames begin, from the lane that walked piece p - 1 (unused
    // for piece 0).
    const std::unique_ptr<WorkHandoff<ChainPoint>[]> starts;
    // words[p]: piece p's words as the lane that read them lends them, so that the lane that
    // hands piece p its start walks on through it when that lane gets no CPU.
    struct LentWords {
        WorkLoan loan;
        const uint32_t* words = nullptr;
    };
    const std::unique_ptr<LentWords[]> words;
    // The first piece found holding a broken frame: nothing after it is worth reading.
    LowestMark broken;
};

// The pool and the lanes' rooms are made with malloc, which fails by returning null:
// operator new would throw and unwind, which itself may fail where memory or stack is short.
struct MallocRoom {
    static void* operator new(size_t size, const std::nothrow_t&) noexcept {
        return std::malloc(size);
    }
    static void operator delete(void* room) noexcept { std::free(room); }
};

// A lane's own room: the words of the range it reads and its frames' counts.
struct LaneRoom : MallocRoom {
    FrameBatch batch;
};

struct ReportJob : PipelineJob, MallocRoom {
    using MallocRoom::operator new;
    using MallocRoom::operator delete;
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
    firstLane_ = makeLaneRoom();
    ready_ = firstJob_ != nullptr && firstLane_ != nullptr;
}

FilePipeline::~FilePipeline() = default;

PipelineJob* FilePipeline::makeJob() {
    if (firstJob_ != nullptr) return firstJob_.release();
    // A job in flight holds the text and rows of its frames, and a lane at work its file and
    // counts: a job beyond the first two is worth having only while memory is left for those
    // of every job and every lane, so under a tight limit the pool is smaller.
    if (jobsMade_ >= 2 && !memoryLeft(jobsMade_ * kJobRoom + lanes_.size() * kLaneWorkRoom))
        return nullptr;
    auto* job = new (std::nothrow) ReportJob;
    if (job != nullptr) ++jobsMade_;
    return job;
}

std::unique_ptr<LaneRoom> FilePipeline::makeLaneRoom() {
    std::unique_ptr<LaneRoom> room(new (std::nothrow) LaneRoom);
    if (room != nullptr && sections_) {
        room->batch.sections = newBatchSections();
        if (room->batch.sections == nullptr) room.reset();
    }
    return room;
}

bool FilePipeline::makeLane(unsigned lane) {
    // A lane beyond the first is worth having only while memory is left for its room and the
    // text and rows the lanes make: under a tight limit the run does with fewer. Asked before
    // the room is made: a room made and freed again would raise malloc's threshold for mapping
    // large blocks, and the run's later ones would stay in its heap for good.
    if (lane > 0 && !memoryLeft(sizeof(LaneRoom) + kLaneHeadroom)) return false;
    std::unique_ptr<LaneRoom> room = lane == 0 ? std::move(firstLane_) : makeLaneRoom();
    if (room == nullptr) return false;
    if (lanes_.size() <= lane) lanes_.resize(lane + 1);
    lanes_[lane] = std::move(room);
    return true;
}

bool FilePipeline::produce(PipelineJob& base) {
    auto& job = static_cast<ReportJob&>(base);
    job.use = ReportJob::Use{};
    if (piece_ == pieces_) {
        if (!files_.next(job.use.entry)) {
            // Every file is known now: the progress line can tell the time left.
            if (!produced_.known()) produced_.publish(fileIndex_, producedBytes_);
            return false;
        }
        ++fileIndex_;
        const FileEntry& entry = job.use.entry;
        producedBytes_ += entry.size;
        // The size only plans the pieces; what is read is what the file holds when read.
        EntryStatus status;
        uint64_t pieces = 1;
        if (entry.kind == FileEntry::kFile &&
            fs_.statusIn(entry.directory.get(), entry.directory ? entry.leaf : entry.path, true,
                         &status) == 0 &&
            !status.directory && status.size >= 2 * kPieceBytes) {
            pieces = status.size / kPieceBytes;
        }
        pieces_ = static_cast<uint32_t>(pieces < kMaxPieces ? pieces : kMaxPieces);
        piece_ = 0;
        file_ = std::make_shared<SharedFile>(pieces_, gate_);
        if (file_->starts == nullptr || file_->words == nullptr) {
            pieces_ = 1;
            file_ = std::make_shared<SharedFile>(1, gate_);
        }
    } else if (file_->broken.value() < piece_ ||
               (file_->header.isSet() && file_->outcome != kFrames)) {
        // The report ends before this piece: only the file's end is left to deliver.
        job.use.skip = true;
        piece_ = pieces_ - 1;
    }
    job.use.file = fileIndex_;
    if (piece_ == 0 && job.use.entry.kind != FileEntry::kFile) {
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
    if (piece_ == pieces_) file_.reset();
    return true;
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
}

void FilePipeline::openFile(ReportJob& job, SharedFile& file) {
    gate_.enter();
    file.holdsGate = true;
    for (;;) {
        errno = 0;
        const FileEntry& entry = job.use.entry;
        file.stream =
            entry.directory ? fs_.openIn(entry.directory.get(), entry.leaf) : fs_.open(entry.path);
        // Kept for delivery, which tells why the file could not be opened.
        job.use.entry.error = file.stream == nullptr ? errno : 0;
        if (file.stream != nullptr || (errno != EMFILE && errno != ENFILE)) break;
        // Out of descriptors while other lanes hold files: try again once one is closed.
        if (!gate_.awaitOtherLeaving()) break;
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
        gate_.leave();
        file.holdsGate = false;
    }
    if (headerHook_ != nullptr) headerHook_(headerHookContext_, job.use.file);
    file.header.set();
}

void FilePipeline::countPiece(ReportJob& job, LaneRoom& room, SharedFile& file) {
    ReportJob::Use& use = job.use;
    const StreamLayout& layout = file.layout;
    const uint32_t piece = use.piece;
    const bool last = piece + 1 == use.pieces;
    FrameBatch& batch = room.batch;
    uint64_t chunk = piece;
    const auto read = [&] {
        batch.firstBit = chunk * kPieceBits;
        readStreamWords(*file.stream, layout, chunk * kPieceWords, batch.words, FrameBatch::kWords);
    };
    // The range is read before its first frame is known, so the lanes read side by side; the
    // walk over the length fields that finds the next range's first frame is in memory and
    // takes microseconds.
    const bool over = file.broken.value() < piece;
    if (!over) read();
    SharedFile::LentWords& lent = file.words[piece];
    if (!over && !last) {
        lent.words = batch.words;
        lent.loan.lend();
    }
    ChainPoint at = over         ? ChainPoint{0, 0, true}
                    : piece == 0 ? chainStart(layout)
                                 : file.starts[piece].await();
    use.run.report =
        ReportPiece(block_.linesFor(file.info, file.name), at.frames, block_.keepsPeriods());
    if (!last) {
        if (over) {
            handOn(file, piece + 1, at);
        } else if (lent.loan.takeBack()) {
            handOn(file, piece + 1,
                   followFrames(batch.words, batch.firstBit, at, batch.firstBit + kPieceBits,
                                layout, nullptr, 0));
        } else {
            // The lane that handed this piece its start walked it too.
            lent.loan.awaitGiveBack();
        }
    }
    for (;;) {
        const uint64_t endBit = batch.firstBit + kPieceBits;
        while (!at.ended && at.bit < endBit && !use.run.report.broken()) {
            at = fillBatch(batch, at, endBit, layout);
            countBatch(batch);
            takeBatch(job, batch, file.info.sampleRate);
        }
        if (!last || at.ended || use.run.report.broken()) break;
        ++chunk;
        read();
    }
    if (use.run.report.broken()) file.broken.lower(piece);
}

void FilePipeline::handOn(SharedFile& file, uint32_t next, ChainPoint at) {
    for (;;) {
        // Another lane handed it on first: that lane walks on.
        if (!file.starts[next].offer(at)) return;
        if (next + 1 == file.pieceCount) return;
        // Its words are not read yet, or their lane walks them itself.
        SharedFile::LentWords& lent = file.words[next];
        if (!lent.loan.borrow()) return;
        const uint64_t firstBit = next * kPieceBits;
        at = followFrames(lent.words, firstBit, at, firstBit + kPieceBits, file.layout, nullptr, 0);
        lent.loan.giveBack();
        ++next;
    }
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
    const bool more = deliverJob(job);
    // After the job's lines, so a line on the same terminal stands until the next write.
    if (progress_ != nullptr && more) tellProgress(job);
    return more;
}

bool FilePipeline::deliverJob(ReportJob& job) {
    const ReportJob::Use& use = job.use;
    if (use.piece == 0) {
        block_.begin(use.entry.path, use.entry.name, use.outcome, use.info, use.entry.error);
    }
    if (use.outcome == kFrames) block_.take(use.run);
    if (use.piece + 1 == use.pieces) block_.end();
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
