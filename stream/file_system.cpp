#include "stream/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace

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
