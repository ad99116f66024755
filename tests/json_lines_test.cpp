// "-json": every record of a run over files of every kind, read back by jq, says what the text
// run of the same files and options says, field by field; the chart, the table, the messages
// and the status are those of the text run.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/output/json_text.h"
#include "process_runner.h"
#include "tool_runner.h"
#include "writer_files.h"

namespace {

using writerfiles::Bytes;
using writerfiles::Kind;
using writerfiles::v6File;
using writerfiles::v7File;

// Every kind of file, some under names that need JSON escapes or are no UTF-8 at all.
const std::vector<Kind>& kinds() {
    // Built on the first call and then shared by reference, so every test sees the same files in
    // the same order. That order is also the order of the names on the command line, and so of the
    // records.
    static const std::vector<Kind> all = [] {
        const std::string text = "no stream here\n";
        return std::vector<Kind>{
            {"song.qva", v7File(60, 1, nullptr)},
            {"old6.qva", v6File(6, 50, 6)},
            // Four pieces: periods cross the pieces' borders.
            {"long.qva", v7File(2000, 12, nullptr)},
            {"ctl\x01\x1b[2J\nbroken.qva", v7File(70, 9, [](auto& o) { o.brokenFrame = 33; })},
            {"bad\xff\xfe.qva", v7File(80, 11, [](auto& o) { o.truncateTo = 9000; })},
            {"\xc0\xafnoframe.qva", v7File(0, 2, nullptr)},
            {"\xc3\xbcn\xc3\xaf \"q\".qva", Bytes(text.begin(), text.end())},
            {"empty.qva", {}},
            {"\x7flocked.qva", v7File(20, 1, nullptr), true},
        };
    }();
    return all;
}

// The names given as bytes, as base64 worked out by hand.
const std::map<std::string, std::string> kBase64Names = {
    {"YmFk//4ucXZh", "bad\xff\xfe.qva"},
    {"wK9ub2ZyYW1lLnF2YQ==", "\xc0\xafnoframe.qva"},
};

// Works on its own copy and gives the name as the text run shows it. The cast matters where char
// is signed: byte 0xFF would otherwise be negative, count as below 0x20 and turn into '?', while
// the text run's name keeps it.
std::string printable(std::string name) {
    for (char& c : name) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    }
    return name;
}

// Each record as jq reads it: its type, its keys in order, then its fields, tab-separated.
// A name comes with control characters as '?', or as "b64:" and its base64 text.
const char kFields[] = R"(
def name: if has("file") then .file | explode | map(if . < 32 or . == 127 then 63 else . end)
          | implode else "b64:" + .file_bytes end;
def s: if . == null then "" else tostring end;
[.type, (keys_unsorted | join(","))] +
if .type == "begin" then [name, (.version|s), (.sample_rate|s), (.frames|s)]
elif .type == "period" then [name, (.start_ms|s), (.end_ms|s), (.kbps|s), (.bits|s)]
elif .type == "broken" then [name, (.frame|s), (.start_ms|s)]
elif .type == "stats" then [name] + ([.frames, .bits, .kbps, .length_bits, .resolution_bits,
    .pattern_bits, .index_bits, .sample_bits] | map(s))
    + (.bands | map([.band, .coded, .bits_per_frame, .share] | map(s)) | add // [])
elif .type == "end" then [name, .verdict, (.reason|s)]
elif .type == "verdict" then [name, .verdict, (.frames|s), (.broken_frame|s),
    (.broken_at_ms|s), (.reason|s)]
elif .type == "summary" then [.files, .ok, .broken, .unrecognized, .unreadable] | map(s)
else error("no such type") end | @tsv
)";

// The keys in the order they must appear, which is why the jq program uses keys_unsorted. Only the
// keys a type always has are here; render() adds the optional ones and swaps in "file_bytes" where
// a name came as base64.
const std::map<std::string, std::string> kKeys = {
    {"begin", "type,file,version,sample_rate,frames"},
    {"period", "type,file,start_ms,end_ms,kbps,bits"},
    {"broken", "type,file,frame,start_ms"},
    {"stats",
     "type,file,frames,bits,kbps,length_bits,resolution_bits,pattern_bits,index_bits,"
     "sample_bits,bands"},
    {"end", "type,file,verdict"},
    {"verdict", "type,file,verdict,frames"},
    {"summary", "type,files,ok,broken,unrecognized,unreadable"},
};

