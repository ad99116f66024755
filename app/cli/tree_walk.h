#pragma once

// "-r": each argument a path (a file is itself, a directory stands for the ".qva" files below
// it), or a pattern whose last component is matched in its directory and in every directory
// below it; depth first, one directory listed at a time as the run asks for its files.

#include <memory>
#include <string>
#include <vector>

#include "app/run/file_source.h"
#include "app/run/work_pipeline.h"
#include "stream/file_system.h"

// Whether `name` ends in ".qva" in any letter case: what a directory argument stands for.
bool hasQvaExtension(const std::string& name);

class TreeWalkSource : public FileSource {
  public:
    // Walks each of `arguments` in turn.
    TreeWalkSource(const FileSystem& files, std::vector<std::string> arguments);

    // When a directory cannot be opened for want of descriptors, `await(context)` is called: it
    // waits until one may have been given back and returns true, so the open is tried again, or
    // returns false, and the failure stands. None by default.
    void awaitDescriptors(bool (*await)(void* context), void* context) {
        await_ = await;
        awaitContext_ = context;
    }

    // An argument without wildcards names a file, reported as itself (named by its last
    // component), or a directory (through a link too); one that does not exist is kMissing,
    // one that cannot be looked up kOpenFailed. Below a directory, and for a pattern, entries
    // come in byte order of their names, directory by directory, each directory's files and
    // directories taken at their place in that order (so "A/x.qva" before "A-live/x.qva"
    // before "A.qva"); a file's `name` is its path below the argument's directory. Only regular
    // files and links to them are taken: hidden entries, links to directories, pipes, sockets
    // and devices are passed over. Every entry that cannot be looked up, and every directory
    // that cannot be opened, is told where it is met as kOpenFailed with its `error`, whether
    // or not its name matches; a listing that fails part way is told after the names it gave.
    // A pattern that gives no entry at all is kNoMatch.
    bool next(FileEntry& entry) override;

  private:
    // One directory being walked: its sorted names and where the walk stands in them.
    struct Level {
        std::shared_ptr<const Directory> handle;
        std::string directory;  // as shown, ending in '/' ("" for the current directory)
        std::string below;      // the same below the argument's directory
        std::vector<std::string> names;
        size_t next = 0;
        int error = 0;  // the listing's failure, told once its names are done
    };

    bool startArgument(const std::string& argument, FileEntry& entry);
    // Opens `name` in `in` and pushes its level; false when it could not be opened, with the
    // error in `*error`.
    bool enter(const Directory* in, const std::string& name, bool follow, std::string directory,
               std::string below, int* error);
    bool matches(const std::string& name) const;
    // Fills `entry` as kind `kind` (with `error`) for `path`, shown as `name`.
    bool tell(FileEntry& entry, FileEntry::Kind kind, std::string path, std::string name,
              int error);

    const FileSystem& files_;
    std::vector<std::string> arguments_;
    size_t nextArgument_ = 0;
    std::string argument_;  // the one being walked, as given
    std::string base_;      // its last component, a pattern
    bool qvaFiles_ = false;
    bool pattern_ = false;  // the argument has wildcards
    bool found_ = false;    // and gave an entry
    std::vector<Level> levels_;
    bool (*await_)(void*) = nullptr;
    void* awaitContext_ = nullptr;
};

// The walk done again beside the run, for the progress line's totals: directory listings and
// sizes only, its memory bounded as the walk's. It gives up, its totals never known, where a
// descriptor runs short, so it never takes one the run would have.
class WalkAhead {
  public:
    WalkAhead(const FileSystem& files, std::vector<std::string> arguments);
    ~WalkAhead() { task_.stop(); }
    // False when no thread could be started for it.
    bool start() { return task_.start(&WalkAhead::run, this); }
    // The files the walk gives and their bytes, once it is done.
    const PublishedTotals& totals() const { return totals_; }

  private:
    static void run(void* self, const SideTask& task);

    TreeWalkSource walk_;
    PublishedTotals totals_;
    SideTask task_;
};
