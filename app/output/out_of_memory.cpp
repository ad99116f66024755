#include "app/output/out_of_memory.h"

#include <unistd.h>

#include <new>

#include "app/output/output_target.h"
#include "app/output/progress.h"

namespace {

// Any thread may get here; everything it does is safe there, even halfway through a write of
// the report, whose buffered rest is given up.
void endOnOutOfMemory() {
    takeProgressLineOff();
    removeTemporaryFiles();
    const ssize_t ignored =
        write(STDERR_FILENO, kOutOfMemoryMessage, sizeof kOutOfMemoryMessage - 1);
    (void)ignored;
    _exit(2);
}

}  // namespace

void endRunWhenMemoryRunsOut() {
    std::set_new_handler(endOnOutOfMemory);
}
