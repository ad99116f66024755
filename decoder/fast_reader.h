#pragma once

#include <cstdint>
#include <cstring>

#include "decoder/bit_reader.h"
#include "decoder/lookup_tables.h"

// The frame parsers' second reader: the same fields and symbols as BitReader, read from the
// same ring through a 64-bit bit cache and decoded by direct lookup. It starts at the
// BitReader's position and hands the bits it read back with finish(), so everything outside
// a frame (counts, wordIndex, refills) stays with the BitReader.
//
//   bits: | next `available` bits of the stream, first bit at bit 63 | zeros |
//
// Whole ring words join the cache at its low end whenever fewer bits are left than the next
// read needs; one join always suffices, as no read takes more than 32 bits. Runs of symbols
// instead join a word, without a branch, whenever it fits whole: the 32 bits or more that
// leaves serve three lookups. Word indices wrap with the ring, so the reader never touches
// memory outside it. Within a frame the ring does not change, so reading a word early gives
// what the BitReader would see when it got there.
class FastBitReader {
  public:
    explicit FastBitReader(BitReader& reader)
        : reader_(reader),
          ring_(reader.ring()),
          // The first word is the BitReader's currentWord, which a fill has copied from the ring.
          cache_{uint64_t{reader.currentWord()} << 32 << reader.bitPosition(),
                 32 - reader.bitPosition(), reader.wordIndex() + uint64_t{1}},
          start_(uint64_t{reader.wordIndex()} * 32 + reader.bitPosition()) {}
    FastBitReader(const FastBitReader&) = delete;
    FastBitReader& operator=(const FastBitReader&) = delete;

    // Bits read since construction.
    uint32_t bitsRead() const {
        return static_cast<uint32_t>(cache_.nextWord * 32 - cache_.available - start_);
    }
    // Moves the BitReader on by the bits read.
    void finish() { reader_.skipBits(bitsRead()); }

    // The next n bits (0 to 32), first bit most significant.
    uint32_t readBits(uint32_t n) {
        cache_.need(ring_, n);
        // Two shifts keep n = 0 defined (a shift by 64 is not).
        const auto value = static_cast<uint32_t>((cache_.bits >> (63 - n)) >> 1);
        cache_.drop(n);
        return value;
    }

    // Every table is looked up by the same index bits, whichever window the reference reads it
    // with; only codes longer than those take the second step.
    int32_t decodeSymbol14(const FastTable* table) { return cache_.decodeOne(ring_, table); }
    int32_t decodeSymbol10(const FastTable* table) { return cache_.decodeOne(ring_, table); }
    int32_t decodeSymbol5(const FastTable* table) { return cache_.decodeOne(ring_, table); }
    void decodeScfBundle(const FastTable* table, int32_t& selectOut, int32_t& flagOut) {
        const int32_t value = cache_.decodeOne(ring_, table);
        selectOut = value >> 1;
        flagOut = value & 1;
    }

    // `count` (1 to 36) symbols of one table into out[0 .. count-1], up to three per lookup.
    void decodeRun(const FastTable* table, int32_t* out, int count) {
        // Every lookup stores the three values its entry has room for; the slack takes what
        // lies past count.
        int32_t values[kMaxRun + FastTable::kMaxHeld];
        // A copy the compiler keeps in registers; it would not keep the member there across
        // the stores.
        Cache c = cache_;
        Cache before = c;
        int i = 0;
        int start = 0;
        // OPT: one top-up serves three lookups, and every lookup takes all it holds, so there is
        // no branch between one lookup and the next but the loop's end; the last lookup, which
        // may take more than wanted, is redone below symbol by symbol.
        for (;;) {
            c.topUp(ring_);
            before = c;
            start = i;
            i = c.lookupAll(ring_, table, values, i);
            if (i >= count) break;
            before = c;
            start = i;
            i = c.lookupAll(ring_, table, values, i);
            if (i >= count) break;
            before = c;
            start = i;
            i = c.lookupAll(ring_, table, values, i);
            if (i >= count) break;
        }
        if (i > count) {
            c = before;
            for (int k = start; k < count; ++k)
                c.decodeOne(ring_, table);
        }
        cache_ = c;
        std::memcpy(out, values, sizeof(int32_t) * static_cast<size_t>(count));
    }

  private:
    // The bit cache and its primitives. 64-bit fields throughout: they cannot alias the
    // parsers' 32-bit per-band stores.
    struct Cache {
        uint64_t bits;
        uint64_t available;
        uint64_t nextWord;

        void need(const uint32_t* ring, uint64_t n) {
            if (available < n) {
                bits |= uint64_t{ring[nextWord % BitReader::kRingWords]} << (32 - available);
                ++nextWord;
                available += 32;
            }
        }
        // At least 32 bits afterwards: the next word joins when it fits whole.
        void topUp(const uint32_t* ring) {
            const uint64_t word = ring[nextWord % BitReader::kRingWords];
            const uint64_t fits = available <= 32 ? 1 : 0;
            // A full cache (64 bits) would shift by 64; the word is masked away then anyway.
            bits |= ((word << 32) >> (available & 63)) & (0 - fits);
            nextWord += fits;
            available += 32 * fits;
        }
        // All the symbols of one lookup into out[i ..], which has room for three; needs the
        // index bits, or 14 for a long code. Returns the index after what it took.
        int lookupAll(const uint32_t* ring, const FastTable* table, int32_t* out, int i) {
            const uint32_t run = table->runs[index()];
            const uint32_t held = FastTable::held(run);
            if (held == 0) [[unlikely]] {
                // A long code may take more than the share of the 32 bits left to it: top up
                // for the lookups that follow.
                out[i] = decodeOne(ring, table);
                topUp(ring);
                return i + 1;
            }
            out[i] = FastTable::value(run, 0);
            out[i + 1] = FastTable::value(run, 1);
            out[i + 2] = FastTable::value(run, 2);
            drop(FastTable::heldLength(run));
            return i + static_cast<int>(held);
        }
        void drop(uint64_t n) {
            bits <<= n;
            available -= n;
        }
        uint32_t index() const {
            return static_cast<uint32_t>(bits >> (64 - FastTable::kIndexBits));
        }
        int32_t decodeOne(const uint32_t* ring, const FastTable* table) {
            need(ring, 14);  // the longest code of any table
            uint16_t single = table->singles[index()];
            if (FastTable::length(single) == 0) [[unlikely]] {
                // A code longer than the index: the bits after it pick the symbol.
                const auto low = static_cast<uint32_t>(
                    (bits >> (64 - FastTable::kIndexBits - FastTable::kSecondaryBits)) &
                    ((1u << FastTable::kSecondaryBits) - 1));
                single = table->secondary[static_cast<uint32_t>(FastTable::value(single)) + low];
            }
            drop(FastTable::length(single));
            return FastTable::value(single);
        }
    };

    static constexpr int kMaxRun = 36;

    BitReader& reader_;
    const uint32_t* const ring_;
    Cache cache_;
    const uint64_t start_;
};
