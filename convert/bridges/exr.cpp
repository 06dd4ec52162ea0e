// OpenEXR bridge over the OpenEXR library.  Reads scanline and tiled files
// (level 0 of a tiled one; any part of a multi-part one) with half,
// float or uint channels in any compression the library decodes: the RGBA or
// Y/YA channels at the top by default, another layer by its name.  The data
// window lands where it lies in the display window; pixels outside it are
// transparent black.  Linear values become integers through the sRGB
// encoding (or none with `linear`), after `exposure`.  Writes half RGB or
// RGBA through the inverse of the same transfer, so 8-bit pictures read back
// exactly.  OpenEXR stores colour premultiplied by alpha in linear light; the
// transfer applies to colour apart from alpha, so a picture read is the
// encoded colour divided by alpha and multiplied again as integers: the
// premultiplied picture every integer format holds, which the core turns
// straight for the formats that store it so, within rounding.  In rows
// (bridgeRows) the data window is read from the file in bands of several
// chunks and the display window is never held; writing goes band by band.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <cmath>
#include <cstring>
#include <exception>
#include <functional>
#include <system_error>
#include <map>
#include <thread>
#include <tuple>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfCompression.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfIO.h>
#include <OpenEXR/ImfInputFile.h>
#include <OpenEXR/ImfInputPart.h>
#include <OpenEXR/ImfMultiPartInputFile.h>
#include <OpenEXR/ImfOutputFile.h>
#include <OpenEXR/ImfThreading.h>
#include <OpenEXR/Iex.h>
#include <Imath/half.h>

#include "colour.h"
#include "fb.h"
#include "colour.h"
#include "exr.h"
#include "rows.h"

