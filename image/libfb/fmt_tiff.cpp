// TIFF through libtiff.  Reads every compression scheme libtiff decodes,
// strips or tiles, interleaved or separate planes, 1- to 32-bit samples,
// grey, palette, RGB and RGBA, in the eight orientations (5 to 8 are not
// transposed, only flipped).  Writes LZW-compressed 8- and 16-bit files.
//
// libtiff always works through a descriptor this library controls: the one
// detection opened, or a close-on-exec duplicate of the caller's, so the
// caller's descriptor survives FBclose.  A descriptor that cannot seek is
// refused: TIFF needs random access.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include "formats.h"
#include "host.h"

namespace {

// The module name every MA_malloc and MA_free call passes.
constexpr const char *kSourceName = "ZeraDozirezi\\defn\\image\\libfb\\fmt_tiff";

// A libtiff row, or a row of blocks, beyond this is not a picture of at most
// 32767 x 32767 pixels with a plausible number of samples; refusing it keeps
// a few header bytes from asking for gigabytes.
constexpr uint64_t kMaxBufferBytes = uint64_t(1) << 30;
// Below that, the buffers together must be fillable from the file: no codec
// expands more than about this many times (deflate ~1000, LZW ~1400) ...
constexpr uint64_t kMaxExpansion = 4096;
// ... and a file of any size may have this much.
constexpr uint64_t kSmallFileBuffers = uint64_t(64) << 20;
constexpr uint32_t kNoBlockRow = UINT32_MAX;

struct TIFFinfo {
    int rowBufferKey;          // channels * width * bitsPerSample of rowBuffer; -1 none
    int orientationWarned;
    int bytesPerSample;        // bitsPerSample / 8 rounded up; -1 until known
    int split16;               // set by FBtiff16_set
    uint16_t bitsPerSample;
    uint16_t samplesPerPixel;
    uint16_t planarConfig;
    uint16_t orientation;
    uint16_t minSampleValue;
    uint16_t maxSampleValue;
    uint16_t photometric;
    uint16_t compression;
    uint16_t *colormap;        // red, green, blue blocks of mapEntries each
    uint32_t rowsPerStrip;
    unsigned char *rowBuffer;  // one libtiff row; separate planes one after the other

