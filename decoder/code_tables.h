#pragma once

#include <cstdint>

#include "format/format.h"

// One entry of a Huffman code table. While a table is filled, code holds the code word
// right-justified; once prepared it is left-justified, the table sorted by code descending
// and ending with the all-zero code, which is what stops every search.
struct HuffmanEntry {
    uint32_t code;
    uint32_t length;
    int32_t value;
};

// Left-justifies the codes, numbers the symbols i - offset in fill order, then sorts.
void prepareTable(HuffmanEntry* table, uint32_t count, int32_t offset);
int compareEntries(const void* a, const void* b);

// Every code table of both stream generations and the sample-table selectors.
// The tables never change, so one prepared set serves all decoders (sharedCodeTables).
struct CodeTables {
    // Stream version 7.
    HuffmanEntry v7ResolutionDelta[10];
    HuffmanEntry v7ScfSelect[4];
    HuffmanEntry v7ScfDelta[16];
    // [codebook bit][resolution]: set A for bit 0, set B for bit 1; null for resolution 0.
    const HuffmanEntry* v7Quant[2][8];
    HuffmanEntry v7Quant1[2][27];
    HuffmanEntry v7Quant2[2][25];
    HuffmanEntry v7Quant3[2][7];
    HuffmanEntry v7Quant4[2][9];
    HuffmanEntry v7Quant5[2][15];
    HuffmanEntry v7Quant6[2][31];
    HuffmanEntry v7Quant7[2][63];

    // Stream versions 4 to 6. [resolution]: present for 1 to 7 only.
    const HuffmanEntry* v6Quant[18];
    HuffmanEntry v6ScfBundle[8];
    HuffmanEntry v6ScfDelta[13];
    HuffmanEntry v6RegionA[16];
    HuffmanEntry v6RegionB[8];
    HuffmanEntry v6RegionC[4];
    HuffmanEntry v6Quant1[3];
    HuffmanEntry v6Quant2[5];
    HuffmanEntry v6Quant3[7];
    HuffmanEntry v6Quant4[9];
    HuffmanEntry v6Quant5[15];
    HuffmanEntry v6Quant6[31];
    HuffmanEntry v6Quant7[63];
};

// Fills and prepares every table of `tables` and points its selectors at them.
void buildCodeTables(CodeTables& tables);

// The process-wide prepared set, built on first use.
const CodeTables& sharedCodeTables();

// Which decoder reads a table: the number of stream bits its window always holds.
enum class Window : uint8_t { k14 = 14, k10 = 10, k5 = 5, kBundle = 6 };

// A description of one table as listed: where it lives, its codes in symbol order,
// its value offset and the decoder that reads it. Tests and derived lookups walk this.
struct CodeTableInfo {
    const char* name;
    HuffmanEntry* (*entries)(CodeTables&);
    uint32_t count;
    int32_t offset;
    Window window;
    const char* const* codes;  // bit strings, first bit first
};

extern const CodeTableInfo codeTableList[];
extern const uint32_t codeTableCount;
