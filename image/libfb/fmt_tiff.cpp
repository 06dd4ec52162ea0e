// TIFF through libtiff.  Reads every compression scheme libtiff decodes,
// strips or tiles, interleaved or separate planes, 1- to 32-bit samples
// (unsigned, signed or floating point), grey, grey+alpha, palette (with or
// without alpha), RGB and RGBA, in the eight orientations (5 to 8 are not
// transposed, only flipped).  CMYK, CIE L*a*b*, YCbCr outside JPEG, LogLuv,
// LogL and old-style JPEG go through libtiff's own RGBA conversion and arrive
// as 8-bit RGBA.  Writes LZW-compressed 8- and 16-bit files.
//
// libtiff always works through a descriptor this library controls: the one
// detection opened, or a close-on-exec duplicate of the caller's, so the
// caller's descriptor survives FBclose.  A descriptor that cannot seek is
// refused: TIFF needs random access.
//
// Memory: every buffer a file asks for is sized when the first row needs it,
// and only when the strip or tile it holds can decode to that much from its
// own bytes in the file; those buffers (and the colour map) come from
// malloc, so a file can make an open or a read fail with a message but never
// end the host.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <vector>
#include <sys/stat.h>
#include <tiffio.h>
#include <unistd.h>

#include "formats.h"
#include "host.h"
#include "tiff_lzw.h"
#include "tiff_parallel.h"
#include "tiff_samples.h"

namespace {


// No single buffer beyond this: a libtiff row, a row of blocks or a block of
// RGBA pixels of a picture of at most 32767 x 32767 pixels that is larger
// than this is refused at open rather than attempted.
constexpr uint64_t kMaxBufferBytes = uint64_t(1) << 30;
constexpr uint32_t kNoBlockRow = UINT32_MAX;

// libtiff's RGBA conversion.  For ICC and ITU L*a*b* its CIE L*a*b* routine
// sits behind one that first re-codes their samples as CIE L*a*b*; for CMYK
// with alpha its ink routine, which drops the alpha, before one that adds it.
struct RgbaConverter {
    TIFFRGBAImage img;  // first: libtiff's routines get its address
    tileContigRoutine basePut;
    uint16_t photometric;
};

struct TIFFinfo {
    TIFF *tif;         // libtiff's handle; closed by tiffClose
    int rowBufferKey;  // channels * width * bitsPerSample of rowBuffer; -1 none
    int orientationWarned;
    int bytesPerSample;  // bitsPerSample / 8 rounded up; -1 until known
    int split16;         // set by FBtiff16_set
    uint16_t bitsPerSample;
    uint16_t samplesPerPixel;
    uint16_t planarConfig;
    uint16_t orientation;
    uint16_t minSampleValue;
    uint16_t maxSampleValue;
    uint16_t photometric;
    uint16_t compression;
    uint16_t *colormap;  // red, green, blue blocks of mapEntries each
    uint32_t rowsPerStrip;
    unsigned char *rowBuffer;  // one libtiff row; separate planes one after the other

    // The reader's view of libtiff's rows.  The
    // buffers come from malloc when the first row needs them.
    uint16_t sampleFormat;
    bool minIsWhite;              // grey whose 0 is white: sample 0 is inverted
    bool wide;                    // samples above 8 bits, delivered as 16-bit words
    bool fastDepth;               // 8- or 16-bit integers, converted straight from the row
    bool cmyk;                    // inks libtiff's conversion takes at 8 bits only: converted here
    int alphaSample;              // palette images: the sample holding alpha; -1 none
    size_t planeBytes;            // bytes of one plane's row (the whole row when interleaved)
    int planes;                   // 1, or samplesPerPixel for separate planes
    uint32_t mapEntries;          // colour map entries the file has
    size_t rowBytes;              // rowBuffer's size
    unsigned char *sampleBuffer;  // interleaved 8-bit or 16-bit samples when rowBuffer is not
    size_t sampleBytes;
    // Rows that TIFFReadScanline cannot hand out one after another (tiles,
    // separate planes, bottom-up orientations: libtiff's codecs do not seek)
    // come from whole blocks, a row of tiles or one strip of every plane.
    unsigned char *blockBuffer;
    bool useBlocks;
    bool tiled;
    uint32_t blockWidth;     // columns of a block
    uint32_t blockLength;    // rows of a block
    size_t blockBytes;       // one block of one plane
    size_t blockRowBytes;    // one row of one block of one plane
    uint32_t blockRowStart;  // first image row in blockBuffer or raster; kNoBlockRow none
    uint64_t fileSize;       // what the blocks' bytes can come from
    // Photometrics libtiff converts itself: its converter (a RgbaConverter),
    // and its RGBA pixels of one row of blocks in file order.
    TIFFRGBAImage *rgba;
    uint32_t *raster;

