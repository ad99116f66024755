#pragma once

#include <cassert>
#include <cstdint>

#include "decoder/count_tables.h"

// The counting parse's reader: a 64-bit bit cache over the frame's words.
//
//   cache: | next `available` bits, first bit at bit 63 | zeros |
//
// Single fields and symbols take the next word whenever fewer bits are left than they need.
// Runs of symbols instead offer the next word at every third lookup, without a branch: it joins
// when it fits whole, so that the cache holds at least 32 bits, enough for three lookups. The
// offered word is read either way, so the reader reads up to two words past the one that holds
// its position (what kMaxFrameWords allows for).
class CountReader {
  public:
    CountReader() = default;
    CountReader(const uint32_t* words, uint32_t bit)
        : words_(words),
          cache_(uint64_t{words[0]} << 32 << bit),
          available_(32 - bit),
          nextWord_(1),
          startBit_(bit) {
        assert(bit < 32);
    }

    // Bits handed out since construction.
    uint32_t bitsRead() const {
        return static_cast<uint32_t>(nextWord_ * 32 - available_ - startBit_);
    }

    // The next n bits (1 to 32), first bit most significant.
    uint32_t readBits(uint32_t n) {
        assert(n >= 1 && n <= 32);
        need(n);
        return readBitsInCache(n);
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
        return decodeValueInCache(table);
    }