namespace fbconv {

namespace {
thread_local ExrOptions *t_threadOptions = nullptr;  // this thread's ThreadExrOptions, innermost
}

ExrOptions &exrOptions() {
    static ExrOptions options;
    return t_threadOptions ? *t_threadOptions : options;
}

ThreadExrOptions::ThreadExrOptions(const ExrOptions &start) : own_(start), outer_(t_threadOptions) {
    t_threadOptions = &own_;
}

ThreadExrOptions::~ThreadExrOptions() { t_threadOptions = outer_; }

namespace {

struct CompressionName {
    const char *name;
    Imf::Compression value;
    int linesPerChunk;
};

const CompressionName kCompressions[] = {
    {"none", Imf::NO_COMPRESSION, 1},     {"rle", Imf::RLE_COMPRESSION, 1},
    {"zips", Imf::ZIPS_COMPRESSION, 1},   {"zip", Imf::ZIP_COMPRESSION, 16},
    {"piz", Imf::PIZ_COMPRESSION, 32},    {"pxr24", Imf::PXR24_COMPRESSION, 16},
    {"b44", Imf::B44_COMPRESSION, 32},    {"b44a", Imf::B44A_COMPRESSION, 32},
    {"dwaa", Imf::DWAA_COMPRESSION, 32},  {"dwab", Imf::DWAB_COMPRESSION, 256},
};

const CompressionName *compressionByValue(int v) {
    for (const auto &c : kCompressions)
        if (int(c.value) == v) return &c;
    return nullptr;
}

// ---- what the file claims, checked before the library allocates ----

// A tile's side: a band of a tiled file is a row of tiles, and the library
// decodes each tile whole on each of its threads.
constexpr int kMaxTileSide = 8192;

struct ChannelClaim {
    int64_t bytes = 4;       // per sample
    int64_t xs = 1, ys = 1;  // sampling
};

// One part's header as the file states it, read by a bounded cursor.
struct PartClaims {
    int64_t dataX0 = 0, dataY0 = 0, dataX1 = -1, dataY1 = -1;
    int64_t dispX0 = 0, dispY0 = 0, dispX1 = -1, dispY1 = -1;
    bool tiled = false, deepData = false;
    int64_t tileW = 0, tileH = 0;
    int tileMode = 0;  // 0 one level, 1 mipmap, 2 ripmap
    bool roundUp = false;
    int compression = -1;
    int64_t chunkCount = -1;  // a multi-part file states it per part
    std::vector<ChannelClaim> channels;
    Imf::ChannelList list;  // the same channels by name, for choosing
    std::string name;       // a multi-part file's part name
    bool sawData = false, sawDisplay = false;
    // Every attribute as the file holds it (a preview's pixels left out), for describing.
    struct Attribute {
        std::string name, type, value;
    };
    std::vector<Attribute> attributes;
};

struct Claims {
    bool multiPart = false;
    std::vector<PartClaims> parts;
    size_t tablesAt = 0;  // where the first part's chunk table starts
};

inline uint32_t le32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline int32_t sle32(const uint8_t *p) { return int32_t(le32(p)); }
inline uint64_t le64(const uint8_t *p) { return uint64_t(le32(p)) | uint64_t(le32(p + 4)) << 32; }

// The library reads the values of the types it knows by their own layout,
// not by the size the file gives them, and goes on from where it stopped;
// some hold sizes of their own it allocates.  A value whose layout does
// not fill its size exactly, or claims more than it has, is refused.
bool valueFits(const std::string &type, const uint8_t *v, uint32_t len, size_t longest) {
    static const std::pair<const char *, uint32_t> fixed[] = {
        {"box2i", 16}, {"box2f", 16}, {"compression", 1}, {"lineOrder", 1}, {"float", 4},
        {"double", 8}, {"int", 4}, {"v2i", 8}, {"v2f", 8}, {"v2d", 16}, {"v3i", 12}, {"v3f", 12},
        {"v3d", 24}, {"m33f", 36}, {"m33d", 72}, {"m44f", 64}, {"m44d", 128}, {"chromaticities", 32},
        {"tiledesc", 9}, {"envmap", 1}, {"keycode", 28}, {"timecode", 8}, {"rational", 8},
        {"deepImageState", 1},
    };
    for (const auto &[name, size] : fixed)
        if (type == name) return len == size;
    if (type == "chlist") {
        // Each channel: its name, then 16 bytes; an empty name ends the list.
        size_t p = 0;
        while (p < len && v[p]) {
            const void *nul = memchr(v + p, 0, std::min<size_t>(len - p, longest + 1));
            if (!nul) return false;
            p = size_t(static_cast<const uint8_t *>(nul) - v) + 1;
            if (len - p < 16) return false;
            p += 16;
        }
        return p + 1 == len;
    }
    if (type == "stringvector") {
        for (size_t p = 0; p < len;) {
            if (len - p < 4) return false;
            const uint32_t n = le32(v + p);
            p += 4;
            if (n > len - p) return false;
            p += n;
        }
        return true;
    }
    if (type == "preview") {
        return len >= 8 && uint64_t(le32(v)) * le32(v + 4) * 4 == uint64_t(len - 8);
    }
    return type != "idmanifest";  // sized by a count of its own inside compressed data
}

bool readClaims(const uint8_t *f, size_t size, Claims &c, std::string &error) {
    if (size < 8 || le32(f) != 20000630u) {
        error = "not an OpenEXR file";
        return false;
    }
    const uint32_t flags = le32(f + 4);
    const bool tiledFlag = flags & 0x200;
    const bool deepFlag = flags & 0x800;
    c.multiPart = flags & 0x1000;
    size_t at = 8;
    // The library reads names of at most this many bytes and goes on after
    // them: a longer one would make it take other bytes for an attribute's
    // size than this walk does, and allocate whatever they say.
    const size_t longest = flags & 0x400 ? 255 : 31;
    auto text = [&](std::string &out) {
        const void *nul = at < size ? memchr(f + at, 0, std::min(size - at, longest + 1)) : nullptr;
        if (!nul) return false;
        out.assign(reinterpret_cast<const char *>(f + at));
        at = size_t(static_cast<const uint8_t *>(nul) - f) + 1;
        return true;
    };
    // The library takes that many parts' headers, each with its tables.
    constexpr size_t kMostParts = 1024;
    c.parts.emplace_back();
    for (;;) {
        PartClaims &p = c.parts.back();
        std::string name, type;
        if (!text(name)) break;
        if (name.empty()) {
            if (!p.sawData || !p.sawDisplay || p.compression < 0) break;
            if (!c.multiPart) {
                p.tiled = tiledFlag;
                p.deepData = deepFlag;
            } else if (p.chunkCount < 0) {
                break;
            }
            // A multi-part file has a header per part and an empty one after them.
            if (!c.multiPart || (at < size && f[at] == 0)) {
                c.tablesAt = at + (c.multiPart ? 1 : 0);
                return true;
            }
            if (c.parts.size() >= kMostParts) break;
            c.parts.emplace_back();
            continue;
        }
        if (!text(type) || size - at < 4) break;
        const uint32_t len = le32(f + at);
        at += 4;
        if (len > size - at) break;
        const uint8_t *v = f + at;
        if (!valueFits(type, v, len, longest)) break;
        if ((name == "dataWindow" || name == "displayWindow") && type == "box2i") {
            int64_t *box = name == "dataWindow" ? &p.dataX0 : &p.dispX0;
            for (int k = 0; k < 4; ++k) box[k] = sle32(v + 4 * k);
            (name == "dataWindow" ? p.sawData : p.sawDisplay) = true;
        } else if (name == "tiles" && type == "tiledesc") {
            p.tileW = le32(v);
            p.tileH = le32(v + 4);
            p.tileMode = v[8] & 0x0f;
            p.roundUp = (v[8] >> 4) & 1;
        } else if (name == "compression" && type == "compression") {
            p.compression = v[0];
        } else if (name == "name" && type == "string") {
            p.name.assign(reinterpret_cast<const char *>(v), len);
        } else if (name == "chunkCount" && type == "int") {
            p.chunkCount = sle32(v);
        } else if (name == "type" && type == "string") {
            const std::string kind(reinterpret_cast<const char *>(v), len);
            p.tiled = kind == "tiledimage" || kind == "deeptile";
            p.deepData = kind.rfind("deep", 0) == 0;
        } else if (name == "channels" && type == "chlist") {
            size_t q = 0;
            while (q < len && v[q]) {
                const void *nul = memchr(v + q, 0, len - q);
                if (!nul) break;
                const std::string channel(reinterpret_cast<const char *>(v + q));
                q = size_t(static_cast<const uint8_t *>(nul) - v) + 1;
                if (len - q < 16) break;
                ChannelClaim ch;
                const uint32_t pixelType = le32(v + q);
                ch.bytes = pixelType == 1 ? 2 : 4;
                ch.xs = std::max(1, sle32(v + q + 8));
                ch.ys = std::max(1, sle32(v + q + 12));
                p.channels.push_back(ch);
                p.list.insert(channel, Imf::Channel(pixelType == 1   ? Imf::HALF
                                                    : pixelType == 0 ? Imf::UINT
                                                                     : Imf::FLOAT,
                                                    int(ch.xs), int(ch.ys)));
                q += 16;
            }
        }
        p.attributes.push_back({name, type, type == "preview" ? std::string() : std::string(reinterpret_cast<const char *>(v), len)});
        at += len;
    }
    error = "damaged OpenEXR header";
    return false;
}

// Multiples of s in a..b (a <= b), negative ones too.
int64_t multiples(int64_t a, int64_t b, int64_t s) {
    auto down = [s](int64_t v) { return v >= 0 ? v / s : -((-v + s - 1) / s); };
    return down(b) - down(a - 1);
}

// The bytes of samples a block of the data window holds, every channel.
int64_t blockBytes(const PartClaims &p, int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
    int64_t sum = 0;
    for (const ChannelClaim &ch : p.channels)
        sum += multiples(x0, x1, ch.xs) * multiples(y0, y1, ch.ys) * ch.bytes;
    return sum;
}

// A tiled level's size along one side, as the library rounds it.
int64_t levelSide(int64_t side, int level, bool up) {
    const int64_t s = up ? (side + (int64_t(1) << level) - 1) >> level : side >> level;
    return std::max<int64_t>(s, 1);
}

int levelCount(int64_t side, bool up) {
    int n = 0;
    while ((int64_t(1) << (n + 1)) <= side) ++n;  // floor(log2)
    if (up && (int64_t(1) << n) < side) ++n;
    return n + 1;
}

int64_t tilesOn(int64_t w, int64_t h, const PartClaims &p) {
    return ((w + p.tileW - 1) / p.tileW) * ((h + p.tileH - 1) / p.tileH);
}

// The largest expansion each compression can give a chunk: zlib's is about
// a thousand to one, PXR24 adds a fourth to a float's 24 bits kept; DWA
// runs the zeros of its AC data through run-length and zlib both.
int64_t expansionOf(int compression) {
    switch (compression) {
    case Imf::NO_COMPRESSION: return 1;
    case Imf::RLE_COMPRESSION: return 128;
    case Imf::B44_COMPRESSION:
    case Imf::B44A_COMPRESSION: return 32;
    case Imf::PXR24_COMPRESSION: return 2048;
    case Imf::DWAA_COMPRESSION:
    case Imf::DWAB_COMPRESSION: return int64_t(1) << 17;
    default: return 1100;
    }
}

std::string windowText(const PartClaims &p) {
    return std::to_string(p.dataX1 - p.dataX0 + 1) + " x " + std::to_string(p.dataY1 - p.dataY0 + 1);
}

// Each part's windows, tiles and compression within what the tools take,
// and its chunk count as its windows give it.  A picture `held` whole stays
// within the tools' pixels; one read in bands within their sides, which
// bound a band's memory.
bool checkPart(PartClaims &p, bool held, std::string &error) {
    const int64_t dw = p.dataX1 - p.dataX0 + 1, dh = p.dataY1 - p.dataY0 + 1;
    const int64_t pw = p.dispX1 - p.dispX0 + 1, ph = p.dispY1 - p.dispY0 + 1;
    if (dw <= 0 || dh <= 0 || pw <= 0 || ph <= 0) {
        error = "image has no pixels";
        return false;
    }
    for (auto [w, h, what] : {std::tuple{dw, dh, "data window"}, std::tuple{pw, ph, "display window"}}) {
        if (w > kMaxSide || h > kMaxSide || (held && w * h > kMaxPixels)) {
            error = std::string("a ") + what + " of " + std::to_string(w) + " x " + std::to_string(h) +
                    " pixels is more than the tools hold (" +
                    (held ? std::to_string(kMaxPixels) + " pixels)" : std::to_string(kMaxSide) + " a side)");
            return false;
        }
    }
    const CompressionName *comp = compressionByValue(p.compression);
    if (!comp) {
        error = "unknown OpenEXR compression " + std::to_string(p.compression);
        return false;
    }
    int64_t chunks = 0;
    if (p.tiled) {
        if (p.tileW <= 0 || p.tileH <= 0 || p.tileW > kMaxTileSide || p.tileH > kMaxTileSide || p.tileMode > 2) {
            error = "damaged OpenEXR tile description";
            return false;
        }
        if (p.tileMode == 0) {
            chunks = tilesOn(dw, dh, p);
        } else if (p.tileMode == 1) {
            const int levels = levelCount(std::max(dw, dh), p.roundUp);
            for (int l = 0; l < levels; ++l)
                chunks += tilesOn(levelSide(dw, l, p.roundUp), levelSide(dh, l, p.roundUp), p);
        } else {
            const int xl = levelCount(dw, p.roundUp), yl = levelCount(dh, p.roundUp);
            for (int ly = 0; ly < yl; ++ly)
                for (int lx = 0; lx < xl; ++lx)
                    chunks += tilesOn(levelSide(dw, lx, p.roundUp), levelSide(dh, ly, p.roundUp), p);
        }
    } else {
        chunks = (dh + comp->linesPerChunk - 1) / comp->linesPerChunk;
    }
    if (p.chunkCount >= 0 && p.chunkCount != chunks && !p.deepData) {
        error = "damaged OpenEXR header (its chunk count is not its windows')";
        return false;
    }
    p.chunkCount = chunks;
    return true;
}

// Memory stays bounded by what the file can decode to: every part's chunk
// table lies in the file, and each chunk of the part to be read (level 0
// of a tiled one) lies there too, apart from the others, with no more
// samples than its compression can make of its bytes.  A table entry that
// misses is looked for as the library does, by walking the chunks after
// the tables.  The display window around the data costs memory too when
// the picture is held whole (a small data window in a large frame is
// common): only the tools' limit on pixels holds it; read in rows it costs
// a row.
bool tablesFit(const Claims &c, size_t size, size_t part, size_t &table, size_t &end, std::string &error) {
    table = end = c.tablesAt;
    for (size_t k = 0; k < c.parts.size(); ++k) {
        const int64_t n = c.parts[k].chunkCount;
        if (n < 0 || end > size || uint64_t(n) > (size - end) / 8) {
            error = "the file is too short for its " + windowText(c.parts[k]) +
                    " data window (truncated or damaged)";
            return false;
        }
        if (k == part) table = end;
        end += size_t(n) * 8;
    }
    return true;
}

// The file's bytes for the checks: the whole file in memory, or a file
// open on a descriptor, read where asked through a small window.
class ByteSource {
public:
    ByteSource(const uint8_t *file, size_t size) : mem_(file), size_(size) {}
    ByteSource(int fd, uint64_t size) : fd_(fd), size_(size) {}
    uint64_t size() const { return size_; }
    // `n` bytes at `at`, valid until the next call; null where the file
    // holds fewer (or cannot be read).
    const uint8_t *get(uint64_t at, size_t n) {
        if (at > size_ || n > size_ - at) return nullptr;
        if (mem_) return mem_ + at;
        if (at >= winAt_ && at - winAt_ + n <= win_.size()) return win_.data() + (at - winAt_);
        const size_t want = size_t(std::min<uint64_t>(std::max<size_t>(n, size_t(1) << 16), size_ - at));
        win_.resize(want);
        for (size_t got = 0; got < want;) {
            const ssize_t r = pread(fd_, win_.data() + got, want - got, off_t(at + got));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                win_.clear();
                return nullptr;
            }
            got += size_t(r);
        }
        winAt_ = at;
        return win_.data();
    }

private:
    const uint8_t *mem_ = nullptr;
    int fd_ = -1;
    uint64_t size_;
    std::vector<uint8_t> win_;
    uint64_t winAt_ = 0;
};

bool checkChunks(const Claims &c, size_t part, ByteSource &src, std::string &error) {
    const size_t size = size_t(src.size());
    const PartClaims &p = c.parts[part];
    if (p.deepData) {
        error = "OpenEXR deep data is not read (only flat images)";
        return false;
    }
    size_t table = 0, end = 0;
    if (!tablesFit(c, size, part, table, end, error)) return false;
    const int64_t dw = p.dataX1 - p.dataX0 + 1, dh = p.dataY1 - p.dataY0 + 1;
    const int64_t lines = compressionByValue(p.compression)->linesPerChunk;
    const int64_t across = p.tiled ? (dw + p.tileW - 1) / p.tileW : 1;
    const size_t count = size_t(p.tiled ? tilesOn(dw, dh, p) : p.chunkCount);
    const size_t head = (c.multiPart ? 4 : 0) + (p.tiled ? 20 : 8);
    // The chunk's index in the part when the bytes at `at` begin one of
    // it; its bytes in `bytes`.
    auto chunkAt = [&](uint64_t at, uint64_t &bytes) -> int64_t {
        if (at < end || at > size || size - at < head) return -1;
        const uint8_t *q = src.get(at, head);
        if (!q) return -1;
        if (c.multiPart && le32(q) != part) return -1;
        if (c.multiPart) q += 4;
        int64_t index;
        if (p.tiled) {
            const int64_t tx = sle32(q), ty = sle32(q + 4);
            if (sle32(q + 8) != 0 || sle32(q + 12) != 0 || tx < 0 || ty < 0 || tx >= across) return -1;
            index = ty * across + tx;
        } else {
            const int64_t y = sle32(q) - p.dataY0;
            if (y < 0 || y % lines) return -1;
            index = y / lines;
        }
        bytes = le32(q + (p.tiled ? 16 : 4));
        if (index >= int64_t(count) || (bytes >> 31) || bytes > size - at - head) return -1;
        return index;
    };
    std::vector<std::pair<uint64_t, uint64_t>> where(count, {0, 0});  // offset, bytes
    std::vector<uint64_t> offsets(count);
    if (const uint8_t *t = src.get(table, count * 8)) {
        for (size_t i = 0; i < count; ++i) offsets[i] = le64(t + 8 * i);
    } else {
        error = "the file is too short for its " + windowText(p) + " data window (truncated or damaged)";
        return false;
    }
    bool missing = false;
    for (size_t i = 0; i < count; ++i) {
        const uint64_t at = offsets[i];
        uint64_t bytes = 0;
        if (chunkAt(at, bytes) == int64_t(i))
            where[i] = {at, bytes};
        else
            missing = true;
    }
    if (missing) {
        uint64_t bytes = 0;
        for (uint64_t at = end; at < size && size - at >= head;) {
            // Any part's chunk: the part number, then that part's kind of header.
            const uint8_t *q = src.get(at, head);
            if (!q) break;
            const size_t owner = c.multiPart ? le32(q) : part;
            if (owner >= c.parts.size()) break;
            const bool tiled = c.parts[owner].tiled;
            const size_t ownHead = (c.multiPart ? 4 : 0) + (tiled ? 20 : 8);
            if (size - at < ownHead || !(q = src.get(at, ownHead))) break;
            const uint64_t len = le32(q + ownHead - 4);
            if ((len >> 31) || len > size - at - ownHead) break;
            const int64_t i = owner == part ? chunkAt(at, bytes) : -1;
            if (i >= 0 && where[size_t(i)].second == 0 && where[size_t(i)].first == 0) where[size_t(i)] = {at, bytes};
            at += ownHead + len;
        }
    }
    std::vector<std::pair<uint64_t, uint64_t>> spans;
    spans.reserve(count);
    const int64_t grow = expansionOf(p.compression);
    for (size_t i = 0; i < count; ++i) {
        const auto [at, bytes] = where[i];
        if (at == 0) {
            error = "the file is too short for its " + windowText(p) + " data window (truncated or damaged)";
            return false;
        }
        int64_t x0 = p.dataX0, x1 = p.dataX1, y0, y1;
        if (p.tiled) {
            x0 = p.dataX0 + int64_t(i % size_t(across)) * p.tileW;
            x1 = std::min(p.dataX1, x0 + p.tileW - 1);
            y0 = p.dataY0 + int64_t(i / size_t(across)) * p.tileH;
            y1 = std::min(p.dataY1, y0 + p.tileH - 1);
        } else {
            y0 = p.dataY0 + int64_t(i) * lines;
            y1 = std::min(p.dataY1, y0 + lines - 1);
        }
        if (blockBytes(p, x0, y0, x1, y1) > int64_t(bytes) * grow) {
            error = "OpenEXR chunk " + std::to_string(i) + " of " + std::to_string(bytes) +
                    " bytes cannot hold its samples (damaged)";
            return false;
        }
        spans.emplace_back(at, at + head + bytes);
    }
    std::sort(spans.begin(), spans.end());
    for (size_t i = 1; i < spans.size(); ++i)
        if (spans[i].first < spans[i - 1].second) {
            error = "OpenEXR chunks overlap (damaged)";
            return false;
        }
    return true;
}
// ---- streams over memory ----

class MemoryInput : public Imf::IStream {
public:
    MemoryInput(const uint8_t *data, size_t size) : Imf::IStream("exr"), data_(data), size_(size) {}
    bool isMemoryMapped() const override { return true; }
    char *readMemoryMapped(int n) override {
        take(n);
        return const_cast<char *>(reinterpret_cast<const char *>(data_ + pos_ - size_t(n)));
    }
    bool read(char c[], int n) override {
        take(n);
        memcpy(c, data_ + pos_ - size_t(n), size_t(n));
        return pos_ < size_;
    }
    uint64_t tellg() override { return pos_; }
    void seekg(uint64_t pos) override { pos_ = pos; }

private:
    void take(int n) {
        if (n < 0 || pos_ > size_ || size_t(n) > size_ - pos_) throw Iex::InputExc("file ends early");
        pos_ += size_t(n);
    }
    const uint8_t *data_;
    size_t size_;
    uint64_t pos_ = 0;
};

class MemoryOutput : public Imf::OStream {
public:
    MemoryOutput() : Imf::OStream("exr") {}
    void write(const char c[], int n) override {
        if (n <= 0) return;
        if (bytes.size() < pos_ + size_t(n)) bytes.resize(pos_ + size_t(n));
        memcpy(bytes.data() + pos_, c, size_t(n));
        pos_ += size_t(n);
    }
    uint64_t tellp() override { return pos_; }
    void seekp(uint64_t pos) override { pos_ = pos; }
    std::vector<uint8_t> bytes;

private:
    uint64_t pos_ = 0;
};

// The library decodes chunks on its worker threads; set up once, whichever
// thread decodes or codes first.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define FB_EXR_CLANG_TSAN 1
#endif
#endif
#ifndef FB_EXR_CLANG_TSAN
#define FB_EXR_CLANG_TSAN 0
#endif

void startThreads() {
    static const bool started = [] {
#if defined(__SANITIZE_THREAD__) || FB_EXR_CLANG_TSAN
        // The pool's threads hand buffers over through the library's own
        // semaphores, which ThreadSanitizer cannot see in the uninstrumented
        // library: its checked builds decode on the caller's thread.
        Imf::setGlobalThreadCount(0);
#else
        // The cores this process may use, as FB_THREADS or the affinity say.
        Imf::setGlobalThreadCount(toolThreads());
#endif
        Imf::Header::setMaxImageSize(int(kMaxSide), int(kMaxSide));
        Imf::Header::setMaxTileSize(kMaxTileSide, kMaxTileSide);
        return true;
    }();
    (void)started;
}

// ---- transfer ----

double srgbEncode(double x) { return x <= 0.0031308 ? 12.92 * x : 1.055 * std::pow(x, 1 / 2.4) - 0.055; }
double srgbDecode(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }

// A linear value to 0..1: NaN and what lies below 0 become 0, above 1
// (infinity included) 1.
inline double toUnit(double x, bool linear) {
    if (!(x > 0)) return 0;
    if (x >= 1) return 1;
    return linear ? x : srgbEncode(x);
}

// Per half value: the 8- and 16-bit integer a colour or an alpha sample becomes.
struct HalfTables {
    std::vector<uint8_t> colour8, alpha8;
    std::vector<uint16_t> colour16, alpha16;
    HalfTables(double gain, bool linear) : colour8(65536), alpha8(65536), colour16(65536), alpha16(65536) {
        for (uint32_t bits = 0; bits < 65536; ++bits) {
            half h;
            h.setBits(uint16_t(bits));
            const double x = double(float(h));
            const double c = toUnit(x * gain, linear), a = toUnit(x, true);
            colour8[bits] = uint8_t(std::lrint(c * 255));
            colour16[bits] = uint16_t(std::lrint(c * 65535));
            alpha8[bits] = uint8_t(std::lrint(a * 255));
            alpha16[bits] = uint16_t(std::lrint(a * 65535));
        }
    }
};

// One channel of the chosen layer, read over the whole data window.
struct Plane {
    std::string name;
    Imf::PixelType type = Imf::HALF;
    std::vector<uint8_t> data;  // half or float samples (uint are read as float)
    float scale = 1;            // uint samples: to 0..1
};

// Channels by layer: "diffuse.R" is channel R of layer "diffuse"; "R" is of "".
std::map<std::string, std::vector<std::string>> layersOf(const Imf::ChannelList &list) {
    std::map<std::string, std::vector<std::string>> layers;
    for (auto it = list.begin(); it != list.end(); ++it) {
        std::string name = it.name();
        size_t dot = name.rfind('.');
        layers[dot == std::string::npos ? "" : name.substr(0, dot)].push_back(
            dot == std::string::npos ? name : name.substr(dot + 1));
    }
    return layers;
}

const char *typeName(Imf::PixelType t) {
    return t == Imf::HALF ? "half" : t == Imf::FLOAT ? "float" : "uint";
}

// The channels to read for R, G, B, A (grey: one name in R); empty names are absent.
bool chooseChannels(const Imf::ChannelList &list, const std::string &layer, std::string names[4],
                    bool &grey, std::string &error) {
    const std::string prefix = layer.empty() ? "" : layer + ".";
    auto find = [&](const char *base) -> std::string {
        for (std::string b : {std::string(base), std::string(1, char(tolower(base[0])))})
            if (list.findChannel(prefix + b)) return prefix + b;
        return "";
    };
    names[0] = find("R");
    names[1] = find("G");
    names[2] = find("B");
    names[3] = find("A");
    grey = names[0].empty() && names[1].empty() && names[2].empty();
    if (grey && (list.findChannel(prefix + "RY") || list.findChannel(prefix + "BY"))) {
        // Its Y alone would pass for the picture in grey.
        error = "luminance and chroma channels (Y, RY, BY) are not read";
        return false;
    }
    if (grey) names[0] = find("Y");
    if (grey && names[0].empty() && !layer.empty()) {
        // A layer of one channel, or a channel named in full, reads as grey.
        auto layers = layersOf(list);
        auto it = layers.find(layer);
        if (list.findChannel(layer))
            names[0] = layer;
        else if (it != layers.end() && it->second.size() == 1)
            names[0] = prefix + it->second[0];
    }
    if (!names[0].empty()) return true;
    std::string known;
    for (const auto &[name, channels] : layersOf(list))
        if (!name.empty()) known += (known.empty() ? "" : ", ") + name;
    error = layer.empty() ? "no RGB, RGBA, Y or YA channels at the top"
                          : "no layer or channel \"" + layer + "\"";
    error += known.empty() ? "" : "; layers: " + known + " (--layer NAME)";
    return false;
}

// Channel names can hold anything: only printable ASCII, no quotes, is shown.
std::string shown(std::string s) {
    for (char &ch : s)
        if (ch < 0x20 || ch > 0x7e || ch == '\\' || ch == '"') ch = '?';
    return s;
}

// A number as JSON has it, in the fewest digits that read back as the
// same float (`digits` 9) or double (17); not a number and the infinities
// are null.
std::string jsonNumber(double v, int digits) {
    if (!std::isfinite(v)) return "null";
    char buf[40];
    for (int d = digits - 3; d <= digits; ++d) {
        snprintf(buf, sizeof buf, "%.*g", d, v);
        if (digits == 9 ? strtof(buf, nullptr) == float(v) : strtod(buf, nullptr) == v) break;
    }
    return buf;
}

// An attribute's value as readable JSON: numbers, texts, vectors, boxes
// and matrices as arrays, chromaticities and the like as objects, a
// timecode as its text, a rational as [n, d]; a type without a reading
// (previews, opaque and unknown types) as its type's name.
std::string attributeJson(const PartClaims::Attribute &a) {
    const std::string &t = a.type;
    const auto *v = reinterpret_cast<const uint8_t *>(a.value.data());
    const size_t len = a.value.size();
    auto i32 = [&](size_t k) { return std::to_string(sle32(v + 4 * k)); };
    auto f32 = [&](size_t k) {
        const uint32_t bits = le32(v + 4 * k);
        float f;
        memcpy(&f, &bits, 4);
        return jsonNumber(f, 9);
    };
    auto f64 = [&](size_t k) {
        const uint64_t bits = le64(v + 8 * k);
        double d;
        memcpy(&d, &bits, 8);
        return jsonNumber(d, 17);
    };
    auto list = [](size_t n, const std::function<std::string(size_t)> &item) {
        std::string out = "[";
        for (size_t k = 0; k < n; ++k) {
            if (k) out += ',';
            out += item(k);
        }
        return out + "]";
    };
    static const std::pair<const char *, size_t> ints[] = {{"int", 1}, {"v2i", 2}, {"v3i", 3}, {"box2i", 4}};
    static const std::pair<const char *, size_t> floats[] = {{"float", 1}, {"v2f", 2}, {"v3f", 3}, {"box2f", 4},
                                                            {"m33f", 9}, {"m44f", 16}};
    static const std::pair<const char *, size_t> doubles[] = {{"double", 1}, {"v2d", 2}, {"v3d", 3},
                                                             {"m33d", 9}, {"m44d", 16}};
    for (const auto &[name, n] : ints)
        if (t == name && len == 4 * n) return n == 1 ? i32(0) : list(n, i32);
    for (const auto &[name, n] : floats)
        if (t == name && len == 4 * n) return n == 1 ? f32(0) : list(n, f32);
    for (const auto &[name, n] : doubles)
        if (t == name && len == 8 * n) return n == 1 ? f64(0) : list(n, f64);
    if (t == "string") return jsonString(a.value);
    if (t == "stringvector") {
        std::string out = "[";
        for (size_t p = 0; p + 4 <= len;) {
            const size_t n = std::min<size_t>(le32(v + p), len - p - 4);
            out += (p ? "," : "") + jsonString(a.value.substr(p + 4, n));
            p += 4 + n;
        }
        return out + "]";
    }
    if (t == "floatvector" && len % 4 == 0) return list(len / 4, f32);
    if (t == "chromaticities" && len == 32)
        return "{\"red\":[" + f32(0) + "," + f32(1) + "],\"green\":[" + f32(2) + "," + f32(3) + "],\"blue\":[" +
               f32(4) + "," + f32(5) + "],\"white\":[" + f32(6) + "," + f32(7) + "]}";
    if (t == "rational" && len == 8) return "[" + i32(0) + "," + std::to_string(le32(v + 4)) + "]";
    if (t == "timecode" && len == 8) {
        // Binary-coded decimal: frames, seconds, minutes, hours from the low byte up.
        const uint32_t tc = le32(v);
        char buf[16];
        snprintf(buf, sizeof buf, "%u%u:%u%u:%u%u:%u%u", (tc >> 28) & 3, (tc >> 24) & 15, (tc >> 20) & 7,
                 (tc >> 16) & 15, (tc >> 12) & 7, (tc >> 8) & 15, (tc >> 4) & 3, tc & 15);
        return jsonString(buf);
    }
    if (t == "compression" && len == 1) {
        const CompressionName *c = compressionByValue(v[0]);
        return c ? jsonString(c->name) : std::to_string(v[0]);
    }
    if (t == "lineOrder" && len == 1 && v[0] < 3) {
        static const char *orders[] = {"increasingY", "decreasingY", "randomY"};
        return jsonString(orders[v[0]]);
    }
    if (t == "envmap" && len == 1 && v[0] < 2) return v[0] ? "\"cube\"" : "\"latlong\"";
    if (t == "deepImageState" && len == 1) return std::to_string(v[0]);
    if (t == "tiledesc" && len == 9) {
        static const char *modes[] = {"one", "mipmap", "ripmap"};
        return "{\"xSize\":" + std::to_string(le32(v)) + ",\"ySize\":" + std::to_string(le32(v + 4)) +
               ",\"mode\":" + ((v[8] & 15) < 3 ? jsonString(modes[v[8] & 15]) : std::to_string(v[8] & 15)) +
               ",\"roundingMode\":" + (v[8] >> 4 ? "\"up\"" : "\"down\"") + "}";
    }
    if (t == "keycode" && len == 28) {
        static const char *fields[] = {"filmMfcCode", "filmType", "prefix", "count",
                                       "perfOffset", "perfsPerFrame", "perfsPerCount"};
        std::string out = "{";
        for (size_t k = 0; k < 7; ++k) out += std::string(k ? "," : "") + "\"" + fields[k] + "\":" + i32(k);
        return out + "}";
    }
    return jsonString(t);
}

// The attributes but the channels (the layers list them), as a JSON
// object and as text, briefly: long values cut short.
void describeAttributes(const PartClaims &p, std::string &text, std::string &json) {
    json = ",\"attributes\":{";
    text = "; attributes:";
    bool first = true;
    for (const PartClaims::Attribute &a : p.attributes) {
        if (a.name == "channels") continue;
        const std::string value = attributeJson(a);
        json += (first ? "" : ",") + jsonString(a.name) + ":" + value;
        first = false;
        if (a.name == "compression" || a.name == "dataWindow") continue;  // the line has them
        text += std::string(text.size() > 13 ? ", " : " ") + shown(a.name) + " " +
                (value.size() > 40 ? value.substr(0, 37) + "..." : value);
    }
    json += "}";
    if (text.size() == 13) text.clear();
}

// One part's compression, windows, layers and attributes, as text and as
// JSON fields; the text leaves the attributes out unless `attributes`.
void describePart(const PartClaims &p, std::string &text, std::string &json, bool attributes = true) {
    const CompressionName *comp = compressionByValue(p.compression);
    text = std::string(comp ? comp->name : "unknown") + (p.tiled ? ", tiled" : "") + ", data window " +
           std::to_string(p.dataX0) + "," + std::to_string(p.dataY0) + "-" + std::to_string(p.dataX1) +
           "," + std::to_string(p.dataY1) + "; layers:";
    json = "\"compression\":\"" + std::string(comp ? comp->name : "unknown") + "\",\"tiled\":" +
           (p.tiled ? "true" : "false") + ",\"dataWindow\":[" + std::to_string(p.dataX0) + "," +
           std::to_string(p.dataY0) + "," + std::to_string(p.dataX1) + "," + std::to_string(p.dataY1) +
           "],\"displayWindow\":[" + std::to_string(p.dispX0) + "," + std::to_string(p.dispY0) + "," +
           std::to_string(p.dispX1) + "," + std::to_string(p.dispY1) + "],\"layers\":[";
    bool firstLayer = true;
    for (const auto &[layer, channels] : layersOf(p.list)) {
        const std::string name = shown(layer);
        text += std::string(firstLayer ? " " : "; ") + (name.empty() ? "(top)" : name);
        json += std::string(firstLayer ? "" : ",") + "{\"name\":\"" + name + "\",\"channels\":{";
        for (size_t k = 0; k < channels.size(); ++k) {
            const Imf::Channel *ch = p.list.findChannel(layer.empty() ? channels[k] : layer + "." + channels[k]);
            const char *type = ch ? typeName(ch->type) : "?";
            const std::string channel = shown(channels[k]);
            text.append(" ").append(channel).append(":").append(type);
            json.append(k ? ",\"" : "\"").append(channel).append("\":\"").append(type).append("\"");
        }
        json += "}}";
        firstLayer = false;
    }
    json += "]";
    std::string attrText, attrJson;
    describeAttributes(p, attrText, attrJson);
    if (attributes) text += attrText;
    json += attrJson;
}

// The part read: a multi-part file's line names it, then lists every part.
void describe(const Claims &c, size_t chosen, Header &info) {
    std::string text, json;
    describePart(c.parts[chosen], text, json);
    info.details = text;
    info.json = "," + json;
    if (!c.multiPart) return;
    info.details = "part " + std::to_string(chosen) + " of " + std::to_string(c.parts.size()) + ", " + text;
    info.json += ",\"part\":" + std::to_string(chosen) + ",\"parts\":[";
    for (size_t k = 0; k < c.parts.size(); ++k) {
        describePart(c.parts[k], text, json, false);  // the part read's line has them
        const std::string name = shown(c.parts[k].name);
        info.details += " | part " + std::to_string(k) + " \"" + name + "\"" +
                        (c.parts[k].deepData ? " (deep, not read)" : "") + ": " + text;
        info.json += std::string(k ? "," : "") + "{\"name\":\"" + name + "\",\"deep\":" +
                     (c.parts[k].deepData ? "true" : "false") + "," + json + "}";
    }
    info.json += "]";
}

// A part asked for by number or name whose only channel is not R, G, B, A
// or Y (a depth part's Z) reads as grey.
bool loneChannel(const Imf::ChannelList &list, const std::string &layer, std::string names[4], bool &grey) {
    if (!layer.empty() || list.begin() == list.end() || [&] { auto it = list.begin(); return ++it != list.end(); }()) return false;
    for (int k = 0; k < 4; ++k) names[k].clear();
    names[0] = list.begin().name();
    grey = true;
    return true;
}

// The part to read and its channels: the one asked for; else the first that
// has the layer asked for (or has its name); else the first with RGB(A) or
// Y(A) at the top.  Without any, the first part's answer.
bool choosePart(const Claims &c, const ExrOptions &opt, size_t &chosen, std::string names[4], bool &grey,
                std::string &error) {
    if (opt.part >= 0) {
        if (size_t(opt.part) >= c.parts.size()) {
            error = "no part " + std::to_string(opt.part) + " (the file has " + std::to_string(c.parts.size()) +
                    (c.parts.size() == 1 ? " part)" : " parts, 0 to " + std::to_string(c.parts.size() - 1) + ")");
            return false;
        }
        chosen = size_t(opt.part);
        return chooseChannels(c.parts[chosen].list, opt.layer, names, grey, error) ||
               loneChannel(c.parts[chosen].list, opt.layer, names, grey);
    }
    std::string first;
    for (size_t k = 0; k < c.parts.size(); ++k) {
        if (c.parts[k].deepData) continue;
        std::string why;
        const bool named = !opt.layer.empty() && c.multiPart && c.parts[k].name == opt.layer;
        if (chooseChannels(c.parts[k].list, named ? "" : opt.layer, names, grey, why) ||
            (named && loneChannel(c.parts[k].list, "", names, grey))) {
            chosen = k;
            return true;
        }
        if (first.empty()) first = why;
    }
    chosen = 0;
    if (c.parts[0].deepData) {
        error = "OpenEXR deep data is not read (only flat images)";
        return false;
    }
    error = first;
    if (c.parts.size() > 1) error += " in any of its " + std::to_string(c.parts.size()) + " parts (--part N)";
    return false;
}

// What a header chose to read: the part, its channels and how they come
// out, the same for a picture read whole and one read in bands.
struct Chosen {
    Claims claims;
    size_t part = 0;
    std::string names[4];  // R, G, B, A (grey: one name in R); empty names are absent
    bool grey = false;
    int bits = 16;
    bool alpha = false;  // it has an alpha channel, or the data window leaves part of the picture uncovered
    const PartClaims &claim() const { return claims.parts[part]; }
};

// What every reading checks of a file's claims before the library sees
// it: each part's, the chunk tables within the file, no deep single part.
bool checkClaims(Claims &claims, ByteSource &src, bool held, std::string &error) {
    for (PartClaims &p : claims.parts)
        if (!checkPart(p, held, error)) return false;
    size_t table = 0, end = 0;
    if (!tablesFit(claims, size_t(src.size()), 0, table, end, error)) return false;
    if (!claims.multiPart && claims.parts[0].deepData) {
        error = "OpenEXR deep data is not read (only flat images)";
        return false;
    }
    return true;
}

// The header in `head` (the file's first bytes; all of it for a file in
// memory) checked against the file in `src`, and the part and channels
// chosen; `info` filled.  `held`: the picture is to be held whole.
bool choose(const uint8_t *head, size_t headSize, ByteSource &src, bool held, Header &info, Chosen &c,
            std::string &error) {
    Claims &claims = c.claims;
    if (!readClaims(head, headSize, claims, error)) return false;
    if (!checkClaims(claims, src, held, error)) return false;
    const ExrOptions &opt = exrOptions();
    if (!choosePart(claims, opt, c.part, c.names, c.grey, error)) return false;
    if (!checkChunks(claims, c.part, src, error)) return false;
    const PartClaims &part = c.claim();
    int count = 0;
    for (const auto &n : c.names) {
        if (n.empty()) continue;
        ++count;
        const Imf::Channel *ch = part.list.findChannel(n);
        if (ch->type != Imf::HALF) c.bits = 32;
        if (ch->xSampling != 1 || ch->ySampling != 1) {
            error = "subsampled channel " + n + " is not read";
            return false;
        }
    }
    // Where the data window covers less than the display window, the rest is transparent.
    const bool covers = part.dataX0 <= part.dispX0 && part.dataY0 <= part.dispY0 && part.dataX1 >= part.dispX1 &&
                        part.dataY1 >= part.dispY1;
    c.alpha = !c.names[3].empty() || !covers;
    info.format = "exr";
    info.width = int(part.dispX1 - part.dispX0 + 1);
    info.height = int(part.dispY1 - part.dispY0 + 1);
    info.channels = count;
    info.bits = c.bits;
    describe(claims, c.part, info);
    return true;
}

void fillShape(const Chosen &c, const Header &info, Alpha fileAlpha, Picture &pic) {
    pic.width = info.width;
    pic.height = info.height;
    pic.channels = c.alpha ? 4 : 3;
    pic.alpha = !c.alpha                                               ? Alpha::None
                : fileAlpha == Alpha::Straight && !c.names[3].empty() ? Alpha::Straight
                                                                       : Alpha::Premultiplied;
    pic.bits = c.bits;
    pic.type = 0;
    pic.format = "exr";
    pic.light = true;
}

// A file of one part through an InputFile, a part of a multi-part file
// through an InputPart.
class PartReader {
public:
    // `threads`: the library's threads decoding for it; each holds chunks
    // of its own in coding.
    PartReader(Imf::IStream &stream, const Chosen &c, int threads = Imf::globalThreadCount()) {
        if (c.claims.multiPart) {
            multi_ = std::make_unique<Imf::MultiPartInputFile>(stream, threads);
            part_ = std::make_unique<Imf::InputPart>(*multi_, int(c.part));
        } else {
            file_ = std::make_unique<Imf::InputFile>(stream, threads);
        }
    }
    const Imf::Header &header() const { return part_ ? part_->header() : file_->header(); }
    void read(const Imf::FrameBuffer &fb, int y0, int y1) {
        if (part_) {
            part_->setFrameBuffer(fb);
            part_->readPixels(y0, y1);
        } else {
            file_->setFrameBuffer(fb);
            file_->readPixels(y0, y1);
        }
    }

private:
    std::unique_ptr<Imf::MultiPartInputFile> multi_;
    std::unique_ptr<Imf::InputPart> part_;
    std::unique_ptr<Imf::InputFile> file_;
};

// The planes sized for `rows` rows of the data window.
void sizePlanes(const Chosen &c, size_t rows, Plane planes[4]) {
    const PartClaims &p = c.claim();
    const size_t dataW = size_t(p.dataX1 - p.dataX0 + 1);
    for (int k = 0; k < 4; ++k) {
        if (c.names[k].empty()) continue;
        Plane &pl = planes[k];
        const Imf::Channel *ch = p.list.findChannel(c.names[k]);
        pl.name = c.names[k];
        pl.type = ch->type == Imf::HALF ? Imf::HALF : Imf::FLOAT;
        pl.scale = ch->type == Imf::UINT ? float(1.0 / 4294967295.0) : 1.0f;
        pl.data.assign(dataW * rows * (pl.type == Imf::HALF ? 2 : 4), 0);
    }
}

// Reads rows y0..y1 of the data window into the planes, row y0 first.
void readBand(PartReader &in, const Chosen &c, Plane planes[4], int64_t y0, int64_t y1) {
    const PartClaims &p = c.claim();
    const size_t dataW = size_t(p.dataX1 - p.dataX0 + 1);
    Imf::FrameBuffer fb;
    for (int k = 0; k < 4; ++k) {
        if (c.names[k].empty()) continue;
        Plane &pl = planes[k];
        const size_t sample = pl.type == Imf::HALF ? 2 : 4;
        // The library addresses samples by their window coordinates.
        char *origin = reinterpret_cast<char *>(uintptr_t(pl.data.data()) -
                                                uintptr_t((p.dataX0 + y0 * int64_t(dataW)) * int64_t(sample)));
        fb.insert(c.names[k], Imf::Slice(pl.type, origin, sample, sample * dataW));
    }
    in.read(fb, int(y0), int(y1));
}

// The planes' samples to integers.
class RowMaker {
public:
    RowMaker(const Chosen &c, Alpha fileAlpha, const ExrOptions &opt)
        : gain_(std::exp2(opt.exposure)), linear_(opt.linear), grey_(c.grey), hasAlpha_(!c.names[3].empty()),
          // Colour premultiplied in linear light is divided by alpha before the
          // transfer, and multiplied by it again after; a file of straight
          // colour (--alpha-in straight) is taken as it is.
          straight_(fileAlpha != Alpha::Straight && hasAlpha_), tables_(gain_, opt.linear) {
        // Spaces named on the command line go through OpenColorIO; the
        // default pair keeps the tables, which are faster.
        custom_ = !opt.colourFrom.empty() || !opt.colourTo.empty();
        if (custom_ &&
            colour_.make(opt.colourFrom.empty() ? defaultSpace(true, false) : opt.colourFrom,
                         opt.colourTo.empty() ? defaultSpace(false, opt.linear) : opt.colourTo, error_) &&
            colour_.identity())
            linear_ = true;  // the values as they are, clamped
    }
    // Whether the colour spaces asked for could be had; the reason if not.
    bool ready(std::string &error) const {
        if (error_.empty()) return true;
        error = error_;
        return false;
    }

