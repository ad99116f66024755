#pragma once

// Files, directories and links held in memory, for tests and fuzzers: the run over them is the
// run over real paths, without touching the disk.

#include <cerrno>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "stream/file_system.h"

class MemoryFileSystem : public FileSystem {
  public:
    // A file at `path` ("a.qva", "dir/b.qva"); its directories exist from then on.
    void addFile(const std::string& path, std::vector<uint8_t> bytes);
    void addDirectory(const std::string& path);
    // A symbolic link at `path` to `target` (a path from the current directory).
    void addLink(const std::string& path, const std::string& target);
    // Opening `path` fails, as for a file without read permission.
    void refuseOpen(const std::string& path);
    // Listing `directory` (as given to list()) fails with `error` after the names before it.
    void failListing(const std::string& directory, int error);
    // Moves what is at `from`, and everything below it, to `to`, as rename(2) does.
    void rename(const std::string& from, const std::string& to);
    // Called after each listing of a directory (`directory` as given to list()), so a test can
    // change the tree between a walk's listing and its next step; null for none.
    void afterListing(void (*hook)(void* context, const std::string& directory), void* context) {
        listingHook_ = hook;
        listingHookContext_ = context;
    }

    std::unique_ptr<ByteStream> open(const std::string& path) const override;
    int list(const std::string& directory, std::vector<std::string>& names) const override;
    int status(const std::string& path, bool follow, EntryStatus* status) const override;

  private:
    struct Node {
        enum Kind { kFile, kDirectory, kLink } kind = kFile;
        std::vector<uint8_t> bytes;
        std::string target;
        bool refused = false;
    };
    // The node at `path` (links followed when `follow`), and in `found` the path it was found
    // under; null when there is none, and then missing(found) is the errno.
    const Node* find(const std::string& path, bool follow, std::string* found) const;
    static int missing(const std::string& found);
    int listNames(const std::string& directory, std::vector<std::string>& names) const;
    void addParents(const std::string& path);

    std::map<std::string, Node> nodes_;  // by path without a trailing '/'
    std::map<std::string, int> listingErrors_;
    void (*listingHook_)(void*, const std::string&) = nullptr;
    void* listingHookContext_ = nullptr;
};
