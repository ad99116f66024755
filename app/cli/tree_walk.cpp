#include "app/cli/tree_walk.h"

#include <algorithm>
#include <cassert>

#include "app/cli/pattern.h"

bool hasQvaExtension(const std::string& name) {
    if (name.size() < 4) return false;
    const char* end = name.data() + name.size() - 4;
    return end[0] == '.' && (end[1] | 0x20) == 'q' && (end[2] | 0x20) == 'v' &&
           (end[3] | 0x20) == 'a';
}

TreeWalkSource::TreeWalkSource(const FileSystem& files, std::vector<std::string> patterns)
    : files_(files), patterns_(std::move(patterns)) {}

void TreeWalkSource::startPattern(const std::string& pattern) {
    assert(levels_.empty());
    pattern_ = pattern;
    // An empty argument names nothing; walking the current directory for it would surprise.
    if (pattern.empty()) return;
    const size_t slash = pattern.rfind('/');
    const std::string directory = slash == std::string::npos ? "" : pattern.substr(0, slash + 1);
    base_ = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
    qvaFiles_ = false;
    if (base_.find_first_of("*?") == std::string::npos) {
        EntryStatus status;
        if (base_.empty()) {
            qvaFiles_ = true;
            enter(directory, "");
            return;
        }
        // Followed: a link named on the command line is walked like the directory it names.
        if (files_.status(pattern, true, &status) == 0 && status.directory) {
            qvaFiles_ = true;
            enter(pattern + "/", "");
            return;
        }
    }
    enter(directory, "");
}

void TreeWalkSource::enter(const std::string& directory, const std::string& below) {
    Level level;
    level.directory = directory;
    level.below = below;
    level.error = files_.list(directory, level.names);
    // A directory that is not there, or vanished since it was seen, is nothing to tell.
    if (directoryMissing(level.error) && level.names.empty()) return;
    // Hidden entries are never reported nor walked, so they need no room.
    level.names.erase(std::remove_if(level.names.begin(), level.names.end(),
                                     [](const std::string& name) { return name[0] == '.'; }),
                      level.names.end());
    std::sort(level.names.begin(), level.names.end());
    levels_.push_back(std::move(level));
}

bool TreeWalkSource::matches(const std::string& name) const {
    return qvaFiles_ ? hasQvaExtension(name) : wildcardMatch(base_, name);
}

bool TreeWalkSource::next(FileEntry& entry) {
    for (;;) {
        if (levels_.empty()) {
            if (nextPattern_ == patterns_.size()) return false;
            startPattern(patterns_[nextPattern_++]);
            continue;
        }
        Level& level = levels_.back();
        if (level.next == level.names.size()) {
            const int error = level.error;
            if (error != 0) {
                entry = FileEntry{};
                entry.kind = FileEntry::kOpenFailed;
                if (levels_.size() == 1) {
                    entry.path = entry.name = pattern_;
                } else {
                    entry.path = level.directory.substr(0, level.directory.size() - 1);
                    entry.name = level.below.substr(0, level.below.size() - 1);
                }
            }
            levels_.pop_back();
            if (error != 0) return true;
            continue;
        }
        const std::string& name = level.names[level.next++];
        std::string path = level.directory + name;
        EntryStatus status;
        const int error = files_.status(path, false, &status);
        if (error == 0 && status.directory) {
            std::string below = level.below + name + "/";
            path += '/';
            // `level` and `name` are gone once the new level is pushed.
            enter(path, below);
            continue;
        }
        if (error == 0 && status.symbolicLink) {
            // Links to directories are not followed, so no loop can arise; a link to a file
            // is reported as the file.
            EntryStatus target;
            const int targetError = files_.status(path, true, &target);
            if (targetError == 0 && target.directory) continue;
            status = targetError == 0 ? target : EntryStatus{};
        }
        if (!matches(name)) continue;
        entry = FileEntry{};
        entry.path = std::move(path);
        entry.name = level.below + name;
        entry.size = error == 0 ? status.size : 0;
        return true;
    }
}