    // The writer codes a strip itself once its rows are in rowBuffer
    // (rowsPerStrip rows of fileRowBytes) and hands libtiff the codes.
    TiffLzw *lzw;
    unsigned char *coded;  // room for the worst case of one strip
    size_t fileRowBytes;
    uint32_t stripRows;  // rows of the current strip in rowBuffer, not yet written
    uint32_t strip;      // the strip those rows belong to
    uint32_t length;     // ImageLength as the file has it, grown by rows past the last
};


TIFFinfo *info(FBstate *st) { return static_cast<TIFFinfo *>(st->module); }
TIFF *handle(FBstate *st) { return info(st) ? info(st)->tif : nullptr; }

// What the sample conversion needs of the record.
TiffSamples samplesOf(const TIFFinfo *ti) {
    TiffSamples v;
    v.rowBuffer = ti->rowBuffer;
    v.sampleBuffer = ti->sampleBuffer;
    v.planeBytes = ti->planeBytes;
    v.planes = ti->planes;
    v.bitsPerSample = ti->bitsPerSample;
    v.samplesPerPixel = ti->samplesPerPixel;
    v.sampleFormat = ti->sampleFormat;
    v.minIsWhite = ti->minIsWhite;
    v.wide = ti->wide;
    v.fastDepth = ti->fastDepth;
    v.cmyk = ti->cmyk;
    v.split16 = ti->split16 != 0;
    v.alphaSample = ti->alphaSample;
    v.colormap = ti->colormap;
    v.mapEntries = ti->mapEntries;
    return v;
}

TIFFinfo *newInfo() {
    auto *ti = static_cast<TIFFinfo *>(FBalloc(sizeof(TIFFinfo), "FBopen"));
    memset(ti, 0, sizeof *ti);
    ti->rowBufferKey = -1;
    ti->bytesPerSample = -1;
    ti->planes = 1;
    ti->alphaSample = -1;
    ti->blockRowStart = kNoBlockRow;
    return ti;
}

// libtiff's converter refers to its handle: it ends before TIFFClose.
void endRgba(TIFFinfo *ti) {
    if (!ti || !ti->rgba) return;
    TIFFRGBAImageEnd(ti->rgba);
    free(ti->rgba);
    ti->rgba = nullptr;
}

void freeInfo(TIFFinfo *ti) {
    if (!ti) return;
    endRgba(ti);
    free(ti->colormap);
    free(ti->rowBuffer);
    free(ti->sampleBuffer);
    free(ti->blockBuffer);
    free(ti->raster);
    delete ti->lzw;
    free(ti->coded);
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

// A buffer whose size a file chose: null, with a message, when the host
// cannot give it.
template <typename T = unsigned char> T *fileBuffer(uint64_t size, const char *name) {
    void *p = size <= kMaxBufferBytes ? calloc(size ? size_t(size) : 1, 1) : nullptr;
    if (!p)
        FBerrorf("FB: (%s) Can't allocate %llu bytes for TIFF rows.\n", name,
                 static_cast<unsigned long long>(size));
    return static_cast<T *>(p);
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

// libtiff's process-wide handlers, set before this module's first libtiff
// call; its warnings are dropped, so nothing of libtiff reaches standard output.
void installHandlers() {
    static const bool installed = [] {  // once, whichever thread opens first
        TIFFSetErrorHandler(tiffErrorHandler);
        TIFFSetWarningHandler(nullptr);
        return true;
    }();
    (void)installed;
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

// Codes the rows of the current strip and writes them; false on failure,
// the error text left as libtiff set it.
bool writeStrip(TIFFinfo *ti) {
    const size_t n =
        ti->lzw->code(ti->rowBuffer, size_t(ti->stripRows) * ti->fileRowBytes, ti->coded);
    ti->stripRows = 0;
    return TIFFWriteRawStrip(ti->tif, ti->strip, ti->coded, tmsize_t(n)) >= 0;
}

int tiffClose(FBstate *st) {
    int ok = 1;
    st->ownsFd = 0;  // libtiff closes the descriptor it was given
    endRgba(info(st));
    if (TIFF *tif = handle(st)) {
        // The last strip, short of rows, goes out here as libtiff's own
        // scanline writer sends it: rows past the picture's end may still
        // have joined it.
        TIFFinfo *ti = info(st);
        if (ti->stripRows && !writeStrip(ti)) ok = 0;
        // A full disk shows here, not in TIFFClose, which answers nothing.
        if (TIFFGetMode(tif) != O_RDONLY && !TIFFFlush(tif)) ok = 0;
        TIFFClose(tif);
        info(st)->tif = nullptr;
    }
    freeInfo(info(st));
    st->module = nullptr;
    return ok;
}

// a * b, or UINT64_MAX when that does not fit.
uint64_t timesOrMax(uint64_t a, uint64_t b) {
    uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

// ---- reading: what a block can hold ----

// The most bytes a codec can make of one byte of its input.
uint64_t maxExpansion(uint16_t compression, uint64_t rowBytes) {
    switch (compression) {
    case COMPRESSION_NONE: return 1;
    case COMPRESSION_PACKBITS: return 64;  // two bytes repeat one byte 128 times
    case COMPRESSION_LZW: return 4096;     // a code of 9 bits or more names at most ~3840 bytes
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_DEFLATE: return 1032;  // zlib's own limit
    case COMPRESSION_CCITTRLE:
    case COMPRESSION_CCITTRLEW:
    case COMPRESSION_CCITTFAX3:
    case COMPRESSION_CCITTFAX4:
        return 8 * std::max<uint64_t>(rowBytes, 1);  // a bilevel row can be one bit
    case COMPRESSION_JPEG:
    case COMPRESSION_OJPEG: return 4096;  // Huffman-coded blocks of one colour: a few bits each
    default: return 32768;
    }
}

// What block b (strip or tile) can decode to: its bytes, as far as the file
// holds them, times its codec's largest expansion.
uint64_t blockCapacity(TIFF *tif, const TIFFinfo *ti, uint32_t b) {
    const uint64_t expansion = maxExpansion(ti->compression, uint64_t(TIFFScanlineSize64(tif)));
    // Old-style JPEG may keep its stream apart from the blocks' byte counts.
    if (ti->compression == COMPRESSION_OJPEG) return timesOrMax(ti->fileSize, expansion);
    uint64_t count = TIFFGetStrileByteCount(tif, b);
    const uint64_t offset = TIFFGetStrileOffset(tif, b);
    const uint64_t inFile = offset < ti->fileSize ? ti->fileSize - offset : 0;
    return timesOrMax(std::min(count, inFile), expansion);
}

// Whether block b can decode to the samples asked of it: its own rows and,
// for strips, the whole strip libtiff sizes its decoding buffers for.  If
// not, the error text says so.
bool blockFits(TIFF *tif, const TIFFinfo *ti, uint32_t b, uint32_t height, const char *name) {
    const uint64_t capacity = blockCapacity(tif, ti, b);
    uint64_t need;
    if (ti->tiled) {
        need = uint64_t(TIFFTileSize64(tif));
    } else {
        const uint32_t perPlane = TIFFNumberOfStrips(tif) / uint32_t(std::max(ti->planes, 1));
        const uint32_t first = perPlane ? b - b % perPlane : b;
        const uint64_t rps = std::max<uint64_t>(ti->rowsPerStrip, 1);
        const uint64_t start = uint64_t(b - first) * rps;
        const uint64_t rows = start < height ? std::min<uint64_t>(rps, height - start) : 0;
        need = uint64_t(TIFFVStripSize64(tif, uint32_t(rows)));
        // A plane's last strip may be short; its first must hold a whole one.
        const uint64_t full = uint64_t(TIFFStripSize64(tif));
        if (full > need && blockCapacity(tif, ti, first) < full) need = full;
    }
    if (need <= capacity) return true;
    FBerrorf("FB: (%s) TIFF %s %u can hold %llu bytes of samples, not %llu.\n", name,
             ti->tiled ? "tile" : "strip", b, static_cast<unsigned long long>(capacity),
             static_cast<unsigned long long>(need));
    return false;
}

// ---- reading: fetching libtiff's rows ----

// Allocates the row buffers on the first row, once block b shows that its
// data can fill them.  -1: refused, with a message.
int ensureRowBuffers(TIFF *tif, TIFFinfo *ti, uint32_t b, const char *name) {
    if (ti->rowBuffer && (ti->sampleBuffer || !ti->sampleBytes)) return 1;
    if (!ti->rowBuffer && !ti->useBlocks) {
        const uint64_t capacity = blockCapacity(tif, ti, b);
        if (uint64_t(ti->rowBytes) > capacity) {
            FBerrorf("FB: (%s) TIFF strip %u can hold %llu bytes of samples, not %llu.\n", name, b,
                     static_cast<unsigned long long>(capacity),
                     static_cast<unsigned long long>(ti->rowBytes));
            return -1;
        }
    }
    if (!ti->rowBuffer && !(ti->rowBuffer = fileBuffer(ti->rowBytes, name))) return -1;
    ti->rowBufferKey = int(std::min<uint64_t>(INT_MAX, ti->rowBytes));
    if (ti->sampleBytes && !(ti->sampleBuffer = fileBuffer(ti->sampleBytes, name))) return -1;
    return 1;
}

// The blocks across one row of blocks of plane s, and block t of them.
uint32_t blocksAcross(const TIFFinfo *ti, uint32_t width) {
    return ti->tiled ? (width + ti->blockWidth - 1) / ti->blockWidth : 1;
}
uint32_t blockIndex(TIFF *tif, const TIFFinfo *ti, uint32_t t, uint32_t start, int s) {
    return ti->tiled ? TIFFComputeTile(tif, t * ti->blockWidth, start, 0, uint16_t(s))
                     : TIFFComputeStrip(tif, start, uint16_t(s));
}

// Decodes the row of blocks that holds image row r.  1 done, 0 libtiff
// could not read it, -1 refused with a message.
int loadBlockRow(TIFF *tif, TIFFinfo *ti, uint32_t r, uint32_t width, uint32_t height,
                 const char *name) {
    const uint32_t start = r - r % ti->blockLength;
    if (ti->blockRowStart == start) return 1;
    ti->blockRowStart = kNoBlockRow;
    const uint32_t across = blocksAcross(ti, width);
    if (!ti->blockBuffer) {
        for (int s = 0; s < ti->planes; ++s)
            for (uint32_t t = 0; t < across; ++t)
                if (!blockFits(tif, ti, blockIndex(tif, ti, t, start, s), height, name)) return -1;
        const uint64_t total = timesOrMax(timesOrMax(ti->blockBytes, across), uint64_t(ti->planes));
        if (ensureRowBuffers(tif, ti, 0, name) < 0) return -1;
        if (!(ti->blockBuffer = fileBuffer(total, name))) return -1;
    }
    unsigned char *p = ti->blockBuffer;
    for (int s = 0; s < ti->planes; ++s) {
        for (uint32_t t = 0; t < across; ++t, p += ti->blockBytes) {
            tmsize_t got =
                ti->tiled ? TIFFReadTile(tif, p, t * ti->blockWidth, start, 0, uint16_t(s))
                          : TIFFReadEncodedStrip(tif, TIFFComputeStrip(tif, start, uint16_t(s)), p,
                                                 tmsize_t(ti->blockBytes));
            if (got < 0) return 0;
        }
    }
    ti->blockRowStart = start;
    return 1;
}

// Puts libtiff's row r into rowBuffer (separate planes one after the other).
// 1 done, 0 libtiff could not read it, -1 refused with a message.
int fetchRow(TIFF *tif, TIFFinfo *ti, uint32_t r, uint32_t width, uint32_t height,
             const char *name) {
    if (!ti->useBlocks) {
        if (ensureRowBuffers(tif, ti, TIFFComputeStrip(tif, r, 0), name) < 0) return -1;
        return TIFFReadScanline(tif, ti->rowBuffer, r, 0) == 1;
    }
    int loaded = loadBlockRow(tif, ti, r, width, height, name);
    if (loaded <= 0) return loaded;
    const uint32_t across = blocksAcross(ti, width);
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
    return 1;
}

// libtiff's RGBA pixels of the row of blocks that holds image row r, in the
// file's own row and column order.  1 done, 0 not read, -1 refused.
int loadRaster(TIFF *tif, TIFFinfo *ti, uint32_t r, uint32_t width, uint32_t height,
               const char *name) {
    const uint32_t start = r - r % ti->blockLength;
    if (ti->blockRowStart == start) return 1;
    ti->blockRowStart = kNoBlockRow;
    const uint32_t across = blocksAcross(ti, width);
    // libtiff sizes its own decoding buffer for every load.
    for (int s = 0; s < ti->planes; ++s)
        for (uint32_t t = 0; t < across; ++t)
            if (!blockFits(tif, ti, blockIndex(tif, ti, t, start, s), height, name)) return -1;
    if (!ti->raster) {
        ti->raster = fileBuffer<uint32_t>(timesOrMax(uint64_t(width) * ti->blockLength, 4), name);
        if (!ti->raster) return -1;
    }
    ti->rgba->row_offset = int(start);
    ti->rgba->col_offset = 0;
    if (!TIFFRGBAImageGet(ti->rgba, ti->raster, width, std::min(ti->blockLength, height - start)))
        return 0;
    ti->blockRowStart = start;
    return 1;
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
    case ORIENTATION_LEFTTOP:
        return {true, false, "LeftTop: This orientation not supported properly"};
    case ORIENTATION_RIGHTTOP:
        return {false, false, "RightTop: This orientation not supported properly"};
    case ORIENTATION_RIGHTBOT:
        return {false, true, "RightBottom: This orientation not supported properly"};
    case ORIENTATION_LEFTBOT:
        return {true, true, "LeftBottom: This orientation not supported properly"};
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
        rptWarning("%s", rule.warning);
        ti->orientationWarned = 1;
    }
    const int width = fb->width;
    const uint32_t height = uint32_t(fb->height);
    const uint32_t r = uint32_t(rule.bottomUp ? fb->height - 1 - fb->row : fb->row);
    const int got = ti->rgba ? loadRaster(tif, ti, r, uint32_t(width), height, fb->name)
                             : fetchRow(tif, ti, r, uint32_t(width), height, fb->name);
    if (got <= 0) {
        if (got == 0) FBerrorf("FB: read of runlength packet from %s failed.\n", fb->name);
        return 0;
    }
    if (ti->rgba)
        tiffConvertRaster(ti->raster + size_t(r - ti->blockRowStart) * size_t(width), width,
                          rule.rightToLeft, pixels);
    else
        tiffConvertRow(samplesOf(ti), width, rule.rightToLeft, pixels);
    ++fb->row;
    if (fb->row >= fb->height) st->atEnd = 1;
    return width;
}

// A worker's view of the reader: the file's layout shared, buffers its own,
// rows taken from whole blocks so that any strip can be decoded first.
struct WorkerInfo {
    TIFFinfo ti;
    WorkerInfo(const TIFFinfo &shared, uint32_t width, TIFF *tif) : ti(shared) {
        ti.tif = nullptr;  // each worker reads through a handle of its own
        ti.rowBuffer = ti.sampleBuffer = ti.blockBuffer = nullptr;
        ti.raster = nullptr;
        ti.rgba = nullptr;
        ti.blockRowStart = kNoBlockRow;
        if (!ti.useBlocks) {
            ti.useBlocks = true;
            ti.blockWidth = width;
            ti.blockLength = ti.rowsPerStrip;
            ti.blockBytes = size_t(TIFFStripSize64(tif));
            ti.blockRowBytes = size_t(TIFFScanlineSize64(tif));
        }
    }
    ~WorkerInfo() {
        free(ti.rowBuffer);
        free(ti.sampleBuffer);
        free(ti.blockBuffer);
    }
    WorkerInfo(const WorkerInfo &) = delete;
    WorkerInfo &operator=(const WorkerInfo &) = delete;
};

// Decodes the picture's rows of blocks on several threads, in the order the
// scanlines go, straight into the caller's buffer; answers the scanlines
// done, all of them before the first block that failed.
int readRowsParallel(FBstate *st, unsigned char *pixels, int threads) {
    FB *fb = st->fb;
    TIFFinfo *ti = info(st);
    TIFF *tif = handle(st);
    const uint32_t width = uint32_t(fb->width), height = uint32_t(fb->height);
    const uint32_t rows = std::max<uint32_t>(ti->useBlocks ? ti->blockLength : ti->rowsPerStrip, 1);
    const uint32_t units = (height + rows - 1) / rows;
    // Positional reads want a regular file; one row of blocks is no work to share.
    if (units < 2 || ti->fileSize == UINT64_MAX) return 0;
    const OrientationRule rule = orientationRule(ti->orientation);
    const size_t rowBytes = size_t(width) * 4 * size_t(st->cellsPerPixel);
    std::vector<std::unique_ptr<WorkerInfo>> workers;
    try {
        for (int w = 0; w < std::min<int>(threads, int(units)); ++w)
            workers.push_back(std::make_unique<WorkerInfo>(*ti, width, tif));
    } catch (...) {
        return 0;
    }
    const bool ycbcrJpeg =
        ti->compression == COMPRESSION_JPEG && ti->photometric == PHOTOMETRIC_YCBCR;
    // The callables are built before any worker starts: a failure there
    // leaves the whole picture to the serial reader.
    uint32_t done = 0;
    try {
        done = tpReadUnits(
            TIFFFileno(tif), fb->name, units, int(workers.size()),
            [&](TIFF *t) {
                if (ycbcrJpeg) TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
            },
            [&](TIFF *t, int w, uint32_t unit) {
                TIFFinfo *wi = &workers[size_t(w)]->ti;
                const uint32_t block = rule.bottomUp ? units - 1 - unit : unit;
                const uint32_t first = block * rows, last = std::min(height, first + rows);
                for (uint32_t r = first; r < last; ++r) {
                    if (fetchRow(t, wi, r, width, height, fb->name) <= 0) return false;
                    const uint32_t k = rule.bottomUp ? height - 1 - r : r;
                    tiffConvertRow(samplesOf(wi), int(width), rule.rightToLeft,
                                   pixels + size_t(height - 1 - k) * rowBytes);
                }
                return true;
            });
    } catch (...) {
        done = 0;
    }
    if (done >= units) return int(height);
    return int(rule.bottomUp ? height - std::min(height, (units - done) * rows) : done * rows);
}

// Whole picture: with the 16-bit split a pixel takes two cells, and the
// answer counts cells.  With threads the rows of blocks are decoded side by
// side; from a block that fails on, the serial reader goes on, so answers
// and messages are the serial reader's own.
int tiffReadImage(FBstate *st, unsigned char *pixels) {
    TIFFinfo *ti = info(st);
    FB *fb = st->fb;
    const int m = ti->split16 && ti->wide && !ti->colormap && !ti->rgba ? 2 : 1;
    st->cellsPerPixel = m;
    const int threads = tpThreads();
    if (threads < 2 || ti->rgba || fb->row != 0 || st->atEnd || fb->width <= 0 || fb->height <= 0)
        return m * FBwholeImage(st, pixels, tiffReadScanline);
    const OrientationRule rule = orientationRule(ti->orientation);
    if (rule.warning && !ti->orientationWarned) {
        rptWarning("%s", rule.warning);
        ti->orientationWarned = 1;
    }
    int done = readRowsParallel(st, pixels, threads);
    if (done >= fb->height) {
        fb->row = fb->height;
        st->atEnd = 1;
        return m * done * fb->width;
    }
    // The serial reader sizes and checks its buffers at the first scanline:
    // so does this one before it goes on, and fails there as that one would.
    if (done > 0) {
        const uint32_t first = rule.bottomUp ? uint32_t(fb->height - 1) : 0;
        const int got =
            fetchRow(handle(st), ti, first, uint32_t(fb->width), uint32_t(fb->height), fb->name);
        if (got <= 0) {
            if (got == 0) FBerrorf("FB: read of runlength packet from %s failed.\n", fb->name);
            return 0;
        }
    }
    fb->row = int16_t(done);
    const ptrdiff_t rowBytes = ptrdiff_t(fb->width) * 4 * m;
    long total = long(done) * fb->width;
    for (unsigned char *p = pixels + (fb->height - 1 - done) * rowBytes;; p -= rowBytes) {
        const int n = tiffReadScanline(st, p);
        total += n;
        if (n != fb->width || p == pixels) break;
    }
    return m * int(total);
}

// What the reader will need, from libtiff's own row, strip and tile sizes;
// nothing is allocated yet.  Refuses layouts it cannot splice and rows
// beyond any picture this library can hold.
bool planReadBuffers(TIFF *tif, TIFFinfo *ti, uint32_t width, uint32_t height, const char *name) {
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
    uint32_t rows = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows);
    ti->rowsPerStrip = rows == 0 || rows > height ? height : rows;
    if (ti->tiled) {
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &bw);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &bl);
        blockBytes = TIFFTileSize64(tif);
        blockRowBytes = TIFFTileRowSize64(tif);
        // Tiles are spliced into rows by whole bytes.
        if (bw == 0 || bl == 0 || (uint64_t(bw) * perPlane * bits) % 8 != 0) blockBytes = 0;
        across = bw ? (uint64_t(width) + bw - 1) / bw : 0;
    } else if ((ti->planes > 1 || orientationRule(ti->orientation).bottomUp) && height > 0) {
        bl = ti->rowsPerStrip;
        blockBytes = TIFFStripSize64(tif);
        blockRowBytes = scan;
    }
    if ((ti->tiled || bl) && (blockBytes == 0 || timesOrMax(blockRowBytes, bl) > blockBytes)) {
        FBerrorf("FBopen: (%s) TIFF blocks of %u x %u are not supported.", name, bw, bl);
        return false;
    }
    const uint64_t rowBytes = timesOrMax(plane, uint64_t(ti->planes));
    const uint64_t blockRow = timesOrMax(timesOrMax(blockBytes, across), uint64_t(ti->planes));
    const bool sampled = !ti->colormap && (!ti->fastDepth || ti->planes > 1);
    const uint64_t sampleBytes = sampled ? uint64_t(width) * spp * (ti->wide ? 2 : 1) : 0;
    if (plane == 0 || rowBytes > kMaxBufferBytes || blockRow > kMaxBufferBytes ||
        sampleBytes > kMaxBufferBytes) {
        FBerrorf("FBopen: (%s) TIFF rows of %u pixels with %u samples of %u bits are too large.",
                 name, width, unsigned(spp), unsigned(bits));
        return false;
    }
    ti->planeBytes = size_t(plane);
    ti->rowBytes = size_t(rowBytes);
    ti->sampleBytes = size_t(sampleBytes);
    if (blockRow) {
        ti->useBlocks = true;
        ti->blockWidth = bw;
        ti->blockLength = bl;
        ti->blockBytes = size_t(blockBytes);
        ti->blockRowBytes = size_t(blockRowBytes);
    }
    return true;
}

// ---- what FBgetImageInfo reports ----

// How ExtraSamples describes sample s: FB_ALPHA_*, unspecified without the tag.
int alphaKind(TIFF *tif, uint16_t spp, int s) {
    uint16_t extras = 0, *kinds = nullptr;
    if (!TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extras, &kinds) || !kinds)
        return FB_ALPHA_UNSPECIFIED;
    const int k = s - (int(spp) - int(extras));
    if (k < 0 || k >= int(extras)) return FB_ALPHA_UNSPECIFIED;
    switch (kinds[k]) {
    case EXTRASAMPLE_ASSOCALPHA: return FB_ALPHA_ASSOCIATED;
    case EXTRASAMPLE_UNASSALPHA: return FB_ALPHA_UNASSOCIATED;
    default: return FB_ALPHA_UNSPECIFIED;
    }
}

