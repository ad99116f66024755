/*
 * Finds where a stream's frames begin by following their length fields, then counts the frames of
 * a batch. streamLayout() turns the header into positions; each cut() reads one stretch of words
 * and has fillBatch() record the starts that followFrames() finds. A ChainPoint carries the walk
 * from one batch to the next, so batches of one cutter come in stream order and begin() must
 * precede cut(). countBatch() needs only the filled batch, not the stream.
 */
#include "app/run/frame_batches.h"

#include <bit>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <new>

#include "format/format.h"

namespace {

// The 20 bits from bit `bit` on, first bit most significant.
uint32_t lengthFieldAt(const uint32_t* words, uint32_t bit) {
    assert(bit / 32 + 1 < FrameBatch::kWords);
    const uint32_t* w = words + bit / 32;
    const uint32_t shift = bit % 32;
    const uint64_t pair = uint64_t{w[0]} << 32 | w[1];
    // The left shift drops the bits before the field, the right shift keeps the top 20 of 64. For
    // bit 50, w is word 1 and shift is 18, so the field spans bits 18 to 37 of the pair. Even a
    // shift of 31 needs only 51 bits, so two words are enough.
    return static_cast<uint32_t>(pair << shift >> 44);
}

}  // namespace

void countBatch(FrameBatch& batch) {
    assert(batch.frames <= FrameBatch::kMaxFrames);
    FrameCounter counter;
    FrameSections* sections = batch.sections.get();
    if (batch.frames != 0 && !counter.configure(batch.streamVersion, batch.msUsed, batch.maxBand)) {
        // The counter writes nothing for these frames, and sections start as raw malloc memory, so
        // every entry is zeroed here before anyone reads it.
        for (uint32_t i = 0; i < batch.frames; ++i) {
            batch.bits[i] = 0;
            batch.sound[i] = 0;
            if (sections != nullptr) sections[i] = FrameSections{};
        }
        return;
    }
    // Has to come before the assert below, where `frames - 1` would wrap to a huge index.
    if (batch.frames == 0) return;
    // Side by side, with where the bits went when asked.
    assert(batch.startBit[batch.frames - 1] / 32 + kMaxFrameWords <= FrameBatch::kWords);
    uint32_t lengthField[FrameBatch::kMaxFrames];
    counter.countFramesInPlace(batch.words, batch.startBit, batch.frames, batch.bits, lengthField,
                               sections);
    for (uint32_t i = 0; i < batch.frames; ++i) {
        // startBit counts from the batch's own words but availableBits from the first frame's
        // word, so firstBit is added to bring both to the same origin.
        const int64_t end =
            static_cast<int64_t>(batch.firstBit + batch.startBit[i] + batch.bits[i]);
        batch.sound[i] = frameIsSound(batch.bits[i], lengthField[i], end, batch.availableBits);
    }
}

StreamLayout streamLayout(const StreamInfo& info) {
    StreamLayout layout;
    layout.totalFrames = info.frameCount;
    layout.streamVersion = info.streamVersion;
    layout.msUsed = info.msUsed;
    layout.maxBand = info.maxBand;
    uint32_t offset = 0;
    uint32_t startBit = 0;
    FrameCounter counter;
    // When the header announces no frames, the test stops here and offset and startBit keep their
    // zeros.
    layout.noFrame = info.frameCount == 0 ||
                     !firstFramePosition(info.streamVersion, &offset, &startBit) ||
                     !counter.configure(info.streamVersion, info.msUsed, info.maxBand);
    const int64_t firstWordByte = int64_t{info.headerPosition} + offset;
    layout.firstWordByte = static_cast<uint64_t>(firstWordByte);
    layout.firstStartBit = startBit;
    layout.availableBits = availableStreamBits(info.fileLength, firstWordByte);
    // A first word at or past the file's end leaves dataBytes at 0, so readStreamWords() asks for
    // nothing; the unsigned cast never sees a negative difference.
    if (info.fileLength > firstWordByte)
        layout.dataBytes = static_cast<uint64_t>(info.fileLength - firstWordByte);
    return layout;
}

