#pragma once

// The charts of an SVG image the tool wrote, one per charted file, so that runs over different
// lists of files can be compared chart by chart.

#include <string>
#include <vector>

// Each chart group of `svg`, without its first line (which places it by its index).
inline std::vector<std::string> chartGroups(const std::string& svg) {
    std::vector<std::string> charts;
    const std::string head = "<g class=\"chart\"";
    for (size_t at = svg.find(head); at != std::string::npos; at = svg.find(head, at)) {
        const size_t body = svg.find('\n', at) + 1;
        const size_t end = svg.find("\n</g>\n", body);
        if (end == std::string::npos) break;
        charts.push_back(svg.substr(body, end + 6 - body));
        at = end;
    }
    return charts;
}
