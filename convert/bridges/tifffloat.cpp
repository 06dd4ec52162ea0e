// Float TIFF bridge over libtiff.  Reads the first image of a TIFF of IEEE
// floating-point samples (16-bit half, 32 or 64 bits; grey or RGB, with or
// without alpha; contiguous or separate planes; strips or tiles; any
// compression and predictor libtiff decodes; every orientation) as light,
// the way OpenEXR holds it: the values kept as floats when asked for, and
// integers made through the OpenEXR bridge's transfer.  Writes RGB or RGBA
// of 32-bit float or half with associated alpha (float renders composite
// premultiplied, and so OpenEXR and float TIFF carry the same samples),
// deflate with the floating-point predictor: on render-like pictures it
// made files a fifth smaller than LZW with that predictor.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <functional>
#include <climits>
#include <memory>
#include <mutex>
#include <vector>

#include <Imath/half.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include "exr.h"
#include "internal.h"
#include "tifffloat.h"

namespace fbconv {

namespace {

// libtiff's reports go to the handle's own text: the first error is the
// reason given; warnings are dropped.  Nothing reaches the process-wide
// handlers libfb installs for its own reader.
int onError(TIFF *, void *user, const char *, const char *fmt, va_list ap) {
    auto *text = static_cast<std::string *>(user);
    if (text->empty()) {
        char line[512];
        vsnprintf(line, sizeof line, fmt, ap);
        *text = line;
    }
    return 1;
}
int onWarning(TIFF *, void *, const char *, const char *, va_list) { return 1; }

struct TiffCloser {
    void operator()(TIFF *t) const { TIFFClose(t); }
};
using TiffPtr = std::unique_ptr<TIFF, TiffCloser>;

struct Options {
    TIFFOpenOptions *o = TIFFOpenOptionsAlloc();
    explicit Options(std::string &errors) {
        TIFFOpenOptionsSetErrorHandlerExtR(o, onError, &errors);
        TIFFOpenOptionsSetWarningHandlerExtR(o, onWarning, nullptr);
    }
    ~Options() { TIFFOpenOptionsFree(o); }
    Options(const Options &) = delete;
    Options &operator=(const Options &) = delete;
};

// Not mapped: a file cut short while read fails a read rather than the
// process.  Not chopped into strips: the byte counts are the file's own.
TiffPtr openForReading(const std::string &path, std::string &errors) {
    Options opt(errors);
    return TiffPtr(TIFFOpenExt(path.c_str(), "rmc", opt.o));
}

// What the first directory says, checked before anything is allocated.
struct Layout {
    uint32_t width = 0, height = 0;
    uint16_t bits = 0, spp = 0, planar = PLANARCONFIG_CONTIG, orientation = ORIENTATION_TOPLEFT;
    int colours = 0;     // 1 grey, 3 RGB
    bool alpha = false;  // the sample after the colours is alpha
    Alpha kind = Alpha::None;
    bool tiled = false;
    uint32_t tileW = 0, tileH = 0, stripRows = 0;
    bool transposed() const { return orientation >= ORIENTATION_LEFTTOP && orientation <= ORIENTATION_LEFTBOT; }
};

bool readLayout(TIFF *tif, Layout &l, std::string &error) {
    uint16_t format = SAMPLEFORMAT_UINT, photometric = 0;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &l.width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &l.height);
    TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &l.bits);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &l.spp);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &l.planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_ORIENTATION, &l.orientation);
    if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric)) photometric = l.spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    if (format != SAMPLEFORMAT_IEEEFP) {
        error = "not a float TIFF";
        return false;
    }
    if (l.bits != 16 && l.bits != 32 && l.bits != 64) {
        error = "float TIFF samples of " + std::to_string(l.bits) + " bits are not read (16, 32 or 64)";
        return false;
    }
    if (photometric == PHOTOMETRIC_MINISBLACK)
        l.colours = 1;
    else if (photometric == PHOTOMETRIC_RGB)
        l.colours = 3;
    else {
        error = "float TIFF of photometric interpretation " + std::to_string(photometric) +
                " is not read (grey or RGB)";
        return false;
    }
    if (l.spp < l.colours) {
        error = "float TIFF of " + std::to_string(l.spp) + " samples a pixel for " + std::to_string(l.colours) +
                " colours";
        return false;
    }
    if (l.width == 0 || l.height == 0) {
        error = "image has no pixels";
        return false;
    }
    if (l.width > uint32_t(kMaxSide) || l.height > uint32_t(kMaxSide)) {
        error = "float TIFF of " + std::to_string(l.width) + " x " + std::to_string(l.height) +
                " pixels is more than the tools hold (" + std::to_string(kMaxSide) + " a side)";
        return false;
    }
    if (l.orientation < ORIENTATION_TOPLEFT || l.orientation > ORIENTATION_LEFTBOT) l.orientation = ORIENTATION_TOPLEFT;
    l.alpha = l.spp > l.colours;
    if (l.alpha) {
        uint16_t count = 0;
        uint16_t *types = nullptr;
        // The first extra sample is alpha; unspecified, it is taken as TIFF's rows write it.
        const uint16_t type = TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &count, &types) && count > 0
                                  ? types[0]
                                  : uint16_t(EXTRASAMPLE_UNSPECIFIED);
        l.kind = type == EXTRASAMPLE_ASSOCALPHA ? Alpha::Premultiplied : Alpha::Straight;
    }
    l.tiled = TIFFIsTiled(tif);
    if (l.tiled) {
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &l.tileW);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &l.tileH);
        if (l.tileW == 0 || l.tileH == 0 || l.tileW > uint32_t(kMaxSide) || l.tileH > uint32_t(kMaxSide)) {
            error = "float TIFF tiles of " + std::to_string(l.tileW) + " x " + std::to_string(l.tileH) + " pixels";
            return false;
        }
    } else {
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &l.stripRows);
        l.stripRows = std::clamp<uint32_t>(l.stripRows, 1, l.height);
    }
    return true;
}

