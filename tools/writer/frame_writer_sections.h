#pragma once

#include <cstdint>

namespace qvawriter {

// Where the body bits of a written frame went, section by section in stream order; the
// 20-bit length field comes on top.
struct WrittenSections {
    uint32_t resolutions = 0;       // resolutions with the mid/side bits
    uint32_t patterns = 0;          // scale-factor patterns (the bundles of versions 4 to 6)
    uint32_t indices = 0;           // scale-factor indices
    uint32_t samples = 0;           // samples, the codebook bits of version 7 included
    uint32_t bandSamples[32] = {};  // sample bits per band, left + right
};

}  // namespace qvawriter
