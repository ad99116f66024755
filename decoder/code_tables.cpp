/*
 * Holds the Huffman codes of the v6 and v7 tables as readable bit strings and turns them into
 * sorted lookup entries. The list codeTableList ties each set of strings to its place in a
 * CodeTables object, and buildCodeTables walks that list, parses the strings and hands each table
 * to prepareTable, which aligns, numbers and sorts it. After that it fills the selector arrays
 * that lead from a quantizer number to its table. Most callers need only sharedCodeTables, which
 * does this work once and hands out the same read-only result.
 */
#include "decoder/code_tables.h"

#include <cstdlib>
#include <cstring>

namespace {

// The codes of every table in symbol order from the lowest value, each written as its
// bits from first to last; the position in a list, less the table's offset, is the value.
// clang-format off
const char* const v7ResolutionDeltaCodes[] = {
    "01011100", "0101111", "01010", "0100", "00", "1", "011", "010110", "010111011", "010111010",
};

// Four values, 0 to 3, with offset 0. The order of the strings carries the meaning: swapping two
// of them would still build a valid table but decode to the wrong values.
const char* const v7ScfSelectCodes[] = {
    "010", "1", "011", "00",
};

const char* const v7ScfDeltaCodes[] = {
    "100000", "00100", "10001", "11110", "1101", "000", "011", "1001", "101", "010", "1110",
    "0011", "11111", "00101", "100001", "1100",
};

const char* const v7Quant1ACodes[] = {
    "110110", "01001", "100000", "00101", "1010", "00111", "110100", "00000", "100011", "01010",
    "0110", "00100", "1011", "111", "1100", "00011", "0111", "01011", "100010", "00001", "110101",
    "00110", "1001", "00010", "100001", "01000", "110111",
};

// Codes the same 27 values as set A with other lengths: position 13 takes three bits there ("111")
// and a single bit here. Both lists must therefore keep the same symbol order.
const char* const v7Quant1BCodes[] = {
    "01100111", "0111110", "011100001", "0110111", "0011", "0110100", "01100101", "0111100",
    "011100011", "011000", "0000", "0111101", "0100", "1", "0101", "0111111", "0001", "0111011",
    "011100010", "0111001", "01100100", "0110101", "0010", "0110110", "011100000", "0111010",
    "01100110",
};

const char* const v7Quant2ACodes[] = {
    "1011001", "101111", "01111", "00000", "1011011", "00100", "0110", "1101", "0100", "00101",
    "10100", "1100", "100", "1111", "01110", "00011", "0011", "1110", "0101", "00001", "1011010",
    "00010", "10101", "101110", "1011000",
};

const char* const v7Quant2BCodes[] = {
    "1110011001", "1110001", "110011", "11100111", "1110011010", "1101000", "11110", "000",
    "11101", "1101001", "110010", "001", "10", "011", "110001", "1101011", "11011", "010",
    "11111", "1110000", "1110011000", "1101010", "110000", "1110010", "1110011011",
};

// With offset 3 the seven positions stand for -3 to 3, so "01" in the middle is the value 0 and
// "1100" is -3.
const char* const v7Quant3ACodes[] = {
    "1100", "100", "00", "01", "111", "101", "1101",
};

const char* const v7Quant3BCodes[] = {
    "00100", "0011", "10", "11", "01", "000", "00101",
};

const char* const v7Quant4ACodes[] = {
    "0101", "000", "100", "110", "111", "101", "011", "001", "0100",
};

const char* const v7Quant4BCodes[] = {
    "01001", "1100", "011", "00", "10", "111", "1101", "0101", "01000",
};

const char* const v7Quant5ACodes[] = {
    "111001", "10111", "1000", "1010", "1101", "000", "010", "011", "001", "1111", "1100", "1001",
    "11101", "10110", "111000",
};

const char* const v7Quant5BCodes[] = {
    "11100101", "111000", "00111", "0010", "000", "011", "101", "110", "100", "010", "1111",
    "11101", "00110", "1110011", "11100100",
};

const char* const v7Quant6ACodes[] = {
    "1000001", "000110", "101100", "101101", "111011", "01101", "10001", "10011", "10111",
    "10101", "11010", "11110", "0000", "0010", "0101", "0111", "0011", "0100", "11111", "11100",
    "11001", "11011", "11000", "10100", "10010", "01100", "00010", "111010", "100001", "000111",
    "1000000",
};

// The lengths are far from even: value 0, at position 15, takes the three bits "000", while -15
// and 15 at the ends take 13 bits each.
const char* const v7Quant6BCodes[] = {
    "1100101001000", "1100101001010", "1100101000", "110010101", "11001011", "1100110", "110001",
    "01001", "01111", "11111", "0010", "0110", "1000", "1011", "1101", "000", "1110", "1010",
    "1001", "0101", "0011", "11110", "01110", "01000", "110000", "1100111", "11001001",
    "11001000", "11001010011", "1100101001001", "1100101001011",
};

const char* const v7Quant7ACodes[] = {
    "01100111", "10011001", "10110101", "11101001", "1000000", "1000001", "1001101", "1010001",
    "1011011", "1110001", "1110000", "011000", "011101", "100011", "100101", "101001", "101100",
    "101110", "110011", "110001", "110110", "110111", "111001", "111100", "00000", "00010",
    "01010", "00101", "01001", "00110", "01101", "00111", "01011", "01111", "01000", "00100",
    "00011", "00001", "111111", "111110", "111101", "110101", "111011", "110100", "110000",
    "101111", "101011", "101010", "100111", "100100", "100001", "011100", "1110101", "1100101",
    "1100100", "1010000", "1000101", "1000100", "0110010", "11101000", "10110100", "10011000",
    "01100110",
};

// The longest codes here have 14 bits, as at both ends of the list for -31 and 31.
const char* const v7Quant7BCodes[] = {
    "11011110100100", "11011110101101", "11011110100110", "11011110101110", "110111101010",
    "1011110000", "1011110001", "010100000", "010100010", "110111100", "01111010", "11011111",
    "0111100", "1001001", "1101110", "001110", "011000", "011001", "100010", "100101", "110110",
    "00011", "01001", "01011", "10000", "10011", "10101", "11000", "11010", "11101", "11111",
    "0010", "0000", "11110", "11100", "11001", "10110", "10100", "01110", "01101", "01000",
    "00110", "00010", "101110", "100011", "011111", "010101", "001111", "1011111", "1001000",
    "0101001", "10111101", "01111011", "101111001", "010100001", "1101111011", "0101000111",
    "0101000110", "110111101000", "11011110101111", "11011110100111", "11011110101100",
    "11011110100101",
};

const char* const v6ScfBundleCodes[] = {
    "001011", "00111", "00110", "01", "00100", "000", "001010", "1",
};

const char* const v6ScfDeltaCodes[] = {
    "010100", "01011", "0100", "11000", "1011", "100", "00", "111", "011", "1101", "1010",
    "11001", "010101",
};

// Offset 0 makes the position itself the value, 0 to 15; the last two codes share their first 13
// bits and differ only in the 14th.
const char* const v6RegionACodes[] = {
    "010", "1", "00", "01111", "011101", "01101", "01100", "0111001", "01110001", "011100001",
    "0111000001", "01110000001", "011100000001", "0111000000001", "01110000000001",
    "01110000000000",
};

const char* const v6RegionBCodes[] = {
    "01", "1", "001", "0001", "00001", "000001", "0000001", "0000000",
};

const char* const v6RegionCCodes[] = {
    "1", "01", "001", "000",
};

const char* const v6Quant1Codes[] = {
    "01", "1", "00",
};

const char* const v6Quant2Codes[] = {
    "100", "00", "11", "01", "101",
};

const char* const v6Quant3Codes[] = {
    "10001", "101", "01", "11", "00", "1001", "10000",
};

const char* const v6Quant4Codes[] = {
    "0101", "1110", "011", "101", "00", "110", "100", "1111", "0100",
};

const char* const v6Quant5Codes[] = {
    "111001", "10111", "11101", "0011", "1101", "1111", "010", "100", "011", "000", "1100",
    "1010", "0010", "10110", "111000",
};

const char* const v6Quant6Codes[] = {
    "0001000", "1011000", "101000", "000101", "101101", "111000", "01001", "10111", "11000",
    "11011", "11101", "11111", "0011", "0010", "0111", "1001", "1000", "0101", "0110", "0000",
    "11110", "11010", "11001", "10101", "00011", "111001", "101001", "010001", "010000",
    "1011001", "0001001",
};

const char* const v6Quant7Codes[] = {
    "00010001", "10010111", "11010100", "0001001", "1010000", "0001010", "0001011", "0111111",
    "1011001", "1100001", "1101011", "1111110", "010010", "100100", "100110", "101010", "101011",
    "101101", "110011", "110010", "111000", "111001", "111100", "111101", "00110", "00000",
    "01000", "00111", "01110", "01010", "10001", "01011", "10000", "00101", "01101", "00100",
    "01100", "00001", "00011", "111110", "111011", "110111", "110110", "110001", "110100",
    "101111", "101110", "101001", "100111", "011110", "010011", "1110101", "1110100", "1100000",
    "1011000", "1001010", "0111110", "11111110", "1010001", "11111111", "11010101", "10010110",
    "00010000",
};

// clang-format on

}  // namespace