    // Beyond the shared layout: the reader's view of libtiff's rows.
    size_t planeBytes;         // bytes of one plane's row (the whole row when interleaved)
    int planes;                // 1, or samplesPerPixel for separate planes
    uint32_t mapEntries;       // colour map entries the file has
    unsigned char *sampleBuffer;  // interleaved 8- or 16-bit samples when rowBuffer is not
    // Rows that TIFFReadScanline cannot hand out one after another (tiles,
    // separate planes, bottom-up orientations: libtiff's codecs do not seek)
    // come from whole blocks, a row of tiles or one strip of every plane.
    unsigned char *blockBuffer;
    bool tiled;
    uint32_t blockWidth;       // columns of a block
    uint32_t blockLength;      // rows of a block
    size_t blockBytes;         // one block of one plane
    size_t blockRowBytes;      // one row of one block of one plane
    uint32_t blockRowStart;    // first image row in blockBuffer; kNoBlockRow none
};

void *maAlloc(size_t size, int line) { return MA_malloc(size, line, kSourceName, 1); }
void maFree(void *block, int line) {
    if (block) MA_free(block, line, kSourceName);
}

TIFFinfo *info(FBstate *st) { return static_cast<TIFFinfo *>(st->tiffInfo); }
TIFF *handle(FBstate *st) { return static_cast<TIFF *>(st->moduleData); }

TIFFinfo *newInfo() {
    auto *ti = static_cast<TIFFinfo *>(FBalloc(sizeof(TIFFinfo), "FBopen"));
    memset(ti, 0, sizeof *ti);
    ti->rowBufferKey = -1;
    ti->bytesPerSample = -1;
    ti->planes = 1;
    ti->blockRowStart = kNoBlockRow;
    return ti;
}

void freeInfo(TIFFinfo *ti) {
    if (!ti) return;
    maFree(ti->colormap, __LINE__);
    maFree(ti->rowBuffer, __LINE__);
    maFree(ti->sampleBuffer, __LINE__);
    maFree(ti->blockBuffer, __LINE__);
    free(ti);
}

struct InfoDeleter {
    void operator()(TIFFinfo *ti) const { freeInfo(ti); }
};
struct TiffDeleter {
    void operator()(TIFF *tif) const { TIFFClose(tif); }
};
using InfoPtr = std::unique_ptr<TIFFinfo, InfoDeleter>;
using TiffPtr = std::unique_ptr<TIFF, TiffDeleter>;

unsigned char *zeroed(size_t size, int line) {
    auto *p = static_cast<unsigned char *>(maAlloc(size, line));
    memset(p, 0, size);
    return p;
}

// ---- libtiff's reports ----

void tiffErrorHandler(const char *, const char *format, va_list ap) {
    char local[512];
    va_list again;
    va_copy(again, ap);
    int n = vsnprintf(local, sizeof local, format, ap);
    char *text = local;
    if (n >= int(sizeof local)) {
        text = static_cast<char *>(malloc(size_t(n) + 1));
        if (text) vsnprintf(text, size_t(n) + 1, format, again);
    }
    va_end(again);
    if (n < 0 || !text) return;
    fprintf(stderr, "%s\n", text);
    rptError("%s", text);
    rptError("\n");
    if (text != local) free(text);
}

// libtiff's process-wide handlers, set before this module's first libtiff call.
void installHandlers() {
    static bool installed = false;
    if (installed) return;
    TIFFSetErrorHandler(tiffErrorHandler);
    TIFFSetWarningHandler(nullptr);
    installed = true;
}

// A close-on-exec duplicate of a descriptor that can seek, for libtiff to own.
// On failure the error text is set and -1 returned.
int seekableDuplicate(FBstate *st, const char *pipeMessage) {
    if (lseek(st->fd, 0, SEEK_CUR) < 0) {
        if (errno == ESPIPE)
            FBerrorf(pipeMessage, st->fb->name);
        else
            FBerrorf("FBopen: (%s) File seek failed: %s.", st->fb->name, FBstrerror(errno));
        return -1;
    }
    int dup = fcntl(st->fd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) FBerrorf("FBopen: (%s) File seek failed: %s.", st->fb->name, FBstrerror(errno));
    return dup;
}

int tiffBitsPerChannel(FBstate *st) { return info(st)->bitsPerSample; }

int tiffClose(FBstate *st) {
    int ok = 1;
    st->ownsFd = 0;  // libtiff closes the descriptor it was given
    if (TIFF *tif = handle(st)) {
        // A full disk shows here, not in TIFFClose, which answers nothing.
        if (TIFFGetMode(tif) != O_RDONLY && !TIFFFlush(tif)) ok = 0;
        TIFFClose(tif);
        st->moduleData = nullptr;
    }
    freeInfo(info(st));
    st->tiffInfo = nullptr;
    return ok;
}

// ---- reading: fetching libtiff's rows ----

// Sample s of column c of the fetched row, for depths without a fast path.
uint32_t fetchSample(const TIFFinfo *ti, uint32_t c, int s) {
    const unsigned char *base = ti->rowBuffer;
    size_t i;
    if (ti->planes > 1) {
        base += size_t(s) * ti->planeBytes;
        i = c;
    } else {
        i = size_t(c) * ti->samplesPerPixel + size_t(s);
    }
    const int bits = ti->bitsPerSample;
    switch (bits) {
    case 8: return base[i];
    case 16: {
        uint16_t v;
        memcpy(&v, base + 2 * i, 2);
        return v;
    }
    case 32: {
        uint32_t v;
        memcpy(&v, base + 4 * i, 4);
        return v;
    }
    case 24: {  // libtiff hands these over as host-order triples
        const unsigned char *p = base + 3 * i;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16);
#else
        return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | uint32_t(p[2]);
#endif
    }
    default: {  // packed, most significant bit first
        const size_t bit = i * size_t(bits);
        const int need = int(bit & 7) + bits;
        const int nbytes = (need + 7) / 8;
        uint64_t acc = 0;
        for (int k = 0; k < nbytes; ++k) acc = (acc << 8) | base[(bit >> 3) + size_t(k)];
        acc >>= nbytes * 8 - need;
        return uint32_t(acc & ((uint64_t(1) << bits) - 1));
    }
    }
}

// Decodes the row of blocks that holds image row r.
bool loadBlockRow(TIFF *tif, TIFFinfo *ti, uint32_t r, uint32_t width) {
    const uint32_t start = r - r % ti->blockLength;
    if (ti->blockRowStart == start) return true;
    ti->blockRowStart = kNoBlockRow;
    const uint32_t across = (width + ti->blockWidth - 1) / ti->blockWidth;
    unsigned char *p = ti->blockBuffer;
    for (int s = 0; s < ti->planes; ++s) {
        for (uint32_t t = 0; t < across; ++t, p += ti->blockBytes) {
            tmsize_t got = ti->tiled ? TIFFReadTile(tif, p, t * ti->blockWidth, start, 0, uint16_t(s))
                                     : TIFFReadEncodedStrip(tif, TIFFComputeStrip(tif, start, uint16_t(s)),
                                                            p, tmsize_t(ti->blockBytes));
            if (got < 0) return false;
        }
    }
    ti->blockRowStart = start;
    return true;
}

