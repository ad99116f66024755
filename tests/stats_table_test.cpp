// Where the bits go, through the built executable: the "-stats" summary and the "-csv" table
// over frames whose sections are worked out here, over writer streams next to the report
// itself, the rule for the table's target, and names that need quoting.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>

#include "process_runner.h"
#include "tool_runner.h"
#include "tools/writer/random_frames_v6.h"
#include "tools/writer/random_frames_v7.h"
#include "tools/writer/stream_writer.h"

namespace {

const std::string kHeader =
    "file,frame,start_ms,bits,length_bits,resolution_bits,pattern_bits,index_bits,sample_bits,"
    "sound\n";

void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

void writeText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::set<std::string> listTree(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir))
        names.insert(entry.path().lexically_relative(dir).string());
    return names;
}

// Two frames of version 7 with maxBand 0 and no mid/side flags, spelled out field by field.
// Band 0 is the only band: two 4-bit resolutions, then per coded channel a sharing-pattern
// code and its scale-factor index codes, then 36 plain samples of resolution - 1 bits.
//
//   A: L 8, R 0      resolutions 8, pattern "1" (two indices) 1, indices "000 000" 6,
//                    samples 36 x 7 = 252                      20 + 8 + 1 + 6 + 252 = 287
//   B: L 9, R 8      resolutions 8, patterns "00" "00" (one index each) 4, indices
//                    "1001" "000" 7, samples 36 x 8 + 36 x 7 = 540   20 + 8 + 4 + 7 + 540 = 579
enum Kind { kA, kB };

void writeFrame(BitWriter& out, Kind kind, bool wrongLength) {
    const uint32_t bits = kind == kA ? 287 : 579;
    out.writeBits(bits - 20 + (wrongLength ? 1 : 0), 20);
    if (kind == kA) {
        out.writeBits(8, 4);
        out.writeBits(0, 4);
        out.writeBits(0b1, 1);
        out.writeBits(0b000, 3);
        out.writeBits(0b000, 3);
        for (uint32_t i = 0; i < 36; ++i)
            out.writeBits(i, 7);
    } else {
        out.writeBits(9, 4);
        out.writeBits(8, 4);
        out.writeBits(0b00, 2);
        out.writeBits(0b00, 2);
        out.writeBits(0b1001, 4);
        out.writeBits(0b000, 3);
        for (uint32_t i = 0; i < 36; ++i)
            out.writeBits(i, 8);
        for (uint32_t i = 0; i < 36; ++i)
            out.writeBits(i, 7);
    }
}

// At 48000 Hz a frame lasts exactly 24 ms.
std::vector<uint8_t> knownFile(const std::vector<Kind>& frames, int brokenFrame = -1,
                               int64_t announced = -1) {
    qvawriter::StreamLayout layout;
    layout.magic.frameCount =
        static_cast<uint32_t>(announced >= 0 ? announced : int64_t(frames.size()));
    layout.magic.maxBand = 0;
    layout.magic.msUsed = 0;
    layout.magic.sampleRateIndex = 1;
    layout.padToBytes = 32;
    BitWriter bits;
    for (size_t i = 0; i < frames.size(); ++i)
        writeFrame(bits, frames[i], int(i) == brokenFrame);
    return qvawriter::buildStreamFile(layout, bits);
}

std::string idleBands(unsigned from) {
    std::string lines;
    for (unsigned band = from; band < 32; ++band) {
        char line[64];
        snprintf(line, sizeof line, "stats: %4u   0.0%%         0.0   0.0%%\n", band);
        lines += line;
    }
    return lines;
}

// The summary of frames A, B, A: 1153 bits over 72 ms; length fields 60, resolutions 24,
// patterns 6, indices 19, samples 1044 bits; band 0 coded in 4 of 6 channel-frames.
const std::string kSummaryABA =
    "stats: 3 frames, 1153 bits, 16.0 kbit/s average\n"
    "stats: length fields 5.2%, resolutions 2.1%, scale-factor patterns 0.5%, scale-factor "
    "indices 1.6%, samples 90.5%\n"
    "stats: band  coded  bits/frame  share\n"
    "stats:    0  66.7%       348.0 100.0%\n" +
    idleBands(1);
