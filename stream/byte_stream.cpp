#include "stream/byte_stream.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

// Lengths and positional reads go through off_t; with 32 bits they would fail above 2 GiB.
static_assert(sizeof(off_t) >= 8, "large file support needs a 64-bit off_t");

int32_t ByteStream::truncate(int32_t) {
    return -1;
}

ByteStream::~ByteStream() = default;

int64_t ByteStream::size() {
    const int32_t position = tell();
    if (position < 0 || seek(0, 2) != 0) return -1;
    const int32_t end = tell();
    if (seek(position, 0) != 0) return -1;
    return end;
}

uint32_t ByteStream::readAt(uint64_t offset, void* buffer, uint32_t count) {
    const int32_t position = tell();
    if (position < 0 || offset > INT32_MAX || seek(static_cast<int32_t>(offset), 0) != 0) return 0;
    const uint32_t got = read(buffer, count);
    seek(position, 0);
    return got;
}

int64_t ByteStream::readSome(void* buffer, uint32_t count) {
    return read(buffer, count);
}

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

int64_t FileByteStream::size() {
    if (file_ == nullptr) return -1;
    // Bytes written through the handle but still in its buffer belong to the length.
    if (fflush(file_) != 0) return -1;
    struct stat status;
    if (fstat(fileno(file_), &status) != 0) return -1;
    if (S_ISREG(status.st_mode)) return status.st_size;
    // A device tells its length only by seeking; a pipe not at all.
    const off_t position = ftello(file_);
    if (position < 0 || fseeko(file_, 0, SEEK_END) != 0) return -1;
    const off_t end = ftello(file_);
    if (fseeko(file_, position, SEEK_SET) != 0) return -1;
    return end;
}

uint32_t FileByteStream::readAt(uint64_t offset, void* buffer, uint32_t count) {
    if (file_ == nullptr) return 0;
    const int fd = fileno(file_);
    auto* out = static_cast<char*>(buffer);
    uint32_t done = 0;
    while (done < count) {
        const uint64_t at = offset + done;
        if (at > static_cast<uint64_t>(INT64_MAX)) break;
        const ssize_t n = pread(fd, out + done, count - done, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<uint32_t>(n);
    }
    return done;
}

int64_t FileByteStream::readSome(void* buffer, uint32_t count) {
    if (file_ == nullptr) return -EBADF;
    const int fd = fileno(file_);
    for (;;) {
        const ssize_t n = ::read(fd, buffer, count);
        if (n > 0) return n;
        if (n == 0) {
            // A named pipe opened before its writer reads as ended until one comes: poll
            // waits for the writer's data, and tells a writer that has come and gone by a
            // hang-up alone.
            struct stat status;
            if (fstat(fd, &status) != 0 || !S_ISFIFO(status.st_mode)) return 0;
            pollfd wait{fd, POLLIN, 0};
            if (poll(&wait, 1, -1) < 0 && errno != EINTR) return -errno;
            if ((wait.revents & POLLIN) == 0) return 0;
            continue;
        }
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return -errno;
        pollfd wait{fd, POLLIN, 0};
        if (poll(&wait, 1, -1) < 0 && errno != EINTR) return -errno;
    }
}
