#pragma once

#include <cstdint>
#include <cstdio>

// The one way the tool reads a file: a source of bytes with a position.
// Positions and offsets are signed 32-bit byte counts; failures travel as results.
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

  private:
    FILE* const file_;
};
