#include <unistd.h>

#include "app/cli/tool.h"
#include "app/output/output.h"
#include "stream/file_system.h"

int main(int argc, char** argv) {
    // Static: the buffer is large, and a signal's cleanup may still see it at exit.
    static Output out(STDOUT_FILENO);
    static Output err(STDERR_FILENO);
    const PathFileSystem files;
    const ToolContext context{files, out, err, STDERR_FILENO, true};
    return runTool(argc, argv, context);
}
