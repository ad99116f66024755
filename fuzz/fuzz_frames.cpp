// A few bytes of a valid writer-made stream overwritten (and maybe the file cut), so that
// mutations land inside the frame syntax instead of failing at the header.

#include "decoder/frame_counter.h"
#include "fuzz/frame_bases.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ReportSettings settings;
    const std::vector<uint8_t> file = frame_bases::applyInput(data, size, settings);
    // Both counting paths where the processor has the vector one.
    for (const bool vector : {false, true}) {
        if (vector && !FrameCounter::vectorSupported()) break;
        FrameCounter::setDefaultPath(vector);
        fuzz_support::runFiles(file.data(), file.size(), settings);
    }
    return 0;
}
