#pragma once

#include <cstdint>
#include <cstdio>

// The one way the tool reads a file: a source of bytes with a position.
// The position of the sequential reads is a signed 32-bit byte count, enough for the header
// that seeks by it; the stream's length and positional reads are 64-bit, so a stream may be
// as large as the file system allows. Failures travel as results.
class ByteStream {
  public:
    // Returns the number of bytes actually read, 0 to count.
    virtual uint32_t read(void* buffer, uint32_t count) = 0;
    virtual uint32_t write(const void* buffer, uint32_t count) = 0;
    // origin: 0 from the start, 1 from the current position, 2 from the end. 0 on success.
    virtual int32_t seek(int32_t offset, int32_t origin) = 0;
    // Current position, -1 on failure.
    virtual int32_t tell() = 0;
    virtual int32_t truncate(int32_t length);
    virtual ~ByteStream();
    // The stream's length in bytes, -1 when it cannot be told. 64-bit: any size the file
    // system holds. Here by seeking to the end and back, so only up to 2 GiB - 1.
    virtual int64_t size();
    // Reads up to `count` bytes at absolute `offset` without moving the position. Returns the
    // bytes read (fewer at the end or on error). Here by seeking there and back, so only below
    // 2 GiB and one caller at a time; file and memory streams read directly, and several
    // threads may call theirs at once.
    virtual uint32_t readAt(uint64_t offset, void* buffer, uint32_t count);
    // Reads what has arrived, waiting only for the first byte, as a list coming down a pipe
    // wants: the bytes read (at most `count`), 0 at the end, or the negated errno of a failure.
    // Here by read(), which tells no failure.
    virtual int64_t readSome(void* buffer, uint32_t count);
};

// A ByteStream over an open C library stream, which it owns and closes.
class FileByteStream : public ByteStream {
  public:
    explicit FileByteStream(FILE* file) : file_(file) {}
    FileByteStream(const FileByteStream&) = delete;
    FileByteStream& operator=(const FileByteStream&) = delete;

    uint32_t read(void* buffer, uint32_t count) override;
    uint32_t write(const void* buffer, uint32_t count) override;
    int32_t seek(int32_t offset, int32_t origin) override;
    // A position that does not fit 32 bits is reported as a failure, not truncated.
    int32_t tell() override;
    int32_t truncate(int32_t length) override;
    ~FileByteStream() override;
    // A regular file's length from the file system, any other file's by seeking to its end.
    int64_t size() override;
    // pread on the file's descriptor: neither the position nor the buffered reads move.
    uint32_t readAt(uint64_t offset, void* buffer, uint32_t count) override;
    // read(2) on the file's descriptor, bypassing the buffered reads; a non-blocking
    // descriptor is waited on, and so is a named pipe whose writer has not come yet.
    int64_t readSome(void* buffer, uint32_t count) override;

  private:
    FILE* const file_;
};
