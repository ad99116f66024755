/*
 * Reports one file or open stream on the calling thread. The path is opened, the header read, and
 * then the frames are cut and counted a batch at a time, each batch reaching the report before the
 * next one is read into the same buffer. A refused header ends the run after one line. The
 * overloads that take a single listener wrap it and go through those that choose one per file.
 */
#include "app/file_driver.h"

#include <fcntl.h>
#include <unistd.h>

#include "app/report/line_format.h"
#include "app/run/frame_batches.h"

namespace {

// Hands every file the same listener.
class FixedListener : public FileListener {
  public:
    explicit FixedListener(ReportListener* listener) : listener_(listener) {}
    ReportListener* beginFile(const char*, const StreamInfo&) override { return listener_; }

  private:
    ReportListener* listener_;
};

// "name" and `tail`, the name made printable.
void printNameLine(Output& out, std::string_view name, std::string_view tail) {
    out.write(printableName(name));
    out.write(tail);
}

}  // namespace

std::unique_ptr<ByteStream> openFileStream(const std::string& path) {
    // Without O_NONBLOCK, opening a named pipe that has no writer would wait for one.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    FILE* file = fd < 0 ? nullptr : fdopen(fd, "rb");
    if (file == nullptr) {
        // When fdopen() fails it leaves the descriptor open, so it is closed here.
        if (fd >= 0) close(fd);
        return nullptr;
    }
    return std::make_unique<FileByteStream>(file);
}

int processStream(ByteStream& stream, const char* name, const ReportSettings& settings, Output& out,
                  FileListener& files) {
    StreamInfo info{};
    if (info.readStreamHeader(stream) != kHeaderOk) {
        printNameLine(out, name, ": unrecognized format\n\n");
        return 1;
    }
    printNameLine(out, name, ":\n");
    // beginFile() runs only once the header is recognized, so a refused file never reaches the
    // listener.
    reportBitUsage(stream, info, settings, out, files.beginFile(name, info));
    out.write("\n");
    return 0;
}

int processStream(ByteStream& stream, const char* name, const ReportSettings& settings, Output& out,
                  ReportListener* listener) {
    // Passing a FileListener selects the overload above rather than this one again; a null
    // listener is handed on as null.
    FixedListener files(listener);
    return processStream(stream, name, settings, out, files);
}

int processFile(const std::string& path, const std::string& name, const ReportSettings& settings,
                Output& out, FileListener& files) {
    if (out.failed()) return 1;
    const std::unique_ptr<ByteStream> stream = openFileStream(path);
    if (stream == nullptr) {
        printNameLine(out, name, ": file open failed\n\n");
        return 1;
    }
    return processStream(*stream, name.c_str(), settings, out, files);
}

int processFile(const std::string& path, const std::string& name, const ReportSettings& settings,
                Output& out, ReportListener* listener) {
    FixedListener files(listener);
    return processFile(path, name, settings, out, files);
}

void reportBitUsage(ByteStream& stream, const StreamInfo& info, const ReportSettings& settings,
                    Output& out, ReportListener* listener) {
    FileReport report(settings, info, out, listener);
    FrameCutter cutter;
    cutter.begin(stream, info);
    if (cutter.noFrame()) {
        report.noFrame();
        return;
    }
    auto batch = std::make_unique<FrameBatch>();
    bool more = true;
    while (more && !report.ended() && !out.failed()) {
        // The last batch comes together with false, so it is still counted and reported before the
        // loop condition is looked at.
        more = cutter.cut(*batch);
        countBatch(*batch);
        report.frames(batch->firstFrame, batch->bits, batch->sound, batch->frames);
    }
}
