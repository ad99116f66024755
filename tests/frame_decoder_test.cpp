// Frame entry: where each stream version's first frame starts, the frame count that ends
// decoding, versions without a parser, frames that fail the length check, and frames that end
// beyond the last complete word of a truncated file.

#include "reference/frame_decoder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "stream/memory_byte_stream.h"
#include "stream/stream_header.h"
#include "tests/count_walk.h"
#include "tests/test_support.h"
#include "tools/writer/bit_writer.h"
#include "tools/writer/random_frames_v6.h"
#include "tools/writer/random_frames_v7.h"
#include "tools/writer/stream_writer.h"

namespace {

using qvawriter::HeaderKind;
using qvawriter::StreamLayout;
using testsupport::CountingByteStream;

// The smallest frames: maxBand 0 and both band-0 resolutions 0. A version-7 body is the two
// 4-bit resolutions; an old body is the two region symbols of resolution 0 (code 010).
constexpr uint32_t kV7FrameBits = 28;
constexpr uint32_t kOldFrameBits = 26;

void writeMinimalFrame(BitWriter& out, HeaderKind kind, uint32_t lengthField) {
    out.writeBits(lengthField, 20);
    if (kind == HeaderKind::kMagic) {
        out.writeBits(0, 8);
    } else {
        out.writeBits(0b010, 3);
        out.writeBits(0b010, 3);
    }
}

BitWriter minimalFrames(HeaderKind kind, uint32_t count) {
    BitWriter out;
    for (uint32_t i = 0; i < count; ++i)
        writeMinimalFrame(out, kind, kind == HeaderKind::kMagic ? 8 : 6);
    return out;
}

StreamLayout magicLayout(uint8_t versionByte, uint32_t frames) {
    StreamLayout layout;
    layout.magic.versionByte = versionByte;
    layout.magic.frameCount = frames;
    layout.magic.maxBand = 0;
    layout.magic.encoderVersion = 0xA5;  // the header bits in front of the first frame
    layout.padToBytes = 32;              // the header reader reads that much
    return layout;
}

StreamLayout oldLayout(uint32_t version, uint32_t frames) {
    StreamLayout layout;
    layout.kind = HeaderKind::kOld;
    layout.old.streamVersion = version;
    layout.old.maxBand = 0;
    layout.old.frameCountField = version < 6 ? frames + 1 : frames;  // 4 and 5 store one more
    layout.padToBytes = 32;
    return layout;
}

// A decoder set up over `file` the way the report sets it up.
struct Opened {
    explicit Opened(std::vector<uint8_t> file) : stream(std::move(file)) {
        headerResult = info.readStreamHeader(stream);
        decoder = std::make_unique<FrameDecoder>(stream, info);
        readsBeforeSeek = stream.reads.size();
        seekResult = decoder->seekToFirstFrame();
    }

    // decodeFrame followed by the refill the report does after it.
    int32_t decode() {
        const uint32_t old = decoder->wordIndex();
        const int32_t result = decoder->decodeFrame();
        decoder->refill(old);
        return result;
    }

