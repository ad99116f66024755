// The prepared code tables: each one a complete prefix code in the form the windowed decoders
// search, numbered in fill order, read by a decoder whose window covers it; the selectors; and
// the one shared set every decoder uses.

#include "decoder/code_tables.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "reference/bit_reader.h"
#include "reference/frame_decoder.h"
#include "stream/memory_byte_stream.h"
#include "tests/test_support.h"
#include "tools/writer/bit_writer.h"

namespace {

const HuffmanEntry* sharedEntries(const CodeTableInfo& info) {
    // The accessor takes a mutable set; it is only read here.
    return info.entries(const_cast<CodeTables&>(sharedCodeTables()));
}

const CodeTableInfo* findTable(const std::string& name) {
    for (uint32_t t = 0; t < codeTableCount; ++t) {
        if (name == codeTableList[t].name) return &codeTableList[t];
    }
    return nullptr;
}

uint32_t leftJustified(const char* code) {
    uint32_t value = 0;
    const uint32_t length = static_cast<uint32_t>(std::strlen(code));
    for (uint32_t i = 0; i < length; ++i)
        value = value << 1 | uint32_t(code[i] - '0');
    return value << (32 - length);
}

// Size, value offset and decoder of every table of the format.
TEST(CodeTables, EveryTableListedWithItsSizeOffsetAndDecoder) {
    struct Expected {
        uint32_t count;
        int32_t offset;
        Window window;
    };
    const std::map<std::string, Expected> expected = {
        {"v7ResolutionDelta", {10, 5, Window::k10}}, {"v7ScfSelect", {4, 0, Window::k5}},
        {"v7ScfDelta", {16, 7, Window::k10}},        {"v7Quant1 set A", {27, 0, Window::k10}},
        {"v7Quant1 set B", {27, 0, Window::k10}},    {"v7Quant2 set A", {25, 0, Window::k10}},
        {"v7Quant2 set B", {25, 0, Window::k10}},    {"v7Quant3 set A", {7, 3, Window::k5}},
        {"v7Quant3 set B", {7, 3, Window::k5}},      {"v7Quant4 set A", {9, 4, Window::k5}},
        {"v7Quant4 set B", {9, 4, Window::k5}},      {"v7Quant5 set A", {15, 7, Window::k10}},
        {"v7Quant5 set B", {15, 7, Window::k10}},    {"v7Quant6 set A", {31, 15, Window::k14}},
        {"v7Quant6 set B", {31, 15, Window::k14}},   {"v7Quant7 set A", {63, 31, Window::k14}},
        {"v7Quant7 set B", {63, 31, Window::k14}},   {"v6ScfBundle", {8, 0, Window::kBundle}},
        {"v6ScfDelta", {13, 6, Window::k10}},        {"v6RegionA", {16, 0, Window::k14}},
        {"v6RegionB", {8, 0, Window::k14}},          {"v6RegionC", {4, 0, Window::k14}},
        {"v6Quant1", {3, 1, Window::k10}},           {"v6Quant2", {5, 2, Window::k10}},
        {"v6Quant3", {7, 3, Window::k10}},           {"v6Quant4", {9, 4, Window::k10}},
        {"v6Quant5", {15, 7, Window::k10}},          {"v6Quant6", {31, 15, Window::k10}},
        {"v6Quant7", {63, 31, Window::k10}},
    };
    ASSERT_EQ(codeTableCount, expected.size());
    std::set<std::string> seen;
    for (uint32_t t = 0; t < codeTableCount; ++t) {
        const CodeTableInfo& info = codeTableList[t];
        ASSERT_TRUE(seen.insert(info.name).second) << info.name << " listed twice";
        const auto it = expected.find(info.name);
        ASSERT_NE(it, expected.end()) << info.name;
        EXPECT_EQ(info.count, it->second.count) << info.name;
        EXPECT_EQ(info.offset, it->second.offset) << info.name;
        EXPECT_EQ(info.window, it->second.window) << info.name;
    }
    // A sample table's offset is the one plain samples of that resolution subtract.
    for (int r = 1; r <= 7; ++r) {
        EXPECT_EQ(findTable("v6Quant" + std::to_string(r))->offset, directOffset[r]) << r;
    }
    for (int r = 3; r <= 7; ++r) {
        for (const char* set : {" set A", " set B"}) {
            EXPECT_EQ(findTable("v7Quant" + std::to_string(r) + set)->offset, directOffset[r]);
        }
    }
}

// The form the decoders rely on: left-justified codes in strictly descending order ending with
// the all-zero code, a complete prefix code, each entry carrying the value its listed position
// gives it, and no code longer than the window of the decoder that reads the table.
TEST(CodeTables, EveryTableIsACompletePreparedPrefixCode) {
    std::map<Window, uint32_t> longestPerWindow;
    for (uint32_t t = 0; t < codeTableCount; ++t) {
        const CodeTableInfo& info = codeTableList[t];
        SCOPED_TRACE(info.name);
        const HuffmanEntry* table = sharedEntries(info);

        uint64_t kraft = 0;  // in units of 2^-14
        uint32_t longest = 0;
        std::vector<bool> valueSeen(info.count, false);
        for (uint32_t i = 0; i < info.count; ++i) {
            const HuffmanEntry& e = table[i];
            ASSERT_GE(e.length, 1u);
            ASSERT_LE(e.length, 14u);
            EXPECT_EQ(e.code & ~(~0u << (32 - e.length)), 0u) << "entry " << i;
            if (i > 0) {
                EXPECT_GT(table[i - 1].code, e.code) << "entry " << i;
            }
            kraft += uint64_t{1} << (14 - e.length);
            longest = std::max(longest, e.length);

            // Its value names the listed code it holds.
            const int32_t position = e.value + info.offset;
            ASSERT_GE(position, 0) << "value " << e.value;
            ASSERT_LT(position, int32_t(info.count)) << "value " << e.value;
            EXPECT_FALSE(valueSeen[position]) << "value " << e.value << " twice";
            valueSeen[position] = true;
            EXPECT_EQ(e.code, leftJustified(info.codes[position])) << "value " << e.value;
            EXPECT_EQ(e.length, std::strlen(info.codes[position])) << "value " << e.value;

            for (uint32_t j = 0; j < i; ++j) {
                const uint32_t shorter = std::min(e.length, table[j].length);
                EXPECT_NE(e.code >> (32 - shorter), table[j].code >> (32 - shorter))
                    << "entries " << j << " and " << i << " share a prefix";
            }
        }
        EXPECT_EQ(kraft, uint64_t{1} << 14);
        EXPECT_EQ(table[info.count - 1].code, 0u);
        EXPECT_LE(longest, uint32_t(info.window));
        longestPerWindow[info.window] = std::max(longestPerWindow[info.window], longest);
    }
    // Each decoder's window is exactly as wide as the longest code it has to read.
    for (const Window w : {Window::k14, Window::k10, Window::k5, Window::kBundle}) {
        EXPECT_EQ(longestPerWindow[w], uint32_t(w)) << "window " << int(w);
    }
}

TEST(CodeTables, FirstAndLastEntries) {
    const CodeTables& t = sharedCodeTables();
    EXPECT_EQ(t.v7ResolutionDelta[9].value, -1);
    EXPECT_EQ(t.v6RegionC[3].value, 3);
    EXPECT_EQ(t.v7Quant7[1][62].value, 1);
    EXPECT_EQ(t.v6Quant7[62].value, -6);
    EXPECT_EQ(t.v7ResolutionDelta[0].value, 0);
    EXPECT_EQ(t.v7ResolutionDelta[0].length, 1u);
    EXPECT_EQ(t.v6RegionA[0].value, 1);
    EXPECT_EQ(t.v6RegionA[0].length, 1u);
}

// The tables whose longest codes fill their decoder's window, with exactly those codes.
TEST(CodeTables, LongestCodes) {
    struct Case {
        const char* table;
        uint32_t length;
        std::set<int32_t> values;
    };
    const Case cases[] = {
        {"v7Quant7 set B", 14, {-31, -30, -29, -28, 28, 29, 30, 31}},
        {"v6RegionA", 14, {14, 15}},
        {"v7Quant2 set B", 10, {0, 4, 20, 24}},
        {"v7Quant3 set B", 5, {-3, 3}},
        {"v7Quant4 set B", 5, {-4, 4}},
        {"v6ScfBundle", 6, {0, 6}},
    };
    for (const Case& c : cases) {
        const CodeTableInfo* info = findTable(c.table);
        ASSERT_NE(info, nullptr) << c.table;
        const HuffmanEntry* table = sharedEntries(*info);
        std::set<int32_t> values;
        for (uint32_t i = 0; i < info->count; ++i) {
            EXPECT_LE(table[i].length, c.length) << c.table;
            if (table[i].length == c.length) values.insert(table[i].value);
        }
        EXPECT_EQ(values, c.values) << c.table;
    }
}

TEST(CodeTables, SampleTableSelectors) {
    const CodeTables& t = sharedCodeTables();
    const HuffmanEntry* const v7[2][8] = {
        {nullptr, t.v7Quant1[0], t.v7Quant2[0], t.v7Quant3[0], t.v7Quant4[0], t.v7Quant5[0],
         t.v7Quant6[0], t.v7Quant7[0]},
        {nullptr, t.v7Quant1[1], t.v7Quant2[1], t.v7Quant3[1], t.v7Quant4[1], t.v7Quant5[1],
         t.v7Quant6[1], t.v7Quant7[1]},
    };
    for (int set = 0; set < 2; ++set) {
        for (int r = 0; r < 8; ++r)
            EXPECT_EQ(t.v7Quant[set][r], v7[set][r]) << set << " " << r;
    }
    const HuffmanEntry* const v6[8] = {nullptr,    t.v6Quant1, t.v6Quant2, t.v6Quant3,
                                       t.v6Quant4, t.v6Quant5, t.v6Quant6, t.v6Quant7};
    for (int r = 0; r < 18; ++r)
        EXPECT_EQ(t.v6Quant[r], r < 8 ? v6[r] : nullptr) << r;
}

TEST(CodeTables, ResolutionDeltaDecodesItsNineBitCodes) {
    struct Case {
        const char* bits;
        int32_t value;
    };
    for (const Case& c : {Case{"010111011", 3}, Case{"010111010", 4}}) {
        BitWriter bits;
        bits.writeBits(leftJustified(c.bits) >> 23, 9);
        bits.writeBits(0xFFFFFFFF, 32);  // what follows must not change the symbol
        auto reader = testsupport::readerOver(bits.bytes(), 0);
        EXPECT_EQ(reader->decodeSymbol10(sharedCodeTables().v7ResolutionDelta), c.value) << c.bits;
        EXPECT_EQ(reader->bitsConsumed(), 9u) << c.bits;
    }
}

// One prepared set for the process: every decoder points at it, and it equals a set built
// afresh (so it was prepared exactly once).
TEST(CodeTables, OneSharedSetForAllDecoders) {
    MemoryByteStream a;
    MemoryByteStream b;
    const StreamInfo info{};
    auto first = std::make_unique<FrameDecoder>(a, info);
    auto second = std::make_unique<FrameDecoder>(b, info);
    EXPECT_EQ(&first->tables, &sharedCodeTables());
    EXPECT_EQ(&second->tables, &sharedCodeTables());

    auto fresh = std::make_unique<CodeTables>();
    buildCodeTables(*fresh);
    for (uint32_t t = 0; t < codeTableCount; ++t) {
        const CodeTableInfo& info = codeTableList[t];
        const HuffmanEntry* shared = sharedEntries(info);
        const HuffmanEntry* built = info.entries(*fresh);
        for (uint32_t i = 0; i < info.count; ++i) {
            EXPECT_EQ(shared[i].code, built[i].code) << info.name << " " << i;
            EXPECT_EQ(shared[i].length, built[i].length) << info.name << " " << i;
            EXPECT_EQ(shared[i].value, built[i].value) << info.name << " " << i;
        }
    }
}

}  // namespace
