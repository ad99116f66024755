#pragma once

#include <cstdint>

#include "decoder/code_tables.h"
#include "decoder/frame_counter.h"
#include "reference/bit_reader.h"
#include "stream/byte_stream.h"
#include "stream/stream_header.h"

// Scale-factor references carry across frames without bound; they wrap instead of overflowing.
inline int32_t wrappingAdd(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// Everything a file's decode changes, as it stands before the first frame: resetState puts
// back a fresh one whole, so that no field can be forgotten.
struct DecoderState {
    BitReader reader;
    uint32_t frameLengthBits = 0;
    uint32_t frameValid = 0;
    uint32_t decodedFrames = 0;
    uint32_t noiseRegisterA = 1;
    uint32_t noiseRegisterB = 1;
    // Bits of stream the file holds in whole words from the first frame's word; a frame
    // that ends beyond them was decoded from missing data.
    int64_t availableBits = 0;
    // Bits taken from the first frame's word on (the header bits at its top included), summed
    // frame by frame in 64 bits: the bit reader's own word count wraps at 16 GiB.
    uint64_t streamBits = 0;
    // Where the bits of the last decoded frame went, taken at each stage boundary.
    FrameSections lastSections;

    int32_t scfIndexL[kBands][3] = {};
    int32_t scfIndexR[kBands][3] = {};
    int32_t samplesL[kBands][kSamplesPerBand] = {};
    int32_t samplesR[kBands][kSamplesPerBand] = {};
    int32_t resolutionL[kBands] = {};
    int32_t resolutionR[kBands] = {};
    int32_t dscfFlagL[kBands] = {};
    int32_t dscfFlagR[kBands] = {};
    int32_t scfSelectL[kBands] = {};
    int32_t scfSelectR[kBands] = {};
    int32_t scfReferenceL[kBands] = {};
    int32_t scfReferenceR[kBands] = {};
    int32_t msFlag[kBands] = {};
};

// The reference decoder: walks a stream frame by frame with the linear-scan decoders of
// BitReader, every value decoded and stored. The per-band values carry the parse forward
// (references, noise state); the counting parse (FrameCounter) must read the same bits.
class FrameDecoder : public DecoderState {
  public:
    // Borrows the stream; the caller keeps ownership. Takes over the header's values.
    FrameDecoder(ByteStream& stream, const StreamInfo& info);
    FrameDecoder(const FrameDecoder&) = delete;
    FrameDecoder& operator=(const FrameDecoder&) = delete;

    // Back to the state right after construction, the ring's contents included.
    void resetState();
    // 1 when positioned at the first frame, 0 for a stream version without a frame layout.
    int seekToFirstFrame();
    // The new decodedFrames after decoding one frame, or 0 when no frame was decoded.
    int32_t decodeFrame();

    uint32_t bitsConsumed() const { return reader.bitsConsumed(); }
    uint32_t wordIndex() const { return reader.wordIndex(); }
    // Reloads the ring half that the last frame left behind; call after every decodeFrame
    // with the wordIndex from before it.
    void refill(uint32_t oldWordIndex) { reader.refill(stream, oldWordIndex); }

    // The frame bodies of each generation; the bit reader stands right after the length field.
    void parseFrameV6();
    void parseFrameV7();
    uint32_t nextNoise();

    ByteStream& stream;
    const CodeTables& tables;
    // The header's values.
    const uint32_t totalFrames;
    const uint32_t streamVersion;
    const uint32_t msUsed;
    const int32_t maxBand;
    const uint32_t headerPosition;
    const int64_t fileLength;

  private:
    void readSamplesV7(int32_t resolution, int32_t* samples);
};
