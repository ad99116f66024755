// The bitrate chart: thinning of long series, the SVG it writes for writer-made files, and
// "-svg" on the command line, through the built executable.

#include "app/report/bitrate_chart.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "process_runner.h"
#include "tools/writer/random_frames_v7.h"

namespace {

// The stream is a temporary that dies at the end of the statement, which flushes and closes the
// file, so a tool started afterwards reads the whole content.
void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened yields an empty string, not an error; splitCharts then finds no
// chart in it, and the chart counts the tests assert fail.
std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A small file of random version-7 frames.
void writeStream(const std::string& path, uint32_t frames, uint32_t brokenFrame = 0,
                 uint32_t sampleRateIndex = 0) {
    qvawriter::StreamFileV7Options options;
    options.frames = frames;
    options.brokenFrame = brokenFrame;
    options.sampleRateIndex = sampleRateIndex;
    // A fixed seed gives the same random frames on each run: 12 frames without a broken one seed
    // 372, and 20 frames with frame 5 broken seed 625. The sample rate index does not enter the
    // seed.
    options.seed = frames * 31 + brokenFrame;
    const std::vector<uint8_t> bytes = qvawriter::makeStreamFileV7(options);
    // A failing ASSERT returns from this helper alone, which is why it returns void. The failure
    // is recorded and no file is written, but the caller carries on.
    ASSERT_FALSE(bytes.empty());
    writeBytes(path, bytes);
}

// Every name in a directory tree, relative to it.
std::set<std::string> listTree(const std::string& dir) {
    // A set makes comparisons independent of the order in which the directory is walked.
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
        names.insert(std::filesystem::relative(entry.path(), dir).string());
    return names;
}

// The search resumes one character after each hit, not after the whole piece, so overlapping hits
// count too: "aa" occurs twice in "aaa".
size_t countOf(const std::string& text, const std::string& piece) {
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1))
        ++n;
    return n;
}

// The charts of a document, each from its opening group tag to the next.
std::vector<std::string> splitCharts(const std::string& svg) {
    std::vector<std::string> charts;
    const std::string tag = "<g class=\"chart\"";
    for (size_t at = svg.find(tag); at != std::string::npos;) {
        const size_t next = svg.find(tag, at + 1);
        // The last chart has no following tag and runs to the end of the document, closing root
        // tag included. Text before the first tag belongs to no chart.
        charts.push_back(svg.substr(at, next == std::string::npos ? std::string::npos : next - at));
        at = next;
    }
    return charts;
}

// Vertices of a chart's step line; -1 when it has none.
int stepPoints(const std::string& chart) {
    const size_t line = chart.find("class=\"rate\"");
    if (line == std::string::npos) return -1;
    // The search starts at the class attribute, so points must follow it within the tag. The 8 is
    // the length of the text points=" and leads to the first coordinate.
    const size_t begin = chart.find("points=\"", line) + 8;
    const std::string points = chart.substr(begin, chart.find('"', begin) - begin);
    // Vertices are separated by single spaces, so two spaces mean three vertices. An empty list is
    // told apart here, since the count plus one would make it a single vertex.
    return points.empty() ? 0 : static_cast<int>(countOf(points, " ") + 1);
}

// rsvg-convert comes with Debian's librsvg2-bin, which CI installs.
bool haveRenderer() {
    return access("/usr/bin/rsvg-convert", X_OK) == 0;
}

// The document parses as XML.
void expectValidXml(const std::string& svgPath) {
    // With --noout xmllint does not print the document, so a well-formed file leaves standard
    // error empty. The second check also catches warnings that do not change the exit status.
    const ProcessResult xml = runProcess("/usr/bin/xmllint", {"--noout", svgPath});
    EXPECT_EQ(xml.exitStatus, 0) << xml.err;
    EXPECT_EQ(xml.err, "");
}

// The tool runs inside the given directory, so tests can use bare names and patterns such as
// *.qva, and a relative chart name lands there too.
ProcessResult run(const std::vector<std::string>& args, const std::string& directory) {
    return runProcess(QVABITS_EXE, args, directory);
}

// The whole image of charts that `fill` draws into the series it is given, one per name.
template <class Fill>
std::string drawCharts(const std::vector<std::string>& names, double sampleRate, Fill fill) {
    StringSink sink;
    BitrateChart chart(sink);
    for (const std::string& name : names) {
        // The pointer is used up before the next beginSeries, because the next series takes over
        // the same storage.
        RateSeries* series = chart.beginSeries(name.c_str(), sampleRate);
        if (series == nullptr) return "";
        fill(*series);
    }
    // The text is taken after finish has succeeded, since the size in the root element is not
    // known until the last chart is done. Any failure gives an empty string, in which searches for
    // expected text fail.
    return chart.finish() ? sink.text : "";
}

