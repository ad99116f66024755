#include "tools/writer/bit_writer.h"

void BitWriter::writeBits(uint32_t value, uint32_t n) {
    for (uint32_t i = n; i-- > 0;) {
        const uint32_t bit = (value >> i) & 1;
        const uint32_t position = static_cast<uint32_t>(bits_ % 32);
        if (position == 0) words_.push_back(0);
        words_.back() |= bit << (31 - position);
        ++bits_;
    }
}

std::vector<uint8_t> BitWriter::bytes() const {
    std::vector<uint8_t> out;
    out.reserve(words_.size() * 4);
    for (uint32_t w : words_) {
        for (int b = 0; b < 4; ++b) out.push_back(static_cast<uint8_t>(w >> (8 * b)));
    }
    return out;
}
