// A few bytes of a valid writer-made stream overwritten (and maybe the file cut), so that
// mutations land inside the frame syntax instead of failing at the header.

#include "fuzz/frame_bases.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ReportSettings settings;
    const std::vector<uint8_t> file = frame_bases::applyInput(data, size, settings);
    fuzz_support::runFiles(file.data(), file.size(), settings);
    return 0;
}