// Puts libtiff's row r into rowBuffer (separate planes one after the other).
bool fetchRow(TIFF *tif, TIFFinfo *ti, uint32_t r, uint32_t width) {
    if (!ti->blockBuffer) return TIFFReadScanline(tif, ti->rowBuffer, r, 0) == 1;
    if (!loadBlockRow(tif, ti, r, width)) return false;
    const uint32_t across = (width + ti->blockWidth - 1) / ti->blockWidth;
    const size_t offset = size_t(r - ti->blockRowStart) * ti->blockRowBytes;
    const unsigned char *block = ti->blockBuffer;
    for (int s = 0; s < ti->planes; ++s) {
        unsigned char *out = ti->rowBuffer + size_t(s) * ti->planeBytes;
        size_t left = ti->planeBytes;
        for (uint32_t t = 0; t < across; ++t, block += ti->blockBytes) {
            size_t n = left < ti->blockRowBytes ? left : ti->blockRowBytes;
            memcpy(out, block + offset, n);
            out += n;
            left -= n;
        }
    }
    return true;
}

// ---- reading: samples to cells ----

template <typename T> inline uint8_t hi(T v) { return uint8_t(sizeof(T) == 1 ? v : v >> 8); }

// Samples per pixel as a constant where the loop can use one; 0: five or more.
template <typename T, bool Split, bool Reverse, int Spp>
void convertLoop(const T *samples, int spp, int width, unsigned char *out) {
    const int stride = Spp ? Spp : spp;
    constexpr int cell = Split ? 8 : 4;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    if constexpr (!Split && !Reverse && (Spp == 3 || Spp == 4)) {
        // One 32-bit store a cell: the loop the compiler turns into vector code.
        for (int k = 0; k < width; ++k) {
            const T *s = samples + size_t(k) * Spp;
            uint32_t a = Spp == 4 ? hi(s[3]) : 255u;
            uint32_t px = uint32_t(hi(s[0])) | uint32_t(hi(s[1])) << 8 | uint32_t(hi(s[2])) << 16 | a << 24;
            memcpy(out + 4 * size_t(k), &px, 4);
        }
        return;
    }
#endif
    for (int k = 0; k < width; ++k) {
        const int c = Reverse ? width - 1 - k : k;
        const T *s = samples + size_t(c) * size_t(stride);
        unsigned char *o = out + size_t(k) * cell;
        T v[4];
        if constexpr (Spp == 1) {
            v[3] = s[0];
        } else if constexpr (Spp == 2) {
            v[0] = v[1] = v[2] = s[0];
            v[3] = s[1];
        } else {
            v[0] = s[0];
            v[1] = s[1];
            v[2] = s[2];
            v[3] = Spp == 4 ? s[3] : T(~T(0));
        }
        // One sample per pixel holds a matte: bytes 0 to 2 stay the caller's.
        for (int b = Spp == 1 ? 3 : 0; b < 4; ++b) {
            if constexpr (Split) {
                o[b] = uint8_t(v[b]);
                o[4 + b] = uint8_t(v[b] >> 8);
            } else {
                o[b] = hi(v[b]);
            }
        }
    }
}

template <typename T, bool Split, bool Reverse>
void convertBySpp(const T *samples, int spp, int width, unsigned char *out) {
    switch (spp) {
    case 1: convertLoop<T, Split, Reverse, 1>(samples, spp, width, out); break;
    case 2: convertLoop<T, Split, Reverse, 2>(samples, spp, width, out); break;
    case 3: convertLoop<T, Split, Reverse, 3>(samples, spp, width, out); break;
    case 4: convertLoop<T, Split, Reverse, 4>(samples, spp, width, out); break;
    default: convertLoop<T, Split, Reverse, 0>(samples, spp, width, out); break;
    }
}

template <typename T, bool Split>
void convertSamples(const T *samples, int spp, int width, bool reverse, unsigned char *out) {
    if (sizeof(T) == 1 && spp == 4 && !reverse) {  // the layout of the cells already
        memcpy(out, samples, size_t(width) * 4);
        return;
    }
    if (reverse)
        convertBySpp<T, Split, true>(samples, spp, width, out);
    else
        convertBySpp<T, Split, false>(samples, spp, width, out);
}

