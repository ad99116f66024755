/*
 * Loads the reader's ring from the byte stream, whole at the start and then one half at a time,
 * leaving the words in host byte order for the inline readers to shift.
 */
#include "reference/bit_reader.h"

#include <bit>
#include <cassert>
#include <cstring>

void BitReader::load(ByteStream& stream, uint32_t firstWord, uint32_t bytes) {
    auto* target = reinterpret_cast<uint8_t*>(ringBuffer_ + firstWord);
    uint32_t got = stream.read(target, bytes);
    if (got > bytes) got = bytes;
    std::memset(target + got, 0, bytes - got);
    if constexpr (std::endian::native == std::endian::big) {
        for (uint32_t i = 0; i < bytes / 4; ++i) {
            ringBuffer_[firstWord + i] = __builtin_bswap32(ringBuffer_[firstWord + i]);
        }
    }
}

void BitReader::fill(ByteStream& stream, uint32_t startBit) {
    assert(startBit < 32);
    load(stream, 0, kRingWords * 4);
    wordIndex_ = 0;
    currentWord_ = ringBuffer_[0];
    bitPosition_ = startBit;
}

void BitReader::refill(ByteStream& stream, uint32_t oldWordIndex) {
    // Going from word 8190 to 8195 reloads from word 0, and from 16380 to 5 reloads from 8192. Two
    // crossings would cancel out here, so a call must follow each one.
    if (((oldWordIndex ^ wordIndex_) & kHalfWords) == 0) return;  // the frame stayed in one half
    load(stream, oldWordIndex & kHalfWords, kHalfBytes);
}
