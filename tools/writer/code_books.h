#pragma once

// The encoder's view of the Huffman code tables: for each symbol its code word, and a way to
// draw symbols as often as a real encoder would emit them under that code (probability
// 2^-length). Built from the decoder's own listing, so the writer and the decoder can never
// disagree about a code.

#include <cstdint>
#include <vector>

#include "tools/writer/bit_writer.h"

namespace qvawriter {

struct CodeBook {
    uint32_t count = 0;
    int32_t offset = 0;  // value = symbol index - offset
    uint32_t maxLength = 0;
    uint32_t code[64] = {};  // right-justified
    uint32_t length[64] = {};
    // Indexed by maxLength random bits: the symbol whose code those bits begin with.
    std::vector<uint8_t> symbolOfPrefix;

    bool has(int32_t value) const {
        return value + offset >= 0 && value + offset < static_cast<int32_t>(count);
    }
    // The caller has checked has(value).
    void write(BitWriter& out, int32_t value) const {
        const auto i = static_cast<uint32_t>(value + offset);
        out.writeBits(code[i], length[i]);
    }
    uint32_t lengthOf(int32_t value) const { return length[value + offset]; }
    // A value with probability 2^-length, from the low maxLength bits of `randomBits`.
    int32_t draw(uint32_t randomBits) const {
        return static_cast<int32_t>(symbolOfPrefix[randomBits & ((1u << maxLength) - 1)]) - offset;
    }
};

// The table the decoder lists under `name` ("v7ScfDelta", "v7Quant3 set B", "v6RegionA", ...);
// null for an unknown name.
const CodeBook* findCodeBook(const char* name);

struct CodeBooksV7 {
    const CodeBook* resolutionDelta;
    const CodeBook* scfSelect;
    const CodeBook* scfDelta;
    // [codebook bit][resolution 1 to 7]; index 0 is null.
    const CodeBook* quant[2][8];
};
const CodeBooksV7& codeBooksV7();

}  // namespace qvawriter
