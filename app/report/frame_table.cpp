/*
 * Writes the frame table: one header, then the rows of the counted runs, each row prefixed with
 * its file's CSV field. begin() sets that field, take() adds the rows through a fixed buffer, and
 * finish() sends the rest and commits the target. The constructor refuses a table path that names
 * the chart's file.
 */
#include "app/report/frame_table.h"

#include <sys/stat.h>

#include <cassert>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "app/report/section_stats.h"

namespace {

// `name` with its directory and links resolved: the file itself when it exists, else its
// directory and the last component, so that "t.csv" and "./t.csv" agree before either exists.
std::string resolvedPath(const char* name) {
    char resolved[PATH_MAX];
    if (realpath(name, resolved) != nullptr) return resolved;
    const std::string text(name);
    const size_t slash = text.rfind('/');
    // "out/t.csv" splits into "out" and "t.csv"; a bare "t.csv" takes "."; "/t.csv" takes "/",
    // since substr(0, 0) would leave an empty directory name.
    const std::string dir =
        slash == std::string::npos ? "." : (slash == 0 ? "/" : text.substr(0, slash));
    const std::string base = slash == std::string::npos ? text : text.substr(slash + 1);
    if (realpath(dir.c_str(), resolved) == nullptr) return text;
    std::string path = resolved;
    if (path.back() != '/') path += '/';
    return path + base;
}

}  // namespace

bool looksLikeFrameTable(const char* head, size_t length) {
    const size_t line = sizeof kFrameTableHeader - 1;
    if (length >= line) return memcmp(head, kFrameTableHeader, line) == 0;
    // A file that holds the header alone, without its line end.
    return length == line - 1 && memcmp(head, kFrameTableHeader, length) == 0;
}

bool sameTarget(const char* a, const char* b) {
    struct stat first {};
    struct stat second {};
    const bool firstExists = stat(a, &first) == 0;
    const bool secondExists = stat(b, &second) == 0;
    if (firstExists && secondExists) {
        return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
    }
    // One path that stats and one that does not count as different; resolved names decide only
    // when neither does.
    if (firstExists != secondExists) return false;
    return resolvedPath(a) == resolvedPath(b);
}

FrameTableFile::FrameTableFile(const char* path, const char* chartPath, FileIdentity report) {
    // Judged before the target itself, so that no temporary file is made for it.
    if (chartPath != nullptr && path[0] != '\0' && sameTarget(path, chartPath)) {
        refusal_ = "same file as the chart";
        return;
    }
    opened_ = target_.open(path, ContentRule{looksLikeFrameTable, "not a frame table"}, report);
    if (!opened_) return;
    used_ = sizeof kFrameTableHeader - 1;
    memcpy(buffer_, kFrameTableHeader, used_);
}

bool FrameTableFile::flush() {
    if (!opened_) return false;
    const bool written = used_ == 0 || target_.write(buffer_, used_);
    // Cleared even after a failed write: the buffer has room again, but its bytes are gone.
    used_ = 0;
    return written;
}

void FrameTableFile::add(const char* text, size_t size) {
    if (used_ + size > sizeof buffer_ && !flush()) return;
    // The flush above has emptied the buffer by now, so an oversized piece can go straight to the
    // target without overtaking earlier rows.
    if (size > sizeof buffer_) {
        target_.write(text, size);
        return;
    }
    memcpy(buffer_ + used_, text, size);
    used_ += size;
}

void FrameTableFile::begin(const BlockFile& file) {
    field_ = csvField(file.path);
}

void FrameTableFile::take(const TakenRun& taken) {
    const CountedRun& run = taken.run;
    const uint32_t count = run.report.framesTaken();
    assert(run.rowEnd.size() >= count);
    // rowEnd holds end offsets into rows, so each row starts where the one before ended: with ends
    // 40 and 85, the second row is bytes 40 to 84.
    for (uint32_t i = 0, start = 0; i < count && !failed(); start = run.rowEnd[i++]) {
        add(field_.data(), field_.size());
        add(run.rows.data() + start, run.rowEnd[i] - start);
    }
}

bool FrameTableFile::finish() {
    if (failed()) return false;
    // Rows still buffered must reach the target before commit(), which a failed flush skips.
    return flush() && target_.commit();
}
