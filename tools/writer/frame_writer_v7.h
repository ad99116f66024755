#pragma once

// Encodes version-7 frames from a description of their decoded values, in the order the
// decoder reads them (the layout: the format notes in format/format.h).
//
// What can be encoded (writeFrameV7 refuses anything else, with ok = false and a reason):
// - Band-0 resolutions: 0 to 15 (four plain bits).
// - Other resolutions: previous band's resolution + d with d in -5..3 (delta code), or 0 to 15
//   by the escape. A delta of +4 is the escape code itself, so 16 and 17 are reachable only
//   by delta from 13 or more (16 after 12 cannot be written), and negative resolutions only by
//   delta (-1 needs a previous resolution of -4 to 4). Values above 17 or below -17 reached
//   by delta end the decoder's parse at the sample stage; the writer stops there too.
// - Scale-factor indices: the previous index (the channel's reference for the first) + d with
//   d in -7..7, or 0 to 63 by the escape. Indices that the pattern copies must equal their
//   source (pattern 1: i2 = i1; pattern 2: i1 = i0; pattern 3: i1 = i2 = i0).
// - Patterns 0 to 3, codebook and mid/side bits 0 or 1.
// - Samples within the resolution's range: 1 and 2 in -1..1 and -2..2 (grouped 3 and 2 per
//   symbol), 3 to 7 within +-directOffset, 8 to 17 from -(2^(r-2)-1) to 2^(r-2).
// Resolution -1 (noise) and -17..-2 carry a pattern and indices but no sample bits; for noise
// channels the writer fills in the samples the decoder's generator will produce.

#include <cstdint>

#include "tools/writer/bit_writer.h"
#include "tools/writer/frame_writer_sections.h"

namespace qvawriter {

inline constexpr int kBandsV7 = 32;
inline constexpr int kSamplesV7 = 36;

struct FrameV7 {
    // Decoded values, named as the decoder names them.
    int32_t resolutionL[kBandsV7] = {};
    int32_t resolutionR[kBandsV7] = {};
    int32_t msFlag[kBandsV7] = {};
    int32_t scfSelectL[kBandsV7] = {};
    int32_t scfSelectR[kBandsV7] = {};
    int32_t scfIndexL[kBandsV7][3] = {};
    int32_t scfIndexR[kBandsV7][3] = {};
    int32_t codebookL[kBandsV7] = {};  // 0: set A, 1: set B
    int32_t codebookR[kBandsV7] = {};
    int32_t samplesL[kBandsV7][kSamplesV7] = {};
    int32_t samplesR[kBandsV7][kSamplesV7] = {};

    // Encoding choices.
    bool escapeResolutionL[kBandsV7] = {};  // escape even where a delta would do (bands 1+)
    bool escapeResolutionR[kBandsV7] = {};
    bool escapeScfL[kBandsV7][3] = {};  // per coded index
    bool escapeScfR[kBandsV7][3] = {};
    int32_t lengthDelta = 0;  // added to the true body length in the length field
    // Emit only the first bodyBitLimit bits of the body (negative: all).
    int64_t bodyBitLimit = -1;
    // Stop after band stopBand of stage stopStage (1 to 4; 0: never); stopBand -1 writes
    // nothing of that stage. Stages 2 to 4 visit bands 0 to lastCodedBand only, and the
    // sample stage ends at an out-of-range resolution: a band they never reach stops nothing.
    int32_t stopStage = 0;
    int32_t stopBand = 0;
};

struct StreamParamsV7 {
    int32_t maxBand = 31;  // 0 to 31
    uint32_t msUsed = 0;
};

// What carries from frame to frame, kept exactly as the decoder keeps it: the scale-factor
// reference of each channel of each band (the third index of the last frame that coded it; 0
// at the start of a file) and the noise generator.
struct EncoderStateV7 {
    int32_t scfReferenceL[kBandsV7] = {};
    int32_t scfReferenceR[kBandsV7] = {};
    uint32_t noiseRegisterA = 1;
    uint32_t noiseRegisterB = 1;
    BitWriter scratch;  // body under construction, reused between frames
};

struct FrameResultV7 {
    bool ok = false;
    const char* error = "";  // why the description could not be encoded
    uint32_t bodyBits = 0;   // bits written after the length field
    uint32_t lengthField = 0;
    int32_t lastCodedBand = 0;
    // Of the body as encoded, before bodyBitLimit cuts it; a stop leaves the later ones 0.
    WrittenSections sections;
};

// Appends one frame to `out`. On failure nothing is written and `state` is unchanged. On
// success the references of every channel whose indices were written take their third index,
// and the noise channels the writer reached in the sample stage get the decoder's values in
// `frame` (so the description can be compared with a decode).
FrameResultV7 writeFrameV7(BitWriter& out, FrameV7& frame, const StreamParamsV7& params,
                           EncoderStateV7& state);

// The decoder's noise generator; advances the registers.
uint32_t nextNoiseV7(uint32_t& registerA, uint32_t& registerB);

}  // namespace qvawriter