// The first sample past the colour that ExtraSamples calls alpha, or -1.
int namedAlpha(TIFF *tif, uint16_t spp) {
    uint16_t extras = 0, *kinds = nullptr;
    if (!TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extras, &kinds) || !kinds || extras > spp)
        return -1;
    for (int k = 0; k < int(extras); ++k)
        if (kinds[k] == EXTRASAMPLE_ASSOCALPHA || kinds[k] == EXTRASAMPLE_UNASSALPHA)
            return int(spp) - int(extras) + k;
    return -1;
}

// What the reader delivers, once the open has set the record up.
FBimageInfo tiffFacts(TIFF *tif, const TIFFinfo *ti, uint16_t fileBits, int channels) {
    const uint16_t spp = ti->samplesPerPixel;
    int cells, alphaSample = -1;
    if (ti->rgba || ti->cmyk || ti->colormap || spp >= 5) {
        // The record's alpha sample is the one delivered.
        alphaSample = channels == 4 ? ti->alphaSample : -1;
        cells = alphaSample >= 0 ? FB_CELLS_RGBA : FB_CELLS_RGB;
    } else if (spp == 1) {
        cells = FB_CELLS_MATTE;
    } else if (spp == 2) {
        cells = FB_CELLS_GREY_ALPHA;
        alphaSample = 1;
    } else if (spp == 3) {
        cells = FB_CELLS_RGB;
    } else {
        cells = FB_CELLS_RGBA;
        alphaSample = 3;
    }
    const int alpha = alphaSample < 0 ? FB_ALPHA_NONE : alphaKind(tif, spp, alphaSample);
    FBimageInfo f = fbFacts(cells, spp, alphaSample, alpha, fileBits, int(spp) * fileBits);
    f.wideBits = ti->wide && !ti->colormap && !ti->rgba ? 16 : 8;
    f.orientation = ti->orientation >= 1 && ti->orientation <= 8 ? ti->orientation : 1;
    f.colormapped = ti->colormap ? 1 : 0;
    return f;
}

