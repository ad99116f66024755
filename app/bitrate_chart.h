#pragma once

// The bitrate chart behind "-svg": one step-line chart per reported file, stacked in one
// self-contained SVG image that is written once every file is done.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/file_driver.h"
#include "app/report.h"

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

    RateSeries(std::string name, double sampleRate);

    void period(uint32_t startFrame, uint32_t endFrame, double rate, uint64_t bits) override;
    void broken(uint32_t startFrame, uint32_t endFrame) override;

    const std::string& name() const { return name_; }
    double sampleRate() const { return sampleRate_; }
    const std::vector<Column>& columns() const { return columns_; }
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

    std::string name_;
    double sampleRate_;
    std::vector<Column> columns_;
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

class BitrateChart : public FileListener {
  public:
    explicit BitrateChart(RateBand band = {}) : band_(band) {}

    ReportListener* beginFile(const char* name, const StreamInfo& info) override;
    // A new series for a file; stays valid as long as the chart.
    RateSeries& addSeries(const std::string& name, double sampleRate);
    const std::vector<std::unique_ptr<RateSeries>>& series() const { return series_; }

    // The whole SVG document.
    std::string svg() const;
    // Writes svg() to `path` through a temporary file beside it, renamed into place; leaves
    // nothing behind and returns false on any failure.
    bool writeFile(const std::string& path) const;

  private:
    RateBand band_;
    std::vector<std::unique_ptr<RateSeries>> series_;
};

// `text` with XML's special characters as references, invalid UTF-8 and characters XML cannot
// hold replaced by U+FFFD.
std::string xmlEscape(const std::string& text);

// Writes `data` to `path` via a unique temporary file in the same directory and a rename.
bool replaceFileContents(const std::string& path, const std::string& data);
