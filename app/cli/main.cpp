#include <unistd.h>

#include "app/cli/tool.h"
#include "app/output/output.h"
#include "stream/byte_stream.h"
#include "stream/file_system.h"

int main(int argc, char** argv) {
    // Static: the buffer is large, and a signal's cleanup may still see it at exit.
    static Output out(STDOUT_FILENO);
    static Output err(STDERR_FILENO);
    const PathFileSystem files;
    // Read only by "-files0-from -"; a closed standard input fails its first read.
    FileByteStream in(stdin);
    const ToolContext context{files, out, err, STDERR_FILENO, true, &in};
    return runTool(argc, argv, context);
}
