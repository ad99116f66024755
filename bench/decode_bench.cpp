// Parse throughput in megabytes of stream per second on the same in-memory streams: the
// linear-scan reference, and the counting parse (bits and verdict only, and with the sections).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "app/report/line_format.h"
#include "app/report/report.h"
#include "decoder/frame_counter.h"
#include "reference/frame_decoder.h"
#include "stream/byte_stream.h"
#include "stream/stream_header.h"
#include "tools/writer/random_frames_v6.h"
#include "tools/writer/random_frames_v7.h"

namespace {

// Reads a file image in place, so an iteration copies nothing but what the decoder reads.
class ViewByteStream : public ByteStream {
  public:
    explicit ViewByteStream(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}
    uint32_t read(void* buffer, uint32_t count) override {
        const size_t left = position_ < bytes_.size() ? bytes_.size() - position_ : 0;
        const size_t n = count < left ? count : left;
        std::memcpy(buffer, bytes_.data() + position_, n);
        position_ += n;
        return static_cast<uint32_t>(n);
    }
    uint32_t write(const void*, uint32_t) override { return 0; }
    int32_t seek(int32_t offset, int32_t origin) override {
        const int64_t base = origin == 1   ? int64_t(position_)
                             : origin == 2 ? int64_t(bytes_.size())
                                           : 0;
        if (base + offset < 0) return -1;
        position_ = static_cast<size_t>(base + offset);
        return 0;
    }
    int32_t tell() override { return static_cast<int32_t>(position_); }

