/*
 * Draws bitrate charts into one SVG image while the files are still being decoded, without keeping
 * every period. A RateSeries folds incoming periods into a limited number of columns, and closing
 * it renders them through a text buffer into a sink. One series serves all files, so beginning a
 * file first closes the one before. The root element needs the final height, so a placeholder head
 * is written at the start and finish() replaces it. On disk, the image reaches its place only when
 * finish() succeeds.
 */
#include "app/report/bitrate_chart.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "app/report/line_format.h"
#include "format/frame_time.h"

// Readies the one series for the next file. Old column contents may stay, because period() blanks
// each column as count_ grows over it.
void RateSeries::reset(double sampleRate) {
    sampleRate_ = sampleRate;
    count_ = 0;
    framesPerColumn_ = 1;
    periodCount_ = 0;
    totalBits_ = 0;
    totalFrames_ = 0;
    hasBroken_ = false;
    brokenStart_ = 0;
    brokenEnd_ = 0;
}

// A period belongs to the column its start frame falls in: at 4 frames a column, one starting at
// frame 10 goes to column 2. Periods must come in rising order, since endFrame and last simply
// take the newest.
void RateSeries::period(uint32_t startFrame, uint32_t endFrame, double rate, uint64_t bits) {
    // A rate that is not finite would spoil min, max and every coordinate derived from them.
    if (!std::isfinite(rate)) rate = 0;
    uint64_t index = startFrame / framesPerColumn_;
    // Each merge doubles framesPerColumn_ and so halves the index; a period starting far along may
    // need several.
    while (index >= kMaxColumns) {
        mergePairs();
        index = startFrame / framesPerColumn_;
    }
    // Blanks the columns passed over as well. With one frame a column and 38-frame periods,
    // columns 1 to 37 stay empty between the first two; periods == 0 marks them.
    for (; count_ <= index; ++count_)
        columns_[count_] = Column{};
    Column& c = columns_[index];
    // The first period seeds min and max, otherwise a blank column's values would take part in the
    // comparison below.
    if (c.periods == 0) {
        c.startFrame = startFrame;
        c.first = c.min = c.max = rate;
    }
    ++c.periods;
    c.endFrame = endFrame;
    c.last = rate;
    c.min = std::min(c.min, rate);
    c.max = std::max(c.max, rate);
    ++periodCount_;
    totalBits_ += bits;
    totalFrames_ += endFrame - startFrame;
}

// Folds columns 2i and 2i+1 into column i, in place: reading is never behind writing, so nothing
// is lost before it is used. An odd last column moves alone, so 5 columns become 3.
void RateSeries::mergePairs() {
    const uint32_t merged = (count_ + 1) / 2;
    for (uint32_t i = 0; i < merged; ++i) {
        Column c = columns_[2 * i];
        if (2 * i + 1 < count_) {
            const Column& next = columns_[2 * i + 1];
            // An empty half gives way to the other. When both hold periods, startFrame and first
            // stay those of the earlier half.
            if (c.periods == 0) {
                c = next;
            } else if (next.periods != 0) {
                c.periods += next.periods;
                c.endFrame = next.endFrame;
                c.last = next.last;
                c.min = std::min(c.min, next.min);
                c.max = std::max(c.max, next.max);
            }
        }
        columns_[i] = c;
    }
    count_ = merged;
    // Must change together with the merge: frame 10 was in column 10 at one frame a column and is
    // looked for in column 5 at two, just where its pair went.
    framesPerColumn_ *= 2;
}

// Only the first break after a reset counts.
void RateSeries::broken(uint32_t startFrame, uint32_t endFrame) {
    if (hasBroken_) return;
    hasBroken_ = true;
    brokenStart_ = startFrame;
    brokenEnd_ = endFrame;
}

// Weighted by time, being all bits over all frames of the complete periods and not a mean of the
// columns: 256000 bits in 2000 ms give 128 kbit/s. Gives 0 when the frames amount to no time.
double RateSeries::averageRate() const {
    const double ms = seconds(totalFrames_) * 1000.0;
    return ms > 0 ? static_cast<double>(totalBits_) / ms : 0;
}

double RateSeries::seconds(uint64_t frame) const {
    return frameSeconds(frame, sampleRate_);
}

// The last column is never an empty one, since count_ grows only as far as the column being filled
// and a merge keeps its contents. A break can lie beyond the last complete period, so the later
// end wins.
uint32_t RateSeries::lastFrame() const {
    const uint32_t periodsEnd = count_ == 0 ? 0 : columns_[count_ - 1].endFrame;
    return hasBroken_ ? std::max(periodsEnd, brokenEnd_) : periodsEnd;
}

