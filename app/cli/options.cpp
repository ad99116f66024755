/*
 * Turns argv into a CommandLine in one pass from left to right, while help and version requests
 * are answered by a separate pass. Both passes step over an option's value by asking takesValue,
 * so they agree on which arguments are values. readCommandLine judges each argument by its text,
 * its position and what came before it, then hands options to takeValue or takeFlag. Problems are
 * not printed here: they are collected as messages, and the flags unused and refused let the
 * caller decide whether the run goes on.
 */
#include "app/cli/options.h"

#include "app/output/output.h"
#include "app/report/line_format.h"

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
    " -q           : with -check, print only the files that are not ok, and the summary\n"
    " -json        : print JSON Lines records of the same facts instead of the text\n"
    " -stats       : add a summary of each file's bits by section and band\n"
    " -csv <file>  : also write every frame's bits by section as a CSV table\n"
    " -r           : walk each directory for .qva files; a pattern matches below it too\n"
    " -files0-from <file> : also report the files named in <file>, NUL-separated; - for stdin\n"
    " -priority <p> : idle (the default), which yields the CPUs to all other work, or normal,\n"
    "                which keeps the priority the tool was started with\n"
    " -            : as a file name, read the file from standard input\n"
    " --           : every argument after it is a file name, even one that begins with -\n"
    "\n"
    "Examples:\n"
    "  qvabits -check -q *.qva     the files that are not ok, then the summary\n"
    "  qvabits -check -json *.qva  one JSON record per file, then the summary\n";

namespace {

// Every option that consumes the argument after it, wherever it stands but last.
bool takesValue(const char* argument) {
    // Each name needs a branch or a table row in takeValue as well; without one its value would be
    // consumed and silently dropped.
    static const char* const names[] = {"-min", "-max",     "-minbr", "-maxbr",       "-time",
                                        "-svg", "-threads", "-csv",   "-files0-from", "-priority"};
    for (const char* name : names) {
        if (std::strcmp(argument, name) == 0) return true;
    }
    return false;
}

// takeFlag has to act on each name listed here; the list also decides after which options a file
// may follow directly, as in "-check a.qva".
bool takesNoValue(const char* argument) {
    return std::strcmp(argument, "-check") == 0 || std::strcmp(argument, "-stats") == 0 ||
           std::strcmp(argument, "-r") == 0 || std::strcmp(argument, "-q") == 0 ||
           std::strcmp(argument, "-json") == 0;
}

bool is(const char* argument, const char* name) {
    return std::strcmp(argument, name) == 0;
}

std::string quoted(const char* argument) {
    return "'" + printableName(argument) + "'";
}

// Takes the value of the option `name`, which takes one.
void takeValue(CommandLine& line, const char* name, const char* value) {
    struct Field {
        const char* name;
        uint32_t ReportSettings::*field;
    };
    static const Field fields[] = {
        {"-min", &ReportSettings::minBits},   {"-max", &ReportSettings::maxBits},
        {"-minbr", &ReportSettings::minRate}, {"-maxbr", &ReportSettings::maxRate},
        {"-time", &ReportSettings::periodMs},
    };
    RunOptions& run = line.run;
    if (is(name, "-svg")) {
        line.chart.wanted = true;
        line.chart.path = value;
    } else if (is(name, "-threads")) {
        run.threads = optionValue(value);
    } else if (is(name, "-csv")) {
        run.csvWanted = true;
        run.csvPath = value;
    } else if (is(name, "-files0-from")) {
        // No file has the empty name; the system would say "No such file" of a name not shown.
        if (value[0] == '\0') {
            line.messages.push_back("qvabits: -files0-from: invalid zero-length file name\n");
            line.refused = true;
        }
        // Lists add up when the option is repeated, while a repeated -svg or -csv keeps only its
        // last path.
        run.nameLists.emplace_back(value);
    } else if (is(name, "-priority")) {
        if (is(value, "idle") || is(value, "normal")) {
            run.keepPriority = is(value, "normal");
        } else {
            line.messages.push_back("qvabits: -priority: unknown value " + quoted(value) +
                                    " (idle or normal)\n");
            // Unlike an unused argument, a refused value ends the run even without -check.
            line.refused = true;
        }
    } else {
        for (const Field& field : fields) {
            if (is(name, field.name)) {
                // Whether a bound was given is kept apart from its value, which may be 0 and so
                // cannot tell; the chart draws only the bounds that were given.
                if (field.field == &ReportSettings::minRate) line.chart.minRateGiven = true;
                if (field.field == &ReportSettings::maxRate) line.chart.maxRateGiven = true;
                line.settings.*field.field = optionValue(value);
                break;
            }
        }
    }
}

void takeFlag(CommandLine& line, const char* name) {
    if (is(name, "-r")) line.run.recursive = true;
    if (is(name, "-check")) line.run.check = true;
    if (is(name, "-stats")) line.run.stats = true;
    if (is(name, "-q")) line.run.quiet = true;
    if (is(name, "-json")) line.run.json = true;
}

void leaveUnused(CommandLine& line, std::string message) {
    line.messages.push_back("qvabits: " + std::move(message) + "\n");
    line.unused = true;
}

}  // namespace

