#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/settings/settings.h"

class Output;

extern const char usageText[];

// What "--help" and "-h" print after the usage text: one line, in its style, for each
// option that came after it.
extern const char moreOptionsText[];

// "--help", "-h" and "--version" act anywhere on the command line before "--", the last
// argument included, except as the value of an option that takes one; the first of them wins.
// Prints the help text or "qvabits <version>" to `out` and returns the exit status (0), or
// returns -1 without printing when none of them is given, so the run goes on.
int helpOrVersion(int argc, const char* const* argv, Output& out);

// Decimal value with atoi's reading (leading blanks, a sign, digits, 0 without digits).
// Digit strings too long for 64 bits saturate; the result is taken modulo 2^32.
uint32_t optionValue(const char* text);

// Every argument of a command line, read once: each is an option, an option's value or a file
// (a name or a pattern), and one the rules make none of these is told.
struct CommandLine {
    ReportSettings settings;
    ChartOptions chart;
    RunOptions run;
    // The names and patterns in command-line order; "-" is standard input.
    std::vector<std::string> files;
    // One line for standard error per argument the rules leave unused, and per value the tool
    // refuses, in command-line order.
    std::vector<std::string> messages;
    bool unused = false;   // an argument was left unused: a check would pass over it
    bool refused = false;  // a value was refused: the run cannot be done as asked
};

// The option pass and the file pass. Every argument but the last may be an option; an option
// that takes a value takes the argument after it, whatever it is. "-check", "-stats", "-r", "-q"
// and "-json" take none. An argument is a file when it does not begin with '-' and the argument
// before it does not either, or is exactly one of the options without a value, or is the file "-";
// "-" itself is a file wherever it is no value, and every argument after "--" is a file.
CommandLine readCommandLine(int argc, const char* const* argv);