void fillHeader(const Layout &l, Header &info) {
    info.format = "tiff";
    info.width = int(l.transposed() ? l.height : l.width);
    info.height = int(l.transposed() ? l.width : l.height);
    info.channels = l.colours + (l.alpha ? 1 : 0);
    info.bits = l.bits;
    info.type = 0;
    // Said apart from 32-bit integer TIFF: its samples are light.
    info.details = "float samples";
    info.json += ",\"samples\":\"float\"";
}

// The file's samples, each plane (one of spp interleaved samples, or each
// of spp planes) top row first, as libtiff decodes them: native byte order.
struct Planes {
    std::vector<Bytes> data;
    size_t perPixel = 1, bytes = 4;
};

// The most a byte of the file can decode to, by codec: what a header's
// claims are held to before their samples are allocated.
uint64_t expansionOf(uint16_t compression) {
    switch (compression) {
    case COMPRESSION_NONE: return 1;
    case COMPRESSION_PACKBITS: return 64;
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE: return 1100;
    case COMPRESSION_LZW: return 2800;
    default: return 8192;
    }
}

// A strip's rows as they are decoded (contiguous samples, the file's row
// order), for a reader that takes them straight into the picture.
using StripRows = std::function<void(uint32_t row, uint32_t rows, const uint8_t *samples)>;

