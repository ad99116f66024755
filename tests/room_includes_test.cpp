// The rooms stack, bottom to top, and a file includes only its own room or rooms below it;
// the reference decoder is for tests, so no room of the tool includes it.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

// Bottom to top.
const std::vector<std::string> kRooms = {"format/",     "stream/",       "decoder/",
                                         "reference/",  "app/settings/", "app/output/",
                                         "app/report/", "app/run/",      "app/cli/"};

// The room's place in the stack, or -1 for a path in no room (the standard library, tests).
int roomOf(const std::string& path) {
    for (size_t i = 0; i < kRooms.size(); ++i)
        if (path.rfind(kRooms[i], 0) == 0) return static_cast<int>(i);
    return -1;
}

TEST(RoomIncludes, NoIncludeRunsUpward) {
    namespace fs = std::filesystem;
    const fs::path root = QVABITS_SOURCE_DIR;
    const int reference = roomOf("reference/");
    size_t files = 0;
    for (const std::string& room : kRooms) {
        const int own = roomOf(room);
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root / room)) {
            const std::string ext = entry.path().extension().string();
            if (ext != ".cpp" && ext != ".h") continue;
            ++files;
            const std::string name = fs::relative(entry.path(), root).generic_string();
            std::ifstream in(entry.path());
            for (std::string line; std::getline(in, line);) {
                if (line.rfind("#include \"", 0) != 0) continue;
                const size_t end = line.find('"', 10);
                const std::string target = line.substr(10, end - 10);
                const int to = roomOf(target);
                EXPECT_LE(to, own) << name << " includes " << target << " from a room above";
                if (own > reference) {
                    EXPECT_NE(to, reference) << name << " includes the reference decoder";
                }
            }
        }
    }
    EXPECT_GT(files, 20u) << "the rooms were not found under " << root;
}

}  // namespace
