// FileByteStream over a real file, and MemoryByteStream behaving the same way.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "process_runner.h"
#include "stream/byte_stream.h"
#include "stream/memory_byte_stream.h"

namespace {

// The same checks over any stream holding the bytes 0, 1, ..., 99.
void checkHundredBytes(ByteStream& stream) {
    uint8_t buffer[64] = {};
    EXPECT_EQ(stream.seek(0, 2), 0);
    EXPECT_EQ(stream.tell(), 100);
    EXPECT_EQ(stream.seek(90, 0), 0);
    EXPECT_EQ(stream.read(buffer, 64), 10u);  // short at the end, no error
    EXPECT_EQ(buffer[0], 90);
    EXPECT_EQ(stream.read(buffer, 64), 0u);
    EXPECT_EQ(stream.seek(-4, 2), 0);
    EXPECT_EQ(stream.read(buffer, 2), 2u);
    EXPECT_EQ(buffer[0], 96);
    EXPECT_EQ(stream.seek(2, 1), 0);
    EXPECT_EQ(stream.tell(), 100);
    EXPECT_NE(stream.seek(-1, 0), 0);

    // Length and positional reads leave the position where it was.
    ASSERT_EQ(stream.seek(7, 0), 0);
    EXPECT_EQ(stream.size(), 100);
    EXPECT_EQ(stream.readAt(95, buffer, 64), 5u);
    EXPECT_EQ(buffer[0], 95);
    EXPECT_EQ(buffer[4], 99);
    EXPECT_EQ(stream.readAt(0, buffer, 3), 3u);
    EXPECT_EQ(buffer[2], 2);
    EXPECT_EQ(stream.readAt(100, buffer, 64), 0u);
    EXPECT_EQ(stream.readAt(UINT64_MAX - 1, buffer, 64), 0u);
    EXPECT_EQ(stream.tell(), 7);
    EXPECT_EQ(stream.read(buffer, 1), 1u);
    EXPECT_EQ(buffer[0], 7);
    // The fallback for streams without a length of their own: seek to the end and back.
    EXPECT_EQ(stream.ByteStream::size(), 100);
    EXPECT_EQ(stream.tell(), 8);
}

TEST(ByteStream, FileAndMemoryStreamsReadAlike) {
    TempDir dir;
    std::vector<uint8_t> bytes(100);
    for (int i = 0; i < 100; ++i)
        bytes[i] = static_cast<uint8_t>(i);
    FILE* file = fopen((dir / "f").c_str(), "w+b");
    ASSERT_NE(file, nullptr);
    fwrite(bytes.data(), 1, bytes.size(), file);
    FileByteStream fileStream(file);
    checkHundredBytes(fileStream);
    MemoryByteStream memoryStream(bytes);
    checkHundredBytes(memoryStream);

    EXPECT_EQ(fileStream.truncate(10), 0);
    EXPECT_EQ(fileStream.seek(0, 2), 0);
    EXPECT_EQ(fileStream.tell(), 10);
}

// Past 2 GiB and 4 GiB, where 32-bit positions fail or wrap: the length and positional reads
// of a sparse 5 GiB file with a few bytes just below and above 4 GiB.
TEST(ByteStream, FileLengthAndPositionalReadsPastFourGiB) {
    constexpr int64_t kLength = int64_t{5} << 30;
    constexpr uint64_t kFourGiB = uint64_t{1} << 32;
    TempDir dir;
    const std::string path = dir / "large";
    FILE* file = fopen(path.c_str(), "w+b");
    ASSERT_NE(file, nullptr);
    FileByteStream stream(file);
    const uint8_t marks[4] = {0xA1, 0xB2, 0xC3, 0xD4};
    if (ftruncate(fileno(file), kLength) != 0 ||
        pwrite(fileno(file), marks, 4, static_cast<off_t>(kFourGiB - 2)) != 4) {
        GTEST_SKIP() << "cannot make a file of 5 GiB here";
    }
    EXPECT_EQ(stream.size(), kLength);
    uint8_t buffer[8] = {};
    EXPECT_EQ(stream.readAt(kFourGiB - 4, buffer, 8), 8u);
    const uint8_t expected[8] = {0, 0, 0xA1, 0xB2, 0xC3, 0xD4, 0, 0};
    EXPECT_EQ(std::memcmp(buffer, expected, 8), 0);
    EXPECT_EQ(stream.readAt(static_cast<uint64_t>(kLength) - 3, buffer, 8), 3u);
    EXPECT_EQ(stream.readAt(static_cast<uint64_t>(kLength), buffer, 8), 0u);
    EXPECT_EQ(stream.tell(), 0);
    // The sequential position of the header reader stays 32-bit and says so.
    EXPECT_EQ(stream.seek(0, 2), 0);
    EXPECT_EQ(stream.tell(), -1);
}

// A pipe has no length; a stream over nothing neither reads nor tells one.
TEST(ByteStream, LengthOfWhatHasNone) {
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    FileByteStream pipeStream(fdopen(ends[0], "rb"));
    close(ends[1]);
    EXPECT_EQ(pipeStream.size(), -1);
    uint8_t buffer[4];
    EXPECT_EQ(pipeStream.readAt(0, buffer, 4), 0u);

    FileByteStream none(nullptr);
    EXPECT_EQ(none.size(), -1);
    EXPECT_EQ(none.readAt(0, buffer, 4), 0u);
}

TEST(ByteStream, DestroyingThroughTheInterfaceClosesTheFileOnce) {
    TempDir dir;
    FILE* file = fopen((dir / "f").c_str(), "wb");
    ASSERT_NE(file, nullptr);
    const int fd = fileno(file);
    std::unique_ptr<ByteStream> stream = std::make_unique<FileByteStream>(file);
    ASSERT_NE(fcntl(fd, F_GETFD), -1);
    stream.reset();
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // closed

    std::unique_ptr<ByteStream> empty = std::make_unique<FileByteStream>(nullptr);
    empty.reset();  // closes nothing
}

}  // namespace