void convertPalette(const TIFFinfo *ti, int width, bool reverse, unsigned char *out) {
    const uint16_t *red = ti->colormap;
    const uint16_t *green = red + ti->mapEntries;
    const uint16_t *blue = green + ti->mapEntries;
    for (int k = 0; k < width; ++k) {
        uint32_t index = fetchSample(ti, uint32_t(reverse ? width - 1 - k : k), 0);
        // Indices beyond the file's colour map take entry 0's colour.
        uint32_t e = index < ti->mapEntries ? index : 0;
        unsigned char *o = out + 4 * size_t(k);
        o[0] = uint8_t(red[e] >> 8);
        o[1] = uint8_t(green[e] >> 8);
        o[2] = uint8_t(blue[e] >> 8);
        o[3] = uint8_t(index);
    }
}

// Depths without a fast path become interleaved 8-bit samples, scaled to
// 0..255; grey below 8 bits is inverted when 0 means white.
void normaliseSamples(const TIFFinfo *ti, int width) {
    const int bits = ti->bitsPerSample;
    const int spp = ti->samplesPerPixel;
    const uint32_t top = (uint32_t(1) << (bits < 8 ? bits : 8)) - 1;
    const bool invert = bits < 8 && ti->photometric == PHOTOMETRIC_MINISWHITE;
    unsigned char *out = ti->sampleBuffer;
    for (int c = 0; c < width; ++c) {
        for (int s = 0; s < spp; ++s) {
            uint32_t v = fetchSample(ti, uint32_t(c), s);
            uint32_t b = bits < 8 ? v * 255 / top : v >> (bits - 8);
            *out++ = uint8_t(invert ? 255 - b : b);
        }
    }
}

template <typename T> void interleavePlanes(const TIFFinfo *ti, int width) {
    const int spp = ti->samplesPerPixel;
    T *out = reinterpret_cast<T *>(ti->sampleBuffer);
    for (int s = 0; s < spp; ++s) {
        const T *plane = reinterpret_cast<const T *>(ti->rowBuffer + size_t(s) * ti->planeBytes);
        for (int c = 0; c < width; ++c) out[size_t(c) * spp + size_t(s)] = plane[c];
    }
}

void convertRow(const TIFFinfo *ti, int width, bool reverse, unsigned char *out) {
    if (ti->colormap) {
        convertPalette(ti, width, reverse, out);
        return;
    }
    const int spp = ti->samplesPerPixel;
    const int bits = ti->bitsPerSample;
    if (bits == 16) {
        const unsigned char *src = ti->rowBuffer;
        if (ti->planes > 1) {
            interleavePlanes<uint16_t>(ti, width);
            src = ti->sampleBuffer;
        }
        const auto *samples = reinterpret_cast<const uint16_t *>(src);
        if (ti->split16)
            convertSamples<uint16_t, true>(samples, spp, width, reverse, out);
        else
            convertSamples<uint16_t, false>(samples, spp, width, reverse, out);
        return;
    }
    const unsigned char *src = ti->rowBuffer;
    if (bits != 8) {
        normaliseSamples(ti, width);
        src = ti->sampleBuffer;
    } else if (ti->planes > 1) {
        interleavePlanes<uint8_t>(ti, width);
        src = ti->sampleBuffer;
    }
    convertSamples<uint8_t, false>(src, spp, width, reverse, out);
}

// ---- reading: the slots ----

struct OrientationRule {
    bool bottomUp;
    bool rightToLeft;
    const char *warning;
};

OrientationRule orientationRule(uint16_t orientation) {
    switch (orientation) {
    case ORIENTATION_TOPRIGHT: return {false, true, nullptr};
    case ORIENTATION_BOTRIGHT: return {true, true, nullptr};
    case ORIENTATION_BOTLEFT: return {true, false, nullptr};
    case ORIENTATION_LEFTTOP: return {true, false, "LeftTop: This orientation not supported properly"};
    case ORIENTATION_RIGHTTOP: return {false, false, "RightTop: This orientation not supported properly"};
    case ORIENTATION_RIGHTBOT: return {false, true, "RightBottom: This orientation not supported properly"};
    case ORIENTATION_LEFTBOT: return {true, true, "LeftBottom: This orientation not supported properly"};
    default: return {false, false, nullptr};
    }
}

