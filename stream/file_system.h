#pragma once

// Where the run finds its files: opening them and listing directories. The tool runs over the
// paths of the real file system; tests and fuzzers hand in files held in memory and made-up
// listings, so what they drive is the run that ships.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "stream/byte_stream.h"

// The error of a file that is the tool's standard output itself, which the tool writes and so
// must never read; told as "same file as the report". No errno is negative.
inline constexpr int kSameFileAsReport = -1;

struct EntryStatus {
    bool directory = false;
    bool symbolicLink = false;  // only when links are not followed
    bool regular = false;       // a plain file, not a pipe, socket or device
    uint64_t size = 0;
};

// A directory held open: a walk lists it and looks up and opens its entries relative to it, so
// no length of path bounds how deep a walk goes, and a directory renamed meanwhile is still the
// one that was listed. Shared by the entries found in it until their files are opened.
class Directory {
  public:
    virtual ~Directory() = default;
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

    // The same relative to an open directory, `in` (null: `name` is a path from the current
    // directory). Every file system has them; these defaults join the directory's path and the
    // name, for file systems held in memory, where no path is too long.
    //
    // The directory `name` open, through a final link only when `follow`; null with `*error`
    // set when it cannot be opened (not a directory: ENOTDIR).
    virtual std::shared_ptr<const Directory> openDirectory(const Directory* in,
                                                           const std::string& name, bool follow,
                                                           int* error) const;
    // As list(), of an open directory; called by one thread at a time for each directory.
    virtual int listDirectory(const Directory& directory, std::vector<std::string>& names) const;
    virtual int statusIn(const Directory* in, const std::string& name, bool follow,
                         EntryStatus* status) const;
    // Safe from several threads, as open().
    virtual std::unique_ptr<ByteStream> openIn(const Directory* in, const std::string& name) const;
    // A file named by the user, or the tool's standard input when `standardInput`, open to be
    // read at offsets: one that cannot be (a pipe, a device) is copied front to back into an
    // unlinked temporary file, which is what is read; a named pipe is waited for its writer.
    // Null with `*error` set (an errno, or kSameFileAsReport) when it cannot be. This default,
    // for file systems held in memory, is open(); they hold no standard input.
    virtual std::unique_ptr<ByteStream> openNamed(const std::string& path, bool standardInput,
                                                  int* error) const;
    // Whether `path` is the file the report goes into (standard output's device and inode), so
    // that a list never reads the run's own output back. False for file systems held in memory.
    virtual bool isReport(const std::string& path) const;
};

// The real file system, by path from the current directory or from an open directory.
class PathFileSystem : public FileSystem {
  public:
    std::unique_ptr<ByteStream> open(const std::string& path) const override;
    int list(const std::string& directory, std::vector<std::string>& names) const override;
    int status(const std::string& path, bool follow, EntryStatus* status) const override;
    std::shared_ptr<const Directory> openDirectory(const Directory* in, const std::string& name,
                                                   bool follow, int* error) const override;
    int listDirectory(const Directory& directory, std::vector<std::string>& names) const override;
    int statusIn(const Directory* in, const std::string& name, bool follow,
                 EntryStatus* status) const override;
    std::unique_ptr<ByteStream> openIn(const Directory* in, const std::string& name) const override;
    bool isReport(const std::string& path) const override;
    std::unique_ptr<ByteStream> openNamed(const std::string& path, bool standardInput,
                                          int* error) const override;
};
