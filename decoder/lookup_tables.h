#pragma once

#include <cstdint>

#include "decoder/code_tables.h"

// A code table as a direct lookup. The next 9 stream bits index `entries`; each entry holds
// as many whole symbols (up to three) as those bits contain, so a run of samples from one table
// takes one lookup per two or three symbols, and a single decode uses the first of them:
//
//   bits 31-26  first value     bits 25-20  second value   bits 19-14  third value (signed)
//   bits 13-12  symbols held    bits 11-8, 7-4  bits taken by the first two, the first one
//   bits 3-0    bits taken by all held
//
// A lookup that may take fewer symbols than the entry holds reads the length of as many as it
// takes. Only codes longer than 9 bits do not fit: their entries hold no symbol, and
// `secondary` at (entry >> 14) + the 5 bits after those 9 holds the symbol, in the same layout
// with one symbol held. (Wider indexes hold more symbols per lookup but miss the first-level
// cache more often; 9 bits measured best.)
struct FastTable {
    static constexpr uint32_t kIndexBits = 9;
    static constexpr uint32_t kSecondaryBits = 14 - kIndexBits;
    static constexpr uint32_t kMaxSecondary = 4;
    static constexpr uint32_t kMaxHeld = 3;

    static int32_t value(uint32_t entry, uint32_t which) {
        return static_cast<int32_t>(entry << (6 * which)) >> 26;
    }
    static uint32_t held(uint32_t entry) { return (entry >> 12) & 3; }
    static uint32_t heldLength(uint32_t entry) { return entry & 15; }
    static uint32_t firstLength(uint32_t entry) { return (entry >> 4) & 15; }
    // Bits taken by the first `symbols` (0 to 3) symbols.
    static uint32_t length(uint32_t entry, uint32_t symbols) {
        return symbols >= held(entry) ? heldLength(entry) : (entry >> (4 * symbols)) & 15;
    }
    static uint32_t secondaryOffset(uint32_t entry) { return entry >> 14; }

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
