// The bit reader: field reads at every boundary, the windowed Huffman decoders against an exact
// prefix decode, the look-ahead threshold of each decoder, and the ring refills over long and
// short streams.

#include "reference/bit_reader.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <vector>

#include "decoder/code_tables.h"
#include "stream/memory_byte_stream.h"
#include "tests/test_support.h"
#include "tools/writer/bit_writer.h"

namespace {

using testsupport::CountingByteStream;
using testsupport::randomWords;
using testsupport::readerOver;
using testsupport::streamBits;

// ---------------------------------------------------------------------------------------------
// readBits

TEST(ReadBits, WordsAreLittleEndianAndReadFromTheTopBit) {
    const std::vector<uint8_t> bytes = {0x01, 0x02, 0x03, 0x04};
    auto reader = readerOver(bytes, 0);
    EXPECT_EQ(reader->currentWord(), 0x04030201u);
    EXPECT_EQ(reader->readBits(8), 0x04u);
    EXPECT_EQ(reader->readBits(8), 0x03u);
    EXPECT_EQ(reader->readBits(16), 0x0201u);
}

// Every width 0 to 32 from every starting bit: the value is the next n stream bits and the
// position moves on by exactly n, with the word advance when the field reaches the word's end.
TEST(ReadBits, EveryWidthFromEveryBitPosition) {
    const std::vector<uint8_t> bytes = randomWords(7, 3).bytes();
    for (uint32_t start = 0; start < 32; ++start) {
        for (uint32_t n = 0; n <= 32; ++n) {
            SCOPED_TRACE(testing::Message() << "bitPosition " << start << ", n " << n);
            auto reader = readerOver(bytes, start);
            ASSERT_EQ(reader->bitsConsumed(), start);
            EXPECT_EQ(reader->readBits(n), streamBits(bytes, start, n));
            EXPECT_EQ(reader->bitPosition(), (start + n) % 32);
            EXPECT_EQ(reader->wordIndex(), (start + n) / 32);
            EXPECT_EQ(reader->wordsConsumed(), (start + n) / 32);
            EXPECT_EQ(reader->currentWord(), reader->ring()[reader->wordIndex()]);
            EXPECT_EQ(reader->bitsConsumed(), start + n);
        }
    }
}

// The cases where the shift or mask arithmetic changes form, checked against the words themselves.
TEST(ReadBits, WordBoundaries) {
    const std::vector<uint8_t> bytes = randomWords(11, 2).bytes();
    auto probe = readerOver(bytes, 0);
    const uint32_t w0 = probe->ring()[0];
    const uint32_t w1 = probe->ring()[1];

    struct Case {
        uint32_t start, n, expected, positionAfter, wordAfter;
    };
    const Case cases[] = {
        {0, 0, 0, 0, 0},                            // no shift by 32 at bit 0
        {31, 0, 0, 31, 0},                          // nothing moves at the last bit either
        {24, 8, w0 & 0xFF, 0, 1},                   // ends exactly at the end of the word
        {0, 32, w0, 0, 1},                          // the whole word
        {28, 8, (w0 & 0xF) << 4 | w1 >> 28, 4, 1},  // 4 bits from each word
        {31, 32, (w0 & 1) << 31 | w1 >> 1, 31, 1},  // the widest crossing
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "bitPosition " << c.start << ", n " << c.n);
        auto reader = readerOver(bytes, c.start);
        EXPECT_EQ(reader->readBits(c.n), c.expected);
        EXPECT_EQ(reader->bitPosition(), c.positionAfter);
        EXPECT_EQ(reader->wordIndex(), c.wordAfter);
        EXPECT_EQ(reader->currentWord(), c.wordAfter == 0 ? w0 : w1);
    }
}

