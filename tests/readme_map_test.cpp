// The README's map of the code against the libraries CMake builds: a library added, renamed or
// moved to another directory must show in the map, and the map names no library that is gone.

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Each product target of a CMakeLists.txt with its source paths from the checkout's root.
std::map<std::string, std::vector<std::string>> targetsOf(const std::string& dir) {
    const std::string text =
        readText(std::string(QVABITS_SOURCE_DIR) + "/" + dir + "CMakeLists.txt");
    std::map<std::string, std::vector<std::string>> targets;
    const std::regex target(R"(add_(?:library|executable)\(\s*(\w+)([^)]*)\))");
    const std::regex source(R"([\w/]+\.(?:cpp|h))");
    for (std::sregex_iterator t(text.begin(), text.end(), target), end; t != end; ++t) {
        std::vector<std::string>& sources = targets[(*t)[1]];
        const std::string list = (*t)[2];
        for (std::sregex_iterator s(list.begin(), list.end(), source); s != end; ++s)
            sources.push_back(dir + s->str());
    }
    return targets;
}

// The rows of the README's code table: the backquoted names of the first cell, each with the
// backquoted paths of the second.
std::map<std::string, std::vector<std::string>> mapRows() {
    const std::string readme = readText(std::string(QVABITS_SOURCE_DIR) + "/README.md");
    const size_t section = readme.find("\n## The code\n");
    const size_t sectionEnd = readme.find("\n## ", section + 1);
    std::map<std::string, std::vector<std::string>> rows;
    if (section == std::string::npos) return rows;
    std::istringstream lines(readme.substr(section, sectionEnd - section));
    const std::regex quoted("`([^`]+)`");
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind("| `", 0) != 0) continue;
        const size_t firstEnd = line.find('|', 1);
        const size_t secondEnd = line.find('|', firstEnd + 1);
        const std::string names = line.substr(1, firstEnd - 1);
        const std::string paths = line.substr(firstEnd + 1, secondEnd - firstEnd - 1);
        std::vector<std::string> dirs;
        for (std::sregex_iterator p(paths.begin(), paths.end(), quoted), end; p != end; ++p)
            dirs.push_back((*p)[1]);
        for (std::sregex_iterator n(names.begin(), names.end(), quoted), end; n != end; ++n)
            rows[(*n)[1]] = dirs;
    }
    return rows;
}

TEST(ReadmeMap, NamesEveryLibraryWhereItsSourcesAre) {
    std::map<std::string, std::vector<std::string>> targets = targetsOf("");
    targets.merge(targetsOf("tools/"));
    const std::map<std::string, std::vector<std::string>> rows = mapRows();
    ASSERT_GT(targets.size(), 5u);
    ASSERT_FALSE(rows.empty()) << "README.md has no table under '## The code'";

    for (const auto& [name, sources] : targets) {
        const auto row = rows.find(name);
        if (row == rows.end()) {
            ADD_FAILURE() << "the README's map lacks " << name;
            continue;
        }
        for (const std::string& path : sources) {
            bool placed = false;
            for (const std::string& dir : row->second)
                placed = placed || path.rfind(dir, 0) == 0;
            EXPECT_TRUE(placed) << name << "'s " << path << " lies outside the map's "
                                << ::testing::PrintToString(row->second);
        }
    }
    for (const auto& row : rows)
        EXPECT_TRUE(targets.count(row.first))
            << "the README's map names " << row.first << ", which CMake does not build";
}

}  // namespace
