#pragma once

// The signals after which a run cleans up (temporary files, the progress line) before it ends
// by them: every asynchronous signal whose default action ends the process. The faults
// (SIGSEGV, SIGBUS, SIGFPE, SIGILL), SIGABRT, SIGTRAP and SIGSYS are left out: they say the
// process itself went wrong, and its state is not to be trusted. So is SIGXFSZ, which the tool
// ignores so that a write past the file-size limit fails with EFBIG instead.

#include <signal.h>

struct SignalList {
    static constexpr int kMax = 64;
    int count = 0;
    int signals[kMax] = {};
};

// The list, the real-time signals the C library leaves to programs included. Made on the first
// call, which must not come from a signal handler.
const SignalList& endingSignals();

// Adds every ending signal to `set`.
void addEndingSignals(sigset_t* set);
