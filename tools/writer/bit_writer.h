#pragma once

#include <cstdint>
#include <vector>

// Appends fields in the frame stream's bit order: 32-bit little-endian words, each filled
// from its most significant bit down.
class BitWriter {
public:
    void writeBits(uint32_t value, uint32_t n);
    uint64_t bitCount() const { return bits_; }
    // The bytes so far, the last word padded with zero bits.
    std::vector<uint8_t> bytes() const;

private:
    std::vector<uint32_t> words_;
    uint64_t bits_ = 0;
};