// One row per table: name, accessor to its first entry, number of codes, offset, window and code
// strings. The count must match the string list exactly, since buildCodeTables reads that many
// strings and writes that many entries with no other check. The offset sets the lowest value: 15
// codes with offset 7 give -7 to 7, and 10 with offset 5 give -5 to 4. No code is longer than the
// number in its window's name, so a longer code needs the window looked at too. The accessors take
// the object as an argument, so the same list can fill any CodeTables.
const CodeTableInfo codeTableList[] = {
    {"v7ResolutionDelta", [](CodeTables& t) { return &t.v7ResolutionDelta[0]; }, 10, 5, Window::k10,
     v7ResolutionDeltaCodes},
    {"v7ScfSelect", [](CodeTables& t) { return &t.v7ScfSelect[0]; }, 4, 0, Window::k5,
     v7ScfSelectCodes},
    {"v7ScfDelta", [](CodeTables& t) { return &t.v7ScfDelta[0]; }, 16, 7, Window::k10,
     v7ScfDeltaCodes},
    {"v7Quant1 set A", [](CodeTables& t) { return &t.v7Quant1[0][0]; }, 27, 0, Window::k10,
     v7Quant1ACodes},
    {"v7Quant1 set B", [](CodeTables& t) { return &t.v7Quant1[1][0]; }, 27, 0, Window::k10,
     v7Quant1BCodes},
    {"v7Quant2 set A", [](CodeTables& t) { return &t.v7Quant2[0][0]; }, 25, 0, Window::k10,
     v7Quant2ACodes},
    {"v7Quant2 set B", [](CodeTables& t) { return &t.v7Quant2[1][0]; }, 25, 0, Window::k10,
     v7Quant2BCodes},
    {"v7Quant3 set A", [](CodeTables& t) { return &t.v7Quant3[0][0]; }, 7, 3, Window::k5,
     v7Quant3ACodes},
    {"v7Quant3 set B", [](CodeTables& t) { return &t.v7Quant3[1][0]; }, 7, 3, Window::k5,
     v7Quant3BCodes},
    {"v7Quant4 set A", [](CodeTables& t) { return &t.v7Quant4[0][0]; }, 9, 4, Window::k5,
     v7Quant4ACodes},
    {"v7Quant4 set B", [](CodeTables& t) { return &t.v7Quant4[1][0]; }, 9, 4, Window::k5,
     v7Quant4BCodes},
    {"v7Quant5 set A", [](CodeTables& t) { return &t.v7Quant5[0][0]; }, 15, 7, Window::k10,
     v7Quant5ACodes},
    {"v7Quant5 set B", [](CodeTables& t) { return &t.v7Quant5[1][0]; }, 15, 7, Window::k10,
     v7Quant5BCodes},
    {"v7Quant6 set A", [](CodeTables& t) { return &t.v7Quant6[0][0]; }, 31, 15, Window::k14,
     v7Quant6ACodes},
    {"v7Quant6 set B", [](CodeTables& t) { return &t.v7Quant6[1][0]; }, 31, 15, Window::k14,
     v7Quant6BCodes},
    {"v7Quant7 set A", [](CodeTables& t) { return &t.v7Quant7[0][0]; }, 63, 31, Window::k14,
     v7Quant7ACodes},
    {"v7Quant7 set B", [](CodeTables& t) { return &t.v7Quant7[1][0]; }, 63, 31, Window::k14,
     v7Quant7BCodes},
    {"v6ScfBundle", [](CodeTables& t) { return &t.v6ScfBundle[0]; }, 8, 0, Window::kBundle,
     v6ScfBundleCodes},
    {"v6ScfDelta", [](CodeTables& t) { return &t.v6ScfDelta[0]; }, 13, 6, Window::k10,
     v6ScfDeltaCodes},
    {"v6RegionA", [](CodeTables& t) { return &t.v6RegionA[0]; }, 16, 0, Window::k14,
     v6RegionACodes},
    {"v6RegionB", [](CodeTables& t) { return &t.v6RegionB[0]; }, 8, 0, Window::k14, v6RegionBCodes},
    {"v6RegionC", [](CodeTables& t) { return &t.v6RegionC[0]; }, 4, 0, Window::k14, v6RegionCCodes},
    {"v6Quant1", [](CodeTables& t) { return &t.v6Quant1[0]; }, 3, 1, Window::k10, v6Quant1Codes},
    {"v6Quant2", [](CodeTables& t) { return &t.v6Quant2[0]; }, 5, 2, Window::k10, v6Quant2Codes},
    {"v6Quant3", [](CodeTables& t) { return &t.v6Quant3[0]; }, 7, 3, Window::k10, v6Quant3Codes},
    {"v6Quant4", [](CodeTables& t) { return &t.v6Quant4[0]; }, 9, 4, Window::k10, v6Quant4Codes},
    {"v6Quant5", [](CodeTables& t) { return &t.v6Quant5[0]; }, 15, 7, Window::k10, v6Quant5Codes},
    {"v6Quant6", [](CodeTables& t) { return &t.v6Quant6[0]; }, 31, 15, Window::k10, v6Quant6Codes},
    {"v6Quant7", [](CodeTables& t) { return &t.v6Quant7[0]; }, 63, 31, Window::k10, v6Quant7Codes},
};

