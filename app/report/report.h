#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/output/output.h"
#include "app/report/section_stats.h"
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

// One complete period: frames startFrame to endFrame (excluded) read `bits` at `rate` kbit/s.
struct PeriodRecord {
    uint32_t startFrame = 0;
    uint32_t endFrame = 0;
    double rate = 0;
    uint64_t bits = 0;
};

// How a file's report lines are written: none (a check), the text report, or JSON records.
enum class LineForm : uint8_t { kNone, kText, kJson };

// What a file's periods are and how each becomes a line: the period's length, its rate, the
// filters and the form. Where the frames are counted and where the runs are joined alike go
// through here, so a period reads the same whichever side completes it.
class PeriodLines {
  public:
    PeriodLines() = default;
    // `fileField` is the file's JSON member ("file":...) for the JSON form.
    PeriodLines(const ReportSettings& settings, double sampleRate, LineForm form,
                std::string fileField = {});

    uint32_t framesPerPeriod() const { return framesPerPeriod_; }
    double sampleRate() const { return sampleRate_; }
    LineForm form() const { return form_; }
    const std::string& fileField() const { return fileField_; }

    PeriodRecord period(uint32_t startFrame, uint32_t endFrame, uint64_t bits) const;
    // Appends the period's line when the filters show it; `frameBits` are its last frame's.
    void appendPeriod(std::string& out, const PeriodRecord& period, uint32_t frameBits) const;
    // Appends the broken-file line of frame `frame` (counted from 1; 0 when no frame was
    // decoded).
    void appendBroken(std::string& out, uint32_t frame) const;

  private:
    const ReportSettings* settings_ = nullptr;
    double sampleRate_ = 0;
    uint32_t framesPerPeriod_ = 0;
    LineForm form_ = LineForm::kNone;
    std::string fileField_;
    // The JSON records' beginnings up to their first number.
    std::string periodHead_;
    std::string brokenHead_;
};

// A run of consecutive frames of one file as its report shows them, made where the frames are
// counted. A period is fixed by frame numbers (it ends at every multiple of its frame count),
// so the periods that lie wholly within the run are written here; the run only adds its bits
// to the period it shares with the frames before it, which the file's block completes when it
// takes the run.
class ReportPiece {
  public:
    ReportPiece() = default;
    // Frames of the file before the run; `keepPeriods` keeps every period for a listener.
    ReportPiece(const PeriodLines& lines, uint32_t framesBefore, bool keepPeriods);
    // Takes the next frames, up to and including the first broken one, and returns how many it
    // took. Frames after a broken one are ignored.
    uint32_t frames(const uint32_t* bits, const uint8_t* sound, uint32_t count);
    // The file has no frame to count (none announced, or a layout that cannot be parsed): a
    // broken file at frame 0.
    void noFrame();

    bool broken() const { return broken_; }
    // The number of the broken frame (counted from 1), 0 for none decoded.
    uint32_t brokenFrame() const { return brokenFrame_; }
    uint32_t framesTaken() const { return framesTaken_; }
    // The lines of the periods within the run and of its broken frame.
    const std::string& text() const { return text_; }
    const std::vector<PeriodRecord>& periods() const { return periods_; }

  private:
    friend class FileBlock;
    void periodEnds(uint32_t frame, uint32_t frameBits);

    PeriodLines lines_;
    uint32_t framesBefore_ = 0;
    bool keepPeriods_ = false;
    bool broken_ = false;
    uint32_t framesTaken_ = 0;
    uint32_t lastEnd_ = 0;  // the last period end at or before the run's frames so far
    uint64_t periodBits_ = 0;
    // The period begun before the run, when it ends within the run: its end, the bits the run
    // adds to it and its closing frame's bits.
    uint32_t headEnd_ = 0;
    uint64_t headBits_ = 0;
    uint32_t headFrameBits_ = 0;
    uint32_t brokenFrame_ = 0;
    std::string text_;
    std::vector<PeriodRecord> periods_;
};

// What the counting of a run of frames made for the report: its lines and periods, and when
// asked for, the sections of its sound frames before the first broken one and each frame's
// table row after its file field, row i ending at rowEnd[i]. (Without the field, so a long
// name times many small frames stays small.)
struct CountedRun {
    ReportPiece report;
    SectionStats stats;
    std::string rows;
    std::vector<uint32_t> rowEnd;
};

// Start of frame `frame` in whole milliseconds; 0 when the sample rate gives no time.
uint64_t frameTimeMs(uint32_t frame, double sampleRate);

// A period's rate in kbit/s: `bits` over `frames` frames.
double periodRate(uint64_t bits, uint32_t frames, double sampleRate);

// Frames per report period: a period shorter than one frame gives 0 (every frame).
uint32_t periodFrames(uint32_t periodMs, double sampleRate);

// Prints "mm:ss.mmmm - mm:ss.mmmm: " for the two frame numbers.
void printTimeRange(Output& out, uint32_t startFrame, uint32_t endFrame, double sampleRate);