// One scanline, the top of the picture first.  A failed read changes
// nothing, so the next call tries the same row again.
int tiffReadScanline(FBstate *st, unsigned char *pixels) {
    FB *fb = st->fb;
    TIFFinfo *ti = info(st);
    if (st->atEnd && fb->row >= fb->height) {
        FBerrorf("FB: attempt to read past EOF on %s.\n", fb->name);
        return -1;
    }
    TIFF *tif = handle(st);
    if (!tif) return 0;
    const OrientationRule rule = orientationRule(ti->orientation);
    if (rule.warning && !ti->orientationWarned) {
        fputs(rule.warning, stdout);
        fflush(stdout);
        ti->orientationWarned = 1;
    }
    const int width = fb->width;
    const uint32_t r = uint32_t(rule.bottomUp ? fb->height - 1 - fb->row : fb->row);
    if (!fetchRow(tif, ti, r, uint32_t(width))) {
        FBerrorf("FB: read of runlength packet from %s failed.\n", fb->name);
        return 0;
    }
    convertRow(ti, width, rule.rightToLeft, pixels);
    ++fb->row;
    if (fb->row >= fb->height) st->atEnd = 1;
    return width;
}

// Whole picture: with the 16-bit split a pixel takes two cells, and the
// answer counts cells.
int tiffReadImage(FBstate *st, unsigned char *pixels) {
    TIFFinfo *ti = info(st);
    const int m = ti->split16 && ti->bitsPerSample == 16 && !ti->colormap ? 2 : 1;
    st->cellsPerPixel = m;
    return m * FBwholeImage(st, pixels, tiffReadScanline);
}

// a * b, or UINT64_MAX when that does not fit.
uint64_t timesOrMax(uint64_t a, uint64_t b) {
    uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

// What the reader's buffers may take together for this file.
uint64_t bufferLimit(TIFF *tif) {
    struct stat sb;
    if (fstat(TIFFFileno(tif), &sb) != 0 || !S_ISREG(sb.st_mode)) return kMaxBufferBytes;
    const uint64_t fillable = uint64_t(sb.st_size) * kMaxExpansion;
    return std::min(kMaxBufferBytes, std::max(kSmallFileBuffers, fillable));
}

// The buffers a reader needs, sized from libtiff's own row, strip and tile sizes.
bool setUpReadBuffers(TIFF *tif, TIFFinfo *ti, uint32_t width, uint32_t height, const char *name) {
    const uint64_t spp = ti->samplesPerPixel;
    const uint64_t bits = ti->bitsPerSample;
    const uint64_t perPlane = ti->planes > 1 ? 1 : spp;
    // What the conversion reads of a row; libtiff may want more (TIFFScanlineSize).
    uint64_t plane = (uint64_t(width) * perPlane * bits + 7) / 8;
    const uint64_t scan = TIFFScanlineSize64(tif);
    if (scan > plane) plane = scan;
    uint64_t blockBytes = 0, blockRowBytes = 0, across = 1;
    uint32_t bw = width, bl = 0;
    ti->tiled = TIFFIsTiled(tif);
    if (ti->tiled) {
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &bw);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &bl);
        blockBytes = TIFFTileSize64(tif);
        blockRowBytes = TIFFTileRowSize64(tif);
        // Tiles are spliced into rows by whole bytes.
        if (bw == 0 || bl == 0 || (uint64_t(bw) * perPlane * bits) % 8 != 0) blockBytes = 0;
        across = bw ? (uint64_t(width) + bw - 1) / bw : 0;
    } else if ((ti->planes > 1 || orientationRule(ti->orientation).bottomUp) && height > 0) {
        uint32_t rows = 0;
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows);
        bl = rows == 0 || rows > height ? height : rows;
        blockBytes = TIFFStripSize64(tif);
        blockRowBytes = scan;
    }
    if ((ti->tiled || bl) && (blockBytes == 0 || timesOrMax(blockRowBytes, bl) > blockBytes)) {
        FBerrorf("FBopen: (%s) TIFF blocks of %u x %u are not supported.", name, bw, bl);
        return false;
    }
    const uint64_t rowBytes = timesOrMax(plane, uint64_t(ti->planes));
    const uint64_t blockRow = timesOrMax(timesOrMax(blockBytes, across), uint64_t(ti->planes));
    const bool fastDepth = bits == 8 || bits == 16;
    const bool sampled = !ti->colormap && (!fastDepth || ti->planes > 1);
    const uint64_t sampleBytes = sampled ? uint64_t(width) * spp * (bits == 16 ? 2 : 1) : 0;
    // Each term at most 2^30 first, so the sum cannot wrap.
    if (plane == 0 || rowBytes > kMaxBufferBytes || blockRow > kMaxBufferBytes ||
        sampleBytes > kMaxBufferBytes || rowBytes + blockRow + sampleBytes > bufferLimit(tif)) {
        FBerrorf("FBopen: (%s) TIFF rows of %u pixels with %u samples of %u bits are too large.",
                 name, width, unsigned(spp), unsigned(bits));
        return false;
    }
    ti->planeBytes = size_t(plane);
    ti->rowBuffer = zeroed(size_t(rowBytes), __LINE__);
    ti->rowBufferKey = int(spp * width * bits);
    if (sampled) ti->sampleBuffer = zeroed(size_t(sampleBytes), __LINE__);
    if (blockRow) {
        ti->blockWidth = bw;
        ti->blockLength = bl;
        ti->blockBytes = size_t(blockBytes);
        ti->blockRowBytes = size_t(blockRowBytes);
        ti->blockBuffer = zeroed(size_t(blockRow), __LINE__);
    }
    return true;
}

