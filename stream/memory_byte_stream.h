#pragma once

#include <cstdint>
#include <vector>

#include "stream/byte_stream.h"

// A ByteStream over bytes in memory, so the whole per-file path runs without the file system.
// Writes past the end grow the buffer.
class MemoryByteStream : public ByteStream {
  public:
    MemoryByteStream() = default;
    explicit MemoryByteStream(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
    MemoryByteStream(const uint8_t* data, size_t size) : bytes_(data, data + size) {}

    uint32_t read(void* buffer, uint32_t count) override;
    uint32_t write(const void* buffer, uint32_t count) override;
    int32_t seek(int32_t offset, int32_t origin) override;
    int32_t tell() override;
    int32_t truncate(int32_t length) override;

    const std::vector<uint8_t>& bytes() const { return bytes_; }

  private:
    std::vector<uint8_t> bytes_;
    int64_t position_ = 0;
};