    // `n` pixels from sample `src` of the planes into `q8` and, unless it
    // is null, `q16`.
    void make(const Plane planes[4], size_t src, size_t n, uint8_t *q8, uint16_t *q16) const {
        if (custom_) return makeThrough(planes, src, n, q8, q16);
        for (size_t i = 0; i < n; ++i, ++src, q8 += 4, q16 = q16 ? q16 + 4 : nullptr) {
            float a = 1;
            if (hasAlpha_) {
                const Plane &pa = planes[3];
                if (pa.type == Imf::HALF) {
                    q8[3] = tables_.alpha8[bitsOf(pa, src)];
                    if (q16) q16[3] = tables_.alpha16[bitsOf(pa, src)];
                    a = value(pa, src);
                } else {
                    a = value(pa, src);
                    double u = toUnit(a, true);
                    q8[3] = uint8_t(std::lrint(u * 255));
                    if (q16) q16[3] = uint16_t(std::lrint(u * 65535));
                }
            } else {
                q8[3] = 255;
                if (q16) q16[3] = 65535;
            }
            // Colour divided by alpha, for outputs that keep them apart;
            // where alpha is 0 or not a number colour stays as it is.
            const bool divide = straight_ && a > 0 && a < 1;
            for (int k = 0; k < 3; ++k) {
                const Plane &p = planes[grey_ ? 0 : k];
                if (p.name.empty()) continue;
                if (p.type == Imf::HALF && !divide) {
                    q8[k] = tables_.colour8[bitsOf(p, src)];
                    if (q16) q16[k] = tables_.colour16[bitsOf(p, src)];
                    continue;
                }
                double v = double(value(p, src)) * gain_;
                if (divide) v /= a;
                const double u = toUnit(v, linear_);
                // Multiplied again by the integer alpha, unrounded before.
                q8[k] = uint8_t(std::lrint(u * (divide ? q8[3] : 255)));
                if (q16) q16[k] = uint16_t(std::lrint(u * (divide ? q16[3] : 65535)));
            }
        }
    }

private:
    // make() through a named conversion: straight colour to the output's
    // space, clamped to 0..1, multiplied again by the integer alpha.
    void makeThrough(const Plane planes[4], size_t src, size_t n, uint8_t *q8, uint16_t *q16) const {
        thread_local std::vector<float> run;
        if (run.size() < n * 4) run.resize(n * 4);
        for (size_t i = 0; i < n; ++i) {
            float *px = &run[4 * i];
            const float a = hasAlpha_ ? value(planes[3], src + i) : 1.0f;
            const bool divide = straight_ && a > 0 && a < 1;
            for (int k = 0; k < 3; ++k) {
                const Plane &p = planes[grey_ ? 0 : k];
                const float v = p.name.empty() ? 0.0f : float(double(value(p, src + i)) * gain_);
                px[k] = divide ? v / a : v;
            }
            px[3] = a;
        }
        if (!colour_.applyHere(run.data(), n)) std::fill(run.begin(), run.begin() + long(n * 4), 0.0f);
        for (size_t i = 0; i < n; ++i, q8 += 4, q16 = q16 ? q16 + 4 : nullptr) {
            const float *px = &run[4 * i];
            const float a = px[3];
            const double u = toUnit(a, true);
            q8[3] = uint8_t(std::lrint(u * 255));
            if (q16) q16[3] = uint16_t(std::lrint(u * 65535));
            const bool divide = straight_ && a > 0 && a < 1;
            for (int k = 0; k < 3; ++k) {
                const Plane &p = planes[grey_ ? 0 : k];
                if (p.name.empty()) continue;
                const double c = toUnit(px[k], true);
                q8[k] = uint8_t(std::lrint(c * (divide ? q8[3] : 255)));
                if (q16) q16[k] = uint16_t(std::lrint(c * (divide ? q16[3] : 65535)));
            }
        }
    }

