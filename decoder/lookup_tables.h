#pragma once

#include <cstdint>

#include "decoder/code_tables.h"

// A code table as direct lookups, each indexed by the next 9 stream bits:
//
//   runs       as many whole symbols (up to three) as those bits contain, for runs of samples
//              from one table: one lookup per two or three symbols.
//                bits 31-28 bits they take   bits 25-24 symbols held (0: a long code)
//                bits 23-16, 15-8, 7-0  third, second, first value (signed bytes)
//   singles    the first symbol only: value * 16 + its length; length 0 marks a code longer
//              than 9 bits, whose symbol `secondary` holds at (entry >> 4) + the 5 bits after
//              those 9, in the same form.
//
// (Wider indexes hold more symbols per lookup but miss the first-level cache more often; 9 bits
// measured best.)
struct FastTable {
    static constexpr uint32_t kIndexBits = 9;
    static constexpr uint32_t kSecondaryBits = 14 - kIndexBits;
    static constexpr uint32_t kMaxSecondary = 4;
    static constexpr uint32_t kMaxHeld = 3;

    static uint32_t held(uint32_t run) { return (run >> 24) & 3; }
    static uint32_t heldLength(uint32_t run) { return run >> 28; }
    static int32_t value(uint32_t run, uint32_t which) {
        return static_cast<int8_t>(run >> (8 * which));
    }
    static uint32_t length(uint16_t single) { return single & 15u; }
    static int32_t value(uint16_t single) { return static_cast<int16_t>(single) >> 4; }

    uint32_t runs[1u << kIndexBits];
    uint16_t singles[1u << kIndexBits];
    uint16_t secondary[kMaxSecondary << kSecondaryBits];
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