// Tries fixed directories and takes the first executable it finds. An empty result makes SetUp()
// skip the test.
std::string jqPath() {
    for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
        const std::string path = std::string(dir) + "/jq";
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    return "";
}

// Splits as getline does, so a final newline opens no further line: "a\n" is one part, "a\n\n" is
// two.
std::vector<std::string> split(const std::string& text, char at) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, at))
        parts.push_back(part);
    // getline drops an empty last field, but render() reads fields by position. "x\t" must give
    // {"x", ""}: an "end" record without a reason ends in a tab, and its f[4] has to exist.
    if (!text.empty() && text.back() == at && at == '\t') parts.emplace_back();
    return parts;
}

// Minutes are not wrapped into hours, and the milliseconds are padded to four digits: 61234 gives
// "01:01.0234", 3600000 gives "60:00.0000". The text must be a number, as stoull throws on an
// empty one.
std::string clock(const std::string& ms) {
    const unsigned long long v = std::stoull(ms);
    char text[48];
    snprintf(text, sizeof text, "%02llu:%02llu.%04llu", v / 60000, v / 1000 % 60, v % 1000);
    return text;
}

// The format must hold exactly one conversion, for a double. Output past 63 characters is cut.
std::string format(const char* f, double a) {
    char text[64];
    snprintf(text, sizeof text, f, a);
    return text;
}

double number(const std::string& text) {
    return std::strtod(text.c_str(), nullptr);
}

// The percentage is worked out here from the record's bit counts, so 1 of 8 gives "12.5%". The
// whole must not be zero; render() leaves a "stats" record with no frames before it gets here.
std::string share(const std::string& part, const std::string& whole) {
    return format("%.1f%%", 100.0 * number(part) / number(whole));
}

// The text lines the records stand for. The end of a broken-file line is left as "*": the
// record gives the broken frame's number instead, held to the check run's.
struct Rendered {
    std::vector<std::string> lines;
    // The key is the printable name, also for names that came as base64, so the maps of a report
    // run and a check run can be compared directly.
    std::map<std::string, std::string> brokenFrame;  // by name
    std::map<std::string, std::string> frames;       // announced, by name
    std::vector<std::string> reasons;                // of the unreadable files, in order
};