// Photometrics and codecs this module leaves to libtiff's RGBA conversion.
bool needsRgba(uint16_t photometric, bool hasPhotometric, uint16_t compression) {
    if (compression == COMPRESSION_OJPEG) return true;
    if (!hasPhotometric) return false;
    switch (photometric) {
    case PHOTOMETRIC_SEPARATED:
    case PHOTOMETRIC_CIELAB:
    case PHOTOMETRIC_ICCLAB:
    case PHOTOMETRIC_ITULAB:
    case PHOTOMETRIC_LOGL:
    case PHOTOMETRIC_LOGLUV: return true;
    case PHOTOMETRIC_YCBCR: return compression != COMPRESSION_JPEG;
    default: return false;
    }
}

// a* and b* of ICC L*a*b* (offset by half the range) and ITU L*a*b* (scaled
// over -85..85 and -75..125, the default ranges) as CIE L*a*b* codes them
// (signed; 16 bits: 256 to one unit).  L* is coded alike in all three.
int32_t cieLabCode(uint16_t photometric, uint32_t v, bool sixteen, int s) {
    if (photometric == PHOTOMETRIC_ICCLAB) return sixteen ? int32_t(v) - 32768 : int32_t(v) - 128;
    const double top = sixteen ? 65535.0 : 255.0, unit = sixteen ? 256.0 : 1.0;
    const double value = s == 1 ? -85.0 + v * 170.0 / top : -75.0 + v * 200.0 / top;
    return int32_t(std::lround(value * unit));
}

