#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/output/output.h"
#include "app/settings/settings.h"
#include "stream/byte_stream.h"
#include "stream/stream_header.h"

// Sees every complete report period of a file, printed or filtered out, and the broken frame.
class ReportListener {
  public:
    virtual ~ReportListener() = default;
    virtual void period(uint32_t startFrame, uint32_t endFrame, double rate, uint64_t bits) = 0;
    virtual void broken(uint32_t startFrame, uint32_t endFrame) = 0;
};

// Told about every recognised file just before its report; the listener it returns (or null)
// sees that file's periods.
class FileListener {
  public:
    virtual ~FileListener() = default;
    virtual ReportListener* beginFile(const char* name, const StreamInfo& info) = 0;
};

// One period as the listener sees it.
struct PeriodRecord {
    uint32_t startFrame = 0;
    uint32_t endFrame = 0;
    double rate = 0;
    uint64_t bits = 0;
};

// A run of consecutive frames of one file as its report shows them, made where the frames are
// counted. A period is fixed by frame numbers (it ends at every multiple of its frame count),
// so the periods that lie wholly within the run are printed here; the run only adds its bits
// to the period it shares with the frames before it, which FileReport completes when it takes
// the run, the filters applied then.
class ReportPiece {
  public:
    ReportPiece() = default;
    // Frames of the file before the run; `keepPeriods` keeps every period for a listener.
    ReportPiece(const ReportSettings& settings, double sampleRate, uint32_t framesBefore,
                bool printLines, bool keepPeriods);
    // Takes the next frames, up to and including the first broken one, and returns how many it
    // took. Frames after a broken one are ignored.
    uint32_t frames(const uint32_t* bits, const uint8_t* sound, uint32_t count);

    bool broken() const { return brokenFrame_ != 0; }
    uint32_t framesTaken() const { return framesTaken_; }

  private:
    friend class FileReport;
    void periodEnds(uint32_t frame, uint32_t frameBits);

    const ReportSettings* settings_ = nullptr;
    double sampleRate_ = 0;
    uint32_t framesPerPeriod_ = 0;
    uint32_t framesBefore_ = 0;
    bool printLines_ = true;
    bool keepPeriods_ = false;
    uint32_t framesTaken_ = 0;
    uint32_t lastEnd_ = 0;  // the last period end at or before the run's frames so far
    uint64_t periodBits_ = 0;
    // The period begun before the run, when it ends within the run: its end, the bits the run
    // adds to it and its closing frame's bits.
    uint32_t headEnd_ = 0;
    uint64_t headBits_ = 0;
    uint32_t headFrameBits_ = 0;
    uint32_t brokenFrame_ = 0;  // counted from 1; 0 for none
    std::string text_;
    std::vector<PeriodRecord> periods_;
};

// The report of one file, fed its counted frames in order, run after run: one line per
// report period that passes the filters, then the broken-file line at the first frame whose
// parse missed its length. Frames after that one are ignored.
class FileReport {
  public:
    // Without `printLines` nothing is printed and only the listener sees the periods.
    FileReport(const ReportSettings& settings, const StreamInfo& info, Output& out,
               ReportListener* listener, bool printLines = true);
    // The file has no frame to count (none announced, or a layout that cannot be parsed).
    void noFrame();
    // Takes the next run of frames (made with this report's settings and printLines, after all
    // the frames taken so far) and returns how many of its frames the report took.
    uint32_t frames(const ReportPiece& piece);
    // Takes `count` counted frames, the first of them frame `firstFrame` + 1: frame i read
    // bits[i] and is sound when sound[i]. Takes them up to and including the first broken one,
    // and returns how many it took.
    uint32_t frames(uint32_t firstFrame, const uint32_t* bits, const uint8_t* sound,
                    uint32_t count);
    bool ended() const { return ended_; }
    // The number of the broken frame (counted from 1), 0 for none or when no frame was decoded.
    uint32_t brokenFrameNumber() const { return brokenFrame_; }

  private:
    void brokenFrame(uint32_t frame);
    void periodEnds(uint32_t frame, uint32_t frameBits);

    const ReportSettings& settings_;
    double sampleRate_;
    uint32_t framesPerPeriod_;
    Output& out_;
    ReportListener* listener_;
    bool printLines_;
    uint32_t brokenFrame_ = 0;
    uint32_t lastFrames_ = 0;
    // Summed frame by frame, so a period may hold more bits than a 32-bit count.
    uint64_t periodBits_ = 0;
    bool ended_ = false;
};

// Start of frame `frame` in whole milliseconds; 0 when the sample rate gives no time.
uint64_t frameTimeMs(uint32_t frame, double sampleRate);

// A period's rate in kbit/s: `bits` over `frames` frames.
double periodRate(uint64_t bits, uint32_t frames, double sampleRate);

// Frames per report period: a period shorter than one frame gives 0 (every frame).
uint32_t periodFrames(uint32_t periodMs, double sampleRate);

// Prints "mm:ss.mmmm - mm:ss.mmmm: " for the two frame numbers.
void printTimeRange(Output& out, uint32_t startFrame, uint32_t endFrame, double sampleRate);
