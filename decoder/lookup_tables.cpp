#include "decoder/lookup_tables.h"

#include <cstdlib>
#include <cstring>

namespace {

// The reference decoders' search: the first entry whose code is not above the window.
const HuffmanEntry& scan(const HuffmanEntry* table, uint32_t window) {
    while (table->code > window)
        ++table;
    return *table;
}

// Every value of every table (-31 to 31) fits both forms.
bool fits(int32_t value) {
    return value >= -128 && value <= 127;
}

uint16_t single(int32_t value, uint32_t length) {
    return static_cast<uint16_t>(value * 16 + static_cast<int32_t>(length));
}

}  // namespace

bool buildFastTable(const HuffmanEntry* prepared, FastTable& out) {
    constexpr uint32_t kBits = FastTable::kIndexBits;
    std::memset(&out, 0, sizeof out);
    uint32_t blocks = 0;
    for (uint32_t index = 0; index < (1u << kBits); ++index) {
        const uint32_t window = index << (32 - kBits);
        uint32_t run = 0;
        uint32_t used = 0;
        uint32_t held = 0;
        // Take symbols while their codes lie wholly within the indexed bits. A scan over bits
        // whose tail is zero finds a code of `used + length` <= kBits bits only when it is the
        // code those bits begin with.
        while (held < FastTable::kMaxHeld) {
            const HuffmanEntry& symbol = scan(prepared, window << used);
            if (used + symbol.length > kBits) break;
            if (!fits(symbol.value)) return false;
            if (held == 0) out.singles[index] = single(symbol.value, symbol.length);
            run |= (static_cast<uint32_t>(symbol.value) & 0xFF) << (8 * held);
            used += symbol.length;
            ++held;
        }
        out.runs[index] = run | held << 24 | used << 28;
        if (held != 0) continue;

        if (blocks == FastTable::kMaxSecondary) return false;
        const uint32_t offset = blocks++ << FastTable::kSecondaryBits;
        out.singles[index] = single(static_cast<int32_t>(offset), 0);
        for (uint32_t low = 0; low < (1u << FastTable::kSecondaryBits); ++low) {
            const uint32_t extended = window | low << (32 - kBits - FastTable::kSecondaryBits);
            const HuffmanEntry& symbol = scan(prepared, extended);
            if (symbol.length > kBits + FastTable::kSecondaryBits || !fits(symbol.value)) {
                return false;
            }
            out.secondary[offset + low] = single(symbol.value, symbol.length);
        }
    }
    return true;
}

bool buildLookupTables(const CodeTables& t, LookupTables& out) {
    uint32_t used = 0;
    bool ok = true;
    auto add = [&](const HuffmanEntry* table) -> const FastTable* {
        FastTable& slot = out.storage[used++];
        ok = buildFastTable(table, slot) && ok;
        return &slot;
    };

    out.v7ResolutionDelta = add(t.v7ResolutionDelta);
    out.v7ScfSelect = add(t.v7ScfSelect);
    out.v7ScfDelta = add(t.v7ScfDelta);
    for (int set = 0; set < 2; ++set) {
        out.v7Quant[set][0] = nullptr;
        out.v7Quant[set][1] = add(t.v7Quant1[set]);
        out.v7Quant[set][2] = add(t.v7Quant2[set]);
        out.v7Quant[set][3] = add(t.v7Quant3[set]);
        out.v7Quant[set][4] = add(t.v7Quant4[set]);
        out.v7Quant[set][5] = add(t.v7Quant5[set]);
        out.v7Quant[set][6] = add(t.v7Quant6[set]);
        out.v7Quant[set][7] = add(t.v7Quant7[set]);
    }

    for (auto& selector : out.v6Quant)
        selector = nullptr;
    out.v6Quant[1] = add(t.v6Quant1);
    out.v6Quant[2] = add(t.v6Quant2);
    out.v6Quant[3] = add(t.v6Quant3);
    out.v6Quant[4] = add(t.v6Quant4);
    out.v6Quant[5] = add(t.v6Quant5);
    out.v6Quant[6] = add(t.v6Quant6);
    out.v6Quant[7] = add(t.v6Quant7);
    out.v6ScfBundle = add(t.v6ScfBundle);
    out.v6ScfDelta = add(t.v6ScfDelta);
    out.v6RegionA = add(t.v6RegionA);
    out.v6RegionB = add(t.v6RegionB);
    out.v6RegionC = add(t.v6RegionC);
    return ok && used == LookupTables::kTableCount;
}

const LookupTables& sharedLookupTables() {
    static const LookupTables* const tables = [] {
        // Static storage: the set is too large for the stack and lives as long as the process.
        static LookupTables built;
        // The code tables are fixed; a failure here is a defect in them, caught by the tests.
        if (!buildLookupTables(sharedCodeTables(), built)) std::abort();
        return &built;
    }();
    return *tables;
}
