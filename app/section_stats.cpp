/*
 * Adds up where the bits of frames went and writes the totals as text. Each add call folds one
 * frame's counts into running sums, and appendSummary turns those sums into averages and
 * percentages without changing them. The CSV helpers do not touch the sums: csvField makes a name
 * fit for a table cell, and appendFrameRow puts such a cell before one frame's numbers.
 */
#include "app/section_stats.h"

#include <cstdarg>
#include <cstdio>

namespace {

void appendf(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));

void appendf(std::string& out, const char* format, ...) {
    char line[256];
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(line, sizeof line, format, args);
    va_end(args);
    // vsnprintf returns the length the whole text needs, so a 300-character result is cut to the
    // 255 that fit; zero or an error appends nothing.
    if (n > 0) out.append(line, static_cast<size_t>(n) < sizeof line ? n : sizeof line - 1);
}

double share(uint64_t part, uint64_t whole) {
    return whole == 0 ? 0.0 : 100.0 * static_cast<double>(part) / static_cast<double>(whole);
}

}  // namespace

void SectionStats::add(const FrameSections& s, uint32_t bits) {
    ++frames_;
    bits_ += bits;
    length_ += s.length;
    resolutions_ += s.resolutions;
    patterns_ += s.patterns;
    indices_ += s.indices;
    samples_ += s.samples;
    for (int band = 0; band < 32; ++band) {
        bandSamples_[band] += s.bandSamples[band];
        codedChannels_[band] += s.codedChannels[band];
    }
}

void SectionStats::appendSummary(std::string& out, double sampleRate) const {
    // Bits per millisecond equal kbit/s: one frame of 3220 bits at 44100 Hz lasts 1152 / 44.1 =
    // 26.12 ms, giving 123.3.
    const double rate =
        frames_ == 0 ? 0.0
                     : static_cast<double>(bits_) / ((frames_ * 1152.0) / (sampleRate * 0.001));
    appendf(out, "stats: %u frames, %llu bits, %.1f kbit/s average\n", frames_,
            static_cast<unsigned long long>(bits_), rate);
    // The per-band averages below divide by frames_.
    if (frames_ == 0) return;
    appendf(out,
            "stats: length fields %.1f%%, resolutions %.1f%%, scale-factor patterns %.1f%%, "
            "scale-factor indices %.1f%%, samples %.1f%%\n",
            share(length_, bits_), share(resolutions_, bits_), share(patterns_, bits_),
            share(indices_, bits_), share(samples_, bits_));
    out += "stats: band  coded  bits/frame  share\n";
    for (unsigned band = 0; band < 32; ++band) {
        // Two channels per frame make the whole: 150 coded channels in 100 frames print as 75.0%.
        // Widening before doubling keeps a large frame count from wrapping.
        appendf(out, "stats: %4u %5.1f%% %11.1f %5.1f%%\n", band,
                share(codedChannels_[band], uint64_t{frames_} * 2),
                static_cast<double>(bandSamples_[band]) / frames_,
                share(bandSamples_[band], samples_));
    }
}

std::string csvField(const std::string& name) {
    if (name.find_first_of(",\"\r\n") == std::string::npos) return name;
    std::string field = "\"";
    for (char c : name) {
        // A quote inside a quoted field is doubled, so a"b becomes "a""b".
        if (c == '"') field += '"';
        field += c;
    }
    field += '"';
    return field;
}

void appendFrameRow(std::string& out, const std::string& field, uint32_t frame, uint64_t startMs,
                    uint32_t bits, const FrameSections& s, bool sound) {
    // Appended directly because appendf would cut a long name; the caller passes it already quoted
    // where needed.
    out += field;
    appendf(out, ",%u,%llu,%u,%u,%u,%u,%u,%u,%d\n", frame, static_cast<unsigned long long>(startMs),
            bits, s.length, s.resolutions, s.patterns, s.indices, s.samples, sound ? 1 : 0);
}
