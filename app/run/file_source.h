#pragma once

// Where the run takes its files from, one at a time and in report order, so that a list of any
// length costs memory only for the names waiting their turn.

#include <cstddef>
#include <string>
#include <vector>

// One file to report, as pattern expansion or a list found it.
struct FileEntry {
    std::string path;  // opens it from the current directory; the name check lines show
    std::string name;  // the name the report shows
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