TEST(ReadBits, WordAfterTheLastRingWordIsRingWordZero) {
    const std::vector<uint8_t> bytes = randomWords(13, BitReader::kRingWords).bytes();
    auto reader = readerOver(bytes, 0);
    for (uint32_t i = 0; i + 1 < BitReader::kRingWords; ++i)
        reader->readBits(32);
    ASSERT_EQ(reader->wordIndex(), BitReader::kRingWords - 1);

    reader->readBits(28);
    const uint64_t at = uint64_t{BitReader::kRingWords - 1} * 32 + 28;
    // The last 4 bits of word 16383, then the first 4 of ring word 0.
    EXPECT_EQ(reader->readBits(8), (streamBits(bytes, at, 4) << 4) | streamBits(bytes, 0, 4));
    EXPECT_EQ(reader->wordIndex(), 0u);
    EXPECT_EQ(reader->currentWord(), reader->ring()[0]);
    EXPECT_EQ(reader->bitPosition(), 4u);
    EXPECT_EQ(reader->wordsConsumed(), BitReader::kRingWords);
    EXPECT_EQ(reader->bitsConsumed64(), uint64_t{BitReader::kRingWords} * 32 + 4);
}

// ---------------------------------------------------------------------------------------------
// Windowed Huffman decoders

const HuffmanEntry* sharedEntries(const CodeTableInfo& info) {
    // The accessor takes a mutable set; it is only read here.
    return info.entries(const_cast<CodeTables&>(sharedCodeTables()));
}

uint32_t codeBits(const char* code) {
    uint32_t value = 0;
    for (const char* c = code; *c != '\0'; ++c)
        value = value << 1 | uint32_t(*c - '0');
    return value;
}

struct Decoded {
    int32_t value;
    uint32_t length;
};

// The listed code that the stream bits at `bit` begin with, found by looking at them directly.
Decoded exactPrefixDecode(const CodeTableInfo& info, const std::vector<uint8_t>& bytes,
                          uint64_t bit) {
    for (uint32_t i = 0; i < info.count; ++i) {
        const uint32_t length = static_cast<uint32_t>(std::strlen(info.codes[i]));
        if (streamBits(bytes, bit, length) == codeBits(info.codes[i])) {
            return {static_cast<int32_t>(i) - info.offset, length};
        }
    }
    ADD_FAILURE() << info.name << ": no code matches";
    return {0, 0};
}

// Decodes with the decoder `window` names; a bundle comes back as select * 2 + flag.
int32_t decodeWith(BitReader& reader, const HuffmanEntry* table, Window window) {
    int32_t select = -100;
    int32_t flag = -100;
    switch (window) {
        case Window::k14:
            return reader.decodeSymbol14(table);
        case Window::k10:
            return reader.decodeSymbol10(table);
        case Window::k5:
            return reader.decodeSymbol5(table);
        case Window::kBundle:
            reader.decodeScfBundle(table, select, flag);
            return select * 2 + flag;
    }
    return 0;
}

// Every table with its own decoder, from every bit position: once with each listed code placed
// there (so every code meets every position and word crossing), and over random bit strings.
TEST(WindowedDecode, MatchesExactPrefixDecodeForEveryTableAndPosition) {
    std::mt19937_64 rng(17);
    for (uint32_t t = 0; t < codeTableCount; ++t) {
        const CodeTableInfo& info = codeTableList[t];
        const HuffmanEntry* table = sharedEntries(info);
        for (uint32_t start = 0; start < 32; ++start) {
            std::vector<std::vector<uint8_t>> streams;
            for (uint32_t i = 0; i < info.count; ++i) {
                BitWriter bits;
                bits.writeBits(static_cast<uint32_t>(rng()), start);
                bits.writeBits(codeBits(info.codes[i]),
                               static_cast<uint32_t>(std::strlen(info.codes[i])));
                bits.append(randomWords(rng(), 2));
                streams.push_back(bits.bytes());
            }
            for (int i = 0; i < 40; ++i)
                streams.push_back(randomWords(rng(), 3).bytes());

            for (const auto& bytes : streams) {
                const Decoded expected = exactPrefixDecode(info, bytes, start);
                auto reader = readerOver(bytes, start);
                const int32_t got = decodeWith(*reader, table, info.window);
                ASSERT_EQ(got, expected.value) << info.name << " at bit " << start;
                ASSERT_EQ(reader->bitsConsumed(), start + expected.length)
                    << info.name << " at bit " << start;
                ASSERT_EQ(reader->currentWord(), reader->ring()[reader->wordIndex()]);
            }
        }
    }
}

