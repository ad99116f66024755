#pragma once

// Encodes frames of stream versions 4 to 6 from a readable description, bit for bit in the
// order the decoder reads them (the layout: the format notes in format/format.h). Bands above
// maxBand, and the fields of a channel whose resolution is 0, are not written and not checked.

#include <cstdint>

#include "tools/writer/bit_writer.h"
#include "tools/writer/code_books.h"
#include "tools/writer/frame_writer_sections.h"

namespace qvawriter {

inline constexpr int kBandsV6 = 32;
inline constexpr int kSamplesV6 = 36;

// One frame as the decoder sees it after parsing it.
//   resolution: bands 0-10: 0-14 or 17; bands 11-22: 0-6 or 17; bands 23-31: 0-2 or 17.
//   scfSelect 0-3; dscfFlag 0 (indices as 6-bit values) or 1 (as differences).
//   scfIndex: the three indices the pattern implies (pattern 1: [1] == [2]; pattern 2:
//   [0] == [1]; pattern 3: all equal). Plain indices lie in 0-63; differential ones may lie
//   anywhere the chain of differences -6..6 from the reference reaches.
//   samples: resolutions 1-7 within +-directOffset[r]; 8-17 within -directOffset[r] to
//   directOffset[r] + 1.
struct FrameV6 {
    int32_t resolutionL[kBandsV6] = {};
    int32_t resolutionR[kBandsV6] = {};
    int32_t msFlag[kBandsV6] = {};
    int32_t scfSelectL[kBandsV6] = {};
    int32_t scfSelectR[kBandsV6] = {};
    int32_t dscfFlagL[kBandsV6] = {};
    int32_t dscfFlagR[kBandsV6] = {};
    int32_t scfIndexL[kBandsV6][3] = {};
    int32_t scfIndexR[kBandsV6][3] = {};
    int32_t samplesL[kBandsV6][kSamplesV6] = {};
    int32_t samplesR[kBandsV6][kSamplesV6] = {};
};

// From the stream header; the same for every frame of a stream.
struct StreamParamsV6 {
    int32_t maxBand = 31;  // 0 to 31
    bool msUsed = true;
};

// What carries from frame to frame: per band and channel, the third index of the latest
// frame that coded it (0 before any), exactly as the decoder keeps it.
struct EncoderStateV6 {
    int32_t scfReferenceL[kBandsV6] = {};
    int32_t scfReferenceR[kBandsV6] = {};
};

struct FrameWriteOptionsV6 {
    // Added to the true body length in the length field, to make a frame that lies about
    // its size (the field keeps its low 20 bits).
    int32_t lengthDelta = 0;
    // When not negative and below the body length, only the first `bodyBits` bits of the
    // body are written; the length field still describes the whole body.
    int64_t bodyBits = -1;
};

// Checks the description and, when it is valid, appends the frame and updates the
// references. The differential flag is binding: a difference outside -6..6, a plain index
// outside 0-63, a resolution not allowed in its band, a sample out of range or indices that
// contradict their pattern make the result false, and then nothing is written and the
// state is unchanged. `sections`, when given, receives where the body's bits went (of the
// whole body, also when options.bodyBits cuts it).
bool writeFrameV6(BitWriter& out, const FrameV6& frame, const StreamParamsV6& params,
                  EncoderStateV6& state, const FrameWriteOptionsV6& options = {},
                  WrittenSections* sections = nullptr);

// The body length in bits of a valid description, or -1 when writeFrameV6 would refuse it.
int64_t frameBodyBitsV6(const FrameV6& frame, const StreamParamsV6& params,
                        const EncoderStateV6& state);

// The code books of the tables these frames use (shared with the other writers, built from
// the decoder's own listing).
struct CodeBooksV6 {
    const CodeBook* region[3];  // bands 0-10, 11-22, 23-31
    const CodeBook* bundle;
    const CodeBook* scfDelta;
    const CodeBook* quant[8];  // by resolution 1 to 7; [0] null
};
const CodeBooksV6& codeBooksV6();

// Which region table a band's resolutions use (0, 1 or 2), and the resolution a region
// symbol stands for: the top symbol means 17.
inline int regionOfBandV6(int band) {
    return band <= 10 ? 0 : band <= 22 ? 1 : 2;
}
inline int32_t topRegionSymbolV6(int band) {
    return band <= 10 ? 15 : band <= 22 ? 7 : 3;
}
// Whether resolution r may appear in a band.
inline bool resolutionAllowedV6(int band, int32_t r) {
    return r == 17 || (r >= 0 && r < topRegionSymbolV6(band));
}

}  // namespace qvawriter
