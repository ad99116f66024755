/*
 * Keeps a whole tree in one map from path to node, where a directory is a node of its own and not
 * a container of its children. Opening, listing and status go through find(), which resolves links
 * and gives back the path it ended at; when it returns null, missing() turns that path into the
 * errno. Listing scans the map for paths one level below the directory found. The tree changes
 * between calls without any locking, so changing it and reading it must not overlap.
 */
#include "stream/memory_file_system.h"

#include "stream/memory_byte_stream.h"

namespace {

// "dir/" and "dir" name the same directory; "" and "." the current one.
std::string withoutSlash(std::string path) {
    // The size check keeps "/" from becoming the current directory. "./" shrinks to "." and then
    // to "", and "./dir/" to "dir".
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    if (path == ".") path.clear();
    if (path.rfind("./", 0) == 0) path.erase(0, 2);
    return path;
}

// Where find() leaves a walk along links that went round in a loop; no path looks like it.
const char kLoop[] = "/loop";

}  // namespace

// Makes a directory of each prefix that ends before a slash: "a/b/c.qva" gives "a" and "a/b", and
// the last part is left to the caller. What already stood at such a prefix, a link included,
// becomes a directory.
void MemoryFileSystem::addParents(const std::string& path) {
    for (size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        // The slash that opens an absolute path has no name before it.
        if (slash == 0) continue;
        Node& node = nodes_[path.substr(0, slash)];
        node.kind = Node::kDirectory;
    }
}

void MemoryFileSystem::addFile(const std::string& path, std::vector<uint8_t> bytes) {
    addParents(path);
    Node& node = nodes_[withoutSlash(path)];
    // Starting afresh drops an earlier refusal or link target, so refuseOpen() has to come after
    // the file is added.
    node = Node{};
    node.bytes = std::move(bytes);
}

void MemoryFileSystem::addDirectory(const std::string& path) {
    // The added slash makes the last part count as a parent too, so "a/b" creates both "a" and
    // "a/b".
    addParents(withoutSlash(path) + "/");
}

void MemoryFileSystem::addLink(const std::string& path, const std::string& target) {
    addParents(path);
    Node& node = nodes_[withoutSlash(path)];
    node = Node{};
    node.kind = Node::kLink;
    node.target = target;
}

void MemoryFileSystem::refuseOpen(const std::string& path) {
    // A path not in the map yet is created here as an empty file, and listings then show it.
    nodes_[withoutSlash(path)].refused = true;
}

void MemoryFileSystem::failListing(const std::string& directory, int error) {
    // Looked up by the path find() ends at, so for a directory reached through a link the failure
    // must be set on the link's target.
    listingErrors_[withoutSlash(directory)] = error;
}

void MemoryFileSystem::rename(const std::string& from, const std::string& to) {
    const std::string source = withoutSlash(from);
    const std::string target = withoutSlash(to);
    // Matching nodes are set aside first, so the walk over the map never meets one under its new
    // path.
    std::map<std::string, Node> moved;
    for (auto node = nodes_.begin(); node != nodes_.end();) {
        const std::string& path = node->first;
        // The slash in the prefix keeps "ab" in place when "a" is moved, while "a/x" moved to "b"
        // becomes "b/x".
        if (path == source || path.rfind(source + "/", 0) == 0) {
            moved[target + path.substr(source.size())] = std::move(node->second);
            node = nodes_.erase(node);
        } else {
            ++node;
        }
    }
    addParents(target);
    for (auto& [path, node] : moved)
        nodes_[path] = std::move(node);
}

