#include <unistd.h>

#include <cerrno>

#include "app/cli/process_start.h"
#include "app/cli/tool.h"
#include "app/output/out_of_memory.h"
#include "app/output/output.h"
#include "stream/byte_stream.h"
#include "stream/file_system.h"

int main(int argc, char** argv) {
    ClosedDescriptors closed;
    // Before anything opens a file; a process that cannot keep its files off the standard
    // descriptors does not run.
    if (!takeClosedStandardDescriptors(&closed)) return 2;
    shareOneHeap();
    reserveStack();
    ignoreFileSizeSignal();
    endRunWhenMemoryRunsOut();
    // Static: the buffer is large, and a signal's cleanup may still see it at exit.
    static Output out(STDOUT_FILENO);
    static Output err(STDERR_FILENO);
    // A closed standard output is a report that cannot be written: the run stops at its first
    // file and says so, and no chart or table is written.
    if (closed.output) out.fail(EBADF);
    const PathFileSystem files;
    // Read only by "-files0-from -"; a closed standard input fails its first read.
    FileByteStream in(stdin);
    const ToolContext context{files, out, err, STDERR_FILENO, true, &in};
    return runTool(argc, argv, context);
}