TEST(RateSeries, ThinsToBoundedColumnsKeepingPeaksDipsAndTotals) {
    struct Case {
        uint32_t periods;
        uint32_t framesPerPeriod;
    };
    // The cases cover a series short enough to stay whole, long ones that must be thinned, and
    // periods of several frames, where period numbers and frame numbers differ.
    const Case cases[] = {{1000, 1}, {2049, 1}, {1'000'000, 1}, {300'000, 19}, {5000, 1000}};
    for (const Case& c : cases) {
        RateSeries series(44100);
        // For 1000 periods the spike is period 666 and the dip period 200. Both lie inside the
        // series, and they never coincide.
        const uint32_t spike = c.periods * 2 / 3;
        const uint32_t dip = c.periods / 5;
        uint64_t bits = 0;
        for (uint32_t i = 0; i < c.periods; ++i) {
            // Ordinary rates run from 100 to 106, so 999 and 1 are the unique extremes, and a
            // column that averaged its periods instead of keeping its peak and dip would show
            // neither.
            const double rate = i == spike ? 999 : i == dip ? 1 : 100 + i % 7;
            // The bits vary with a different cycle from the rates and are not derived from them,
            // so the average checked below has to come from the bit total.
            const uint32_t periodBits = 3000 + i % 11;
            bits += periodBits;
            // Frame ranges are half-open: with 19 frames per period, period 2 covers frames 38 to
            // 56 and is passed as 38, 57.
            series.period(i * c.framesPerPeriod, (i + 1) * c.framesPerPeriod, rate, periodBits);
        }
        SCOPED_TRACE(c.periods);
        const auto columns = series.columns();
        ASSERT_LE(columns.size(), RateSeries::kMaxColumns);
        if (c.periods <= RateSeries::kMaxColumns) {
            EXPECT_EQ(columns.size(), c.periods);  // short files keep every period
        } else {
            EXPECT_GT(columns.size(), RateSeries::kMaxColumns / 2);  // but still fill the width
        }
        uint64_t periods = 0;
        uint32_t expectedStart = 0;
        for (const RateSeries::Column& column : columns) {
            // Columns that hold no period are left out of the contiguity check, as they have no
            // frame range to join to their neighbours.
            if (column.periods == 0) continue;
            EXPECT_EQ(column.startFrame, expectedStart);  // contiguous, in order
            expectedStart = column.endFrame;
            periods += column.periods;
            const uint32_t spikeFrame = spike * c.framesPerPeriod;
            const uint32_t dipFrame = dip * c.framesPerPeriod;
            // The first frame of the spike's period is enough to find its column, because merging
            // keeps periods whole.
            if (spikeFrame >= column.startFrame && spikeFrame < column.endFrame) {
                EXPECT_EQ(column.max, 999);
            }
            if (dipFrame >= column.startFrame && dipFrame < column.endFrame) {
                EXPECT_EQ(column.min, 1);
            }
        }
        // Together with the contiguity check this shows that no frames are lost at the tail:
        // 300,000 periods of 19 frames must end at frame 5,700,000.
        EXPECT_EQ(expectedStart, c.periods * c.framesPerPeriod);
        EXPECT_EQ(periods, c.periods);
        // A frame holds 1152 samples and 44.1 samples pass in a millisecond, so 1000 frames last
        // about 26,122 ms. Bits per millisecond equal kbit/s: 3,004,995 bits give about 115.03.
        // The tolerance is relative, leaving room for rounding but not for a lost period.
        const double ms = c.periods * c.framesPerPeriod * 1152.0 / 44.1;
        EXPECT_NEAR(series.averageRate(), bits / ms, 1e-9 * bits / ms);

        // The drawn line stays within a few vertices per column.
        const std::string svg = drawCharts({"long.qva"}, 44100, [&](RateSeries& drawn) {
            for (uint32_t i = 0; i < c.periods; ++i)
                drawn.period(i * c.framesPerPeriod, (i + 1) * c.framesPerPeriod, 100, 3000);
        });
        EXPECT_LE(stepPoints(svg), static_cast<int>(4 * RateSeries::kMaxColumns));
    }
}

TEST(BitrateChart, TimeAxisFollowsTheSampleRateInMinutesAndSeconds) {
    struct Case {
        double sampleRate;
        uint32_t frames;
        const char* lastTick;
        const char* pastTheEnd;
    };
    // A frame lasts 1152 samples, so 1000 frames take 36 s at 32000 Hz but 26.1 s at 44100 Hz.
    // Each case names the last tick that fits and the next one, which would lie past the end. The
    // angle brackets make the label match as a whole, so 00:35 is not found inside a longer
    // number.
    const Case cases[] = {
        {32000, 1000, ">00:35<", ">00:40<"},       // 36 s
        {44100, 1000, ">00:25<", ">00:30<"},       // 26.1 s
        {44100, 500'000, ">210:00<", ">240:00<"},  // 3 h 37 min: minutes are not wrapped
        {44100, 10, ">00:00.25<", ">00:00.30<"},   // 0.26 s: hundredths
    };
    for (const Case& c : cases) {
        const std::string svg = drawCharts({"t.qva"}, c.sampleRate, [&](RateSeries& series) {
            for (uint32_t i = 0; i < c.frames; ++i)
                series.period(i, i + 1, 128, 3000);
        });
        EXPECT_NE(svg.find(c.lastTick), std::string::npos) << c.lastTick;
        EXPECT_EQ(svg.find(c.pastTheEnd), std::string::npos) << c.pastTheEnd;
    }
}

// The root element's size, written last, counts every chart, and each series starts afresh
// in the storage the one before it used.
TEST(BitrateChart, HeadSizesTheImageForEveryChart) {
    struct Case {
        size_t charts;
        const char* root;
    };
    // An image without charts is 60 high, and otherwise each chart adds 320: 40 charts make 12800.
    const Case cases[] = {
        {0,
         "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1000\" height=\"60\" "
         "viewBox=\"0 0 1000 60\""},
        {1,
         "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1000\" height=\"320\" "
         "viewBox=\"0 0 1000 320\""},
        {40,
         "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1000\" height=\"12800\" "
         "viewBox=\"0 0 1000 12800\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.charts);
        std::vector<std::string> names;
        for (size_t i = 0; i < c.charts; ++i)
            names.push_back("f" + std::to_string(i) + ".qva");
        // Counts the series from 1, so each one is longer than the one before, up to 120,000
        // periods for the fortieth, and has a rate of its own.
        uint32_t file = 0;
        const std::string svg = drawCharts(names, 44100, [&](RateSeries& series) {
            // These three checks run before anything is added, so periods, columns or broken marks
            // carried over from the previous series would show here.
            EXPECT_EQ(series.periodCount(), 0u);
            EXPECT_TRUE(series.columns().empty());
            EXPECT_FALSE(series.hasBroken());
            ++file;
            for (uint32_t i = 0; i < 3000 * file; ++i)
                series.period(i, i + 1, 100 + file, 3000);
            // The counter starts at 1 while the charts below are indexed from 0: series 2 is
            // charts[1], so the odd indexes are the ones expected to carry a marker.
            if (file % 2 == 0) series.broken(3000 * file, 3000 * file + 1);
        });
        // Position 0, not mere presence: an XML declaration is valid at the very start of a
        // document and nowhere else.
        EXPECT_EQ(svg.find("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"), 0u);
        EXPECT_NE(svg.find(c.root), std::string::npos);
        const std::vector<std::string> charts = splitCharts(svg);
        ASSERT_EQ(charts.size(), c.charts);
        for (size_t i = 0; i < c.charts; ++i) {
            EXPECT_NE(charts[i].find("translate(0," + std::to_string(i * 320) + ")"),
                      std::string::npos);
            EXPECT_NE(charts[i].find(">f" + std::to_string(i) + ".qva</text>"), std::string::npos);
            EXPECT_EQ(countOf(charts[i], "class=\"broken\""), i % 2);
        }
        // The note must appear exactly when there are no charts, so its absence is checked in the
        // other cases as well.
        EXPECT_EQ(svg.find("no file reported") != std::string::npos, c.charts == 0);
        EXPECT_TRUE(svg.ends_with("</g>\n</svg>\n") || c.charts == 0);
    }
}

TEST(BitrateChart, NamesAreEscapedAndInvalidUtf8Replaced) {
    // The number of replacement characters (EF BF BD) is part of the rule. A sequence of complete
    // form that encodes a forbidden code point becomes one, as with the surrogate, while bytes
    // that form no sequence are replaced one by one, as with C0 AF and the cut-off E2 82. A tab
    // stays, being a legal XML character, unlike the other two control characters in the last
    // case.
    const std::pair<std::string, std::string> cases[] = {
        {"a&b<c>\"d'", "a&amp;b&lt;c&gt;&quot;d&apos;"},
        {"caf\xC3\xA9 \xF0\x9F\x8E\xB5", "caf\xC3\xA9 \xF0\x9F\x8E\xB5"},  // valid UTF-8 stays
        {"\xFF.qva", "\xEF\xBF\xBD.qva"},
        {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},    // overlong
        {"\xED\xA0\x80", "\xEF\xBF\xBD"},            // surrogate
        {"\xF4\x90\x80\x80", "\xEF\xBF\xBD"},        // past U+10FFFF
        {"x\xE2\x82", "x\xEF\xBF\xBD\xEF\xBF\xBD"},  // cut short at the end
        {"\xEF\xBF\xBE", "\xEF\xBF\xBD"},            // U+FFFE is no XML character
        {"a\x01\x1F\tb", "a\xEF\xBF\xBD\xEF\xBF\xBD\tb"},
    };
    for (const auto& [name, escaped] : cases)
        EXPECT_EQ(xmlEscape(name), escaped) << ::testing::PrintToString(name);
}

// Supplies a fresh directory for each test with four inputs: a good file, one with a broken frame,
// one whose name needs both escaping and replacement, and one that is no stream. The names also
// fix the order of the charts, a before b before s, which the tests index by position.
class ChartFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        writeStream(dir / "small.qva", 12);
        writeStream(dir / "broken.qva", 20, 5, 1);
        writeStream(dir / "a&b <\"'\xFF.qva", 3);
        std::ofstream(dir / "junk.qva") << "no stream in here, just some text for the reader\n";
    }
    TempDir dir;
};

TEST_F(ChartFiles, OneChartPerReportedFileNextToAnUnchangedReport) {
    // The run without -svg is the reference. The checks that it mentions the broken and the
    // unrecognised file make sure that the comparison of the two reports covers those lines too.
    const ProcessResult plain = run({"*.qva"}, dir.path());
    const ProcessResult charted = run({"-svg", "chart.svg", "*.qva"}, dir.path());
    EXPECT_EQ(charted.exitStatus, 0);
    EXPECT_EQ(charted.err, "");
    EXPECT_NE(plain.out.find("BROKEN FILE"), std::string::npos);
    EXPECT_NE(plain.out.find("junk.qva: unrecognized format"), std::string::npos);
    EXPECT_EQ(charted.out, plain.out);

    expectValidXml(dir / "chart.svg");
    const std::vector<std::string> charts = splitCharts(readText(dir / "chart.svg"));
    // In the report's order; the unrecognised file gets none.
    ASSERT_EQ(charts.size(), 3u);
    EXPECT_NE(charts[0].find(">a&amp;b &lt;&quot;&apos;\xEF\xBF\xBD.qva</text>"),
              std::string::npos);
    // Each period is drawn as a level from its start to its end, two vertices, so three frames
    // give six.
    EXPECT_EQ(stepPoints(charts[0]), 2 * 3);

    // Four good frames, then the marker at the end of the fourth.
    EXPECT_NE(charts[1].find(">broken.qva</text>"), std::string::npos);
    // The file has 20 frames with the fifth broken; the line stops there, and the 15 frames after
    // it add no vertices.
    EXPECT_EQ(stepPoints(charts[1]), 2 * 4);
    EXPECT_EQ(countOf(charts[1], "class=\"broken\""), 1u);
    EXPECT_NE(charts[1].find("broken frame 5 at 00:00.0096"), std::string::npos);

    EXPECT_NE(charts[2].find(">small.qva</text>"), std::string::npos);
    EXPECT_EQ(stepPoints(charts[2]), 2 * 12);
    EXPECT_EQ(countOf(charts[2], "class=\"broken\""), 0u);
    EXPECT_EQ(countOf(charts[2], "class=\"average\""), 1u);
    // No bit rate limits were given on the command line, so there is no band to draw.
    EXPECT_EQ(charts[2].find("class=\"band\""), std::string::npos);
}

TEST_F(ChartFiles, BandAndNoteFollowTheCommandLine) {
    struct Case {
        std::vector<std::string> options;
        bool band;
        bool steps;  // false: "no complete period" instead
    };
    const Case cases[] = {
        {{}, false, true},
        {{"-minbr", "100"}, true, true},
        {{"-maxbr", "-1"}, true, true},  // far above the data: cut at the top
        {{"-minbr", "0", "-maxbr", "150"}, true, true},
        {{"-time", "100000"}, false, false},  // longer than the file
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.options));
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"-svg", "chart.svg", "small.qva"});
        // The chart of the previous case is still there from the second case on, so each later run
        // also has to replace an existing chart.
        ASSERT_EQ(run(args, dir.path()).exitStatus, 0);
        expectValidXml(dir / "chart.svg");
        const std::vector<std::string> charts = splitCharts(readText(dir / "chart.svg"));
        ASSERT_EQ(charts.size(), 1u);
        EXPECT_EQ(charts[0].find("class=\"band\"") != std::string::npos, c.band);
        // stepPoints gives -1 without a line and 0 for an empty one; both count as no steps. The
        // note must then stand in its place, and must be absent when there are steps.
        EXPECT_EQ(stepPoints(charts[0]) > 0, c.steps);
        EXPECT_EQ(charts[0].find(">no complete period<") != std::string::npos, !c.steps);
    }
}

