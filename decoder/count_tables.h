#pragma once

#include <cstdint>

#include "decoder/code_tables.h"

// The code tables in the form the counting parse reads them. Where only the number of bits
// matters (samples, scale-factor differences) a table says, for the next kIndexBits bits of
// stream, how many whole symbols they hold and how many bits the first 1, 2, ... of them take;
// where a symbol's value steers the parse, a table gives the first symbol's value and length.
//
//   CountTable entry (32 bits):
//     bits 0-3   bits all held symbols take (bits 4-5 are zero, so the entry itself can be the
//                shift count of a 64-bit cache)
//     bits 6-8   symbols held, 0 to kMaxHeld (0: the first code is longer than the index)
//     bits 9-28  bits the first 1, 2, ... 5 symbols take, 4 bits each, so the last lookup of a
//                run takes just the symbols it still needs
//   CountTable step (32 bits), the form frames counted side by side read:
//     nibble k (bits 4k to 4k+3), k 1 to 6: bits the first k symbols take; nibble 0 is zero
//     bits 28-31   symbols held (0: the first code is longer than the index)
//   so that a lookup takes min(held, symbols left) symbols with no branch, and none at all once
//   a run is over.
//   ValueTable entry (16 bits): bits 0-3 the code's length (0: longer than the index),
//     bits 8-15 its value as a signed byte
//
// Codes longer than the index (rare in real streams) fall back to the linear scan over the
// prepared table, the reference decoders' own search.
struct CountTable {
    // Measured over the writer's streams at 96 to 320 kbit/s: 10 bits beat 8 and 9 by a few
    // per cent; three lookups per top-up of the reader allow no more.
    static constexpr uint32_t kIndexBits = 10;
    static constexpr uint32_t kMaxHeld = 6;

    static uint32_t totalBits(uint32_t entry) { return entry & 15; }
    static uint32_t held(uint32_t entry) { return (entry >> 6) & 7; }
    // Bits the first n (1 to held) symbols take.
    static uint32_t firstBits(uint32_t entry, uint32_t n) {
        return n >= kMaxHeld ? totalBits(entry) : (entry >> (4 * n + 5)) & 15;
    }

    static uint32_t stepHeld(uint32_t step) { return step >> 28; }
    static uint32_t stepBits(uint32_t step, uint32_t n) { return (step >> (4 * n)) & 15; }

    uint32_t entries[1u << kIndexBits];
    uint32_t steps[1u << kIndexBits];
    const HuffmanEntry* prepared;
    // The longest code, an escape's plain bits included.
    uint32_t longestCode;
    // A symbol that plain bits follow (the escape of a difference code); escapeBits 0: none.
    int32_t escapeValue;
    uint32_t escapeBits;
};

// A CountTable whose symbols also carry a weight, summed over a run: the scale-factor patterns,
// each worth the number of index codes it calls for. Entry: the CountTable entry in the low 32
// bits, and the weight the first 1, 2, ... 6 symbols sum to, 5 bits each, from bit 32.
struct WeightedTable {
    static constexpr uint32_t kIndexBits = CountTable::kIndexBits;
    static constexpr uint32_t kMaxWeight = 3;

    static uint32_t firstWeight(uint64_t entry, uint32_t n) {
        return static_cast<uint32_t>(entry >> (32 + 5 * (n - 1))) & 31;
    }

    uint64_t entries[1u << kIndexBits];
    const HuffmanEntry* prepared;
    uint32_t weightOf[8];  // by value 0 to 7
};

template <uint32_t kBits>
struct ValueTableOf {
    static constexpr uint32_t kIndexBits = kBits;

    static uint32_t length(uint16_t entry) { return entry & 15u; }
    static int32_t value(uint16_t entry) { return static_cast<int8_t>(entry >> 8); }

    uint16_t entries[1u << kIndexBits];
    const HuffmanEntry* prepared;
};
using ValueTable = ValueTableOf<9>;
// Every code of the tables it is made from: no code longer than the index.
using WideValueTable = ValueTableOf<14>;

struct CountTables {
    // Stream version 7.
    ValueTable v7ResolutionDelta;
    ValueTable v7ScfSelect;
    WeightedTable v7ScfPatterns;  // v7ScfSelect, each pattern worth its index codes
    CountTable v7ScfIndex;        // v7ScfDelta, the escape's six plain bits counted with it
    // [codebook bit][resolution 1 to 7]; resolution 0: a table of no bits, as noBits.
    CountTable v7Quant[2][8];

    // Stream versions 4 to 6.
    ValueTable v6Region[3];       // bands 0-10, 11-22, 23-31
    WideValueTable v6RegionWide;  // bands 0-10, whose codes reach past a ValueTable's index
    ValueTable v6ScfBundle;
    CountTable v6ScfDelta;
    CountTable v6Quant[8];  // by resolution 1 to 7
    // Two of them read by turns, [first][second] for resolutions 1 to 7 that differ: a lookup
    // takes symbols of first, second, first, ... (steps only; prepared is first's).
    CountTable v6QuantPairs[8][8];

    // Every lookup takes six symbols of no bits: where a counted frame waits for the others.
    CountTable noBits;
};

// The tables the vector lanes read for version 7: steps as CountTable's over a 12-bit index
// (each lookup takes up to six symbols of up to 12 bits, four lookups a 57-bit window), one
// table after another so that a lane's table is the index of its first entry.
struct VectorTablesV7 {
    static constexpr uint32_t kIndexBits = 11;
    static constexpr uint32_t kEntries = 1u << kIndexBits;
    // Tables 0 to 7: the first codebook by resolution, 8 to 15 the second (0 and 8: no bits, as
    // resolution 0); 16 the scale-factor indices with the escape's plain bits.
    static constexpr uint32_t kSecondCodebook = 8;
    static constexpr uint32_t kIndexTable = 16;
    static constexpr uint32_t kTables = 17;

    uint32_t steps[kTables][kEntries];
    const HuffmanEntry* prepared[kTables];
    int32_t escapeValue[kTables];
    uint32_t escapeBits[kTables];
};
bool buildVectorTablesV7(const CodeTables& prepared, VectorTablesV7& out);
// The process-wide set, built on first use.
const VectorTablesV7& sharedVectorTablesV7();

// Derived from the prepared tables by the reference decoders' own search, so that every count
// and value agrees with the linear scan by construction. False when a table does not fit the
// entry layout (a value outside a signed byte, a code longer than 14 bits).
bool buildCountTable(const HuffmanEntry* prepared, int32_t escapeValue, uint32_t escapeBits,
                     CountTable& out);
template <uint32_t kBits>
bool buildValueTable(const HuffmanEntry* prepared, ValueTableOf<kBits>& out);
// Steps over symbols of `first` and `second` by turns, first's first.
bool buildPairTable(const HuffmanEntry* first, const HuffmanEntry* second, CountTable& out);
// Weights by value 0 to 7; false as well for a value outside them.
bool buildWeightedTable(const HuffmanEntry* prepared, const uint32_t (&weightOf)[8],
                        WeightedTable& out);
bool buildCountTables(const CodeTables& prepared, CountTables& out);

// The process-wide set, derived from sharedCodeTables() on first use.
const CountTables& sharedCountTables();

// The reference decoders' search: the first entry whose code is not above the window.
inline const HuffmanEntry& scanTable(const HuffmanEntry* table, uint32_t window) {
    while (table->code > window)
        ++table;
    return *table;
}
