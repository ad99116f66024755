/*
 * Cuts a file's frames into periods and formats each as a text or JSON line. A ReportPiece counts
 * one run of frames, adding up bits until a period is full, and PeriodLines turns the total into a
 * rate, filters it and appends the line. A run may start in the middle of a period, so its share
 * of that period is set aside as the head instead of being written. The time and rate helpers take
 * a frame as 1152 samples.
 */
#include "app/report/report.h"

#include <cassert>
#include <cmath>
#include <cstring>

#include "app/report/line_format.h"

uint64_t frameTimeMs(uint32_t frame, double sampleRate) {
    // Widened first, because a 32-bit product would wrap from frame 3728271 on.
    const uint64_t samples = uint64_t{frame} * 1152;
    const double perMs = sampleRate * 0.001;
    // Written as a negated test so that a NaN rate also gives 0.
    if (!(perMs > 0) || !std::isfinite(perMs)) return 0;
    const double ms = static_cast<double>(samples) / perMs;
    if (!(ms < 9.0e18)) return 0;
    return static_cast<uint64_t>(ms);
}

// Bits per millisecond equal kbit/s: one frame of 3072 bits at 48000 Hz lasts 24 ms, which gives
// 128.
double periodRate(uint64_t bits, uint32_t frames, double sampleRate) {
    return static_cast<double>(bits) / ((frames * 1152.0) / (sampleRate * 0.001));
}

uint32_t periodFrames(uint32_t periodMs, double sampleRate) {
    // The factor is 1 / (1000 * 1152). A period of 1000 ms at 48000 Hz gives 41.67, cut to 41
    // frames.
    const double frames = static_cast<double>(periodMs) * sampleRate * 8.680555555555556e-7;
    if (!(frames > 0) || !(frames < 9.0e18)) return 0;
    return static_cast<uint32_t>(static_cast<int64_t>(frames));
}

namespace {

char* appendFrameRange(char* out, uint32_t startFrame, uint32_t endFrame, double sampleRate) {
    return appendTimeRange(out, frameTimeMs(startFrame, sampleRate),
                           frameTimeMs(endFrame, sampleRate));
}

char* appendText(char* out, const char* text) {
    const size_t length = strlen(text);
    memcpy(out, text, length);
    return out + length;
}

char* appendJsonRate(char* out, double rate) {
    if (std::isfinite(rate)) return appendFixed1(out, rate, 0);
    return appendText(out, "null");
}

// Both limits are inclusive. The bit limits test only the period's closing frame, the rate limits
// the whole period; a NaN rate is never shown.
bool periodShown(const ReportSettings& settings, uint32_t frameBits, double rate) {
    return frameBits >= settings.minBits && frameBits <= settings.maxBits &&
           rate >= static_cast<double>(settings.minRate) &&
           rate <= static_cast<double>(settings.maxRate);
}

}  // namespace

void printTimeRange(Output& out, uint32_t startFrame, uint32_t endFrame, double sampleRate) {
    out.commit(appendFrameRange(out.reserve(kTimeRangeChars), startFrame, endFrame, sampleRate));
}

PeriodLines::PeriodLines(const ReportSettings& settings, double sampleRate, LineForm form,
                         std::string fileField)
    : settings_(&settings),
      sampleRate_(sampleRate),
      framesPerPeriod_(periodFrames(settings.periodMs, sampleRate)),
      form_(form),
      fileField_(std::move(fileField)) {
    // The JSON heads are the same for every line of the file, so they are built once here.
    if (form_ != LineForm::kJson) return;
    periodHead_ = "{\"type\":\"period\"," + fileField_ + ",\"start_ms\":";
    brokenHead_ = "{\"type\":\"broken\"," + fileField_ + ",\"frame\":";
}

PeriodRecord PeriodLines::period(uint32_t startFrame, uint32_t endFrame, uint64_t bits) const {
    return PeriodRecord{startFrame, endFrame, periodRate(bits, endFrame - startFrame, sampleRate_),
                        bits};
}