namespace {

// XML escaping into anything with append(data, size), so the chart streams names out without
// a copy.
template <class Out>
void escapeXml(const char* text, size_t size, Out& out) {
    static const char kReplacement[] = "\xEF\xBF\xBD";
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    const auto* end = p + size;
    while (p < end) {
        const unsigned char lead = *p;
        if (lead < 0x80) {
            ++p;
            switch (lead) {
                case '&':
                    out.append("&amp;", 5);
                    break;
                case '<':
                    out.append("&lt;", 4);
                    break;
                case '>':
                    out.append("&gt;", 4);
                    break;
                case '"':
                    out.append("&quot;", 6);
                    break;
                case '\'':
                    out.append("&apos;", 6);
                    break;
                default:
                    // Control characters other than tab and line ends are not allowed in XML.
                    if (lead < 0x20 && lead != '\t' && lead != '\n' && lead != '\r') {
                        out.append(kReplacement, 3);
                    } else {
                        out.append(reinterpret_cast<const char*>(p - 1), 1);
                    }
            }
            continue;
        }
        // A strict UTF-8 sequence: no overlong forms, no surrogates, nothing past U+10FFFF.
        int length = 0;
        uint32_t code = 0;
        uint32_t lowest = 0;
        // Bytes 0x80 to 0xC1 and above 0xF4 cannot start a sequence; they leave length at 0 and
        // get replaced. `lowest` is the smallest code that needs this many bytes.
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2, code = lead & 0x1F, lowest = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3, code = lead & 0x0F, lowest = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4, code = lead & 0x07, lowest = 0x10000;
        }
        int taken = 1;
        // The length test keeps reads inside the text. A sequence cut off by the end is not looked
        // into, and taken stays 1.
        if (length > 0 && end - p >= length) {
            while (taken < length && (p[taken] & 0xC0) == 0x80) {
                // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
                code = (code << 6) | (p[taken] & 0x3F);
                ++taken;
            }
        }
        // The comparison with `lowest` catches overlong forms: E0 80 80 yields 0, below 0x800. XML
        // also forbids U+FFFE and U+FFFF.
        const bool valid = length > 0 && taken == length && code >= lowest && code <= 0x10FFFF &&
                           !(code >= 0xD800 && code <= 0xDFFF) && code != 0xFFFE && code != 0xFFFF;
        if (valid) {
            out.append(reinterpret_cast<const char*>(p), static_cast<size_t>(length));
            p += length;
        } else {
            // One replacement per maximal bad run start; continuation bytes are skipped with it.
            out.append(kReplacement, 3);
            p += std::max(taken, 1);
        }
    }
}

}  // namespace

std::string xmlEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    escapeXml(text.data(), text.size(), out);
    return out;
}

// The content rule ChartFile gives its target. After white space, an XML declaration alone is
// enough, whatever root follows. The opening written by renderDocumentHead() must keep passing, or
// a later run would refuse to replace its own chart.
bool looksLikeSvg(const char* head, size_t length) {
    size_t i = 0;
    while (i < length && (head[i] == ' ' || head[i] == '\t' || head[i] == '\n' || head[i] == '\r'))
        ++i;
    const std::string_view rest(head + i, length - i);
    return rest.starts_with("<?xml") || rest.starts_with("<svg");
}

bool StringSink::append(const char* data, size_t size) {
    text.append(data, size);
    return true;
}

// The new front may differ in length from the reserved bytes; the string shifts the rest.
bool StringSink::replaceFront(uint64_t reserved, const char* data, size_t size) {
    text.replace(0, static_cast<size_t>(reserved), data, size);
    return true;
}

SvgText& SvgText::operator+=(const char* text) {
    append(text, strlen(text));
    return *this;
}

// Gathers small pieces so that the sink sees few large writes. Once the sink has failed, further
// text is dropped, so callers can go on writing and check the result at flush().
void SvgText::append(const char* data, size_t size) {
    if (failed_) return;
    if (used_ + size > sizeof buffer_) {
        if (!flush()) return;
        // A piece larger than the whole buffer goes straight to the sink; the flush just before
        // keeps the order.
        if (size > sizeof buffer_) {
            failed_ = !sink_.append(data, size);
            return;
        }
    }
    memcpy(buffer_ + used_, data, size);
    used_ += size;
}