void readStreamWords(ByteStream& stream, const StreamLayout& layout, uint64_t firstWord,
                     uint32_t* words, uint32_t count) {
    const uint32_t wanted = count * 4;
    // No more than the file held: a read that ends at its end needs no second call to find it.
    const uint64_t from = firstWord * 4;
    // With 10 data bytes, firstWord 1 and count 4, `from` is 4, `held` 6 and `wanted` 16: six
    // bytes are asked for and the other ten are zeroed.
    const uint64_t held = from < layout.dataBytes ? layout.dataBytes - from : 0;
    const uint32_t asked = held < wanted ? static_cast<uint32_t>(held) : wanted;
    const uint32_t got = asked == 0 ? 0 : stream.readAt(layout.firstWordByte + from, words, asked);
    std::memset(reinterpret_cast<char*>(words) + got, 0, wanted - got);
    if constexpr (std::endian::native == std::endian::big) {
        for (uint32_t i = 0; i < count; ++i)
            words[i] = __builtin_bswap32(words[i]);
    }
}

ChainPoint followFrames(const uint32_t* words, uint64_t wordsBit, ChainPoint at, uint64_t endBit,
                        const StreamLayout& layout, uint32_t* starts, uint32_t maxFrames) {
    assert(at.ended || at.bit >= wordsBit);
    uint32_t recorded = 0;
    while (!at.ended && at.bit < endBit && (starts == nullptr || recorded < maxFrames)) {
        const uint32_t bit = static_cast<uint32_t>(at.bit - wordsBit);
        if (starts != nullptr) starts[recorded++] = bit;
        // Counted before the end tests, so the last frame is still recorded and included in
        // `frames`.
        ++at.frames;
        // A frame starting past the file's whole words cannot end within them: it is the last
        // one there is any point in counting.
        if (static_cast<int64_t>(at.bit) >= layout.availableBits ||
            at.frames == layout.totalFrames) {
            at.ended = true;
            break;
        }
        // The step is at least 20 bits even for a zero field, so the walk cannot stall. A frame at
        // bit 100 whose field holds 980 puts the next one at bit 1100.
        at.bit += 20 + lengthFieldAt(words, bit);
    }
    return at;
}

ChainPoint fillBatch(FrameBatch& batch, ChainPoint at, uint64_t endBit, const StreamLayout& layout,
                     uint32_t maxFrames) {
    BatchHead head;
    head.firstFrame = at.frames;
    head.firstBit = batch.firstBit;
    head.availableBits = layout.availableBits;
    head.streamVersion = layout.streamVersion;
    head.msUsed = layout.msUsed;
    head.maxBand = layout.maxBand;
    const ChainPoint after =
        followFrames(batch.words, batch.firstBit, at, endBit, layout, batch.startBit,
                     maxFrames < FrameBatch::kMaxFrames ? maxFrames : FrameBatch::kMaxFrames);
    // A walk stopped only by the frame limit leaves `ended` false, and a later call can resume
    // from `after` without skipping a frame.
    head.frames = after.frames - at.frames;
    static_cast<BatchHead&>(batch) = head;
    return after;
}

void FrameCutter::begin(ByteStream& stream, const StreamInfo& info) {
    *this = FrameCutter{};
    stream_ = &stream;
    layout_ = streamLayout(info);
    at_ = chainStart(layout_);
}

bool FrameCutter::cut(FrameBatch& batch) {
    assert(stream_ != nullptr);  // after begin()
    batch.clear();
    batch.firstFrame = at_.frames;
    batch.availableBits = layout_.availableBits;
    batch.streamVersion = layout_.streamVersion;
    batch.msUsed = layout_.msUsed;
    batch.maxBand = layout_.maxBand;
    if (at_.ended) return false;
    // Rounded down to a whole word: a next frame at bit 100 gives firstBit 96 and a recorded start
    // of 4.
    batch.firstBit = at_.bit / 32 * 32;
    readStreamWords(*stream_, layout_, at_.bit / 32, batch.words, FrameBatch::kWords);
    // A frame that starts beyond kDataWords is left to the next cut, which reads its words again.
    at_ = fillBatch(batch, at_, batch.firstBit + uint64_t{FrameBatch::kDataWords} * 32, layout_);
    // The last batch returns false and can still hold frames, so callers must count it before
    // stopping.
    return !at_.ended;
}

BatchSections newBatchSections() {
    // malloc fails by returning null, without the unwinding a failed operator new starts.
    void* block = std::malloc(sizeof(FrameSections) * FrameBatch::kMaxFrames);
    return BatchSections(static_cast<FrameSections*>(block));
}

void SectionsFree::operator()(FrameSections* sections) const {
    std::free(sections);
}
