#pragma once

#include <cstdint>
#include "app/options.h"
#include "app/output.h"
#include "stream/byte_stream.h"
#include "stream/stream_header.h"

// Sees every complete report period of a file, printed or filtered out, and the broken frame.
class ReportListener {
  public:
    virtual ~ReportListener() = default;
    virtual void period(uint32_t startFrame, uint32_t endFrame, double rate, uint64_t bits) = 0;
    virtual void broken(uint32_t startFrame, uint32_t endFrame) = 0;
};

// Decodes every frame of a recognised file and prints one line per report period that
// passes the filters, then the broken-file line if a frame's parse missed its length. Stops
// early when `out` fails.
void reportBitUsage(ByteStream& stream, const StreamInfo& info, const ReportSettings& settings,
                    Output& out, ReportListener* listener = nullptr);

// Start of frame `frame` in whole milliseconds; 0 when the sample rate gives no time.
uint64_t frameTimeMs(uint32_t frame, double sampleRate);

// Frames per report period: a period shorter than one frame gives 0 (every frame).
uint32_t periodFrames(uint32_t periodMs, double sampleRate);

// Prints "mm:ss.mmmm - mm:ss.mmmm: " for the two frame numbers.
void printTimeRange(Output& out, uint32_t startFrame, uint32_t endFrame, double sampleRate);
