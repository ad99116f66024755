#pragma once

// The per-file path over bytes in memory, its output captured and checked: the block must
// have one of the tool's shapes, and the reported periods may not hold more bits than the
// file has, so no frame was counted from data past its end.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/file_driver.h"
#include "stream/memory_byte_stream.h"
#include "tests/output_shape.h"
#include "tests/reference_report.h"

namespace fuzz_support {

class BitTally : public ReportListener {
  public:
    void period(uint32_t, uint32_t, double, uint64_t bits) override { total += bits; }
    void broken(uint32_t, uint32_t) override { ++brokenLines; }
    uint64_t total = 0;
    int brokenLines = 0;
};

[[noreturn]] inline void fail(const char* what, const char* output, size_t length) {
    fprintf(stderr, "fuzz check failed: %s\n", what);
    fwrite(output, 1, length, stderr);
    abort();
}

inline void runPerFilePath(const uint8_t* data, size_t size, const ReportSettings& settings) {
    std::string text;
    Output out(&text);
    MemoryByteStream stream(data, size);
    BitTally tally;
    processStream(stream, "fuzz.qva", settings, out, &tally);
    out.flush();
    const char* buffer = text.data();
    const size_t length = text.size();
    if (!output_shape::isValidBlock(std::string_view(buffer, length), "fuzz.qva")) {
        fail("output shape", buffer, length);
    }
    if (tally.brokenLines > 1) fail("more than one broken frame", buffer, length);
    if (tally.total > uint64_t{size} * 8)
        fail("periods hold more bits than the file", buffer, length);

    // The counted batches against the reference decoder, frame after frame.
    MemoryByteStream again(data, size);
    StreamInfo info{};
    if (info.readStreamHeader(again) != kHeaderOk) return;
    std::string expected = "fuzz.qva:\n";
    Output reference(&expected);
    reference_report::reportBitUsage(again, info, settings, reference);
    reference.write("\n");
    reference.flush();
    if (expected != text) {
        fwrite(expected.data(), 1, expected.size(), stderr);
        fail("report differs from the reference decoder's", buffer, length);
    }
}

}  // namespace fuzz_support
