#pragma once

// Whole files from the stream writer for tests that name many kinds of file in one run.

#include <cstdint>
#include <vector>

#include "tools/writer/random_frames_v6.h"
#include "tools/writer/random_frames_v7.h"

namespace writerfiles {

using Bytes = std::vector<uint8_t>;

// One kind of file a run may meet, with the name it is listed under.
struct Kind {
    const char* name;
    Bytes bytes;
    bool refused = false;  // opening it fails
};

// A version-7 file of `frames` frames at `kbps`; `adjust`, when given, changes the rest.
inline Bytes v7File(uint32_t frames, uint64_t seed, void (*adjust)(qvawriter::StreamFileV7Options&),
                    double kbps = 170) {
    qvawriter::StreamFileV7Options o;
    o.frames = frames;
    o.kbps = kbps;
    o.seed = seed;
    if (adjust != nullptr) adjust(o);
    return qvawriter::makeStreamFileV7(o);
}

// A file of the older generation (`version` 4 to 6), frame `brokenFrame` broken when not 0.
inline Bytes v6File(uint32_t version, uint32_t frames, uint64_t seed, uint32_t brokenFrame = 0,
                    double kbps = 170) {
    qvawriter::StreamFileV6Options o;
    o.version = version;
    o.frames = frames;
    o.kbps = kbps;
    o.seed = seed;
    o.brokenFrame = brokenFrame;
    return qvawriter::makeStreamFileV6(o);
}

}  // namespace writerfiles
