// How much of a decompressed TIFF the reader can use: the header, the first
// directory with the values it keeps outside itself, and the strips or tiles
// that directory lists.  libtiff reads nothing else of a file for its first
// picture, so the copy stops once all of them are in.
//
// The directory and those values may lie anywhere, so the bound grows as
// they arrive: the header names the directory, the directory its values and
// blocks.  A directory that lies too far in, or that describes no picture,
// gets a small bound instead, and data beyond it refuse the file: a header in
// front of a run of zeros is refused after a few hundred KB, not after the
// gigabytes it uncompresses to.
#include <algorithm>
#include <cstring>

#include "formats.h"

namespace {

// The first directory must begin within this: a file may keep its strips in
// front of it, as libtiff writes them.
constexpr uint64_t kDirectoryReach = uint64_t(256) << 20;
// A file whose first directory cannot describe a picture: libtiff refuses
// it, and more data than this say it is no TIFF file at all.
constexpr uint64_t kNoPicture = uint64_t(1) << 20;
// Gaps between the blocks a file lists, and what its blocks may hold beyond
// their samples (coding overhead).
constexpr uint64_t kSlack = uint64_t(1) << 20;
constexpr uint64_t kBlockOverhead = 4096;

constexpr uint16_t kTagWidth = 256, kTagLength = 257, kTagBits = 258, kTagSamples = 277;
constexpr uint16_t kTagStripOffsets = 273, kTagStripCounts = 279;
constexpr uint16_t kTagTileOffsets = 324, kTagTileCounts = 325;

// a * b, or kFbMaxDecompressed when that is more.
uint64_t mulCap(uint64_t a, uint64_t b) {
    if (a == 0 || b == 0) return 0;
    return a > kFbMaxDecompressed / b ? kFbMaxDecompressed : a * b;
}

uint64_t typeSize(uint16_t type) {
    switch (type) {
    case 1:
    case 2:
    case 6:
    case 7: return 1;  // BYTE, ASCII, SBYTE, UNDEFINED
    case 3:
    case 8: return 2;  // SHORT, SSHORT
    case 4:
    case 9:
    case 11:
    case 13: return 4;  // LONG, SLONG, FLOAT, IFD
    case 5:
    case 10:
    case 12:
    case 16:
    case 17:
    case 18: return 8;  // RATIONAL, DOUBLE, LONG8...
    default: return 0;
    }
}

// Reads the file's integers in its byte order.
class Reader {
public:
    Reader(const FBspooled &data, bool big) : data_(data), big_(big) {}
    bool bytes(uint64_t at, unsigned char *out, size_t n) const {
        return data_.read(at, out, n) == n;
    }
    uint64_t get(const unsigned char *p, size_t n) const {
        uint64_t v = 0;
        for (size_t i = 0; i < n; ++i) v |= uint64_t(p[i]) << (8 * (big_ ? n - 1 - i : i));
        return v;
    }

private:
    const FBspooled &data_;
    bool big_;
};

struct Entry {
    uint16_t tag, type;
    uint64_t count;
    uint64_t at;     // where its values are
    uint64_t bytes;  // how many bytes they take (kFbMaxDecompressed: too many)
};

FBbound needMore(uint64_t upTo) {
    return upTo > kDirectoryReach + kSlack ? fbFinalBound(kNoPicture, false)
                                           : FBbound{upTo, false, true};
}

}  // namespace