bool decodePlanes(TIFF *tif, const std::string &path, const Layout &l, Planes &p, std::string &error,
                  const std::string &errors, const StripRows &direct = nullptr) {
    const bool separate = l.planar == PLANARCONFIG_SEPARATE && l.spp > 1;
    const size_t planes = separate ? l.spp : 1;
    p.perPixel = separate ? 1 : l.spp;
    p.bytes = size_t(l.bits / 8);
    const size_t rowBytes = size_t(l.width) * p.perPixel * p.bytes;
    if (uint64_t(TIFFScanlineSize64(tif)) != rowBytes) {
        error = "float TIFF rows of an unexpected size";
        return false;
    }
    // A header may claim far more samples than its blocks can hold.
    uint16_t compression = COMPRESSION_NONE;
    TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
    uint64_t stored = 0;
    const uint32_t blocks = TIFFNumberOfStrips(tif);
    for (uint32_t k = 0; k < blocks; ++k) stored += TIFFGetStrileByteCount(tif, k);
    const uint64_t wanted = uint64_t(rowBytes) * l.height * planes;
    if (stored == 0 || wanted / expansionOf(compression) > stored) {
        error = "float TIFF of " + std::to_string(l.width) + " x " + std::to_string(l.height) +
                " pixels holds only " + std::to_string(stored) + " bytes of samples";
        return false;
    }
    // Straight into the picture only strips of interleaved samples go.
    const bool straight = direct && !l.tiled && planes == 1;
    if (!straight) {
        p.data.resize(planes);
        for (Bytes &plane : p.data) plane.resize(rowBytes * l.height);
    }
    auto failed = [&](const char *what, uint32_t n) {
        error = errors.empty() ? std::string("float TIFF ") + what + " " + std::to_string(n) + " cannot be decoded"
                               : errors;
        return false;
    };
    if (!l.tiled) {
        const uint32_t perPlane = (l.height + l.stripRows - 1) / l.stripRows;
        if (TIFFNumberOfStrips(tif) < perPlane * planes) return failed("strip", TIFFNumberOfStrips(tif));
        // Strips decode side by side, each band of them on a handle of its
        // own; the first strip that fails is the one reported, as one
        // handle going through them in order would report it.
        const size_t strips = size_t(perPlane) * planes;
        std::mutex lock;
        uint32_t firstBad = UINT32_MAX;
        std::string badText;
        bool stopped = false;
        // The workers stop as the caller's thread would: they have no
        // scope of their own.
        const bool stoppable = cancellable();
        auto decode = [&](TIFF *t, const std::string &texts, size_t first, size_t end) {
            Bytes strip(straight ? rowBytes * l.stripRows : 0);
            for (size_t s = first; s < end; ++s) {
                const size_t k = s / perPlane;
                const uint32_t row = uint32_t(s % perPlane) * l.stripRows, rows = std::min(l.stripRows, l.height - row);
                const tmsize_t want = tmsize_t(rowBytes * rows);
                uint8_t *to = straight ? strip.data() : p.data[k].data() + size_t(row) * rowBytes;
                const bool ok = t && TIFFReadEncodedStrip(t, uint32_t(s), to, want) == want;
                if (ok && straight) direct(row, rows, to);
                std::lock_guard<std::mutex> hold(lock);
                if (!ok && uint32_t(s) < firstBad) {
                    firstBad = uint32_t(s);
                    badText = texts;
                }
                if (!ok || stopped) return;
                if (stoppable && cancelRequested()) {
                    stopped = true;
                    return;
                }
            }
        };
        if (path.empty() || strips < 2) {
            decode(tif, errors, 0, strips);
        } else {
            forBands(strips, rowBytes * l.stripRows, [&](size_t first, size_t end) {
                std::string texts;
                TiffPtr own = openForReading(path, texts);
                decode(own.get(), texts, first, end);
            });
        }
        if (firstBad != UINT32_MAX) {
            error = badText.empty() ? "float TIFF strip " + std::to_string(firstBad) + " cannot be decoded" : badText;
            return false;
        }
        if (stopped) {
            error = kInterrupted;
            return false;
        }
        return true;
    }
    const tmsize_t tileBytes = TIFFTileSize(tif);
    const size_t tileRow = size_t(l.tileW) * p.perPixel * p.bytes;
    if (tileBytes <= 0 || uint64_t(tileBytes) < uint64_t(tileRow) * l.tileH) return failed("tile", 0);
    std::vector<uint8_t> tile(static_cast<size_t>(tileBytes));
    for (size_t k = 0; k < planes; ++k)
        for (uint32_t y = 0; y < l.height; y += l.tileH)
            for (uint32_t x = 0; x < l.width; x += l.tileW) {
                const uint32_t n = TIFFComputeTile(tif, x, y, 0, uint16_t(k));
                if (TIFFReadEncodedTile(tif, n, tile.data(), tileBytes) < 0) return failed("tile", n);
                const size_t cols = std::min(l.tileW, l.width - x), rows = std::min(l.tileH, l.height - y);
                for (size_t r = 0; r < rows; ++r)
                    memcpy(p.data[k].data() + (y + r) * rowBytes + size_t(x) * p.perPixel * p.bytes,
                           tile.data() + r * tileRow, cols * p.perPixel * p.bytes);
                if (cancelled()) {
                    error = kInterrupted;
                    return false;
                }
            }
    return true;
}

