/*
 * Walks a stream frame by frame. setStreamInfo must come before seekToFirstFrame, which uses the
 * version, header position and file length to place the bit reader. Each decodeFrame call then
 * reads a 20-bit length, passes the body to the parser for the stream version and compares the
 * bits used with that length. The parsers leave their results in per-band arrays that live on
 * between frames. resetState zeroes the version too, so both calls are needed again after it.
 */
#include "decoder/frame_decoder.h"

#include <cstring>

FrameDecoder::FrameDecoder(ByteStream& source) : stream(source), tables(sharedCodeTables()) {
    buildBandTables();
    resetState();
}

void FrameDecoder::resetState() {
    reader.resetBitReader();
    decodedFrames = 0;
    streamVersion = 0;
    msUsed = 0;
    std::memset(scfIndexL, 0, sizeof scfIndexL);
    std::memset(scfIndexR, 0, sizeof scfIndexR);
    std::memset(samplesL, 0, sizeof samplesL);
    std::memset(samplesR, 0, sizeof samplesR);
    std::memset(resolutionL, 0, sizeof resolutionL);
    std::memset(resolutionR, 0, sizeof resolutionR);
    std::memset(dscfFlagL, 0, sizeof dscfFlagL);
    std::memset(dscfFlagR, 0, sizeof dscfFlagR);
    std::memset(scfSelectL, 0, sizeof scfSelectL);
    std::memset(scfSelectR, 0, sizeof scfSelectR);
    // Differential scale factors add to these references, so values left from another stream would
    // shift the indices decoded from them.
    std::memset(scfReferenceL, 0, sizeof scfReferenceL);
    std::memset(scfReferenceR, 0, sizeof scfReferenceR);
    std::memset(msFlag, 0, sizeof msFlag);
}

void FrameDecoder::setStreamInfo(const StreamInfo& info) {
    streamVersion = info.streamVersion;
    msUsed = info.msUsed;
    maxBand = info.maxBand;
    totalFrames = info.frameCount;
    headerPosition = static_cast<uint32_t>(info.headerPosition);
    fileLength = info.fileLength;
}

// Gives the word that holds the first frame, in bytes from the header, and the bit to start at. On
// false both outputs are left as they were.
bool firstFramePosition(uint32_t streamVersion, uint32_t* byteOffset, uint32_t* startBit) {
    switch (streamVersion) {
        case 4:
            *byteOffset = 4;
            *startBit = 16;
            return true;
        case 5:
        case 6:
            *byteOffset = 8;
            *startBit = 0;
            return true;
        case 7:
        case 0x17:
            *byteOffset = 24;
            *startBit = 8;
            return true;
        default:
            return false;
    }
}

int FrameDecoder::seekToFirstFrame() {
    uint32_t offset = 0;
    uint32_t startBit = 0;
    if (!firstFramePosition(streamVersion, &offset, &startBit)) return 0;
    // Widened before adding, so the sum cannot wrap at 32 bits. For version 7 with the header at
    // byte 100 this is 124, with a start bit of 8.
    const int64_t firstWord = int64_t{headerPosition} + offset;
    availableBits = availableStreamBits(fileLength, firstWord);
    stream.seek(static_cast<int32_t>(firstWord), 0);
    reader.fill(stream, startBit);
    streamBits = reader.bitsConsumed64();
    return 1;
}

// Returns the frame's number counted from 1, or 0 when no frame was decoded. A frame that fails
// its checks still returns its number; only frameValid tells.
int32_t FrameDecoder::decodeFrame() {
    if (decodedFrames >= totalFrames) return 0;
    const uint32_t frameStart = reader.bitsConsumed();
    frameLengthBits = reader.readBits(20);
    lastSections = FrameSections{};
    lastSections.length = 20;
    const uint32_t start = reader.bitsConsumed();
    // The per-band arrays hold 32 bands; a stream announcing more is never parsed.
    const bool bandsFit = maxBand >= 0 && maxBand < kBands;
    switch (streamVersion) {
        case 4:
        case 5:
        case 6:
            if (!bandsFit) return 0;
            parseFrameV6();
            break;
        case 7:
        case 0x17:
            if (!bandsFit) return 0;
            parseFrameV7();
            break;
        default:
            return 0;
    }
    // Byte stores here rather than in the parsers, where they could alias the bit reader's fields.
    for (int b = 0; b <= maxBand; ++b) {
        lastSections.codedChannels[b] =
            static_cast<uint8_t>((resolutionL[b] != 0) + (resolutionR[b] != 0));
    }
    // The length leaves out its own 20 bits, while streamBits includes them: a frame of length
    // 1000 adds 1020.
    const bool lengthMatches = reader.bitsConsumed() - start == frameLengthBits;
    // One frame takes far fewer than 2^32 bits, so the 32-bit difference is exact.
    streamBits += reader.bitsConsumed() - frameStart;
    const bool withinFile = static_cast<int64_t>(streamBits) <= availableBits;
    frameValid = lengthMatches && withinFile ? 1 : 0;
    return static_cast<int32_t>(++decodedFrames);
}

void FrameDecoder::buildBandTables() {
    std::memset(bandResolution, 0, sizeof bandResolution);
    for (int band = 0; band < kBands; ++band) {
        // Bands 0-10 have 16 region symbols, 11-22 have 8, 23-31 have 4; the top one means 17.
        const int top = band <= 10 ? 15 : band <= 22 ? 7 : 3;
        // In band 12, symbols 0 to 6 stand for themselves and 7 gives 17; entries above stay 0.
        for (int s = 0; s < top; ++s)
            bandResolution[band][s] = s;
        bandResolution[band][top] = 17;
    }
}