const std::string kRowsABA =
    "f.qva,1,0,287,20,8,1,6,252,1\n"
    "f.qva,2,24,579,20,8,4,7,540,1\n"
    "f.qva,3,48,287,20,8,1,6,252,1\n";
const std::string kLinesABA =
    "00:00.0000 - 00:00.0024:   12.0     287\n"
    "00:00.0024 - 00:00.0048:   24.1     579\n"
    "00:00.0048 - 00:00.0072:   12.0     287\n";
const std::string kNoFrames = "stats: 0 frames, 0 bits, 0.0 kbit/s average\n";

ProcessResult run(const TempDir& dir, const std::vector<std::string>& args) {
    return runProcess(QVABITS_EXE, args, dir.path());
}

TEST(StatsAndTable, KnownFramesGiveKnownLinesAndRows) {
    struct Case {
        const char* label;
        std::vector<uint8_t> file;
        std::string report;  // stdout of "-stats -csv t.csv f.qva"
        std::string rows;
        std::string check;  // stdout of "-check -stats f.qva"
    };
    const std::string kOk = "1 file: 1 ok, 0 broken, 0 unrecognized, 0 unreadable\n";
    const std::string kBroken = "1 file: 0 ok, 1 broken, 0 unrecognized, 0 unreadable\n";
    const Case cases[] = {
        {"three sound frames", knownFile({kA, kB, kA}), "f.qva:\n" + kLinesABA + kSummaryABA + "\n",
         kRowsABA, "f.qva: ok\n" + kSummaryABA + kOk},
        // The broken frame has a row of its own, with the bits its parse read, and counts for
        // no summary.
        {"a broken fourth frame", knownFile({kA, kB, kA, kB}, 3),
         "f.qva:\n" + kLinesABA + "00:00.0072 - 00:00.0096: BROKEN FILE......\n" + kSummaryABA +
             "\n",
         kRowsABA + "f.qva,4,72,579,20,8,4,7,540,0\n",
         "f.qva: broken at 00:00.0072 (frame 4 of 4)\n" + kSummaryABA + kBroken},
        // Frames after the broken one in its batch take nothing from its summary.
        {"a broken fourth frame and one after it", knownFile({kA, kB, kA, kB, kA}, 3),
         "f.qva:\n" + kLinesABA + "00:00.0072 - 00:00.0096: BROKEN FILE......\n" + kSummaryABA +
             "\n",
         kRowsABA + "f.qva,4,72,579,20,8,4,7,540,0\n",
         "f.qva: broken at 00:00.0072 (frame 4 of 5)\n" + kSummaryABA + kBroken},
        {"a broken first frame", knownFile({kA, kB}, 0),
         "f.qva:\n00:00.0000 - 00:00.0024: BROKEN FILE......\n" + kNoFrames + "\n",
         "f.qva,1,0,287,20,8,1,6,252,0\n",
         "f.qva: broken at 00:00.0000 (frame 1 of 2)\n" + kNoFrames + kBroken},
        {"a header announcing no frame", knownFile({kA}, -1, 0),
         "f.qva:\n00:00.0000 - 00:00.0000: BROKEN FILE......\n" + kNoFrames + "\n", "",
         "f.qva: broken at 00:00.0000 (no frame)\n" + kNoFrames + kBroken},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        writeBytes(dir / "f.qva", c.file);
        const ProcessResult r = run(dir, {"-stats", "-csv", "t.csv", "f.qva"});
        EXPECT_EQ(r.exitStatus, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, c.report);
        EXPECT_EQ(readText(dir / "t.csv"), kHeader + c.rows);

        const ProcessResult checked = run(dir, {"-check", "-stats", "f.qva"});
        EXPECT_EQ(checked.exitStatus, c.check.ends_with(kOk) ? 0 : 1);
        EXPECT_EQ(checked.out, c.check);

        // Named twice, the file has the same summary and rows each time: nothing carries over.
        const ProcessResult twice = run(dir, {"-stats", "-csv", "t.csv", "f.qva", "f.qva"});
        EXPECT_EQ(twice.out, c.report + c.report);
        EXPECT_EQ(readText(dir / "t.csv"), kHeader + c.rows + c.rows);
    }
}