// Derived from the list, so a new row is built without changing a number here.
const uint32_t codeTableCount = sizeof codeTableList / sizeof codeTableList[0];

// Orders entries for qsort from the highest code to the lowest. The codes must already be
// left-aligned, because right-aligned codes of different lengths do not compare by their leading
// bits.
int compareEntries(const void* a, const void* b) {
    const uint32_t codeA = static_cast<const HuffmanEntry*>(a)->code;
    const uint32_t codeB = static_cast<const HuffmanEntry*>(b)->code;
    // Compared rather than subtracted: the difference of two unsigned 32-bit codes need not fit
    // the int that qsort expects.
    if (codeB > codeA) return 1;
    if (codeB < codeA) return -1;
    return 0;
}

// Turns entries in symbol order, with right-aligned codes, into the sorted form. Afterwards the
// entry for the next 32 stream bits is the first whose code is not greater than them. For
// v7ScfSelect the order becomes "1", "011", "010", "00" with values 1, 2, 0, 3; bits starting 0101
// pass the first two and stop at "010", value 0. Run it once per filling, since a second pass
// would shift the codes again and number them by sorted position.
void prepareTable(HuffmanEntry* table, uint32_t count, int32_t offset) {
    for (uint32_t i = 0; i < count; ++i) {
        // Moves the code's first bit to bit 31: "0100" becomes 0x40000000. Lengths must be 1 to
        // 32, as a length of 0 would shift by the full width, which is undefined.
        table[i].code <<= 32 - table[i].length;
        // The value comes from the position, so it has to be stored before the sort moves the
        // entry.
        table[i].value = static_cast<int32_t>(i) - offset;
    }
    // The sort is not stable, but equal aligned codes could arise only if one code were another
    // with zeros added, which a prefix-free table rules out.
    qsort(table, count, sizeof(HuffmanEntry), compareEntries);
}

