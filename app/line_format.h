#pragma once

// Formatting of the report's lines without printf, and the buffer they are collected in.
// Every append function writes at `out` and returns the end of what it wrote; the caller
// provides room for the longest piece (the k...Chars constants). Output is byte-identical to
// the printf formats named at each function.

#include <cstddef>
#include <cstdint>
#include <cstdio>

// "71582:47.0295 - 71582:47.0295: ", both times at their largest.
inline constexpr size_t kTimeRangeChars = 31;
// "-", the 309 integer digits of the largest double, ".0".
inline constexpr size_t kFixed1Chars = 312;
// The rate, " ", ten digits, "\n".
inline constexpr size_t kRateAndBitsChars = kFixed1Chars + 12;
inline constexpr size_t kBrokenFileChars = 18;
inline constexpr size_t kReportLineChars = kTimeRangeChars + kRateAndBitsChars;

// printf "%0<width>u" (pad '0') or "%<width>u" (pad ' '): at least `width` characters, more
// when the value needs them. `width` is at most 10.
char* appendUnsigned(char* out, uint32_t value, unsigned width, char pad);

// printf "%<width>.1f": the value rounded as printf rounds, right-aligned in `width`
// characters, "inf", "-inf", "nan" and "-nan" included. `width` is at most 10; needs
// kFixed1Chars of room.
char* appendFixed1(char* out, double value, unsigned width);

// "%02u:%02u.%04u - %02u:%02u.%04u: " with minutes (not wrapped into hours), seconds and
// milliseconds of the two times given in milliseconds.
char* appendTimeRange(char* out, uint32_t startMs, uint32_t endMs);

// "%6.1f %7u\n": the tail of a period line.
char* appendRateAndBits(char* out, double rate, uint32_t bits);

// "BROKEN FILE......\n": the tail of the broken-file line.
char* appendBrokenFile(char* out);

// Collects whole lines and hands them to `out` in large fwrite blocks. Anything else written
// to the same FILE* must wait for flush(), or the order of the output changes; the destructor
// flushes too.
class LineBuffer {
  public:
    static constexpr size_t kCapacity = 64 * 1024;

    explicit LineBuffer(FILE* out) : out_(out) {}
    ~LineBuffer() { flush(); }
    LineBuffer(const LineBuffer&) = delete;
    LineBuffer& operator=(const LineBuffer&) = delete;

    // Where the next line goes; at least kReportLineChars bytes are free there.
    char* lineStart() {
        if (kCapacity - used_ < kReportLineChars) flush();
        return data_ + used_;
    }
    // Takes the line that ends at `end` (a pointer returned by the append functions).
    void commit(const char* end) { used_ = static_cast<size_t>(end - data_); }

    void flush() {
        if (used_ != 0) fwrite(data_, 1, used_, out_);
        used_ = 0;
    }

  private:
    FILE* out_;
    size_t used_ = 0;
    char data_[kCapacity];
};
