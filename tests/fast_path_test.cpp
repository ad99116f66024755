// The lookup decoders against the linear-scan reference: the same symbols, the same bits
// consumed, the same positions in the ring, frame by frame and field by field.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "decoder/bit_reader.h"
#include "decoder/code_tables.h"
#include "decoder/fast_reader.h"
#include "decoder/frame_decoder.h"
#include "decoder/lookup_tables.h"
#include "stream/memory_byte_stream.h"
#include "stream/stream_header.h"
#include "tools/writer/bit_writer.h"
#include "tools/writer/random_frames_v6.h"
#include "tools/writer/random_frames_v7.h"
#include "tools/writer/stream_writer.h"

namespace {

// Random words; bias above 0 sets each bit with that probability instead of one half, which
// drives the decoders into long codes (mostly ones or mostly zeros) and the parsers into
// long frames.
BitWriter randomBits(uint64_t seed, size_t words, double bias = 0) {
    std::mt19937_64 rng(seed);
    std::bernoulli_distribution bit(bias);
    BitWriter out;
    out.reserveBits(uint64_t{words} * 32);
    for (size_t i = 0; i < words; ++i) {
        uint32_t word = static_cast<uint32_t>(rng());
        if (bias > 0) {
            word = 0;
            for (int b = 0; b < 32; ++b)
                word = word << 1 | uint32_t(bit(rng));
        }
        out.writeBits(word, 32);
    }
    return out;
}

// Code words of `info`, each symbol equally likely, so that the longest codes are as common
// as the shortest; about `words` words of them.
BitWriter randomCodes(const CodeTableInfo& info, uint64_t seed, size_t words) {
    std::mt19937_64 rng(seed);
    BitWriter out;
    while (out.bitCount() < uint64_t{words} * 32) {
        const char* code = info.codes[rng() % info.count];
        for (; *code != '\0'; ++code)
            out.writeBits(uint32_t(*code - '0'), 1);
    }
    return out;
}

// A BitReader with its ring filled from `bits`, positioned at `startBit` of word 0.
std::unique_ptr<BitReader> filledReader(const BitWriter& bits, uint32_t startBit) {
    MemoryByteStream stream(bits.bytes());
    auto reader = std::make_unique<BitReader>();
    reader->fill(stream, startBit);
    return reader;
}

// One decode through the decoder that `window` names, for either reader.
template <class Reader, class Table>
int32_t decodeWith(Reader& in, const Table* table, Window window) {
    int32_t select = 0;
    int32_t flag = 0;
    switch (window) {
        case Window::k14:
            return in.decodeSymbol14(table);
        case Window::k10:
            return in.decodeSymbol10(table);
        case Window::k5:
            return in.decodeSymbol5(table);
        case Window::kBundle:
            in.decodeScfBundle(table, select, flag);
            return select * 2 + flag;
    }
    return 0;
}

// Every table through its own decoder, single symbols and runs over a whole ring (so at every
// bit position, across word ends and across the wrap from word 16383 to 0), on random bits and
// on code words chosen with equal odds, which make the longest codes and the second lookup
// level common.
TEST(FastPath, EveryTableDecodesLikeTheLinearScan) {
    CodeTables prepared{};
    buildCodeTables(prepared);
    for (uint32_t t = 0; t < codeTableCount; ++t) {
        const CodeTableInfo& info = codeTableList[t];
        const HuffmanEntry* table = info.entries(prepared);
        auto fastTable = std::make_unique<FastTable>();
        ASSERT_TRUE(buildFastTable(table, *fastTable)) << info.name;

        for (const bool uniformSymbols : {false, true}) {
            const BitWriter bits = uniformSymbols ? randomCodes(info, t + 1, BitReader::kRingWords)
                                                  : randomBits(t * 7 + 1, BitReader::kRingWords);
            auto reference = filledReader(bits, 3);
            auto base = filledReader(bits, 3);
            FastBitReader fast(*base);
            const uint32_t start = reference->bitsConsumed();
            // Single symbols and runs of 1 to 36 by turns, about twice round the ring (the
            // fast reader keeps wrapping its word index).
            std::mt19937 rng(t);
            for (int step = 0; step < 20000; ++step) {
                const int count = step % 2 == 0 ? 1 : 1 + static_cast<int>(rng() % 36);
                int32_t got[36];
                if (step % 2 == 0) {
                    got[0] = decodeWith(fast, fastTable.get(), info.window);
                } else {
                    fast.decodeRun(fastTable.get(), got, count);
                }
                for (int i = 0; i < count; ++i) {
                    ASSERT_EQ(got[i], decodeWith(*reference, table, info.window))
                        << info.name << " uniform " << uniformSymbols << " step " << step
                        << " symbol " << i;
                }
                ASSERT_EQ(fast.bitsRead(), reference->bitsConsumed() - start)
                    << info.name << " uniform " << uniformSymbols << " step " << step;
            }
            fast.finish();
            EXPECT_EQ(base->wordIndex(), reference->wordIndex()) << info.name;
            EXPECT_EQ(base->bitPosition(), reference->bitPosition()) << info.name;
            EXPECT_EQ(base->currentWord(), reference->currentWord()) << info.name;
            EXPECT_EQ(base->bitsConsumed64(), reference->bitsConsumed64()) << info.name;
        }
    }
}

// Fields of every width, including 0 and 32, at every offset, from just before the ring's
// end across the wrap; finish() hands back the same position, word and count.
TEST(FastPath, ReadBitsMatchesAcrossWordEndsAndTheWrap) {
    const BitWriter bits = randomBits(99, BitReader::kRingWords);
    auto reference = filledReader(bits, 0);
    auto base = filledReader(bits, 0);
    const uint32_t skip = (BitReader::kRingWords - 40) * 32 + 7;
    reference->skipBits(skip);
    base->skipBits(skip);
    std::mt19937 rng(5);
    FastBitReader fast(*base);
    for (int i = 0; i < 4000; ++i) {
        const uint32_t n = rng() % 33;
        ASSERT_EQ(fast.readBits(n), reference->readBits(n)) << "field " << i << " of " << n;
    }
    fast.finish();
    EXPECT_EQ(base->wordIndex(), reference->wordIndex());
    EXPECT_EQ(base->bitPosition(), reference->bitPosition());
    EXPECT_EQ(base->currentWord(), reference->currentWord());
    EXPECT_EQ(base->wordsConsumed(), reference->wordsConsumed());
}

// The first field or per-band value in which two decoders differ, or "" when none does.
std::string firstDifference(const FrameDecoder& a, const FrameDecoder& b) {
#define QVA_SAME(field) \
    if (std::memcmp(&a.field, &b.field, sizeof a.field) != 0) return #field;
    QVA_SAME(frameLengthBits)
    QVA_SAME(frameValid)
    QVA_SAME(decodedFrames)
    QVA_SAME(noiseRegisterA)
    QVA_SAME(noiseRegisterB)
    QVA_SAME(scfIndexL)
    QVA_SAME(scfIndexR)
    QVA_SAME(samplesL)
    QVA_SAME(samplesR)
    QVA_SAME(resolutionL)
    QVA_SAME(resolutionR)
    QVA_SAME(dscfFlagL)
    QVA_SAME(dscfFlagR)
    QVA_SAME(scfSelectL)
    QVA_SAME(scfSelectR)
    QVA_SAME(scfReferenceL)
    QVA_SAME(scfReferenceR)
    QVA_SAME(msFlag)
#undef QVA_SAME
    if (a.bitsConsumed() != b.bitsConsumed()) return "bitsConsumed";
    if (a.reader.bitsConsumed64() != b.reader.bitsConsumed64()) return "bitsConsumed64";
    if (a.wordIndex() != b.wordIndex()) return "wordIndex";
    if (a.reader.bitPosition() != b.reader.bitPosition()) return "bitPosition";
    if (a.reader.currentWord() != b.reader.currentWord()) return "currentWord";
    return "";
}

// Runs the report's loop over `file` with both decoders side by side and compares them after
// every frame. Broken frames do not stop it, but the end of the file's data does: the first
// frame that ends past it (read from the zero-filled ring) is the last one compared, whatever
// the header announces. Returns the number of frames decoded and of those that were valid.
struct Walk {
    uint32_t frames = 0;
    uint32_t valid = 0;
    bool pastTheData = false;  // the last frame ended beyond the file's data
};

Walk walkBoth(const std::vector<uint8_t>& file) {
    Walk walk;
    MemoryByteStream fastStream(file);
    MemoryByteStream referenceStream(file);
    StreamInfo info{};
    EXPECT_EQ(info.readStreamHeader(fastStream), kHeaderOk);
    auto fast = std::make_unique<FrameDecoder>(fastStream);
    auto reference = std::make_unique<FrameDecoder>(referenceStream);
    reference->fastPath = false;
    for (FrameDecoder* d : {fast.get(), reference.get()}) {
        d->resetState();
        d->setStreamInfo(info);
        d->seekToFirstFrame();
    }
    for (;;) {
        const uint32_t fastOld = fast->wordIndex();
        const uint32_t referenceOld = reference->wordIndex();
        const int32_t fastResult = fast->decodeFrame();
        const int32_t referenceResult = reference->decodeFrame();
        fast->refill(fastOld);
        reference->refill(referenceOld);
        EXPECT_EQ(fastResult, referenceResult) << "frame " << walk.frames;
        const std::string difference = firstDifference(*fast, *reference);
        EXPECT_EQ(difference, "") << "after frame " << walk.frames;
        // The refills are decided by wordIndex alone; the whole ring now and then is enough.
        if (walk.frames % 512 == 0) {
            EXPECT_EQ(std::memcmp(fast->reader.ring(), reference->reader.ring(),
                                  BitReader::kRingWords * 4),
                      0)
                << "ring after frame " << walk.frames;
        }
        if (fastResult < 1 || fastResult != referenceResult || !difference.empty()) break;
        ++walk.frames;
        walk.valid += fast->frameValid;
        walk.pastTheData =
            static_cast<int64_t>(fast->reader.bitsConsumed64()) > fast->availableBits;
        if (walk.pastTheData) break;
    }
    return walk;
}

struct GarbageCase {
    uint32_t version;  // 4 to 6 old header, 7 or 0x17 magic header
    uint32_t msUsed;
    uint32_t maxBand;
    double bias;
    size_t words;        // of random frame bits
    int64_t truncateTo;  // negative: the whole file
};

std::vector<uint8_t> garbageFile(const GarbageCase& c, uint64_t seed, uint32_t frames) {
    qvawriter::StreamLayout layout;
    if (c.version >= 7) {
        layout.kind = qvawriter::HeaderKind::kMagic;
        layout.magic.versionByte = static_cast<uint8_t>(c.version);
        layout.magic.frameCount = frames;
        layout.magic.maxBand = c.maxBand;
        layout.magic.msUsed = c.msUsed;
    } else {
        layout.kind = qvawriter::HeaderKind::kOld;
        layout.old.streamVersion = c.version;
        layout.old.maxBand = c.maxBand;
        layout.old.msUsed = c.msUsed;
        layout.old.frameCountField = c.version < 6 ? frames + 1 : frames;
    }
    layout.padToBytes = 32;
    layout.truncateTo = c.truncateTo;
    return qvawriter::buildStreamFile(layout, randomBits(seed, c.words, c.bias));
}

// Pure garbage after a valid header, for every stream version, with and without mid/side
// flags, few and all bands, plain and biased bits; long ones run many times round the ring
// (refills and the wrap), short and truncated ones end in a frame that lies beyond the file.
TEST(FastPath, GarbageStreamsDecodeLikeTheReference) {
    const GarbageCase cases[] = {
        {7, 1, 31, 0.0, 200000, -1},  {7, 0, 31, 0.0, 200000, -1}, {0x17, 1, 31, 0.0, 60000, -1},
        {7, 1, 0, 0.0, 3000, -1},     {7, 1, 12, 0.7, 60000, -1},  {7, 0, 31, 0.3, 60000, -1},
        {7, 1, 31, 0.0, 5000, 9001},  {6, 1, 31, 0.0, 200000, -1}, {6, 0, 31, 0.0, 60000, -1},
        {5, 1, 22, 0.0, 60000, -1},   {4, 1, 31, 0.0, 60000, -1},  {4, 0, 10, 0.0, 60000, -1},
        {6, 1, 31, 0.9, 60000, -1},   {6, 1, 31, 0.1, 60000, -1},  {5, 0, 0, 0.0, 2000, -1},
        {6, 1, 31, 0.0, 5000, 10003},
    };
    uint64_t seed = 1;
    for (const GarbageCase& c : cases) {
        SCOPED_TRACE("version " + std::to_string(c.version) + " ms " + std::to_string(c.msUsed) +
                     " maxBand " + std::to_string(c.maxBand) + " bias " + std::to_string(c.bias) +
                     " words " + std::to_string(c.words) + " truncated to " +
                     std::to_string(c.truncateTo));
        const Walk walk = walkBoth(garbageFile(c, seed++, 20000));
        // Far fewer frames than announced fit the data; the truncated files hold only a few.
        EXPECT_TRUE(walk.pastTheData);
        EXPECT_GT(walk.frames, c.truncateTo < 0 ? 100u : 5u);
    }
}

// Sound streams of the writer at several rates: every frame valid in both, and identical.
TEST(FastPath, WriterStreamsDecodeLikeTheReference) {
    for (const double kbps : {32.0, 170.0, 400.0}) {
        SCOPED_TRACE("kbps " + std::to_string(kbps));
        qvawriter::StreamFileV7Options v7;
        v7.frames = 12000;
        v7.kbps = kbps;
        const Walk walk7 = walkBoth(qvawriter::makeStreamFileV7(v7));
        EXPECT_EQ(walk7.frames, v7.frames);
        EXPECT_EQ(walk7.valid, v7.frames);

        qvawriter::StreamFileV6Options v6;
        v6.frames = 6000;
        v6.kbps = kbps;
        const Walk walk6 = walkBoth(qvawriter::makeStreamFileV6(v6));
        EXPECT_EQ(walk6.frames, v6.frames);
        EXPECT_EQ(walk6.valid, v6.frames);
    }
}

// A frame whose length field is one too large and a file cut short in the middle: the same
// verdicts in both, and the same values read from the zero-filled ring past the end.
TEST(FastPath, BrokenAndTruncatedWriterStreamsDecodeLikeTheReference) {
    qvawriter::StreamFileV7Options v7;
    v7.frames = 3000;
    v7.brokenFrame = 1200;
    v7.truncateTo = 1000000;  // about frame 1790 of 3000
    const Walk walk7 = walkBoth(qvawriter::makeStreamFileV7(v7));
    EXPECT_GT(walk7.frames, 1700u);
    EXPECT_LT(walk7.frames, 1900u);
    // All valid but the broken frame and the one that runs past the cut.
    EXPECT_EQ(walk7.valid, walk7.frames - 2);

    qvawriter::StreamFileV6Options v6;
    v6.frames = 3000;
    v6.brokenFrame = 10;
    const Walk walk6 = walkBoth(qvawriter::makeStreamFileV6(v6));
    EXPECT_EQ(walk6.frames, v6.frames);
    EXPECT_EQ(walk6.valid, v6.frames - 1);
}

}  // namespace
