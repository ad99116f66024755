#pragma once

#include <cassert>
#include <cstdint>

#include "decoder/count_tables.h"

// The reader of a frame's short weighted runs (the scale-factor patterns of version 7): a 64-bit
// bit cache over the frame's words.
//
//   cache: | next `available` bits, first bit at bit 63 | zeros |
//
// The next word is offered at every third lookup, without a branch: it joins when it fits
// whole, so that the cache holds at least 32 bits, enough for three lookups. The offered word is
// read either way, so the reader reads up to two words past the one that holds its position
// (what kMaxFrameWords allows for).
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
    const uint32_t* words_ = nullptr;
    uint64_t cache_ = 0;
    uint64_t available_ = 0;
    uint64_t nextWord_ = 0;
    uint64_t startBit_ = 0;
};
