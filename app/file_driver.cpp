#include "app/file_driver.h"

#include <fcntl.h>
#include <unistd.h>

#include "stream/stream_header.h"

int processStream(ByteStream& stream, const char* name, const ReportSettings& settings, FILE* out,
                  ReportListener* listener) {
    StreamInfo info{};
    if (info.readStreamHeader(stream) != kHeaderOk) {
        fprintf(out, "%s: unrecognized format\n\n", name);
        return 1;
    }
    fprintf(out, "%s:\n", name);
    reportBitUsage(stream, info, settings, out, listener);
    fputs("\n", out);
    return 0;
}

int processFile(const std::string& path, const std::string& name, const ReportSettings& settings,
                FILE* out, ReportListener* listener) {
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    FILE* file = fd < 0 ? nullptr : fdopen(fd, "rb");
    if (file == nullptr) {
        if (fd >= 0) close(fd);
        fprintf(out, "%s: file open failed\n\n", name.c_str());
        return 1;
    }
    FileByteStream stream(file);
    return processStream(stream, name.c_str(), settings, out, listener);
}
