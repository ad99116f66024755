#include "app/output/output_target.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/output/ending_signals.h"

namespace {

// The temporary files in progress, where a signal handler can reach them: fixed storage, and a
// flag that is set only once the name is complete.
struct TemporaryFile {
    volatile sig_atomic_t active;
    int dirFd;
    char name[256];
};
constexpr int kSlots = 4;
TemporaryFile slots[kSlots];

void removeAndRaise(int signal) {
    removeTemporaryFiles();
    // The default action then ends the process, so its status names the signal.
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
    raise(signal);
}

void installCleanup() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    const SignalList& signals = endingSignals();
    for (int i = 0; i < signals.count; ++i) {
        const int signal = signals.signals[i];
        struct sigaction current {};
        if (sigaction(signal, nullptr, &current) != 0) continue;
        // An ignored signal stays ignored (an ignored SIGPIPE turns into EPIPE, which the
        // writer of standard output reports), and a handler set by others stays theirs.
        if (current.sa_handler != SIG_DFL || (current.sa_flags & SA_SIGINFO) != 0) continue;
        struct sigaction action {};
        action.sa_handler = removeAndRaise;
        sigemptyset(&action.sa_mask);
        addEndingSignals(&action.sa_mask);
        sigaction(signal, &action, nullptr);
    }
    atexit(removeTemporaryFiles);
}

// Holds the cleanup signals off while a temporary file is made or given up, so a slot and the
// file it names come and go together.
class SignalBlock {
  public:
    SignalBlock() {
        sigset_t set;
        sigemptyset(&set);
        addEndingSignals(&set);
        sigprocmask(SIG_BLOCK, &set, &saved_);
    }
    ~SignalBlock() { sigprocmask(SIG_SETMASK, &saved_, nullptr); }
    SignalBlock(const SignalBlock&) = delete;
    SignalBlock& operator=(const SignalBlock&) = delete;

  private:
    sigset_t saved_;
};

// Six characters that make a name unlikely to be taken; O_EXCL settles the rest.
void randomSuffix(char* out) {
    static const char kAlphabet[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    static uint64_t state = 0;
    if (state == 0) {
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        state = static_cast<uint64_t>(now.tv_nsec) ^ (static_cast<uint64_t>(now.tv_sec) << 20) ^
                (static_cast<uint64_t>(getpid()) << 40) ^ 0x9E3779B97F4A7C15ull;
    }
    for (int i = 0; i < 6; ++i) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        out[i] = kAlphabet[state % (sizeof kAlphabet - 1)];
    }
    out[6] = '\0';
}

