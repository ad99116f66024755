#pragma once

#include <cstdint>

#include "decoder/bit_reader.h"
#include "decoder/lookup_tables.h"

// The frame parsers' second reader: the same fields and symbols as BitReader, read from the
// same ring through a 64-bit bit cache and decoded by direct lookup. It starts at the
// BitReader's position and hands the bits it read back with finish(), so everything outside
// a frame (counts, wordIndex, refills) stays with the BitReader.
//
//   cache_: | next available_ bits of the stream, first bit at bit 63 | zeros |
//
// Whole ring words join the cache at its low end whenever fewer bits are left than the next
// read needs; one join always suffices, as no read takes more than 32 bits. Word indices wrap
// with the ring, so the reader never touches memory outside it. Within a frame the ring does
// not change, so reading a word early gives what the BitReader would see when it got there.
class FastBitReader {
  public:
    explicit FastBitReader(BitReader& reader)
        : reader_(reader),
          ring_(reader.ring()),
          // The first word is the BitReader's currentWord, which a fill has copied from the ring.
          cache_(uint64_t{reader.currentWord()} << 32 << reader.bitPosition()),
          available_(32 - reader.bitPosition()),
          nextWord_(reader.wordIndex() + 1),
          start_(uint64_t{reader.wordIndex()} * 32 + reader.bitPosition()) {}
    FastBitReader(const FastBitReader&) = delete;
    FastBitReader& operator=(const FastBitReader&) = delete;

    // Bits read since construction.
    uint32_t bitsRead() const {
        return static_cast<uint32_t>(nextWord_ * 32 - available_ - start_);
    }
    // Moves the BitReader on by the bits read.
    void finish() { reader_.skipBits(bitsRead()); }

    // The next n bits (0 to 32), first bit most significant.
    uint32_t readBits(uint32_t n) {
        need(n);
        // Two shifts keep n = 0 defined (a shift by 64 is not).
        const auto value = static_cast<uint32_t>((cache_ >> (63 - n)) >> 1);
        drop(n);
        return value;
    }

    int32_t decodeSymbol14(const FastTable* table) {
        need(14);
        int32_t entry = table->primary[cache_ >> (64 - FastTable::kPrimaryBits)];
        if ((entry & 15) == 0) [[unlikely]] {
            const auto low = static_cast<uint32_t>(
                (cache_ >> (64 - FastTable::kPrimaryBits - FastTable::kSecondaryBits)) & 15);
            entry = table->secondary[(entry >> 4) + low];
        }
        return take(entry);
    }
    int32_t decodeSymbol10(const FastTable* table) {
        need(10);
        return take(table->primary[cache_ >> 54]);
    }
    int32_t decodeSymbol5(const FastTable* table) {
        need(5);
        return take(table->primary[cache_ >> 59]);
    }
    void decodeScfBundle(const FastTable* table, int32_t& selectOut, int32_t& flagOut) {
        need(6);
        const int32_t value = take(table->primary[cache_ >> 58]);
        selectOut = value >> 1;
        flagOut = value & 1;
    }

  private:
    void need(uint64_t bits) {
        if (available_ < bits) {
            cache_ |= uint64_t{ring_[nextWord_ % BitReader::kRingWords]} << (32 - available_);
            ++nextWord_;
            available_ += 32;
        }
    }
    void drop(uint64_t bits) {
        cache_ <<= bits;
        available_ -= bits;
    }
    int32_t take(int32_t entry) {
        drop(static_cast<uint64_t>(entry & 15));
        return entry >> 4;
    }

    // 64-bit counters throughout: they cannot alias the parsers' 32-bit per-band stores,
    // so the compiler keeps them in registers across a band's samples.
    BitReader& reader_;
    const uint32_t* const ring_;
    uint64_t cache_;
    uint64_t available_;
    uint64_t nextWord_;
    const uint64_t start_;
};
