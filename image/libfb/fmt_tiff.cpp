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
#include "tiff_record.h"
#include "tiff_samples.h"

using namespace fbtiff;

namespace {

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
    // The default host's rptError writes to standard error itself.
    if (!HOST_reportsToStandardError()) fprintf(stderr, "%s\n", text);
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
    if (info(st)) freeRows(info(st));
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

// ---- the colour map ----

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

// The codes of a run of strips wait here to be written in order: about this
// much, so a band of small strips is one hand-over, not one per strip.
constexpr size_t kBandCodes = 16 << 20;

// `strips` whole strips from the caller's top-first rows at `pixels`, the
// first at the handle's row, coded on the workers and written in order as
// each is done.  Answers the rows written, or -1 when none could be: the
// serial writer then takes them.  A strip the file refuses leaves the
// handle as tiffWriteScanline leaves it at that strip's last row, and
// *refused set.
long writeBandStrips(FBstate *st, const unsigned char *pixels, uint32_t strips, size_t step,
                     int threads, bool *refused) {
    FB *fb = st->fb;
    TIFFinfo *ti = info(st);
    TIFF *tif = handle(st);
    TiffRows *rows = bandRows(ti, threads);
    if (!rows) return -1;
    const uint32_t rps = ti->rowsPerStrip;
    const size_t stripBytes = size_t(rps) * ti->fileRowBytes;
    const size_t maxCoded = TiffLzw::maxBytes(stripBytes);
    const int workers = rows->pool->threads();
    const uint32_t slots = uint32_t(
        std::clamp<size_t>(kBandCodes / std::max<size_t>(maxCoded, 1), size_t(2 * workers), 4096));
    try {
        while (rows->coders.size() < size_t(workers)) {
            rows->coders.push_back(std::make_unique<TiffLzw>());
            if (!rows->coders.back()->ready()) return -1;
        }
        rows->raw.resize(size_t(workers));
        for (auto &r : rows->raw) r.resize(stripBytes);
        if (rows->slots != slots) {
            rows->coded.resize(size_t(slots) * maxCoded);
            rows->codedBytes.resize(slots);
            rows->slots = slots;
        }
    } catch (...) {
        return -1;
    }
    const uint32_t row0 = uint32_t(fb->row), strip0 = row0 / rps;
    const bool sixteen = ti->bitsPerSample == 16;
    const int width = fb->width, channels = fb->channels;
    bool writeFailed = false;
    for (uint32_t c0 = 0; c0 < strips; c0 += slots) {
        const uint32_t n = std::min(slots, strips - c0);
        const TpPool::Work code = [&](int w, uint32_t j) {
            unsigned char *raw = rows->raw[size_t(w)].data();
            const unsigned char *cells = pixels + size_t(c0 + j) * rps * step;
            for (uint32_t y = 0; y < rps; ++y, cells += step) {
                unsigned char *out = raw + size_t(y) * ti->fileRowBytes;
                if (sixteen)
                    packRow16(cells, channels, width, reinterpret_cast<uint16_t *>(out));
                else
                    packRow8(cells, channels, width, out);
            }
            rows->codedBytes[j] =
                rows->coders[size_t(w)]->code(raw, stripBytes, rows->coded.data() + j * maxCoded);
            return true;
        };
        const TpPool::InOrder write = [&](uint32_t j) {
            const tmsize_t size = tmsize_t(rows->codedBytes[j]);
            if (TIFFWriteRawStrip(tif, strip0 + c0 + j, rows->coded.data() + j * maxCoded, size) >=
                0)
                return true;
            writeFailed = true;
            return false;
        };
        const uint32_t finished = rows->pool->run(n, code, &write);
        if (finished < n) {
            const uint32_t strip = c0 + finished;
            if (!writeFailed) {
                fb->row = int16_t(row0 + strip * rps);
                return long(strip) * rps;
            }
            // As the serial writer stands after the row that completed it.
            ti->strip = strip0 + strip;
            ti->stripRows = 0;
            fb->row = int16_t(row0 + strip * rps + rps - 1);
            *refused = true;
            return long(strip) * rps + rps - 1;
        }
        fb->row = int16_t(row0 + (c0 + n) * rps);
    }
    if (fb->row >= fb->height) st->atEnd = 1;
    return long(strips) * rps;
}

// Bands: the whole strips of a band coded on the workers, the same bytes as
// FBwrite gives; rows of a strip the band does not complete wait, as
// FBwrite's do, for the next call or the close.
int tiffWriteRows(FBstate *st, unsigned char *pixels, int count) {
    FB *fb = st->fb;
    TIFFinfo *ti = info(st);
    const size_t step =
        size_t(fb->width > 0 ? fb->width : 0) * 4 * (ti->bitsPerSample == 16 ? 2 : 1);
    int done = 0;
    while (done < count && ti->stripRows != 0) {
        if (tiffWriteScanline(st, pixels + size_t(done) * step) != fb->width) return done;
        ++done;
    }
    const int threads = tpThreads();
    const uint32_t rps = ti->rowsPerStrip;
    if (threads >= 2 && done < count && handle(st) && ti->rowBuffer && ti->lzw && rps > 0 &&
        fb->row >= 0 && uint32_t(fb->row) < ti->length) {
        // Rows past the picture's length grow it: those the serial writer takes.
        const uint32_t rowsLeft = std::min(uint32_t(count - done), ti->length - uint32_t(fb->row));
        const uint32_t strips = rowsLeft / rps;
        if (strips >= 2) {
            bool refused = false;
            const long wrote =
                writeBandStrips(st, pixels + size_t(done) * step, strips, step, threads, &refused);
            if (wrote > 0) done += int(wrote);
            if (refused) return done;
            // The picture is whole: its workers have nothing left to do.
            if (st->atEnd) freeRows(ti);
        }
    }
    for (; done < count; ++done)
        if (tiffWriteScanline(st, pixels + size_t(done) * step) != fb->width) return done;
    return count;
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
    if (fb->mode == FB_WRITE_SCANLINE) st->writeRows = tiffWriteRows;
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
#ifdef TIFFTAG_DEFLATE_SUBCODEC  // libtiff 4.2 on: it may decode through libdeflate
    int subcodec = 0;
    if ((compression == COMPRESSION_ADOBE_DEFLATE || compression == COMPRESSION_DEFLATE) &&
        TIFFGetField(tif.get(), TIFFTAG_DEFLATE_SUBCODEC, &subcodec)) {
        ti->defaultSubcodec = subcodec;
        uint32_t stated = 0;
        if (TIFFGetField(tif.get(), TIFFTAG_ROWSPERSTRIP, &stated)) ti->statedRowsPerStrip = stated;
    }
#endif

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
    if (fb->mode == FB_READ_SCANLINE) st->readRows = tiffReadRows;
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
