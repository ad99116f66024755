#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Appends fields in the frame stream's bit order: 32-bit little-endian words, each filled
// from its most significant bit down. Fields go in whole (at most two word operations per
// call), so writing hundreds of megabytes stays cheap.
class BitWriter {
  public:
    // The low n bits of value (n 0 to 32), first bit most significant; higher bits are ignored.
    void writeBits(uint32_t value, uint32_t n) {
        if (n == 0) return;
        if (n < 32) value &= (uint32_t{1} << n) - 1;
        const uint32_t position = static_cast<uint32_t>(bits_ % 32);
        bits_ += n;
        if (position == 0) {
            words_.push_back(value << (32 - n));  // WATCHOUT: n = 32 shifts by 0, fine
            return;
        }
        const uint32_t free = 32 - position;
        if (n <= free) {
            words_.back() |= value << (free - n);
            return;
        }
        const uint32_t spill = n - free;  // 1 to 31 bits that open the next word
        words_.back() |= value >> spill;
        words_.push_back(value << (32 - spill));
    }
    // Everything `other` holds, bit for bit, after what this writer holds.
    void append(const BitWriter& other);
    // The first `n` bits of `other` (n no more than other.bitCount()).
    void appendPrefix(const BitWriter& other, uint64_t n);
    void reserveBits(uint64_t n) { words_.reserve(static_cast<size_t>((n + 31) / 32)); }
    void clear() {
        words_.clear();
        bits_ = 0;
    }

    uint64_t bitCount() const { return bits_; }
    // The words so far; bits after bitCount() in the last word are zero.
    const std::vector<uint32_t>& words() const { return words_; }
    // The bytes so far, the last word padded with zero bits.
    std::vector<uint8_t> bytes() const;
    // The same bytes, added to the end of `out`.
    void appendBytesTo(std::vector<uint8_t>& out) const;

  private:
    std::vector<uint32_t> words_;
    uint64_t bits_ = 0;
};