inline float sampleOf(const uint8_t *s, size_t bytes) {
    if (bytes == 2) {
        uint16_t bits;
        memcpy(&bits, s, 2);
        half h;
        h.setBits(bits);
        return float(h);
    }
    if (bytes == 4) {
        float f;
        memcpy(&f, s, 4);
        return f;
    }
    double d;
    memcpy(&d, s, 8);
    return float(d);
}

inline float sampleAt(const Planes &p, size_t plane, size_t at) {
    return sampleOf(p.data[plane].data() + at * p.bytes, p.bytes);
}

// The stored pixel (x, y from the top) that upright pixel (X, Y) is.
inline void storedAt(const Layout &l, size_t X, size_t Y, size_t &x, size_t &y) {
    const size_t w = l.width, h = l.height;
    switch (l.orientation) {
    case ORIENTATION_TOPRIGHT: x = w - 1 - X, y = Y; break;
    case ORIENTATION_BOTRIGHT: x = w - 1 - X, y = h - 1 - Y; break;
    case ORIENTATION_BOTLEFT: x = X, y = h - 1 - Y; break;
    case ORIENTATION_LEFTTOP: x = Y, y = X; break;
    case ORIENTATION_RIGHTTOP: x = Y, y = h - 1 - X; break;
    case ORIENTATION_RIGHTBOT: x = w - 1 - Y, y = h - 1 - X; break;
    case ORIENTATION_LEFTBOT: x = w - 1 - Y, y = X; break;
    default: x = X, y = Y; break;
    }
}

