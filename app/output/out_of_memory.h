#pragma once

// The ending of a run that an allocation failure stops. Memory the run can do without (its
// extra jobs, batch sections and threads) comes from malloc and is simply not had when short;
// every other allocation goes through operator new, whose failure ends the run here: the
// progress line and the temporary files are taken away, "qvabits: out of memory" goes to
// standard error and the process exits with status 2, never by an abort.

inline constexpr char kOutOfMemoryMessage[] = "qvabits: out of memory\n";

// Makes a failed operator new end the process so. For the executable: it exits.
void endRunWhenMemoryRunsOut();
