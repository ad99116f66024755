// qvagen: writes QVA files of random, realistic frames, for examples, tests and benchmarks.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tools/writer/random_frames_v6.h"
#include "tools/writer/random_frames_v7.h"
#include "tools/writer/stream_writer.h"

namespace {

const char kUsage[] =
    "Usage: qvagen [options] out.qva\n"
    "Writes a QVA file of random frames.\n"
    "\n"
    "Options:\n"
    "  --version N        stream version: 7, or the whole fourth header byte such as 0x17\n"
    "                     (4, 5 and 6: old header generations)\n"
    "  --frames N         number of frames (default 2000)\n"
    "  --kbps N           target bitrate in kbit/s (default 170)\n"
    "  --seed N           random seed (default 1)\n"
    "  --rate HZ          44100, 48000, 37800 or 32000 (default 44100; version 7 only)\n"
    "  --max-band N       highest coded band, 0 to 31 (default 31)\n"
    "  --ms 0|1           mid/side flags (default 1)\n"
    "  --id3 BYTES        put an ID3v2 tag with a body of BYTES zero bytes in front\n"
    "  --broken-frame N   write frame N (1-based) with a length field one too large\n"
    "  --truncate BYTES   cut the file to BYTES bytes\n"
    "  --help             show this text\n";

// The status 2 is returned so that main can write "return usageError(...)". The detail follows the
// message directly, so a message that takes one ends in a space.
int usageError(const char* message, const char* detail = "") {
    std::fprintf(stderr, "qvagen: %s%s\n(qvagen --help shows the usage)\n", message, detail);
    return 2;
}

// A whole unsigned number in decimal or, with 0x, hexadecimal.
bool parseNumber(const char* text, uint64_t& value) {
    // strtoull accepts a minus sign and returns the negated value as a huge unsigned number, so a
    // text starting with '-' is turned down first.
    if (text == nullptr || *text == '\0' || *text == '-') return false;
    // strtoull sets errno on overflow but does not clear it on success; an old value would make a
    // good number look too large.
    errno = 0;
    char* end = nullptr;
    // Base 0 takes the radix from the prefix: 0x17 gives 23, and a leading 0 alone means octal, so
    // 010 gives 8.
    value = std::strtoull(text, &end, 0);
    // The text must be used up to its end, so "12k" is refused rather than read as 12.
    return errno == 0 && *end == '\0';
}

// Numbers stay as wide as they were parsed until main has checked their ranges; only then are they
// narrowed to the option types of the stream writers.
struct Settings {
    uint64_t version = 7;
    uint64_t frames = 2000;
    double kbps = 170;
    uint64_t seed = 1;
    uint64_t rate = 44100;
    uint64_t maxBand = 31;
    uint64_t ms = 1;
    uint64_t id3 = 0;
    // Frames are counted from 1, so 0 breaks none.
    uint64_t brokenFrame = 0;
    // -1 means no cut. It has to differ from 0, which is a valid request for an empty file.
    int64_t truncate = -1;
    std::string output;
};

// The position in the list goes to the version 7 writer as its sample-rate index (44100 gives 0,
// 32000 gives 3), so the order matters. -1 marks an unsupported rate.
int sampleRateIndex(uint64_t rate) {
    const uint64_t rates[] = {44100, 48000, 37800, 32000};
    for (int i = 0; i < 4; ++i) {
        if (rates[i] == rate) return i;
    }
    return -1;
}

bool writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    // The result is kept instead of returned at once, so that the file is closed after a short
    // write too.
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    // fclose flushes what is still buffered and can fail on a full disk, so its result counts as
    // well. It stands first in the condition so that it runs whatever fwrite returned.
    return std::fclose(file) == 0 && written;
}

}  // namespace

