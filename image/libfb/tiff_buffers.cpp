// The TIFF reader's buffer policy: what a strip or tile can decode to from
// its own bytes in the file, buffers sized only when a block shows it can
// fill them, and libtiff's rows fetched from them.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <tiffio.h>

#include "tiff_record.h"

namespace fbtiff {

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
    case COMPRESSION_OJPEG:
        return 4096;  // Huffman-coded blocks of one colour: a few bits each
    // Arithmetic coding spends far less than a bit on a row that repeats the
    // one above: a blank page of any size is a few dozen bytes.
    case COMPRESSION_JBIG: return UINT64_MAX;
    default: return 32768;
    }
}

// Codecs whose libtiff decoder hands out rows one at a time.  Every codec
// decodes whole strips and tiles; others (JBIG, and any this list does not
// know) are read a strip at a time.
bool decodesRows(uint16_t compression) {
    switch (compression) {
    case COMPRESSION_NONE:
    case COMPRESSION_CCITTRLE:
    case COMPRESSION_CCITTRLEW:
    case COMPRESSION_CCITTFAX3:
    case COMPRESSION_CCITTFAX4:
    case COMPRESSION_LZW:
    case COMPRESSION_OJPEG:
    case COMPRESSION_JPEG:
    case COMPRESSION_NEXT:
    case COMPRESSION_PACKBITS:
    case COMPRESSION_THUNDERSCAN:
    case COMPRESSION_PIXARLOG:
    case COMPRESSION_DEFLATE:
    case COMPRESSION_ADOBE_DEFLATE:
    case COMPRESSION_SGILOG:
    case COMPRESSION_SGILOG24:
    case COMPRESSION_LZMA:
    case COMPRESSION_ZSTD:
    case COMPRESSION_WEBP:
    case COMPRESSION_LERC: return true;
    default: return false;
    }
}

// libdeflate, libtiff's way to decode a whole strip at once, stops short
// of the end of a last strip coded with more rows than the picture has left
// and leaves the buffer's last bytes as they were; zlib, which decodes as
// far as it is asked, fills them.  Set for each strip about to be decoded.
void chooseDeflate(TIFF *tif, const TIFFinfo *ti, uint32_t start, uint32_t height) {
#ifdef TIFFTAG_DEFLATE_SUBCODEC
    if (ti->defaultSubcodec < 0) return;
    const bool longStrip = height - start < ti->statedRowsPerStrip;
    TIFFSetField(tif, TIFFTAG_DEFLATE_SUBCODEC,
                 longStrip ? DEFLATE_SUBCODEC_ZLIB : ti->defaultSubcodec);
#else
    (void)tif, (void)ti, (void)start, (void)height;
#endif
}

// What block b (strip or tile) can decode to: its bytes, as far as the file
// holds them, times its codec's largest expansion.
uint64_t blockCapacity(TIFF *tif, const TIFFinfo *ti, uint32_t b) {
    uint64_t row = uint64_t(TIFFScanlineSize64(tif));
    if (ti->compression == COMPRESSION_CCITTRLE || ti->compression == COMPRESSION_CCITTRLEW ||
        ti->compression == COMPRESSION_CCITTFAX3 || ti->compression == COMPRESSION_CCITTFAX4) {
        // Fax codes rows of one bit a pixel: what a few of its bits can make
        // is such a row, whatever samples the header claims beside it.
        uint32_t width = 0;
        TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
        row = std::min<uint64_t>(row, (uint64_t(width) + 7) / 8);
    }
    const uint64_t expansion = maxExpansion(ti->compression, row);
    // Old-style JPEG may keep its stream apart from the blocks' byte counts.
    if (ti->compression == COMPRESSION_OJPEG) return timesOrMax(ti->fileSize, expansion);
    uint64_t count = TIFFGetStrileByteCount(tif, b);
    const uint64_t offset = TIFFGetStrileOffset(tif, b);
    const uint64_t inFile = offset < ti->fileSize ? ti->fileSize - offset : 0;
    return timesOrMax(std::min(count, inFile), expansion);
}

