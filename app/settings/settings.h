#pragma once

// Plain records of what the command line asked for: set once by the option pass, then only read
// by the run and the report formats.

#include <cstdint>
#include <string>
#include <vector>

// The process-wide report settings, set once by the option pass and then only read.
struct ReportSettings {
    uint32_t minBits = 0;
    uint32_t maxBits = 0xFFFFFFFF;
    uint32_t minRate = 0;
    uint32_t maxRate = 0xFFFFFFFF;
    uint32_t periodMs = 0;  // 0: every frame is its own period
};

// What the option pass found for the bitrate chart: "-svg <file>" asks for it, and the rate
// bounds are drawn only when the command line gave them.
struct ChartOptions {
    bool wanted = false;
    std::string path;
    bool minRateGiven = false;
    bool maxRateGiven = false;
};

// How the run goes beyond the report itself.
struct RunOptions {
    uint32_t threads = 0;    // "-threads": 0 means every CPU the process may run on
    bool check = false;      // "-check": one verdict line per file instead of the report
    bool quiet = false;      // "-q": with -check, only the verdicts that are not ok
    bool json = false;       // "-json": JSON Lines records instead of the text
    bool stats = false;      // "-stats": a summary of where each file's bits went
    bool csvWanted = false;  // "-csv <file>": a table of every frame's sections
    std::string csvPath;
    bool recursive = false;              // "-r": patterns match in every directory below too
    std::vector<std::string> nameLists;  // "-files0-from <file>", in order; "-" standard input
    bool keepPriority = false;           // "-priority normal": the priority the tool started with
};
