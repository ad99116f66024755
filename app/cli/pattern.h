#pragma once

#include <cerrno>
#include <functional>
#include <string>
#include <string_view>

#include "app/run/file_source.h"
#include "stream/file_system.h"

// Shell-style match of a whole name: '*' is any run of characters, '?' any one character,
// every other character (brackets and backslashes included) stands for itself.
bool wildcardMatch(std::string_view pattern, std::string_view name);

// Lists, in `files`, the directory part of `pattern` (up to its last '/', else the current
// directory) and visits every entry whose name matches the last component, in byte order of the
// names. Hidden entries (a leading '.'), directories and whatever is no regular file (a pipe, a
// socket, a device) are passed over. The entry's `path` opens it from the current directory; its
// `name` is the bare entry name. A pattern that matches nothing is visited once as kNoMatch. A
// name without wildcards is looked up, not matched: one that is not there is visited as
// kMissing, one that is a directory or hidden as kNoMatch (with EISDIR for a directory), and
// anything else as a file, a pipe or device included; one whose lookup fails for another reason
// is visited too (its open fails in turn). A directory that exists but cannot be listed, or
// fails part way, is visited last as an entry that failed to open, named by the pattern as
// given, with the listing's errno.
void expandPattern(const FileSystem& files, const std::string& pattern,
                   const std::function<void(const FileEntry& entry)>& visit);

// Whether a listing's failure means that the directory is not there at all, which is reported
// as a name that does not exist is: not at all.
inline bool directoryMissing(int error) {
    return error == ENOENT || error == ENOTDIR;
}