// Turns the tab-separated records back into the lines of the text run, one record at a time.
// Fields 0 to 2 are type, keys and name; the rest depend on the type, in the order the jq program
// lists them. The only state carried between records is whether a "begin" is still waiting for its
// "end".
Rendered render(const std::string& tsv) {
    Rendered r;
    bool began = false;
    for (const std::string& line : split(tsv, '\n')) {
        const std::vector<std::string> f = split(line, '\t');
        SCOPED_TRACE(line);
        EXPECT_GE(f.size(), 3u);
        // EXPECT only notes the failure, and ASSERT cannot be used in a function that returns a
        // value, so a short record is skipped by hand before its fields are read.
        if (f.size() < 3) continue;
        const std::string& type = f[0];
        std::string expectedKeys = kKeys.count(type) ? kKeys.at(type) : "";
        // Optional keys are expected exactly when their field has a value, since jq prints a
        // missing one as empty text. A broken frame of "0" is not empty and still calls for both
        // of its keys.
        if (type == "end" && !f[4].empty()) expectedKeys += ",reason";
        if (type == "verdict") {
            if (!f[5].empty()) expectedKeys += ",broken_frame,broken_at_ms";
            if (!f[7].empty()) expectedKeys += ",reason";
        }
        std::string name = f.size() > 2 ? f[2] : "";
        // The commas on both sides keep the search from matching "files" in the summary, which has
        // no name: its field 2 is a count. For a match, "type,file,version" becomes
        // "type,file_bytes,version".
        const size_t file = expectedKeys.find(",file,");
        if (name.rfind("b64:", 0) == 0 && file != std::string::npos)
            expectedKeys.replace(file, 6, ",file_bytes,");
        EXPECT_EQ(f[1], expectedKeys);
        if (name.rfind("b64:", 0) == 0) {
            // The base64 text is looked up, not decoded, so the expected encoding stays
            // independent of the code under test. An unlisted one fails here and keeps its "b64:"
            // form.
            const auto known = kBase64Names.find(name.substr(4));
            EXPECT_NE(known, kBase64Names.end()) << name;
            if (known != kBase64Names.end()) name = printable(known->second);
        }
        auto& out = r.lines;
        if (type == "begin") {
            out.push_back(name + ":");
            r.frames[name] = f[5];
            began = true;
        } else if (type == "period") {
            char tail[64];
            // The column widths are those of the text report: 64 kbit/s and 1234 bits give "  64.0
            // 1234".
            snprintf(tail, sizeof tail, "%6.1f %7s", number(f[5]), f[6].c_str());
            out.push_back(clock(f[3]) + " - " + clock(f[4]) + ": " + tail);
        } else if (type == "broken") {
            // The record has no end time, so the line stops at a "*" that expectSameLines() takes
            // as a sign to compare only the start and the fixed ending.
            out.push_back(clock(f[4]) + " - *");
            r.brokenFrame[name] = f[3];
        } else if (type == "stats") {
            out.push_back("stats: " + f[3] + " frames, " + f[4] + " bits, " +
                          format("%.1f", number(f[5])) + " kbit/s average");
            // With no frames the first line is all there is, and the shares below would divide by
            // zero bits.
            if (f[3] == "0") continue;
            out.push_back("stats: length fields " + share(f[6], f[4]) + ", resolutions " +
                          share(f[7], f[4]) + ", scale-factor patterns " + share(f[8], f[4]) +
                          ", scale-factor indices " + share(f[9], f[4]) + ", samples " +
                          share(f[10], f[4]));
            out.push_back("stats: band  coded  bits/frame  share");
            // Eleven fields come before the bands, then four for each of 32 bands: 139 in all. The
            // loop has its own bound because a wrong count does not stop the function.
            EXPECT_EQ(f.size(), 11u + 4 * 32);
            for (size_t b = 11; b + 3 < f.size(); b += 4) {
                char row[96];
                // Unlike the shares above, a band's two percentages are printed as the record
                // gives them.
                snprintf(row, sizeof row, "stats: %4s %5.1f%% %11.1f %5.1f%%", f[b].c_str(),
                         number(f[b + 1]), number(f[b + 2]), number(f[b + 3]));
                out.push_back(row);
            }
        } else if (type == "end") {
            // An "end" without a "begin" is a file that got no report, so its single line carries
            // the name itself. The blank line after it is the same in both cases.
            if (!began) {
                if (f[3] == "unreadable") r.reasons.push_back(f[4]);
                out.push_back(
                    name + ": " +
                    (f[3] == "unrecognized" ? "unrecognized format" : "file open failed"));
            } else {
                EXPECT_TRUE(f[3] == "ok" || f[3] == "broken") << f[3];
                // The verdict must agree with the records before it: "broken" exactly when a
                // "broken" record came for this name.
                EXPECT_EQ(f[3] == "broken", r.brokenFrame.count(name) == 1);
            }
            out.emplace_back();
            began = false;
        } else if (type == "verdict") {
            r.frames[name] = f[4];
            if (f[3] == "ok") {
                out.push_back(name + ": ok");
            } else if (f[3] == "broken") {
                // Frame "0" stands for a file without a single frame; its line has a fixed text in
                // place of the time and the frame numbers.
                r.brokenFrame[name] = f[5];
                out.push_back(name + ": broken at " +
                              (f[5] == "0"
                                   ? "00:00.0000 (no frame)"
                                   : clock(f[6]) + " (frame " + f[5] + " of " + f[4] + ")"));
            } else {
                if (f[3] == "unreadable") r.reasons.push_back(f[7]);
                out.push_back(
                    name + ": " +
                    (f[3] == "unrecognized" ? "unrecognized format" : "file open failed"));
            }
        } else if (type == "summary") {
            // A summary has no name, so its counts start at field 2, where other records have the
            // file.
            out.push_back(f[2] + " files: " + f[3] + " ok, " + f[4] + " broken, " + f[5] +
                          " unrecognized, " + f[6] + " unreadable");
        }
    }
    return r;
}