int helpOrVersion(int argc, const char* const* argv, Output& out) {
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        if (is(argument, "--")) break;
        if (is(argument, "--help") || is(argument, "-h")) {
            out.write(usageText);
            out.write(moreOptionsText);
            return 0;
        }
        if (is(argument, "--version")) {
            out.write("qvabits " QVABITS_VERSION "\n");
            return 0;
        }
        // Steps over the value, so in "-svg --help" the second word is a path and no help is
        // printed; likewise a "--" taken as a value does not end the loop. After a trailing option
        // this moves i past argc, which just ends the loop.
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
        // The limit is divided so that the test itself cannot overflow. With 922337203685477580
        // read so far, a digit 8 gives exactly 2^63, while for a digit 9 the bound drops to
        // 922337203685477579 and the magnitude becomes the limit. Once there, further digits leave
        // it there.
        magnitude = magnitude > (kLimit - digit) / 10 ? kLimit : magnitude * 10 + digit;
    }
    int64_t value;
    if (negative) {
        // 2^63 does not fit a positive int64_t, so the limit maps straight to INT64_MIN instead of
        // being cast and negated.
        value = magnitude >= kLimit ? INT64_MIN : -static_cast<int64_t>(magnitude);
    } else {
        value = magnitude >= kLimit ? INT64_MAX : static_cast<int64_t>(magnitude);
    }
    // Keeps the low 32 bits: "-1" becomes 4294967295 and "4294967296" becomes 0.
    return static_cast<uint32_t>(value);
}

CommandLine readCommandLine(int argc, const char* const* argv) {
    CommandLine line;
    const auto takeFile = [&](const char* argument) {
        // No file has the empty name: told as what it is, not as a file that is not there.
        if (argument[0] == '\0') {
            leaveUnused(line, "ignored argument '' (an empty name)");
        } else {
            line.files.emplace_back(argument);
        }
    };
    bool optionsEnded = false;
    // Whether the argument before is one after which a name is a file although it begins
    // with '-': an option without a value (as the textual rule has it, also when it is
    // another option's value) or the file "-".
    bool fileMayFollow = false;
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        // Saved before the next line overwrites it for the argument after this one.
        const bool mayFollow = fileMayFollow;
        fileMayFollow = takesNoValue(argument);
        // Tested before the last-argument rule, so a trailing "-" is still read as a file.
        if (optionsEnded || is(argument, "-")) {
            takeFile(argument);
            fileMayFollow = true;
        } else if (is(argument, "--")) {
            optionsEnded = true;
        } else if (argument[0] != '-') {
            // In "-min 100 a.qva" the argument before is "100", so a.qva is a file; in "-min -5
            // a.qva" it is "-5" and a.qva is left unused. At i = 1 the argument before is argv[0].
            if (argv[i - 1][0] != '-' || mayFollow) {
                takeFile(argument);
            } else {
                leaveUnused(line, "ignored argument " + quoted(argument) + " (it follows " +
                                      quoted(argv[i - 1]) + ")");
            }
        } else if (i == argc - 1) {
            // The last argument is never read as an option.
            if (takesValue(argument) || takesNoValue(argument)) {
                leaveUnused(line, "ignored argument " + quoted(argument) +
                                      " (an option as the last argument)");
            } else {
                leaveUnused(line, "unknown option " + quoted(argument));
            }
        } else if (takesValue(argument)) {
            // The last argument was dealt with above, so there is one to take here.
            takeValue(line, argument, argv[++i]);
            // The value now stands before the next argument, so it decides: in "-svg -check a.qva"
            // the name is still a file.
            fileMayFollow = takesNoValue(argv[i]);
        } else if (takesNoValue(argument)) {
            takeFlag(line, argument);
        } else {
            // fileMayFollow stays false, so a plain name right after an unknown option is left
            // unused too.
            leaveUnused(line, "unknown option " + quoted(argument));
        }
    }
    return line;
}
