/*
 * Builds the JSON member that carries a file name. The name is first checked as UTF-8: a valid one
 * is escaped into a string, while other bytes go out as base64 under a different key, so none are
 * lost.
 */
#include "app/output/json_text.h"

#include <cstdint>

#include "app/output/base64.h"

bool validUtf8(std::string_view bytes) {
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    const uint8_t* const end = p + bytes.size();
    while (p < end) {
        const uint8_t lead = *p++;
        if (lead < 0x80) continue;
        size_t more;
        uint32_t low = 0x80;  // the bounds of the byte after the lead
        uint32_t high = 0xBF;
        // C0 and C1 could only start overlong forms, so two-byte sequences begin at C2.
        if (lead >= 0xC2 && lead <= 0xDF) {
            more = 1;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            more = 2;
            if (lead == 0xE0) low = 0xA0;   // overlong
            if (lead == 0xED) high = 0x9F;  // surrogates
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            more = 3;
            if (lead == 0xF0) low = 0x90;   // overlong
            if (lead == 0xF4) high = 0x8F;  // past U+10FFFF
        } else {
            return false;
        }
        // Must come before the following bytes are read. A sequence cut off by the end fails here:
        // E2 82 has one byte left where two are needed.
        if (static_cast<size_t>(end - p) < more) return false;
        // Only the byte after the lead has narrowed bounds: ED A0 80 fails because A0 is above 9F.
        if (*p < low || *p > high) return false;
        for (size_t i = 1; i < more; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
        }
        p += more;
    }
    return true;
}

void appendJsonString(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += '"';
    for (const char c : text) {
        const auto byte = static_cast<uint8_t>(c);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20 || byte == 0x7F) {
            switch (c) {
                case '\n':
                    out += "\\n";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                default:
                    out += "\\u00";
                    out += kHex[byte >> 4];
                    out += kHex[byte & 15];
                    break;
            }
        } else {
            // The bytes of multi-byte characters, all 0x80 or above, pass through unchanged.
            out += c;
        }
    }
    out += '"';
}

std::string jsonFileMember(std::string_view name) {
    std::string member;
    if (validUtf8(name)) {
        member = "\"file\":";
        appendJsonString(member, name);
    } else {
        member = "\"file_bytes\":\"";
        appendBase64(member, name);
        member += '"';
    }
    return member;
}