    static float value(const Plane &p, size_t i) {
        if (p.type == Imf::HALF) {
            half v;
            v.setBits(reinterpret_cast<const uint16_t *>(p.data.data())[i]);
            return float(v);
        }
        return reinterpret_cast<const float *>(p.data.data())[i] * p.scale;
    }
    static uint16_t bitsOf(const Plane &p, size_t i) { return reinterpret_cast<const uint16_t *>(p.data.data())[i]; }
    double gain_;
    bool linear_, grey_, hasAlpha_, straight_;
    HalfTables tables_;
    bool custom_ = false;
    ColourTransform colour_;
    std::string error_;
};

// Display rows and columns the data window covers.
struct Covered {
    int64_t x0, x1, y0, y1;
    explicit Covered(const PartClaims &p)
        : x0(std::max(p.dataX0, p.dispX0)), x1(std::min(p.dataX1, p.dispX1)), y0(std::max(p.dataY0, p.dispY0)),
          y1(std::min(p.dataY1, p.dispY1)) {}
};

// The file's values as floats (half widened exactly), RGBA, bottom row
// first; what the data window leaves uncovered is transparent black, as in
// the integers.
void fillFloats(const Chosen &c, const Plane planes[4], const Covered &cov, Picture &pic) {
    const PartClaims &part = c.claim();
    const size_t w = size_t(pic.width), dataW = size_t(part.dataX1 - part.dataX0 + 1);
    // Fresh memory is zero already: what the data window leaves uncovered.
    pic.floats.clear();
    pic.floats.resize(w * size_t(pic.height) * 4);
    pic.floatBits = c.bits == 16 ? 16 : 32;
    auto value = [](const Plane &p, size_t i) {
        if (p.type == Imf::HALF) {
            half v;
            v.setBits(reinterpret_cast<const uint16_t *>(p.data.data())[i]);
            return float(v);
        }
        return reinterpret_cast<const float *>(p.data.data())[i] * p.scale;
    };
    if (cov.y0 > cov.y1 || cov.x0 > cov.x1) return;
    forBands(size_t(cov.y1 - cov.y0 + 1), dataW * 16, [&](size_t first, size_t end) {
        for (int64_t y = cov.y0 + int64_t(first); y < cov.y0 + int64_t(end); ++y) {
            const size_t row = size_t(int64_t(pic.height) - 1 - (y - part.dispY0));
            float *q = &pic.floats[(row * w + size_t(cov.x0 - part.dispX0)) * 4];
            size_t src = size_t(y - part.dataY0) * dataW + size_t(cov.x0 - part.dataX0);
            for (int64_t x = cov.x0; x <= cov.x1; ++x, ++src, q += 4) {
                for (int k = 0; k < 3; ++k) {
                    const Plane &p = planes[c.grey ? 0 : k];
                    q[k] = p.name.empty() ? 0.0f : value(p, src);
                }
                q[3] = c.names[3].empty() ? 1.0f : value(planes[3], src);
            }
        }
    });
}

bool decode(const uint8_t *file, size_t size, Header &info, Picture *pic, std::string &error,
            Alpha fileAlpha) {
    ByteSource src(file, size);
    Chosen c;
    if (!choose(file, size, src, true, info, c, error)) return false;
    if (!pic) return true;
    const PartClaims &part = c.claim();
    const ExrOptions &opt = exrOptions();
    Plane planes[4];
    startThreads();
    MemoryInput stream(file, size);
    PartReader in(stream, c);
    sizePlanes(c, size_t(part.dataY1 - part.dataY0 + 1), planes);
    readBand(in, c, planes, part.dataY0, part.dataY1);

    const RowMaker maker(c, fileAlpha, opt);
    if (!maker.ready(error)) return false;
    const size_t w = size_t(info.width), n = w * size_t(info.height);
    const size_t dataW = size_t(part.dataX1 - part.dataX0 + 1);
    const Covered cov(part);
    const bool integers = opt.integers || !opt.floats;
    // Fresh memory is zero already: what the data window leaves uncovered.
    pic->pixels.clear();
    pic->deep.clear();
    if (integers) pic->pixels.resize(n * 4);
    if (integers && opt.deep) pic->deep.resize(n * 4);
    if (integers && cov.y0 <= cov.y1 && cov.x0 <= cov.x1)
        forBands(size_t(cov.y1 - cov.y0 + 1), dataW * 16, [&](size_t first, size_t end) {
            for (int64_t y = cov.y0 + int64_t(first); y < cov.y0 + int64_t(end); ++y) {
                const size_t row = size_t(info.height - 1 - (y - part.dispY0));  // bottom row first
                const size_t dst = (row * w + size_t(cov.x0 - part.dispX0)) * 4;
                maker.make(planes, size_t(y - part.dataY0) * dataW + size_t(cov.x0 - part.dataX0),
                           size_t(cov.x1 - cov.x0 + 1), &pic->pixels[dst], opt.deep ? &pic->deep[dst] : nullptr);
            }
        });
    fillShape(c, info, fileAlpha, *pic);
    pic->floats.clear();
    pic->floatBits = 0;
    if (opt.floats) fillFloats(c, planes, cov, *pic);
    return true;
}

// ---- streams over a file descriptor ----

bool preadAll(int fd, void *to, size_t n, uint64_t at, int &err) {
    auto *p = static_cast<uint8_t *>(to);
    while (n > 0) {
        const ssize_t r = pread(fd, p, n, off_t(at));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) {
            err = r < 0 ? errno : 0;
            return false;
        }
        p += r;
        n -= size_t(r);
        at += uint64_t(r);
    }
    return true;
}