TEST(WindowedDecode, BundleSplitsIntoPatternAndFlag) {
    const HuffmanEntry* bundle = sharedCodeTables().v6ScfBundle;
    struct Case {
        const char* code;
        int32_t select, flag;
    };
    const Case cases[] = {{"000", 2, 1}, {"001010", 3, 0}, {"1", 3, 1}, {"001011", 0, 0}};
    for (const Case& c : cases) {
        BitWriter bits;
        bits.writeBits(codeBits(c.code), static_cast<uint32_t>(std::strlen(c.code)));
        auto reader = readerOver(bits.bytes(), 0);
        int32_t select = -1;
        int32_t flag = -1;
        reader->decodeScfBundle(bundle, select, flag);
        EXPECT_EQ(select, c.select) << c.code;
        EXPECT_EQ(flag, c.flag) << c.code;
        EXPECT_EQ(reader->bitPosition(), std::strlen(c.code)) << c.code;
    }
}

// A complete code of lengths 1 to 16 whose value is the number of leading zeros (16 for the
// all-zero code). Longer than every decoder's window, it shows exactly which bits a decode saw.
struct UnaryTable {
    HuffmanEntry entries[17];
    UnaryTable() {
        for (uint32_t i = 0; i < 16; ++i)
            entries[i] = {1, i + 1, 0};
        entries[16] = {0, 16, 0};
        prepareTable(entries, 17, 0);
    }
};

struct Threshold {
    Window window;
    uint32_t threshold;
};
const Threshold kThresholds[] = {
    {Window::k14, 18}, {Window::k10, 22}, {Window::k5, 27}, {Window::kBundle, 26}};

// The current word's remaining bits are zeros and the next ring word is all ones: a decoder that
// joins the next word sees a one after 32 - bitPosition zeros, one that does not sees only zeros.
TEST(WindowedDecode, NextWordJoinedOnlyAboveThreshold) {
    const UnaryTable unary;
    BitWriter bits;
    bits.writeBits(0, 32);
    bits.writeBits(0xFFFFFFFF, 32);
    const std::vector<uint8_t> bytes = bits.bytes();
    for (const Threshold& t : kThresholds) {
        SCOPED_TRACE(testing::Message() << "window " << int(t.window));
        auto atThreshold = readerOver(bytes, t.threshold);
        EXPECT_EQ(decodeWith(*atThreshold, unary.entries, t.window), 16);

        auto above = readerOver(bytes, t.threshold + 1);
        EXPECT_EQ(decodeWith(*above, unary.entries, t.window), int32_t(31 - t.threshold));
        EXPECT_EQ(above->bitPosition(), 1u);
        EXPECT_EQ(above->wordIndex(), 1u);
    }
}

// From the last ring word the look-ahead is ring word 0.
TEST(WindowedDecode, LookAheadWrapsToRingWordZero) {
    const UnaryTable unary;
    BitWriter bits;
    bits.writeBits(0xFFFFFFFF, 32);
    for (uint32_t i = 1; i < BitReader::kRingWords; ++i)
        bits.writeBits(0, 32);
    const std::vector<uint8_t> bytes = bits.bytes();
    for (const Threshold& t : kThresholds) {
        SCOPED_TRACE(testing::Message() << "window " << int(t.window));
        auto reader = readerOver(bytes, 0);
        for (uint32_t i = 0; i + 1 < BitReader::kRingWords; ++i)
            reader->readBits(32);
        reader->readBits(t.threshold + 1);
        EXPECT_EQ(decodeWith(*reader, unary.entries, t.window), int32_t(31 - t.threshold));
        EXPECT_EQ(reader->wordIndex(), 0u);
        EXPECT_EQ(reader->bitPosition(), 1u);
    }
}

// ---------------------------------------------------------------------------------------------
// Ring fills and refills

// Reads whole words until the reader stands in ring word `target`.
void advanceTo(BitReader& reader, uint32_t target) {
    while (reader.wordIndex() != target)
        reader.readBits(32);
}

