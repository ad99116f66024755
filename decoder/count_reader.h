#pragma once

#include <cstdint>

#include "decoder/count_tables.h"

// The counting parse's reader: a 64-bit bit cache over the frame's words.
//
//   cache: | next `available` bits, first bit at bit 63 | zeros |
//
// Single fields and symbols take the next word whenever fewer bits are left than they need.
// Runs of symbols instead offer the next word at every third lookup, without a branch: it joins
// when it fits whole, so that the cache holds at least 33 bits, enough for three lookups. The
// offered word is read either way, so the reader reads up to two words past the one that holds
// its position (what kMaxFrameWords allows for).
class CountReader {
  public:
    CountReader(const uint32_t* words, uint32_t bit)
        : words_(words),
          cache_(uint64_t{words[0]} << 32 << bit),
          available_(32 - bit),
          nextWord_(1),
          startBit_(bit) {}

    // Bits handed out since construction.
    uint32_t bitsRead() const {
        return static_cast<uint32_t>(nextWord_ * 32 - available_ - startBit_);
    }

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
        const uint64_t position = nextWord_ * 32 - available_ + n;
        const uint64_t bit = position % 32;
        nextWord_ = position / 32;
        cache_ = uint64_t{words_[nextWord_]} << 32 << bit;
        available_ = 32 - bit;
        ++nextWord_;
    }

    // One symbol whose value steers the parse.
    int32_t decodeValue(const ValueTable& table) {
        need(ValueTable::kIndexBits);
        const uint16_t entry = table.entries[index<ValueTable::kIndexBits>(cache_)];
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
        static_assert(3 * CountTable::kIndexBits <= 33, "three lookups per top-up");
        const uint32_t* const entries = table.entries;
        // Copies the compiler keeps in registers across the loop.
        uint64_t cache = cache_;
        uint64_t available = available_;
        uint64_t next = nextWord_;
        uint32_t entry = 0;
        for (;;) {
            // OPT: one top-up serves three lookups, and the only branch of a lookup is whether
            // it ends the run (or holds no whole symbol).
            const uint64_t word = words_[next];
            const uint64_t fits = available <= 32 ? 1 : 0;
            cache |= ((word << 32) >> (available & 63)) & (0 - fits);
            next += fits;
            available += 32 * fits;
            entry = entries[index<CountTable::kIndexBits>(cache)];
            if (CountTable::held(entry) - 1 >= count - 1) break;
            count -= CountTable::held(entry);
            cache <<= entry & 63;
            available -= CountTable::totalBits(entry);
            entry = entries[index<CountTable::kIndexBits>(cache)];
            if (CountTable::held(entry) - 1 >= count - 1) break;
            count -= CountTable::held(entry);
            cache <<= entry & 63;
            available -= CountTable::totalBits(entry);
            entry = entries[index<CountTable::kIndexBits>(cache)];
            if (CountTable::held(entry) - 1 >= count - 1) break;
            count -= CountTable::held(entry);
            cache <<= entry & 63;
            available -= CountTable::totalBits(entry);
        }
        cache_ = cache;
        available_ = available;
        nextWord_ = next;
        if (CountTable::held(entry) != 0) [[likely]] {
            drop(CountTable::firstBits(entry, count));
            return;
        }
        // A code longer than the index, one symbol at a time, then the rest of the run.
        skipLongSymbol(table);
        if (count > 1) skipSymbols(table, count - 1);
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
    void drop(uint64_t n) {
        cache_ <<= n;
        available_ -= n;
    }
    template <uint32_t kBits>
    static uint32_t index(uint64_t cache) {
        return static_cast<uint32_t>(cache >> (64 - kBits));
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
    uint64_t available_;
    uint64_t nextWord_;
    uint64_t startBit_;
};
