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

    std::vector<std::string> names;
    int listingError = 0;
    if (base.find_first_of("*?") == std::string::npos) {
        // A plain name matches only itself: look it up instead of listing the directory, so
        // thousands of names the shell already expanded cost one lookup each. Only a name that
        // is not there is skipped; one whose lookup fails otherwise (no search permission, too
        // long, a loop of links) goes on to fail its open, as it would through a pattern.
        EntryStatus entry;
        const int error =
            base.empty() || base[0] == '.' ? ENOENT : files.status(directory + base, false, &entry);
        if (!directoryMissing(error)) names.push_back(base);
    } else {
        std::vector<std::string> listed;
        listingError = files.list(directory, listed);
        if (directoryMissing(listingError) && listed.empty()) return;
        for (std::string& name : listed) {
            if (name[0] == '.') continue;
            if (wildcardMatch(base, name)) names.push_back(std::move(name));
        }
        std::sort(names.begin(), names.end());
    }

    for (const std::string& name : names) {
        const std::string path = directory + name;
        EntryStatus info;
        // Links are followed; a dangling link is no directory and gets its open failure.
        if (files.status(path, true, &info) == 0 && info.directory) continue;
        FileEntry entry;
        entry.path = path;
        entry.name = name;
        visit(entry);
    }
    // Told, or a library check would pass over the whole directory in silence.
    if (listingError != 0) {
        FileEntry entry;
        entry.kind = FileEntry::kOpenFailed;
        entry.path = entry.name = pattern;
        visit(entry);
    }
}
