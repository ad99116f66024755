#pragma once

// Checks that a file's block of output has one of the shapes the tool may print:
//   NAME: file open failed / NAME: unrecognized format, then an empty line; or
//   NAME:, period lines, at most one broken-file line (the last), then an empty line.
// A period line is "mm:ss.mmmm - mm:ss.mmmm: " followed by "%6.1f %7u".

#include <string_view>

namespace output_shape {

inline bool isDigits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// "mm:ss.mmmm": at least two minute digits, seconds below 60, milliseconds below 1000 printed
// with four digits.
inline bool isTime(std::string_view s) {
    const size_t colon = s.find(':');
    if (colon == std::string_view::npos || colon < 2) return false;
    if (!isDigits(s.substr(0, colon)) || s.size() != colon + 8) return false;
    const std::string_view seconds = s.substr(colon + 1, 2);
    const std::string_view ms = s.substr(colon + 4, 4);
    return isDigits(seconds) && seconds[0] <= '5' && s[colon + 3] == '.' && isDigits(ms) &&
           ms[0] == '0';
}

// "T - T: " followed by the rest of the line, which goes to `rest`.
inline bool splitTimeRange(std::string_view line, std::string_view& rest) {
    const size_t dash = line.find(" - ");
    if (dash == std::string_view::npos || !isTime(line.substr(0, dash))) return false;
    const size_t close = line.find(": ", dash + 3);
    if (close == std::string_view::npos || !isTime(line.substr(dash + 3, close - dash - 3))) {
        return false;
    }
    rest = line.substr(close + 2);
    return true;
}

// A right-aligned unsigned field of at least `width` characters: spaces, then digits.
inline bool isPaddedNumber(std::string_view s, size_t width) {
    if (s.size() < width) return false;
    const size_t first = s.find_first_not_of(' ');
    return first != std::string_view::npos && isDigits(s.substr(first));
}

// "%6.1f %7u": a right-aligned decimal with one fractional digit, a space, an integer.
inline bool isRateAndBits(std::string_view s) {
    const size_t dot = s.find('.');
    if (dot == std::string_view::npos || s.size() < dot + 3) return false;
    const std::string_view whole = s.substr(0, dot);
    // The rate field is at least 6 wide with its dot and fractional digit.
    if (!isPaddedNumber(whole, 4) || !isDigits(s.substr(dot + 1, 1)) || s[dot + 2] != ' ') {
        return false;
    }
    return isPaddedNumber(s.substr(dot + 3), 7);
}

inline constexpr std::string_view kBrokenLine = "BROKEN FILE......";

// The whole output of one run over files named `name` (each block must carry that name).
inline bool isValidOutput(std::string_view out, std::string_view name) {
    while (!out.empty()) {
        const size_t end = out.find('\n');
        if (end == std::string_view::npos) return false;
        std::string_view heading = out.substr(0, end);
        out.remove_prefix(end + 1);
        if (heading.substr(0, name.size()) != name) return false;
        heading.remove_prefix(name.size());
        if (heading == ": file open failed" || heading == ": unrecognized format") {
            if (out.empty() || out.front() != '\n') return false;
            out.remove_prefix(1);
            continue;
        }
        if (heading != ":") return false;
        bool broken = false;
        for (;;) {
            const size_t lineEnd = out.find('\n');
            if (lineEnd == std::string_view::npos) return false;
            const std::string_view line = out.substr(0, lineEnd);
            out.remove_prefix(lineEnd + 1);
            if (line.empty()) break;
            std::string_view rest;
            if (broken || !splitTimeRange(line, rest)) return false;
            if (rest == kBrokenLine) {
                broken = true;
            } else if (!isRateAndBits(rest)) {
                return false;
            }
        }
    }
    return true;
}

// The output of one file: exactly one valid block.
inline bool isValidBlock(std::string_view out, std::string_view name) {
    if (out.empty() || !isValidOutput(out, name)) return false;
    // A block ends at its first empty line; the one after the heading or the last period line.
    const size_t close = out.find("\n\n");
    return close != std::string_view::npos && close + 2 == out.size();
}

}  // namespace output_shape