bool readWith(TIFF *tif, const std::string &path, Layout &l, Header &info, Picture *pic, std::string &error,
              Alpha alphaIn, const std::string &errors) {
    if (!readLayout(tif, l, error)) return false;
    fillHeader(l, info);
    if (!pic) return true;
    if (!fitsInMemory(info.width, info.height, error)) return false;
    const size_t W = size_t(info.width), H = size_t(info.height);
    pic->width = info.width;
    pic->height = info.height;
    pic->channels = l.alpha ? 4 : 3;
    pic->alpha = !l.alpha ? Alpha::None : alphaIn != Alpha::None ? alphaIn : l.kind;
    pic->bits = l.bits;
    pic->type = 0;
    pic->format = "tiff";
    pic->light = true;
    pic->floats.resize(W * H * 4);
    pic->floatBits = l.bits == 16 ? 16 : 32;
    // Top-left rows of interleaved samples go into the picture as their
    // strips are decoded, without a copy of the file's samples.
    const bool upright = l.orientation == ORIENTATION_TOPLEFT || l.orientation < ORIENTATION_TOPLEFT ||
                         l.orientation > ORIENTATION_LEFTBOT;
    const size_t perPixel = l.spp, bytes = size_t(l.bits / 8);
    auto into = [&](uint32_t row, uint32_t rows, const uint8_t *samples) {
        for (uint32_t r = 0; r < rows; ++r) {
            const uint8_t *from = samples + size_t(r) * W * perPixel * bytes;
            float *q = pic->floats.data() + (H - 1 - (row + r)) * W * 4;  // bottom row first
            for (size_t x = 0; x < W; ++x, q += 4, from += perPixel * bytes) {
                q[0] = sampleOf(from, bytes);
                q[1] = l.colours == 3 ? sampleOf(from + bytes, bytes) : q[0];
                q[2] = l.colours == 3 ? sampleOf(from + 2 * bytes, bytes) : q[0];
                q[3] = l.alpha ? sampleOf(from + size_t(l.colours) * bytes, bytes) : 1.0f;
            }
        }
    };
    Planes p;
    if (!decodePlanes(tif, path, l, p, error, errors, upright ? StripRows(into) : StripRows())) return false;
    const bool separate = p.data.size() > 1;
    if (!p.data.empty()) forBands(H, W * 16, [&](size_t first, size_t end) {
        for (size_t Y = first; Y < end; ++Y) {
            float *q = pic->floats.data() + (H - 1 - Y) * W * 4;  // bottom row first
            for (size_t X = 0; X < W; ++X, q += 4) {
                size_t x, y;
                storedAt(l, X, Y, x, y);
                const size_t px = y * l.width + x;
                auto value = [&](size_t s) {
                    return separate ? sampleAt(p, s, px) : sampleAt(p, 0, px * p.perPixel + s);
                };
                q[0] = value(0);
                q[1] = l.colours == 3 ? value(1) : q[0];
                q[2] = l.colours == 3 ? value(2) : q[0];
                q[3] = l.alpha ? value(size_t(l.colours)) : 1.0f;
            }
        }
    });
    p = Planes();
    const bool integers = exrOptions().integers || !exrOptions().floats;
    if (integers && !integersFromFloats(*pic, error)) {
        *pic = Picture();
        return false;
    }
    if (!exrOptions().floats) {
        Floats().swap(pic->floats);
        pic->floatBits = 0;
    }
    return true;
}

// A file libtiff writes into memory, then out to the caller's descriptor
// (which may be a pipe: TIFF goes back to its directory).
struct MemoryFile {
    std::vector<uint8_t> bytes;
    uint64_t pos = 0;
};
tmsize_t memRead(thandle_t h, void *to, tmsize_t n) {
    auto *m = static_cast<MemoryFile *>(h);
    if (n <= 0 || m->pos >= m->bytes.size()) return 0;
    const size_t k = std::min<size_t>(size_t(n), m->bytes.size() - size_t(m->pos));
    memcpy(to, m->bytes.data() + m->pos, k);
    m->pos += k;
    return tmsize_t(k);
}
tmsize_t memWrite(thandle_t h, void *from, tmsize_t n) {
    auto *m = static_cast<MemoryFile *>(h);
    if (n <= 0) return 0;
    try {
        if (m->bytes.size() < m->pos + uint64_t(n)) m->bytes.resize(size_t(m->pos) + size_t(n));
    } catch (const std::bad_alloc &) {
        return -1;
    }
    memcpy(m->bytes.data() + m->pos, from, size_t(n));
    m->pos += uint64_t(n);
    return n;
}
toff_t memSeek(thandle_t h, toff_t off, int whence) {
    auto *m = static_cast<MemoryFile *>(h);
    const uint64_t base = whence == SEEK_CUR ? m->pos : whence == SEEK_END ? m->bytes.size() : 0;
    m->pos = base + off;
    return m->pos;
}
int memClose(thandle_t) { return 0; }
toff_t memSize(thandle_t h) { return static_cast<MemoryFile *>(h)->bytes.size(); }
int memMap(thandle_t, void **, toff_t *) { return 0; }
void memUnmap(thandle_t, void *, toff_t) {}

}  // namespace

bool isFloatTiff(const std::string &path) {
    std::string errors;
    TiffPtr tif = openForReading(path, errors);
    uint16_t format = SAMPLEFORMAT_UINT;
    return tif && TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLEFORMAT, &format) && format == SAMPLEFORMAT_IEEEFP;
}