// Empties the buffer even after a failure, and a failure sticks: later calls return false as well.
bool SvgText::flush() {
    if (!failed_ && used_ > 0) failed_ = !sink_.append(buffer_, used_);
    used_ = 0;
    return !failed_;
}

namespace {

// Page layout in pixels: every chart has the same height and they stack top to bottom.
constexpr int kWidth = 1000;
constexpr int kChartHeight = 320;
constexpr double kPlotLeft = 76;
constexpr double kPlotRight = kWidth - 32;
constexpr double kPlotTop = 52;
constexpr double kPlotBottom = kChartHeight - 46;
constexpr double kPlotWidth = kPlotRight - kPlotLeft;
constexpr double kPlotHeight = kPlotBottom - kPlotTop;

// Declared apart because GCC takes this attribute on a declaration but not after the parameter
// list of a definition. It makes the compiler check arguments against the format.
void appendf(SvgText& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void appendf(SvgText& out, const char* format, ...) {
    char buffer[256];
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    // vsnprintf returns the full length even when it cut the text, hence the cap at 255. One call
    // must stay within that or its tail is lost, so text of open length such as a name goes
    // through escapeXml() instead.
    if (n > 0) out.append(buffer, std::min(static_cast<size_t>(n), sizeof buffer - 1));
}

// A step of 1, 2, 2.5 or 5 times a power of ten giving about `ticks` intervals over `span`.
double niceStep(double span, int ticks) {
    if (!(span > 0) || !std::isfinite(span)) return 1;
    const double raw = span / ticks;
    const double magnitude = std::pow(10.0, std::floor(std::log10(raw)));
    const double norm = raw / magnitude;
    const double factor = norm <= 1 ? 1 : norm <= 2 ? 2 : norm <= 2.5 ? 2.5 : norm <= 5 ? 5 : 10;
    return factor * magnitude;
}

// Decimals a label needs to show multiples of `step` exactly.
int stepDecimals(double step) {
    int decimals = 0;
    while (decimals < 6 && std::fabs(step - std::round(step)) > 1e-9 * std::max(1.0, step)) {
        step *= 10;
        ++decimals;
    }
    return decimals;
}

// Steps that read well on a clock: fractions of a second, then seconds, minutes and hours.
double timeStep(double seconds) {
    static const double kSteps[] = {0.01, 0.02, 0.05, 0.1,  0.2,   0.5,   1,     2,
                                    5,    10,   15,   30,   60,    120,   300,   600,
                                    900,  1800, 3600, 7200, 10800, 21600, 43200, 86400};
    for (double step : kSteps) {
        if (seconds / step <= 8) return step;
    }
    return niceStep(seconds / 86400, 8) * 86400;
}

// mm:ss with minutes not wrapped into hours, and the fraction a sub-second step needs.
void appendClock(SvgText& out, double seconds, int decimals) {
    // Rounding once to whole hundredths carries properly into minutes: 59.999 s becomes 01:00, not
    // 00:60. With one decimal, 75.5 s is 7550 hundredths and prints 01:15.5.
    const long long hundredths = std::llround(seconds * 100);
    appendf(out, "%02lld:%02lld", hundredths / 6000, hundredths / 100 % 60);
    if (decimals == 1) appendf(out, ".%01lld", hundredths / 10 % 10);
    if (decimals >= 2) appendf(out, ".%02lld", hundredths % 100);
}

// Draws one chart in two parts, before and after the file's periods are collected. It keeps
// references only, so the series, the band and the text must outlive it.
class ChartRenderer {
  public:
    ChartRenderer(const RateSeries& series, const RateBand& band, SvgText& out)
        : series_(series), band_(band), out_(out) {}

    // What comes before the file's periods are known: the group, the title and the frame.
    static void renderHead(SvgText& out, int top, const char* name) {
        appendf(out, "<g class=\"chart\" transform=\"translate(0,%d)\">\n", top);
        out += "<text class=\"title\" x=\"";
        appendf(out, "%g\" y=\"24\" font-size=\"15\" font-weight=\"bold\">", kPlotLeft);
        // A file name may hold characters that would break the markup, such as & or <.
        escapeXml(name, strlen(name), out);
        out += "</text>\n";
        appendf(out,
                "<rect x=\"%g\" y=\"%g\" width=\"%g\" height=\"%g\" fill=\"#fbfbfb\" "
                "stroke=\"#b0b0b0\"/>\n",
                kPlotLeft, kPlotTop, kPlotWidth, kPlotHeight);
    }

    // The rest, from the complete series.
    void renderBody() {
        // Has to come first: x() and y() divide by the ranges it sets. The drawing order matters
        // too, as later shapes cover earlier ones, so the band and the grid lie beneath the rate
        // line.
        chooseRanges();
        renderBand();
        renderRateAxis();
        renderTimeAxis();
        if (series_.periodCount() == 0) {
            appendf(out_,
                    "<text class=\"note\" x=\"%g\" y=\"%g\" text-anchor=\"middle\" "
                    "fill=\"#555555\" font-size=\"14\">no complete period</text>\n",
                    kPlotLeft + kPlotWidth / 2, kPlotTop + kPlotHeight / 2);
        } else {
            renderSteps();
            renderAverage();
        }
        renderBroken();
        out_ += "</g>\n";
    }

  private:
    // Fixes the time span and the top of the rate axis. With data up to 192 and an upper limit of
    // 320, the limit counts because it is within 384; the step is then 100 and the top 400.
    void chooseRanges() {
        duration_ = series_.seconds(series_.lastFrame());
        // x() divides by the duration, so a file without a single timed frame gets a one-second
        // axis.
        if (!(duration_ > 0)) duration_ = 1;
        double highest = 0;
        for (const RateSeries::Column& c : series_.columns()) {
            if (c.periods != 0) highest = std::max(highest, c.max);
        }
        highest = std::max(highest, series_.averageRate());
        // A bound far above the data would flatten it; such a band is cut at the top instead.
        const double reach = highest > 0 ? 2 * highest : 1000;
        if (band_.hasMin && band_.min <= reach) highest = std::max(highest, band_.min);
        if (band_.hasMax && band_.max <= reach) highest = std::max(highest, band_.max);
        if (!(highest > 0)) highest = 100;
        rateStep_ = niceStep(highest, 5);
        // The small subtraction keeps a value already on a multiple of the step from gaining an
        // extra interval through rounding error.
        rateTop_ = std::ceil(highest / rateStep_ - 1e-9) * rateStep_;
    }

    double x(double seconds) const { return kPlotLeft + seconds / duration_ * kPlotWidth; }
    double xFrame(uint32_t frame) const { return x(series_.seconds(frame)); }
    // SVG's y grows downwards, so rate 0 lies at the plot's bottom and rateTop_ at its top: 200 on
    // an axis to 400 gives 274 - 111 = 163. Clamping keeps band limits beyond the axis inside the
    // plot.
    double y(double rate) const {
        const double clamped = std::clamp(rate, 0.0, rateTop_);
        return kPlotBottom - clamped / rateTop_ * kPlotHeight;
    }

    // A missing limit extends the band to that edge of the axis. Nothing is drawn when the limits
    // are reversed or the band lies wholly above the axis.
    void renderBand() {
        if (!band_.hasMin && !band_.hasMax) return;
        const double low = band_.hasMin ? band_.min : 0;
        const double high = band_.hasMax ? band_.max : rateTop_;
        if (low > high || low > rateTop_) return;
        appendf(out_,
                "<rect class=\"band\" x=\"%g\" y=\"%.1f\" width=\"%g\" height=\"%.1f\" "
                "fill=\"#2ca02c\" fill-opacity=\"0.15\"/>\n",
                kPlotLeft, y(high), kPlotWidth, y(low) - y(high));
    }

    void renderRateAxis() {
        const int decimals = stepDecimals(rateStep_);
        // Multiplying the index instead of adding up steps keeps errors from piling up, and the
        // slack makes sure the topmost line is drawn.
        for (int i = 0; i * rateStep_ <= rateTop_ * (1 + 1e-9); ++i) {
            const double rate = i * rateStep_;
            appendf(out_,
                    "<line x1=\"%g\" y1=\"%.1f\" x2=\"%g\" y2=\"%.1f\" stroke=\"#e2e2e2\"/>"
                    "<text x=\"%g\" y=\"%.1f\" text-anchor=\"end\">%.*f</text>\n",
                    kPlotLeft, y(rate), kPlotRight, y(rate), kPlotLeft - 6, y(rate) + 4, decimals,
                    rate);
        }
        appendf(out_,
                "<text x=\"16\" y=\"%g\" text-anchor=\"middle\" "
                "transform=\"rotate(-90 16 %g)\">kbit/s</text>\n",
                kPlotTop + kPlotHeight / 2, kPlotTop + kPlotHeight / 2);
    }

    void renderTimeAxis() {
        const double step = timeStep(duration_);
        // A label shows only the decimals its step needs: none from 1 s up, one for 0.2 s, two for
        // 0.05 s.
        const int decimals = step >= 1 ? 0 : step >= 0.1 ? 1 : 2;
        for (int i = 0; i * step <= duration_ * (1 + 1e-9); ++i) {
            const double at = x(i * step);
            appendf(out_,
                    "<line x1=\"%.1f\" y1=\"%g\" x2=\"%.1f\" y2=\"%g\" stroke=\"#e2e2e2\"/>"
                    "<text x=\"%.1f\" y=\"%g\" text-anchor=\"middle\">",
                    at, kPlotTop, at, kPlotBottom + 5, at, kPlotBottom + 18);
            appendClock(out_, i * step, decimals);
            out_ += "</text>\n";
        }
        appendf(out_, "<text x=\"%g\" y=\"%g\" text-anchor=\"middle\">time (mm:ss)</text>\n",
                kPlotLeft + kPlotWidth / 2, kPlotBottom + 38);
    }

    // A step per period; a column that holds several periods shows its first rate, its range
    // and its last rate, so no peak or dip is lost to thinning.
    void renderSteps() {
        out_ +=
            "<polyline class=\"rate\" fill=\"none\" stroke=\"#1f5fa8\" stroke-width=\"1.2\" "
            "stroke-linejoin=\"round\" points=\"";
        const char* separator = "";
        for (const RateSeries::Column& c : series_.columns()) {
            if (c.periods == 0) continue;
            const double start = xFrame(c.startFrame);
            const double end = xFrame(c.endFrame);
            // A single period is a level piece of two points. The polyline itself joins it to the
            // next column, which draws the jump between rates.
            if (c.periods == 1) {
                appendf(out_, "%s%.1f,%.1f %.1f,%.1f", separator, start, y(c.first), end,
                        y(c.first));
            } else {
                const double middle = (start + end) / 2;
                // Visits the extremes in the direction of the trend to avoid a needless zigzag:
                // from 100 to 180 with a range of 90 to 200, the points are 100, 90, 200, 180.
                const bool rising = c.last >= c.first;
                appendf(out_, "%s%.1f,%.1f %.1f,%.1f %.1f,%.1f %.1f,%.1f", separator, start,
                        y(c.first), middle, y(rising ? c.min : c.max), middle,
                        y(rising ? c.max : c.min), end, y(c.last));
            }
            separator = " ";
        }
        out_ += "\"/>\n";
    }

    void renderAverage() {
        const double average = series_.averageRate();
        appendf(out_,
                "<line class=\"average\" x1=\"%g\" y1=\"%.1f\" x2=\"%g\" y2=\"%.1f\" "
                "stroke=\"#e8710a\" stroke-width=\"1.5\" stroke-dasharray=\"6 4\"/>\n"
                "<text x=\"%g\" y=\"24\" text-anchor=\"end\" fill=\"#e8710a\">average "
                "%.1f kbit/s</text>\n",
                kPlotLeft, y(average), kPlotRight, y(average), kPlotRight, average);
    }

    void renderBroken() {
        if (!series_.hasBroken()) return;
        const double at = xFrame(series_.brokenStart());
        // In the right half the label goes to the left of the marker, so that it does not run out
        // of the plot.
        const bool rightHalf = at > kPlotLeft + kPlotWidth / 2;
        appendf(out_,
                "<g class=\"broken\" fill=\"#d62728\">"
                "<line x1=\"%.1f\" y1=\"%g\" x2=\"%.1f\" y2=\"%g\" stroke=\"#d62728\" "
                "stroke-width=\"2\"/>"
                "<path d=\"M%.1f %gl-6 -9h12z\"/>"
                "<text x=\"%.1f\" y=\"%g\" text-anchor=\"%s\">",
                at, kPlotTop, at, kPlotBottom, at, kPlotTop, rightHalf ? at - 8 : at + 8,
                kPlotTop + 14, rightHalf ? "end" : "start");
        // An end of 0 is how reportBitUsage() tells that no frame was decoded, so there is no
        // frame number or time to show.
        if (series_.brokenEnd() == 0) {
            out_ += "broken before the first frame";
        } else {
            char clock[kClockChars];
            // The leading :: is needed because the appendClock() of the unnamed namespace hides
            // the one that writes into a char buffer. Using frameTimeMs() gives the same time as
            // the report's line.
            const char* clockEnd =
                ::appendClock(clock, frameTimeMs(series_.brokenStart(), series_.sampleRate()));
            appendf(out_, "broken frame %u at ", series_.brokenEnd());
            out_.append(clock, static_cast<size_t>(clockEnd - clock));
        }
        out_ += "</text></g>\n";
    }

    const RateSeries& series_;
    const RateBand& band_;
    SvgText& out_;
    double duration_ = 1;
    double rateStep_ = 1;
    double rateTop_ = 1;
};

}  // namespace

namespace {

// The image's opening: the root element sized for `charts` charts and a white page.
void renderDocumentHead(SvgText& out, uint32_t charts) {
    const int height = charts == 0 ? 60 : static_cast<int>(charts) * kChartHeight;
    out += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    appendf(out,
            "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" "
            "viewBox=\"0 0 %d %d\" font-family=\"sans-serif\" font-size=\"12\" "
            "fill=\"#222222\">\n",
            kWidth, height, kWidth, height);
    appendf(out, "<rect width=\"%d\" height=\"%d\" fill=\"#ffffff\"/>\n", kWidth, height);
    if (charts == 0) out += "<text x=\"20\" y=\"34\" font-size=\"14\">no file reported</text>\n";
}

// Collects what it is given in memory; for the head, which is written twice.
class HeadSink : public ChartSink {
  public:
    bool append(const char* data, size_t size) override {
        // Subtracting from the capacity cannot wrap, since length never exceeds it. Text that does
        // not fit is refused whole.
        if (size > sizeof text - length) return false;
        memcpy(text + length, data, size);
        length += size;
        return true;
    }
    bool replaceFront(uint64_t, const char*, size_t) override { return false; }
    char text[512];
    size_t length = 0;
};

}  // namespace

BitrateChart::BitrateChart(ChartSink& sink, RateBand band) : band_(band), out_(sink) {
    // A stand-in of one chart's head keeps its place; the true one replaces it at the end.
    HeadSink head;
    SvgText text(head);
    renderDocumentHead(text, 1);
    text.flush();
    // Must be the exact number of bytes put in front, because finish() has the sink drop that
    // many.
    reserved_ = head.length;
    out_.append(head.text, head.length);
    out_.flush();
}

// The series itself is the listener. Null after a failed write, which reportBitUsage() accepts as
// having no listener.
ReportListener* BitrateChart::beginFile(const char* name, const StreamInfo& info) {
    return beginSeries(name, info.sampleRate);
}

// Starts a chart and returns the shared series, which holds this file's data only until the next
// beginSeries() or finish().
RateSeries* BitrateChart::beginSeries(const char* name, double sampleRate) {
    // The previous body has to be written before the new head, or the groups would nest. The
    // failure test follows it because that body may be what fails.
    endSeries();
    if (out_.failed()) return nullptr;
    // Uses the count before it is raised, so the third chart starts at 640.
    ChartRenderer::renderHead(out_, static_cast<int>(charts_) * kChartHeight, name);
    ++charts_;
    series_.reset(sampleRate);
    open_ = true;
    return &series_;
}

// Both beginSeries() and finish() call this; open_ makes sure a chart's body is written once.
void BitrateChart::endSeries() {
    if (!open_) return;
    open_ = false;
    ChartRenderer(series_, band_, out_).renderBody();
}

// To be called once, after the last file. The order is fixed: close the open chart, add the end
// tag, flush everything to the sink, and only then swap the head, now that the number of charts is
// final.
bool BitrateChart::finish() {
    endSeries();
    out_ += "</svg>\n";
    if (!out_.flush()) return false;
    HeadSink head;
    SvgText text(head);
    renderDocumentHead(text, charts_);
    // The head is far below its buffer's size.
    if (!text.flush()) return false;
    return out_.sink().replaceFront(reserved_, head.text, head.length);
}

// The target has to be open before chart_ is built, because the BitrateChart constructor already
// writes its placeholder head into the sink. Members are initialised in the order the class
// declares them, not in the order listed here.
ChartFile::ChartFile(const char* path, RateBand band, FileIdentity report)
    : opened_(target_.open(path, ContentRule{looksLikeSvg, "not an SVG image"}, report)),
      sink_(target_),
      chart_(sink_, band) {}

// The rename happens only after a complete image was written. In every other case the temporary
// file is left for the target to remove, at the latest in its destructor, and an existing chart
// stays as it was.
bool ChartFile::finish() {
    if (!opened_) return false;
    return chart_.finish() && target_.commit();
}