TEST(Refill, ReloadsOnlyTheHalfTheFrameLeft) {
    const uint32_t streamWords = 40000;
    CountingByteStream stream(randomWords(19, streamWords).bytes());
    std::vector<uint32_t> words(streamWords);
    std::memcpy(words.data(), stream.bytes().data(), streamWords * 4);  // native little-endian
    BitReader reader;
    reader.fill(stream, 0);
    ASSERT_EQ(stream.reads.size(), 1u);
    EXPECT_EQ(stream.reads[0].asked, 65536u);

    // Frames that stay within half 0.
    for (const uint32_t to : {10u, 8000u, 8190u}) {
        const uint32_t old = reader.wordIndex();
        advanceTo(reader, to);
        reader.refill(stream, old);
        EXPECT_EQ(stream.reads.size(), 1u) << "frame ending at word " << to;
    }

    // 8190 -> 8200: half 0 gets the stream words that follow half 1.
    advanceTo(reader, 8200);
    reader.refill(stream, 8190);
    ASSERT_EQ(stream.reads.size(), 2u);
    EXPECT_EQ(stream.reads[1].asked, 32768u);
    for (uint32_t i = 0; i < BitReader::kHalfWords; ++i) {
        ASSERT_EQ(reader.ring()[i], words[BitReader::kRingWords + i]) << "word " << i;
        ASSERT_EQ(reader.ring()[BitReader::kHalfWords + i], words[BitReader::kHalfWords + i]);
    }

    // 8200 -> 16380 stays in half 1; 16380 -> past the ring's end -> 5 leaves half 1.
    advanceTo(reader, 16380);
    reader.refill(stream, 8200);
    EXPECT_EQ(stream.reads.size(), 2u);
    advanceTo(reader, 5);
    reader.refill(stream, 16380);
    ASSERT_EQ(stream.reads.size(), 3u);
    EXPECT_EQ(stream.reads[2].asked, 32768u);
    for (uint32_t i = 0; i < BitReader::kHalfWords; ++i) {
        ASSERT_EQ(reader.ring()[BitReader::kHalfWords + i],
                  words[BitReader::kRingWords + BitReader::kHalfWords + i])
            << "word " << BitReader::kHalfWords + i;
    }
}

// Frames of random fields over a stream sixteen rings long that ends inside a word: every field
// equals the stream's bits, and once the data ends every bit is zero, for several rings more.
TEST(Refill, LongStreamReadsThroughAndZerosAfterItsEnd) {
    std::vector<uint8_t> bytes = randomWords(23, 262145).bytes();  // 1 MiB and a word
    bytes.resize(bytes.size() - 2);                                // ends inside that word
    MemoryByteStream stream(bytes);
    BitReader reader;
    reader.fill(stream, 5);

    std::mt19937_64 rng(29);
    uint64_t at = 5;
    const uint64_t end = uint64_t{bytes.size()} * 8 + 3 * uint64_t{BitReader::kRingWords} * 32;
    while (at < end) {
        const uint32_t old = reader.wordIndex();
        const uint64_t frameEnd = at + rng() % 150000;  // under 8192 words
        while (at < frameEnd) {
            const uint32_t n = static_cast<uint32_t>(rng() % 33);
            const uint32_t got = reader.readBits(n);
            ASSERT_EQ(got, streamBits(bytes, at, n)) << "at bit " << at << ", n " << n;
            at += n;
        }
        ASSERT_EQ(reader.bitsConsumed64(), at);
        ASSERT_EQ(reader.bitsConsumed(), static_cast<uint32_t>(at));
        reader.refill(stream, old);
    }
}

// A file shorter than the first fill: the rest of the ring is zero, not what it held before.
TEST(Refill, ShortFileLeavesZerosBehindItsBytes) {
    BitReader reader;
    MemoryByteStream full(randomWords(31, BitReader::kRingWords).bytes());
    reader.fill(full, 0);

    const std::vector<uint8_t> six = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    MemoryByteStream shortStream(six);
    reader.fill(shortStream, 0);
    EXPECT_EQ(reader.ring()[0], 0x44332211u);
    EXPECT_EQ(reader.ring()[1], 0x00006655u);
    for (uint32_t i = 2; i < BitReader::kRingWords; ++i) {
        ASSERT_EQ(reader.ring()[i], 0u) << "word " << i;
    }
}

}  // namespace