int main(int argc, char** argv) {
    Settings s;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        // Whatever does not begin with two dashes is taken as the output path, a single-dash word
        // included.
        if (arg.rfind("--", 0) != 0) {
            if (!s.output.empty()) return usageError("more than one output file: ", argv[i]);
            s.output = arg;
            continue;
        }
        // From here on an option needs a value, and the next argument is taken as that value
        // whatever it looks like: in "--frames --seed 3" the text "--seed" is read as the frame
        // count and refused.
        if (i + 1 >= argc) return usageError("missing value after ", argv[i]);
        const char* text = argv[++i];
        uint64_t value = 0;
        // The bitrate may have a fraction, so it is parsed apart from the whole numbers below.
        if (arg == "--kbps") {
            char* end = nullptr;
            s.kbps = std::strtod(text, &end);
            // Written as !(kbps > 0) so that NaN, which strtod accepts, is refused too; the upper
            // limit also catches infinity.
            if (*text == '\0' || *end != '\0' || !(s.kbps > 0) || s.kbps > 100000) {
                return usageError("--kbps needs a positive number, not ", text);
            }
            continue;
        }
        if (!parseNumber(text, value)) {
            return usageError((arg + " needs a whole number, not ").c_str(), text);
        }
        if (arg == "--version") {
            s.version = value;
        } else if (arg == "--frames") {
            s.frames = value;
        } else if (arg == "--seed") {
            s.seed = value;
        } else if (arg == "--rate") {
            s.rate = value;
        } else if (arg == "--max-band") {
            s.maxBand = value;
        } else if (arg == "--ms") {
            s.ms = value;
        } else if (arg == "--id3") {
            s.id3 = value;
        } else if (arg == "--broken-frame") {
            s.brokenFrame = value;
        } else if (arg == "--truncate") {
            s.truncate = static_cast<int64_t>(value);
        } else {
            // i already points at the value, so the option's name is one argument back.
            return usageError("unknown option ", argv[i - 1]);
        }
    }

    // The limits are checked before any frame is made, so that the narrowing casts below lose
    // nothing.
    if (s.output.empty()) return usageError("no output file given");
    if (s.frames > 0xFFFFFFFFu) return usageError("--frames is too large");
    if (s.maxBand > 31) return usageError("--max-band must be 0 to 31");
    if (s.ms > 1) return usageError("--ms must be 0 or 1");
    // An ID3v2 header stores its size as four bytes of 7 bits, 28 bits in all, so 0x0FFFFFFF is
    // the largest body.
    if (s.id3 > 0x0FFFFFFF) return usageError("--id3 must fit 28 bits");
    if (s.brokenFrame > s.frames) return usageError("--broken-frame lies beyond --frames");
    if (s.truncate > 0x7FFFFFFF) return usageError("--truncate is too large");
    const int rateIndex = sampleRateIndex(s.rate);
    if (rateIndex < 0) return usageError("--rate must be 44100, 48000, 37800 or 32000");

    std::vector<uint8_t> bytes;
    if (s.version >= 4 && s.version <= 6) {
        // The old header has no sample-rate field: its streams are always 44100 Hz.
        if (s.rate != 44100) return usageError("versions 4 to 6 are always 44100 Hz");
        qvawriter::StreamFileV6Options o;
        o.version = static_cast<uint32_t>(s.version);
        o.frames = static_cast<uint32_t>(s.frames);
        o.kbps = s.kbps;
        o.seed = s.seed;
        o.maxBand = static_cast<int32_t>(s.maxBand);
        o.msUsed = s.ms != 0;
        o.brokenFrame = static_cast<uint32_t>(s.brokenFrame);
        qvawriter::Id3v2Tag tag;
        tag.present = s.id3 > 0;
        tag.size = static_cast<uint32_t>(s.id3);
        // The tag goes into bytes first because the stream is appended behind it.
        qvawriter::appendId3v2Tag(bytes, tag);
        const std::vector<uint8_t> stream = qvawriter::makeStreamFileV6(o);
        // An empty stream signals failure. The test is on stream and not on bytes, which may
        // already hold the tag.
        if (stream.empty()) return usageError("the frame writer refused a frame");
        bytes.insert(bytes.end(), stream.begin(), stream.end());
        // The cut counts from the start of the file, tag included, so a small value can end inside
        // the tag. A value beyond the end changes nothing; the file is not padded.
        if (s.truncate >= 0 && static_cast<uint64_t>(s.truncate) < bytes.size()) {
            bytes.resize(static_cast<size_t>(s.truncate));
        }
    } else if (s.version > 0xFF || (s.version & 0x0F) != 7) {
        // The low four bits of the header byte must be 7: 0x17 passes, 0x18 does not.
        return usageError("--version must be 4, 5, 6, 7 or a header byte ending in 7 (0x17, ...)");
    } else {
        // Unlike the branch above, this one hands the tag size and the cut to the writer as
        // options, so nothing is added or resized here.
        qvawriter::StreamFileV7Options o;
        o.versionByte = static_cast<uint8_t>(s.version);
        o.frames = static_cast<uint32_t>(s.frames);
        o.kbps = s.kbps;
        o.seed = s.seed;
        o.sampleRateIndex = static_cast<uint32_t>(rateIndex);
        o.maxBand = static_cast<int32_t>(s.maxBand);
        o.msUsed = static_cast<uint32_t>(s.ms);
        o.id3Size = static_cast<uint32_t>(s.id3);
        o.brokenFrame = static_cast<uint32_t>(s.brokenFrame);
        o.truncateTo = s.truncate;
        bytes = qvawriter::makeStreamFileV7(o);
        // With --truncate 0 an empty result is what was asked for, so emptiness counts as a
        // refusal only without it.
        if (bytes.empty() && s.truncate != 0) return usageError("the frame writer refused a frame");
    }

    if (!writeFile(s.output, bytes)) {
        std::fprintf(stderr, "qvagen: cannot write %s: %s\n", s.output.c_str(),
                     std::strerror(errno));
        return 2;
    }
    return 0;
}
