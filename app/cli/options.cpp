#include "app/cli/options.h"

#include "app/output/output.h"

#include <climits>
#include <cstring>

const char usageText[] =
    "Usage: qvabits [options] <filename>\n"
    "Displays bit usage in QVA file.\n"
    "Default time period is smallest possible, one frame (~26ms)\n"
    "\n"
    "Options:\n"
    " -min <x>   : only show time periods with over <x> bits\n"
    " -max <x>   : only show time periods with under <x> bits\n"
    " -minbr <x> : only show time periods with bitrate higher than <x>\n"
    " -maxbr <x> : only show time periods with bitrate lower than <x>\n"
    " -time <x>  : use time period x for bitrate calculations\n"
    "              bitrate is given in kbps, time in ms\n";

const char moreOptionsText[] =
    " -svg <file>  : also write a bitrate chart of every file as an SVG image\n"
    " -threads <n> : use <n> threads, 0 for one per CPU (the default)\n"
    " -check       : print one line per file, ok or broken, and a summary\n"
    " -stats       : add a summary of each file's bits by section and band\n"
    " -csv <file>  : also write every frame's bits by section as a CSV table\n"
    " -r           : walk each directory for .qva files; a pattern matches below it too\n"
    " -files0-from <file> : also report the files named in <file>, NUL-separated; - for stdin\n";

namespace {

// Every option that consumes the argument after it, wherever it stands but last.
bool takesValue(const char* argument) {
    static const char* const names[] = {"-min", "-max",     "-minbr", "-maxbr",      "-time",
                                        "-svg", "-threads", "-csv",   "-files0-from"};
    for (const char* name : names) {
        if (std::strcmp(argument, name) == 0) return true;
    }
    return false;
}

}  // namespace

int helpOrVersion(int argc, const char* const* argv, Output& out) {
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        if (std::strcmp(argument, "--help") == 0 || std::strcmp(argument, "-h") == 0) {
            out.write(usageText);
            out.write(moreOptionsText);
            return 0;
        }
        if (std::strcmp(argument, "--version") == 0) {
            out.write("qvabits " QVABITS_VERSION "\n");
            return 0;
        }
        if (takesValue(argument)) ++i;
    }
    return -1;
}

uint32_t optionValue(const char* text) {
    const char* p = text;
    // The C locale's white space, as atoi skips it.
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    // Accumulate the magnitude saturated at 2^63, as strtoll clamps to its range.
    constexpr uint64_t kLimit = uint64_t{1} << 63;
    uint64_t magnitude = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        const uint64_t digit = static_cast<uint64_t>(*p - '0');
        magnitude = magnitude > (kLimit - digit) / 10 ? kLimit : magnitude * 10 + digit;
    }
    int64_t value;
    if (negative) {
        value = magnitude >= kLimit ? INT64_MIN : -static_cast<int64_t>(magnitude);
    } else {
        value = magnitude >= kLimit ? INT64_MAX : static_cast<int64_t>(magnitude);
    }
    return static_cast<uint32_t>(value);
}

namespace {

bool takesNoValue(const char* argument) {
    return std::strcmp(argument, "-check") == 0 || std::strcmp(argument, "-stats") == 0 ||
           std::strcmp(argument, "-r") == 0;
}

}  // namespace

ReportSettings parseOptions(int argc, const char* const* argv, ChartOptions* chart,
                            RunOptions* run) {
    ReportSettings settings;
    ChartOptions found;
    RunOptions runFound;
    struct Option {
        const char* name;
        uint32_t ReportSettings::*field;
    };
    static const Option options[] = {
        {"-min", &ReportSettings::minBits},   {"-max", &ReportSettings::maxBits},
        {"-minbr", &ReportSettings::minRate}, {"-maxbr", &ReportSettings::maxRate},
        {"-time", &ReportSettings::periodMs},
    };
    for (int i = 1; i < argc - 1; ++i) {
        if (argv[i][0] != '-') continue;
        if (std::strcmp(argv[i], "-svg") == 0) {
            found.wanted = true;
            found.path = argv[++i];
            continue;
        }
        if (std::strcmp(argv[i], "-threads") == 0) {
            runFound.threads = optionValue(argv[++i]);
            continue;
        }
        if (std::strcmp(argv[i], "-csv") == 0) {
            runFound.csvWanted = true;
            runFound.csvPath = argv[++i];
            continue;
        }
        if (std::strcmp(argv[i], "-files0-from") == 0) {
            runFound.nameLists.emplace_back(argv[++i]);
            continue;
        }
        if (std::strcmp(argv[i], "-r") == 0) {
            runFound.recursive = true;
            continue;
        }
        if (std::strcmp(argv[i], "-check") == 0) {
            runFound.check = true;
            continue;
        }
        if (std::strcmp(argv[i], "-stats") == 0) {
            runFound.stats = true;
            continue;
        }
        for (const Option& option : options) {
            if (std::strcmp(argv[i], option.name) == 0) {
                if (option.field == &ReportSettings::minRate) found.minRateGiven = true;
                if (option.field == &ReportSettings::maxRate) found.maxRateGiven = true;
                settings.*option.field = optionValue(argv[++i]);
                break;
            }
        }
    }
    if (chart != nullptr) *chart = found;
    if (run != nullptr) *run = runFound;
    return settings;
}

bool isPatternArgument(const char* const* argv, int index) {
    return argv[index][0] != '-' && (argv[index - 1][0] != '-' || takesNoValue(argv[index - 1]));
}
