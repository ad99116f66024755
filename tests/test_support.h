#pragma once

// Small helpers for tests of the decoder core: readers over bytes written by BitWriter,
// an exact bit oracle over those bytes, and a ByteStream double that logs its reads.

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "reference/bit_reader.h"
#include "stream/memory_byte_stream.h"
#include "tools/writer/bit_writer.h"

namespace testsupport {

// A reader whose ring was filled from `bytes`, standing at bit `startBit` of word 0.
inline std::unique_ptr<BitReader> readerOver(const std::vector<uint8_t>& bytes, uint32_t startBit) {
    MemoryByteStream stream(bytes);
    auto reader = std::make_unique<BitReader>();
    reader->fill(stream, startBit);
    return reader;
}

// The n bits (0 to 32) of the frame stream in `bytes` from bit `first` on, in stream order
// (little-endian words, most significant bit first); bits past the end are zero.
inline uint32_t streamBits(const std::vector<uint8_t>& bytes, uint64_t first, uint32_t n) {
    uint32_t value = 0;
    for (uint64_t bit = first; bit < first + n; ++bit) {
        const uint64_t byte = bit / 32 * 4 + 3 - bit % 32 / 8;
        const uint32_t b = byte < bytes.size() ? (bytes[byte] >> (7 - bit % 8)) & 1 : 0;
        value = value << 1 | b;
    }
    return value;
}

// `words` random words from `seed`.
inline BitWriter randomWords(uint64_t seed, size_t words) {
    std::mt19937_64 rng(seed);
    BitWriter out;
    out.reserveBits(uint64_t{words} * 32);
    for (size_t i = 0; i < words; ++i)
        out.writeBits(static_cast<uint32_t>(rng()), 32);
    return out;
}

// A MemoryByteStream that records the size asked for and the size delivered of every read.
class CountingByteStream : public MemoryByteStream {
  public:
    struct Read {
        uint32_t asked;
        uint32_t got;
    };
    using MemoryByteStream::MemoryByteStream;

    uint32_t read(void* buffer, uint32_t count) override {
        const uint32_t got = MemoryByteStream::read(buffer, count);
        reads.push_back({count, got});
        return got;
    }

    std::vector<Read> reads;
};

}  // namespace testsupport