// A few files of both generations, sound and damaged, that span many batches.
void writeLibrary(const TempDir& dir) {
    qvawriter::StreamFileV7Options v7;
    v7.frames = 700;
    v7.seed = 7;
    writeBytes(dir / "a7.qva", qvawriter::makeStreamFileV7(v7));
    v7.frames = 400;
    v7.kbps = 40;
    v7.seed = 8;
    v7.msUsed = 0;
    v7.maxBand = 11;
    v7.brokenFrame = 333;
    writeBytes(dir / "b7.qva", qvawriter::makeStreamFileV7(v7));
    qvawriter::StreamFileV6Options v6;
    v6.frames = 500;
    v6.seed = 9;
    writeBytes(dir / "c6.qva", qvawriter::makeStreamFileV6(v6));
    v6.version = 4;
    v6.frames = 300;
    v6.kbps = 320;
    v6.seed = 10;
    v6.brokenFrame = 250;
    writeBytes(dir / "d4.qva", qvawriter::makeStreamFileV6(v6));
    writeBytes(dir / "e.qva", knownFile({kA}, -1, 0));
    writeText(dir / "f.txt", "not a stream\n");
}

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

std::vector<uint64_t> csvNumbers(const std::string& row) {
    std::vector<uint64_t> numbers;
    std::istringstream in(row.substr(row.find(',') + 1));
    for (std::string field; std::getline(in, field, ',');)
        numbers.push_back(std::stoull(field));
    return numbers;
}

// Each row against the report line of the same frame: its start time, its bits, and the
// sections adding up to them; the broken frame's row is the report's last.
TEST(StatsAndTable, RowsMatchTheReportFrameByFrame) {
    TempDir dir;
    writeLibrary(dir);
    // A file of many small frames, so the table passes through its buffer several times.
    qvawriter::StreamFileV7Options many;
    many.frames = 30000;
    many.kbps = 10;
    writeBytes(dir / "g7.qva", qvawriter::makeStreamFileV7(many));
    const ProcessResult r = run(dir, {"-csv", "t.csv", "*.qva"});
    ASSERT_EQ(r.exitStatus, 0);
    const std::string table = readText(dir / "t.csv");
    EXPECT_GT(table.size(), 3 * 256 * 1024u);
    const std::vector<std::string> rows = splitLines(table);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0] + "\n", kHeader);
    size_t row = 1;
    std::string file;
    uint64_t frame = 0;
    for (const std::string& line : splitLines(r.out)) {
        if (line.ends_with(":")) {
            file = line.substr(0, line.size() - 1);
            frame = 0;
            continue;
        }
        // The file without frames has no row.
        if (line.empty() || line == "00:00.0000 - 00:00.0000: BROKEN FILE......") continue;
        SCOPED_TRACE(file + " frame " + std::to_string(frame + 1));
        ASSERT_LT(row, rows.size());
        ASSERT_TRUE(rows[row].starts_with(file + ","));
        const std::vector<uint64_t> n = csvNumbers(rows[row++]);
        ASSERT_EQ(n.size(), 9u);
        EXPECT_EQ(n[0], ++frame);
        const unsigned ms = unsigned(std::stoul(line.substr(0, 2))) * 60000 +
                            unsigned(std::stoul(line.substr(3, 2))) * 1000 +
                            unsigned(std::stoul(line.substr(6, 4)));
        EXPECT_EQ(n[1], ms);
        EXPECT_EQ(n[3], 20u);
        EXPECT_EQ(n[2], n[3] + n[4] + n[5] + n[6] + n[7]);
        const bool broken = line.ends_with("BROKEN FILE......");
        EXPECT_EQ(n[8], broken ? 0u : 1u);
        if (!broken) {
            EXPECT_EQ(std::to_string(n[2]), line.substr(line.rfind(' ') + 1));
        }
    }
    EXPECT_EQ(row, rows.size());
    EXPECT_NE(r.out.find("e.qva:\n00:00.0000 - 00:00.0000: BROKEN FILE......\n\n"),
              std::string::npos);
}

