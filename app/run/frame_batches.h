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
    // 32 KiB of stream a batch: large enough that handing it over costs little next to its
    // counting, small enough that the pool of batches stays a few MiB.
    static constexpr uint32_t kDataWords = 8192;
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

// Walks one file's frames from the header on and cuts them into batches.
class FrameCutter {
  public:
    // Positions at the first frame of the stream `info` describes. The stream is read with
    // readAt only, so its position is never moved.
    void begin(ByteStream& stream, const StreamInfo& info);
    // True when the file has no frame to count: the header announces none, or its layout
    // cannot be parsed. The report then shows a broken file at 00:00.
    bool noFrame() const { return noFrame_; }
    // Fills `batch` with the next frames; returns true while more batches follow.
    bool cut(FrameBatch& batch);
    uint32_t framesCut() const { return framesCut_; }

  private:
    ByteStream* stream_ = nullptr;
    uint32_t streamVersion_ = 0;
    uint32_t msUsed_ = 0;
    int32_t maxBand_ = 0;
    uint64_t firstWordByte_ = 0;  // file offset of the first frame's word
    uint64_t nextBit_ = 0;        // start of the next frame, from that word
    int64_t availableBits_ = 0;
    uint32_t totalFrames_ = 0;
    uint32_t framesCut_ = 0;
    bool noFrame_ = false;
    bool ended_ = false;
};
