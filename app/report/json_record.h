#pragma once

// One JSON Lines record, appended member by member: {"type":"<type>",...} and its line end.
// Numbers are written as the text report writes them, rates with its one decimal.

#include <cstdint>
#include <string>
#include <string_view>

class JsonRecord {
  public:
    // Clears `out` and begins the record there.
    JsonRecord(std::string& out, const char* type);
    // A member made beforehand, such as the file's.
    JsonRecord& member(std::string_view made);
    JsonRecord& number(const char* key, uint64_t value);
    // One decimal, rounded as the text report rounds; null for a value that is no number.
    JsonRecord& fixed1(const char* key, double value);
    JsonRecord& text(const char* key, std::string_view value);
    // An array of records: open(), then each record begun with element() and closed with
    // endElement(), then close().
    JsonRecord& openArray(const char* key);
    JsonRecord& element();
    JsonRecord& endElement();
    JsonRecord& closeArray();
    // Ends the record; returns its text.
    const std::string& end();

  private:
    void key(const char* name);

    std::string& out_;
    bool first_ = false;  // the next member is the first of its object
};

// The value `value` as the text report writes it with one decimal; "null" when not finite.
void appendJsonFixed1(std::string& out, double value);
