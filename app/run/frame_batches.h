#pragma once

// A file's frames cut into batches that can be counted independently.
//
// A sound frame ends exactly where its length field says, so the next frame starts 20 bits
// plus that field further on; following those fields costs one 20-bit read per frame and
// finds every start before any frame is parsed. Each batch holds a stretch of the stream's
// words and the starts of the frames that begin in it, with enough words behind the last
// start for any parse. Past the first broken frame the starts are guesses; the report stops
// there, so what was counted beyond it is never used.

#include <cstdint>
#include <memory>

#include "decoder/frame_counter.h"
#include "stream/byte_stream.h"
#include "stream/stream_header.h"

struct SectionsFree {
    void operator()(FrameSections* sections) const;
};
using BatchSections = std::unique_ptr<FrameSections[], SectionsFree>;

// What a batch is besides its frames' arrays: every use of a batch assigns a fresh value.
struct BatchHead {
    uint32_t frames = 0;
    uint32_t firstFrame = 0;  // frames of the file before this batch
    uint64_t firstBit = 0;    // bit 0 of words[0], counted from the first frame's word
    int64_t availableBits = 0;
    // What the count depends on besides the frame's own bits.
    uint32_t streamVersion = 0;
    uint32_t msUsed = 0;
    int32_t maxBand = 0;
};

struct FrameBatch : BatchHead {
    // 256 KiB of stream a batch, a job's piece of a large file: taking a job costs under a
    // hundredth of counting it, and a lane's batch stays well under a MiB.
    static constexpr uint32_t kDataWords = 65536;
    static constexpr uint32_t kWords = kDataWords + kMaxFrameWords;
    static constexpr uint32_t kMaxFrames = 4096;

    // An empty batch of no stream; the arrays are written frame by frame as frames are cut.
    void clear() { static_cast<BatchHead&>(*this) = BatchHead{}; }

    uint32_t startBit[kMaxFrames];  // frame starts, in bits from words[0]
    uint32_t bits[kMaxFrames];      // bits each parse read, length field included
    uint8_t sound[kMaxFrames];
    BatchSections sections;  // per frame, when asked for
    uint32_t words[kWords];
};

// Room for a batch's sections, or null when memory is short. Left uninitialised: the counter
// writes a frame's whole sections and only the frames counted are read, so the pages past the
// frames of a batch (most of them for all but the smallest frames) are never touched.
BatchSections newBatchSections();

// Counts every frame of the batch: its bits and whether it is sound (its parse ended where
// its length field says, within the file's whole words). Frames of a stream whose layout
// cannot be counted are all unsound.
void countBatch(FrameBatch& batch);

// Where a stream's frames lie in its file, from its header.
struct StreamLayout {
    uint64_t firstWordByte = 0;  // file offset of the first frame's word
    uint32_t firstStartBit = 0;  // the first frame's start in that word
    int64_t availableBits = 0;   // bits of the file in whole words from that word on
    uint64_t dataBytes = 0;      // bytes of the file from that word on, as the header found it
    uint32_t totalFrames = 0;
    uint32_t streamVersion = 0;
    uint32_t msUsed = 0;
    int32_t maxBand = 0;
    // No frame to count: the header announces none, or its layout cannot be parsed. The report
    // then shows a broken file at 00:00.
    bool noFrame = true;
};
StreamLayout streamLayout(const StreamInfo& info);

// A point on the chain of frames: where the next frame begins, in bits from the first frame's
// word, and how many frames came before it. Past the last frame worth counting, `ended`.
struct ChainPoint {
    uint64_t bit = 0;
    uint32_t frames = 0;
    bool ended = false;
};
inline ChainPoint chainStart(const StreamLayout& layout) {
    return ChainPoint{layout.firstStartBit, 0, layout.noFrame};
}

// Reads `count` words of the stream from word `firstWord` (counted from the first frame's
// word) into `words`, in the order the counter reads them. What the file does not deliver
// (its end, or a file that shrank) reads as zero, as past its end.
void readStreamWords(ByteStream& stream, const StreamLayout& layout, uint64_t firstWord,
                     uint32_t* words, uint32_t count);

// Follows the frames' length fields from `at` over the frames that begin before bit `endBit`,
// in memory: `words` holds the stream from bit `wordsBit` on, with kMaxFrameWords words behind
// `endBit`. Records each start (in bits from `words`) into `starts` while fewer than
// `maxFrames` are recorded; without `starts` it only walks. Returns the point after the last
// frame followed.
ChainPoint followFrames(const uint32_t* words, uint64_t wordsBit, ChainPoint at, uint64_t endBit,
                        const StreamLayout& layout, uint32_t* starts, uint32_t maxFrames);

// Fills `batch` (whose words hold the stream from batch.firstBit on) with the frames from `at`
// on that begin before `endBit`, at most `maxFrames` (and kMaxFrames) of them; returns the
// point after them.
ChainPoint fillBatch(FrameBatch& batch, ChainPoint at, uint64_t endBit, const StreamLayout& layout,
                     uint32_t maxFrames = FrameBatch::kMaxFrames);

// Walks one file's frames from the header on and cuts them into batches, one read each.
class FrameCutter {
  public:
    // Positions at the first frame of the stream `info` describes. The stream is read with
    // readAt only, so its position is never moved.
    void begin(ByteStream& stream, const StreamInfo& info);
    bool noFrame() const { return layout_.noFrame; }
    // Fills `batch` with the next frames; returns true while more batches follow.
    bool cut(FrameBatch& batch);
    uint32_t framesCut() const { return at_.frames; }

  private:
    ByteStream* stream_ = nullptr;
    StreamLayout layout_;
    ChainPoint at_;
};
