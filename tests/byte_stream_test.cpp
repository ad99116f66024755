// FileByteStream over a real file, and MemoryByteStream behaving the same way.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>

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
