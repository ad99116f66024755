/*
 * Keeps one position for read, write and seek, which may stand past the last byte, while readAt
 * works from its own offset and leaves that position alone.
 */
#include "stream/memory_byte_stream.h"

#include <algorithm>
#include <climits>
#include <cstring>

uint32_t MemoryByteStream::read(void* buffer, uint32_t count) {
    const int64_t size = static_cast<int64_t>(bytes_.size());
    if (position_ >= size) return 0;
    const uint32_t n = static_cast<uint32_t>(std::min<int64_t>(count, size - position_));
    std::memcpy(buffer, bytes_.data() + position_, n);
    position_ += n;
    return n;
}

uint32_t MemoryByteStream::write(const void* buffer, uint32_t count) {
    const size_t end = static_cast<size_t>(position_) + count;
    // After a seek past the end the gap fills with zeros: with 4 bytes held, position 10 and count
    // 2, the buffer grows to 12.
    if (end > bytes_.size()) bytes_.resize(end);
    std::memcpy(bytes_.data() + position_, buffer, count);
    position_ = static_cast<int64_t>(end);
    return count;
}

int32_t MemoryByteStream::seek(int32_t offset, int32_t origin) {
    int64_t base = 0;
    if (origin == 1) {
        base = position_;
    } else if (origin == 2) {
        base = static_cast<int64_t>(bytes_.size());
    } else if (origin != 0) {
        // A refused seek, here or for a target below zero, leaves the position as it was.
        return 1;
    }
    const int64_t target = base + offset;
    if (target < 0) return 1;
    position_ = target;
    return 0;
}

int32_t MemoryByteStream::tell() {
    return position_ > INT32_MAX ? -1 : static_cast<int32_t>(position_);
}

int32_t MemoryByteStream::truncate(int32_t length) {
    if (length < 0) return -1;
    // The position stays put, even when it now lies past the end.
    bytes_.resize(static_cast<size_t>(length));
    return 0;
}

uint32_t MemoryByteStream::readAt(uint64_t offset, void* buffer, uint32_t count) {
    // Must come first: the unsigned subtraction below would wrap for an offset past the end.
    if (offset >= bytes_.size()) return 0;
    const auto n = static_cast<uint32_t>(std::min<uint64_t>(count, bytes_.size() - offset));
    std::memcpy(buffer, bytes_.data() + offset, n);
    return n;
}
