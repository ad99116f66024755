#include "stream/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace {

EntryStatus statusOf(const struct stat& info) {
    EntryStatus status;
    status.directory = S_ISDIR(info.st_mode);
    status.symbolicLink = S_ISLNK(info.st_mode);
    status.regular = S_ISREG(info.st_mode);
    status.size = static_cast<uint64_t>(info.st_size);
    return status;
}

// The names of an open listing from its start, "." and ".." left out.
int readNames(DIR* listing, std::vector<std::string>& names) {
    for (;;) {
        // readdir tells its end from its failure only through errno.
        errno = 0;
        const dirent* entry = readdir(listing);
        if (entry == nullptr) return errno;
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        names.emplace_back(name);
    }
}

std::unique_ptr<ByteStream> streamOf(int fd) {
    FILE* file = fd < 0 ? nullptr : fdopen(fd, "rb");
    if (file == nullptr) {
        if (fd >= 0) close(fd);
        return nullptr;
    }
    return std::make_unique<FileByteStream>(file);
}

// The default directory: its path from the current directory, "" or ending in '/'.
struct JoinedDirectory : Directory {
    explicit JoinedDirectory(std::string at) : path(std::move(at)) {}
    std::string path;
};

std::string joined(const Directory* in, const std::string& name) {
    return in == nullptr ? name : static_cast<const JoinedDirectory*>(in)->path + name;
}

// An open directory of the real file system: one descriptor, which its listing reads too.
struct OpenDirectory : Directory {
    explicit OpenDirectory(DIR* open) : listing(open) {}
    ~OpenDirectory() override { closedir(listing); }
    int fd() const { return dirfd(listing); }
    DIR* listing;
};

int fdOf(const Directory* in) {
    return in == nullptr ? AT_FDCWD : static_cast<const OpenDirectory*>(in)->fd();
}