bool readFloatTiff(const std::string &path, Header &info, Picture *pic, std::string &error, Alpha alphaIn) {
    std::string errors;
    try {
        TiffPtr tif = openForReading(path, errors);
        if (!tif) {
            error = errors.empty() ? "not a TIFF file" : errors;
            return false;
        }
        Layout l;
        if (readWith(tif.get(), path, l, info, pic, error, alphaIn, errors)) return true;
    } catch (const std::bad_alloc &) {
        error = "not enough memory for its " + std::to_string(info.width) + " x " + std::to_string(info.height) +
                " pixels";
    }
    if (pic) *pic = Picture();
    return false;
}

namespace {

// The tags of every float TIFF written, on `t`, for `rows` rows a strip.
void setFloatTags(TIFF *t, uint32_t width, uint32_t height, uint32_t rows, uint16_t bits, uint16_t chans,
                  bool alpha) {
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, chans);
    TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, uint16_t(SAMPLEFORMAT_IEEEFP));
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, uint16_t(PHOTOMETRIC_RGB));
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, uint16_t(PLANARCONFIG_CONTIG));
    TIFFSetField(t, TIFFTAG_ORIENTATION, uint16_t(ORIENTATION_TOPLEFT));
    TIFFSetField(t, TIFFTAG_COMPRESSION, uint16_t(COMPRESSION_ADOBE_DEFLATE));
    TIFFSetField(t, TIFFTAG_PREDICTOR, uint16_t(PREDICTOR_FLOATINGPOINT));
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, rows);
    if (alpha) {
        const uint16_t extra[1] = {EXTRASAMPLE_ASSOCALPHA};
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, uint16_t(1), extra);
    }
}

// One strip of `rows` rows coded into `out`, through a TIFF of that strip
// alone in memory; `why` says what failed.
void codeStrip(const uint8_t *samples, uint32_t width, uint32_t rows, uint16_t bits, uint16_t chans, bool alpha,
               std::vector<uint8_t> &out, std::string &why) {
    MemoryFile file;
    std::string errors;
    Options opt(errors);
    TiffPtr tif(TIFFClientOpenExt("float TIFF strip", "w", &file, memRead, memWrite, memSeek, memClose, memSize,
                                  memMap, memUnmap, opt.o));
    if (!tif) {
        why = errors.empty() ? "cannot code a strip" : errors;
        return;
    }
    setFloatTags(tif.get(), width, rows, rows, bits, chans, alpha);
    const tmsize_t size = tmsize_t(size_t(width) * chans * (bits / 8) * rows);
    if (TIFFWriteEncodedStrip(tif.get(), 0, const_cast<uint8_t *>(samples), size) < 0) {
        why = errors.empty() ? "a strip cannot be written" : errors;
        return;
    }
    const uint64_t at = TIFFGetStrileOffset(tif.get(), 0), n = TIFFGetStrileByteCount(tif.get(), 0);
    if (at > file.bytes.size() || n > file.bytes.size() - at) {
        why = "a strip cannot be written";
        return;
    }
    out.assign(file.bytes.begin() + long(at), file.bytes.begin() + long(at + n));
}

}  // namespace