// The file read where the library asks, small reads (its header's fields,
// each chunk's head) through a window of the file.
class FdInput : public Imf::IStream {
public:
    FdInput(int fd, uint64_t size) : Imf::IStream("exr"), fd_(fd), size_(size) {}
    ~FdInput() override { close(fd_); }
    bool read(char c[], int n) override {
        if (n < 0 || pos_ > size_ || uint64_t(n) > size_ - pos_) throw Iex::InputExc("file ends early");
        size_t left = size_t(n);
        while (left > 0) {
            if (pos_ >= winAt_ && pos_ < winAt_ + winLen_) {
                const size_t k = std::min<size_t>(left, size_t(winAt_ + winLen_ - pos_));
                memcpy(c, window_.data() + (pos_ - winAt_), k);
                c += k;
                left -= k;
                pos_ += k;
                continue;
            }
            int err = 0;
            if (left >= kWindow) {
                if (!preadAll(fd_, c, left, pos_, err)) fail(err);
                pos_ += left;
                break;
            }
            winLen_ = size_t(std::min<uint64_t>(kWindow, size_ - pos_));
            window_.resize(kWindow);
            if (!preadAll(fd_, window_.data(), winLen_, pos_, err)) {
                winLen_ = 0;
                fail(err);
            }
            winAt_ = pos_;
        }
        return pos_ < size_;
    }
    uint64_t tellg() override { return pos_; }
    void seekg(uint64_t pos) override { pos_ = pos; }

private:
    [[noreturn]] static void fail(int err) {
        throw Iex::InputExc(err ? std::string("read failed: ") + strerror(err) : std::string("file ends early"));
    }
    static constexpr size_t kWindow = size_t(1) << 16;
    int fd_;
    uint64_t size_, pos_ = 0;
    std::vector<char> window_;
    uint64_t winAt_ = 0;
    size_t winLen_ = 0;
};

// Writes where the library asks (it goes back to the chunk table at the
// end); a failure is kept for the end, where the library would swallow it.
class FdOutput : public Imf::OStream {
public:
    FdOutput(int fd, uint64_t base) : Imf::OStream("exr"), fd_(fd), base_(base) {}
    void write(const char c[], int n) override {
        for (size_t left = n > 0 ? size_t(n) : 0; left > 0;) {
            const ssize_t w = pwrite(fd_, c, left, off_t(base_ + pos_));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                if (error.empty()) error = std::string("write failed: ") + strerror(w < 0 ? errno : ENOSPC);
                throw Iex::IoExc(error);
            }
            c += w;
            left -= size_t(w);
            pos_ += uint64_t(w);
        }
    }
    uint64_t tellp() override { return pos_; }
    void seekp(uint64_t pos) override { pos_ = pos; }
    std::string error;

private:
    int fd_;
    uint64_t base_, pos_ = 0;
};

// `tryHead(bytes, n)` on as many of the file's first bytes as its header
// takes: 64 KiB, then four times as many, up to the whole file.  False with
// the reason where it fails for more than a header cut short.
template <typename F> bool readHead(ByteSource &src, std::string &error, F tryHead) {
    const uint64_t size = src.size();
    for (size_t want = size_t(1) << 16;; want *= 4) {
        const size_t n = size_t(std::min<uint64_t>(want, size));
        const uint8_t *head = src.get(0, n);
        if (!head) {
            error = std::string("read failed: ") + strerror(errno ? errno : EIO);
            return false;
        }
        const std::vector<uint8_t> copy(head, head + n);  // the checks read the file through `src` too
        error.clear();
        if (tryHead(copy.data(), n)) return true;
        if (n == size || error != "damaged OpenEXR header") return false;
    }
}

// ---- a picture's rows in bands ----

// The display window's rows from the top, the data window read a band of
// several chunks at a time (so that the library's threads share a band)
// and only where it covers the row; rows and sides it leaves uncovered are
// transparent black, as in a picture read whole.
class ExrRows : public RowSource {
public:
    bool ready(std::string &error) const { return maker_.ready(error); }
    const Chosen &chosen() const { return c_; }
    ExrRows(int fd, uint64_t size, Chosen c, Alpha fileAlpha, const ExrOptions &opt, int width)
        : stream_(fd, size), c_(std::move(c)), maker_(c_, fileAlpha, opt), cov_(c_.claim()),
          width_(size_t(width)), y_(c_.claim().dispY0), deep_(opt.deep) {
        const PartClaims &p = c_.claim();
        const int64_t lines = p.tiled ? p.tileH : compressionByValue(p.compression)->linesPerChunk;
        const size_t rowBytes = size_t(p.dataX1 - p.dataX0 + 1) * 16;
        // Two chunks a thread, within what a band of that many rows holds:
        // some 25 MB in all with the library's own.
        int64_t chunks = std::max(1, 2 * toolThreads());
        while (chunks > 1 && size_t(chunks * lines) * rowBytes > kBandBytes) --chunks;
        bandRows_ = std::min(chunks * lines, p.dataY1 - p.dataY0 + 1);
        if (cov_.y0 <= cov_.y1 && cov_.x0 <= cov_.x1) {
            // A thread a chunk of the band: the library keeps buffers of
            // two chunks a thread besides the band's planes.
            const int threads = int(std::min<int64_t>(Imf::globalThreadCount(), std::max<int64_t>(1, bandRows_ / lines)));
            reader_ = std::make_unique<PartReader>(stream_, c_, threads);
            sizePlanes(c_, size_t(bandRows_), planes_);
        }
        row8_.resize(width_ * 4);
    }

    bool next(uint8_t *bytes, uint16_t *deep) override {
        more = false;
        if (!deep_) deep = nullptr;
        const PartClaims &p = c_.claim();
        if (y_ > p.dispY1) {
            error = "no more rows";
            return false;
        }
        uint8_t *q8 = deep ? row8_.data() : bytes;
        if (y_ < cov_.y0 || y_ > cov_.y1 || !reader_) {
            memset(q8, 0, width_ * 4);
            if (deep) memset(deep, 0, width_ * 8);
            ++y_;
            return true;
        }
        if (!readFor(y_)) return false;
        makeRow(y_, q8, deep);
        ++y_;
        return true;
    }

    // Rows of a band at once, made on several threads: turning the
    // library's samples into integers (a curve and alpha's division a
    // sample) costs more than decoding them.
    int nextRows(uint8_t *bytes, uint16_t *deep, int count, size_t rowSamples) override {
        if (!deep_) deep = nullptr;
        int done = 0;
        while (done < count) {
            uint8_t *b = bytes ? bytes + size_t(done) * rowSamples : nullptr;
            uint16_t *d = deep ? deep + size_t(done) * rowSamples : nullptr;
            if (y_ < cov_.y0 || y_ > cov_.y1 || !reader_) {
                if (!next(b, d)) return done;
                ++done;
                continue;
            }
            if (!readFor(y_)) return done;
            const int64_t from = y_;
            const size_t k = size_t(std::min<int64_t>(count - done, std::min(last_, cov_.y1) - from + 1));
            // A deep row's 8-bit rounding is made alongside and dropped.
            if (deep) scratch8_.resize(k * width_ * 4);
            // Counted as more bytes than the rows hold: a sample costs a curve.
            forBands(k, width_ * 64, [&](size_t first, size_t end) {
                for (size_t r = first; r < end; ++r)
                    makeRow(from + int64_t(r), deep ? scratch8_.data() + r * width_ * 4 : b + r * rowSamples,
                            deep ? d + r * rowSamples : nullptr);
            });
            y_ += int64_t(k);
            done += int(k);
        }
        return done;
    }

private:
    // The band holding row y decoded; false with the library's reason.
    bool readFor(int64_t y) {
        const PartClaims &p = c_.claim();
        try {
            if (y > last_) {
                // From the chunk the row lies in.
                const int64_t lines = p.tiled ? p.tileH : compressionByValue(p.compression)->linesPerChunk;
                first_ = p.dataY0 + (y - p.dataY0) / lines * lines;
                last_ = std::min(p.dataY1, std::max(first_ + bandRows_ - 1, y));
                readBand(*reader_, c_, planes_, first_, last_);
            }
        } catch (const std::bad_alloc &) {
            error = "OpenEXR: not enough memory";
            return false;
        } catch (const std::exception &e) {
            error = std::string("OpenEXR: ") + e.what();
            return false;
        }
        return true;
    }

    // Row y, of the band read, into q8 (and q16 unless null).
    void makeRow(int64_t y, uint8_t *q8, uint16_t *q16) const {
        const PartClaims &p = c_.claim();
        const size_t left = size_t(cov_.x0 - p.dispX0), n = size_t(cov_.x1 - cov_.x0 + 1);
        const size_t right = width_ - left - n;
        memset(q8, 0, left * 4);
        memset(q8 + (left + n) * 4, 0, right * 4);
        if (q16) {
            memset(q16, 0, left * 8);
            memset(q16 + (left + n) * 4, 0, right * 8);
        }
        const size_t dataW = size_t(p.dataX1 - p.dataX0 + 1);
        maker_.make(planes_, size_t(y - first_) * dataW + size_t(cov_.x0 - p.dataX0), n, q8 + left * 4,
                    q16 ? q16 + left * 4 : nullptr);
    }

private:
    static constexpr size_t kBandBytes = size_t(6) << 20;
    FdInput stream_;
    Chosen c_;
    RowMaker maker_;
    Covered cov_;
    std::unique_ptr<PartReader> reader_;
    Plane planes_[4];
    size_t width_;
    int64_t bandRows_ = 1, first_ = 0, last_ = INT64_MIN;
    int64_t y_;
    bool deep_;
    Bytes row8_;  // a deep row's 8-bit rounding, made alongside and dropped
    Bytes scratch8_;  // the same for a band's rows
};

// ---- writing ----

