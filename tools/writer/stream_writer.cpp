/*
 * Assembles a complete stream file in memory: optional tag, header, frame bits, then padding and
 * cutting. buildStreamFile appends whole header words to a byte vector, while header bits that
 * share a word with the first frame go into a BitWriter ahead of the frame bits. The two offset
 * functions report where the first frame begins after the header, so they must agree with the
 * branches there.
 */
#include "tools/writer/stream_writer.h"

namespace qvawriter {

namespace {

// Keeps the low `width` bits, so an oversized field cannot spill into its neighbours: 40 in 5 bits
// becomes 8. Width 32 is handled apart because shifting a 32-bit value by 32 is undefined.
uint32_t bitsOf(uint32_t value, uint32_t width) {
    return width >= 32 ? value : value & ((uint32_t{1} << width) - 1);
}

void putLe32(std::vector<uint8_t>& out, uint32_t word) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<uint8_t>(word >> (8 * i)));
}

void writeTag(std::vector<uint8_t>& out, const Id3v2Tag& tag) {
    out.insert(out.end(), {'I', 'D', '3', tag.majorVersion, tag.revision, tag.flags});
    if (tag.rawSizeField) {
        out.insert(out.end(), tag.sizeField, tag.sizeField + 4);
    } else {
        // Seven bits per byte, highest group first, top bit clear: size 300 gives 0, 0, 2, 44.
        for (int shift = 21; shift >= 0; shift -= 7) {
            out.push_back(static_cast<uint8_t>((tag.size >> shift) & 0x7F));
        }
    }
    // The size field does not count the footer, so its 10 bytes are added here.
    const uint32_t footer = (tag.flags & 0x10) != 0 ? 10 : 0;
    out.resize(out.size() + tag.size + footer, 0);
}

// Words 0 to 5 of the magic header; word 6 is shared with the first frame.
void writeMagicHeader(std::vector<uint8_t>& out, const MagicHeader& h) {
    out.insert(out.end(), {'Q', 'V', '+', h.versionByte});
    putLe32(out, h.frameCount);
    putLe32(out, bitsOf(h.maxLevel, 16) | bitsOf(h.sampleRateIndex, 2) << 16 |
                     bitsOf(h.profile, 4) << 20 | bitsOf(h.maxBand, 6) << 24 |
                     bitsOf(h.msUsed, 1) << 30);
    putLe32(out, bitsOf(h.titlePeak, 16) | bitsOf(h.titleGain, 16) << 16);
    putLe32(out, bitsOf(h.albumPeak, 16) | bitsOf(h.albumGain, 16) << 16);
    putLe32(out, bitsOf(h.lastFrameSamples, 11) << 20 | bitsOf(h.trueGapless, 1) << 31);
}

// For example, block size 1, maxBand 31 and version 6 with the rest 0 give 1 + 1984 + 12288 =
// 0x37C1.
void writeOldHeaderWord0(std::vector<uint8_t>& out, const OldHeader& h) {
    putLe32(out, bitsOf(h.blockSize, 6) | bitsOf(h.maxBand, 5) << 6 |
                     bitsOf(h.streamVersion, 10) << 11 | bitsOf(h.msUsed, 1) << 21 |
                     bitsOf(h.intensityStereo, 1) << 22 | bitsOf(h.constantBitrate, 9) << 23);
}

}  // namespace

void appendId3v2Tag(std::vector<uint8_t>& out, const Id3v2Tag& tag) {
    if (tag.present) writeTag(out, tag);
}

uint32_t id3v2TagBytes(const Id3v2Tag& tag) {
    if (!tag.present) return 0;
    return 10 + tag.size + ((tag.flags & 0x10) != 0 ? 10 : 0);
}

uint32_t firstFrameWordOffset(const StreamLayout& layout) {
    if (layout.kind == HeaderKind::kMagic) return 24;
    // Compares the masked version, as it is stored: 1028 also counts as 4.
    return bitsOf(layout.old.streamVersion, 10) == 4 ? 4 : 8;
}

uint32_t firstFrameBitOffset(const StreamLayout& layout) {
    if (layout.kind == HeaderKind::kMagic) return 8;
    return bitsOf(layout.old.streamVersion, 10) == 4 ? 16 : 0;
}

std::vector<uint8_t> buildStreamFile(const StreamLayout& layout, const BitWriter& frames) {
    std::vector<uint8_t> out;
    out.reserve(id3v2TagBytes(layout.id3) + 32 + frames.words().size() * 4 + 4);
    if (layout.id3.present) writeTag(out, layout.id3);

    // The header bits that share the first frame's word go in front of the frame bits.
    BitWriter tail;
    if (layout.kind == HeaderKind::kMagic) {
        writeMagicHeader(out, layout.magic);
        tail.writeBits(layout.magic.encoderVersion, 8);
    } else {
        writeOldHeaderWord0(out, layout.old);
        if (bitsOf(layout.old.streamVersion, 10) == 4) {
            tail.writeBits(layout.old.frameCountField, 16);
        } else {
            putLe32(out, layout.old.frameCountField);
        }
    }
    // With no shared bits the frames already start on a word boundary; otherwise every frame bit
    // shifts by 8 or 16.
    if (tail.bitCount() == 0) {
        frames.appendBytesTo(out);
    } else {
        tail.reserveBits(tail.bitCount() + frames.bitCount());
        tail.append(frames);
        tail.appendBytesTo(out);
    }

    // Padding counts the tag too and comes before the cut, so padding to 32 and truncating to 10
    // leaves 10 bytes.
    if (out.size() < layout.padToBytes) out.resize(layout.padToBytes, 0);
    if (layout.truncateTo >= 0 && static_cast<uint64_t>(layout.truncateTo) < out.size()) {
        out.resize(static_cast<size_t>(layout.truncateTo));
    }
    return out;
}

}  // namespace qvawriter
