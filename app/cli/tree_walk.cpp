#include "app/cli/tree_walk.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <climits>

#include "app/cli/pattern.h"

namespace {

bool outOfDescriptors(int error) {
    return error == EMFILE || error == ENFILE;
}

}  // namespace

bool hasQvaExtension(const std::string& name) {
    if (name.size() < 4) return false;
    const char* end = name.data() + name.size() - 4;
    return end[0] == '.' && (end[1] | 0x20) == 'q' && (end[2] | 0x20) == 'v' &&
           (end[3] | 0x20) == 'a';
}

TreeWalkSource::TreeWalkSource(const FileSystem& files, std::vector<std::string> arguments)
    : files_(files), arguments_(std::move(arguments)) {}

bool TreeWalkSource::tell(FileEntry& entry, FileEntry::Kind kind, std::string path,
                          std::string name, int error) {
    entry = FileEntry{};
    entry.kind = kind;
    entry.path = std::move(path);
    entry.name = std::move(name);
    entry.error = error;
    found_ = true;
    return true;
}

bool TreeWalkSource::startArgument(const std::string& argument, FileEntry& entry) {
    assert(levels_.empty());
    argument_ = argument;
    const size_t slash = argument.rfind('/');
    std::string directory = slash == std::string::npos ? "" : argument.substr(0, slash + 1);
    base_ = slash == std::string::npos ? argument : argument.substr(slash + 1);
    pattern_ = base_.find_first_of("*?") != std::string::npos;
    found_ = false;
    int error = 0;
    if (pattern_) {
        // Matched below a directory that is not there: nothing, told as no match at its end.
        qvaFiles_ = false;
        if (!enter(nullptr, directory, true, directory, "", &error) && !directoryMissing(error))
            return tell(entry, FileEntry::kOpenFailed, argument, argument, error);
        return false;
    }
    // A path: followed, so a link named on the command line is walked like what it names.
    EntryStatus status;
    error = argument.empty() ? ENOENT : files_.statusIn(nullptr, argument, true, &status);
    if (directoryMissing(error)) return tell(entry, FileEntry::kMissing, argument, argument, error);
    if (error != 0) return tell(entry, FileEntry::kOpenFailed, argument, argument, error);
    if (!status.directory) {
        // Named, so taken whatever it is: a pipe named so is read as a stream.
        tell(entry, FileEntry::kFile, argument, base_, 0);
        entry.size = status.regular ? status.size : 0;
        return true;
    }
    qvaFiles_ = true;
    if (!base_.empty()) directory = argument + "/";
    if (!enter(nullptr, argument, true, directory, "", &error))
        return tell(entry, FileEntry::kOpenFailed, argument, argument, error);
    return false;
}

bool TreeWalkSource::enter(const Directory* in, const std::string& name, bool follow,
                           std::string directory, std::string below, int* error) {
    std::shared_ptr<const Directory> handle;
    for (;;) {
        handle = files_.openDirectory(in, name, follow, error);
        if (handle != nullptr || !outOfDescriptors(*error)) break;
        // The lanes' open files hold the descriptors: wait until one is closed, as an open does.
        if (await_ == nullptr || !await_(awaitContext_)) break;
    }
    if (handle == nullptr) return false;
    Level level;
    level.handle = std::move(handle);
    level.directory = std::move(directory);
    level.below = std::move(below);
    level.error = files_.listDirectory(*level.handle, level.names);
    // Hidden entries are never reported nor walked, so they need no room.
    level.names.erase(std::remove_if(level.names.begin(), level.names.end(),
                                     [](const std::string& entry) { return entry[0] == '.'; }),
                      level.names.end());
    std::sort(level.names.begin(), level.names.end());
    levels_.push_back(std::move(level));
    return true;
}

bool TreeWalkSource::matches(const std::string& name) const {
    return qvaFiles_ ? hasQvaExtension(name) : wildcardMatch(base_, name);
}

bool TreeWalkSource::next(FileEntry& entry) {
    for (;;) {
        if (levels_.empty()) {
            if (pattern_ && !found_) {
                pattern_ = false;
                return tell(entry, FileEntry::kNoMatch, argument_, argument_, 0);
            }
            pattern_ = false;
            if (nextArgument_ == arguments_.size()) return false;
            if (startArgument(arguments_[nextArgument_++], entry)) return true;
            continue;
        }
        Level& level = levels_.back();
        if (level.next == level.names.size()) {
            const int error = level.error;
            std::string path;
            std::string name;
            if (error != 0) {
                if (levels_.size() == 1) {
                    path = name = argument_;
                } else {
                    path = level.directory.substr(0, level.directory.size() - 1);
                    name = level.below.substr(0, level.below.size() - 1);
                }
            }
            levels_.pop_back();
            if (error != 0)
                return tell(entry, FileEntry::kOpenFailed, std::move(path), std::move(name), error);
            continue;
        }
        const std::string& name = level.names[level.next++];
        std::string path = level.directory + name;
        EntryStatus status;
        const int error = files_.statusIn(level.handle.get(), name, false, &status);
        // Unseen, it may be a directory of files that match: told whatever its name.
        if (error != 0)
            return tell(entry, FileEntry::kOpenFailed, std::move(path), level.below + name, error);
        if (status.directory) {
            std::string below = level.below + name + "/";
            int openError = 0;
            // `level` and `name` are gone once the new level is pushed. Not followed: a directory
            // that became a link since it was looked up is passed over, not walked.
            const std::shared_ptr<const Directory> in = level.handle;
            if (enter(in.get(), name, false, path + "/", below, &openError)) continue;
            if (openError == ENOTDIR) continue;
            below.pop_back();
            return tell(entry, FileEntry::kOpenFailed, std::move(path), std::move(below),
                        openError);
        }
        if (status.symbolicLink) {
            // Links to directories are not followed, so no loop can arise; a link to a file
            // is reported as the file.
            EntryStatus target;
            const int targetError = files_.statusIn(level.handle.get(), name, true, &target);
            if (targetError == 0 && !target.regular) continue;
            if (!matches(name)) continue;
            if (targetError != 0) {
                return tell(entry, FileEntry::kOpenFailed, std::move(path), level.below + name,
                            targetError);
            }
            status = target;
        }
        // Pipes, sockets and devices are no files of a library: a walk that opened one could
        // take another program's data.
        if (!status.regular || !matches(name)) continue;
        tell(entry, FileEntry::kFile, std::move(path), level.below + name, 0);
        entry.size = status.size;
        // A path too long to open is opened from its directory, kept open until then; any
        // other by its path, so the files waiting for a lane hold no descriptors.
        if (entry.path.size() >= PATH_MAX) {
            entry.directory = level.handle;
            entry.leaf = name;
        }
        return true;
    }
}

WalkAhead::WalkAhead(const FileSystem& files, std::vector<std::string> arguments)
    : walk_(files, std::move(arguments)) {}

void WalkAhead::run(void* self, const SideTask& task) {
    auto& ahead = *static_cast<WalkAhead*>(self);
    uint64_t files = 0;
    uint64_t bytes = 0;
    FileEntry entry;
    while (!task.stopping()) {
        if (!ahead.walk_.next(entry)) {
            ahead.totals_.publish(files, bytes);
            return;
        }
        if (outOfDescriptors(entry.error)) return;
        ++files;
        bytes += entry.size;
    }
}