// The tool reads its input from a file system in memory; the real temporary directory holds what
// jq reads and the chart and table.
class JsonLines : public ::testing::Test {
  protected:
    void SetUp() override {
        jq_ = jqPath();
        // Skipping in SetUp() also keeps the test body from running.
        if (jq_.empty()) GTEST_SKIP() << "jq is not installed (Debian package jq)";
        for (const Kind& kind : kinds()) {
            files_.addFile(kind.name, kind.bytes);
            if (kind.refused) files_.refuseOpen(kind.name);
        }
    }

    // The arguments are taken by value: the names added here must not reach the caller's list,
    // which gets "-json" appended between two runs.
    tool_runner::ToolResult run(std::vector<std::string> args) {
        for (const Kind& kind : kinds())
            args.push_back(kind.name);
        return tool_runner::runTool(files_, args);
    }

    // jq's reading of `json` with `program`; every line must be one whole record.
    std::string jq(const std::string& json, const std::string& program, bool raw) {
        const std::string path = dir_ / "records.json";
        std::ofstream(path, std::ios::binary) << json;
        // "-r" prints the strings made by @tsv without quotes; "-c" puts each record on one line
        // in jq's own spacing, so two results can be compared as text.
        const ProcessResult r = runProcess(jq_, {raw ? "-r" : "-c", program, path});
        EXPECT_EQ(r.exitStatus, 0) << r.err;
        EXPECT_EQ(r.err, "");
        return r.out;
    }

    std::string jq_;
    MemoryFileSystem files_;
    TempDir dir_;
};

std::vector<std::string> lines(const std::string& text) {
    return split(text, '\n');
}

void expectSameLines(const std::vector<std::string>& expected,
                     const std::vector<std::string>& text) {
    ASSERT_EQ(expected.size(), text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const std::string& e = expected[i];
        // The "*" is cut off and the rest, such as "00:01.0250 - ", must open the text line. The
        // ending compared is 19 characters long; the end time between the two is not checked.
        if (e.size() > 2 && e.substr(e.size() - 2) == " *") {
            // A broken-file line: its start, then the broken frame's end.
            const std::string start = e.substr(0, e.size() - 1);
            EXPECT_EQ(text[i].substr(0, start.size()), start) << "line " << i;
            EXPECT_EQ(text[i].substr(text[i].size() - 19), ": BROKEN FILE......") << "line " << i;
        } else {
            EXPECT_EQ(e, text[i]) << "line " << i;
        }
    }
}

TEST_F(JsonLines, EveryRecordSaysWhatTheTextSays) {
    const std::vector<std::vector<std::string>> modes = {
        {},
        {"-time", "250"},
        {"-time", "100", "-min", "3000", "-minbr", "120", "-maxbr", "200"},
        {"-stats", "-time", "1000"},
        {"-check"},
        {"-check", "-stats"},
        {"-check", "-q"},
        {"-check", "-q", "-stats"},
    };
    // Each pass over the thread counts overwrites these, so the comparison after the loops uses
    // the last pass. Within a pass every mode is still checked in full.
    std::map<std::string, std::string> reportBroken;
    std::map<std::string, std::string> checkBroken;
    for (const char* threads : {"1", "4"}) {
        for (const std::vector<std::string>& mode : modes) {
            std::vector<std::string> args = {"-threads", threads};
            args.insert(args.end(), mode.begin(), mode.end());
            SCOPED_TRACE(::testing::PrintToString(args));
            // The text run has to come first, because the same argument list is then extended for
            // the JSON run.
            const tool_runner::ToolResult text = run(args);
            args.push_back("-json");
            const tool_runner::ToolResult json = run(args);
            EXPECT_EQ(json.status, text.status);
            EXPECT_EQ(json.err, text.err);
            // The bytes of a name that is no UTF-8 never reach the records.
            EXPECT_EQ(json.out.find("\xff\xfe"), std::string::npos);
            const std::vector<std::string> records = lines(json.out);
            for (const std::string& record : records) {
                ASSERT_FALSE(record.empty());
                EXPECT_EQ(record.front(), '{');
                EXPECT_EQ(record.back(), '}');
            }
            const std::string tsv = jq(json.out, kFields, true);
            // A record that jq split or dropped would shift all later lines, so the counts must
            // match before anything is rendered.
            ASSERT_EQ(lines(tsv).size(), records.size());
            const Rendered r = render(tsv);
            expectSameLines(r.lines, lines(text.out));
            // An unreadable file's reason is the one standard error gives.
            for (const std::string& reason : r.reasons) {
                EXPECT_FALSE(reason.empty());
                // This general wording is accepted without a matching message; any other reason
                // must end a line of standard error.
                if (reason != "file open failed") {
                    EXPECT_NE(text.err.find(": " + reason + "\n"), std::string::npos) << reason;
                }
            }
            // Keeps the loop above from passing on an empty list when the output does speak of an
            // unreadable file.
            EXPECT_EQ(r.reasons.empty(), json.out.find("unreadable\"") == std::string::npos);
            const bool check = mode.size() > 0 && mode[0] == "-check";
            if (check && mode.size() == 1) checkBroken = r.brokenFrame;
            if (mode.empty()) reportBroken = r.brokenFrame;
        }
    }
    // The report's broken frames are the ones the verdicts name.
    EXPECT_EQ(reportBroken.size(), 3u);
    EXPECT_EQ(reportBroken, checkBroken);
}