// The summary and the table depend on the frames alone: at every number of threads each file's
// are those of a run over it alone, and the filters and period length change no byte of them.
TEST(StatsAndTable, ThreadsFiltersAndPeriodsChangeNeither) {
    TempDir dir;
    writeLibrary(dir);
    const auto statsLines = [](const std::string& out) {
        std::string lines;
        for (const std::string& line : splitLines(out)) {
            if (line.starts_with("stats: ")) lines += line + "\n";
        }
        return lines;
    };
    // Each file alone, in-process: its block, summary included, and its rows.
    ProcessResult base;
    std::string table = kHeader;
    for (const char* name : {"a7.qva", "b7.qva", "c6.qva", "d4.qva", "e.qva", "f.txt"}) {
        const std::string bytes = readText(dir / name);
        MemoryFileSystem files;
        files.addFile(name, std::vector<uint8_t>(bytes.begin(), bytes.end()));
        unlink((dir / "alone.csv").c_str());
        base.out += tool_runner::runTool(files, {"-stats", "-csv", dir / "alone.csv", name}).out;
        const std::string rows = readText(dir / "alone.csv");
        if (!rows.empty()) table += rows.substr(kHeader.size());
    }
    unlink((dir / "alone.csv").c_str());
    // One summary per recognised file: five of them.
    const std::string summaries = statsLines(base.out);
    size_t firstLines = 0;
    for (size_t at = 0; (at = summaries.find(" frames, ", at)) != std::string::npos; ++at)
        ++firstLines;
    EXPECT_EQ(firstLines, 5u);
    for (const char* threads : {"1", "2", "3", "16"}) {
        SCOPED_TRACE(threads);
        const ProcessResult r =
            run(dir, {"-threads", threads, "-stats", "-csv", "t.csv", "*.qva", "f.txt"});
        EXPECT_EQ(r.exitStatus, 0);
        EXPECT_EQ(r.out, base.out);
        EXPECT_EQ(readText(dir / "t.csv"), table);
    }
    const std::vector<std::vector<std::string>> filters = {
        {"-min", "3000", "-max", "5000"},
        {"-minbr", "100", "-maxbr", "200"},
        {"-time", "1000"},
        {"-time", "100000", "-min", "4294967295"},
    };
    for (const std::vector<std::string>& options : filters) {
        SCOPED_TRACE(options[0] + " " + options[1]);
        std::vector<std::string> args = options;
        for (const char* a : {"-stats", "-csv", "t.csv", "*.qva", "f.txt"})
            args.push_back(a);
        const ProcessResult r = run(dir, args);
        EXPECT_EQ(r.exitStatus, 0);
        EXPECT_NE(r.out, base.out);
        EXPECT_EQ(statsLines(r.out), statsLines(base.out));
        EXPECT_EQ(readText(dir / "t.csv"), table);
    }
}

bool isTable(const std::string& path) {
    return readText(path) == kHeader + kRowsABA;
}

