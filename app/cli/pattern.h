#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "stream/file_system.h"

// Shell-style match of a whole name: '*' is any run of characters, '?' any one character,
// every other character (brackets and backslashes included) stands for itself.
bool wildcardMatch(std::string_view pattern, std::string_view name);

// Lists, in `files`, the directory part of `pattern` (up to its last '/', else the current
// directory) and calls visit(path, name) for every entry whose name matches the last component, in
// byte order of the names. Hidden entries (a leading '.') and directories are skipped.
// `path` opens the entry from the current directory; `name` is the bare entry name. A name
// without wildcards that does not exist yields nothing; one whose lookup fails for any other
// reason is visited (its open fails in turn).
void expandPattern(
    const FileSystem& files, const std::string& pattern,
    const std::function<void(const std::string& path, const std::string& name)>& visit);
