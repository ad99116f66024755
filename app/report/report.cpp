#include "app/report/report.h"

#include <cassert>
#include <cmath>
#include <memory>

#include "app/report/line_format.h"

uint64_t frameTimeMs(uint32_t frame, double sampleRate) {
    const uint64_t samples = uint64_t{frame} * 1152;
    const double perMs = sampleRate * 0.001;
    if (!(perMs > 0) || !std::isfinite(perMs)) return 0;
    const double ms = static_cast<double>(samples) / perMs;
    if (!(ms < 9.0e18)) return 0;
    return static_cast<uint64_t>(ms);
}

double periodRate(uint64_t bits, uint32_t frames, double sampleRate) {
    return static_cast<double>(bits) / ((frames * 1152.0) / (sampleRate * 0.001));
}

uint32_t periodFrames(uint32_t periodMs, double sampleRate) {
    const double frames = static_cast<double>(periodMs) * sampleRate * 8.680555555555556e-7;
    if (!(frames > 0) || !(frames < 9.0e18)) return 0;
    return static_cast<uint32_t>(static_cast<int64_t>(frames));
}

namespace {

char* appendFrameRange(char* out, uint32_t startFrame, uint32_t endFrame, double sampleRate) {
    return appendTimeRange(out, frameTimeMs(startFrame, sampleRate),
                           frameTimeMs(endFrame, sampleRate));
}

bool periodShown(const ReportSettings& settings, uint32_t frameBits, double rate) {
    return frameBits >= settings.minBits && frameBits <= settings.maxBits &&
           rate >= static_cast<double>(settings.minRate) &&
           rate <= static_cast<double>(settings.maxRate);
}

char* appendPeriodLine(char* line, uint32_t startFrame, uint32_t endFrame, double sampleRate,
                       double rate, uint64_t bits) {
    return appendRateAndBits(appendFrameRange(line, startFrame, endFrame, sampleRate), rate, bits);
}

// The broken-file line of frame `frame` (counted from 1; 0 when no frame was decoded).
char* appendBrokenLine(char* line, uint32_t frame, double sampleRate) {
    const uint32_t start = frame == 0 ? 0 : frame - 1;
    return appendBrokenFile(appendFrameRange(line, start, frame, sampleRate));
}

}  // namespace

void printTimeRange(Output& out, uint32_t startFrame, uint32_t endFrame, double sampleRate) {
    out.commit(appendFrameRange(out.reserve(kTimeRangeChars), startFrame, endFrame, sampleRate));
}

ReportPiece::ReportPiece(const ReportSettings& settings, double sampleRate, uint32_t framesBefore,
                         bool printLines, bool keepPeriods)
    : settings_(&settings),
      sampleRate_(sampleRate),
      framesPerPeriod_(periodFrames(settings.periodMs, sampleRate)),
      framesBefore_(framesBefore),
      printLines_(printLines),
      keepPeriods_(keepPeriods) {
    const uint32_t period = framesPerPeriod_ == 0 ? 1 : framesPerPeriod_;
    lastEnd_ = framesBefore - framesBefore % period;
}

void ReportPiece::periodEnds(uint32_t frame, uint32_t frameBits) {
    const double rate = periodRate(periodBits_, frame - lastEnd_, sampleRate_);
    if (keepPeriods_) periods_.push_back(PeriodRecord{lastEnd_, frame, rate, periodBits_});
    if (printLines_ && periodShown(*settings_, frameBits, rate)) {
        char line[kReportLineChars];
        const char* end = appendPeriodLine(line, lastEnd_, frame, sampleRate_, rate, periodBits_);
        text_.append(line, static_cast<size_t>(end - line));
    }
    periodBits_ = 0;
    lastEnd_ = frame;
}

uint32_t ReportPiece::frames(const uint32_t* bits, const uint8_t* sound, uint32_t count) {
    assert(settings_ != nullptr);
    if (broken()) return 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t frame = framesBefore_ + ++framesTaken_;
        if (!sound[i]) {
            brokenFrame_ = frame;
            if (printLines_) {
                char line[kReportLineChars];
                const char* end = appendBrokenLine(line, frame, sampleRate_);
                text_.append(line, static_cast<size_t>(end - line));
            }
            return i + 1;
        }
        periodBits_ += bits[i];
        if (frame - lastEnd_ < framesPerPeriod_) continue;
        if (lastEnd_ < framesBefore_) {
            // Begun before the run: completed where the runs are joined.
            headEnd_ = frame;
            headBits_ = periodBits_;
            headFrameBits_ = bits[i];
            periodBits_ = 0;
            lastEnd_ = frame;
        } else {
            periodEnds(frame, bits[i]);
        }
    }
    return count;
}

FileReport::FileReport(const ReportSettings& settings, const StreamInfo& info, Output& out,
                       ReportListener* listener, bool printLines)
    : settings_(settings),
      sampleRate_(info.sampleRate),
      framesPerPeriod_(periodFrames(settings.periodMs, info.sampleRate)),
      out_(out),
      listener_(listener),
      printLines_(printLines) {}

void FileReport::noFrame() {
    // With no frame decoded the range is 0 to 0 rather than a wrapped frame number.
    if (printLines_) out_.commit(appendBrokenLine(out_.reserve(kReportLineChars), 0, sampleRate_));
    brokenFrame(0);
}

void FileReport::brokenFrame(uint32_t frame) {
    if (listener_ != nullptr) listener_->broken(frame == 0 ? 0 : frame - 1, frame);
    brokenFrame_ = frame;
    ended_ = true;
}

void FileReport::periodEnds(uint32_t frame, uint32_t frameBits) {
    const double rate = periodRate(periodBits_, frame - lastFrames_, sampleRate_);
    if (listener_ != nullptr) listener_->period(lastFrames_, frame, rate, periodBits_);
    if (printLines_ && periodShown(settings_, frameBits, rate)) {
        // Formatted straight into the output's buffer; printf per line would dominate the run.
        out_.commit(appendPeriodLine(out_.reserve(kReportLineChars), lastFrames_, frame,
                                     sampleRate_, rate, periodBits_));
    }
    periodBits_ = 0;
    lastFrames_ = frame;
}

uint32_t FileReport::frames(const ReportPiece& piece) {
    if (ended_) return 0;
    assert(piece.printLines_ == printLines_ && piece.framesPerPeriod_ == framesPerPeriod_);
    if (piece.headEnd_ != 0) {
        periodBits_ += piece.headBits_;
        periodEnds(piece.headEnd_, piece.headFrameBits_);
    }
    out_.write(piece.text_);
    if (listener_ != nullptr) {
        for (const PeriodRecord& p : piece.periods_)
            listener_->period(p.startFrame, p.endFrame, p.rate, p.bits);
    }
    if (piece.broken()) {
        brokenFrame(piece.brokenFrame_);
        return piece.framesTaken_;
    }
    periodBits_ += piece.periodBits_;
    lastFrames_ = piece.lastEnd_;
    return piece.framesTaken_;
}

uint32_t FileReport::frames(uint32_t firstFrame, const uint32_t* bits, const uint8_t* sound,
                            uint32_t count) {
    ReportPiece piece(settings_, sampleRate_, firstFrame, printLines_, listener_ != nullptr);
    piece.frames(bits, sound, count);
    return frames(piece);
}
