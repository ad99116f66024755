#include "app/cli/process_start.h"

#include <alloca.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cstddef>

#include "app/output/out_of_memory.h"

namespace {

// Twice the deepest the calling thread goes in any run (a chart's head rendered beside the
// run's targets), and below any stack limit a system sets by default.
constexpr size_t kStackReserve = 1 << 20;
constexpr size_t kPage = 4096;

// Where the handler runs while the stack itself cannot grow.
char alternateStack[64 * 1024];

void stackNotGrown(int) {
    const ssize_t ignored =
        write(STDERR_FILENO, kOutOfMemoryMessage, sizeof kOutOfMemoryMessage - 1);
    (void)ignored;
    _exit(2);
}

// Page by page from the top down, so that each touch lands just below the stack's end.
__attribute__((noinline)) void touchStack(size_t size) {
    auto* stack = static_cast<volatile char*>(alloca(size));
    for (size_t end = size; end > 0; end -= std::min(end, kPage))
        stack[end - 1] = 0;
}

// True when `fd` is open afterwards; `wasClosed` tells whether it was taken here.
bool take(int fd, bool* wasClosed) {
    assert(fd >= STDIN_FILENO && fd <= STDERR_FILENO);
    *wasClosed = false;
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) return true;
    *wasClosed = true;
    // O_PATH: the descriptor names the file, but every read and write of it fails.
    int taken = open("/dev/null", O_PATH);
    if (taken < 0) taken = open("/", O_PATH);
    if (taken < 0) return false;
    if (taken == fd) return true;
    const bool moved = dup2(taken, fd) == fd;
    close(taken);
    return moved;
}

}  // namespace

bool takeClosedStandardDescriptors(ClosedDescriptors* closed) {
    // In order, so that each open finds the lower ones taken already.
    return take(STDIN_FILENO, &closed->input) && take(STDOUT_FILENO, &closed->output) &&
           take(STDERR_FILENO, &closed->error);
}

void shareOneHeap() {
    mallopt(M_ARENA_MAX, 1);
}

void ignoreFileSizeSignal() {
    signal(SIGXFSZ, SIG_IGN);
}

void reserveStack() {
    size_t size = kStackReserve;
    rlimit limit{};
    // Under a small stack limit the reserve is what the limit leaves; a run fits in less.
    if (getrlimit(RLIMIT_STACK, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        size = std::min<size_t>(size, limit.rlim_cur / 2);
    stack_t alternate{};
    alternate.ss_sp = alternateStack;
    alternate.ss_size = sizeof alternateStack;
    stack_t previousStack{};
    if (sigaltstack(&alternate, &previousStack) != 0) return;
    struct sigaction action {};
    action.sa_handler = stackNotGrown;
    action.sa_flags = SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    struct sigaction previous {};
    if (sigaction(SIGSEGV, &action, &previous) == 0) {
        touchStack(size);
        sigaction(SIGSEGV, &previous, nullptr);
    }
    sigaltstack(&previousStack, nullptr);
}