TEST_F(ChartFiles, SvgFollowsTheTextualRulesOfTheOptions) {
    struct Case {
        std::vector<std::string> args;
        std::string chart;  // the file that must hold the chart; empty: none is written
        // The default lets cases that expect a silent run leave this member out.
        std::string err = "";
    };
    const Case cases[] = {
        {{"-svg", "out.svg", "small.qva"}, "out.svg"},
        {{"small.qva", "-svg", "out.svg"}, "out.svg"},  // the value may be the last argument
        // The last argument is never an option.
        {{"small.qva", "-svg"},
         "",
         "qvabits: ignored argument '-svg' (an option as the last argument)\n"},
        {{"-svg", "*.qva", "small.qva"}, "*.qva"},  // the value is never a pattern
        {{"-svg", "first.svg", "-svg", "out.svg", "small.qva"}, "out.svg"},
        // -svg is the value of -min.
        {{"-min", "-svg", "out.svg", "small.qva"},
         "",
         "qvabits: ignored argument 'out.svg' (it follows '-svg')\n"},
        // Compared in full, case-sensitively.
        {{"-SVG", "out.svg", "small.qva"},
         "",
         "qvabits: unknown option '-SVG'\nqvabits: ignored argument 'out.svg' (it follows "
         "'-SVG')\n"},
    };
    // Taken before any run, so that each case can be held to these names plus at most its one
    // chart. A stray first.svg, or a temporary file left behind, fails the comparison.
    const std::set<std::string> inputs = listTree(dir.path());
    // Whatever the options do, small.qva must remain the one file reported, so a single reference
    // serves all cases.
    const std::string report = run({"small.qva"}, dir.path()).out;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        const ProcessResult r = run(c.args, dir.path());
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.out, report);
        std::set<std::string> expected = inputs;
        if (!c.chart.empty()) expected.insert(c.chart);
        EXPECT_EQ(listTree(dir.path()), expected);
        if (!c.chart.empty()) {
            EXPECT_EQ(splitCharts(readText(dir / c.chart)).size(), 1u);
            // Restores the directory for the next case, whose listing is compared with the inputs
            // again.
            std::filesystem::remove(dir / c.chart);
        }
    }
}

