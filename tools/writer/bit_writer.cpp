/*
 * Joins bit strings and turns the 32-bit words into bytes. Joining copies whole words when the
 * target ends on a word boundary and shifts them in through writeBits otherwise.
 */
#include "tools/writer/bit_writer.h"

void BitWriter::append(const BitWriter& other) {
    appendPrefix(other, other.bits_);
}

void BitWriter::appendPrefix(const BitWriter& other, uint64_t n) {
    // A larger n means all of other, which keeps the word reads below in range.
    if (n > other.bits_) n = other.bits_;
    const size_t whole = static_cast<size_t>(n / 32);
    if (bits_ % 32 == 0) {
        // Word-aligned: copy straight across.
        words_.insert(words_.end(), other.words_.begin(), other.words_.begin() + whole);
        bits_ += uint64_t{whole} * 32;
    } else {
        for (size_t i = 0; i < whole; ++i)
            writeBits(other.words_[i], 32);
    }
    const uint32_t rest = static_cast<uint32_t>(n % 32);
    // For n = 40 one whole word is copied and rest is 8: the top 8 bits of the next word, moved
    // down by 24 because writeBits takes low bits.
    if (rest != 0) writeBits(other.words_[whole] >> (32 - rest), rest);
}

std::vector<uint8_t> BitWriter::bytes() const {
    std::vector<uint8_t> out;
    appendBytesTo(out);
    return out;
}

void BitWriter::appendBytesTo(std::vector<uint8_t>& out) const {
    const size_t start = out.size();
    out.resize(start + words_.size() * 4);
    uint8_t* p = out.data() + start;
    for (uint32_t w : words_) {
        p[0] = static_cast<uint8_t>(w);
        p[1] = static_cast<uint8_t>(w >> 8);
        p[2] = static_cast<uint8_t>(w >> 16);
        p[3] = static_cast<uint8_t>(w >> 24);
        p += 4;
    }
}
