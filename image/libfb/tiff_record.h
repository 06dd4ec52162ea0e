// The TIFF module's record of an open image and what its files share: the
// reader's buffers and what a block may hold (tiff_buffers.cpp), libtiff's
// RGBA conversion (tiff_rgba.cpp), the read slots (tiff_read.cpp), how much
// of compressed input a file can use (tiff_bound.cpp), and the opens, the
// writer and the close (fmt_tiff.cpp).
#ifndef FB_TIFF_RECORD_H
#define FB_TIFF_RECORD_H

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <tiffio.h>
#include <vector>

#include "fb_internal.h"
#include "tiff_lzw.h"
#include "tiff_parallel.h"
#include "tiff_samples.h"

namespace fbtiff {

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

struct WorkerInfo;

// What the band calls keep from call to call: their workers and, reading,
// the rows of the block row that straddled the last band's end (in the
// order they are delivered); writing, each worker's coder and strip, and
// the codes of a run of strips waiting to be written in order.
struct TiffRows {
    TpPool *pool = nullptr;
    std::vector<std::unique_ptr<WorkerInfo>> workers;
    std::vector<TIFF *> readers;
    uint32_t carryUnit = kNoBlockRow;
    int carrySplit = 0;
    std::vector<unsigned char> carry;
    std::vector<std::unique_ptr<TiffLzw>> coders;
    std::vector<std::vector<unsigned char>> raw;
    std::vector<unsigned char> coded;  // `slots` strips of room for the worst case each
    std::vector<size_t> codedBytes;
    uint32_t slots = 0;
    ~TiffRows();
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
    // Deflate: libtiff's sub-codec for strips that hold the rows they were
    // coded with, and RowsPerStrip as the file states it (0: not stated);
    // -1 for other codecs.
    int defaultSubcodec;
    uint32_t statedRowsPerStrip;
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

    TiffRows *rows;  // the band calls' workers; null until the first band
};

inline TIFFinfo *info(FBstate *st) { return static_cast<TIFFinfo *>(st->module); }
inline TIFF *handle(FBstate *st) { return info(st) ? info(st)->tif : nullptr; }

// What the sample conversion needs of the record.
inline TiffSamples samplesOf(const TIFFinfo *ti) {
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

inline TIFFinfo *newInfo() {
    auto *ti = static_cast<TIFFinfo *>(FBalloc(sizeof(TIFFinfo), "FBopen"));
    memset(ti, 0, sizeof *ti);
    ti->rowBufferKey = -1;
    ti->bytesPerSample = -1;
    ti->planes = 1;
    ti->alphaSample = -1;
    ti->blockRowStart = kNoBlockRow;
    ti->defaultSubcodec = -1;
    return ti;
}

// libtiff's converter refers to its handle: it ends before TIFFClose.
inline void endRgba(TIFFinfo *ti) {
    if (!ti || !ti->rgba) return;
    TIFFRGBAImageEnd(ti->rgba);
    free(ti->rgba);
    ti->rgba = nullptr;
}

// Stops the band calls' workers and frees what they kept.
void freeRows(TIFFinfo *ti);

inline void freeInfo(TIFFinfo *ti) {
    if (!ti) return;
    freeRows(ti);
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

// a * b, or UINT64_MAX when that does not fit.
inline uint64_t timesOrMax(uint64_t a, uint64_t b) {
    uint64_t r;
    return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

struct OrientationRule {
    bool bottomUp;
    bool rightToLeft;
    const char *warning;
};

inline OrientationRule orientationRule(uint16_t orientation) {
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

// ---- tiff_buffers.cpp ----

// Whether every block of the row of blocks from image row start is in the
// file and can decode to the samples asked of it; says nothing either way.
bool blockRowCanFill(TIFF *tif, const TIFFinfo *ti, uint32_t start, uint32_t width,
                     uint32_t height);
// Puts libtiff's row r into rowBuffer (separate planes one after the other).
// 1 done, 0 libtiff could not read it, -1 refused with a message.
int fetchRow(TIFF *tif, TIFFinfo *ti, uint32_t r, uint32_t width, uint32_t height,
             const char *name);
// libtiff's RGBA pixels of the row of blocks that holds image row r, in the
// file's own row and column order.  1 done, 0 not read, -1 refused.
int loadRaster(TIFF *tif, TIFFinfo *ti, uint32_t r, uint32_t width, uint32_t height,
               const char *name);
// What the reader will need; nothing is allocated yet.  False, with the
// error text set, for layouts it cannot splice or rows too large.
bool planReadBuffers(TIFF *tif, TIFFinfo *ti, uint32_t width, uint32_t height, const char *name);

// ---- tiff_rgba.cpp ----

// Photometrics and codecs this module leaves to libtiff's RGBA conversion.
bool needsRgba(uint16_t photometric, bool hasPhotometric, uint16_t compression);
// Sets up that conversion; false, with the error text set, when it cannot.
bool setUpRgba(TIFF *tif, TIFFinfo *ti, uint32_t width, uint32_t height, const char *name);

// ---- tiff_read.cpp ----

// The read slots: one scanline, top first; the whole picture.
int tiffReadScanline(FBstate *st, unsigned char *pixels);
int tiffReadImage(FBstate *st, unsigned char *pixels);
// The band slot of readers.
int tiffReadRows(FBstate *st, unsigned char *pixels, int count);
// The band calls' record with workers for `threads`, made or remade as
// FB_THREADS changes; null, with nothing kept, when they cannot be had.
TiffRows *bandRows(TIFFinfo *ti, int threads);

}  // namespace fbtiff

#endif  // FB_TIFF_RECORD_H
