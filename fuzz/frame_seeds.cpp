// Writes seed inputs for fuzz_frames into the directory given: every base stream untouched,
// with bytes changed at the first frame and in the middle, and cut short.

#include <cstdio>
#include <string>
#include <vector>

#include "fuzz/frame_bases.h"

namespace {

void putLe32(std::vector<uint8_t>& out, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A record that writes `count` bytes of `file` from `offset`, the last one changed by `flip`.
void addRecord(std::vector<uint8_t>& in, const std::vector<uint8_t>& file, uint32_t offset,
               uint8_t count, uint8_t flip) {
    // Least significant byte first, the order readLe32 takes the offset back in.
    putLe32(in, offset);
    in.push_back(count);
    // Copying stops at the file's end, just as applyInput's does, so a clipped record still leaves
    // the next one aligned. The flip lands on byte count - 1 and is lost if that byte is clipped.
    for (uint32_t i = 0; i < count && offset + i < file.size(); ++i) {
        in.push_back(static_cast<uint8_t>(file[offset + i] ^ (i + 1 == count ? flip : 0)));
    }
}

bool save(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose runs even after a short write, so the handle is released, and its own result catches
    // buffered bytes that could not be flushed.
    return fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: frame_seeds DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    int written = 0;
    for (int b = 0; b < frame_bases::kBaseCount; ++b) {
        const std::vector<uint8_t>& file = frame_bases::base(b);
        const uint32_t size = static_cast<uint32_t>(file.size());
        // Base 3 starts 30 bytes later for its tag, a ten-byte ID3v2 header and a 20-byte body,
        // which gives 54.
        const uint32_t firstFrame = b == 1 ? 8 : b == 2 ? 4 : b == 3 ? 24 + 30 : 24;
        for (uint8_t period : {0, 2}) {
            // The shift binds before the or: base 3 with period index 2 gives 3 | 8 = 11, which
            // settingsFor reads as 500 ms with the default filters.
            const uint8_t selector = static_cast<uint8_t>(b | period << 2);
            std::vector<std::vector<uint8_t>> inputs(5, std::vector<uint8_t>{selector});
            addRecord(inputs[1], file, firstFrame, 4, 0x01);
            addRecord(inputs[2], file, size / 2, 2, 0x80);
            addRecord(inputs[2], file, size / 2 + 40, 1, 0x10);
            inputs[3][0] |= 0x10;
            // applyInput takes this modulo size + 1, so size - 7 stays as it is and drops the last
            // seven bytes.
            putLe32(inputs[3], size - 7);
            inputs[4][0] |= 0x10;
            // In base 3 this cut falls one byte past the tag, before the first frame.
            putLe32(inputs[4], 31);
            for (size_t i = 0; i < inputs.size(); ++i) {
                const std::string name = dir + "/frames-" + std::to_string(b) + "-" +
                                         std::to_string(period) + "-" + std::to_string(i);
                if (!save(name, inputs[i])) {
                    fprintf(stderr, "frame_seeds: cannot write %s\n", name.c_str());
                    return 1;
                }
                ++written;
            }
        }
    }
    printf("frame_seeds: %d seeds in %s\n", written, dir.c_str());
    return 0;
}
