#include "stream/byte_stream.h"

#include <unistd.h>

#include <climits>

int32_t ByteStream::truncate(int32_t) {
    return -1;
}

ByteStream::~ByteStream() = default;

uint32_t FileByteStream::read(void* buffer, uint32_t count) {
    return static_cast<uint32_t>(fread(buffer, 1, count, file_));
}

uint32_t FileByteStream::write(const void* buffer, uint32_t count) {
    return static_cast<uint32_t>(fwrite(buffer, 1, count, file_));
}

int32_t FileByteStream::seek(int32_t offset, int32_t origin) {
    return fseek(file_, offset, origin) == 0 ? 0 : 1;
}

int32_t FileByteStream::tell() {
    long position = ftell(file_);
    if (position < 0 || position > INT32_MAX) return -1;
    return static_cast<int32_t>(position);
}

int32_t FileByteStream::truncate(int32_t length) {
    if (fflush(file_) != 0) return -1;
    return ftruncate(fileno(file_), length) == 0 ? 0 : -1;
}

FileByteStream::~FileByteStream() {
    if (file_ != nullptr) fclose(file_);
}
