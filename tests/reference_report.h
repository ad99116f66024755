#pragma once

// The report as the linear-scan reference decoder gives it: every frame decoded value by value
// through the ring buffer, one after another. The tool's own report counts batches of frames
// apart from each other; this is what it must print, byte for byte.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/output/output.h"
#include "app/settings/settings.h"
#include "reference/frame_decoder.h"
#include "stream/memory_byte_stream.h"

namespace reference_report {

// The time, period and line arithmetic of the report, written here apart from the tool's, so
// that a fault in the tool's own formatting shows as a difference.

// Start of frame `frame` in whole milliseconds; 0 where the sample rate gives no time. The
// sample count is taken in 64 bits, so frame numbers past 2^32 / 1152 do not wrap.
inline uint64_t startMs(uint32_t frame, double sampleRate) {
    const double perMs = sampleRate * 0.001;
    if (!(perMs > 0) || !std::isfinite(perMs)) return 0;
    const double ms = static_cast<double>(uint64_t{frame} * 1152) / perMs;
    return ms < 9.0e18 ? static_cast<uint64_t>(ms) : 0;
}

inline uint32_t framesPerPeriod(uint32_t periodMs, double sampleRate) {
    const double frames = static_cast<double>(periodMs) * sampleRate * 8.680555555555556e-7;
    return frames > 0 && frames < 9.0e18 ? static_cast<uint32_t>(static_cast<int64_t>(frames)) : 0;
}

inline std::string printed(const char* format, auto... values) {
    char text[400];
    const int n = std::snprintf(text, sizeof text, format, values...);
    return std::string(text, n < 0 ? 0 : static_cast<size_t>(n));
}

inline std::string timeRange(uint32_t startFrame, uint32_t endFrame, double sampleRate) {
    const auto clock = [&](uint32_t frame) {
        const unsigned long long ms = startMs(frame, sampleRate);
        return printed("%02llu:%02llu.%04llu", ms / 60000, ms / 1000 % 60, ms % 1000);
    };
    return clock(startFrame) + " - " + clock(endFrame) + ": ";
}

// The period and broken-file lines of one recognised file.
inline void reportBitUsage(ByteStream& stream, const StreamInfo& info,
                           const ReportSettings& settings, Output& out) {
    FrameDecoder decoder(stream, info);
    decoder.seekToFirstFrame();
    const double sampleRate = info.sampleRate;
    const uint32_t periodLength = framesPerPeriod(settings.periodMs, sampleRate);
    uint32_t lastFrames = 0;
    uint64_t periodBits = 0;
    for (;;) {
        const uint32_t oldWordIndex = decoder.wordIndex();
        const uint32_t before = decoder.bitsConsumed();
        const int32_t result = decoder.decodeFrame();
        decoder.refill(oldWordIndex);
        if (decoder.frameValid == 0) {
            const uint32_t end = decoder.decodedFrames;
            out.write(timeRange(end == 0 ? 0 : end - 1, end, sampleRate) + "BROKEN FILE......\n");
            return;
        }
        if (result < 1) return;
        const uint32_t frameBits = decoder.bitsConsumed() - before;
        periodBits += frameBits;
        if (decoder.decodedFrames - lastFrames < periodLength) continue;
        const uint32_t count = decoder.decodedFrames - lastFrames;
        const double rate =
            static_cast<double>(periodBits) / ((count * 1152.0) / (sampleRate * 0.001));
        if (frameBits >= settings.minBits && frameBits <= settings.maxBits &&
            rate >= static_cast<double>(settings.minRate) &&
            rate <= static_cast<double>(settings.maxRate)) {
            out.write(timeRange(lastFrames, decoder.decodedFrames, sampleRate) +
                      printed("%6.1f %7llu\n", rate, static_cast<unsigned long long>(periodBits)));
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