// -q keeps the records that are not ok, and the summary.
TEST_F(JsonLines, QuietKeepsWhatIsNotOk) {
    const std::string all = run({"-check", "-json"}).out;
    const std::string quiet = run({"-check", "-q", "-json"}).out;
    // Both sides go through jq, so they differ only if the records do. The filter removes just the
    // "ok" verdicts and lets the summary through, as it has another type.
    EXPECT_EQ(jq(quiet, ".", false),
              jq(all, "select(.type != \"verdict\" or .verdict != \"ok\")", false));
    // Shows that "-q" really left something out.
    EXPECT_LT(quiet.size(), all.size());
}

// The chart and the table are those of the text run.
TEST_F(JsonLines, ChartAndTableAsWithoutJson) {
    const std::string chart = dir_ / "c.svg";
    const std::string table = dir_ / "t.csv";
    // Puts the exit status and both files into one string. The files are read before the next run,
    // which uses the same paths.
    auto written = [&](bool json) {
        std::vector<std::string> args = {"-svg", chart, "-csv", table, "-time", "500"};
        if (json) args.push_back("-json");
        const tool_runner::ToolResult r = run(args);
        std::ifstream c(chart, std::ios::binary);
        std::ifstream t(table, std::ios::binary);
        std::stringstream both;
        both << r.status << '\n' << c.rdbuf() << t.rdbuf();
        return both.str();
    };
    const std::string text = written(false);
    // Without a minimum size, two runs that wrote nothing would compare as equal.
    EXPECT_GT(text.size(), 1000u);
    EXPECT_EQ(written(true), text);
}

// Names are text when they are UTF-8 and bytes otherwise; the edges of what UTF-8 allows.
TEST(JsonText, Utf8AndEscapes) {
    // The valid rows cover sequences of one to four bytes, up to the last code point, U+10FFFF. No
    // jq is needed, so these checks stay outside the fixture.
    const struct {
        const char* bytes;
        bool valid;
    } cases[] = {
        {"plain", true},
        {"\xc3\xbc \xe2\x82\xac \xf0\x9f\x8e\xb5 \xf4\x8f\xbf\xbf", true},
        {"\xc0\xaf", false},          // overlong '/'
        {"\xe0\x80\xaf", false},      // overlong, three bytes
        {"\xed\xa0\x80", false},      // a surrogate
        {"\xf4\x90\x80\x80", false},  // past U+10FFFF
        {"\xe2\x82", false},          // cut short
        {"\x80", false},              // a lone continuation byte
        {"\xff", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(validUtf8(c.bytes), c.valid) << ::testing::PrintToString(std::string(c.bytes));
    // The length is given because the name holds a zero byte, where a plain C string would end.
    // Nine bytes go in, and the "z" after the zero must come out.
    EXPECT_EQ(jsonFileMember(std::string("a\"\\\n\t\x01\x7f\x00z", 9)),
              "\"file\":\"a\\\"\\\\\\n\\t\\u0001\\u007f\\u0000z\"");
    // One byte needs two characters of padding; the three bytes of the next case fill a base64
    // group and need none. A single invalid byte sends the whole name to base64, the valid "ab"
    // included.
    EXPECT_EQ(jsonFileMember("\xff"), "\"file_bytes\":\"/w==\"");
    EXPECT_EQ(jsonFileMember("ab\xff"), "\"file_bytes\":\"YWL/\"");
}

}  // namespace
