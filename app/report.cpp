/*
 * Walks a recognised stream frame by frame, adds up the bits each frame consumed and turns them
 * into one rate per report period. Frame numbers drive everything: times come from 1152 samples a
 * frame, and a period closes once enough frames have passed since the last one closed. A listener
 * sees each closed period before the filters decide whether its line is printed. The loop ends on
 * an invalid frame, on a decoder result below 1 or when the output fails.
 */
#include "app/report.h"

#include <cmath>

#include "app/line_format.h"
#include "decoder/frame_decoder.h"

uint64_t frameTimeMs(uint32_t frame, double sampleRate) {
    // Widened first, since a 32-bit product would wrap from frame 3728271 on. At 44100 Hz, frame
    // 100 is 115200 samples over 44.1 per ms: 2612.2, cut to 2612.
    const uint64_t samples = uint64_t{frame} * 1152;
    const double perMs = sampleRate * 0.001;
    if (!(perMs > 0) || !std::isfinite(perMs)) return 0;
    const double ms = static_cast<double>(samples) / perMs;
    // Written as a negation so NaN fails too; converting a double beyond the integer's range is
    // undefined.
    if (!(ms < 9.0e18)) return 0;
    return static_cast<uint64_t>(ms);
}

uint32_t periodFrames(uint32_t periodMs, double sampleRate) {
    // The factor is 1 / (1152 * 1000): 1000 ms at 44100 Hz gives 38.28, so 38 frames.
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

void reportBitUsage(ByteStream& stream, const StreamInfo& info, const ReportSettings& settings,
                    Output& out, ReportListener* listener) {
    // Lines are formatted straight into the output's buffer; printf per line would dominate
    // the run time.
    FrameDecoder decoder(stream);
    decoder.resetState();
    decoder.setStreamInfo(info);
    decoder.seekToFirstFrame();

    const double sampleRate = info.sampleRate;
    const uint32_t framesPerPeriod = periodFrames(settings.periodMs, sampleRate);
    uint32_t lastFrames = 0;
    // Summed frame by frame, so a period may hold more bits than the 32-bit position counts;
    // the bits before the first frame's start are header data, not part of any period.
    uint64_t periodBits = 0;

    for (;;) {
        const uint32_t oldWordIndex = decoder.wordIndex();
        const uint32_t before = decoder.bitsConsumed();
        const int32_t result = decoder.decodeFrame();
        decoder.refill(oldWordIndex);

        if (decoder.frameValid == 0) {
            // With no frame decoded the range is 0 to 0 rather than a wrapped frame number.
            const uint32_t end = decoder.decodedFrames;
            const uint32_t start = end == 0 ? 0 : end - 1;
            char* line = out.reserve(kReportLineChars);
            out.commit(appendBrokenFile(appendFrameRange(line, start, end, sampleRate)));
            if (listener != nullptr) listener->broken(start, end);
            break;
        }
        if (result < 1) break;
        // Unsigned subtraction stays right when the 32-bit position wraps within the frame.
        const uint32_t frameBits = decoder.bitsConsumed() - before;
        periodBits += frameBits;
        if (decoder.decodedFrames - lastFrames < framesPerPeriod) continue;

        const uint32_t periodFrameCount = decoder.decodedFrames - lastFrames;
        // Bits per millisecond equal kbit/s: 38 frames at 44100 Hz last 992.65 ms, so 127060 bits
        // give 128.0.
        const double rate =
            static_cast<double>(periodBits) / ((periodFrameCount * 1152.0) / (sampleRate * 0.001));
        if (listener != nullptr)
            listener->period(lastFrames, decoder.decodedFrames, rate, periodBits);

        if (frameBits >= settings.minBits && frameBits <= settings.maxBits &&
            rate >= static_cast<double>(settings.minRate) &&
            rate <= static_cast<double>(settings.maxRate)) {
            char* line = out.reserve(kReportLineChars);
            line = appendFrameRange(line, lastFrames, decoder.decodedFrames, sampleRate);
            out.commit(appendRateAndBits(line, rate, periodBits));
            if (out.failed()) break;
        }
        // A filtered-out period is closed too, so the next one starts where it ended.
        periodBits = 0;
        lastFrames = decoder.decodedFrames;
    }
}