// Whether block b has bytes in the file at all.  One that has none (a file
// cut short before it) is a read that fails, not a claim to refuse.
bool blockInFile(TIFF *tif, const TIFFinfo *ti, uint32_t b) {
    if (ti->compression == COMPRESSION_OJPEG) return true;
    return TIFFGetStrileByteCount(tif, b) > 0 && TIFFGetStrileOffset(tif, b) < ti->fileSize;
}

// The bytes of samples block b is asked for: its own rows and, for strips,
// the whole strip libtiff sizes its decoding buffers for.
uint64_t blockNeed(TIFF *tif, const TIFFinfo *ti, uint32_t b, uint32_t height) {
    if (ti->tiled) return uint64_t(TIFFTileSize64(tif));
    const uint32_t perPlane = TIFFNumberOfStrips(tif) / uint32_t(std::max(ti->planes, 1));
    const uint32_t first = perPlane ? b - b % perPlane : b;
    const uint64_t rps = std::max<uint64_t>(ti->rowsPerStrip, 1);
    const uint64_t start = uint64_t(b - first) * rps;
    const uint64_t rows = start < height ? std::min<uint64_t>(rps, height - start) : 0;
    uint64_t need = uint64_t(TIFFVStripSize64(tif, uint32_t(rows)));
    // A plane's last strip may be short; its first must hold a whole one.
    const uint64_t full = uint64_t(TIFFStripSize64(tif));
    if (full > need && blockCapacity(tif, ti, first) < full) need = full;
    return need;
}

// Whether block b can decode to the samples asked of it.  1 it can, 0 it is
// not in the file, -1 it cannot, with the error text saying so.
int blockFits(TIFF *tif, const TIFFinfo *ti, uint32_t b, uint32_t height, const char *name) {
    if (!blockInFile(tif, ti, b)) return 0;
    const uint64_t capacity = blockCapacity(tif, ti, b);
    const uint64_t need = blockNeed(tif, ti, b, height);
    if (need <= capacity) return 1;
    FBerrorf("FB: (%s) TIFF %s %u can hold %llu bytes of samples, not %llu.\n", name,
             ti->tiled ? "tile" : "strip", b, static_cast<unsigned long long>(capacity),
             static_cast<unsigned long long>(need));
    return -1;
}

// ---- reading: fetching libtiff's rows ----

