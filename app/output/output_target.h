#pragma once

// A file the tool writes whole, such as the "-svg" chart: the target is judged before any input
// is read, the bytes go to a temporary file beside it, and only a complete file is renamed into
// place. A temporary file never outlives the run: it is removed on a signal, at exit and when
// memory runs out, unless the final rename took it.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// What an existing, non-empty target must hold to be replaced.
struct ContentRule {
    // Sees the file's first bytes (at most OutputTarget::kHeadBytes); true when the tool's
    // own kind of file begins so.
    bool (*accepts)(const char* head, size_t length);
    // The reason given when it does not, as in "not an SVG image".
    const char* refusal;
};

// A file by device and inode, such as the one standard output writes into.
struct FileIdentity {
    bool known = false;
    dev_t device = 0;
    ino_t inode = 0;
};

// The regular file open as `fd`; unknown for anything else (a pipe, a terminal, /dev/null),
// which no target can be.
FileIdentity regularFileOf(int fd);

class OutputTarget {
  public:
    static constexpr size_t kHeadBytes = 512;

    OutputTarget() = default;
    ~OutputTarget() { abandon(); }
    OutputTarget(const OutputTarget&) = delete;
    OutputTarget& operator=(const OutputTarget&) = delete;

    // Judges `name` by the rule and creates the temporary file. An existing target may be
    // replaced only when it is a regular file with no other hard link that is empty or that the
    // rule accepts; a symbolic link is followed and the file it names is judged and replaced.
    // A name beginning with '-' is refused as a forgotten one, and so is the file `report`
    // (standard output's), which the report would overwrite. False with reason() set.
    bool open(const char* name, ContentRule rule, FileIdentity report = {});
    // Appends to the temporary file; false (and the file removed) on failure.
    bool write(const void* data, size_t size);
    // Replaces the first `reserved` bytes written with `size` bytes of `data`, moving the rest.
    bool replaceFront(uint64_t reserved, const void* data, size_t size);
    // Judges the target once more, so that a file put there during the run is not lost, and
    // renames the temporary file into place.
    bool commit();
    // Removes the temporary file, if any.
    void abandon();
    // Ends with `error` (an errno value) as the reason; the temporary file is removed.
    void fail(int error);

    bool failed() const { return reason_ != nullptr; }
    // The short reason of a refusal or the system's text of a failure; null while none.
    const char* reason() const { return reason_; }
    uint64_t size() const { return size_; }

  private:
    bool refuse(const char* reason);
    bool judge(int dir, const char* name, bool mayFollow, struct stat* found, bool* exists);

    ContentRule rule_{};
    FileIdentity report_{};
    const char* reason_ = nullptr;
    int slot_ = -1;  // in the table of temporary files the cleanup removes
    int dirFd_ = -1;
    int fd_ = -1;
    uint64_t size_ = 0;
    char path_[4096 + 1] = {};  // the target after links, for the second look
    char base_[256] = {};       // its last component, in dirFd_
};

// Removes every temporary file not yet renamed into place. Safe in a signal handler; the
// program calls it on any ending that bypasses the targets' own cleanup (a fatal write error,
// memory running out).
void removeTemporaryFiles();
