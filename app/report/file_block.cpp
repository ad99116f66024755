#include "app/report/file_block.h"

#include <cassert>
#include <cstring>

#include "app/output/json_text.h"
#include "app/report/line_format.h"
#include "stream/file_system.h"

FileBlock::FileBlock(const ReportSettings& settings, const RunOptions& options, Output& out,
                     FileListener* listener, ReportSink* table)
    : settings_(settings),
      out_(out),
      lineForm_(options.check  ? LineForm::kNone
                : options.json ? LineForm::kJson
                               : LineForm::kText),
      table_(table),
      check_(options.check),
      json_(options.json) {
    // The verdict, then the stats, then the report's blank line or end record close a block.
    if (options.check && options.json) {
        jsonVerdicts_.emplace(out, options.quiet);
        sinks_[sinkCount_++] = &*jsonVerdicts_;
    } else if (options.check) {
        verdicts_.emplace(out, options.quiet);
        sinks_[sinkCount_++] = &*verdicts_;
    }
    if (options.stats) {
        stats_.emplace(out, options.quiet, options.json);
        sinks_[sinkCount_++] = &*stats_;
    }
    if (!options.check && options.json) {
        jsonReport_.emplace(out);
        sinks_[sinkCount_++] = &*jsonReport_;
    } else if (!options.check) {
        text_.emplace(out);
        sinks_[sinkCount_++] = &*text_;
    }
    if (table != nullptr) sinks_[sinkCount_++] = table;
    if (listener != nullptr) {
        listener_.emplace(*listener);
        sinks_[sinkCount_++] = &*listener_;
    }
}

PeriodLines FileBlock::linesFor(const StreamInfo& info, const std::string& name) const {
    if (lineForm_ != LineForm::kJson) return PeriodLines(settings_, info.sampleRate, lineForm_);
    return PeriodLines(settings_, info.sampleRate, lineForm_, jsonFileMember(name));
}

std::string FileBlock::fileMember(const std::string& path, const std::string& name) const {
    // Check lines name the file as it was opened, the report its bare name.
    return json_ ? jsonFileMember(check_ ? path : name) : std::string();
}

std::string FileBlock::summary() const {
    return json_ ? jsonSummaryLine(tally_) : checkSummaryLine(tally_);
}

void FileBlock::tell(const std::string& name, const char* reason) {
    if (err_ == nullptr) return;
    err_->write("qvabits: " + printableName(name) + ": " + reason + "\n");
    err_->flush();
}

void FileBlock::begin(const std::string& path, const std::string& name, FileOutcome outcome,
                      const StreamInfo& info, int error) {
    assert(!open_);
    file_ = BlockFile{path, name, fileMember(path, name), false, StreamInfo{}};
    const char* reason = error == kSameFileAsReport ? "same file as the report"
                         : error != 0               ? strerror(error)
                                                    : nullptr;
    switch (outcome) {
        case FileOutcome::kEmptyName:
            // Counted, so a list with a hole cannot pass as a sound library.
            ++tally_.files;
            ++tally_.unreadable;
            tell(name, "invalid zero-length file name");
            return;
        case FileOutcome::kNoMatch:
            // Not a file, but a check that found nothing for it does not pass.
            ++tally_.unmatched;
            tell(path, reason != nullptr ? reason : "no matching file");
            return;
        case FileOutcome::kMissing:
            // Only a check answers for every name; the report has nothing to show of it. The
            // line leaves before the reason, so a terminal that shows both shows them in order.
            if (check_) endBlock(BlockEnd{Verdict::kUnreadable, 0, reason});
            if (!out_.failed())
                tell(path, reason != nullptr ? reason : "No such file or directory");
            return;
        case FileOutcome::kOpenFailed:
            endBlock(BlockEnd{Verdict::kUnreadable, 0, reason});
            if (reason != nullptr && !out_.failed()) tell(path, reason);
            return;
        case FileOutcome::kUnrecognized:
            endBlock(BlockEnd{Verdict::kUnrecognized, 0, nullptr});
            return;
        default:
            break;
    }
    file_.recognised = true;
    file_.info = info;
    lines_ = linesFor(info, name);
    open_ = true;
    ended_ = false;
    brokenFrame_ = 0;
    lastFrames_ = 0;
    periodBits_ = 0;
    for (unsigned i = 0; i < sinkCount_; ++i)
        sinks_[i]->begin(file_);
    if (outcome == FileOutcome::kNoFrame) {
        CountedRun none;
        none.report = ReportPiece(lines_, 0, false);
        none.report.noFrame();
        take(none);
    }
}

void FileBlock::take(const CountedRun& run) {
    if (!takesRuns()) return;
    const ReportPiece& piece = run.report;
    assert(piece.lines_.framesPerPeriod() == lines_.framesPerPeriod() &&
           piece.lines_.form() == lines_.form());
    TakenRun taken{lines_, run, false, PeriodRecord{}, 0};
    if (piece.headEnd_ != 0) {
        periodBits_ += piece.headBits_;
        taken.hasHead = true;
        taken.head = lines_.period(lastFrames_, piece.headEnd_, periodBits_);
        taken.headFrameBits = piece.headFrameBits_;
        periodBits_ = 0;
        lastFrames_ = piece.headEnd_;
    }
    if (piece.broken()) {
        ended_ = true;
        brokenFrame_ = piece.brokenFrame();
    } else {
        periodBits_ += piece.periodBits_;
        lastFrames_ = piece.lastEnd_;
    }
    for (unsigned i = 0; i < sinkCount_; ++i)
        sinks_[i]->take(taken);
}

void FileBlock::end() {
    if (!open_) return;
    open_ = false;
    endBlock(BlockEnd{ended_ ? Verdict::kBroken : Verdict::kOk, brokenFrame_, nullptr});
}

void FileBlock::endBlock(const BlockEnd& end) {
    ++tally_.files;
    switch (end.verdict) {
        case Verdict::kOk:
            ++tally_.ok;
            break;
        case Verdict::kBroken:
            ++tally_.broken;
            break;
        case Verdict::kUnrecognized:
            ++tally_.unrecognized;
            break;
        case Verdict::kUnreadable:
            ++tally_.unreadable;
            break;
    }
    for (unsigned i = 0; i < sinkCount_; ++i)
        sinks_[i]->end(file_, end);
    // Each file's block leaves in one write where it fits the buffer, so the output of
    // parallel runs into one file interleaves by whole blocks, and larger ones by lines.
    out_.flush();
}
