/*
 * Cuts a stream into batches of frames and counts the bits of each frame. After begin(), each
 * cut() reads one window of words and finds the frame starts by hopping from length field to
 * length field, without decoding what lies between. The batch carries the stream's settings along
 * with its words, so countBatch() works from the batch alone.
 */
#include "app/frame_batches.h"

#include <bit>
#include <cstring>
#include <new>

#include "decoder/format.h"

namespace {

// The 20 bits from bit `bit` on, first bit most significant.
uint32_t lengthFieldAt(const uint32_t* words, uint32_t bit) {
    // Reads two words even when the field lies in the first, so the buffer must reach one word
    // further. Bit 50 gives the second word and shift 18: 14 bits come from it and 6 from the
    // next.
    const uint32_t* w = words + bit / 32;
    const uint32_t shift = bit % 32;
    const uint64_t pair = uint64_t{w[0]} << 32 | w[1];
    return static_cast<uint32_t>(pair << shift >> 44);
}

}  // namespace

void countBatch(FrameBatch& batch) {
    FrameCounter counter;
    // On refused settings `bits` and `sound` stay unwritten; begin() tries the same settings, so
    // the cutter puts no frames in such a batch.
    if (batch.frames != 0 && !counter.configure(batch.streamVersion, batch.msUsed, batch.maxBand))
        return;
    FrameSections* sections = batch.sections.get();
    const auto verdict = [&](uint32_t i, uint32_t bits, uint32_t lengthField) {
        // Starts are relative to the batch, so `firstBit` is added back to get a position in the
        // whole stream.
        const int64_t end = static_cast<int64_t>(batch.firstBit + batch.startBit[i] + bits);
        batch.bits[i] = bits;
        batch.sound[i] = frameIsSound(bits, lengthField, end, batch.availableBits);
    };
    uint32_t i = 0;
    if (sections == nullptr && batch.frames != 0) {
        // Side by side, FrameCounter::kGroup in flight.
        uint32_t lengthField[FrameBatch::kMaxFrames];
        counter.countFrames(batch.words, batch.startBit, batch.frames, batch.bits, lengthField);
        // Leaves `i` at the frame count, so the loop below runs only when sections are wanted.
        for (; i < batch.frames; ++i)
            verdict(i, batch.bits[i], lengthField[i]);
    }
    // Where the bits went, frame by frame.
    for (; i < batch.frames; ++i) {
        const uint32_t start = batch.startBit[i];
        uint32_t lengthField = 0;
        const uint32_t bits =
            counter.count<true>(batch.words + start / 32, start % 32, &lengthField, sections + i);
        verdict(i, bits, lengthField);
    }
}

void FrameCutter::begin(ByteStream& stream, const StreamInfo& info) {
    stream_ = &stream;
    framesCut_ = 0;
    totalFrames_ = info.frameCount;
    uint32_t offset = 0;
    uint32_t startBit = 0;
    streamVersion_ = info.streamVersion;
    msUsed_ = info.msUsed;
    maxBand_ = info.maxBand;
    FrameCounter counter;
    // Settings the counter refuses end the cutting before any read.
    noFrame_ = totalFrames_ == 0 || !firstFramePosition(info.streamVersion, &offset, &startBit) ||
               !counter.configure(info.streamVersion, info.msUsed, info.maxBand);
    ended_ = noFrame_;
    const int64_t firstWordByte = int64_t{info.headerPosition} + offset;
    firstWordByte_ = static_cast<uint64_t>(firstWordByte);
    nextBit_ = startBit;
    availableBits_ = availableStreamBits(info.fileLength, firstWordByte);
}

bool FrameCutter::cut(FrameBatch& batch) {
    batch.frames = 0;
    batch.firstFrame = framesCut_;
    batch.availableBits = availableBits_;
    batch.streamVersion = streamVersion_;
    batch.msUsed = msUsed_;
    batch.maxBand = maxBand_;
    if (ended_) return false;

    // Starts at the word holding the next frame: `nextBit_` 100 gives word 3, `firstBit` 96 and a
    // first start at bit 4.
    const uint64_t firstWord = nextBit_ / 32;
    batch.firstBit = firstWord * 32;
    const uint32_t wanted = FrameBatch::kWords * 4;
    const uint32_t got = stream_->readAt(firstWordByte_ + firstWord * 4, batch.words, wanted);
    // What the file did not deliver reads as zero, as past its end.
    std::memset(reinterpret_cast<char*>(batch.words) + got, 0, wanted - got);
    // The file's words are little-endian.
    if constexpr (std::endian::native == std::endian::big) {
        for (uint32_t& word : batch.words)
            word = __builtin_bswap32(word);
    }

    uint32_t bit = static_cast<uint32_t>(nextBit_ - batch.firstBit);
    while (batch.frames < FrameBatch::kMaxFrames && bit / 32 < FrameBatch::kDataWords) {
        batch.startBit[batch.frames++] = bit;
        ++framesCut_;
        // A frame starting past the file's whole words cannot end within them: it is the last
        // one there is any point in counting.
        if (static_cast<int64_t>(batch.firstBit + bit) >= availableBits_ ||
            framesCut_ == totalFrames_) {
            ended_ = true;
            break;
        }
        // The field leaves out its own 20 bits, so even a zero moves on. A field of 300 at bit 4
        // puts the next frame at bit 324, which may lie beyond this window; the next cut then
        // reads from there.
        bit += 20 + lengthFieldAt(batch.words, bit);
    }
    nextBit_ = batch.firstBit + bit;
    return !ended_;
}

BatchSections newBatchSections() {
    // Raw memory, with no constructor run; null when there is none to be had, which countBatch()
    // takes as no sections wanted.
    void* room = ::operator new(sizeof(FrameSections) * FrameBatch::kMaxFrames, std::nothrow);
    return BatchSections(static_cast<FrameSections*>(room));
}

void SectionsFree::operator()(FrameSections* sections) const {
    ::operator delete(sections);
}
