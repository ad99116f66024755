/*
 * Turns prepared Huffman tables into direct lookup tables by running the linear scan once for each
 * possible index value and packing what it finds into integers. The builders check a table with
 * tableFits and report a misfit as false, so a result is meant for use only after true. Finished
 * tables keep pointers to the prepared ones for codes longer than the index, so the CodeTables
 * passed in must outlive them. The two shared accessors build their set once from
 * sharedCodeTables() and abort the process if a table does not fit.
 */
#include "decoder/count_tables.h"

#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace {

// A length up to 14 fits the 4-bit length fields, and it equals the index width of WideValueTable,
// which therefore never meets a longer code.
constexpr uint32_t kLongestCode = 14;

bool fitsByte(int32_t value) {
    return value >= -128 && value <= 127;
}

// Every code of the table is at most kLongestCode bits long and every value fits a byte.
bool tableFits(const HuffmanEntry* prepared) {
    // The all-zero code ends the walk, so the table must contain one. It is tested after the
    // length and value checks so that the last entry is checked too.
    for (const HuffmanEntry* e = prepared;; ++e) {
        if (e->length == 0 || e->length > kLongestCode || !fitsByte(e->value)) return false;
        if (e->code == 0) return true;
    }
}

}  // namespace

namespace {

// Steps over `indexBits` bits, as CountTable's: for each index, the symbols it holds whole (up
// to kMaxHeld) and the bits the first 1, 2, ... of them take.
void buildSteps(const HuffmanEntry* prepared, int32_t escapeValue, uint32_t escapeBits,
                uint32_t indexBits, uint32_t* steps) {
    for (uint32_t index = 0; index < (1u << indexBits); ++index) {
        // The index bits sit at the top of a 32-bit window with zeros below, the alignment of the
        // left-justified codes.
        const uint32_t window = index << (32 - indexBits);
        uint32_t used = 0;
        uint32_t held = 0;
        uint32_t step = 0;
        while (held < CountTable::kMaxHeld) {
            const HuffmanEntry& symbol = scanTable(prepared, window << used);
            // An escape counts as one symbol together with the plain bits behind it; if both do
            // not fit in the index, the symbol is left for the next lookup.
            const uint32_t length =
                symbol.length + (escapeBits != 0 && symbol.value == escapeValue ? escapeBits : 0);
            if (used + length > indexBits) break;
            used += length;
            ++held;
            // Running totals, not single lengths: codes of 3 and then 4 bits give 3 in nibble 1
            // and 7 in nibble 2. If no third code fits, the finished step is 0x20000730.
            step |= used << (4 * held);
        }
        steps[index] = step | held << 28;
    }
}

}  // namespace

// Fills one flat set of step tables, numbered set * 8 + resolution, with the scale-factor
// differences last.
bool buildVectorTablesV7(const CodeTables& t, VectorTablesV7& out) {
    static_assert(VectorTablesV7::kIndexBits <= 15, "lengths are held in 4 bits");
    std::memset(&out, 0, sizeof out);
    for (const uint32_t none : {0u, VectorTablesV7::kSecondCodebook}) {
        // Six symbols held and every length nibble zero: a lookup uses up symbols without moving
        // in the stream.
        for (uint32_t& step : out.steps[none])
            step = CountTable::kMaxHeld << 28;
    }
    bool ok = true;
    for (uint32_t set = 0; set < 2; ++set) {
        for (uint32_t r = 1; r <= 7; ++r) {
            const uint32_t table = set * VectorTablesV7::kSecondCodebook + r;
            // The check stands left of && so that it runs for every table even after an earlier
            // one failed.
            ok = tableFits(t.v7Quant[set][r]) && ok;
            out.prepared[table] = t.v7Quant[set][r];
            buildSteps(t.v7Quant[set][r], 0, 0, VectorTablesV7::kIndexBits, out.steps[table]);
        }
    }
    constexpr uint32_t kIndex = VectorTablesV7::kIndexTable;
    ok = tableFits(t.v7ScfDelta) && ok;
    out.prepared[kIndex] = t.v7ScfDelta;
    out.escapeValue[kIndex] = formatv7::kScfEscape;
    out.escapeBits[kIndex] = formatv7::kScfEscapeBits;
    buildSteps(t.v7ScfDelta, formatv7::kScfEscape, formatv7::kScfEscapeBits,
               VectorTablesV7::kIndexBits, out.steps[kIndex]);
    return ok;
}

const VectorTablesV7& sharedVectorTablesV7() {
    static const VectorTablesV7* const tables = [] {
        // Static storage keeps this large set off the stack and valid for the rest of the process;
        // the initializer runs once, even with concurrent first calls.
        static VectorTablesV7 built;
        if (!buildVectorTablesV7(sharedCodeTables(), built)) std::abort();
        return &built;
    }();
    return *tables;
}