// Each case makes its target, runs "f.qva -csv TARGET" (with a chart where it gives one) and
// checks what became of it.
TEST(StatsAndTable, TheTableReplacesOnlyATableAndNeverTheChart) {
    TempDir dir;
    const std::vector<uint8_t> audio = knownFile({kA, kB, kA});
    writeBytes(dir / "f.qva", audio);
    const std::string report = "f.qva:\n" + kLinesABA + "\n";
    const std::string kOldTable = kHeader + "old.qva,1,0,300,20,8,1,6,265,1\n";
    struct Case {
        const char* label;
        std::function<std::string()> make;  // returns the -csv value
        std::string chart;                  // the -svg value, empty for none
        std::string message;                // empty: the table is written; else told at once
    };
    const Case cases[] = {
        {"a new file", [] { return std::string("t.csv"); }, "", ""},
        {"an older table",
         [&] {
             writeText(dir / "t.csv", kOldTable);
             return std::string("t.csv");
         },
         "", ""},
        {"an empty file",
         [&] {
             writeText(dir / "t.csv", "");
             return std::string("t.csv");
         },
         "", ""},
        {"the header line alone, without its line end",
         [&] {
             writeText(dir / "t.csv", kHeader.substr(0, kHeader.size() - 1));
             return std::string("t.csv");
         },
         "", ""},
        {"a link to an older table: the file it names is replaced",
         [&] {
             writeText(dir / "real.csv", kOldTable);
             symlink("real.csv", (dir / "t.csv").c_str());
             return std::string("t.csv");
         },
         "", ""},
        {"a chart beside it", [] { return std::string("t.csv"); }, "c.svg", ""},
        {"the audio file itself", [] { return std::string("f.qva"); }, "",
         "qvabits: f.qva: cannot write table: not a frame table\n"},
        {"a table of other columns",
         [&] {
             writeText(dir / "t.csv", "file,frame,bits\nf.qva,1,287\n");
             return std::string("t.csv");
         },
         "", "qvabits: t.csv: cannot write table: not a frame table\n"},
        {"a dangling link",
         [&] {
             symlink("gone/t.csv", (dir / "t.csv").c_str());
             return std::string("t.csv");
         },
         "", "qvabits: t.csv: cannot write table: dangling symbolic link\n"},
        {"a name beginning with '-'", [] { return std::string("-t.csv"); }, "",
         "qvabits: -t.csv: cannot write table: name begins with '-'\n"},
        {"the chart's name", [] { return std::string("c.svg"); }, "c.svg",
         "qvabits: c.svg: cannot write table: same file as the chart\n"},
        {"the chart's name spelled otherwise", [] { return std::string("./c.svg"); }, "c.svg",
         "qvabits: ./c.svg: cannot write table: same file as the chart\n"},
        {"a link to the chart's older image",
         [&] {
             writeText(dir / "c.svg", "<svg/>\n");
             symlink("c.svg", (dir / "t.csv").c_str());
             return std::string("t.csv");
         },
         "c.svg", "qvabits: t.csv: cannot write table: same file as the chart\n"},
        {"chart and table both refused: the chart's message first",
         [] { return std::string("-t.csv"); }, "f.qva",
         "qvabits: f.qva: cannot write chart: not an SVG image\n"
         "qvabits: -t.csv: cannot write table: name begins with '-'\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string target = c.make();
        const bool link = std::filesystem::is_symlink(dir / target);
        std::set<std::string> expected = listTree(dir.path());
        std::vector<std::string> args = {"f.qva"};
        if (!c.chart.empty()) args.insert(args.end(), {"-svg", c.chart});
        // The value as the last argument, so a name beginning with '-' hides no file.
        args.insert(args.end(), {"-csv", target});
        const ProcessResult r = run(dir, args);
        // A refusal is told before any file is read, and none is.
        EXPECT_EQ(r.err, c.message);
        EXPECT_EQ(r.out, c.message.empty() ? report : "");
        EXPECT_EQ(r.exitStatus, c.message.empty() ? 0 : 2);
        const bool chartWritten = !c.chart.empty() && c.message.empty();
        if (chartWritten) {
            EXPECT_TRUE(readText(dir / c.chart).starts_with("<?xml")) << c.chart;
            expected.insert(c.chart);
        }
        if (c.message.empty()) {
            EXPECT_TRUE(isTable(dir / target));
            EXPECT_EQ(std::filesystem::is_symlink(dir / target), link);
            expected.insert(target);
        }
        // Nothing else written, no temporary file left, the audio file untouched.
        EXPECT_EQ(listTree(dir.path()), expected);
        EXPECT_EQ(readText(dir / "f.qva"), std::string(audio.begin(), audio.end()));
        for (const std::string& name : listTree(dir.path())) {
            if (name != "f.qva") std::filesystem::remove_all(dir / name);
        }
    }
}

// Fields are quoted only when they must be, with quotes doubled; every other byte of the name
// goes into the table as it is.
TEST(StatsAndTable, NamesAreQuotedOnlyWhenTheyMustBe) {
    TempDir dir;
    std::filesystem::create_directory(dir / "sub");
    const struct {
        const char* name;
        const char* field;
    } cases[] = {
        {"plain.qva", "plain.qva"},
        {"a,b.qva", "\"a,b.qva\""},
        {"say \"hi\".qva", "\"say \"\"hi\"\".qva\""},
        {"cr\r.qva", "\"cr\r.qva\""},
        {"lf\n.qva", "\"lf\n.qva\""},
        {"tab\t.qva", "tab\t.qva"},
        {"sub/x.qva", "sub/x.qva"},
    };
    std::vector<std::string> args = {"-csv", "t.csv"};
    for (const auto& c : cases) {
        writeBytes(dir / c.name, knownFile({kA}));
        args.push_back(c.name);
    }
    const ProcessResult r = run(dir, args);
    ASSERT_EQ(r.exitStatus, 0);
    std::string expected = kHeader;
    for (const auto& c : cases)
        expected += std::string(c.field) + ",1,0,287,20,8,1,6,252,1\n";
    EXPECT_EQ(readText(dir / "t.csv"), expected);
}

}  // namespace