void labToCielab(TIFFRGBAImage *img, uint32_t *raster, uint32_t x, uint32_t y, uint32_t w,
                 uint32_t h, int32_t fromskew, int32_t toskew, unsigned char *pp) {
    auto *conv = reinterpret_cast<RgbaConverter *>(img);
    const size_t spp = img->samplesperpixel;
    const size_t rowSamples = (size_t(w) + size_t(std::max(fromskew, 0))) * spp;
    const bool sixteen = img->bitspersample == 16;
    for (uint32_t row = 0; row < h; ++row) {
        for (uint32_t c = 0; c < w; ++c) {
            for (int s = 1; s <= 2; ++s) {
                const size_t i = size_t(row) * rowSamples + size_t(c) * spp + size_t(s);
                if (sixteen) {
                    uint16_t v;
                    memcpy(&v, pp + 2 * i, 2);
                    v = uint16_t(int16_t(cieLabCode(conv->photometric, v, true, s)));
                    memcpy(pp + 2 * i, &v, 2);
                } else {
                    pp[i] = uint8_t(int8_t(cieLabCode(conv->photometric, pp[i], false, s)));
                }
            }
        }
    }
    conv->basePut(img, raster, x, y, w, h, fromskew, toskew, pp);
}

void cmykWithAlpha(TIFFRGBAImage *img, uint32_t *raster, uint32_t x, uint32_t y, uint32_t w,
                   uint32_t h, int32_t fromskew, int32_t toskew, unsigned char *pp) {
    auto *conv = reinterpret_cast<RgbaConverter *>(img);
    conv->basePut(img, raster, x, y, w, h, fromskew, toskew, pp);
    const size_t spp = img->samplesperpixel;
    for (uint32_t row = 0; row < h; ++row) {
        uint32_t *out = raster + ptrdiff_t(row) * (ptrdiff_t(w) + toskew);
        const unsigned char *in =
            pp + size_t(row) * (size_t(w) + size_t(std::max(fromskew, 0))) * spp;
        for (uint32_t c = 0; c < w; ++c)
            out[c] = (out[c] & 0x00FFFFFFu) | uint32_t(in[c * spp + 4]) << 24;
    }
}

