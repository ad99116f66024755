#pragma once

// What the executable sets up before its run, for the whole process.

// Which standard descriptors were closed when the process started.
struct ClosedDescriptors {
    bool input = false;
    bool output = false;
    bool error = false;
};

// Takes every closed standard descriptor (0, 1, 2) with a descriptor that can be neither read
// nor written, so that no file the tool opens later becomes one of them: a temporary chart
// opened as descriptor 1 would take the report. Reading or writing a taken one fails with
// EBADF, as on the closed one, so a closed standard input never reads as an empty one. False
// when one could not be taken.
bool takeClosedStandardDescriptors(ClosedDescriptors* closed);

// Makes every thread allocate from the one heap the calling thread uses. A thread's own malloc
// arena would reserve 64 MiB of address space at its first allocation, unseen by the checks
// that size the run to a memory limit (ulimit -v): with many threads it could take the room
// the report needs, so a run that fits on one thread would run out of memory on several. Call
// it before any thread starts.
void shareOneHeap();

// A write past the file-size limit (ulimit -f) then fails with EFBIG, which the run reports,
// instead of killing the process by SIGXFSZ halfway through the report.
void ignoreFileSizeSignal();

// Grows the calling thread's stack now by as much as a run can need, so that a small address
// space (ulimit -v) cannot stop the run halfway, when a deeper call finds the stack cannot grow:
// the main thread's stack takes its pages as it goes, and a page that cannot be had is a crash.
// When the reserve cannot be had, "qvabits: out of memory" goes to standard error and the process
// exits with status 2 before anything is done.
void reserveStack();