// Rows to half samples through the inverse of the reading's transfer,
// gathered into bands of several chunks that the library codes on its
// threads.
class ExrSink : public RowSink {
public:
    // `bandBytes`: what the rows gathered for the library may take (it
    // takes about three times as much again in coding them).
    ExrSink(int fd, const Picture &shape, const CompressionName &comp, const ExrOptions &opt, size_t bandBytes)
        : alpha_(shape.channels == 4), deep_(shapeDeep(shape)),
          // Straight colour is multiplied by alpha in linear light;
          // premultiplied integers are divided by alpha before the
          // transfer's inverse and multiplied again after.
          divide_(alpha_ && shape.alpha == Alpha::Premultiplied), linear_(opt.linear),
          width_(size_t(shape.width)), height_(size_t(shape.height)), chans_(alpha_ ? 4 : 3),
          header_(shape.width, shape.height, 1.0f, Imath::V2f(0, 0), 1.0f, Imf::INCREASING_Y, comp.value) {
        // The integer to linear value.
        const size_t levels = deep_ ? 65536 : 256;
        colour_.resize(levels);
        unit_.resize(levels);
        for (size_t v = 0; v < levels; ++v) {
            const double u = double(v) / double(levels - 1);
            colour_[v] = float(opt.linear ? u : srgbDecode(u));
            unit_[v] = float(u);
        }
        // Spaces named on the command line go through OpenColorIO.
        custom_ = !opt.colourFrom.empty() || !opt.colourTo.empty();
        if (custom_)
            named_.make(opt.colourFrom.empty() ? defaultSpace(false, opt.linear) : opt.colourFrom,
                         opt.colourTo.empty() ? defaultSpace(true, false) : opt.colourTo, error_);
        static const char *names[4] = {"R", "G", "B", "A"};
        for (int k = 0; k < chans_; ++k) header_.channels().insert(names[k], Imf::Channel(Imf::HALF));
        // Two chunks a thread, as many as `bandBytes` hold; the library
        // keeps two chunks a thread of its own in coding.
        const size_t chunkBytes = width_ * size_t(chans_) * sizeof(half) * size_t(comp.linesPerChunk);
        const size_t chunks = std::clamp<size_t>(bandBytes / chunkBytes, 1, size_t(2 * toolThreads()));
        threads_ = int(std::max<size_t>(1, chunks / 2));
        bandRows_ = std::max<size_t>(1, std::min(height_, chunks * size_t(comp.linesPerChunk)));
        band_.resize(bandRows_ * width_ * size_t(chans_));
        // A file the library can go back in is written as it goes; a pipe
        // gets it at the end.
        struct stat sb;
        const off_t at = lseek(fd, 0, SEEK_CUR);
        if (fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode) && at >= 0) {
            fdOut_ = std::make_unique<FdOutput>(fd, uint64_t(at));
        } else {
            memOut_ = std::make_unique<MemoryOutput>();
        }
        fd_ = fd;
        file_ = std::make_unique<Imf::OutputFile>(fdOut_ ? static_cast<Imf::OStream &>(*fdOut_) : *memOut_, header_,
                                                  std::min(threads_, Imf::globalThreadCount()));
    }

    bool put(const uint8_t *bytes, const uint16_t *deep, int count, std::string &error) override {
        try {
            // As many rows as the band has room for at once, converted on
            // several threads: a sample costs a curve.
            for (int r = 0; r < count;) {
                const size_t k = std::min<size_t>(size_t(count - r), bandRows_ - have_);
                forBands(k, width_ * 64, [&](size_t first, size_t end) {
                    for (size_t i = first; i < end; ++i) {
                        const size_t at = size_t(r) + i;
                        convert(bytes ? bytes + at * width_ * 4 : nullptr, deep ? deep + at * width_ * 4 : nullptr,
                                band_.data() + (have_ + i) * width_ * size_t(chans_));
                    }
                });
                r += int(k);
                have_ += k;
                if (have_ == bandRows_ && !flush(error)) return false;
            }
            return true;
        } catch (const std::exception &e) {
            return failed(error, e.what());
        }
    }

    bool finish(std::string &error) override {
        try {
            if (!flush(error)) return false;
            if (done_ != height_) return failed(error, "the picture has fewer rows than its height");
            file_.reset();  // the chunk table goes in here
        } catch (const std::exception &e) {
            return failed(error, e.what());
        }
        if (fdOut_ && !fdOut_->error.empty()) {
            error = fdOut_->error;
            return false;
        }
        return !memOut_ || writeAll(fd_, memOut_->bytes.data(), memOut_->bytes.size(), error);
    }

    // Whether the colour spaces asked for could be had; the reason if not.
    bool ready(std::string &error) const {
        if (error_.empty()) return true;
        error = error_;
        return false;
    }

private:
    bool failed(std::string &error, const char *why) {
        error = fdOut_ && !fdOut_->error.empty() ? fdOut_->error : std::string("OpenEXR: ") + why;
        return false;
    }

    bool flush(std::string &error) {
        if (have_ == 0) return true;
        if (done_ + have_ > height_) return failed(error, "more rows than the picture's height");
        Imf::FrameBuffer fb;
        static const char *names[4] = {"R", "G", "B", "A"};
        const size_t xs = sizeof(half) * size_t(chans_);
        // The library addresses rows by their number in the file.
        const uintptr_t origin = uintptr_t(band_.data()) - uintptr_t(done_ * xs * width_);
        for (int k = 0; k < chans_; ++k)
            fb.insert(names[k], Imf::Slice(Imf::HALF, reinterpret_cast<char *>(origin + size_t(k) * sizeof(half)), xs,
                                           xs * width_));
        file_->setFrameBuffer(fb);
        file_->writePixels(int(have_));
        done_ += have_;
        have_ = 0;
        return true;
    }

    void convert(const uint8_t *in8, const uint16_t *in16, half *row) const {
        if (custom_) return convertThrough(in8, in16, row);
        const size_t levels = deep_ ? 65536 : 256;
        for (size_t x = 0; x < width_; ++x) {
            uint32_t s[4];
            for (int k = 0; k < 4; ++k) s[k] = deep_ ? in16[4 * x + size_t(k)] : in8[4 * x + size_t(k)];
            // Alpha as the file will hold it, so that reading divides by the same value.
            const float a = alpha_ ? float(half(unit_[s[3]])) : 1.0f;
            const bool within = divide_ && s[3] > 0 && s[3] < levels - 1;
            for (int k = 0; k < 3; ++k) {
                float v;
                if (within) {
                    const double u = double(s[k]) / double(s[3]);
                    v = float(linear_ ? u : srgbDecode(u)) * a;
                } else {
                    // Premultiplied with alpha 1, or 0: a transparent pixel keeps what light it adds.
                    v = alpha_ && !divide_ ? colour_[s[k]] * a : colour_[s[k]];
                }
                row[x * size_t(chans_) + size_t(k)] = half(v);
            }
            if (alpha_) row[x * size_t(chans_) + 3] = half(a);  // exact: a is a half already
        }
    }

    // convert() through a named conversion of straight colour, multiplied
    // by alpha after as the file holds it.
    void convertThrough(const uint8_t *in8, const uint16_t *in16, half *row) const {
        thread_local std::vector<float> run;
        if (run.size() < width_ * 4) run.resize(width_ * 4);
        const size_t levels = deep_ ? 65536 : 256;
        for (size_t x = 0; x < width_; ++x) {
            uint32_t s[4];
            for (int k = 0; k < 4; ++k) s[k] = deep_ ? in16[4 * x + size_t(k)] : in8[4 * x + size_t(k)];
            const bool within = divide_ && s[3] > 0 && s[3] < levels - 1;
            for (int k = 0; k < 3; ++k)
                run[4 * x + size_t(k)] = within ? float(double(s[k]) / double(s[3])) : unit_[s[k]];
            run[4 * x + 3] = alpha_ ? float(half(unit_[s[3]])) : 1.0f;
        }
        if (!named_.applyHere(run.data(), width_)) std::fill(run.begin(), run.begin() + long(width_ * 4), 0.0f);
        for (size_t x = 0; x < width_; ++x) {
            const float a = run[4 * x + 3];
            const uint32_t s3 = deep_ ? in16[4 * x + 3] : in8[4 * x + 3];
            const bool multiply = alpha_ && (!divide_ || (s3 > 0 && s3 < levels - 1));
            for (int k = 0; k < 3; ++k) {
                const float v = run[4 * x + size_t(k)];
                row[x * size_t(chans_) + size_t(k)] = half(multiply ? v * a : v);
            }
            if (alpha_) row[x * size_t(chans_) + 3] = half(a);
        }
    }

    bool alpha_, deep_, divide_, linear_;
    bool custom_ = false;
    ColourTransform named_;
    std::string error_;
    size_t width_, height_;
    int chans_, threads_ = 1;
    Imf::Header header_;
    std::vector<float> colour_, unit_;
    size_t bandRows_ = 1, have_ = 0, done_ = 0;
    std::vector<half> band_;
    int fd_ = -1;
    std::unique_ptr<FdOutput> fdOut_;
    std::unique_ptr<MemoryOutput> memOut_;
    std::unique_ptr<Imf::OutputFile> file_;  // last: it writes into the streams as it ends
};

const CompressionName *compressionNamed(const std::string &name, std::string &error) {
    for (const auto &c : kCompressions)
        if (name == c.name) return &c;
    error = "unknown OpenEXR compression \"" + name + "\" (" + exrCompressions() + ")";
    return nullptr;
}

// An exception's text as the bridge reports it.
std::string exrError(const std::string &what) {
    if (what.rfind("OpenEXR", 0) != 0 && what.find("OpenEXR") == std::string::npos) return "OpenEXR: " + what;
    return what;
}

}  // namespace

const char *exrCompressions() { return "none rle zips zip piz pxr24 b44 b44a dwaa dwab"; }

bool exrCompressionKnown(const std::string &name) {
    for (const auto &c : kCompressions)
        if (name == c.name) return true;
    return false;
}

Kind sniffExrJpeg(const uint8_t *b, size_t n) {
    if (n >= 4 && b[0] == 0x76 && b[1] == 0x2f && b[2] == 0x31 && b[3] == 0x01) return Kind::Exr;
    if (n >= 3 && b[0] == 0xff && b[1] == 0xd8 && b[2] == 0xff) return Kind::Jpeg;
    return Kind::Library;
}

// The library reports by exceptions: none leaves the bridge.
bool readExr(const uint8_t *file, size_t size, Header &info, Picture *pic, std::string &error) {
    return readExrAs(file, size, info, pic, error, Alpha::Premultiplied);
}

bool readExrAs(const uint8_t *file, size_t size, Header &info, Picture *pic, std::string &error,
               Alpha fileAlpha) {
    try {
        if (decode(file, size, info, pic, error, fileAlpha)) return true;
    } catch (const std::bad_alloc &) {
        error = "not enough memory for its " + std::to_string(info.width) + " x " +
                std::to_string(info.height) + " pixels";
    } catch (const std::exception &e) {
        error = e.what();
    } catch (...) {
        error = "unknown error";
    }
    if (pic) *pic = Picture();
    error = exrError(error);
    return false;
}

bool exrRows(int fd, Header &info, Picture &pic, std::string &error, Alpha fileAlpha) {
    try {
        struct stat sb;
        if (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) return false;  // read whole
        const uint64_t size = uint64_t(sb.st_size);
        ByteSource src(fd, size);
        // The header, in as many of the first bytes as it takes.
        Chosen c;
        if (!readHead(src, error, [&](const uint8_t *head, size_t n) {
                c = Chosen();
                info = Header();
                return choose(head, n, src, false, info, c, error);
            })) {
            error = exrError(error);
            return false;
        }
        // Floats are carried by whole pictures, where one can be held; a
        // larger one comes in rows of integers.
        if (exrOptions().floats && int64_t(info.width) * info.height <= kMaxPixels) {
            info = Header();
            return false;
        }
        startThreads();
        const ExrOptions &opt = exrOptions();
        // The source owns the descriptor only once it answers.
        const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (own < 0) {
            error = std::string("cannot read: ") + strerror(errno);
            return false;
        }
        auto rows = std::make_shared<ExrRows>(own, size, std::move(c), fileAlpha, opt, info.width);
        if (!rows->ready(error)) {
            error = exrError(error);
            return false;
        }
        fillShape(rows->chosen(), info, fileAlpha, pic);
        pic.rows = std::move(rows);
        pic.deepRows = opt.deep;
        close(fd);
        return true;
    } catch (const std::bad_alloc &) {
        error = "OpenEXR: not enough memory";
    } catch (const std::exception &e) {
        error = exrError(e.what());
    }
    pic = Picture();
    return false;
}

namespace {

std::unique_ptr<RowSink> sinkWith(int fd, const Picture &shape, std::string &error, size_t bandBytes) {
    const ExrOptions &opt = exrOptions();
    const CompressionName *comp = compressionNamed(opt.compression.empty() ? "piz" : opt.compression, error);
    if (!comp) return nullptr;
    try {
        startThreads();
        auto sink = std::make_unique<ExrSink>(fd, shape, *comp, opt, bandBytes);
        if (!sink->ready(error)) return nullptr;
        return sink;
    } catch (const std::bad_alloc &) {
        error = "OpenEXR: not enough memory";
    } catch (const std::exception &e) {
        error = std::string("OpenEXR: ") + e.what();
    }
    return nullptr;
}

}  // namespace

// Rows in bands: a few megabytes whatever the picture's size, some 20 MB
// with what the library takes to code them.
std::unique_ptr<RowSink> exrSink(int fd, const Picture &shape, std::string &error) {
    return sinkWith(fd, shape, error, size_t(4) << 20);
}