    // Moves past `count` (1 or more) symbols of one table.
    void skipSymbols(const CountTable& table, uint32_t count) {
        static_assert(3 * CountTable::kIndexBits <= 32, "three lookups per top-up");
        const uint32_t* const entries = table.entries;
        // Copies the compiler keeps in registers across the loop.
        uint64_t cache = cache_;
        uint64_t available = available_;
        uint64_t next = nextWord_;
        uint32_t entry = 0;
        for (;;) {
            // OPT: one top-up serves three lookups, and the only branch of a lookup is whether
            // it ends the run (or holds no whole symbol).
            topUp(cache, available, next);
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

    // Up to three lookups of a run with `count` (1 or more) symbols left; true when the run is
    // over.
    bool advanceRun(const CountTable& table, uint32_t& count) {
        const uint32_t* const entries = table.entries;
        // Copies the compiler keeps in registers, written back once.
        uint64_t cache = cache_;
        uint64_t available = available_;
        uint64_t next = nextWord_;
        uint32_t left = count;
        uint32_t entry = 0;
        topUp(cache, available, next);
#pragma GCC unroll 3
        for (int i = 0; i < 3; ++i) {
            entry = entries[index<CountTable::kIndexBits>(cache)];
            if (CountTable::held(entry) - 1 >= left - 1) goto last;
            left -= CountTable::held(entry);
            cache <<= entry & 63;
            available -= CountTable::totalBits(entry);
        }
        cache_ = cache;
        available_ = available;
        nextWord_ = next;
        count = left;
        return false;
    last:
        cache_ = cache;
        available_ = available;
        nextWord_ = next;
        if (CountTable::held(entry) != 0) [[likely]] {
            drop(CountTable::firstBits(entry, left));
            count = 0;
            return true;
        }
        skipLongSymbol(table);
        count = left - 1;
        return count == 0;
    }

    // Moves past `count` (1 or more) symbols of one table and returns the sum of their weights.
    uint32_t skipWeighted(const WeightedTable& table, uint32_t count) {
        const uint64_t* const entries = table.entries;
        uint64_t cache = cache_;
        uint64_t available = available_;
        uint64_t next = nextWord_;
        uint64_t entry = 0;
        uint32_t weight = 0;
        for (;;) {
            topUp(cache, available, next);
            for (int i = 0; i < 3; ++i) {
                entry = entries[index<WeightedTable::kIndexBits>(cache)];
                const auto counts = static_cast<uint32_t>(entry);
                if (CountTable::held(counts) - 1 >= count - 1) goto last;
                count -= CountTable::held(counts);
                weight += WeightedTable::firstWeight(entry, CountTable::held(counts));
                cache <<= counts & 63;
                available -= CountTable::totalBits(counts);
            }
        }
    last:
        cache_ = cache;
        available_ = available;
        nextWord_ = next;
        const auto counts = static_cast<uint32_t>(entry);
        if (CountTable::held(counts) != 0) [[likely]] {
            drop(CountTable::firstBits(counts, count));
            return weight + WeightedTable::firstWeight(entry, count);
        }
        weight += table.weightOf[takeLong(table.prepared).value];
        return count > 1 ? weight + skipWeighted(table, count - 1) : weight;
    }

    // The next word joins the cache when it fits whole, so that it holds at least 32 bits:
    // room for reads of that many bits without a check.
    void topUp() {
        topUp(cache_, available_, nextWord_);
    }
    // The next n bits (1 to 32), the cache holding them.
    uint32_t readBitsInCache(uint32_t n) {
        const auto value = static_cast<uint32_t>(cache_ >> (64 - n));
        drop(n);
        return value;
    }
    // One symbol whose value steers the parse, the cache holding its index bits.
    int32_t decodeValueInCache(const ValueTable& table) {
        const uint16_t entry = table.entries[index<ValueTable::kIndexBits>(cache_)];
        const uint32_t length = ValueTable::length(entry);
        if (length == 0) [[unlikely]] {
            return takeLong(table.prepared).value;
        }
        drop(length);
        return ValueTable::value(entry);
    }

    // Moves past `pairs` symbols of `first` and `second` by turns (pairs even).
    void skipAlternating(const CountTable& first, const CountTable& second, uint32_t pairs) {
        // Four symbols per top-up: the fourth lookup's index may reach past the bits in the
        // cache, but its first code, all that is taken of it, lies within them.
        constexpr uint32_t kShortCode = 32 / 4;
        if (first.longestCode > kShortCode || second.longestCode > kShortCode) [[unlikely]] {
            for (uint32_t i = 0; i < pairs; ++i) {
                skipSymbols(first, 1);
                skipSymbols(second, 1);
            }
            return;
        }
        uint64_t cache = cache_;
        uint64_t available = available_;
        uint64_t next = nextWord_;
        const auto one = [&](const uint32_t* entries) {
            const uint32_t bits =
                CountTable::firstBits(entries[index<CountTable::kIndexBits>(cache)], 1);
            cache <<= bits;
            available -= bits;
        };
        for (uint32_t i = 0; i < pairs; i += 2) {
            topUp(cache, available, next);
            one(first.entries);
            one(second.entries);
            one(first.entries);
            one(second.entries);
        }
        cache_ = cache;
        available_ = available;
        nextWord_ = next;
    }

  private:
    // The next word joins the cache when it fits whole: at least 32 bits afterwards.
    void topUp(uint64_t& cache, uint64_t& available, uint64_t& next) const {
        const uint64_t word = words_[next];
        const uint64_t fits = available <= 32 ? 1 : 0;
        cache |= ((word << 32) >> (available & 63)) & (0 - fits);
        next += fits;
        available += 32 * fits;
    }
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

    // Moves past a code longer than an index, found by the reference's search over the next
    // 32 bits.
    const HuffmanEntry& takeLong(const HuffmanEntry* prepared) {
        need(32);
        const HuffmanEntry& symbol = scanTable(prepared, static_cast<uint32_t>(cache_ >> 32));
        drop(symbol.length);
        return symbol;
    }
    void skipLongSymbol(const CountTable& table) {
        const HuffmanEntry& symbol = takeLong(table.prepared);
        if (table.escapeBits != 0 && symbol.value == table.escapeValue) skipBits(table.escapeBits);
    }

    const uint32_t* words_ = nullptr;
    uint64_t cache_ = 0;
    uint64_t available_ = 0;
    uint64_t nextWord_ = 0;
    uint64_t startBit_ = 0;
};
