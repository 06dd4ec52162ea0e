// The TIFF read slots: one scanline at a time, and the whole picture, its
// rows of blocks decoded on several threads where it has more than one.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <tiffio.h>
#include <vector>

#include "host.h"
#include "tiff_parallel.h"
#include "tiff_record.h"

namespace fbtiff {

namespace {

// The most a band keeps of the block row across its end, beyond the band's
// own size.
constexpr uint64_t kMaxCarryBytes = uint64_t(64) << 20;

// Where a band's block rows lie: block row u holds the TIFF rows [u R,
// (u + 1) R), which a bottom-up file delivers last row first.
struct BandGeometry {
    uint32_t height, rows;
    bool bottomUp;
    uint32_t unitOf(uint32_t k) const { return (bottomUp ? height - 1 - k : k) / rows; }
    // The first scanline block row u delivers, and one past its last.
    uint32_t firstOf(uint32_t u) const {
        return bottomUp ? height - std::min(height, (u + 1) * rows) : u * rows;
    }
    uint32_t endOf(uint32_t u) const {
        return bottomUp ? height - u * rows : std::min(height, (u + 1) * rows);
    }
    // The j-th block row from u0 on, in the order the scanlines go.
    uint32_t step(uint32_t u0, uint32_t j) const { return bottomUp ? u0 - j : u0 + j; }
};

// A kept row to the caller: an image of one sample leaves bytes 0 to 2 of
// the caller's cells as they were, as the conversion does.
void copyKept(const unsigned char *from, unsigned char *to, size_t bytes, bool matteOnly) {
    if (!matteOnly) {
        memcpy(to, from, bytes);
        return;
    }
    for (size_t i = 3; i < bytes; i += 4) to[i] = from[i];
}

// The rows a band decoded past its end are the next scanline's, in
// whatever call it is asked for: libtiff's own scanline reader cannot start
// in the middle of a strip.
int keptSplit(const TIFFinfo *ti) { return ti->split16 && ti->wide && !ti->colormap ? 1 : 0; }

BandGeometry geometry(const FB *fb, const TIFFinfo *ti) {
    return {uint32_t(fb->height),
            std::max<uint32_t>(ti->useBlocks ? ti->blockLength : ti->rowsPerStrip, 1),
            orientationRule(ti->orientation).bottomUp};
}

bool refillKept(FBstate *st);

bool fromKept(FBstate *st, unsigned char *pixels) {
    FB *fb = st->fb;
    const TIFFinfo *ti = info(st);
    const TiffRows *kept = ti->rows;
    if (!kept || kept->carryUnit == kNoBlockRow || fb->row < 0 || fb->row >= fb->height)
        return false;
    const BandGeometry g = geometry(fb, ti);
    const uint32_t k = uint32_t(fb->row);
    if (g.unitOf(k) != kept->carryUnit) return false;
    if (kept->carrySplit != keptSplit(ti) && !refillKept(st)) return false;
    const size_t step = size_t(fb->width) * 4 * size_t(kept->carrySplit ? 2 : 1);
    copyKept(kept->carry.data() + size_t(k - g.firstOf(kept->carryUnit)) * step, pixels, step,
             fb->channels == 1);
    ++fb->row;
    if (fb->row >= fb->height) st->atEnd = 1;
    return true;
}

}  // namespace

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
    if (fromKept(st, pixels)) return width;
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

TiffRows::~TiffRows() {
    delete pool;  // the workers end before their handles close
    for (TIFF *t : readers)
        if (t) TIFFClose(t);
}

void freeRows(TIFFinfo *ti) {
    delete ti->rows;
    ti->rows = nullptr;
}

TiffRows *bandRows(TIFFinfo *ti, int threads) {
    TiffRows *rows = ti->rows;
    if (rows && rows->pool && rows->pool->threads() == threads) return rows;
    if (!rows && !(rows = ti->rows = new (std::nothrow) TiffRows)) return nullptr;
    // New workers; the rows kept stay.
    delete rows->pool;
    rows->pool = nullptr;
    for (TIFF *t : rows->readers)
        if (t) TIFFClose(t);
    rows->readers.clear();
    rows->workers.clear();
    rows->pool = TpPool::make(threads);
    return rows->pool ? rows : nullptr;
}

namespace {

// Decodes block row u on worker w's own handle; its scanline d goes to
// out(d).  False when it could not be read.
template <typename Out> bool decodeUnit(FBstate *st, TiffRows *rows, int w, uint32_t u, Out out) {
    const FB *fb = st->fb;
    const TIFFinfo *ti = info(st);
    TIFF *&t = rows->readers[size_t(w)];
    if (!t) {
        if (!(t = tpOpenReader(TIFFFileno(ti->tif), fb->name))) return false;
        // libjpeg hands out YCbCr; libtiff converts it to RGB on request.
        if (ti->compression == COMPRESSION_JPEG && ti->photometric == PHOTOMETRIC_YCBCR)
            TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    }
    TIFFinfo *wi = &rows->workers[size_t(w)]->ti;
    const uint32_t width = uint32_t(fb->width), height = uint32_t(fb->height);
    const OrientationRule rule = orientationRule(ti->orientation);
    const uint32_t unitRows = geometry(fb, ti).rows;
    const uint32_t first = u * unitRows, last = std::min(height, first + unitRows);
    for (uint32_t r = first; r < last; ++r) {
        if (fetchRow(t, wi, r, width, height, fb->name) <= 0) return false;
        const uint32_t d = rule.bottomUp ? height - 1 - r : r;
        tiffConvertRow(samplesOf(wi), int(width), rule.rightToLeft, out(d));
    }
    return true;
}

// The kept rows again, in the cells FBread16_set now asks for, decoded on
// the caller's own worker handle.
bool refillKept(FBstate *st) {
    FB *fb = st->fb;
    TIFFinfo *ti = info(st);
    TiffRows *rows = ti->rows;
    if (!rows || !rows->pool || rows->carryUnit == kNoBlockRow ||
        rows->workers.size() != size_t(rows->pool->threads()) + 1)
        return false;
    const int w = rows->pool->threads();
    rows->workers[size_t(w)]->ti.split16 = ti->split16;
    const int split = keptSplit(ti);
    const size_t step = size_t(fb->width) * 4 * size_t(split ? 2 : 1);
    const BandGeometry g = geometry(fb, ti);
    const uint32_t u = rows->carryUnit, first = g.firstOf(u);
    rows->carryUnit = kNoBlockRow;
    try {
        rows->carry.resize(size_t(g.rows) * step);
    } catch (...) {
        return false;
    }
    if (!decodeUnit(st, rows, w, u,
                    [&](uint32_t d) { return rows->carry.data() + size_t(d - first) * step; }))
        return false;
    rows->carryUnit = u;
    rows->carrySplit = split;
    return true;
}

// As many of the band's n scanlines as can be had from the kept rows and
// from whole block rows decoded on the workers; answers them.  A serial
// read that fails leaves its answer in *failed; a worker that fails leaves
// the rest of the band to the serial reader.
int readBand(FBstate *st, unsigned char *pixels, int n, size_t step, int threads, int *failed) {
    FB *fb = st->fb;
    TIFFinfo *ti = info(st);
    TIFF *tif = handle(st);
    const uint32_t width = uint32_t(fb->width), height = uint32_t(fb->height);
    const BandGeometry g = geometry(fb, ti);
    const uint32_t unitRows = g.rows;
    // One block row: the serial reader decodes it as it goes, in less memory.
    if ((height + unitRows - 1) / unitRows < 2) return 0;
    const OrientationRule rule = orientationRule(ti->orientation);
    const int split = keptSplit(ti);
    const bool matteOnly = fb->channels == 1;
    uint32_t k = uint32_t(fb->row);
    const uint32_t end = k + uint32_t(n);
    int done = 0;
    auto advance = [&](uint32_t to) {
        done += int(to - k);
        k = to;
        fb->row = int16_t(k);
        if (fb->row >= fb->height) st->atEnd = 1;
    };

    TiffRows *kept = ti->rows;
    if (kept && kept->carryUnit != kNoBlockRow && kept->carrySplit == split &&
        g.unitOf(k) == kept->carryUnit) {
        const uint32_t first = g.firstOf(kept->carryUnit);
        const uint32_t stop = std::min(end, g.endOf(kept->carryUnit));
        for (uint32_t r = k; r < stop; ++r)
            copyKept(kept->carry.data() + size_t(r - first) * step,
                     pixels + size_t(r - uint32_t(fb->row)) * step, step, matteOnly);
        advance(stop);
    }
    // A band that starts inside a block row read some other way: its rows
    // the serial way, as FBread would go on.
    while (k < end && g.firstOf(g.unitOf(k)) != k) {
        const int got = tiffReadScanline(st, pixels + size_t(done) * step);
        if (got != fb->width) {
            *failed = got;
            return done;
        }
        ++done;
        ++k;
    }
    if (k >= end) return done;

    if (rule.warning && !ti->orientationWarned) {
        rptWarning("%s", rule.warning);
        ti->orientationWarned = 1;
    }
    // The caller's thread decodes too.
    TiffRows *rows = bandRows(ti, threads - 1);
    if (!rows) return done;
    const uint32_t u0 = g.unitOf(k);
    const uint32_t uLast = g.unitOf(end - 1);
    uint32_t units = (rule.bottomUp ? u0 - uLast : uLast - u0) + 1;
    bool partial = g.endOf(g.step(u0, units - 1)) > end;
    // The block row across the band's end is kept whole: only when its data
    // can fill it and it is no larger than a band could be.  Else the
    // serial reader, which holds a row at a time, takes that end of the band.
    if (partial) {
        const uint32_t last = g.step(u0, units - 1);
        const uint64_t carryBytes = uint64_t(unitRows) * step;
        if (carryBytes > std::max<uint64_t>(uint64_t(n) * step, kMaxCarryBytes) ||
            !blockRowCanFill(tif, ti, last * unitRows, width, height)) {
            partial = false;
            if (--units == 0) return done;
        }
    }
    const uint32_t lastUnit = g.step(u0, units - 1);
    try {
        if (rows->workers.size() != size_t(rows->pool->threads()) + 1) {
            rows->workers.clear();
            for (int w = 0; w <= rows->pool->threads(); ++w)
                rows->workers.push_back(std::make_unique<WorkerInfo>(*ti, width, tif));
            rows->readers.assign(rows->workers.size(), nullptr);
        }
        if (partial) rows->carry.resize(size_t(unitRows) * step);
    } catch (...) {
        freeRows(ti);
        return done;
    }
    for (auto &w : rows->workers) w->ti.split16 = ti->split16;
    rows->carryUnit = kNoBlockRow;
    unsigned char *band = pixels + size_t(done) * step;
    const uint32_t bandFirst = k;
    uint32_t finished = 0;
    try {
        finished = rows->pool->run(
            units,
            [&](int w, uint32_t j) {
                const uint32_t u = g.step(u0, j);
                const uint32_t unitFirst = g.firstOf(u);
                if (partial && j == units - 1)
                    return decodeUnit(st, rows, w, u, [&](uint32_t d) {
                        return rows->carry.data() + size_t(d - unitFirst) * step;
                    });
                return decodeUnit(st, rows, w, u,
                                  [&](uint32_t d) { return band + size_t(d - bandFirst) * step; });
            },
            nullptr);
    } catch (...) {
        finished = 0;
    }
    if (finished >= units) {
        if (partial) {
            const uint32_t first = g.firstOf(lastUnit);
            for (uint32_t r = std::max(first, k); r < end; ++r)
                copyKept(rows->carry.data() + size_t(r - first) * step,
                         band + size_t(r - bandFirst) * step, step, matteOnly);
            rows->carryUnit = lastUnit;
            rows->carrySplit = split;
        }
        advance(partial ? end : g.endOf(lastUnit));
        // The picture is read: its workers have nothing left to do.
        if (st->atEnd) freeRows(ti);
        return done;
    }
    if (finished > 0) advance(g.endOf(g.step(u0, finished - 1)));
    // The serial reader sizes and checks its buffers at the first scanline:
    // so does this one before it goes on, and fails there as that one would.
    if (!ti->rowBuffer) {
        const uint32_t first = rule.bottomUp ? height - 1 : 0;
        const int got = fetchRow(tif, ti, first, width, height, fb->name);
        if (got <= 0) {
            if (got == 0) FBerrorf("FB: read of runlength packet from %s failed.\n", fb->name);
            *failed = 0;
        }
    }
    return done;
}

}  // namespace

// Bands: whole block rows on the workers, as whole pictures are read; the
// rows of the block row across the band's end are kept for the next band.
// What cannot go that way goes the serial way, with its answers and texts.
int tiffReadRows(FBstate *st, unsigned char *pixels, int count) {
    FB *fb = st->fb;
    TIFFinfo *ti = info(st);
    const bool split = ti->split16 && ti->wide && !ti->colormap && !ti->rgba;
    const size_t step = size_t(fb->width > 0 ? fb->width : 0) * 4 * (split ? 2 : 1);
    const int left = st->atEnd ? 0 : std::max(0, fb->height - fb->row);
    const int n = std::min(count, left);
    const int threads = tpThreads();
    int done = 0, failed = 1;
    if (n > 0 && threads >= 2 && !ti->rgba && ti->fileSize != UINT64_MAX && fb->width > 0 &&
        handle(st))
        done = readBand(st, pixels, n, step, threads, &failed);
    if (failed <= 0) return failed < 0 && done == 0 ? -1 : done;
    for (; done < count; ++done) {
        const int got = tiffReadScanline(st, pixels + size_t(done) * step);
        if (got != fb->width) return got < 0 && done == 0 ? -1 : done;
    }
    return count;
}

}  // namespace fbtiff