// A picture's float samples as they are: half where they came as half,
// else float; straight colour is associated in float, as the file holds it.
static bool writeExrFloats(int fd, const Picture &pic, std::string &error) {
    const ExrOptions &opt = exrOptions();
    const CompressionName *comp = compressionNamed(opt.compression.empty() ? "piz" : opt.compression, error);
    if (!comp) return false;
    try {
        startThreads();
        const bool alpha = pic.channels == 4, associate = alpha && pic.alpha == Alpha::Straight;
        const int chans = alpha ? 4 : 3;
        const Imf::PixelType type = pic.floatBits == 16 ? Imf::HALF : Imf::FLOAT;
        const size_t w = size_t(pic.width), h = size_t(pic.height), sample = type == Imf::HALF ? 2 : 4;
        Imf::Header header(pic.width, pic.height, 1.0f, Imath::V2f(0, 0), 1.0f, Imf::INCREASING_Y, comp->value);
        static const char *names[4] = {"R", "G", "B", "A"};
        for (int k = 0; k < chans; ++k) header.channels().insert(names[k], Imf::Channel(type));
        // Bands of rows, top row first, the channels interleaved: some
        // chunks a thread at once, so that the file's samples are never
        // held whole beside the picture.
        // Two chunks a thread, as many as some 32 MB hold: the library keeps
        // two chunks a thread of its own in coding, so more threads than
        // that cost memory for little time.
        const size_t xs = sample * size_t(chans), lines = size_t(comp->linesPerChunk);
        const size_t chunkBytes = std::max<size_t>(1, w * xs * lines);
        const size_t chunks =
            std::clamp<size_t>((size_t(32) << 20) / chunkBytes, 1, size_t(2 * std::max(1, Imf::globalThreadCount())));
        const int threads = int(std::max<size_t>(1, chunks / 2));
        const size_t bandRows = std::min(h, lines * chunks);
        Bytes samples(bandRows * w * xs);  // every byte written below
        auto fill = [&](size_t y0, size_t rows) {
            forBands(rows, w * 16, [&](size_t first, size_t end) {
                for (size_t r = first; r < end; ++r) {
                    const float *from = pic.floats.data() + (h - 1 - (y0 + r)) * w * 4;
                    uint8_t *to = samples.data() + r * w * xs;
                    for (size_t x = 0; x < w; ++x, from += 4)
                        for (int k = 0; k < chans; ++k, to += sample) {
                            float v = from[k];
                            if (associate && k < 3) v *= from[3];
                            if (type == Imf::HALF) {
                                const uint16_t bits = half(v).bits();
                                memcpy(to, &bits, 2);
                            } else {
                                memcpy(to, &v, 4);
                            }
                        }
                }
            });
        };
        struct stat sb;
        const off_t at = lseek(fd, 0, SEEK_CUR);
        std::unique_ptr<FdOutput> fdOut;
        std::unique_ptr<MemoryOutput> memOut;
        if (fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode) && at >= 0)
            fdOut = std::make_unique<FdOutput>(fd, uint64_t(at));
        else
            memOut = std::make_unique<MemoryOutput>();
        try {
            Imf::OutputFile file(fdOut ? static_cast<Imf::OStream &>(*fdOut) : *memOut, header,
                                 std::min(threads, Imf::globalThreadCount()));
            for (size_t y0 = 0; y0 < h; y0 += bandRows) {
                const size_t rows = std::min(bandRows, h - y0);
                fill(y0, rows);
                // The library addresses rows by their number in the file.
                const uintptr_t origin = uintptr_t(samples.data()) - uintptr_t(y0 * xs * w);
                Imf::FrameBuffer fb;
                for (int k = 0; k < chans; ++k)
                    fb.insert(names[k], Imf::Slice(type, reinterpret_cast<char *>(origin + size_t(k) * sample), xs,
                                                   xs * w));
                file.setFrameBuffer(fb);
                file.writePixels(int(rows));
            }
        } catch (const std::exception &e) {
            error = fdOut && !fdOut->error.empty() ? fdOut->error : std::string("OpenEXR: ") + e.what();
            return false;
        }
        if (fdOut && !fdOut->error.empty()) {
            error = fdOut->error;
            return false;
        }
        return !memOut || writeAll(fd, memOut->bytes.data(), memOut->bytes.size(), error);
    } catch (const std::bad_alloc &) {
        error = "OpenEXR: not enough memory";
    } catch (const std::exception &e) {
        error = std::string("OpenEXR: ") + e.what();
    }
    return false;
}

bool writeExr(int fd, const Picture &pic, std::string &error) {
    if (isFloat(pic)) return writeExrFloats(fd, pic, error);
    // A picture held whole: every thread codes.
    std::unique_ptr<RowSink> sink = sinkWith(fd, pic, error, SIZE_MAX);
    return sink && putPicture(*sink, pic, error);
}

namespace {

// The spaces named for a conversion, or none: `light` says which side
// holds light when a name is left out.
bool namedTransform(const ExrOptions &opt, bool fromLight, bool toLight, ColourTransform &t, bool &named,
                    std::string &error) {
    named = !opt.colourFrom.empty() || !opt.colourTo.empty();
    if (!named) return true;
    return t.make(opt.colourFrom.empty() ? defaultSpace(fromLight, opt.linear) : opt.colourFrom,
                  opt.colourTo.empty() ? defaultSpace(toLight, opt.linear) : opt.colourTo, error);
}

// Straight colour of `n` RGBA float pixels through `t` in place: colour
// associated with an alpha between 0 and 1 is divided by it first and
// multiplied again after; alpha stays.
void throughStraight(const ColourTransform &t, float *px, size_t n, bool associated) {
    if (associated)
        for (size_t i = 0; i < n; ++i) {
            const float a = px[4 * i + 3];
            if (a > 0 && a < 1)
                for (int k = 0; k < 3; ++k) px[4 * i + size_t(k)] /= a;
        }
    if (!t.applyHere(px, n))
        for (size_t i = 0; i < n; ++i) px[4 * i] = px[4 * i + 1] = px[4 * i + 2] = 0;
    if (associated)
        for (size_t i = 0; i < n; ++i) {
            const float a = px[4 * i + 3];
            if (a > 0 && a < 1)
                for (int k = 0; k < 3; ++k) px[4 * i + size_t(k)] *= a;
        }
}

}  // namespace

void halvesOf(const float *from, uint16_t *to, size_t n) {
    constexpr size_t kRun = 1 << 14;
    forBands((n + kRun - 1) / kRun, kRun * 6, [&](size_t first, size_t end) {
        for (size_t i = first * kRun, stop = std::min(n, end * kRun); i < stop; ++i) to[i] = half(from[i]).bits();
    });
}

void floatsOfHalves(const uint16_t *from, float *to, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        half h;
        h.setBits(from[i]);
        to[i] = float(h);
    }
}

bool convertFloatColour(Picture &pic, const ExrOptions &opt, std::string &error) {
    ColourTransform t;
    bool named = false;
    if (!namedTransform(opt, true, true, t, named, error)) return false;
    named = named && !t.identity();
    // --exposure scales colour (not alpha) before any space is changed, as
    // it does on the way to integers; light's colour scales alike straight
    // or premultiplied.
    const float gain = float(std::exp2(opt.exposure));
    if (!named && gain == 1.0f) return true;
    const bool associated = pic.channels == 4 && pic.alpha == Alpha::Premultiplied;
    const size_t w = size_t(pic.width);
    forBands(size_t(pic.height), w * 16, [&](size_t first, size_t end) {
        float *px = pic.floats.data() + first * w * 4;
        const size_t n = (end - first) * w;
        if (gain != 1.0f)
            for (size_t i = 0; i < n; ++i)
                for (int k = 0; k < 3; ++k) px[4 * i + size_t(k)] *= gain;
        if (named) throughStraight(t, px, n, associated);
    });
    return true;
}

bool integersFromFloats(Picture &pic, std::string &error) {
    const ExrOptions &opt = exrOptions();
    ColourTransform named;
    bool custom = false;
    if (!namedTransform(opt, true, false, named, custom, error)) return false;
    // As the OpenEXR reader does: associated colour is divided by alpha
    // before the transfer (or the named spaces) and multiplied by the
    // integer alpha after; values clamped to 0..1.
    const double gain = std::exp2(opt.exposure);
    const bool divide = pic.channels == 4 && pic.alpha == Alpha::Premultiplied;
    const bool linear = custom || opt.linear;  // the named spaces encode for themselves
    const size_t w = size_t(pic.width), n = w * size_t(pic.height);
    pic.pixels.resize(n * 4);
    if (opt.deep)
        pic.deep.resize(n * 4);
    else
        pic.deep.clear();
    forBands(size_t(pic.height), w * 64, [&](size_t first, size_t end) {
        thread_local std::vector<float> run;
        if (run.size() < w * 4) run.resize(w * 4);
        for (size_t y = first; y < end; ++y) {
            const float *f = &pic.floats[y * w * 4];
            // The straight colour: through the named spaces in floats, or
            // for the transfer in doubles as the OpenEXR reader has it.
            auto straight = [&](size_t x, int k) {
                const double a = f[4 * x + 3];
                const double v = double(f[4 * x + size_t(k)]) * gain;
                return divide && a > 0 && a < 1 ? v / a : v;
            };
            if (custom) {
                for (size_t x = 0; x < w; ++x) {
                    for (int k = 0; k < 3; ++k) run[4 * x + size_t(k)] = float(straight(x, k));
                    run[4 * x + 3] = f[4 * x + 3];
                }
                if (!named.applyHere(run.data(), w)) std::fill(run.begin(), run.begin() + long(w * 4), 0.0f);
            }
            for (size_t x = 0; x < w; ++x) {
                const size_t i = (y * w + x) * 4;
                uint8_t *q8 = &pic.pixels[i];
                uint16_t *q16 = opt.deep ? &pic.deep[i] : nullptr;
                const double a = f[4 * x + 3], ua = toUnit(a, true);
                q8[3] = uint8_t(std::lrint(ua * 255));
                if (q16) q16[3] = uint16_t(std::lrint(ua * 65535));
                const bool within = divide && a > 0 && a < 1;
                for (int k = 0; k < 3; ++k) {
                    const double u = toUnit(custom ? double(run[4 * x + size_t(k)]) : straight(x, k), linear);
                    q8[k] = uint8_t(std::lrint(u * (within ? q8[3] : 255)));
                    if (q16) q16[k] = uint16_t(std::lrint(u * (within ? q16[3] : 65535)));
                }
            }
        }
    });
    return true;
}

bool floatsFromIntegers(Picture &pic, std::string &error) {
    const bool linear = exrOptions().linear;
    ColourTransform named;
    bool custom = false;
    if (!namedTransform(exrOptions(), false, true, named, custom, error)) return false;
    const bool deep = !pic.deep.empty();
    const size_t levels = deep ? 65536 : 256, top = levels - 1;
    std::vector<float> colour(levels);
    for (size_t v = 0; v < levels; ++v) {
        const double u = double(v) / double(top);
        colour[v] = float(linear ? u : srgbDecode(u));
    }
    const bool divide = pic.channels == 4 && pic.alpha == Alpha::Premultiplied;
    const size_t w = size_t(pic.width), n = w * size_t(pic.height);
    pic.floats.resize(n * 4);
    pic.floatBits = 32;
    forBands(size_t(pic.height), w * 64, [&](size_t first, size_t end) {
        for (size_t i = first * w; i < end * w; ++i) {
            uint32_t s[4];
            for (int k = 0; k < 4; ++k) s[k] = deep ? pic.deep[i * 4 + size_t(k)] : pic.pixels[i * 4 + size_t(k)];
            float *f = &pic.floats[i * 4];
            const float a = pic.channels == 4 ? float(double(s[3]) / double(top)) : 1.0f;
            // Associated integers are divided by alpha before the transfer's
            // inverse and multiplied again after, as the OpenEXR writer does.
            const bool within = divide && s[3] > 0 && s[3] < top;
            for (int k = 0; k < 3; ++k) {
                if (custom) {
                    // Straight colour for the named spaces, associated after.
                    f[k] = within ? float(double(s[k]) / double(s[3])) : float(double(s[k]) / double(top));
                } else if (within) {
                    const double u = double(s[k]) / double(s[3]);
                    f[k] = float(linear ? u : srgbDecode(u)) * a;
                } else {
                    f[k] = colour[s[k]];
                }
            }
            f[3] = a;
        }
        if (!custom) return;
        float *band = &pic.floats[first * w * 4];
        const size_t count = (end - first) * w;
        if (!named.applyHere(band, count))
            for (size_t i = 0; i < count; ++i) band[4 * i] = band[4 * i + 1] = band[4 * i + 2] = 0;
        for (size_t i = 0; i < count; ++i) {
            const size_t at = first * w + i;
            const uint32_t s3 = deep ? pic.deep[at * 4 + 3] : pic.pixels[at * 4 + 3];
            if (divide && s3 > 0 && s3 < top)
                for (int k = 0; k < 3; ++k) band[4 * i + size_t(k)] *= band[4 * i + 3];
        }
    });
    return true;
}

}  // namespace fbconv

// ---- OpenEXR to OpenEXR ----