// Sets up libtiff's RGBA conversion, rows and columns in the file's order so
// that the orientation rule applies as for every other image.
bool setUpRgba(TIFF *tif, TIFFinfo *ti, uint32_t width, uint32_t height, const char *name) {
    char message[1024] = "";
    auto *conv = static_cast<RgbaConverter *>(calloc(1, sizeof(RgbaConverter)));
    if (!conv) {
        FBerrorf("FBopen: (%s) Can't allocate %zu bytes.", name, sizeof(RgbaConverter));
        return false;
    }
    TIFFRGBAImage *img = &conv->img;
    // ICC and ITU L*a*b* differ from CIE L*a*b* only in how a* and b* are coded.
    const bool otherLab =
        ti->photometric == PHOTOMETRIC_ICCLAB || ti->photometric == PHOTOMETRIC_ITULAB;
    if (otherLab) TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_CIELAB);
    if (!TIFFRGBAImageOK(tif, message) || !TIFFRGBAImageBegin(img, tif, 1, message)) {
        free(conv);
        if (otherLab) TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, ti->photometric);
        FBerrorf("FBopen: (%s) %s.", name, message);
        return false;
    }
    img->req_orientation = img->orientation;  // no flips: the rule below does them
    if (otherLab && img->isContig && img->put.contig) {
        conv->basePut = img->put.contig;
        conv->photometric = ti->photometric;
        img->put.contig = labToCielab;
    }
    // libtiff's flag says alpha where it only means a fourth plane (CMYK):
    // the file's own ExtraSamples decides.
    uint16_t extras = 0, *kinds = nullptr;
    ti->alphaSample =
        TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extras, &kinds) && extras &&
                (kinds[0] == EXTRASAMPLE_ASSOCALPHA || kinds[0] == EXTRASAMPLE_UNASSALPHA)
            ? img->samplesperpixel - extras
            : -1;
    if (ti->photometric == PHOTOMETRIC_SEPARATED && ti->alphaSample >= 0) {
        if (img->isContig && img->put.contig && img->bitspersample == 8 &&
            img->samplesperpixel >= 5) {
            conv->basePut = img->put.contig;
            img->put.contig = cmykWithAlpha;
        } else {
            ti->alphaSample = -1;  // libtiff's ink routines give 255
        }
    }
    ti->rgba = img;
    ti->tiled = TIFFIsTiled(tif);
    ti->planes = img->isContig ? 1 : ti->samplesPerPixel;
    uint32_t rows = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows);
    ti->rowsPerStrip = rows == 0 || rows > height ? height : rows;
    if (ti->tiled) {
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &ti->blockWidth);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &ti->blockLength);
    } else {
        ti->blockWidth = width;
        ti->blockLength = ti->rowsPerStrip;
    }
    if (ti->blockWidth == 0 || ti->blockLength == 0 ||
        timesOrMax(uint64_t(width) * std::min(ti->blockLength, std::max(height, 1u)), 4) >
            kMaxBufferBytes) {
        FBerrorf("FBopen: (%s) TIFF blocks of %u x %u are not supported.", name, ti->blockWidth,
                 ti->blockLength);
        endRgba(ti);  // while libtiff's handle is still open
        return false;
    }
    ti->blockLength = std::min(ti->blockLength, std::max(height, 1u));
    return true;
}