const MemoryFileSystem::Node* MemoryFileSystem::find(const std::string& path, bool follow,
                                                     std::string* found) const {
    // The current directory has no entry in the map, so an empty path is answered with this node.
    static const Node kCurrent = [] {
        Node node;
        node.kind = Node::kDirectory;
        return node;
    }();
    std::string& at = *found;
    at = withoutSlash(path);
    // A bounded walk along links, as the system gives up on a loop.
    for (int hops = 0; hops < 40; ++hops) {
        if (at.empty()) return &kCurrent;
        // A link among the leading directories stands for its target.
        bool replaced = false;
        for (size_t slash = at.find('/', 1); slash != std::string::npos;
             slash = at.find('/', slash + 1)) {
            const auto leading = nodes_.find(at.substr(0, slash));
            if (leading != nodes_.end() && leading->second.kind == Node::kLink) {
                // With "a" linking to "x/y", "a/b/c" becomes "x/y/b/c". The walk then starts over,
                // since the new path may lead through further links.
                at = withoutSlash(withoutSlash(leading->second.target) + at.substr(slash));
                replaced = true;
                break;
            }
        }
        if (replaced) continue;
        const auto node = nodes_.find(at);
        if (node == nodes_.end()) return nullptr;
        // With `follow` off a final link is itself the answer, though links among the leading
        // directories were still resolved.
        if (node->second.kind != Node::kLink || !follow) return &node->second;
        at = withoutSlash(node->second.target);
    }
    // Each link replaced costs one hop, so "a" to "b" to "a" uses up all 40 and ends here, which
    // missing() reports as ELOOP.
    at = kLoop;
    return nullptr;
}

int MemoryFileSystem::missing(const std::string& found) {
    return found == kLoop ? ELOOP : ENOENT;
}

std::unique_ptr<ByteStream> MemoryFileSystem::open(const std::string& path) const {
    std::string found;
    const Node* node = find(path, true, &found);
    if (node == nullptr || node->refused || node->kind != Node::kFile) {
        // Links were followed, so a node that is neither refused nor a file is a directory.
        errno = node == nullptr ? missing(found) : node->refused ? EACCES : EISDIR;
        return nullptr;
    }
    // The stream gets its own copy of the bytes: writing to it does not change the tree, and later
    // changes to the tree do not reach it.
    return std::make_unique<MemoryByteStream>(node->bytes);
}

int MemoryFileSystem::list(const std::string& directory, std::vector<std::string>& names) const {
    const int error = listNames(directory, names);
    // Runs once the names are gathered, also after a failure, so what the hook changes is not in
    // this listing.
    if (listingHook_ != nullptr) listingHook_(listingHookContext_, directory);
    return error;
}

int MemoryFileSystem::listNames(const std::string& directory,
                                std::vector<std::string>& names) const {
    // Through a link, the names are those of the directory it leads to.
    std::string at;
    const Node* node = find(directory, true, &at);
    if (node == nullptr) return missing(at);
    if (node->kind != Node::kDirectory) return ENOTDIR;
    const std::string prefix = at.empty() ? "" : at + "/";
    const auto error = listingErrors_.find(at);
    for (const auto& [path, entry] : nodes_) {
        if (path.rfind(prefix, 0) != 0 || path.size() == prefix.size()) continue;
        // A further slash means a deeper level: listing "a" takes "a/b" and skips "a/b/c".
        if (path.find('/', prefix.size()) != std::string::npos) continue;
        names.push_back(path.substr(prefix.size()));
        // The failure comes after the first name, so a partial listing is seen.
        if (error != listingErrors_.end()) return error->second;
    }
    // A directory without names still reports its failure.
    return error != listingErrors_.end() ? error->second : 0;
}

int MemoryFileSystem::status(const std::string& path, bool follow, EntryStatus* status) const {
    std::string found;
    const Node* node = find(path, follow, &found);
    if (node == nullptr) return missing(found);
    *status = EntryStatus{};
    // Filled in only on success; after an error the caller's status is untouched.
    status->directory = node->kind == Node::kDirectory;
    status->symbolicLink = node->kind == Node::kLink;
    status->regular = node->kind == Node::kFile;
    status->size = node->bytes.size();
    return 0;
}
