#include "app/cli/pattern.h"

#include <errno.h>

#include <algorithm>
#include <vector>

bool wildcardMatch(std::string_view pattern, std::string_view name) {
    size_t p = 0;
    size_t n = 0;
    // Where the last '*' was seen, and the name position it currently stands for.
    size_t starP = std::string_view::npos;
    size_t starN = 0;
    while (n < name.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
            ++p;
            ++n;
        } else if (p < pattern.size() && pattern[p] == '*') {
            starP = p++;
            starN = n;
        } else if (starP != std::string_view::npos) {
            p = starP + 1;
            n = ++starN;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

void expandPattern(const FileSystem& files, const std::string& pattern,
                   const std::function<void(const FileEntry&)>& visit) {
    const size_t slash = pattern.rfind('/');
    // The directory part keeps its trailing '/', so joining is a plain concatenation.
    const std::string directory = slash == std::string::npos ? "" : pattern.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? pattern : pattern.substr(slash + 1);
    const auto tell = [&](FileEntry::Kind kind, int error) {
        FileEntry entry;
        entry.kind = kind;
        entry.path = entry.name = pattern;
        entry.error = error;
        visit(entry);
    };

    if (base.find_first_of("*?") == std::string::npos) {
        // A plain name matches only itself: look it up instead of listing the directory, so
        // thousands of names the shell already expanded cost one lookup each. Only a name that
        // is not there is missing; one whose lookup fails otherwise (no search permission, too
        // long, a loop of links) goes on to fail its open, as it would through a pattern, and so
        // does a dangling link.
        EntryStatus entry;
        const int error = files.status(pattern, false, &entry);
        if (directoryMissing(error)) return tell(FileEntry::kMissing, error);
        if (error == 0 && files.status(pattern, true, &entry) == 0 && entry.directory)
            return tell(FileEntry::kNoMatch, EISDIR);
        if (error == 0 && base[0] == '.') return tell(FileEntry::kNoMatch, 0);
        // Named, so taken whatever it is: a pipe or a device is read as a stream.
        FileEntry file;
        file.path = pattern;
        file.name = base;
        return visit(file);
    }

    std::vector<std::string> names;
    const int listingError = files.list(directory, names);
    names.erase(std::remove_if(names.begin(), names.end(),
                               [&](const std::string& name) {
                                   return name[0] == '.' || !wildcardMatch(base, name);
                               }),
                names.end());
    std::sort(names.begin(), names.end());
    bool found = false;
    for (const std::string& name : names) {
        const std::string path = directory + name;
        EntryStatus info;
        // Links are followed; a dangling link is no directory and gets its open failure. Only
        // regular files are taken: a pipe met so may belong to another program, and a device
        // is no audio file.
        if (files.status(path, true, &info) == 0 && (info.directory || !info.regular)) continue;
        FileEntry entry;
        entry.path = path;
        entry.name = name;
        visit(entry);
        found = true;
    }
    // Told, or a library check would pass over the whole directory in silence; a directory that
    // is not there is a pattern that matches nothing.
    if (listingError != 0 && !(directoryMissing(listingError) && names.empty())) {
        tell(FileEntry::kOpenFailed, listingError);
    } else if (!found) {
        tell(FileEntry::kNoMatch, 0);
    }
}
