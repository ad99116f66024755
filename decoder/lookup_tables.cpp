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

int16_t pack(int32_t value, uint32_t length) {
    return static_cast<int16_t>(value * 16 + int32_t(length));
}

}  // namespace

bool buildFastTable(const HuffmanEntry* prepared, Window window, FastTable& out) {
    std::memset(&out, 0, sizeof out);
    const uint32_t windowBits = static_cast<uint32_t>(window);
    const uint32_t bits =
        windowBits < FastTable::kPrimaryBits ? windowBits : FastTable::kPrimaryBits;
    uint32_t blocks = 0;
    for (uint32_t index = 0; index < (1u << bits); ++index) {
        const uint32_t windowValue = index << (32 - bits);
        const HuffmanEntry& entry = scan(prepared, windowValue);
        if (entry.length <= bits) {
            out.primary[index] = pack(entry.value, entry.length);
            continue;
        }
        if (blocks == FastTable::kMaxSecondary || entry.length > bits + FastTable::kSecondaryBits) {
            return false;
        }
        const uint32_t offset = blocks++ << FastTable::kSecondaryBits;
        out.primary[index] = pack(static_cast<int32_t>(offset), 0);
        for (uint32_t low = 0; low < (1u << FastTable::kSecondaryBits); ++low) {
            const uint32_t extended = windowValue | low << (32 - bits - FastTable::kSecondaryBits);
            const HuffmanEntry& longer = scan(prepared, extended);
            out.secondary[offset + low] = pack(longer.value, longer.length);
        }
    }
    return true;
}

bool buildLookupTables(const CodeTables& t, LookupTables& out) {
    uint32_t used = 0;
    bool ok = true;
    auto add = [&](const HuffmanEntry* table, Window window) -> const FastTable* {
        FastTable& slot = out.storage[used++];
        ok = buildFastTable(table, window, slot) && ok;
        return &slot;
    };

    out.v7ResolutionDelta = add(t.v7ResolutionDelta, Window::k10);
    out.v7ScfSelect = add(t.v7ScfSelect, Window::k5);
    out.v7ScfDelta = add(t.v7ScfDelta, Window::k10);
    for (int set = 0; set < 2; ++set) {
        out.v7Quant[set][0] = nullptr;
        out.v7Quant[set][1] = add(t.v7Quant1[set], Window::k10);
        out.v7Quant[set][2] = add(t.v7Quant2[set], Window::k10);
        out.v7Quant[set][3] = add(t.v7Quant3[set], Window::k5);
        out.v7Quant[set][4] = add(t.v7Quant4[set], Window::k5);
        out.v7Quant[set][5] = add(t.v7Quant5[set], Window::k10);
        out.v7Quant[set][6] = add(t.v7Quant6[set], Window::k14);
        out.v7Quant[set][7] = add(t.v7Quant7[set], Window::k14);
    }

    for (auto& selector : out.v6Quant)
        selector = nullptr;
    out.v6Quant[1] = add(t.v6Quant1, Window::k10);
    out.v6Quant[2] = add(t.v6Quant2, Window::k10);
    out.v6Quant[3] = add(t.v6Quant3, Window::k10);
    out.v6Quant[4] = add(t.v6Quant4, Window::k10);
    out.v6Quant[5] = add(t.v6Quant5, Window::k10);
    out.v6Quant[6] = add(t.v6Quant6, Window::k10);
    out.v6Quant[7] = add(t.v6Quant7, Window::k10);
    out.v6ScfBundle = add(t.v6ScfBundle, Window::kBundle);
    out.v6ScfDelta = add(t.v6ScfDelta, Window::k10);
    out.v6RegionA = add(t.v6RegionA, Window::k14);
    out.v6RegionB = add(t.v6RegionB, Window::k14);
    out.v6RegionC = add(t.v6RegionC, Window::k14);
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