// Copies the file's colour map; false when it has none.
bool copyColormap(TIFF *tif, TIFFinfo *ti) {
    uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
    if (ti->bitsPerSample > 16 || !TIFFGetField(tif, TIFFTAG_COLORMAP, &red, &green, &blue))
        return false;
    // MaxSampleValue may promise more entries than the 2^bits the file holds.
    uint32_t entries = uint32_t(ti->maxSampleValue) + 1;
    const uint32_t inFile = uint32_t(1) << ti->bitsPerSample;
    if (entries > inFile) entries = inFile;
    ti->mapEntries = entries;
    ti->colormap = static_cast<uint16_t *>(maAlloc(3 * size_t(entries) * sizeof(uint16_t), __LINE__));
    memcpy(ti->colormap, red, entries * sizeof(uint16_t));
    memcpy(ti->colormap + entries, green, entries * sizeof(uint16_t));
    memcpy(ti->colormap + 2 * size_t(entries), blue, entries * sizeof(uint16_t));
    return true;
}

// ---- writing ----

// 8 bits: cell i gives its bytes 0 to 2 (and 3); one channel takes byte 3.
void packRow8(const unsigned char *cells, int channels, int width, unsigned char *out) {
    switch (channels) {
    case 4: memcpy(out, cells, size_t(width) * 4); break;
    case 3:
        for (int i = 0; i < width; ++i) {
            out[3 * i] = cells[4 * i];
            out[3 * i + 1] = cells[4 * i + 1];
            out[3 * i + 2] = cells[4 * i + 2];
        }
        break;
    default:
        for (int i = 0; i < width; ++i) out[i] = cells[4 * i + 3];
        break;
    }
}

// 16 bits: pixel i comes from cells 2i (high bytes) and 2i + 1 (low bytes).
template <int Channels>
void packLoop16(const unsigned char *cells, int width, uint16_t *out) {
    constexpr int first = Channels == 1 ? 3 : 0;
    constexpr int n = Channels == 1 ? 1 : Channels;
    for (int i = 0; i < width; ++i) {
        const unsigned char *c = cells + 8 * size_t(i);
        for (int b = 0; b < n; ++b)
            out[size_t(i) * n + size_t(b)] = uint16_t((c[first + b] << 8) | c[4 + first + b]);
    }
}

void packRow16(const unsigned char *cells, int channels, int width, uint16_t *out) {
    switch (channels) {
    case 4: packLoop16<4>(cells, width, out); break;
    case 3: packLoop16<3>(cells, width, out); break;
    default: packLoop16<1>(cells, width, out); break;
    }
}

int tiffWriteScanline(FBstate *st, unsigned char *pixels) {
    FB *fb = st->fb;
    TIFFinfo *ti = info(st);
    TIFF *tif = handle(st);
    // The counter is 16 bits wide; past 32767 rows it would name row -32768.
    if (!tif || !ti->rowBuffer || fb->row < 0) return 0;
    if (ti->bitsPerSample == 16)
        packRow16(pixels, fb->channels, fb->width, reinterpret_cast<uint16_t *>(ti->rowBuffer));
    else
        packRow8(pixels, fb->channels, fb->width, ti->rowBuffer);
    if (TIFFWriteScanline(tif, ti->rowBuffer, uint32_t(fb->row), 0) != 1) return 0;
    ++fb->row;
    if (fb->row >= fb->height) st->atEnd = 1;
    return fb->width;
}

int tiffWriteImage(FBstate *st, unsigned char *pixels) {
    const int m = info(st)->bitsPerSample == 16 ? 2 : 1;
    st->cellsPerPixel = m;
    return m * FBwholeImage(st, pixels, tiffWriteScanline);
}

