/*
 * Sums the bits of counted frames by section and by band, and turns the sums into summary lines or
 * JSON members; it also formats single frames as table rows. SectionStats holds plain totals: add
 * takes in one frame, merge another object's totals, in any order. Rates and percentages are
 * worked out only when appendSummary or appendJson runs, so merged runs weigh by their frames and
 * bits. The table functions keep no state and work apart from the class.
 */
#include "app/report/section_stats.h"

#include <cstdarg>
#include <cstdio>

#include "app/report/line_format.h"

namespace {

void appendf(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));

void appendf(std::string& out, const char* format, ...) {
    char line[256];
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(line, sizeof line, format, args);
    va_end(args);
    // vsnprintf returns the length the whole text needs even when it was cut: a result of 300
    // appends the 255 characters that fit, and a negative one, an error, appends nothing.
    if (n > 0) out.append(line, static_cast<size_t>(n) < sizeof line ? n : sizeof line - 1);
}

// A percentage, with 0 for an empty whole, as when no frame has any sample bits.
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

void SectionStats::merge(const SectionStats& o) {
    frames_ += o.frames_;
    bits_ += o.bits_;
    length_ += o.length_;
    resolutions_ += o.resolutions_;
    patterns_ += o.patterns_;
    indices_ += o.indices_;
    samples_ += o.samples_;
    for (int band = 0; band < 32; ++band) {
        bandSamples_[band] += o.bandSamples_[band];
        codedChannels_[band] += o.codedChannels_[band];
    }
}

// 1152 samples a frame over the samples per millisecond give the duration, and bits per
// millisecond are kbit/s: 10 frames at 48000 Hz last 240 ms, so 46080 bits make 192.0.
double SectionStats::rate(double sampleRate) const {
    return frames_ == 0 ? 0.0
                        : static_cast<double>(bits_) / ((frames_ * 1152.0) / (sampleRate * 0.001));
}

void SectionStats::appendJson(JsonRecord& record, double sampleRate) const {
    record.number("frames", frames_)
        .number("bits", bits_)
        .fixed1("kbps", rate(sampleRate))
        .number("length_bits", length_)
        .number("resolution_bits", resolutions_)
        .number("pattern_bits", patterns_)
        .number("index_bits", indices_)
        .number("sample_bits", samples_)
        .openArray("bands");
    // With no frame the array stays empty, which also keeps frames_ from dividing by zero below.
    // The coded share is out of two channels a frame: 3 coded over 2 frames give 75%.
    for (unsigned band = 0; band < 32 && frames_ != 0; ++band) {
        record.element()
            .number("band", band)
            .fixed1("coded", share(codedChannels_[band], uint64_t{frames_} * 2))
            .fixed1("bits_per_frame", static_cast<double>(bandSamples_[band]) / frames_)
            .fixed1("share", share(bandSamples_[band], samples_))
            .endElement();
    }
    record.closeArray();
}

void SectionStats::appendSummary(std::string& out, double sampleRate) const {
    const double rate = this->rate(sampleRate);
    appendf(out, "stats: %u frames, %llu bits, %.1f kbit/s average\n", frames_,
            static_cast<unsigned long long>(bits_), rate);
    if (frames_ == 0) return;
    appendf(out,
            "stats: length fields %.1f%%, resolutions %.1f%%, scale-factor patterns %.1f%%, "
            "scale-factor indices %.1f%%, samples %.1f%%\n",
            share(length_, bits_), share(resolutions_, bits_), share(patterns_, bits_),
            share(indices_, bits_), share(samples_, bits_));
    out += "stats: band  coded  bits/frame  share\n";
    for (unsigned band = 0; band < 32; ++band) {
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
        // A name such as a"b comes out as "a""b".
        if (c == '"') field += '"';
        field += c;
    }
    field += '"';
    return field;
}

void appendFrameFields(std::string& out, uint32_t frame, uint64_t startMs, uint32_t bits,
                       const FrameSections& s, bool sound) {
    // Formatted by hand: printf would cost more than counting the frame's sections.
    char row[9 * 21 + 1];
    // The row has room for nine fields, each a comma and at most 20 digits, and the newline. It
    // gets no terminating null: end alone marks its length.
    char* end = row;
    for (const uint64_t value : {uint64_t{frame}, startMs, uint64_t{bits}, uint64_t{s.length},
                                 uint64_t{s.resolutions}, uint64_t{s.patterns}, uint64_t{s.indices},
                                 uint64_t{s.samples}, uint64_t{sound ? 1u : 0u}}) {
        *end++ = ',';
        end = appendUnsigned64(end, value, 0, ' ');
    }
    *end++ = '\n';
    out.append(row, static_cast<size_t>(end - row));
}
