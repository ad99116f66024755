#pragma once

#include <cstdint>

#include "decoder/count_tables.h"

// The counting parse's reader: a 64-bit bit cache over the frame's words, which takes the next
// word whenever fewer bits are left than a read needs.
//
//   cache: | next `available` bits, first bit at bit 63 | zeros |
//
// It reads a word only once the cache holds fewer than 32 bits, so it never reads more than
// one word past the one that holds the last bit it handed out (what kMaxFrameWords allows for).
class CountReader {
  public:
    CountReader(const uint32_t* words, uint32_t bit)
        : words_(words),
          cache_(uint64_t{words[0]} << 32 << bit),
          available_(32 - bit),
          nextWord_(1),
          startBit_(bit) {}

    // Bits handed out since construction.
    uint32_t bitsRead() const { return nextWord_ * 32 - available_ - startBit_; }

    // The next n bits (1 to 32), first bit most significant.
    uint32_t readBits(uint32_t n) {
        need(n);
        const auto value = static_cast<uint32_t>(cache_ >> (64 - n));
        drop(n);
        return value;
    }

    // Moves on by n bits, any number.
    void skipBits(uint32_t n) {
        if (n <= available_) {
            drop(n);
            return;
        }
        const uint32_t position = nextWord_ * 32 - available_ + n;
        const uint32_t bit = position % 32;
        nextWord_ = position / 32;
        cache_ = uint64_t{words_[nextWord_]} << 32 << bit;
        available_ = 32 - bit;
        ++nextWord_;
    }

    // One symbol whose value steers the parse.
    int32_t decodeValue(const ValueTable& table) {
        need(ValueTable::kIndexBits);
        const uint16_t entry = table.entries[index<ValueTable::kIndexBits>()];
        const uint32_t length = ValueTable::length(entry);
        if (length == 0) [[unlikely]] {
            const HuffmanEntry& symbol = scanLong(table.prepared);
            drop(symbol.length);
            return symbol.value;
        }
        drop(length);
        return ValueTable::value(entry);
    }

    // Moves past `count` (1 or more) symbols of one table.
    void skipSymbols(const CountTable& table, uint32_t count) {
        for (;;) {
            need(CountTable::kIndexBits);
            const uint32_t entry = table.entries[index<CountTable::kIndexBits>()];
            const uint32_t held = CountTable::held(entry);
            if (held >= count) {
                drop(CountTable::firstBits(entry, count));
                return;
            }
            if (held == 0) [[unlikely]] {
                skipLongSymbol(table);
                if (--count == 0) return;
                continue;
            }
            drop(CountTable::totalBits(entry));
            count -= held;
        }
    }

  private:
    void need(uint32_t n) {
        if (available_ < n) {
            cache_ |= uint64_t{words_[nextWord_]} << (32 - available_);
            ++nextWord_;
            available_ += 32;
        }
    }
    // n below 64.
    void drop(uint32_t n) {
        cache_ <<= n;
        available_ -= n;
    }
    template <uint32_t kBits>
    uint32_t index() const {
        return static_cast<uint32_t>(cache_ >> (64 - kBits));
    }

    // The reference's search over the next 32 bits, for codes longer than an index.
    const HuffmanEntry& scanLong(const HuffmanEntry* prepared) {
        need(32);
        return scanTable(prepared, static_cast<uint32_t>(cache_ >> 32));
    }
    void skipLongSymbol(const CountTable& table) {
        const HuffmanEntry& symbol = scanLong(table.prepared);
        drop(symbol.length);
        if (table.escapeBits != 0 && symbol.value == table.escapeValue) skipBits(table.escapeBits);
    }

    const uint32_t* words_;
    uint64_t cache_;
    uint32_t available_;
    uint32_t nextWord_;
    uint32_t startBit_;
};
