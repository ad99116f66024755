/*
 * Turns NUL-separated lists of names into file entries, one per call of next(). That method opens
 * the next list when the current one is used up, takes a name from readName(), and sorts out
 * empty, overlong and directory names. One buffer serves all the lists, with start_ and end_
 * marking its unread part. The first failure is final: nothing clears failure_, so later calls
 * return false at once.
 */
#include "app/run/name_list_source.h"

#include <cassert>
#include <cerrno>
#include <cstring>
#include <new>

namespace {

constexpr uint32_t kBufferBytes = 64 * 1024;

}  // namespace

NameListSource::NameListSource(const FileSystem& files, std::vector<std::string> lists,
                               ByteStream* standardInput)
    : files_(files), lists_(std::move(lists)), standardInput_(standardInput) {}

bool NameListSource::openNext() {
    assert(list_ < lists_.size());
    // list_ moves on before the open, so failedList() and the empty-name entry both find the
    // current list at `list_ - 1`.
    const std::string& list = lists_[list_++];
    owned_.reset();
    start_ = end_ = 0;
    atEnd_ = false;
    if (list == "-") {
        stream_ = standardInput_;
        if (stream_ == nullptr) failure_ = EBADF;
    } else if (files_.isReport(list)) {
        // Looked up before the open: a list that is the report's own pipe would wait for the
        // names this run has yet to write.
        failure_ = kSameFileAsReport;
    } else {
        // Cleared so that an old errno is not taken for this open's reason; EIO stands in when
        // none was set, since failure_ must not stay 0.
        errno = 0;
        owned_ = files_.open(list);
        stream_ = owned_.get();
        if (stream_ == nullptr) failure_ = errno != 0 ? errno : EIO;
    }
    if (buffer_ == nullptr && failure_ == 0) {
        buffer_.reset(new (std::nothrow) char[kBufferBytes]);
        if (buffer_ == nullptr) failure_ = ENOMEM;
    }
    return failure_ == 0;
}

bool NameListSource::readName(std::string& name, bool& cut) {
    name.clear();
    cut = false;
    bool any = false;  // a last name needs no NUL after it
    for (;;) {
        if (start_ == end_) {
            if (atEnd_) return any;
            const int64_t got = stream_->readSome(buffer_.get(), kBufferBytes);
            if (got < 0) {
                failure_ = static_cast<int>(-got);
                return false;
            }
            if (got == 0) {
                atEnd_ = true;
                // The buffer is still empty, so the next pass returns `any`: true for a name
                // without its NUL, false when the list ended right after one.
                continue;
            }
            assert(got <= kBufferBytes);
            start_ = 0;
            end_ = static_cast<size_t>(got);
        }
        // Set even when the next byte is a NUL, so the bytes "a", NUL, NUL, "b" give "a", an empty
        // name and "b".
        any = true;
        const char* from = buffer_.get() + start_;
        const void* nul = std::memchr(from, '\0', end_ - start_);
        const size_t length = nul != nullptr ? static_cast<const char*>(nul) - from : end_ - start_;
        const size_t left = kMaxName - name.size();
        if (length > left) cut = true;
        name.append(from, length < left ? length : left);
        // Moves past the whole stretch, including bytes that did not fit, so an overlong name is
        // consumed up to its NUL and the next begins in the right place.
        start_ += length;
        if (nul != nullptr) {
            ++start_;
            return true;
        }
    }
}

bool NameListSource::next(FileEntry& entry) {
    for (;;) {
        if (failure_ != 0) return false;
        if (stream_ == nullptr || (atEnd_ && start_ == end_)) {
            if (list_ == lists_.size()) return false;
            if (!openNext()) return false;
        }
        std::string name;
        bool cut = false;
        if (!readName(name, cut)) {
            if (failure_ != 0) return false;
            // A list that ends with a NUL shows its end only on this extra read; the loop then
            // goes on to the next list.
            continue;
        }
        entry = FileEntry{};
        if (name.empty()) {
            entry.kind = FileEntry::kEmptyName;
            entry.name = lists_[list_ - 1];
            return true;
        }
        if (cut) {
            entry.kind = FileEntry::kOpenFailed;
            entry.error = ENAMETOOLONG;
            entry.path = entry.name = name + "...";
            return true;
        }
        // Opening a directory would succeed and read as no stream; the list meant a file.
        EntryStatus status;
        // A failed lookup is not reported here: the entry stays an ordinary file of size 0.
        if (files_.status(name, true, &status) == 0) {
            if (status.directory) {
                entry.kind = FileEntry::kOpenFailed;
                entry.error = EISDIR;
            }
            entry.size = status.size;
        }
        entry.path = entry.name = std::move(name);
        return true;
    }
}
