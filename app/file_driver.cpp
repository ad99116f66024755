#include "app/file_driver.h"

#include <fcntl.h>
#include <unistd.h>

namespace {

// Hands every file the same listener.
class FixedListener : public FileListener {
  public:
    explicit FixedListener(ReportListener* listener) : listener_(listener) {}
    ReportListener* beginFile(const char*, const StreamInfo&) override { return listener_; }

  private:
    ReportListener* listener_;
};

}  // namespace

int processStream(ByteStream& stream, const char* name, const ReportSettings& settings, FILE* out,
                  FileListener& files) {
    StreamInfo info{};
    if (info.readStreamHeader(stream) != kHeaderOk) {
        fprintf(out, "%s: unrecognized format\n\n", name);
        return 1;
    }
    fprintf(out, "%s:\n", name);
    reportBitUsage(stream, info, settings, out, files.beginFile(name, info));
    fputs("\n", out);
    return 0;
}

int processStream(ByteStream& stream, const char* name, const ReportSettings& settings, FILE* out,
                  ReportListener* listener) {
    FixedListener files(listener);
    return processStream(stream, name, settings, out, files);
}

int processFile(const std::string& path, const std::string& name, const ReportSettings& settings,
                FILE* out, FileListener& files) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    FILE* file = fd < 0 ? nullptr : fdopen(fd, "rb");
    if (file == nullptr) {
        if (fd >= 0) close(fd);
        fprintf(out, "%s: file open failed\n\n", name.c_str());
        return 1;
    }
    FileByteStream stream(file);
    return processStream(stream, name.c_str(), settings, out, files);
}

int processFile(const std::string& path, const std::string& name, const ReportSettings& settings,
                FILE* out, ReportListener* listener) {
    FixedListener files(listener);
    return processFile(path, name, settings, out, files);
}
