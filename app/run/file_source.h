#pragma once

// Where the run takes its files from, one at a time and in report order, so that a list of any
// length costs memory only for the names waiting their turn.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "stream/file_system.h"

// One file to report, as pattern expansion, a directory walk or a list found it.
struct FileEntry {
    enum Kind {
        kFile,           // opened and reported
        kOpenFailed,     // "file open failed" without an open: a directory that cannot be listed,
                         // a listed name that is a directory; `error` told on standard error
        kEmptyName,      // an empty name in the list `name`: told on standard error
        kMissing,        // a name without wildcards that does not exist (`error`)
        kNoMatch,        // a pattern with wildcards that matched nothing; a name that is no file
                         // (`error`, as EISDIR, when not 0)
        kStandardInput,  // "-": the tool's standard input, read as a stream
    };
    // Path and name first, so {path, name} makes an ordinary file.
    std::string path;  // opens it from the current directory; the name check lines show
    std::string name;  // the name the report shows
    Kind kind = kFile;
    uint64_t size = 0;     // for the progress line's totals; 0 when unknown
    bool counted = false;  // already in the progress line's totals
    int error = 0;         // why it failed, when it did: an errno
    // Where a walk found it: the file is `leaf` in `directory`, which opens it whatever the
    // length of `path`. Null for a file opened by its path.
    std::shared_ptr<const Directory> directory{};
    std::string leaf{};
};

class FileSource {
  public:
    virtual ~FileSource() = default;
    // The next file; false when there is none left. Called by one thread at a time.
    virtual bool next(FileEntry& entry) = 0;
};

// The files of a list made beforehand.
class FileListSource : public FileSource {
  public:
    explicit FileListSource(const std::vector<FileEntry>& files) : files_(files) {}
    bool next(FileEntry& entry) override {
        if (next_ == files_.size()) return false;
        entry = files_[next_++];
        return true;
    }

  private:
    const std::vector<FileEntry>& files_;
    size_t next_ = 0;
};

// The files of one source, then those of another.
class ChainedSource : public FileSource {
  public:
    ChainedSource(FileSource& first, FileSource& second) : first_(first), second_(second) {}
    bool next(FileEntry& entry) override {
        if (!firstDone_ && first_.next(entry)) return true;
        firstDone_ = true;
        return second_.next(entry);
    }

  private:
    FileSource& first_;
    FileSource& second_;
    bool firstDone_ = false;
};
