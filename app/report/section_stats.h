#pragma once

// Where a file's bits went: the "-stats" summary over its sound frames, and the "-csv" table
// row of each frame.

#include <cstdint>
#include <string>

#include "app/report/json_record.h"
#include "decoder/frame_counter.h"

class SectionStats {
  public:
    void add(const FrameSections& sections, uint32_t bits);
    void merge(const SectionStats& other);
    // The summary lines, each starting with "stats: ". With no frame only the first one.
    void appendSummary(std::string& out, double sampleRate) const;
    // The same facts as members of a JSON record: frames, bits, kbps, each section's bits and
    // with any frame each band's coded share, bits per frame and share, as the summary
    // rounds them.
    void appendJson(JsonRecord& record, double sampleRate) const;

  private:
    double rate(double sampleRate) const;

    uint32_t frames_ = 0;
    uint64_t bits_ = 0;
    uint64_t length_ = 0;
    uint64_t resolutions_ = 0;
    uint64_t patterns_ = 0;
    uint64_t indices_ = 0;
    uint64_t samples_ = 0;
    uint64_t bandSamples_[32] = {};
    uint64_t codedChannels_[32] = {};
};

// The table's first line.
inline constexpr char kFrameTableHeader[] =
    "file,frame,start_ms,bits,length_bits,resolution_bits,pattern_bits,index_bits,sample_bits,"
    "sound\n";

// `name` as a table field: quoted, with quotes doubled, only when it holds a comma, a double
// quote, CR or LF.
std::string csvField(const std::string& name);

// One frame's row after its file field, from the comma on.
void appendFrameFields(std::string& out, uint32_t frame, uint64_t startMs, uint32_t bits,
                       const FrameSections& sections, bool sound);
