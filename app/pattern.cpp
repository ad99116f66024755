#include "app/pattern.h"

#include <dirent.h>
#include <errno.h>
#include <sys/stat.h>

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

void expandPattern(const std::string& pattern,
                   const std::function<void(const std::string&, const std::string&)>& visit) {
    const size_t slash = pattern.rfind('/');
    // The directory part keeps its trailing '/', so joining is a plain concatenation.
    const std::string directory = slash == std::string::npos ? "" : pattern.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? pattern : pattern.substr(slash + 1);

    std::vector<std::string> names;
    if (base.find_first_of("*?") == std::string::npos) {
        // A plain name matches only itself: look it up instead of listing the directory, so
        // thousands of names the shell already expanded cost one lookup each. Only a name that
        // is not there is skipped; one whose lookup fails otherwise (no search permission, too
        // long, a loop of links) goes on to fail its open, as it would through a pattern.
        struct stat entry;
        if (!base.empty() && base[0] != '.' &&
            (lstat((directory + base).c_str(), &entry) == 0 ||
             (errno != ENOENT && errno != ENOTDIR))) {
            names.push_back(base);
        }
    } else {
        DIR* listing = opendir(directory.empty() ? "." : directory.c_str());
        if (listing == nullptr) return;
        while (const dirent* entry = readdir(listing)) {
            const char* name = entry->d_name;
            if (name[0] == '.') continue;
            if (wildcardMatch(base, name)) names.emplace_back(name);
        }
        closedir(listing);
        std::sort(names.begin(), names.end());
    }

    for (const std::string& name : names) {
        const std::string path = directory + name;
        struct stat info;
        // stat follows links; a dangling link is no directory and gets its open failure.
        if (stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
        visit(path, name);
    }
}
