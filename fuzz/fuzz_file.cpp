// Any bytes as a whole file: header reader, decoder and report must hold up.

#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_support::runPerFilePath(data, size, ReportSettings{});
    return 0;
}
