#pragma once

// "-files0-from": file names separated by NUL bytes, read from lists as the run asks for its
// files, so a list of millions of names costs memory only for the part read ahead.

#include <memory>
#include <string>
#include <vector>

#include "app/run/file_source.h"
#include "stream/byte_stream.h"
#include "stream/file_system.h"

class NameListSource : public FileSource {
  public:
    // Reads `lists` in order, each opened in `files`, or `standardInput` for "-" (null reads
    // as a closed standard input).
    NameListSource(const FileSystem& files, std::vector<std::string> lists,
                   ByteStream* standardInput);

    // Each name as listed, taken literally, for both the path and the heading. An empty name
    // comes as such; one that is a directory as an entry that failed to open. A list that
    // cannot be opened or read ends the names.
    bool next(FileEntry& entry) override;

    // The list whose opening or reading failed, and the errno; 0 while none has.
    int failure() const { return failure_; }
    const std::string& failedList() const { return lists_[list_ - 1]; }

    // Names are kept up to this length; a longer one cannot be opened anyway and is reported
    // as failing to open under its first bytes and "...".
    static constexpr size_t kMaxName = 64 * 1024;

  private:
    bool openNext();
    // The next name of the open list into `name`; false at the list's end or on a failure.
    bool readName(std::string& name, bool& cut);

    const FileSystem& files_;
    std::vector<std::string> lists_;
    ByteStream* standardInput_;
    size_t list_ = 0;  // lists opened so far
    std::unique_ptr<ByteStream> owned_;
    ByteStream* stream_ = nullptr;  // the list being read
    bool atEnd_ = false;
    int failure_ = 0;
    std::unique_ptr<char[]> buffer_;
    size_t start_ = 0;  // the unread part of the buffer
    size_t end_ = 0;
};
