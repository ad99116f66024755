// Any bytes as a -files0-from list, read from standard input and from a listed file: every
// name comes whole as written between the NUL bytes, an empty one as such, one past the longest
// kept cut and marked, and the list ends without a failure.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/run/name_list_source.h"
#include "stream/memory_byte_stream.h"
#include "stream/memory_file_system.h"

namespace {

struct Expected {
    FileEntry::Kind kind;
    std::string name;
};

// The names as the list writes them, split here with no reader's buffer in between.
std::vector<Expected> namesOf(const FileSystem& files, const std::string& list,
                              const std::string& listName) {
    std::vector<Expected> names;
    size_t at = 0;
    while (at < list.size()) {
        size_t end = list.find('\0', at);
        if (end == std::string::npos) end = list.size();
        const std::string name = list.substr(at, end - at);
        if (name.empty()) {
            names.push_back({FileEntry::kEmptyName, listName});
        } else if (name.size() > NameListSource::kMaxName) {
            names.push_back(
                {FileEntry::kOpenFailed, name.substr(0, NameListSource::kMaxName) + "..."});
        } else {
            // A directory is named, not a file: it fails to open.
            EntryStatus status;
            const bool directory = files.status(name, true, &status) == 0 && status.directory;
            names.push_back({directory ? FileEntry::kOpenFailed : FileEntry::kFile, name});
        }
        at = end + 1;
    }
    return names;
}

[[noreturn]] void fail(const char* what, size_t index) {
    fprintf(stderr, "fuzz check failed: %s (name %zu)\n", what, index);
    abort();
}

void check(NameListSource& source, const std::vector<Expected>& expected) {
    FileEntry entry;
    for (size_t i = 0; i < expected.size(); ++i) {
        if (!source.next(entry)) fail("list ended early", i);
        if (entry.kind != expected[i].kind) fail("kind", i);
        if (entry.name != expected[i].name) fail("name", i);
    }
    if (source.next(entry)) fail("a name after the list's end", expected.size());
    if (source.failure() != 0) fail("failure", expected.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The first byte, when it is 'L', makes the input's first name long enough to reach past
    // the longest kept, so both sides of that edge are reached without huge inputs.
    std::string list(reinterpret_cast<const char*>(data), size);
    if (!list.empty() && list[0] == 'L') {
        const size_t pad = NameListSource::kMaxName - 2 + static_cast<size_t>(size % 5);
        list = std::string(pad, 'n') + list;
    }
    MemoryFileSystem files;
    files.addFile("list", std::vector<uint8_t>(list.begin(), list.end()));
    {
        MemoryByteStream in(reinterpret_cast<const uint8_t*>(list.data()), list.size());
        NameListSource source(files, {"-"}, &in);
        check(source, namesOf(files, list, "-"));
    }
    {
        NameListSource source(files, {"list"}, nullptr);
        check(source, namesOf(files, list, "list"));
    }
    return 0;
}
