#include "app/report/report.h"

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

}  // namespace

void printTimeRange(Output& out, uint32_t startFrame, uint32_t endFrame, double sampleRate) {
    out.commit(appendFrameRange(out.reserve(kTimeRangeChars), startFrame, endFrame, sampleRate));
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
    brokenFrame(0);
}

void FileReport::brokenFrame(uint32_t frame) {
    const uint32_t start = frame == 0 ? 0 : frame - 1;
    if (printLines_) {
        char* line = out_.reserve(kReportLineChars);
        out_.commit(appendBrokenFile(appendFrameRange(line, start, frame, sampleRate_)));
    }
    if (listener_ != nullptr) listener_->broken(start, frame);
    brokenFrame_ = frame;
    ended_ = true;
}

void FileReport::periodEnds(uint32_t frame, uint32_t frameBits) {
    const uint32_t periodFrameCount = frame - lastFrames_;
    const double rate =
        static_cast<double>(periodBits_) / ((periodFrameCount * 1152.0) / (sampleRate_ * 0.001));
    if (listener_ != nullptr) listener_->period(lastFrames_, frame, rate, periodBits_);
    if (printLines_ && frameBits >= settings_.minBits && frameBits <= settings_.maxBits &&
        rate >= static_cast<double>(settings_.minRate) &&
        rate <= static_cast<double>(settings_.maxRate)) {
        // Formatted straight into the output's buffer; printf per line would dominate the run.
        char* line = out_.reserve(kReportLineChars);
        line = appendFrameRange(line, lastFrames_, frame, sampleRate_);
        out_.commit(appendRateAndBits(line, rate, periodBits_));
    }
    periodBits_ = 0;
    lastFrames_ = frame;
}

uint32_t FileReport::frames(uint32_t firstFrame, const uint32_t* bits, const uint8_t* sound,
                            uint32_t count) {
    if (ended_) return 0;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t frame = firstFrame + i + 1;
        if (!sound[i]) {
            brokenFrame(frame);
            return i + 1;
        }
        periodBits_ += bits[i];
        if (frame - lastFrames_ >= framesPerPeriod_) periodEnds(frame, bits[i]);
    }
    return count;
}
