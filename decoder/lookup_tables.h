#pragma once

#include <cstdint>

#include "decoder/code_tables.h"

// A code table as a direct lookup: the next bits of the stream index `primary`, whose entry
// holds the symbol's value and code length (value * 16 + length). Tables read with the
// 14-bit window look at 10 bits first; an entry with length 0 there sends the decoder to
// `secondary` at (value of that entry) + the 4 bits that follow.
//
//   primary index: the next 5, 6 or 10 stream bits, by the table's window
//   +-------------------------------+      +----------------------+
//   | value * 16 + length (1..14)   |  or  | offset * 16 + 0      | -> secondary[offset + next 4
//   bits]
//   +-------------------------------+      +----------------------+
struct FastTable {
    static constexpr uint32_t kPrimaryBits = 10;
    static constexpr uint32_t kSecondaryBits = 4;
    static constexpr uint32_t kMaxSecondary = 4;

    int16_t primary[1u << kPrimaryBits];
    int16_t secondary[kMaxSecondary << kSecondaryBits];
};

// The lookup form of every prepared code table, with the same names and selectors as
// CodeTables so that the frame parsers read either set alike.
struct LookupTables {
    const FastTable* v7ResolutionDelta;
    const FastTable* v7ScfSelect;
    const FastTable* v7ScfDelta;
    const FastTable* v7Quant[2][8];

    const FastTable* v6Quant[18];
    const FastTable* v6ScfBundle;
    const FastTable* v6ScfDelta;
    const FastTable* v6RegionA;
    const FastTable* v6RegionB;
    const FastTable* v6RegionC;

    static constexpr uint32_t kTableCount = 29;
    FastTable storage[kTableCount];
};

// Derives the lookups from a prepared set: every entry is the result of the linear scan over
// the window it stands for, so both decoders agree by construction. Returns false when a
// table needs more secondary blocks than a FastTable holds.
bool buildLookupTables(const CodeTables& prepared, LookupTables& out);
bool buildFastTable(const HuffmanEntry* prepared, Window window, FastTable& out);

// The process-wide lookups, derived from sharedCodeTables() on first use.
const LookupTables& sharedLookupTables();
