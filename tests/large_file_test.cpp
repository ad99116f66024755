// Files past 2 GiB and 4 GiB, through the built executable: a stream of a few hundred frames
// followed by a hole reports exactly as the same stream without the hole, and a frame that
// runs into the hole's zeros is judged by its parse, as it would be with the zeros written
// out. The files are sparse: they cost no disk.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "process_runner.h"
#include "stream/byte_stream.h"
#include "stream/stream_header.h"
#include "tools/writer/random_frames_v6.h"
#include "tools/writer/random_frames_v7.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int64_t kGiB = int64_t{1} << 30;
constexpr uint32_t kFrames = 300;

bool writeFile(const std::string& path, const Bytes& bytes) {
    FILE* file = fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    const bool written = fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return fclose(file) == 0 && written;
}

// `bytes`, then a hole up to `length`. Empty when the file system cannot hold such a file
// without spending the disk on it.
std::string sparseFile(const std::string& path, const Bytes& bytes, int64_t length) {
    if (!writeFile(path, bytes) || truncate(path.c_str(), length) != 0) {
        return "cannot make a file of " + std::to_string(length) + " bytes here";
    }
    struct stat status;
    if (stat(path.c_str(), &status) != 0 || status.st_size != length ||
        int64_t{status.st_blocks} * 512 > int64_t{64} << 20) {
        unlink(path.c_str());
        return "the temporary directory's file system does not keep holes";
    }
    return "";
}

// The report of `path`; the heading holds only the bare name, so files of the same name in
// different directories compare whole.
std::string report(const std::string& path) {
    const ProcessResult r = runProcess(QVABITS_EXE, {path});
    EXPECT_EQ(r.exitStatus, 0) << path;
    EXPECT_EQ(r.err, "") << path;
    return r.out;
}

Bytes streamV7(uint32_t frames) {
    qvawriter::StreamFileV7Options o;
    o.frames = frames;
    o.seed = 41;
    o.kbps = 192;
    return qvawriter::makeStreamFileV7(o);
}

Bytes streamV5(uint32_t frames) {
    qvawriter::StreamFileV6Options o;
    o.version = 5;
    o.frames = frames;
    o.seed = 42;
    o.kbps = 128;
    return qvawriter::makeStreamFileV6(o);
}

int64_t headerFileLength(const std::string& path) {
    FILE* file = fopen(path.c_str(), "rb");
    if (file == nullptr) return -1;
    FileByteStream stream(file);
    StreamInfo info{};
    EXPECT_EQ(info.readStreamHeader(stream), kHeaderOk) << path;
    return info.fileLength;
}

size_t lineCount(const std::string& text) {
    size_t n = 0;
    for (const char c : text)
        n += c == '\n' ? 1 : 0;
    return n;
}

// The hole ends past 2^31 (a signed 32-bit length turns negative), past 2^32 by less than the
// frames (a 32-bit length would end inside them), at 5 GiB, and past 16 GiB, more pieces of a
// file than 16 bits count.
TEST(LargeFile, StreamFollowedByAHoleReportsAsWithoutIt) {
    struct Case {
        const char* what;
        Bytes stream;
        int64_t length;
    };
    const Case cases[] = {
        {"version 7, 3 GiB", streamV7(kFrames), 3 * kGiB},
        {"version 7, 4 GiB + 1 KiB", streamV7(kFrames), 4 * kGiB + 1024},
        {"version 5, 5 GiB", streamV5(kFrames), 5 * kGiB},
        {"version 7, 17 GiB", streamV7(kFrames), 17 * kGiB},
    };
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "small").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir / "large").c_str(), 0700), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string small = dir / "small/s.qva";
        const std::string large = dir / "large/s.qva";
        ASSERT_TRUE(writeFile(small, c.stream));
        const std::string unusable = sparseFile(large, c.stream, c.length);
        if (!unusable.empty()) GTEST_SKIP() << unusable;

        EXPECT_EQ(headerFileLength(large), c.length);
        const std::string expected = report(small);
        ASSERT_EQ(lineCount(expected), kFrames + 2);  // heading, one line a frame, empty line
        ASSERT_EQ(expected.find("BROKEN"), std::string::npos);
        EXPECT_EQ(report(large), expected);
        unlink(large.c_str());
    }
}

// The last announced frame is cut short, or lies wholly beyond the written frames: it is
// parsed from the hole's zeros and judged as the same bytes with zeros written out are.
TEST(LargeFile, FrameRunningIntoTheHoleIsJudgedByItsParse) {
    const Bytes whole = streamV7(kFrames);
    const Bytes shorter = streamV7(kFrames - 1);  // the same frames, one fewer
    // Halfway between the ends of the last two frames: inside the last one.
    Bytes cut(whole.begin(), whole.begin() + (whole.size() + shorter.size()) / 2);
    // The header (no tag in front) announces one frame more than the stream holds.
    Bytes oneMore = whole;
    ++oneMore[4];

    TempDir dir;
    ASSERT_EQ(mkdir((dir / "small").c_str(), 0700), 0);
    ASSERT_EQ(mkdir((dir / "large").c_str(), 0700), 0);
    struct Case {
        const char* what;
        const Bytes& stream;
        size_t lines;  // heading, the frames before the last, the last one's verdict, empty line
    };
    const Case cases[] = {
        {"cut in the last frame", cut, kFrames + 2},
        {"one frame announced more", oneMore, kFrames + 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes zeros = c.stream;
        zeros.resize(zeros.size() + (1 << 20));
        const std::string small = dir / "small/s.qva";
        const std::string large = dir / "large/s.qva";
        ASSERT_TRUE(writeFile(small, zeros));
        const std::string unusable = sparseFile(large, c.stream, 5 * kGiB);
        if (!unusable.empty()) GTEST_SKIP() << unusable;

        const std::string expected = report(small);
        ASSERT_EQ(lineCount(expected), c.lines);
        EXPECT_EQ(report(large), expected);
        unlink(large.c_str());
    }
}

}  // namespace