bool writeAll(int fd, const char* data, size_t size, uint64_t offset) {
    while (size > 0) {
        const ssize_t n = pwrite(fd, data, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = ENOSPC;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

bool readAll(int fd, char* data, size_t size, uint64_t offset) {
    while (size > 0) {
        const ssize_t n = pread(fd, data, size, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        data += n;
        size -= static_cast<size_t>(n);
        offset += static_cast<uint64_t>(n);
    }
    return true;
}

}  // namespace

FileIdentity regularFileOf(int fd) {
    struct stat st {};
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return {};
    return FileIdentity{true, st.st_dev, st.st_ino};
}

void removeTemporaryFiles() {
    for (TemporaryFile& slot : slots) {
        if (slot.active) {
            unlinkat(slot.dirFd, slot.name, 0);
            slot.active = 0;
        }
    }
}

bool OutputTarget::refuse(const char* reason) {
    if (reason_ == nullptr) reason_ = reason;
    abandon();
    return false;
}

void OutputTarget::fail(int error) {
    refuse(strerror(error));
}

// Whether the file `name` in `dir` may be replaced; `exists` tells whether there is one. With
// `mayFollow`, a symbolic link is resolved into path_; without it, a link is no regular file.
bool OutputTarget::judge(int dir, const char* name, bool mayFollow, struct stat* found,
                         bool* exists) {
    struct stat st {};
    *exists = false;
    if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return true;
        return refuse(strerror(errno));
    }
    if (S_ISLNK(st.st_mode) && mayFollow) {
        if (fstatat(dir, name, &st, 0) != 0) {
            return refuse(errno == ENOENT ? "dangling symbolic link" : strerror(errno));
        }
        if (realpath(name, path_) == nullptr) return refuse(strerror(errno));
    }
    if (report_.known && st.st_dev == report_.device && st.st_ino == report_.inode) {
        return refuse("same file as the report");
    }
    if (!S_ISREG(st.st_mode)) return refuse("not a regular file");
    if (st.st_nlink > 1) return refuse("has other hard links");
    *exists = true;
    *found = st;
    if (st.st_size == 0) return true;

    const char* followed = mayFollow ? path_ : name;
    const int fd = openat(dir, followed, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return refuse(strerror(errno));
    char head[kHeadBytes];
    size_t length = 0;
    struct stat opened {};
    bool same = fstat(fd, &opened) == 0 && opened.st_dev == st.st_dev && opened.st_ino == st.st_ino;
    while (same && length < sizeof head) {
        const ssize_t n = read(fd, head + length, sizeof head - length);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            const int error = errno;
            close(fd);
            return refuse(strerror(error));
        }
        if (n == 0) break;
        length += static_cast<size_t>(n);
    }
    close(fd);
    // A file swapped in between the two looks is judged again by the caller's next run.
    if (!same) return refuse("not a regular file");
    if (length == 0) return true;
    if (!rule_.accepts(head, length)) return refuse(rule_.refusal);
    return true;
}

bool OutputTarget::open(const char* name, ContentRule rule, FileIdentity report) {
    // An earlier open's temporary file and descriptors are given up, not leaked.
    abandon();
    rule_ = rule;
    report_ = report;
    reason_ = nullptr;
    if (name[0] == '\0') {
        fail(ENOENT);
        return false;
    }
    if (name[0] == '-') return refuse("name begins with '-'");
    if (strlen(name) >= sizeof path_) {
        fail(ENAMETOOLONG);
        return false;
    }
    strcpy(path_, name);
    struct stat existing {};
    bool exists = false;
    if (!judge(AT_FDCWD, name, true, &existing, &exists)) return false;

    // The directory and the last component of the file that is replaced.
    char* slash = strrchr(path_, '/');
    const char* base = slash == nullptr ? path_ : slash + 1;
    if (base[0] == '\0') {
        fail(EISDIR);
        return false;
    }
    if (strlen(base) >= sizeof base_) {
        fail(ENAMETOOLONG);
        return false;
    }
    strcpy(base_, base);
    if (slash == nullptr) {
        dirFd_ = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    } else if (slash == path_) {
        dirFd_ = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    } else {
        *slash = '\0';
        dirFd_ = ::open(path_, O_PATH | O_DIRECTORY | O_CLOEXEC);
        *slash = '/';
    }
    if (dirFd_ < 0) {
        fail(errno);
        return false;
    }

    installCleanup();
    SignalBlock block;
    for (slot_ = 0; slot_ < kSlots && slots[slot_].active; ++slot_) {
    }
    if (slot_ == kSlots) {
        slot_ = -1;
        fail(EMFILE);
        return false;
    }
    // A hidden name, so that a pattern over the same directory does not list the file.
    TemporaryFile& slot = slots[slot_];
    const size_t kept = std::min(strlen(base_), sizeof slot.name - 9);
    slot.name[0] = '.';
    memcpy(slot.name + 1, base_, kept);
    slot.name[kept + 1] = '.';
    slot.dirFd = dirFd_;
    for (int attempt = 0; attempt < 100; ++attempt) {
        randomSuffix(slot.name + kept + 2);
        // A new file gets the mode of any new file: 0666 less the umask.
        fd_ = openat(dirFd_, slot.name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd_ >= 0 || errno != EEXIST) break;
    }
    if (fd_ < 0) {
        const int error = errno;
        slot_ = -1;
        fail(error);
        return false;
    }
    slot.active = 1;
    if (exists && fchmod(fd_, existing.st_mode & 07777) != 0) {
        fail(errno);
        return false;
    }
    size_ = 0;
    return true;
}

bool OutputTarget::write(const void* data, size_t size) {
    if (fd_ < 0) return false;
    if (!writeAll(fd_, static_cast<const char*>(data), size, size_)) {
        fail(errno);
        return false;
    }
    size_ += size;
    return true;
}

bool OutputTarget::replaceFront(uint64_t reserved, const void* data, size_t size) {
    if (fd_ < 0) return false;
    static char buffer[1 << 16];
    if (size > reserved) {
        // Move the rest towards the end, last piece first, so nothing is read after it is
        // overwritten.
        const uint64_t delta = size - reserved;
        for (uint64_t end = size_; end > reserved;) {
            const uint64_t start =
                std::max<uint64_t>(reserved, end > sizeof buffer ? end - sizeof buffer : 0);
            const size_t piece = static_cast<size_t>(end - start);
            if (!readAll(fd_, buffer, piece, start) ||
                !writeAll(fd_, buffer, piece, start + delta)) {
                fail(errno);
                return false;
            }
            end = start;
        }
        size_ += delta;
    } else if (size < reserved) {
        const uint64_t delta = reserved - size;
        for (uint64_t start = reserved; start < size_;) {
            const size_t piece =
                static_cast<size_t>(std::min<uint64_t>(sizeof buffer, size_ - start));
            if (!readAll(fd_, buffer, piece, start) ||
                !writeAll(fd_, buffer, piece, start - delta)) {
                fail(errno);
                return false;
            }
            start += piece;
        }
        size_ -= delta;
        if (ftruncate(fd_, static_cast<off_t>(size_)) != 0) {
            fail(errno);
            return false;
        }
    }
    if (!writeAll(fd_, static_cast<const char*>(data), size, 0)) {
        fail(errno);
        return false;
    }
    return true;
}

bool OutputTarget::commit() {
    if (fd_ < 0) return false;
    struct stat existing {};
    bool exists = false;
    if (!judge(dirFd_, base_, false, &existing, &exists)) return false;
    const int closed = close(fd_);
    fd_ = -1;
    if (closed != 0) {
        fail(errno);
        return false;
    }
    if (renameat(dirFd_, slots[slot_].name, dirFd_, base_) != 0) {
        fail(errno);
        return false;
    }
    slots[slot_].active = 0;
    slot_ = -1;
    close(dirFd_);
    dirFd_ = -1;
    return true;
}

void OutputTarget::abandon() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    if (slot_ >= 0) {
        SignalBlock block;
        if (slots[slot_].active) unlinkat(dirFd_, slots[slot_].name, 0);
        slots[slot_].active = 0;
        slot_ = -1;
    }
    if (dirFd_ >= 0) close(dirFd_);
    dirFd_ = -1;
}
