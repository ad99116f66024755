/*
 * Builds one JSON object as text in a string the caller owns. The constructor clears that string
 * and writes the type, the chained calls append members, and end() closes the object with a line
 * end. All of them share one comma flag, so arrays and their elements must be opened and closed in
 * matching order.
 */
#include "app/report/json_record.h"

#include <cmath>

#include "app/output/json_text.h"
#include "app/report/line_format.h"

void appendJsonFixed1(std::string& out, double value) {
    // JSON has no spelling for infinity or NaN, so null stands in for them.
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    char number[kFixed1Chars];
    out.append(number, static_cast<size_t>(appendFixed1(number, value, 0) - number));
}

JsonRecord::JsonRecord(std::string& out, const char* type) : out_(out) {
    out_.clear();
    out_ += "{\"type\":\"";
    out_ += type;
    out_ += '"';
}

// The name goes in unescaped, so it must hold nothing that JSON would have to escape.
void JsonRecord::key(const char* name) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    out_ += name;
    out_ += "\":";
}

JsonRecord& JsonRecord::member(std::string_view made) {
    if (!first_) out_ += ',';
    first_ = false;
    out_ += made;
    return *this;
}

JsonRecord& JsonRecord::number(const char* name, uint64_t value) {
    key(name);
    char digits[24];
    out_.append(digits, static_cast<size_t>(appendUnsigned64(digits, value, 0, ' ') - digits));
    return *this;
}

JsonRecord& JsonRecord::fixed1(const char* name, double value) {
    key(name);
    appendJsonFixed1(out_, value);
    return *this;
}

JsonRecord& JsonRecord::text(const char* name, std::string_view value) {
    key(name);
    appendJsonString(out_, value);
    return *this;
}

JsonRecord& JsonRecord::openArray(const char* name) {
    key(name);
    out_ += '[';
    // A fresh array has no element yet, so the first element() writes no comma.
    first_ = true;
    return *this;
}

JsonRecord& JsonRecord::element() {
    if (!first_) out_ += ',';
    out_ += '{';
    first_ = true;
    return *this;
}

JsonRecord& JsonRecord::endElement() {
    out_ += '}';
    // The flag was last cleared inside the element, or not at all if it stayed empty; clearing it
    // here gives the next element its comma.
    first_ = false;
    return *this;
}

JsonRecord& JsonRecord::closeArray() {
    out_ += ']';
    first_ = false;
    return *this;
}

const std::string& JsonRecord::end() {
    out_ += "}\n";
    return out_;
}