bool sameFile(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether `info` is the file standard output writes to.
bool isStandardOutput(const struct stat& info) {
    struct stat out;
    return fstat(STDOUT_FILENO, &out) == 0 && sameFile(info, out);
}

// An unlinked file for a stream's copy, in $TMPDIR or /tmp; -1 with errno set.
int temporaryFile() {
    const char* directory = getenv("TMPDIR");
    if (directory == nullptr || directory[0] == '\0') directory = "/tmp";
    const int fd = ::open(directory, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    // File systems without O_TMPFILE: a named file, unlinked at once.
    std::string name = std::string(directory) + "/qvabits-XXXXXX";
    const int named = mkostemp(name.data(), O_CLOEXEC);
    if (named >= 0) unlink(name.c_str());
    return named;
}

bool writeAll(int fd, const char* data, size_t count) {
    while (count > 0) {
        const ssize_t n = ::write(fd, data, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = ENOSPC;
            return false;
        }
        data += n;
        count -= static_cast<size_t>(n);
    }
    return true;
}

// Copies `from` to its end into `to`: 0, or the errno of the failing read or write. A pipe is
// moved by splice, in the kernel; anything else through one fixed buffer, so the memory the
// copy takes is the same for a stream of any length.
int copyStream(int from, int to) {
    constexpr size_t kMove = 1 << 20;
    for (;;) {
        const ssize_t n = splice(from, nullptr, to, nullptr, kMove, SPLICE_F_MOVE);
        if (n == 0) return 0;
        if (n > 0) continue;
        if (errno == EINTR) continue;
        if (errno != EINVAL && errno != ENOSYS) return errno;
        break;
    }
    constexpr size_t kBuffer = 256 * 1024;
    char* buffer = static_cast<char*>(std::malloc(kBuffer));
    if (buffer == nullptr) return ENOMEM;
    int error = 0;
    for (;;) {
        const ssize_t n = ::read(from, buffer, kBuffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) error = errno;
        if (n <= 0) break;
        if (!writeAll(to, buffer, static_cast<size_t>(n))) {
            error = errno;
            break;
        }
    }
    std::free(buffer);
    return error;
}

}  // namespace

bool FileSystem::isReport(const std::string&) const {
    return false;
}

bool PathFileSystem::isReport(const std::string& path) const {
    struct stat info;
    return stat(path.c_str(), &info) == 0 && isStandardOutput(info);
}

std::unique_ptr<ByteStream> FileSystem::openNamed(const std::string& path, bool standardInput,
                                                  int* error) const {
    if (standardInput) {
        *error = EBADF;
        return nullptr;
    }
    errno = 0;
    std::unique_ptr<ByteStream> stream = open(path);
    *error = stream == nullptr ? errno : 0;
    return stream;
}

std::shared_ptr<const Directory> FileSystem::openDirectory(const Directory* in,
                                                           const std::string& name, bool follow,
                                                           int* error) const {
    std::string path = joined(in, name);
    EntryStatus entry;
    *error = status(path.empty() ? "." : path, follow, &entry);
    if (*error == 0 && !entry.directory) *error = ENOTDIR;
    if (*error != 0) return nullptr;
    if (!path.empty() && path.back() != '/') path += '/';
    return std::make_shared<JoinedDirectory>(std::move(path));
}

int FileSystem::listDirectory(const Directory& directory, std::vector<std::string>& names) const {
    return list(static_cast<const JoinedDirectory&>(directory).path, names);
}

int FileSystem::statusIn(const Directory* in, const std::string& name, bool follow,
                         EntryStatus* entry) const {
    return status(joined(in, name), follow, entry);
}

std::unique_ptr<ByteStream> FileSystem::openIn(const Directory* in, const std::string& name) const {
    return open(joined(in, name));
}

std::unique_ptr<ByteStream> PathFileSystem::open(const std::string& path) const {
    return streamOf(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
}

int PathFileSystem::list(const std::string& directory, std::vector<std::string>& names) const {
    DIR* listing = opendir(directory.empty() ? "." : directory.c_str());
    if (listing == nullptr) return errno;
    const int error = readNames(listing, names);
    closedir(listing);
    return error;
}

int PathFileSystem::status(const std::string& path, bool follow, EntryStatus* status) const {
    return statusIn(nullptr, path, follow, status);
}

std::shared_ptr<const Directory> PathFileSystem::openDirectory(const Directory* in,
                                                               const std::string& name, bool follow,
                                                               int* error) const {
    // Non-blocking, as every open of the walk: what was a directory when looked up may be a
    // pipe by now.
    const int flags = O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
    const int fd = openat(fdOf(in), name.empty() ? "." : name.c_str(), flags);
    DIR* listing = fd < 0 ? nullptr : fdopendir(fd);
    if (listing == nullptr) {
        *error = errno;
        if (fd >= 0) close(fd);
        // A link met where no link is followed is no directory to walk.
        if (*error == ELOOP && !follow) *error = ENOTDIR;
        return nullptr;
    }
    *error = 0;
    return std::make_shared<OpenDirectory>(listing);
}

int PathFileSystem::listDirectory(const Directory& directory,
                                  std::vector<std::string>& names) const {
    DIR* listing = static_cast<const OpenDirectory&>(directory).listing;
    rewinddir(listing);
    return readNames(listing, names);
}

int PathFileSystem::statusIn(const Directory* in, const std::string& name, bool follow,
                             EntryStatus* status) const {
    struct stat info;
    if (fstatat(fdOf(in), name.c_str(), &info, follow ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return errno;
    *status = statusOf(info);
    return 0;
}

std::unique_ptr<ByteStream> PathFileSystem::openIn(const Directory* in,
                                                   const std::string& name) const {
    return streamOf(openat(fdOf(in), name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
}

std::unique_ptr<ByteStream> PathFileSystem::openNamed(const std::string& path, bool standardInput,
                                                      int* error) const {
    int fd = -1;
    struct stat info;
    if (standardInput) {
        fd = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0);
    } else {
        // Looked up first: a named pipe that is standard output would wait for a writer that
        // is this run itself. Any other named pipe is opened so that it waits for its writer,
        // as cat does, and is not read as empty.
        const bool found = stat(path.c_str(), &info) == 0;
        if (found && isStandardOutput(info)) {
            *error = kSameFileAsReport;
            return nullptr;
        }
        const bool pipe = found && S_ISFIFO(info.st_mode);
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (pipe ? 0 : O_NONBLOCK));
    }
    if (fd < 0 || fstat(fd, &info) != 0) {
        *error = errno;
        if (fd >= 0) close(fd);
        return nullptr;
    }
    if (isStandardOutput(info)) {
        close(fd);
        *error = kSameFileAsReport;
        return nullptr;
    }
    if (S_ISREG(info.st_mode)) {
        std::unique_ptr<ByteStream> stream = streamOf(fd);
        *error = stream == nullptr ? errno : 0;
        return stream;
    }
    // Read front to back into a file that can be read at offsets: its report is then that of
    // a regular file holding the same bytes.
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK) != 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    const int copy = temporaryFile();
    *error = copy < 0 ? errno : copyStream(fd, copy);
    close(fd);
    if (*error == 0 && lseek(copy, 0, SEEK_SET) != 0) *error = errno;
    if (*error != 0) {
        if (copy >= 0) close(copy);
        return nullptr;
    }
    std::unique_ptr<ByteStream> stream = streamOf(copy);
    *error = stream == nullptr ? errno : 0;
    return stream;
}