// Fills every table named in codeTableList, then the selectors, overwriting what the object held.
// Codes are parsed afresh from the strings, so calling it again on the same object gives the same
// result.
void buildCodeTables(CodeTables& tables) {
    for (uint32_t t = 0; t < codeTableCount; ++t) {
        const CodeTableInfo& info = codeTableList[t];
        HuffmanEntry* entries = info.entries(tables);
        for (uint32_t i = 0; i < info.count; ++i) {
            const char* bits = info.codes[i];
            uint32_t code = 0;
            uint32_t length = 0;
            // Reads the string as a binary number, first bit highest, and counts its length:
            // "0100" gives code 4, length 4. The length must be kept because leading zeros vanish
            // from the number. Only the characters 0 and 1 are valid.
            for (; bits[length] != '\0'; ++length)
                code = code << 1 | uint32_t(bits[length] - '0');
            // The 0 is a placeholder; prepareTable sets the value.
            entries[i] = HuffmanEntry{code, length, 0};
        }
        // Runs only once the whole table is filled, since sorting earlier would mix finished
        // entries with unwritten ones.
        prepareTable(entries, info.count, info.offset);
    }

    // Selectors are indexed by set (0 is A, 1 is B) and then by quantizer number. They hold
    // addresses of arrays in this same object, which sorting in place leaves unchanged.
    for (int set = 0; set < 2; ++set) {
        // Number 0 has no code table, so code that looks up a selector must handle it before
        // following the pointer.
        tables.v7Quant[set][0] = nullptr;
        tables.v7Quant[set][1] = tables.v7Quant1[set];
        tables.v7Quant[set][2] = tables.v7Quant2[set];
        tables.v7Quant[set][3] = tables.v7Quant3[set];
        tables.v7Quant[set][4] = tables.v7Quant4[set];
        tables.v7Quant[set][5] = tables.v7Quant5[set];
        tables.v7Quant[set][6] = tables.v7Quant6[set];
        tables.v7Quant[set][7] = tables.v7Quant7[set];
    }
    // Clears every slot first, so those not assigned below stay null. The v6 tables have one set
    // each, hence a single index.
    for (auto& selector : tables.v6Quant)
        selector = nullptr;
    tables.v6Quant[1] = tables.v6Quant1;
    tables.v6Quant[2] = tables.v6Quant2;
    tables.v6Quant[3] = tables.v6Quant3;
    tables.v6Quant[4] = tables.v6Quant4;
    tables.v6Quant[5] = tables.v6Quant5;
    tables.v6Quant[6] = tables.v6Quant6;
    tables.v6Quant[7] = tables.v6Quant7;
}

// The first call builds the tables and later calls return the same object. Initialization of a
// local static is guarded by the language, so threads arriving together wait for one build, and
// the const result can then be read by all without locking.
const CodeTables& sharedCodeTables() {
    static const CodeTables tables = [] {
        CodeTables built{};
        buildCodeTables(built);
        return built;
    }();
    return tables;
}