int tiffWriteHeader(FBstate *st) {
    FB *fb = st->fb;
    TIFFinfo *ti = info(st);
    TIFF *tif = handle(st);
    if ((fb->mode & 1) || !tif) return 0;
    if (fb->channels > 4) fb->channels = 4;
    if (fb->channels == 2) fb->channels = 3;
    st->writeScanline = fb->mode == FB_WRITE_SCANLINE ? tiffWriteScanline : tiffWriteImage;
    st->scanline = tiffWriteScanline;
    fb->row = 0;

    const int channels = fb->channels, width = fb->width;
    ti->samplesPerPixel = uint16_t(channels);
    ti->photometric = channels >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    ti->minSampleValue = 0;
    ti->maxSampleValue = uint16_t((1u << ti->bitsPerSample) - 1);
    ti->planarConfig = PLANARCONFIG_CONTIG;
    ti->orientation = ORIENTATION_TOPLEFT;
    ti->rowsPerStrip = uint32_t(8192 / (channels * width));
    if (ti->rowsPerStrip == 0) ti->rowsPerStrip = 1;
    ti->compression = COMPRESSION_LZW;
    ti->bytesPerSample = (ti->bitsPerSample + 7) / 8;

    bool ok = TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(fb->height)) &&
              TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(width)) &&
              TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, ti->bitsPerSample) &&
              TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, ti->samplesPerPixel) &&
              TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, ti->photometric) &&
              TIFFSetField(tif, TIFFTAG_MINSAMPLEVALUE, ti->minSampleValue) &&
              TIFFSetField(tif, TIFFTAG_MAXSAMPLEVALUE, ti->maxSampleValue) &&
              TIFFSetField(tif, TIFFTAG_PLANARCONFIG, ti->planarConfig) &&
              TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, ti->rowsPerStrip) &&
              TIFFSetField(tif, TIFFTAG_COMPRESSION, ti->compression);
    // Without it every other reader drops the fourth sample.
    if (ok && channels == 4) {
        const uint16_t alpha[1] = {EXTRASAMPLE_UNASSALPHA};
        ok = TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, alpha);
    }
    if (!ok) return 0;
    const size_t rowBytes = size_t(channels) * size_t(width) * size_t(ti->bytesPerSample);
    ti->rowBuffer = zeroed(rowBytes, __LINE__);
    ti->rowBufferKey = channels * width * ti->bitsPerSample;
    return 1;
}

}  // namespace

