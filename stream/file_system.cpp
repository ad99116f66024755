#include "stream/file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

std::unique_ptr<ByteStream> PathFileSystem::open(const std::string& path) const {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    FILE* file = fd < 0 ? nullptr : fdopen(fd, "rb");
    if (file == nullptr) {
        if (fd >= 0) close(fd);
        return nullptr;
    }
    return std::make_unique<FileByteStream>(file);
}

int PathFileSystem::list(const std::string& directory, std::vector<std::string>& names) const {
    DIR* listing = opendir(directory.empty() ? "." : directory.c_str());
    if (listing == nullptr) return errno;
    int error = 0;
    for (;;) {
        // readdir tells its end from its failure only through errno.
        errno = 0;
        const dirent* entry = readdir(listing);
        if (entry == nullptr) {
            error = errno;
            break;
        }
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        names.emplace_back(name);
    }
    closedir(listing);
    return error;
}

int PathFileSystem::status(const std::string& path, bool follow, EntryStatus* status) const {
    struct stat info;
    if ((follow ? stat(path.c_str(), &info) : lstat(path.c_str(), &info)) != 0) return errno;
    *status = EntryStatus{};
    status->directory = S_ISDIR(info.st_mode);
    status->symbolicLink = S_ISLNK(info.st_mode);
    status->regular = S_ISREG(info.st_mode);
    status->size = static_cast<uint64_t>(info.st_size);
    return 0;
}
