/*
 * Builds one list of signals on first use and serves it both as an array and as additions to a
 * signal set.
 */
#include "app/output/ending_signals.h"

namespace {

SignalList makeList() {
    SignalList list;
    const int fixed[] = {
        SIGHUP,    SIGINT,  SIGQUIT,   SIGPIPE, SIGTERM, SIGUSR1,
        SIGUSR2,   SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU, SIGIO,
#ifdef SIGPWR
        SIGPWR,
#endif
#ifdef SIGSTKFLT
        SIGSTKFLT,
#endif
    };
    // No bound check is needed here: at most fourteen fixed signals go into 64 places.
    for (int signal : fixed)
        list.signals[list.count++] = signal;
    // SIGRTMIN is a function call: the C library keeps the lowest ones for its threads.
    for (int signal = SIGRTMIN; signal <= SIGRTMAX && list.count < SignalList::kMax; ++signal)
        list.signals[list.count++] = signal;
    return list;
}

}  // namespace

const SignalList& endingSignals() {
    static const SignalList list = makeList();
    return list;
}

// The set must already be initialized, since signals are only added to it.
void addEndingSignals(sigset_t* set) {
    const SignalList& list = endingSignals();
    for (int i = 0; i < list.count; ++i)
        sigaddset(set, list.signals[i]);
}