  private:
    const std::vector<uint8_t>& bytes_;
    size_t position_ = 0;
};

// About 50 MB at 170 kbit/s: some 90,000 frames of the writer's realistic random content.
constexpr uint32_t kBenchFrames = 90000;

std::vector<uint8_t> makeV7(double kbps) {
    qvawriter::StreamFileV7Options options;
    options.frames = kBenchFrames;
    options.kbps = kbps;
    options.seed = 1;
    return qvawriter::makeStreamFileV7(options);
}
const std::vector<uint8_t>& streamV7() {
    static const std::vector<uint8_t> bytes = makeV7(170);
    return bytes;
}
const std::vector<uint8_t>& streamV7At96() {
    static const std::vector<uint8_t> bytes = makeV7(96);
    return bytes;
}
const std::vector<uint8_t>& streamV7At320() {
    static const std::vector<uint8_t> bytes = makeV7(320);
    return bytes;
}
const std::vector<uint8_t>& streamV6() {
    static const std::vector<uint8_t> bytes = [] {
        qvawriter::StreamFileV6Options options;
        options.frames = kBenchFrames;
        options.kbps = 170;
        options.seed = 1;
        return qvawriter::makeStreamFileV6(options);
    }();
    return bytes;
}

// Megabytes of stream and frames per second over the whole run.
void reportThroughput(benchmark::State& state, const std::vector<uint8_t>& file, uint64_t frames) {
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(file.size()));
    state.counters["frames"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
}

// Every frame of the file through the reference decoder, one after another.
void parseAll(benchmark::State& state, const std::vector<uint8_t>& file) {
    uint64_t frames = 0;
    for (auto _ : state) {
        ViewByteStream stream(file);
        StreamInfo info{};
        info.readStreamHeader(stream);
        auto decoder = std::make_unique<FrameDecoder>(stream, info);
        decoder->seekToFirstFrame();
        for (;;) {
            const uint32_t old = decoder->wordIndex();
            const int32_t result = decoder->decodeFrame();
            decoder->refill(old);
            if (result < 1 || decoder->frameValid == 0) break;
        }
        if (decoder->decodedFrames != info.frameCount || decoder->frameValid == 0) {
            state.SkipWithError("the stream did not decode to its end");
            break;
        }
        frames += decoder->decodedFrames;
        benchmark::DoNotOptimize(decoder->samplesL);
    }
    reportThroughput(state, file, frames);
}

// The file's frame words as the counting parse takes them: little-endian words from the first
// frame's word, with the room past the end that a frame's parse may reach, and the counter
// configured for them.
struct FrameWords {
    StreamInfo info{};
    std::vector<uint32_t> words;
    uint32_t startBit = 0;
    FrameCounter counter;
    bool counts = false;  // false: the stream has no frame layout
};

FrameWords frameWords(const std::vector<uint8_t>& file) {
    FrameWords f;
    ViewByteStream stream(file);
    f.info.readStreamHeader(stream);
    uint32_t offset = 0;
    f.counts = firstFramePosition(f.info.streamVersion, &offset, &f.startBit) &&
               f.counter.configure(f.info.streamVersion, f.info.msUsed, f.info.maxBand);
    const size_t first = static_cast<size_t>(f.info.headerPosition) + offset;
    const size_t bytes = file.size() > first ? file.size() - first : 0;
    f.words.assign(bytes / 4 + 1 + kMaxFrameWords, 0);
    std::memcpy(f.words.data(), file.data() + first, bytes);
    return f;
}

// Every frame of the file through the counting parse, frames side by side, with or without
// where their bits went, on the vector unit or the portable path: the starts come from the
// length fields, as the batches find them.
template <bool kSections, bool kVector>
void countAll(benchmark::State& state, const std::vector<uint8_t>& file) {
    const FrameWords f = frameWords(file);
    if (!f.counts) {
        state.SkipWithError("no frame layout");
        return;
    }
    if (kVector && !FrameCounter::vectorSupported()) {
        state.SkipWithError("no AVX-512 F, BW, DQ and VL on this processor");
        return;
    }
    FrameCounter counter = f.counter;
    counter.useVector(kVector);
    std::vector<uint32_t> starts;
    uint64_t position = f.startBit;
    for (uint32_t n = 0; n < f.info.frameCount; ++n) {
        starts.push_back(static_cast<uint32_t>(position));
        const uint32_t* w = f.words.data() + position / 32;
        const uint64_t pair = uint64_t{w[0]} << 32 | w[1];
        position += 20 + static_cast<uint32_t>(pair << (position % 32) >> 44);
    }
    std::vector<uint32_t> bits(starts.size());
    std::vector<uint32_t> lengthField(starts.size());
    std::vector<FrameSections> sections(kSections ? starts.size() : 0);
    uint64_t frames = 0;
    for (auto _ : state) {
        // In batches' worth of frames, as the tool counts them.
        constexpr size_t kBatch = 4096;
        for (size_t n = 0; n < starts.size(); n += kBatch) {
            const auto count = static_cast<uint32_t>(std::min(kBatch, starts.size() - n));
            counter.countFrames(f.words.data(), starts.data() + n, count, bits.data() + n,
                                lengthField.data() + n, kSections ? sections.data() + n : nullptr);
        }
        bool sound = true;
        for (size_t n = 0; n < starts.size(); ++n)
            sound = sound && bits[n] == 20 + lengthField[n];
        if (!sound) {
            state.SkipWithError("the stream did not count to its end");
            break;
        }
        frames += starts.size();
        benchmark::DoNotOptimize(bits.data());
    }
    reportThroughput(state, file, frames);
}

void BM_CountV7At96Portable(benchmark::State& s) {
    countAll<false, false>(s, streamV7At96());
}
void BM_CountV7At96PortableSections(benchmark::State& s) {
    countAll<true, false>(s, streamV7At96());
}
void BM_CountV7At96Vector(benchmark::State& s) {
    countAll<false, true>(s, streamV7At96());
}
void BM_CountV7At96VectorSections(benchmark::State& s) {
    countAll<true, true>(s, streamV7At96());
}
void BM_CountV7Portable(benchmark::State& s) {
    countAll<false, false>(s, streamV7());
}
void BM_CountV7PortableSections(benchmark::State& s) {
    countAll<true, false>(s, streamV7());
}
void BM_CountV7Vector(benchmark::State& s) {
    countAll<false, true>(s, streamV7());
}
void BM_CountV7VectorSections(benchmark::State& s) {
    countAll<true, true>(s, streamV7());
}
void BM_CountV7At320Portable(benchmark::State& s) {
    countAll<false, false>(s, streamV7At320());
}
void BM_CountV7At320PortableSections(benchmark::State& s) {
    countAll<true, false>(s, streamV7At320());
}
void BM_CountV7At320Vector(benchmark::State& s) {
    countAll<false, true>(s, streamV7At320());
}
void BM_CountV7At320VectorSections(benchmark::State& s) {
    countAll<true, true>(s, streamV7At320());
}
void BM_CountV6Portable(benchmark::State& s) {
    countAll<false, false>(s, streamV6());
}
void BM_CountV6PortableSections(benchmark::State& s) {
    countAll<true, false>(s, streamV6());
}

void BM_ParseV7At96Reference(benchmark::State& s) {
    parseAll(s, streamV7At96());
}
void BM_ParseV7At320Reference(benchmark::State& s) {
    parseAll(s, streamV7At320());
}
void BM_ParseV7Reference(benchmark::State& s) {
    parseAll(s, streamV7());
}
void BM_ParseV6Reference(benchmark::State& s) {
    parseAll(s, streamV6());
}
// One period line as the report builds it with default settings: the time range of a frame
// and its rate and bit count, into the line buffer's room.
void BM_FormatReportLine(benchmark::State& state) {
    char line[kReportLineChars];
    uint32_t frame = 0;
    uint32_t bits = 3220;
    for (auto _ : state) {
        const double rate = bits / ((1 * 1152.0) / (44100 * 0.001));
        char* end = appendTimeRange(line, frameTimeMs(frame, 44100), frameTimeMs(frame + 1, 44100));
        end = appendRateAndBits(end, rate, bits);
        benchmark::DoNotOptimize(end);
        benchmark::ClobberMemory();
        ++frame;
        bits = bits * 1103515245u + 12345u;
        bits = 2000 + bits % 8000;
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

BENCHMARK(BM_FormatReportLine);
BENCHMARK(BM_ParseV6Reference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountV6Portable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountV6PortableSections)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_ParseV7At96Reference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountV7At96Portable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountV7At96PortableSections)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountV7At96Vector)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountV7At96VectorSections)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseV7Reference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountV7Portable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountV7PortableSections)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountV7Vector)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountV7VectorSections)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseV7At320Reference)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountV7At320Portable)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountV7At320PortableSections)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountV7At320Vector)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountV7At320VectorSections)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
