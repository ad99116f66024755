#pragma once

// The valid streams fuzz_frames damages, made by the stream writer once per process, and the
// layout of that fuzzer's input, shared with the generator of its seeds:
//
//   byte 0        bits 0-1 base stream, bits 2-3 report period, bit 4 cut, bits 5-6 filters
//   [4 bytes]     only with the cut bit: the length the file is cut to, modulo size + 1
//   records       repeated: 4-byte offset (modulo size), 1-byte count, then up to count bytes
//                 written over the file from that offset (clipped at its end)
//
// All numbers are little-endian.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "app/cli/options.h"
#include "tools/writer/random_frames_v6.h"
#include "tools/writer/random_frames_v7.h"

namespace frame_bases {

inline constexpr int kBaseCount = 4;

// Four frames each: enough for a damaged frame to stand between good ones, few enough that an
// input costs little. 0: version 7, mid/side, maxBand 31, 44100 Hz; 1: version 6, mid/side;
// 2: version 4;
// 3: version 0x17 at 48000 Hz behind an ID3v2 tag, a high rate with plainly coded samples.
inline std::vector<uint8_t> makeBase(int index) {
    if (index == 0 || index == 3) {
        qvawriter::StreamFileV7Options o;
        o.frames = 4;
        o.maxBand = 31;
        o.msUsed = 1;
        o.kbps = 170;
        o.seed = 11;
        if (index == 3) {
            o.versionByte = 0x17;
            o.sampleRateIndex = 1;
            o.kbps = 400;
            o.frames = 4;
            o.id3Size = 20;
            o.seed = 12;
        }
        return qvawriter::makeStreamFileV7(o);
    }
    qvawriter::StreamFileV6Options o;
    o.version = index == 1 ? 6 : 4;
    o.frames = 4;
    o.kbps = index == 1 ? 170 : 96;
    o.msUsed = index == 1;
    o.seed = 20 + static_cast<uint64_t>(index);
    return qvawriter::makeStreamFileV6(o);
}

inline const std::vector<uint8_t>& base(int index) {
    static const std::vector<uint8_t> bases[kBaseCount] = {makeBase(0), makeBase(1), makeBase(2),
                                                           makeBase(3)};
    return bases[index];
}

// Report periods and filters the selector bits choose.
inline ReportSettings settingsFor(uint8_t selector) {
    static const uint32_t periods[4] = {0, 27, 500, 60000};
    ReportSettings s;
    s.periodMs = periods[(selector >> 2) & 3];
    switch ((selector >> 5) & 3) {
        case 1:
            s.minBits = 2000;
            s.maxBits = 6000;
            break;
        case 2:
            s.minRate = 100;
            s.maxRate = 200;
            break;
        case 3:
            s.minBits = 0xFFFFFFFF;  // wraps from -1: nothing passes but an all-ones frame
            break;
        default:
            break;
    }
    return s;
}

inline uint32_t readLe32(const uint8_t* p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The damaged file an input describes; `settings` receives the report settings.
inline std::vector<uint8_t> applyInput(const uint8_t* data, size_t size, ReportSettings& settings) {
    if (size == 0) return {};
    const uint8_t selector = data[0];
    std::vector<uint8_t> file = base(selector & 3);
    settings = settingsFor(selector);
    size_t at = 1;
    if ((selector & 0x10) != 0 && size >= at + 4) {
        file.resize(readLe32(data + at) % (file.size() + 1));
        at += 4;
    }
    while (size >= at + 5 && !file.empty()) {
        size_t offset = readLe32(data + at) % file.size();
        size_t count = data[at + 4];
        at += 5;
        while (count > 0 && at < size && offset < file.size()) {
            file[offset++] = data[at++];
            --count;
        }
    }
    return file;
}

}  // namespace frame_bases