void PeriodLines::appendPeriod(std::string& out, const PeriodRecord& p, uint32_t frameBits) const {
    if (form_ == LineForm::kNone || !periodShown(*settings_, frameBits, p.rate)) return;
    // Formatted by hand into a line of bounded length; printf per line would dominate the run.
    if (form_ == LineForm::kJson) {
        // Two times and the bits of twenty digits, the rate and the keys between them.
        char line[kFixed1Chars + 96];
        // The line starts with a bare number because periodHead_ already ends in the start_ms key.
        char* end = appendUnsigned64(line, frameTimeMs(p.startFrame, sampleRate_), 0, ' ');
        end = appendUnsigned64(appendText(end, ",\"end_ms\":"),
                               frameTimeMs(p.endFrame, sampleRate_), 0, ' ');
        end = appendJsonRate(appendText(end, ",\"kbps\":"), p.rate);
        end = appendText(appendUnsigned64(appendText(end, ",\"bits\":"), p.bits, 0, ' '), "}\n");
        out += periodHead_;
        out.append(line, static_cast<size_t>(end - line));
        return;
    }
    char line[kReportLineChars];
    const char* end = appendRateAndBits(
        appendFrameRange(line, p.startFrame, p.endFrame, sampleRate_), p.rate, p.bits);
    out.append(line, static_cast<size_t>(end - line));
}

void PeriodLines::appendBroken(std::string& out, uint32_t frame) const {
    if (form_ == LineForm::kNone) return;
    // With no frame decoded the range is 0 to 0 rather than a wrapped frame number.
    const uint32_t start = frame == 0 ? 0 : frame - 1;
    // The JSON tail fits as well: at most 10 + 12 + 20 + 2 = 44 of these 69 bytes.
    char line[kTimeRangeChars + kBrokenFileChars];
    if (form_ == LineForm::kJson) {
        char* end = appendUnsigned(line, frame, 0, ' ');
        end = appendUnsigned64(appendText(end, ",\"start_ms\":"), frameTimeMs(start, sampleRate_),
                               0, ' ');
        end = appendText(end, "}\n");
        out += brokenHead_;
        out.append(line, static_cast<size_t>(end - line));
        return;
    }
    const char* end = appendBrokenFile(appendFrameRange(line, start, frame, sampleRate_));
    out.append(line, static_cast<size_t>(end - line));
}

ReportPiece::ReportPiece(const PeriodLines& lines, uint32_t framesBefore, bool keepPeriods)
    : lines_(lines), framesBefore_(framesBefore), keepPeriods_(keepPeriods) {
    // A period length of 0 means every frame ends a period; 1 gives the same boundaries without
    // dividing by zero.
    const uint32_t period = lines.framesPerPeriod() == 0 ? 1 : lines.framesPerPeriod();
    // Rounds down to the last period boundary: with 41 frames per period and 100 frames before the
    // run, this is 82.
    lastEnd_ = framesBefore - framesBefore % period;
}

void ReportPiece::periodEnds(uint32_t frame, uint32_t frameBits) {
    const PeriodRecord period = lines_.period(lastEnd_, frame, periodBits_);
    // Kept before the filters apply, so a listener also sees periods that get no line.
    if (keepPeriods_) periods_.push_back(period);
    lines_.appendPeriod(text_, period, frameBits);
    periodBits_ = 0;
    lastEnd_ = frame;
}

uint32_t ReportPiece::frames(const uint32_t* bits, const uint8_t* sound, uint32_t count) {
    if (broken_) return 0;
    const uint32_t framesPerPeriod = lines_.framesPerPeriod();
    for (uint32_t i = 0; i < count; ++i) {
        // Frame numbers count from 1 across the whole file, so a period's last frame number is
        // also its excluded end.
        const uint32_t frame = framesBefore_ + ++framesTaken_;
        if (!sound[i]) {
            // The broken frame counts as taken, but its bits are not added and the unfinished
            // period gets no line.
            broken_ = true;
            brokenFrame_ = frame;
            lines_.appendBroken(text_, frame);
            return i + 1;
        }
        periodBits_ += bits[i];
        if (frame - lastEnd_ < framesPerPeriod) continue;
        // Continuing from 82 with 100 frames before, frame 123 closes a period whose frames 83 to
        // 100 were counted elsewhere. Only this run's bits are known, so they are stored with the
        // closing frame's bits, which the filter needs later. The next period starts at 123 and
        // lies wholly in the run.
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

// Must be called before any frame is taken; frames() then returns 0.
void ReportPiece::noFrame() {
    assert(framesTaken_ == 0);
    broken_ = true;
    brokenFrame_ = 0;
    lines_.appendBroken(text_, 0);
}
