/*
 * Steps through a stream's frames, measuring each by the bits its parser consumes and judging that
 * against the length the frame states and the bits the file holds. seekToFirstFrame must run
 * before decodeFrame, since it fills the reader and sets both the running bit total and its limit.
 */
#include "reference/frame_decoder.h"

FrameDecoder::FrameDecoder(ByteStream& source, const StreamInfo& info)
    : stream(source),
      tables(sharedCodeTables()),
      totalFrames(info.frameCount),
      streamVersion(info.streamVersion),
      msUsed(info.msUsed),
      maxBand(info.maxBand),
      headerPosition(static_cast<uint32_t>(info.headerPosition)),
      fileLength(info.fileLength) {}

void FrameDecoder::resetState() {
    // Only the DecoderState base is overwritten; members that FrameDecoder itself declares keep
    // their values.
    static_cast<DecoderState&>(*this) = DecoderState{};
}

int FrameDecoder::seekToFirstFrame() {
    uint32_t offset = 0;
    uint32_t startBit = 0;
    if (!firstFramePosition(streamVersion, &offset, &startBit)) return 0;
    const int64_t firstWord = int64_t{headerPosition} + offset;
    availableBits = availableStreamBits(fileLength, firstWord);
    stream.seek(static_cast<int32_t>(firstWord), 0);
    reader.fill(stream, startBit);
    // The total includes the startBit bits skipped in the first word. The reader's word count must
    // already be zero, because fill leaves it alone.
    streamBits = reader.bitsConsumed64();
    return 1;
}

int32_t FrameDecoder::decodeFrame() {
    if (decodedFrames >= totalFrames) return 0;
    const uint32_t frameStart = reader.bitsConsumed();
    frameLengthBits = reader.readBits(kLengthFieldBits);
    lastSections = FrameSections{};
    lastSections.length = kLengthFieldBits;
    const FrameLayout layout =
        bandsFit(maxBand) ? frameLayoutOf(streamVersion) : FrameLayout::kNone;
    switch (layout) {
        case FrameLayout::kV6:
            parseFrameV6();
            break;
        case FrameLayout::kV7:
            parseFrameV7();
            break;
        case FrameLayout::kNone:
            // The length field has been consumed by now, but decodedFrames and streamBits have not
            // advanced.
            return 0;
    }
    // Byte stores here rather than in the parsers, where they could alias the bit reader's fields.
    for (int b = 0; b <= maxBand; ++b) {
        lastSections.codedChannels[b] =
            static_cast<uint8_t>((resolutionL[b] != 0) + (resolutionR[b] != 0));
    }
    // One frame takes far fewer than 2^32 bits, so the 32-bit difference is exact.
    const uint32_t bits = reader.bitsConsumed() - frameStart;
    streamBits += bits;
    frameValid =
        frameIsSound(bits, frameLengthBits, static_cast<int64_t>(streamBits), availableBits) ? 1
                                                                                             : 0;
    // An unsound frame still counts and returns its one-based number, so frameValid must be
    // checked too; 0 means that no frame was decoded.
    return static_cast<int32_t>(++decodedFrames);
}