    CountingByteStream stream;
    StreamInfo info{};
    int headerResult = -100;
    std::unique_ptr<FrameDecoder> decoder;
    size_t readsBeforeSeek = 0;
    int seekResult = -100;
};

uint32_t le32(const std::vector<uint8_t>& bytes, size_t at) {
    return uint32_t{bytes[at]} | uint32_t{bytes[at + 1]} << 8 | uint32_t{bytes[at + 2]} << 16 |
           uint32_t{bytes[at + 3]} << 24;
}

struct VersionCase {
    const char* name;
    StreamLayout layout;
    uint32_t wordOffset;  // of the first frame's word, from the header
    uint32_t startBit;
    uint32_t frameBits;
};

StreamLayout withTag(StreamLayout layout, uint32_t bodyBytes) {
    layout.id3.present = true;
    layout.id3.size = bodyBytes;
    layout.padToBytes += qvawriter::id3v2TagBytes(layout.id3);
    return layout;
}

// Two frames from the first frame's word and bit of each version, the second right where the
// first ended; then the announced count is reached and nothing more is read.
TEST(FrameDecoder, EachVersionStartsAtItsFirstFrameBit) {
    const VersionCase cases[] = {
        {"v4", oldLayout(4, 2), 4, 16, kOldFrameBits},
        {"v5", oldLayout(5, 2), 8, 0, kOldFrameBits},
        {"v6", oldLayout(6, 2), 8, 0, kOldFrameBits},
        {"v6 after a tag", withTag(oldLayout(6, 2), 41), 8, 0, kOldFrameBits},
        {"v7", magicLayout(7, 2), 24, 8, kV7FrameBits},
        {"v7 0x17", magicLayout(0x17, 2), 24, 8, kV7FrameBits},
        {"v7 after a tag", withTag(magicLayout(7, 2), 27), 24, 8, kV7FrameBits},
    };
    for (const VersionCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> file =
            qvawriter::buildStreamFile(c.layout, minimalFrames(c.layout.kind, 2));
        Opened o(file);
        ASSERT_EQ(o.headerResult, 0);
        ASSERT_EQ(o.seekResult, 1);
        FrameDecoder& d = *o.decoder;
        const uint32_t tagBytes = qvawriter::id3v2TagBytes(c.layout.id3);
        EXPECT_EQ(d.headerPosition, tagBytes);
        EXPECT_EQ(d.reader.currentWord(), le32(file, tagBytes + c.wordOffset));
        EXPECT_EQ(d.reader.bitPosition(), c.startBit);
        EXPECT_EQ(d.bitsConsumed(), c.startBit);

        for (int32_t frame = 1; frame <= 2; ++frame) {
            EXPECT_EQ(o.decode(), frame);
            EXPECT_EQ(d.frameLengthBits, c.frameBits - 20);
            EXPECT_EQ(d.frameValid, 1u);
        }
        const uint32_t end = c.startBit + 2 * c.frameBits;
        EXPECT_EQ(d.bitsConsumed(), end);
        const size_t reads = o.stream.reads.size();
        EXPECT_EQ(o.decode(), 0);
        EXPECT_EQ(d.bitsConsumed(), end);
        EXPECT_EQ(d.decodedFrames, 2u);
        EXPECT_EQ(o.stream.reads.size(), reads);
    }
}

TEST(FrameDecoder, NoFrameAnnouncedNothingDecoded) {
    for (const StreamLayout& layout : {magicLayout(7, 0), oldLayout(6, 0)}) {
        Opened o(qvawriter::buildStreamFile(layout, minimalFrames(layout.kind, 1)));
        ASSERT_EQ(o.headerResult, 0);
        ASSERT_EQ(o.seekResult, 1);
        const uint32_t before = o.decoder->bitsConsumed();
        EXPECT_EQ(o.decoder->decodeFrame(), 0);
        EXPECT_EQ(o.decoder->bitsConsumed(), before);
        EXPECT_EQ(o.decoder->frameValid, 0u);
        EXPECT_EQ(o.decoder->decodedFrames, 0u);
    }
}

// A version the header reader accepts (magic nibble 7 above 0x17) but no parser reads: no seek
// or fill, and decodeFrame only takes the length field, and only when a frame was announced.
TEST(FrameDecoder, VersionWithoutParser) {
    struct Case {
        uint32_t frames;
        uint32_t bitsTaken;
    };
    for (const Case c : {Case{1, 20}, Case{0, 0}}) {
        SCOPED_TRACE(testing::Message() << c.frames << " frames");
        Opened o(qvawriter::buildStreamFile(magicLayout(0x27, c.frames),
                                            minimalFrames(HeaderKind::kMagic, 1)));
        ASSERT_EQ(o.headerResult, 0);
        ASSERT_EQ(o.info.streamVersion, 0x27u);
        EXPECT_EQ(o.seekResult, 0);
        EXPECT_EQ(o.stream.reads.size(), o.readsBeforeSeek);
        EXPECT_EQ(o.decoder->bitsConsumed(), 0u);

        EXPECT_EQ(o.decoder->decodeFrame(), 0);
        EXPECT_EQ(o.decoder->bitsConsumed(), c.bitsTaken);
        EXPECT_EQ(o.decoder->decodedFrames, 0u);
        EXPECT_EQ(o.decoder->frameValid, 0u);
    }
}

// A frame whose length field is one too many is counted but invalid; the next frame begins where
// its parse ended, not where its length field points.
TEST(FrameDecoder, InvalidFrameIsCountedAndTheNextStartsWhereItsParseEnded) {
    BitWriter frames;
    writeMinimalFrame(frames, HeaderKind::kMagic, 9);
    writeMinimalFrame(frames, HeaderKind::kMagic, 8);
    Opened o(qvawriter::buildStreamFile(magicLayout(7, 2), frames));
    ASSERT_EQ(o.seekResult, 1);
    EXPECT_EQ(o.decode(), 1);
    EXPECT_EQ(o.decoder->frameValid, 0u);
    EXPECT_EQ(o.decode(), 2);
    EXPECT_EQ(o.decoder->frameValid, 1u);
    EXPECT_EQ(o.decoder->decodedFrames, 2u);
}

// Frames in a file cut short. `count` minimal frames end exactly at the end of a word, so the
// whole file is sound to the last bit; shortened by a byte or a word, the file holds one
// complete word less, and the first frame that ends beyond it is broken.
TEST(FrameDecoder, FrameEndingBeyondTheLastCompleteWordIsBroken) {
    struct Case {
        const char* name;
        StreamLayout layout;
        uint32_t wordOffset, startBit, frameBits, count;
        // The bits the cut removes are zeros anyway, so the parse and its length still agree.
        bool parseUnchanged;
    };
    const Case cases[] = {
        {"v7", magicLayout(7, 10), 24, 8, kV7FrameBits, 10, true},
        {"v7 after a tag", withTag(magicLayout(7, 10), 27), 24, 8, kV7FrameBits, 10, true},
        {"v6", oldLayout(6, 16), 8, 0, kOldFrameBits, 16, false},
        {"v5", oldLayout(5, 16), 8, 0, kOldFrameBits, 16, false},
        {"v4", oldLayout(4, 24), 4, 16, kOldFrameBits, 24, false},
    };
    for (const Case& c : cases) {
        const uint64_t endBit = c.startBit + uint64_t{c.frameBits} * c.count;
        ASSERT_EQ(endBit % 32, 0u) << c.name;
        StreamLayout layout = c.layout;
        const std::vector<uint8_t> full =
            qvawriter::buildStreamFile(layout, minimalFrames(layout.kind, c.count));
        const int64_t firstWord = qvawriter::id3v2TagBytes(layout.id3) + c.wordOffset;
        ASSERT_EQ(int64_t(full.size()), firstWord + int64_t(endBit / 8)) << c.name;

        for (const int64_t cut : {0, 1, 4}) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << cut << " bytes cut");
            layout.truncateTo = int64_t(full.size()) - cut;
            Opened o(qvawriter::buildStreamFile(layout, minimalFrames(layout.kind, c.count)));
            ASSERT_EQ(o.headerResult, 0);
            ASSERT_EQ(o.seekResult, 1);
            const uint64_t availableBits = (int64_t(o.stream.bytes().size()) - firstWord) / 4 * 32;

            uint32_t firstBroken = 0;
            for (uint32_t frame = 1; frame <= c.count; ++frame) {
                const uint32_t before = o.decoder->bitsConsumed();
                ASSERT_EQ(o.decode(), int32_t(frame));
                if (o.decoder->frameValid == 0) {
                    firstBroken = frame;
                    if (c.parseUnchanged) {
                        EXPECT_EQ(o.decoder->bitsConsumed() - before - 20,
                                  o.decoder->frameLengthBits);
                    }
                    break;
                }
            }
            uint32_t expectedBroken = 0;
            for (uint32_t frame = 1; frame <= c.count && expectedBroken == 0; ++frame) {
                if (c.startBit + uint64_t{c.frameBits} * frame > availableBits) {
                    expectedBroken = frame;
                }
            }
            EXPECT_EQ(firstBroken, expectedBroken);
            if (cut == 0) {
                EXPECT_EQ(expectedBroken, 0u);
                EXPECT_EQ(o.decoder->reader.bitsConsumed64(), availableBits);
            }
        }
    }
}