FBbound tiffDecompressedBound(const FBspooled &data) {
    const unsigned char *h = data.head;
    const bool bigEndian = h[0] == 'M';
    if (h[1] != h[0]) return {};
    Reader in(data, bigEndian);
    const uint64_t version = in.get(h + 2, 2);
    // Another magic number is no TIFF file: pix pictures begin this way too.
    if (version != 42 && version != 43) return {};
    const bool bigTiff = version == 43;
    const size_t offSize = bigTiff ? 8 : 4, countSize = bigTiff ? 8 : 2;
    const size_t entrySize = bigTiff ? 20 : 12, inlineSize = offSize;
    const uint64_t headerSize = bigTiff ? 16 : 8;
    unsigned char buf[20];
    if (!in.bytes(0, buf, headerSize)) return needMore(headerSize);
    const uint64_t ifd = in.get(buf + (bigTiff ? 8 : 4), offSize);
    if (ifd < headerSize || ifd > kDirectoryReach) return fbFinalBound(kNoPicture, false);

    if (!in.bytes(ifd, buf, countSize)) return needMore(ifd + countSize);
    const uint64_t count = in.get(buf, countSize);
    if (count == 0 || count > 4096) return fbFinalBound(kNoPicture, false);
    const uint64_t ifdEnd = ifd + countSize + count * entrySize + offSize;
    if (data.size < ifdEnd) return needMore(ifdEnd);

    uint64_t end = ifdEnd, valueBytes = 0;
    uint64_t width = 0, length = 0, samples = 1, bits = 1;
    Entry offsets{}, counts{};
    for (uint64_t i = 0; i < count; ++i) {
        if (!in.bytes(ifd + countSize + i * entrySize, buf, entrySize)) return needMore(ifdEnd);
        Entry e;
        e.tag = uint16_t(in.get(buf, 2));
        e.type = uint16_t(in.get(buf + 2, 2));
        e.count = in.get(buf + 4, bigTiff ? 8 : 4);
        const unsigned char *value = buf + (bigTiff ? 12 : 8);
        e.bytes = mulCap(e.count, typeSize(e.type));
        e.at = e.bytes <= inlineSize ? ifd + countSize + i * entrySize + (bigTiff ? 12 : 8)
                                     : in.get(value, offSize);
        if (e.bytes > inlineSize) {
            if (e.at > kFbMaxDecompressed || e.bytes >= kFbMaxDecompressed)
                return fbFinalBound(kNoPicture, false);
            end = std::max(end, e.at + e.bytes);
            valueBytes += e.bytes;
        }
        const uint64_t first =
            e.bytes <= inlineSize && e.count ? in.get(value, size_t(typeSize(e.type))) : 0;
        switch (e.tag) {
        case kTagWidth: width = first; break;
        case kTagLength: length = first; break;
        case kTagSamples: samples = first; break;
        // Out of line (a value a sample): the largest a sample can be.
        case kTagBits: bits = e.bytes <= inlineSize ? first : 64; break;
        case kTagStripOffsets:
        case kTagTileOffsets: offsets = e; break;
        case kTagStripCounts:
        case kTagTileCounts: counts = e; break;
        default: break;
        }
    }
    const uint64_t blockSize = typeSize(offsets.type);
    if (!offsets.count || offsets.count != counts.count || typeSize(counts.type) != blockSize ||
        !width || !length || !samples || (blockSize != 2 && blockSize != 4 && blockSize != 8))
        return fbFinalBound(kNoPicture, false);
    // The block lists themselves must be in before they can be read.
    const uint64_t listsEnd = std::max(offsets.at + offsets.bytes, counts.at + counts.bytes);
    if (data.size < listsEnd) return needMore(listsEnd);

    // Samples of at most 64 bits, twice over for coding that grows them.
    const uint64_t picture = mulCap(mulCap(mulCap(width, length), samples), (bits + 7) / 8 * 2);
    const uint64_t most = fbCapDecompressed(picture + mulCap(offsets.count, kBlockOverhead) +
                                            valueBytes + ifdEnd + kSlack);
    unsigned char o[8], c[8];
    for (uint64_t i = 0; i < offsets.count; ++i) {
        if (!in.bytes(offsets.at + i * blockSize, o, blockSize) ||
            !in.bytes(counts.at + i * blockSize, c, blockSize))
            return needMore(listsEnd);
        const uint64_t at = in.get(o, blockSize), bytes = in.get(c, blockSize);
        // Blocks further out than the picture can need refuse the file
        // when the data go on that far.
        if (at > most || bytes > most - at) return fbFinalBound(most, false);
        end = std::max(end, at + bytes);
    }
    return fbFinalBound(end, true);
}