namespace fbconv {

namespace {

// One channel copied: its name in the file and in the output, and a band
// of its samples in its own type.
struct CopyPlane {
    std::string from, to;
    Imf::Channel channel;
    size_t sample = 2;  // bytes
    int64_t across = 0;  // samples a row
    std::vector<uint8_t> data;
};

int64_t floorDiv(int64_t v, int64_t s) { return v >= 0 ? v / s : -((-v + s - 1) / s); }

bool hasLayer(const Imf::ChannelList &list, const std::string &layer) {
    if (list.findChannel(layer)) return true;
    const std::string prefix = layer + ".";
    for (auto it = list.begin(); it != list.end(); ++it)
        if (std::string(it.name()).rfind(prefix, 0) == 0) return true;
    return false;
}

// The part to copy and the layer of it: the part asked for; else a part
// named as the layer asked for (all of it), or the first that has the
// layer; else the part a conversion reads, or the first flat one.
bool chooseCopyPart(const Claims &c, const ExrOptions &opt, size_t &part, std::string &layer, std::string &error) {
    layer = opt.layer;
    if (opt.part >= 0) {
        std::string names[4];
        bool grey;
        if (size_t(opt.part) >= c.parts.size()) return choosePart(c, opt, part, names, grey, error);
        part = size_t(opt.part);
        return true;
    }
    for (size_t k = 0; k < c.parts.size() && !layer.empty(); ++k) {
        if (c.parts[k].deepData) continue;
        if (c.multiPart && c.parts[k].name == layer) {
            part = k;
            layer.clear();
            return true;
        }
        if (hasLayer(c.parts[k].list, layer)) {
            part = k;
            return true;
        }
    }
    std::string names[4];
    bool grey;
    if (choosePart(c, opt, part, names, grey, error)) return true;
    if (!layer.empty()) return false;
    for (size_t k = 0; k < c.parts.size(); ++k)
        if (!c.parts[k].deepData) {
            part = k;
            error.clear();
            return true;
        }
    return false;
}

// Every channel of the layer (all of them without one), named as at the
// top: "diffuse.R" of layer "diffuse" is R; a layer naming one channel in
// full is that channel, by its last name.
bool copyChannels(const PartClaims &p, const std::string &layer, std::vector<CopyPlane> &planes, std::string &error) {
    const std::string prefix = layer.empty() ? "" : layer + ".";
    for (auto it = p.list.begin(); it != p.list.end(); ++it) {
        const std::string name = it.name();
        CopyPlane pl;
        if (layer.empty()) {
            pl.to = name;
        } else if (name == layer) {
            const size_t dot = name.rfind('.');
            pl.to = dot == std::string::npos ? name : name.substr(dot + 1);
        } else if (name.rfind(prefix, 0) == 0 && name.size() > prefix.size()) {
            pl.to = name.substr(prefix.size());
        } else {
            continue;
        }
        pl.from = name;
        pl.channel = it.channel();
        pl.channel.xSampling = std::max(1, pl.channel.xSampling);
        pl.channel.ySampling = std::max(1, pl.channel.ySampling);
        pl.sample = pl.channel.type == Imf::HALF ? 2 : 4;
        pl.across = multiples(p.dataX0, p.dataX1, pl.channel.xSampling);
        planes.push_back(std::move(pl));
    }
    if (!planes.empty()) return true;
    std::string names[4];
    bool grey;
    if (!chooseChannels(p.list, layer, names, grey, error) && !error.empty()) return false;
    error = layer.empty() ? "no channels" : "no layer or channel \"" + shown(layer) + "\"";
    return false;
}

// The planes' slices for rows y0.. of the band, addressed as the library
// does, by window coordinates; the file's names or the output's.
Imf::FrameBuffer bandBuffer(std::vector<CopyPlane> &planes, const PartClaims &p, int64_t y0, bool output) {
    Imf::FrameBuffer fb;
    for (CopyPlane &pl : planes) {
        const int64_t xs = pl.channel.xSampling, ys = pl.channel.ySampling;
        const int64_t rowBytes = pl.across * int64_t(pl.sample);
        char *origin = reinterpret_cast<char *>(uintptr_t(pl.data.data()) -
                                                uintptr_t(floorDiv(p.dataX0, xs) * int64_t(pl.sample)) -
                                                uintptr_t(floorDiv(y0, ys) * rowBytes));
        fb.insert(output ? pl.to : pl.from, Imf::Slice(pl.channel.type, origin, pl.sample, size_t(rowBytes), int(xs),
                                                       int(ys)));
    }
    return fb;
}

// A change of colour space on the R, G, B channels of a band, in floats,
// each channel keeping its type: colour premultiplied by alpha is made
// straight for the change and premultiplied again after.
class BandColour {
public:
    bool make(const std::string &from, const std::string &to, std::vector<CopyPlane> &planes, bool straight,
              std::string &error) {
        if (!transform_.make(from, to, error)) return false;
        if (transform_.identity()) return true;
        for (size_t i = 0; i < planes.size(); ++i) {
            for (int k = 0; k < 4; ++k)
                if (planes[i].to == std::string(1, "RGBA"[k])) rgba_[k] = int(i);
        }
        for (int k = 0; k < 4; ++k) {
            const CopyPlane *pl = rgba_[k] < 0 ? nullptr : &planes[size_t(rgba_[k])];
            if (!pl && k == 3) continue;
            if (!pl || pl->channel.type == Imf::UINT || pl->channel.xSampling != 1 || pl->channel.ySampling != 1) {
                error = "a change of colour space takes R, G and B channels (half or float, not subsampled)";
                return false;
            }
        }
        straight_ = straight || rgba_[3] < 0;
        on_ = true;
        return true;
    }

    bool apply(std::vector<CopyPlane> &planes, size_t pixels, std::string &error) const {
        if (!on_) return true;
        CopyPlane *rgba[4];
        for (int k = 0; k < 4; ++k) rgba[k] = rgba_[k] < 0 ? nullptr : &planes[size_t(rgba_[k])];
        std::vector<float> run;
        for (size_t at = 0; at < pixels;) {
            const size_t n = std::min(pixels - at, kRun);
            run.resize(n * 4);
            for (size_t i = 0; i < n; ++i) {
                float *px = &run[i * 4];
                for (int k = 0; k < 4; ++k) px[k] = rgba[k] ? get(*rgba[k], at + i) : 1.0f;
                const float a = px[3];
                if (!straight_ && a > 0 && a < 1)
                    for (int k = 0; k < 3; ++k) px[k] /= a;
            }
            if (!transform_.apply(run.data(), n)) {
                error = "the change of colour space failed";
                return false;
            }
            for (size_t i = 0; i < n; ++i) {
                const float *px = &run[i * 4];
                const float a = px[3];
                const bool again = !straight_ && a > 0 && a < 1;
                for (int k = 0; k < 3; ++k) put(*rgba[k], at + i, again ? px[k] * a : px[k]);
            }
            at += n;
        }
        return true;
    }

private:
    static float get(const CopyPlane &pl, size_t i) {
        if (pl.channel.type == Imf::HALF) {
            half h;
            h.setBits(reinterpret_cast<const uint16_t *>(pl.data.data())[i]);
            return float(h);
        }
        return reinterpret_cast<const float *>(pl.data.data())[i];
    }
    static void put(CopyPlane &pl, size_t i, float v) {
        if (pl.channel.type == Imf::HALF)
            reinterpret_cast<uint16_t *>(pl.data.data())[i] = half(v).bits();
        else
            reinterpret_cast<float *>(pl.data.data())[i] = v;
    }
    static constexpr size_t kRun = size_t(1) << 16;  // pixels a call: the transform shares them among threads
    ColourTransform transform_;
    int rgba_[4] = {-1, -1, -1, -1};  // the planes of R, G, B, A
    bool straight_ = true, on_ = false;
};

int64_t gcd64(int64_t a, int64_t b) { return b ? gcd64(b, a % b) : a; }

// What a band holds: two of them (one read, one written) and what the
// library takes to code and decode them stay some 40 MB.
constexpr size_t kCopyBandBytes = size_t(4) << 20;

// The file's claims checked as every reading checks them, and the part
// and layer to copy chosen.
bool checkCopy(ByteSource &src, Claims &claims, size_t &part, std::string &layer, std::string &error) {
    if (!readHead(src, error, [&](const uint8_t *head, size_t n) {
            claims = Claims();
            return readClaims(head, n, claims, error);
        }))
        return false;
    if (!checkClaims(claims, src, false, error)) return false;
    return chooseCopyPart(claims, exrOptions(), part, layer, error) && checkChunks(claims, part, src, error);
}

bool copyChecked(int fd, uint64_t size, int outFd, bool straight, std::string &error, bool &inputFault) {
    inputFault = true;
    const ExrOptions &opt = exrOptions();
    FdInput stream(fd, size);  // owns `fd`
    ByteSource src(fd, size);
    Chosen c;
    std::string layer;
    if (!checkCopy(src, c.claims, c.part, layer, error)) return false;
    const PartClaims &p = c.claim();
    std::vector<CopyPlane> planes;
    if (!copyChannels(p, layer, planes, error)) return false;
    const CompressionName *inComp = compressionByValue(p.compression);
    const CompressionName *outComp = opt.compression.empty() ? inComp : compressionNamed(opt.compression, error);
    inputFault = false;
    if (!outComp) return false;
    BandColour colour;
    // A side not named is OpenEXR's own, linear light.
    const std::string from = opt.colourFrom.empty() ? "linear" : opt.colourFrom,
                      to = opt.colourTo.empty() ? "linear" : opt.colourTo;
    if (strcasecmp(from.c_str(), to.c_str()) != 0 && !colour.make(from, to, planes, straight, error)) return false;
    inputFault = true;
    startThreads();
    // Bands of whole chunks on both sides, and of whole rows of samples of
    // every subsampled channel, within a few megabytes where chunks allow.
    const int64_t dh = p.dataY1 - p.dataY0 + 1;
    const int64_t inLines = p.tiled ? p.tileH : inComp->linesPerChunk;
    auto lcm = [](int64_t a, int64_t b) { return a / gcd64(a, b) * b; };
    int64_t unit = lcm(inLines, outComp->linesPerChunk), rowBytes = 0;
    for (const CopyPlane &pl : planes) {
        if (unit <= dh) unit = lcm(unit, pl.channel.ySampling);
        rowBytes += pl.across * int64_t(pl.sample);
    }
    unit = std::min(unit, dh);
    const int64_t bandRows = std::min(dh, std::max<int64_t>(1, int64_t(kCopyBandBytes) / std::max<int64_t>(1, rowBytes) / unit) * unit);
    // The library's threads, half decoding a band and half coding the one before.
    const int threads = Imf::globalThreadCount();
    const int64_t inChunks = bandRows / inLines * (p.tiled ? (p.dataX1 - p.dataX0 + p.tileW) / p.tileW : 1);
    std::unique_ptr<PartReader> reader;
    Imf::Header header;
    try {
        reader = std::make_unique<PartReader>(stream, c, int(std::clamp<int64_t>(inChunks / 2, 1, std::max(threads, 1))));
        header = reader->header();
    } catch (const std::bad_alloc &) {
        error = "OpenEXR: not enough memory";
        return false;
    } catch (const std::exception &e) {
        error = exrError(e.what());
        return false;
    }
    // The part as a file of one part, its own attributes kept: scanline,
    // top row first.
    inputFault = false;
    std::unique_ptr<FdOutput> fdOut;
    std::unique_ptr<MemoryOutput> memOut;
    std::unique_ptr<Imf::OutputFile> file;
    auto outputFailed = [&](const char *why) {
        error = fdOut && !fdOut->error.empty() ? fdOut->error : exrError(why);
        return false;
    };
    try {
        // Into a header of its own: this library's erase leaves what it
        // takes out allocated.
        const Imf::Header given = header;
        header = Imf::Header(given.displayWindow(), given.dataWindow());
        for (auto it = given.begin(); it != given.end(); ++it) {
            const std::string name = it.name();
            if (name != "tiles" && name != "type" && name != "chunkCount" && name != "channels")
                header.insert(name, it.attribute());
        }
        header.lineOrder() = Imf::INCREASING_Y;
        header.compression() = outComp->value;
        // Each channel as the library read it: its pLinear too.
        Imf::ChannelList list;
        for (const CopyPlane &pl : planes) {
            const Imf::Channel *ch = given.channels().findChannel(pl.from);
            list.insert(pl.to, ch ? *ch : pl.channel);
        }
        header.channels() = list;
        struct stat sb;
        const off_t at = lseek(outFd, 0, SEEK_CUR);
        if (fstat(outFd, &sb) == 0 && S_ISREG(sb.st_mode) && at >= 0)
            fdOut = std::make_unique<FdOutput>(outFd, uint64_t(at));
        else
            memOut = std::make_unique<MemoryOutput>();
        file = std::make_unique<Imf::OutputFile>(fdOut ? static_cast<Imf::OStream &>(*fdOut) : *memOut, header,
                                                 int(std::clamp<int64_t>(bandRows / outComp->linesPerChunk / 2, 1,
                                                                         std::max(threads, 1))));
        for (CopyPlane &pl : planes)
            pl.data.resize(size_t(pl.across * multiples(p.dataY0, p.dataY0 + bandRows - 1, pl.channel.ySampling)) *
                           pl.sample);
    } catch (const std::bad_alloc &) {
        return outputFailed("not enough memory");
    } catch (const std::exception &e) {
        return outputFailed(e.what());
    }
    auto readBand = [&](std::vector<CopyPlane> &into, int64_t y0, std::string &why) {
        try {
            reader->read(bandBuffer(into, p, y0, false), int(y0), int(std::min(p.dataY1, y0 + bandRows - 1)));
            return true;
        } catch (const std::bad_alloc &) {
            why = "OpenEXR: not enough memory";
        } catch (const std::exception &e) {
            why = exrError(e.what());
        }
        return false;
    };
    auto writeBand = [&](std::vector<CopyPlane> &from, int64_t y0) {
        try {
            file->setFrameBuffer(bandBuffer(from, p, y0, true));
            file->writePixels(int(std::min(p.dataY1, y0 + bandRows - 1) - y0 + 1));
            return true;
        } catch (const std::bad_alloc &) {
            return outputFailed("not enough memory");
        } catch (const std::exception &e) {
            return outputFailed(e.what());
        }
    };
    // The next band is read while this one is written: the library's
    // threads decode one and code the other.
    std::vector<CopyPlane> ahead = planes;
    inputFault = true;
    if (!readBand(planes, p.dataY0, error)) return false;
    for (int64_t y0 = p.dataY0; y0 <= p.dataY1; y0 += bandRows) {
        const int64_t next = y0 + bandRows;
        std::string why;
        bool got = true;
        std::thread reading;
        if (next <= p.dataY1) {
            try {
                reading = std::thread([&] { got = readBand(ahead, next, why); });
            } catch (const std::system_error &) {
                got = readBand(ahead, next, why);  // no thread to be had: one after the other
            }
        }
        inputFault = false;
        const size_t pixels = size_t((std::min(p.dataY1, next - 1) - y0 + 1) * (p.dataX1 - p.dataX0 + 1));
        bool ok;
        try {
            ok = colour.apply(planes, pixels, error) && writeBand(planes, y0);
        } catch (const std::bad_alloc &) {
            ok = outputFailed("not enough memory");
        }
        if (reading.joinable()) reading.join();
        if (!ok) return false;
        if (!got) {
            inputFault = true;
            error = why;
            return false;
        }
        std::swap(planes, ahead);
    }
    try {
        file.reset();  // the chunk table goes in here
    } catch (const std::exception &e) {
        return outputFailed(e.what());
    }
    if (fdOut && !fdOut->error.empty()) {
        error = fdOut->error;
        return false;
    }
    return !memOut || writeAll(outFd, memOut->bytes.data(), memOut->bytes.size(), error);
}

}  // namespace

bool exrCopies(const ExrOptions &opt) { return opt.exposure == 0; }

bool copyExr(const std::string &in, int outFd, bool straight, std::string &error, bool &inputFault) {
    inputFault = true;
    try {
        const int fd = open(in.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            error = strerror(errno);
            return false;
        }
        struct stat sb;
        if (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
            error = "not a regular file";
            close(fd);
            return false;
        }
        return copyChecked(fd, uint64_t(sb.st_size), outFd, straight, error, inputFault);
    } catch (const std::bad_alloc &) {
        error = "OpenEXR: not enough memory";
    } catch (const std::exception &e) {
        error = exrError(e.what());
    }
    return false;
}

}  // namespace fbconv
