#pragma once

#include <cstdint>

#include "decoder/code_tables.h"

// A code table as a direct lookup. The next 10 stream bits index `entries`; each entry holds
// as many whole symbols (up to three) as those bits contain, so a run of samples from one table
// takes one lookup per two or three symbols, and a single decode uses the first of them:
//
//   bits 31-25  first value     bits 24-18  second value   bits 17-11  third value (signed)
//   bits 9-8    symbols held    bits 7-4    first length   bits 3-0    length of all held
//
// Only codes longer than 10 bits (tables read with the 14-bit window) do not fit: their
// entries hold no symbol, and `secondary` at (entry >> 11) + the 4 bits after those 10 holds
// the symbol, in the same layout with one symbol held.
struct FastTable {
    static constexpr uint32_t kIndexBits = 10;
    static constexpr uint32_t kSecondaryBits = 4;
    static constexpr uint32_t kMaxSecondary = 4;
    static constexpr uint32_t kMaxHeld = 3;

    static int32_t value(uint32_t entry, uint32_t which) {
        return static_cast<int32_t>(entry << (7 * which)) >> 25;
    }
    static uint32_t held(uint32_t entry) { return (entry >> 8) & 3; }
    static uint32_t firstLength(uint32_t entry) { return (entry >> 4) & 15; }
    static uint32_t heldLength(uint32_t entry) { return entry & 15; }

    uint32_t entries[1u << kIndexBits];
    uint32_t secondary[kMaxSecondary << kSecondaryBits];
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

// Derives the lookups from a prepared set: every symbol in them is the result of the linear
// scan over the window it stands for, so both decoders agree by construction. Returns false
// when a table has codes longer than 14 bits or needs more secondary blocks than a FastTable
// holds.
bool buildLookupTables(const CodeTables& prepared, LookupTables& out);
bool buildFastTable(const HuffmanEntry* prepared, FastTable& out);

// The process-wide lookups, derived from sharedCodeTables() on first use.
const LookupTables& sharedLookupTables();
