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
    int64_t size() override { return static_cast<int64_t>(bytes_.size()); }
    // Safe from several threads at once while nothing writes.
    uint32_t readAt(uint64_t offset, void* buffer, uint32_t count) override;

    const std::vector<uint8_t>& bytes() const { return bytes_; }

  private:
    std::vector<uint8_t> bytes_;
    int64_t position_ = 0;
};
