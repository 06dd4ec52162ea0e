// The TIFF read slots: one scanline at a time, and the whole picture, its
// rows of blocks decoded on several threads where it has more than one.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <tiffio.h>
#include <vector>

#include "host.h"
#include "tiff_parallel.h"
#include "tiff_record.h"

namespace fbtiff {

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

}  // namespace fbtiff