// Copies the file's colour map: 1, 0 when it has none, -1 when there is no
// room for it (the error text says so).
int copyColormap(TIFF *tif, TIFFinfo *ti, const char *name) {
    uint16_t *red = nullptr, *green = nullptr, *blue = nullptr;
    if (ti->bitsPerSample > 16 || !TIFFGetField(tif, TIFFTAG_COLORMAP, &red, &green, &blue))
        return 0;
    // MaxSampleValue may promise more entries than the 2^bits the file holds.
    uint32_t entries = uint32_t(ti->maxSampleValue) + 1;
    const uint32_t inFile = uint32_t(1) << ti->bitsPerSample;
    if (entries > inFile) entries = inFile;
    ti->colormap = fileBuffer<uint16_t>(3 * uint64_t(entries) * sizeof(uint16_t), name);
    if (!ti->colormap) return -1;
    ti->mapEntries = entries;
    memcpy(ti->colormap, red, entries * sizeof(uint16_t));
    memcpy(ti->colormap + entries, green, entries * sizeof(uint16_t));
    memcpy(ti->colormap + 2 * size_t(entries), blue, entries * sizeof(uint16_t));
    return 1;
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
template <int Channels> void packLoop16(const unsigned char *cells, int width, uint16_t *out) {
    constexpr int first = Channels == 1 ? 3 : 0;
    constexpr int n = Channels == 1 ? 1 : Channels;
    int i = 0;
#ifdef FB_HAVE_SSE2_PATHS
    // Two pixels at a time: their high and low words side by side, then
    // interleaved into samples.  Three channels store four samples a pixel,
    // the fourth overwritten by the next pixel, so a pixel is left after.
    if constexpr (Channels >= 3) {
        for (; i + (Channels == 3 ? 3 : 2) <= width; i += 2) {
            const __m128i v =
                _mm_loadu_si128(reinterpret_cast<const __m128i *>(cells + 8 * size_t(i)));
            const __m128i s =
                _mm_shuffle_epi32(v, _MM_SHUFFLE(3, 1, 2, 0));  // high 0, high 1, low 0, low 1
            const __m128i w = _mm_unpacklo_epi8(_mm_srli_si128(s, 8), s);
            uint16_t *o = out + size_t(i) * n;
            if constexpr (Channels == 4) {
                _mm_storeu_si128(reinterpret_cast<__m128i *>(o), w);
            } else {
                _mm_storel_epi64(reinterpret_cast<__m128i *>(o), w);
                _mm_storel_epi64(reinterpret_cast<__m128i *>(o + 3), _mm_srli_si128(w, 8));
            }
        }
    }
#endif
    for (; i < width; ++i) {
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
    if (!tif || !ti->rowBuffer || !ti->lzw || fb->row < 0) return 0;
    const uint32_t row = uint32_t(fb->row), rps = ti->rowsPerStrip;
    // A row past the last makes the picture taller, as libtiff's scanline
    // writer does.
    if (row >= ti->length) {
        if (!TIFFSetField(tif, TIFFTAG_IMAGELENGTH, row + 1)) return 0;
        ti->length = row + 1;
    }
    if (ti->stripRows == 0) ti->strip = row / rps;
    unsigned char *out = ti->rowBuffer + size_t(ti->stripRows) * ti->fileRowBytes;
    if (ti->bitsPerSample == 16)
        packRow16(pixels, fb->channels, fb->width, reinterpret_cast<uint16_t *>(out));
    else
        packRow8(pixels, fb->channels, fb->width, out);
    ++ti->stripRows;
    if (ti->stripRows == rps && !writeStrip(ti)) return 0;
    ++fb->row;
    if (fb->row >= fb->height) st->atEnd = 1;
    return fb->width;
}

// Whole picture: with threads the strips are coded side by side and written
// in order, the same bytes as the serial path writes.
int tiffWriteImage(FBstate *st, unsigned char *pixels) {
    FB *fb = st->fb;
    TIFFinfo *ti = info(st);
    TIFF *tif = handle(st);
    const int m = ti->bitsPerSample == 16 ? 2 : 1;
    st->cellsPerPixel = m;
    const int threads = tpThreads();
    const uint32_t height = fb->height > 0 ? uint32_t(fb->height) : 0,
                   rps = std::max<uint32_t>(ti->rowsPerStrip, 1);
    const uint32_t strips = (height + rps - 1) / rps;
    if (threads < 2 || strips < 2 || !tif || !ti->rowBuffer || fb->row != 0 || ti->stripRows)
        return m * FBwholeImage(st, pixels, tiffWriteScanline);
    const int width = fb->width, channels = fb->channels;
    const size_t fileRow = size_t(channels) * size_t(width) * size_t(ti->bytesPerSample);
    const size_t cellRow = size_t(width) * 4 * size_t(m);
    const bool sixteen = ti->bitsPerSample == 16;
    // As for reading: nothing is written when the callable cannot be built.
    uint32_t written = UINT32_MAX;
    try {
        written = tpWriteStrips(
            tif, fb->name, strips, fileRow * rps, threads, [&](uint32_t s, unsigned char *raw) {
                const uint32_t first = s * rps, last = std::min(height, first + rps);
                for (uint32_t y = first; y < last; ++y) {
                    const unsigned char *cells = pixels + size_t(height - 1 - y) * cellRow;
                    unsigned char *out = raw + size_t(y - first) * fileRow;
                    if (sixteen)
                        packRow16(cells, channels, width, reinterpret_cast<uint16_t *>(out));
                    else
                        packRow8(cells, channels, width, out);
                }
                return size_t(last - first) * fileRow;
            });
    } catch (...) {
        written = UINT32_MAX;
    }
    if (written == UINT32_MAX) return m * FBwholeImage(st, pixels, tiffWriteScanline);
    const uint32_t rows = std::min(height, written * rps);
    fb->row = int16_t(rows);
    if (rows >= height) st->atEnd = 1;
    return m * int(rows) * width;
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
    // A strip's rows are kept until the strip is whole, then coded.
    ti->fileRowBytes = size_t(channels) * size_t(width) * size_t(ti->bytesPerSample);
    const size_t stripBytes = ti->fileRowBytes * ti->rowsPerStrip;
    ti->rowBuffer = fileBuffer(stripBytes, fb->name);
    if (!ti->rowBuffer) return 0;
    ti->rowBufferKey = channels * width * ti->bitsPerSample;
    ti->length = uint32_t(fb->height);
    ti->coded = fileBuffer(TiffLzw::maxBytes(stripBytes), fb->name);
    if (!ti->coded) return 0;
    ti->lzw = new (std::nothrow) TiffLzw;
    if (!ti->lzw || !ti->lzw->ready()) {
        FBerrorf("FB: (%s) Can't allocate %llu bytes for TIFF rows.\n", fb->name,
                 static_cast<unsigned long long>(TiffLzw::tableBytes()));
        return 0;
    }
    return 1;
}

// Two cells a pixel go to images whose samples are wider than 8 bits and
// reach the caller as samples, not through a colour map or libtiff's RGBA.
bool splits16(const TIFFinfo *ti) { return ti->wide && !ti->colormap && !ti->rgba; }

int tiffRead16(FBstate *st, int on) {
    TIFFinfo *ti = info(st);
    if (!ti || !splits16(ti)) return 0;
    ti->split16 = on != 0;
    return ti->split16;
}

// FBtiff16_set may have turned the split on as well.
void tiffDescribe(FBstate *st, FBimageInfo *facts) {
    const TIFFinfo *ti = info(st);
    if (ti) facts->readBits = ti->split16 && splits16(ti) ? 16 : 8;
}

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
    struct stat sb;
    ti->fileSize = fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode) ? uint64_t(sb.st_size) : UINT64_MAX;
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
    uint16_t compression = COMPRESSION_NONE, sampleFormat = SAMPLEFORMAT_UINT;
    uint32_t width = 0, height = 0;
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_ORIENTATION, &orientation);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_MAXSAMPLEVALUE, &maxValue);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_COMPRESSION, &compression);
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLEFORMAT, &sampleFormat);
    const bool hasPhotometric = TIFFGetField(tif.get(), TIFFTAG_PHOTOMETRIC, &photometric);
    if (sampleFormat == SAMPLEFORMAT_VOID) sampleFormat = SAMPLEFORMAT_UINT;
    uint16_t inkset = INKSET_CMYK;
    TIFFGetFieldDefaulted(tif.get(), TIFFTAG_INKSET, &inkset);
    const bool nativeCmyk = hasPhotometric && photometric == PHOTOMETRIC_SEPARATED && bits != 8 &&
                            spp >= 4 && inkset == INKSET_CMYK && compression != COMPRESSION_OJPEG;
    const bool rgba = !nativeCmyk && needsRgba(photometric, hasPhotometric, compression);

    // The handle's sizes are 16 bits wide: a larger picture would be read
    // as a wrong one.
    const bool floating = sampleFormat == SAMPLEFORMAT_IEEEFP;
    if (width == 0 || width > uint32_t(FB_MAX_DIM) || height > uint32_t(FB_MAX_DIM) || bits == 0 ||
        bits > (floating ? 64 : 32) || spp == 0) {
        FBerrorf(
            "FBopen: (%s) TIFF image of %u x %u pixels, %u samples of %u bits, is not supported.",
            fb->name, width, height, unsigned(spp), unsigned(bits));
        return 0;
    }
    // Integers of any depth and floating point of 16, 32 or 64 bits convert
    // by a stated rule; anything else would be a picture of nonsense.
    if (!rgba &&
        ((sampleFormat != SAMPLEFORMAT_UINT && sampleFormat != SAMPLEFORMAT_INT && !floating) ||
         (floating && bits != 16 && bits != 32 && bits != 64))) {
        const char *kind = sampleFormat == SAMPLEFORMAT_IEEEFP          ? "floating-point"
                           : sampleFormat == SAMPLEFORMAT_COMPLEXINT    ? "complex integer"
                           : sampleFormat == SAMPLEFORMAT_COMPLEXIEEEFP ? "complex floating-point"
                                                                        : "unknown";
        FBerrorf("FBopen: (%s) TIFF samples in sample format %u (%s) of %u bits are not supported.",
                 fb->name, unsigned(sampleFormat), kind, unsigned(bits));
        return 0;
    }
    ti->bitsPerSample = bits;
    ti->samplesPerPixel = spp;
    ti->orientation = orientation;
    ti->maxSampleValue = maxValue;
    ti->photometric = photometric;
    ti->compression = compression;
    ti->planarConfig = planar;
    ti->sampleFormat = sampleFormat;
    ti->planes = planar == PLANARCONFIG_SEPARATE && spp > 1 ? spp : 1;
    ti->bytesPerSample = bits / 8 + (bits % 8 ? 1 : 0);

    if (rgba) {
        // Delivered as 8-bit RGBA whatever the file's samples.
        if (!setUpRgba(tif.get(), ti.get(), width, height, fb->name)) return 0;
        ti->bitsPerSample = 8;
        fb->channels = ti->alphaSample >= 0 ? 4 : 3;
    } else {
        // libjpeg hands out YCbCr; libtiff converts it to RGB on request.
        if (compression == COMPRESSION_JPEG && hasPhotometric && photometric == PHOTOMETRIC_YCBCR)
            TIFFSetField(tif.get(), TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
        if (hasPhotometric && photometric == PHOTOMETRIC_PALETTE &&
            copyColormap(tif.get(), ti.get(), fb->name) < 0)
            return 0;
        ti->minIsWhite = hasPhotometric && photometric == PHOTOMETRIC_MINISWHITE;
        ti->wide = bits > 8;
        ti->cmyk = nativeCmyk;
        ti->fastDepth = (bits == 8 || bits == 16) && !floating && !nativeCmyk;
        if (ti->colormap && spp >= 2) ti->alphaSample = 1;
        // Five samples or more: alpha where ExtraSamples says, if it says.
        if (!ti->colormap && !nativeCmyk && spp >= 5) {
            const int named = namedAlpha(tif.get(), spp);
            if (named >= 3) ti->alphaSample = named;
        }
        uint16_t extras = 0, *kinds = nullptr;
        if (nativeCmyk && spp >= 5 &&
            TIFFGetField(tif.get(), TIFFTAG_EXTRASAMPLES, &extras, &kinds) && extras &&
            (kinds[0] == EXTRASAMPLE_ASSOCALPHA || kinds[0] == EXTRASAMPLE_UNASSALPHA))
            ti->alphaSample = 4;
        if (ti->bytesPerSample > 1 && bits != 16 && !floating)
            rptWarning("Data Format of %d bytes per pixel not supported properly",
                       ti->bytesPerSample);
        if (!planReadBuffers(tif.get(), ti.get(), width, height, fb->name)) return 0;
        if (ti->cmyk)
            fb->channels = ti->alphaSample < 0 ? 3 : 4;
        else if (ti->colormap)
            fb->channels = spp >= 2 ? 4 : 3;  // index and alpha
        else if (spp == 1)
            fb->channels = 1;
        else if (spp >= 5)
            fb->channels = ti->alphaSample < 0 ? 3 : 4;
        else
            fb->channels = spp == 2 || spp == 4 ? 4 : 3;  // grey and alpha: grey in bytes 0 to 2
    }
    st->facts = tiffFacts(tif.get(), ti.get(), bits, fb->channels);
    st->describe = tiffDescribe;
    st->read16 = tiffRead16;
    st->readScanline = fb->mode == FB_READ_SCANLINE ? tiffReadScanline : tiffReadImage;
    st->bitsPerChannel = tiffBitsPerChannel;
    st->closeImage = tiffClose;
    st->buffer = st->bufferPos = st->bufferEnd = nullptr;
    fb->width = int16_t(width);
    fb->height = int16_t(height);
    fb->row = 0;
    st->atEnd = height == 0;
    if (ti->bitsPerSample == 8) fb->type = FB_TYPE_TIFF;
    if (ti->bitsPerSample == 16) fb->type = FB_TYPE_TIFF16;
    ti->tif = tif.release();
    st->module = ti.release();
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
    st->buffer = st->bufferPos = st->bufferEnd = nullptr;
    st->bitsPerChannel = tiffBitsPerChannel;
    st->writeHeader = tiffWriteHeader;
    st->closeImage = tiffClose;
    fb->type = bits == 8 ? FB_TYPE_TIFF : FB_TYPE_TIFF16;
    fb->width = fb->height = fb->row = -1;
    ti->tif = tif;
    st->module = ti.release();
    return 1;
}

}  // namespace

