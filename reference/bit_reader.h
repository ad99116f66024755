#pragma once

#include <cassert>
#include <cstdint>

#include "decoder/code_tables.h"
#include "stream/byte_stream.h"

// Reads the frame stream: 32-bit little-endian words, each taken from its most significant
// bit down. The words live in a ring of two halves; between frames the half the reader has
// left is reloaded with the next 8192 words, so at the start of every frame the reader has at
// least 8192 words of stream ahead of it:
//
//   words 0 .. 8191              words 8192 .. 16383
//   +---------------------------+---------------------------+
//   | half 0                    | half 1                    |
//   +---------------------------+---------------------------+
//          ^ reader in half 0      half 1: the 8192 words that follow
//
// Bytes that no read filled (past the end of the file) read as zero.
class BitReader {
  public:
    static constexpr uint32_t kRingWords = 16384;
    static constexpr uint32_t kHalfWords = kRingWords / 2;
    static constexpr uint32_t kHalfBytes = kHalfWords * 4;

    // Position fields to 0; the ring is left as it is.
    void resetBitReader() { currentWord_ = bitPosition_ = wordIndex_ = wordsConsumed_ = 0; }

    // Loads both halves from the stream's current position and starts reading at bit
    // `startBit` of the first word. wordsConsumed is left unchanged.
    void fill(ByteStream& stream, uint32_t startBit);

    // Reloads the half that holds oldWordIndex when the reader has moved on to the other half.
    void refill(ByteStream& stream, uint32_t oldWordIndex);

    // The next n bits (0 to 32), first bit most significant.
    uint32_t readBits(uint32_t n) {
        assert(n <= 32);
        const uint32_t p = bitPosition_ + n;
        if (p < 32) {
            bitPosition_ = p;
            // WATCHOUT: n = 0 at bit 0 would shift by 32.
            return n == 0 ? 0 : (currentWord_ >> (32 - p)) & lowBitMask[n];
        }
        const uint32_t old = currentWord_;
        advanceWord();
        const uint32_t k = p - 32;
        bitPosition_ = k;
        if (k == 0) return old & lowBitMask[n];
        return ((old << k) | (currentWord_ >> (32 - k))) & lowBitMask[n];
    }

    // Bits handed out since the last reset, the starting bit offset included; wraps after
    // 512 MiB, and only differences are meaningful.
    uint32_t bitsConsumed() const { return bitPosition_ + 32 * wordsConsumed_; }
    // The same count without the wrap.
    uint64_t bitsConsumed64() const { return uint64_t{wordsConsumed_} * 32 + bitPosition_; }

    // Windowed Huffman decodes over a prepared table. Each sees at least 14, 10 or 5 bits of
    // the stream; a table may only be read by a decoder whose window covers its longest code.
    int32_t decodeSymbol14(const HuffmanEntry* table) { return decode<18>(table).value; }
    int32_t decodeSymbol10(const HuffmanEntry* table) { return decode<22>(table).value; }
    int32_t decodeSymbol5(const HuffmanEntry* table) { return decode<27>(table).value; }
    // Splits a bundle symbol: the upper bits are the sharing pattern, the lowest the flag.
    void decodeScfBundle(const HuffmanEntry* table, int32_t& selectOut, int32_t& flagOut) {
        const int32_t value = decode<26>(table).value;
        selectOut = value >> 1;
        flagOut = value & 1;
    }

    // A read-only view of the position.
    uint32_t currentWord() const { return currentWord_; }
    uint32_t bitPosition() const { return bitPosition_; }
    uint32_t wordIndex() const { return wordIndex_; }
    uint32_t wordsConsumed() const { return wordsConsumed_; }
    const uint32_t* ring() const { return ringBuffer_; }

    static constexpr uint32_t lowBitMask[33] = {
        0x00000000, 0x00000001, 0x00000003, 0x00000007, 0x0000000F, 0x0000001F, 0x0000003F,
        0x0000007F, 0x000000FF, 0x000001FF, 0x000003FF, 0x000007FF, 0x00000FFF, 0x00001FFF,
        0x00003FFF, 0x00007FFF, 0x0000FFFF, 0x0001FFFF, 0x0003FFFF, 0x0007FFFF, 0x000FFFFF,
        0x001FFFFF, 0x003FFFFF, 0x007FFFFF, 0x00FFFFFF, 0x01FFFFFF, 0x03FFFFFF, 0x07FFFFFF,
        0x0FFFFFFF, 0x1FFFFFFF, 0x3FFFFFFF, 0x7FFFFFFF, 0xFFFFFFFF};

  private:
    void advanceWord() {
        wordIndex_ = (wordIndex_ + 1) % kRingWords;
        currentWord_ = ringBuffer_[wordIndex_];
        ++wordsConsumed_;
    }

    // T: the next word is joined into the window only when bitPosition > T.
    template <uint32_t T>
    const HuffmanEntry& decode(const HuffmanEntry* table) {
        uint32_t window = currentWord_ << bitPosition_;
        if (bitPosition_ > T) {
            window |= ringBuffer_[(wordIndex_ + 1) % kRingWords] >> (32 - bitPosition_);
        }
        const HuffmanEntry* entry = table;
        while (entry->code > window)
            ++entry;  // the final all-zero code ends every scan
        bitPosition_ += entry->length;
        if (bitPosition_ >= 32) {
            bitPosition_ -= 32;
            advanceWord();
        }
        return *entry;
    }

    // Reads `bytes` into the ring at `firstWord` and zeroes what the stream did not deliver.
    void load(ByteStream& stream, uint32_t firstWord, uint32_t bytes);

    uint32_t ringBuffer_[kRingWords] = {};
    uint32_t currentWord_ = 0;
    uint32_t bitPosition_ = 0;
    uint32_t wordIndex_ = 0;
    uint32_t wordsConsumed_ = 0;
};
