#pragma once

// The bitrate chart behind "-svg": one step-line chart per reported file, stacked in one
// self-contained SVG image. Each file's chart goes out once the file is done, so memory holds
// only the file in progress; the image's size, known at the end, is put in front last.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "app/output/output_target.h"
#include "app/report/report.h"

// The complete periods of one file, thinned to a bounded number of columns. Columns start one
// frame wide; whenever a period would land past the last column, neighbouring columns merge
// pairwise and the width doubles, so memory stays bounded whatever the file's length while
// every column keeps its lowest and highest rate.
class RateSeries : public ReportListener {
  public:
    static constexpr uint32_t kMaxColumns = 2048;

    struct Column {
        uint32_t periods = 0;  // 0: no period starts in this column
        uint32_t startFrame = 0;
        uint32_t endFrame = 0;
        double first = 0;  // rate of the column's first and last period
        double last = 0;
        double min = 0;
        double max = 0;
    };

    explicit RateSeries(double sampleRate = 0) : sampleRate_(sampleRate) {}
    // Empties the series for the next file, keeping its storage.
    void reset(double sampleRate);

    void period(uint32_t startFrame, uint32_t endFrame, double rate, uint64_t bits) override;
    void broken(uint32_t startFrame, uint32_t endFrame) override;

    double sampleRate() const { return sampleRate_; }
    std::span<const Column> columns() const { return {columns_, count_}; }
    uint64_t framesPerColumn() const { return framesPerColumn_; }
    uint64_t periodCount() const { return periodCount_; }
    // Total bits over total time of the complete periods, in kbit/s; 0 without a period.
    double averageRate() const;
    // Frame number to seconds; 0 when the sample rate gives no time.
    double seconds(uint64_t frame) const;

    bool hasBroken() const { return hasBroken_; }
    uint32_t brokenStart() const { return brokenStart_; }
    uint32_t brokenEnd() const { return brokenEnd_; }
    // The end of the last period or of the broken frame, whichever is later.
    uint32_t lastFrame() const;

  private:
    void mergePairs();

    double sampleRate_;
    Column columns_[kMaxColumns];
    uint32_t count_ = 0;
    uint64_t framesPerColumn_ = 1;
    uint64_t periodCount_ = 0;
    uint64_t totalBits_ = 0;
    uint64_t totalFrames_ = 0;
    bool hasBroken_ = false;
    uint32_t brokenStart_ = 0;
    uint32_t brokenEnd_ = 0;
};

// The -minbr/-maxbr band; a bound the command line did not give is not drawn.
struct RateBand {
    bool hasMin = false;
    bool hasMax = false;
    double min = 0;
    double max = 0;
};

// Where the image's bytes go, in order.
class ChartSink {
  public:
    virtual ~ChartSink() = default;
    // False when the bytes could not be kept; nothing more is sent then.
    virtual bool append(const char* data, size_t size) = 0;
    // Replaces the first `reserved` bytes appended with `size` bytes, moving the rest along.
    virtual bool replaceFront(uint64_t reserved, const char* data, size_t size) = 0;
};

// The bytes kept in memory, for tests and small uses.
class StringSink : public ChartSink {
  public:
    bool append(const char* data, size_t size) override;
    bool replaceFront(uint64_t reserved, const char* data, size_t size) override;
    std::string text;
};

// The chart text on its way to a sink, through a fixed buffer.
class SvgText {
  public:
    explicit SvgText(ChartSink& sink) : sink_(sink) {}
    SvgText& operator+=(const char* text);
    void append(const char* data, size_t size);
    // Sends what is buffered; false once the sink has failed.
    bool flush();
    bool failed() const { return failed_; }
    ChartSink& sink() { return sink_; }

  private:
    ChartSink& sink_;
    bool failed_ = false;
    size_t used_ = 0;
    char buffer_[1 << 16];
};

class BitrateChart : public FileListener {
  public:
    // The image's head goes to `sink` at once, with room for the size it gets at the end.
    explicit BitrateChart(ChartSink& sink, RateBand band = {});

    ReportListener* beginFile(const char* name, const StreamInfo& info) override;
    // Completes the chart before and starts one for a file; stays valid until the next call.
    // Null once the sink has failed.
    RateSeries* beginSeries(const char* name, double sampleRate);
    // Completes the last chart and the image. False when the sink failed at any point.
    bool finish();

  private:
    void endSeries();

    RateBand band_;
    SvgText out_;
    uint64_t reserved_ = 0;  // the length of the head written in front
    uint32_t charts_ = 0;
    bool open_ = false;  // a chart is in progress
    RateSeries series_;
};

// `text` with XML's special characters as references, invalid UTF-8 and characters XML cannot
// hold replaced by U+FFFD.
std::string xmlEscape(const std::string& text);

// What an existing chart target must begin with, after optional white space: "<?xml" or "<svg".
bool looksLikeSvg(const char* head, size_t length);

// The chart as a file: the target is judged and the temporary file made at construction, before
// any input is read; finish() renames the complete image into place.
class ChartFile : public FileListener {
  public:
    // `report` is the file standard output writes into, which the chart may not replace.
    ChartFile(const char* path, RateBand band, FileIdentity report = {});

    ReportListener* beginFile(const char* name, const StreamInfo& info) override {
        return chart_.beginFile(name, info);
    }
    // False with reason() set when the chart could not be written.
    bool finish();
    // The short reason for a refused target, or the system's text for a failure.
    const char* reason() const { return target_.reason(); }

  private:
    class TargetSink : public ChartSink {
      public:
        explicit TargetSink(OutputTarget& target) : target_(target) {}
        bool append(const char* data, size_t size) override { return target_.write(data, size); }
        bool replaceFront(uint64_t reserved, const char* data, size_t size) override {
            return target_.replaceFront(reserved, data, size);
        }

      private:
        OutputTarget& target_;
    };

    OutputTarget target_;
    bool opened_;
    TargetSink sink_;
    BitrateChart chart_;
};
