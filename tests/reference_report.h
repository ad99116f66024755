#pragma once

// The report as the linear-scan reference decoder gives it: every frame decoded value by value
// through the ring buffer, one after another. The tool's own report counts batches of frames
// apart from each other; this is what it must print, byte for byte.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/output/output.h"
#include "app/report/line_format.h"
#include "app/report/report.h"
#include "format/frame_time.h"
#include "reference/frame_decoder.h"
#include "stream/memory_byte_stream.h"

namespace reference_report {

inline void appendRange(Output& out, uint32_t startFrame, uint32_t endFrame, double sampleRate) {
    out.commit(appendTimeRange(out.reserve(kTimeRangeChars), frameTimeMs(startFrame, sampleRate),
                               frameTimeMs(endFrame, sampleRate)));
}

// The period and broken-file lines of one recognised file.
inline void reportBitUsage(ByteStream& stream, const StreamInfo& info,
                           const ReportSettings& settings, Output& out) {
    FrameDecoder decoder(stream, info);
    decoder.seekToFirstFrame();
    const double sampleRate = info.sampleRate;
    const uint32_t framesPerPeriod = periodFrames(settings.periodMs, sampleRate);
    uint32_t lastFrames = 0;
    uint64_t periodBits = 0;
    for (;;) {
        const uint32_t oldWordIndex = decoder.wordIndex();
        const uint32_t before = decoder.bitsConsumed();
        const int32_t result = decoder.decodeFrame();
        decoder.refill(oldWordIndex);
        if (decoder.frameValid == 0) {
            const uint32_t end = decoder.decodedFrames;
            appendRange(out, end == 0 ? 0 : end - 1, end, sampleRate);
            out.write("BROKEN FILE......\n");
            return;
        }
        if (result < 1) return;
        const uint32_t frameBits = decoder.bitsConsumed() - before;
        periodBits += frameBits;
        if (decoder.decodedFrames - lastFrames < framesPerPeriod) continue;
        const uint32_t count = decoder.decodedFrames - lastFrames;
        const double rate =
            static_cast<double>(periodBits) / ((count * 1152.0) / (sampleRate * 0.001));
        if (frameBits >= settings.minBits && frameBits <= settings.maxBits &&
            rate >= static_cast<double>(settings.minRate) &&
            rate <= static_cast<double>(settings.maxRate)) {
            appendRange(out, lastFrames, decoder.decodedFrames, sampleRate);
            out.commit(appendRateAndBits(out.reserve(kRateAndBitsChars), rate, periodBits));
        }
        periodBits = 0;
        lastFrames = decoder.decodedFrames;
    }
}

// The whole block of a file `bytes` named `name`, as the tool must print it when it reports
// that file: "unrecognized format", or the heading, the period lines and an empty line.
inline std::string fileBlock(const std::vector<uint8_t>& bytes, const std::string& name,
                             const ReportSettings& settings) {
    MemoryByteStream stream(bytes);
    StreamInfo info{};
    if (info.readStreamHeader(stream) != kHeaderOk) return name + ": unrecognized format\n\n";
    std::string block = name + ":\n";
    const auto out = std::make_unique<Output>(&block);  // on the heap: it holds its buffer
    reportBitUsage(stream, info, settings, *out);
    out->write("\n");
    out->flush();
    return block;
}

}  // namespace reference_report