bool buildCountTable(const HuffmanEntry* prepared, int32_t escapeValue, uint32_t escapeBits,
                     CountTable& out) {
    constexpr uint32_t kBits = CountTable::kIndexBits;
    static_assert(kBits <= 15, "lengths are held in 4 bits");
    // Refused before anything is written, so out keeps its former contents on false.
    if (!tableFits(prepared)) return false;
    std::memset(&out, 0, sizeof out);
    out.prepared = prepared;
    out.escapeValue = escapeValue;
    out.escapeBits = escapeBits;
    out.longestCode = 0;
    for (const HuffmanEntry* e = prepared;; ++e) {
        const uint32_t length =
            e->length + (escapeBits != 0 && e->value == escapeValue ? escapeBits : 0);
        if (length > out.longestCode) out.longestCode = length;
        if (e->code == 0) break;
    }
    for (uint32_t index = 0; index < (1u << kBits); ++index) {
        const uint32_t window = index << (32 - kBits);
        uint32_t used = 0;
        uint32_t held = 0;
        uint32_t entry = 0;
        uint32_t step = 0;
        // A scan over bits whose tail is zero finds a code of `used + length` <= kBits bits only
        // when it is the code those bits begin with; an escape's plain bits must fit as well.
        while (held < CountTable::kMaxHeld) {
            const HuffmanEntry& symbol = scanTable(prepared, window << used);
            const uint32_t length =
                symbol.length + (escapeBits != 0 && symbol.value == escapeValue ? escapeBits : 0);
            if (used + length > kBits) break;
            used += length;
            ++held;
            // The sixth total has no field of its own: its shift would be 29, past the end of the
            // word, and it equals the total in bits 0-3, which firstBits reads instead.
            if (held < CountTable::kMaxHeld) entry |= used << (4 * held + 5);
            step |= used << (4 * held);
        }
        // With codes of 3 and 4 bits held, the entry is 3 << 9 | 7 << 13 | 2 << 6 | 7, or 0xE687.
        // If the first code does not fit, entry and step are both 0, which sends the reader to the
        // linear scan.
        out.entries[index] = entry | held << 6 | used;
        out.steps[index] = step | held << 28;
    }
    return true;
}

// Only steps and prepared are filled; the entries stay zero. Each lookup starts with a symbol of
// first, so after an odd number of symbols the run continues in the table built with the arguments
// swapped.
bool buildPairTable(const HuffmanEntry* first, const HuffmanEntry* second, CountTable& out) {
    constexpr uint32_t kBits = CountTable::kIndexBits;
    if (!tableFits(first) || !tableFits(second)) return false;
    std::memset(&out, 0, sizeof out);
    out.prepared = first;
    for (uint32_t index = 0; index < (1u << kBits); ++index) {
        const uint32_t window = index << (32 - kBits);
        uint32_t used = 0;
        uint32_t held = 0;
        uint32_t step = 0;
        while (held < CountTable::kMaxHeld) {
            const HuffmanEntry& symbol = scanTable(held % 2 == 0 ? first : second, window << used);
            if (used + symbol.length > kBits) break;
            used += symbol.length;
            ++held;
            step |= used << (4 * held);
        }
        out.steps[index] = step | held << 28;
    }
    return true;
}

bool buildWeightedTable(const HuffmanEntry* prepared, const uint32_t (&weightOf)[8],
                        WeightedTable& out) {
    constexpr uint32_t kBits = WeightedTable::kIndexBits;
    CountTable counts;
    if (!buildCountTable(prepared, 0, 0, counts)) return false;
    for (const HuffmanEntry* e = prepared;; ++e) {
        // The value indexes weightOf, hence 0 to 7. With weights of at most 3, six symbols sum to
        // at most 18, which fits the 5-bit fields.
        if (e->value < 0 || e->value > 7 || weightOf[e->value] > WeightedTable::kMaxWeight) {
            return false;
        }
        if (e->code == 0) break;
    }
    std::memset(&out, 0, sizeof out);
    out.prepared = prepared;
    std::memcpy(out.weightOf, weightOf, sizeof out.weightOf);
    for (uint32_t index = 0; index < (1u << kBits); ++index) {
        const uint32_t window = index << (32 - kBits);
        const uint32_t entry = counts.entries[index];
        uint64_t weights = 0;
        uint32_t used = 0;
        uint32_t weight = 0;
        // The same symbols the count entry holds, in order.
        for (uint32_t n = 1; n <= CountTable::held(entry); ++n) {
            const HuffmanEntry& symbol = scanTable(prepared, window << used);
            used += symbol.length;
            weight += weightOf[symbol.value];
            // Sums run on as the lengths do: weights 3 and 2 store 3 at bit 32 and 5 at bit 37.
            // The sixth field ends at bit 61, inside the 64-bit entry.
            weights |= uint64_t{weight} << (32 + 5 * (n - 1));
        }
        out.entries[index] = weights | entry;
    }
    return true;
}

