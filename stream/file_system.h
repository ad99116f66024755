#pragma once

// Where the run finds its files: opening them and listing directories. The tool runs over the
// paths of the real file system; tests and fuzzers hand in files held in memory and made-up
// listings, so what they drive is the run that ships.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "stream/byte_stream.h"

struct EntryStatus {
    bool directory = false;
    bool symbolicLink = false;  // only when links are not followed
    bool regular = false;       // a plain file, not a pipe, socket or device
    uint64_t size = 0;
};

class FileSystem {
  public:
    virtual ~FileSystem() = default;
    // The file at `path` open for reading, following links; null when it cannot be opened,
    // errno then telling why. Opening never blocks, so a named pipe cannot hang the run. Safe
    // from several threads.
    virtual std::unique_ptr<ByteStream> open(const std::string& path) const = 0;
    // The names in `directory` ("" for the current one, else ending in '/'), "." and ".."
    // left out, in no particular order. 0, or the errno of the failure; a listing that fails
    // part way keeps the names read before it.
    virtual int list(const std::string& directory, std::vector<std::string>& names) const = 0;
    // What is at `path`, through a final symbolic link when `follow`. 0, or the errno.
    virtual int status(const std::string& path, bool follow, EntryStatus* status) const = 0;
};

// The real file system, by path from the current directory.
class PathFileSystem : public FileSystem {
  public:
    std::unique_ptr<ByteStream> open(const std::string& path) const override;
    int list(const std::string& directory, std::vector<std::string>& names) const override;
    int status(const std::string& path, bool follow, EntryStatus* status) const override;
};