// Allocates the row buffers on the first row, once block b shows that its
// data can fill them.  0: block b is not in the file; -1: refused, with a
// message.
int ensureRowBuffers(TIFF *tif, TIFFinfo *ti, uint32_t b, const char *name) {
    if (ti->rowBuffer && (ti->sampleBuffer || !ti->sampleBytes)) return 1;
    if (!ti->rowBuffer && !ti->useBlocks) {
        if (!blockInFile(tif, ti, b)) return 0;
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

bool blockRowCanFill(TIFF *tif, const TIFFinfo *ti, uint32_t start, uint32_t width,
                     uint32_t height) {
    for (int s = 0; s < ti->planes; ++s)
        for (uint32_t t = 0, across = blocksAcross(ti, width); t < across; ++t) {
            const uint32_t b = blockIndex(tif, ti, t, start, s);
            if (!blockInFile(tif, ti, b) ||
                blockNeed(tif, ti, b, height) > blockCapacity(tif, ti, b))
                return false;
        }
    return true;
}

// A JBIG strip's own header names the size of the picture it codes (libtiff
// writes the whole picture's), and the JBIG decoder sizes its buffers from
// that alone: a strip claiming more than the picture is not given to it.
bool jbigHeaderFits(TIFF *tif, uint32_t strip, uint32_t width, uint32_t rows) {
    unsigned char bih[20];
    if (TIFFReadRawStrip(tif, strip, bih, sizeof bih) != tmsize_t(sizeof bih)) return false;
    // The decoder sees the bytes as libtiff's JBIG codec hands them over:
    // bit-reversed where the file's fill order is the host's (the default).
    uint16_t fillOrder = FILLORDER_MSB2LSB;
    TIFFGetFieldDefaulted(tif, TIFFTAG_FILLORDER, &fillOrder);
    if (fillOrder == FILLORDER_MSB2LSB) TIFFReverseBits(bih, sizeof bih);
    const auto be32 = [](const unsigned char *q) {
        return uint32_t(q[0]) << 24 | uint32_t(q[1]) << 16 | uint32_t(q[2]) << 8 | uint32_t(q[3]);
    };
    const uint32_t xd = be32(bih + 4), yd = be32(bih + 8);
    return bih[2] >= 1 && bih[2] <= 4 && xd >= 1 && xd <= width && yd <= rows;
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
            for (uint32_t t = 0; t < across; ++t) {
                const int fits = blockFits(tif, ti, blockIndex(tif, ti, t, start, s), height, name);
                if (fits <= 0) return fits;
            }
        const uint64_t total = timesOrMax(timesOrMax(ti->blockBytes, across), uint64_t(ti->planes));
        if (ensureRowBuffers(tif, ti, 0, name) < 0) return -1;
        if (!(ti->blockBuffer = fileBuffer(total, name))) return -1;
    }
    // A strip is asked for the rows the picture has; a codec that answers
    // for them but decodes fewer leaves zeros, never an earlier block's bytes.
    const size_t want =
        ti->tiled
            ? ti->blockBytes
            : size_t(std::min<uint64_t>(
                  ti->blockBytes,
                  uint64_t(TIFFVStripSize64(tif, std::min(ti->blockLength, height - start)))));
    if (!ti->tiled) chooseDeflate(tif, ti, start, height);
    unsigned char *p = ti->blockBuffer;
    for (int s = 0; s < ti->planes; ++s) {
        for (uint32_t t = 0; t < across; ++t, p += ti->blockBytes) {
            if (ti->compression != COMPRESSION_NONE) memset(p, 0, want);
            if (ti->compression == COMPRESSION_JBIG && !ti->tiled &&
                !jbigHeaderFits(tif, TIFFComputeStrip(tif, start, uint16_t(s)), width, height))
                return 0;
            tmsize_t got =
                ti->tiled ? TIFFReadTile(tif, p, t * ti->blockWidth, start, 0, uint16_t(s))
                          : TIFFReadEncodedStrip(tif, TIFFComputeStrip(tif, start, uint16_t(s)), p,
                                                 tmsize_t(want));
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
        const int ready = ensureRowBuffers(tif, ti, TIFFComputeStrip(tif, r, 0), name);
        if (ready <= 0) return ready;
        // A one-row strip is decoded as a whole strip.
        if (r % ti->rowsPerStrip == 0) chooseDeflate(tif, ti, r, height);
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
        for (uint32_t t = 0; t < across; ++t) {
            const int fits = blockFits(tif, ti, blockIndex(tif, ti, t, start, s), height, name);
            if (fits <= 0) return fits;
        }
    if (!ti->raster) {
        ti->raster = fileBuffer<uint32_t>(timesOrMax(uint64_t(width) * ti->blockLength, 4), name);
        if (!ti->raster) return -1;
    }
    ti->rgba->row_offset = int(start);
    ti->rgba->col_offset = 0;
    if (!ti->tiled) chooseDeflate(tif, ti, start, height);
    if (!TIFFRGBAImageGet(ti->rgba, ti->raster, width, std::min(ti->blockLength, height - start)))
        return 0;
    ti->blockRowStart = start;
    return 1;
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
    } else if ((ti->planes > 1 || orientationRule(ti->orientation).bottomUp ||
                !decodesRows(ti->compression)) &&
               height > 0) {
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

}  // namespace fbtiff