// The first part of two decoders' states that differs, the ring's words included, or "".
std::string stateDifference(const FrameDecoder& a, const FrameDecoder& b) {
    if (a.reader.bitsConsumed64() != b.reader.bitsConsumed64() ||
        a.reader.wordIndex() != b.reader.wordIndex() ||
        a.reader.currentWord() != b.reader.currentWord()) {
        return "reader position";
    }
    if (std::memcmp(a.reader.ring(), b.reader.ring(), BitReader::kRingWords * 4) != 0)
        return "ring";
    if (a.frameLengthBits != b.frameLengthBits || a.frameValid != b.frameValid ||
        a.decodedFrames != b.decodedFrames) {
        return "frame counters";
    }
    if (a.noiseRegisterA != b.noiseRegisterA || a.noiseRegisterB != b.noiseRegisterB) {
        return "noise registers";
    }
    if (a.availableBits != b.availableBits || a.streamBits != b.streamBits) return "stream bits";
    const std::string sections = count_walk::sectionDifference(a.lastSections, b.lastSections);
    if (!sections.empty()) return "lastSections." + sections;
#define QVA_ARRAY(name) \
    if (std::memcmp(a.name, b.name, sizeof a.name) != 0) return #name
    QVA_ARRAY(scfIndexL);
    QVA_ARRAY(scfIndexR);
    QVA_ARRAY(samplesL);
    QVA_ARRAY(samplesR);
    QVA_ARRAY(resolutionL);
    QVA_ARRAY(resolutionR);
    QVA_ARRAY(dscfFlagL);
    QVA_ARRAY(dscfFlagR);
    QVA_ARRAY(scfSelectL);
    QVA_ARRAY(scfSelectR);
    QVA_ARRAY(scfReferenceL);
    QVA_ARRAY(scfReferenceR);
    QVA_ARRAY(msFlag);
#undef QVA_ARRAY
    return "";
}