// Charts of every kind, drawn by a real renderer: all files, a band cut at the top, no period.
TEST_F(ChartFiles, EveryKindOfChartRenders) {
    // Skipped, not failed, on machines without the renderer; the other tests still check the
    // charts as XML.
    if (!haveRenderer()) {
        GTEST_SKIP() << "rsvg-convert (Debian package librsvg2-bin) is missing: charts are "
                        "checked as XML but not rendered";
    }
    // The last command matches no file and must still succeed, leaving an image with no charts
    // that has to render as well.
    const std::vector<std::string> commands[] = {
        {"-minbr", "100", "-maxbr", "150", "-svg", "chart.svg", "*.qva"},
        {"-maxbr", "-1", "-svg", "chart.svg", "small.qva"},
        {"-time", "100000", "-svg", "chart.svg", "small.qva"},
        {"-svg", "chart.svg", "none-such.qva"},
    };
    for (const std::vector<std::string>& args : commands) {
        SCOPED_TRACE(::testing::PrintToString(args));
        ASSERT_EQ(run(args, dir.path()).exitStatus, 0);
        const ProcessResult png =
            runProcess("/usr/bin/rsvg-convert", {"-o", dir / "chart.png", dir / "chart.svg"});
        EXPECT_EQ(png.exitStatus, 0) << png.err;
        // A successful exit alone could still leave an empty picture; the size bound rules that
        // out. If the file is missing, file_size throws, which fails the test.
        EXPECT_GT(std::filesystem::file_size(dir / "chart.png"), 1000u);
    }
}

}  // namespace