bool writeFloatTiff(int fd, const OutputFormat &fmt, const Picture &pic, std::string &error) {
    try {
        Picture made;
        const Picture *from = &pic;
        if (!isFloat(pic)) {
            made = pic;
            if (!floatsFromIntegers(made, error)) return false;
            from = &made;
        }
        const bool half16 = floatBitsOf(fmt) == 16, alpha = pic.channels == 4;
        const bool associate = alpha && from->alpha == Alpha::Straight;
        const size_t w = size_t(pic.width), h = size_t(pic.height), chans = alpha ? 4 : 3;
        const size_t sample = half16 ? 2 : 4, rowBytes = w * chans * sample;
        // Strips of about 256 KB.
        const uint32_t stripRows = uint32_t(std::clamp<size_t>((size_t(256) << 10) / rowBytes, 1, h));
        MemoryFile file;
        std::string errors;
        // A regular file takes the strips as they are coded (libtiff on a
        // descriptor of its own); anything else gets the file in one piece.
        struct stat sb;
        const bool direct = fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode) && lseek(fd, 0, SEEK_CUR) == 0;
        {
            Options opt(errors);
            TiffPtr tif;
            if (direct) {
                const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
                if (own < 0) {
                    error = std::string("cannot write: ") + strerror(errno);
                    return false;
                }
                tif.reset(TIFFFdOpenExt(own, "float TIFF", "w", opt.o));
                if (!tif) close(own);
            } else {
                tif.reset(TIFFClientOpenExt("float TIFF", "w", &file, memRead, memWrite, memSeek, memClose, memSize,
                                            memMap, memUnmap, opt.o));
            }
            if (!tif) {
                error = errors.empty() ? "TIFF: cannot start the file" : "TIFF: " + errors;
                return false;
            }
            TIFF *t = tif.get();
            setFloatTags(t, uint32_t(w), uint32_t(h), stripRows, uint16_t(sample * 8), uint16_t(chans), alpha);
            // Strips are coded side by side, each through a TIFF of its own
            // in memory with the file's tags, which codes it as this handle
            // would; their bytes then go into the file in order.
            const uint32_t strips = uint32_t((h + stripRows - 1) / stripRows);
            const uint32_t batch = uint32_t(std::max(1, 4 * toolThreads()));
            std::vector<std::vector<uint8_t>> coded(std::min(strips, batch));
            std::vector<std::string> failures(coded.size());
            for (uint32_t s0 = 0; s0 < strips; s0 += batch) {
                const uint32_t n = std::min(batch, strips - s0);
                forBands(n, rowBytes * stripRows, [&](size_t first, size_t end) {
                    std::vector<uint8_t> strip(rowBytes * stripRows);
                    for (size_t j = first; j < end; ++j) {
                        const size_t y0 = size_t(s0 + j) * stripRows, rows = std::min<size_t>(stripRows, h - y0);
                        for (size_t r = 0; r < rows; ++r) {
                            const float *f = from->floats.data() + (h - 1 - (y0 + r)) * w * 4;
                            uint8_t *q = strip.data() + r * rowBytes;
                            for (size_t x = 0; x < w; ++x, f += 4)
                                for (size_t k = 0; k < chans; ++k, q += sample) {
                                    const float v = associate && k < 3 ? f[k] * f[3] : f[k];
                                    if (half16) {
                                        const uint16_t bits = half(v).bits();
                                        memcpy(q, &bits, 2);
                                    } else {
                                        memcpy(q, &v, 4);
                                    }
                                }
                        }
                        failures[j].clear();
                        codeStrip(strip.data(), uint32_t(w), uint32_t(rows), uint16_t(sample * 8), uint16_t(chans),
                                  alpha, coded[j], failures[j]);
                    }
                });
                for (uint32_t j = 0; j < n; ++j) {
                    if (!failures[j].empty() ||
                        TIFFWriteRawStrip(t, s0 + j, coded[j].data(), tmsize_t(coded[j].size())) < 0) {
                        error = "TIFF: " + (!failures[j].empty() ? failures[j]
                                            : errors.empty() ? std::string("a strip cannot be written") : errors);
                        return false;
                    }
                }
            }
            if (!TIFFWriteDirectory(t) || !errors.empty()) {
                error = "TIFF: " + (errors.empty() ? std::string("the directory cannot be written") : errors);
                return false;
            }
        }
        if (direct) return true;
        return writeAll(fd, file.bytes.data(), file.bytes.size(), error);
    } catch (const std::bad_alloc &) {
        error = "not enough memory for a float TIFF of " + std::to_string(pic.width) + " x " +
                std::to_string(pic.height) + " pixels";
        return false;
    }
}

}  // namespace fbconv