// A decoder reset after part of a file, or after all of it and a broken frame, decodes the file
// again exactly as a fresh one: every frame leaves both in the same state, noise registers,
// references, sections and the running bit count included.
TEST(FrameDecoder, ResetDecoderDecodesLikeAFreshOne) {
    qvawriter::StreamFileV7Options v7;
    v7.frames = 600;
    v7.brokenFrame = 500;
    qvawriter::StreamFileV6Options v6;
    v6.frames = 600;
    v6.msUsed = true;
    const std::pair<const char*, std::vector<uint8_t>> files[] = {
        {"v7", qvawriter::makeStreamFileV7(v7)},
        {"v6", qvawriter::makeStreamFileV6(v6)},
    };
    for (const auto& [name, file] : files) {
        for (const uint32_t before : {1u, 250u, 600u}) {
            SCOPED_TRACE(std::string(name) + ", reset after " + std::to_string(before) + " frames");
            MemoryByteStream usedStream(file);
            MemoryByteStream freshStream(file);
            StreamInfo info{};
            ASSERT_EQ(info.readStreamHeader(usedStream), kHeaderOk);
            auto used = std::make_unique<FrameDecoder>(usedStream, info);
            auto fresh = std::make_unique<FrameDecoder>(freshStream, info);
            const auto decode = [](FrameDecoder& d) {
                const uint32_t old = d.wordIndex();
                const int32_t result = d.decodeFrame();
                d.refill(old);
                return result;
            };
            ASSERT_EQ(used->seekToFirstFrame(), 1);
            for (uint32_t n = 0; n < before; ++n)
                ASSERT_GT(decode(*used), 0);
            used->resetState();
            ASSERT_EQ(stateDifference(*used, *fresh), "");
            ASSERT_EQ(used->seekToFirstFrame(), 1);
            ASSERT_EQ(fresh->seekToFirstFrame(), 1);
            for (uint32_t n = 0; n < info.frameCount; ++n) {
                ASSERT_EQ(decode(*used), decode(*fresh));
                ASSERT_EQ(stateDifference(*used, *fresh), "") << "frame " << n;
            }
        }
    }
}

}  // namespace