extern "C" FB_API void FBtiff16_set(FB *fb, int on) noexcept {
    FBstate *st = FBlookup(fb);
    // Only a TIFF image's record is a TIFFinfo.
    if (st && st->closeImage == tiffClose && info(st)) info(st)->split16 = on;
}

namespace {

bool tiffMagic(const unsigned char *h) {
    return (h[0] == 'M' && h[1] == 'M') || (h[0] == 'I' && h[1] == 'I');
}

int tiffRead(FBstate *st, const unsigned char *) { return tiffOpenRead(st); }

// Strips and tiles may lie anywhere: only the overall bound holds.
uint64_t tiffDecompressedBound(const unsigned char *, size_t, bool *) { return kFbMaxDecompressed; }
int tiffWrite(FBstate *st, int type, const FBwriteSize &) {
    return tiffOpenWrite(st, type == FB_TYPE_TIFF16 ? 16 : 8);
}

constexpr FBwriter kWriters[] = {{"tiff", FB_TYPE_TIFF, FB_WRITER_SEEKS},
                                 {"tiff16", FB_TYPE_TIFF16, FB_WRITER_SEEKS | FB_WRITER_TWO_CELLS}};

}  // namespace

const FBformat fbFormatTiff = {"tiff",    ".tif",
                               tiffMagic, tiffRead,
                               tiffWrite, FB_FORMAT_PIX_LOOKALIKE,
                               kWriters,  tiffDecompressedBound};
