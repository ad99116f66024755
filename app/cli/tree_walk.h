#pragma once

// "-r": each pattern's last component matched in the pattern's directory and in every directory
// below it, depth first, one directory listed at a time as the run asks for its files.

#include <string>
#include <vector>

#include "app/run/file_source.h"
#include "stream/file_system.h"

// Whether `name` ends in ".qva" in any letter case: what a directory argument stands for.
bool hasQvaExtension(const std::string& name);

class TreeWalkSource : public FileSource {
  public:
    // Walks for each of `patterns` in turn. An argument without wildcards that names a
    // directory (through a link too) stands for the files below it that hasQvaExtension().
    TreeWalkSource(const FileSystem& files, std::vector<std::string> patterns);

    // Entries in byte order of their names, directory by directory, each directory's files and
    // directories taken at their place in that order (so "A/x.qva" before "A-live/x.qva" before
    // "A.qva"). Hidden entries and links to directories are passed over. A file's `name` is its
    // path below the pattern's directory. A directory that cannot be listed (or fails part way)
    // comes after the names it gave as an entry that failed to open: the top one under the
    // pattern as given, one below under its path.
    bool next(FileEntry& entry) override;

  private:
    // One directory being walked: its sorted names and where the walk stands in them.
    struct Level {
        std::string directory;  // as opened, ending in '/' ("" for the current directory)
        std::string below;      // the same below the pattern's directory
        std::vector<std::string> names;
        size_t next = 0;
        int error = 0;  // the listing's failure, told once its names are done
    };

    void startPattern(const std::string& pattern);
    void enter(const std::string& directory, const std::string& below);
    bool matches(const std::string& name) const;

    const FileSystem& files_;
    std::vector<std::string> patterns_;
    size_t nextPattern_ = 0;
    std::string pattern_;  // the one being walked, as given
    std::string base_;     // its last component
    bool qvaFiles_ = false;
    std::vector<Level> levels_;
};
