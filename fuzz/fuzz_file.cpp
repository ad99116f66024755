// Any bytes as whole files, the input and pieces cut from it named in one run: header reader,
// decoder, pipeline and report must hold up.

#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_support::runFiles(data, size, ReportSettings{});
    return 0;
}