template <uint32_t kBits>
bool buildValueTable(const HuffmanEntry* prepared, ValueTableOf<kBits>& out) {
    if (!tableFits(prepared)) return false;
    std::memset(&out, 0, sizeof out);
    out.prepared = prepared;
    for (uint32_t index = 0; index < (1u << kBits); ++index) {
        const HuffmanEntry& symbol = scanTable(prepared, index << (32 - kBits));
        // Length 0 marks a code longer than the index. The value byte beside it comes from a scan
        // over a zero tail and must not be used.
        const uint32_t length = symbol.length <= kBits ? symbol.length : 0;
        // The mask keeps a negative value out of the higher bits: -1 with length 3 becomes 0xFF03,
        // and value() sign-extends it back to -1.
        out.entries[index] =
            static_cast<uint16_t>((static_cast<uint32_t>(symbol.value) & 0xFF) << 8 | length);
    }
    return true;
}

// The template body is visible only here, so other sources can link just these two widths; another
// width needs its own line.
template bool buildValueTable(const HuffmanEntry*, ValueTable&);
template bool buildValueTable(const HuffmanEntry*, WideValueTable&);

// Each builder call stands left of && ok, so all tables are attempted and one failure still makes
// the result false.
bool buildCountTables(const CodeTables& t, CountTables& out) {
    bool ok = buildValueTable(t.v7ResolutionDelta, out.v7ResolutionDelta);
    ok = buildValueTable(t.v7ScfSelect, out.v7ScfSelect) && ok;
    ok = buildCountTable(t.v7ScfDelta, formatv7::kScfEscape, formatv7::kScfEscapeBits,
                         out.v7ScfIndex) &&
         ok;
    // Index codes by pattern.
    uint32_t indexCodes[8] = {};
    // Values 4 to 7 keep weight 0.
    for (int pattern = 0; pattern < 4; ++pattern)
        indexCodes[pattern] = kScaleFactorsOfPattern[pattern];
    ok = buildWeightedTable(t.v7ScfSelect, indexCodes, out.v7ScfPatterns) && ok;
    for (int set = 0; set < 2; ++set) {
        for (int r = 1; r <= 7; ++r)
            ok = buildCountTable(t.v7Quant[set][r], 0, 0, out.v7Quant[set][r]) && ok;
    }

    ok = buildValueTable(t.v6RegionA, out.v6Region[0]) && ok;
    ok = buildValueTable(t.v6RegionA, out.v6RegionWide) && ok;
    ok = buildValueTable(t.v6RegionB, out.v6Region[1]) && ok;
    ok = buildValueTable(t.v6RegionC, out.v6Region[2]) && ok;
    ok = buildValueTable(t.v6ScfBundle, out.v6ScfBundle) && ok;
    ok = buildCountTable(t.v6ScfDelta, 0, 0, out.v6ScfDelta) && ok;
    // Unlike the no-bits tables below, this slot holds zero symbols per step, not six, and has no
    // prepared table.
    std::memset(&out.v6Quant[0], 0, sizeof out.v6Quant[0]);
    for (int r = 1; r <= 7; ++r) {
        ok = buildCountTable(t.v6Quant[r], 0, 0, out.v6Quant[r]) && ok;
        for (int other = 1; other <= 7; ++other) {
            // Two equal resolutions need no pair table, since v6Quant[r] already steps through
            // such a run; those slots are not written here.
            if (other != r) {
                ok = buildPairTable(t.v6Quant[r], t.v6Quant[other], out.v6QuantPairs[r][other]) &&
                     ok;
            }
        }
    }

    // No resolution 0 has samples; its place in each set is a table of no bits, which ends the
    // frames counted side by side.
    for (CountTable* none : {&out.noBits, &out.v7Quant[0][0], &out.v7Quant[1][0]}) {
        std::memset(none, 0, sizeof *none);
        // Only the steps say six symbols held; the entries stay zero and prepared null, so these
        // tables suit lookups through steps alone.
        for (uint32_t& step : none->steps)
            step = CountTable::kMaxHeld << 28;
    }
    return ok;
}

const CountTables& sharedCountTables() {
    static const CountTables* const tables = [] {
        static CountTables built;
        // The code tables are fixed; a failure here is a defect in them, caught by the tests.
        if (!buildCountTables(sharedCodeTables(), built)) std::abort();
        return &built;
    }();
    return *tables;
}