int tiffOpenRead(FBstate *st) {
    FB *fb = st->fb;
    installHandlers();
    InfoPtr ti(newInfo());

    if (lseek(st->fd, 0, SEEK_SET) < 0) {
        if (errno == ESPIPE)
            FBerrorf("FBopen: (%s) Can't read TIFF format from a pipe.", fb->name);
        else
            FBerrorf("FBopen: (%s) File seek failed: %s.", fb->name, FBstrerror(errno));
        if (st->ownsFd) close(st->fd);
        st->ownsFd = 0;
        st->fd = -1;
        return 0;
    }
    // The descriptor detection opened goes to libtiff as it is; a caller's
    // through a duplicate, so the caller keeps it.
    int fd = st->fd;
    if (!st->ownsFd) {
        fd = fcntl(st->fd, F_DUPFD_CLOEXEC, 0);
        if (fd < 0) {
            FBerrorf("FBopen: (%s) File seek failed: %s.", fb->name, FBstrerror(errno));
            return 0;
        }
    }
    // "m": no mapping, so a file cut short under us cannot raise SIGBUS.
    TiffPtr tif(TIFFFdOpen(fd, fb->name, "rm"));
    if (!tif) {
        // libtiff leaves the descriptor open after a failed open.
        if (!st->ownsFd) close(fd);
        FBerror("FBopen : Error");
        return 0;
    }
    st->ownsFd = 0;  // libtiff closes it now

    uint16_t bits = 1, spp = 1, orientation = 1, maxValue = 1, photometric = 0, planar = 1;
    uint16_t compression = COMPRESSION_NONE;
    uint32_t width = 0, height = 0;
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_ORIENTATION, &orientation);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_MAXSAMPLEVALUE, &maxValue);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_COMPRESSION, &compression);
    const bool hasPhotometric = TIFFGetField(tif.get(), TIFFTAG_PHOTOMETRIC, &photometric);

    // The handle's sizes are 16 bits wide: a larger picture would be read
    // as a wrong one.
    if (width == 0 || width > uint32_t(FB_MAX_DIM) || height > uint32_t(FB_MAX_DIM) || bits == 0 ||
        bits > 32 || spp == 0) {
        FBerrorf("FBopen: (%s) TIFF image of %u x %u pixels, %u samples of %u bits, is not supported.",
                 fb->name, width, height, unsigned(spp), unsigned(bits));
        return 0;
    }
    ti->bitsPerSample = bits;
    ti->samplesPerPixel = spp;
    ti->orientation = orientation;
    ti->maxSampleValue = maxValue;
    ti->photometric = photometric;
    ti->compression = compression;
    ti->planarConfig = planar;
    ti->planes = planar == PLANARCONFIG_SEPARATE && spp > 1 ? spp : 1;

    // libjpeg hands out YCbCr; libtiff converts it to RGB on request.
    if (compression == COMPRESSION_JPEG && hasPhotometric && photometric == PHOTOMETRIC_YCBCR)
        TIFFSetField(tif.get(), TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    if (hasPhotometric && photometric == PHOTOMETRIC_PALETTE) copyColormap(tif.get(), ti.get());

    ti->bytesPerSample = bits / 8 + (bits % 8 ? 1 : 0);
    if (ti->bytesPerSample > 1 && bits != 16) {
        printf("Data Format of %d bytes per pixel not supported properly", ti->bytesPerSample);
        fflush(stdout);
    }
    if (!setUpReadBuffers(tif.get(), ti.get(), width, height, fb->name)) return 0;

    if (spp == 1)
        fb->channels = ti->colormap ? 3 : 1;
    else
        fb->channels = spp == 4 ? 4 : 3;
    st->readScanline = fb->mode == FB_READ_SCANLINE ? tiffReadScanline : tiffReadImage;
    st->bitsPerChannel = tiffBitsPerChannel;
    st->closeImage = tiffClose;
    st->buffer = st->bufferPos = st->bufferEnd = nullptr;
    fb->width = int16_t(width);
    fb->height = int16_t(height);
    fb->row = 0;
    st->atEnd = height == 0;
    if (bits == 8) fb->type = FB_TYPE_TIFF;
    if (bits == 16) fb->type = FB_TYPE_TIFF16;
    st->moduleData = tif.release();
    st->tiffInfo = ti.release();
    return 1;
}

int tiffOpenWrite(FBstate *st, int bits) {
    FB *fb = st->fb;
    if (bits != 8 && bits != 16) {
        FBerror("bit depth error");
        return 0;
    }
    installHandlers();
    InfoPtr ti(newInfo());
    ti->bitsPerSample = uint16_t(bits);

    TIFF *tif = nullptr;
    if (st->fd < 0 && strcmp(fb->name, "stdout") != 0) {
        int fd = fbOpen(fb->name, O_RDWR | O_CREAT | O_TRUNC, 0666);
        if (fd < 0) {
            int err = errno;
            // What libtiff itself says when it cannot create a file.
            TIFFError("TIFFOpen", "%s: %s", fb->name, FBstrerror(err));
            FBerrorf("Can't open frame \"%s\" for writing. %s", fb->name, FBstrerror(err));
            return 0;
        }
        tif = TIFFFdOpen(fd, fb->name, "w");
        if (!tif) {
            close(fd);
            FBerrorf("Can't open frame \"%s\" for writing. %s", fb->name, FBstrerror(errno));
            return 0;
        }
        st->fd = fd;
        st->ownsFd = 1;
    } else {
        if (st->fd < 0) st->fd = 1;
        int fd = seekableDuplicate(st, "FBopen: (%s) Can't write TIFF format into a pipe.");
        if (fd < 0) return 0;
        tif = TIFFFdOpen(fd, fb->name, "w");
        if (!tif) {
            close(fd);
            FBerrorf("Can't open frame \"%s\" for writing. %s", fb->name, FBstrerror(errno));
            return 0;
        }
    }
    st->moduleData = tif;
    st->buffer = st->bufferPos = st->bufferEnd = nullptr;
    st->bitsPerChannel = tiffBitsPerChannel;
    st->writeHeader = tiffWriteHeader;
    st->closeImage = tiffClose;
    fb->type = bits == 8 ? FB_TYPE_TIFF : FB_TYPE_TIFF16;
    fb->width = fb->height = fb->row = -1;
    st->tiffInfo = ti.release();
    return 1;
}

extern "C" FB_API void FBtiff16_set(FB *fb, int on) {
    FBstate *st = FBlookup(fb);
    if (st && st->tiffInfo) info(st)->split16 = on;
}
