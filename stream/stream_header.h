#pragma once

#include <cstdint>

#include "stream/byte_stream.h"

// Result codes of the header reader. Callers treat any nonzero result as failure.
enum HeaderResult : int {
    kHeaderOk = 0,
    kHeaderInputFailure = -1,  // malformed tag, failed seek, short read, unknown length
    kHeaderNewerVersion = 1,   // magic nibble 8 or more; old header claiming version 7
    kHeaderConstantBitrate = 2,
    kHeaderIntensityStereo = 3,
    kHeaderBlockSize = 4,
    kHeaderUnknownVersion = 5,
    kHeaderBandCount = 6,  // more bands than a frame can hold
};

// What the stream header says.
struct StreamInfo {
    double sampleRate;
    int32_t channelCount;
    int32_t headerPosition;
    uint32_t streamVersion;
    uint32_t constantBitrate;
    double averageBitrate;
    uint32_t frameCount;
    int64_t sampleCount;
    int32_t maxBand;
    uint32_t intensityStereo;
    uint32_t msUsed;
    uint32_t blockSize;
    uint32_t profile;
    const char* profileName;
    int16_t titleGain;
    int16_t albumGain;
    uint16_t albumPeak;
    uint16_t titlePeak;
    uint32_t trueGapless;
    uint32_t lastFrameSamples;
    uint32_t encoderVersion;
    char encoderText[256];
    // 64-bit: a stream may be as large as the file system allows.
    int64_t streamEnd;
    int64_t fileLength;

    // Fills the record from a stream standing at the start of the file; returns a HeaderResult.
    int readStreamHeader(ByteStream& stream);
    int readHeaderV6(ByteStream& stream);
    int readHeaderV7(ByteStream& stream);
    int rejectNewerHeader(ByteStream& stream);
};

// 0 when the file does not begin with an ID3v2 tag, -1 when its header is malformed,
// else the number of bytes the tag occupies (footer included).
int32_t measureId3v2Tag(ByteStream& stream);

const char* profileNameOf(uint32_t number);

extern const uint32_t v7SampleRates[4];
extern const char* const profileNames[16];
