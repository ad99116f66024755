#include "app/output/output.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

void Output::write(std::string_view text) {
    while (text.size() > kCapacity) {
        const size_t lineEnd = text.substr(0, kCapacity).rfind('\n');
        const size_t piece = lineEnd == std::string_view::npos ? kCapacity : lineEnd + 1;
        memcpy(reserve(piece), text.data(), piece);
        used_ += piece;
        text.remove_prefix(piece);
    }
    memcpy(reserve(text.size()), text.data(), text.size());
    used_ += text.size();
}

bool Output::flush() {
    if (used_ != 0 && !failed()) send(data_, used_);
    used_ = 0;
    return !failed();
}

void Output::makeSpace(size_t size) {
    if (!failed()) {
        // A partial line at the end stays behind, unless it alone leaves too little space.
        const void* lastNewline = memrchr(data_, '\n', used_);
        size_t cut = lastNewline == nullptr
                         ? 0
                         : static_cast<size_t>(static_cast<const char*>(lastNewline) - data_) + 1;
        if (kCapacity - (used_ - cut) < size) cut = used_;
        send(data_, cut);
        memmove(data_, data_ + cut, used_ - cut);
        used_ -= cut;
    }
    // Once failed, the buffer only ever holds text that is thrown away.
    if (failed()) used_ = 0;
}

void Output::send(const char* data, size_t size) {
    if (sink_ != nullptr) {
        sink_->append(data, size);
        return;
    }
    if (hook_ != nullptr && size > 0) hook_(hookContext_);
    while (size > 0 && !failed()) {
        const ssize_t n = ::write(fd_, data, size);
        if (n > 0) {
            data += n;
            size -= static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            waitUntilWritable();
        } else {
            // A write of nothing would repeat forever; it is as good as an I/O error.
            error_ = n < 0 ? errno : EIO;
        }
    }
}

void Output::waitUntilWritable() {
    pollfd ready{fd_, POLLOUT, 0};
    // An error or hang-up on the descriptor shows in the next write.
    while (poll(&ready, 1, -1) < 0) {
        if (errno != EINTR) {
            error_ = errno;
            return;
        }
    }
}
