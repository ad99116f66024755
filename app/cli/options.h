#pragma once

#include <cstdint>
#include <string>

#include "app/settings/settings.h"

class Output;

extern const char usageText[];

// What "--help" and "-h" print after the usage text: one line, in its style, for each
// option that came after it.
extern const char moreOptionsText[];

// "--help", "-h" and "--version" act anywhere on the command line, the last argument
// included, except as the value of an option that takes one; the first of them wins.
// Prints the help text or "qvabits <version>" to `out` and returns the exit status (0), or
// returns -1 without printing when none of them is given, so the run goes on.
int helpOrVersion(int argc, const char* const* argv, Output& out);

// Decimal value with atoi's reading (leading blanks, a sign, digits, 0 without digits).
// Digit strings too long for 64 bits saturate; the result is taken modulo 2^32.
uint32_t optionValue(const char* text);

// The option pass: every argument but the last may be an option; its value follows it.
// "-svg", "-threads", "-csv" and "-files0-from" take a value like the report options,
// "-check", "-stats", "-r", "-q" and "-json" none; `chart` and `run` receive what was found when
// not null.
ReportSettings parseOptions(int argc, const char* const* argv, ChartOptions* chart = nullptr,
                            RunOptions* run = nullptr);

// An argument is a file pattern when it does not begin with '-' and the argument before it
// does not either, or is exactly one of the options that take no value.
bool isPatternArgument(const char* const* argv, int index);
