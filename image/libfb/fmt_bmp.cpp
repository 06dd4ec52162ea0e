// BMP: reads files with 12-, 40-, 52-, 56-, 108- and 124-byte info headers
// (palette, 16-, 24- and 32-bit, bit-field and run-length pixels, either
// row order) and writes uncompressed 32- (type 12) and 24-bit (type 13)
// files, bottom row first.  The reader reads blocks of stored rows with
// pread and converts them with the DIB decoder (bmp_dib.cpp), so a file
// that shrinks under it ends the reading with a message instead of a
// fault; headers it cannot trust are refused at open.  Most failures are
// reported through the host's rptError as well as the error text.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bmp_dib.h"
#include "formats.h"
#include "host.h"

namespace {

constexpr size_t kFileHeader = 14;
constexpr size_t kHeaderBytes = kFileHeader + DIB_HEADER_SIZE;
// Rows are gathered into the state's byte buffer and written in blocks of
// at least this size: far fewer system calls than one per row, and small
// enough to stay in the cache between the conversion and the kernel's copy.
constexpr size_t kOutBlock = 64 * 1024;
// Stored rows are read in blocks of about this size, for the same reasons.
constexpr size_t kReadBlock = 256 * 1024;
// The largest info header, masks after a header, and the colour table
// entries that can be used.
constexpr size_t kMaxInfoHeader = 124;
constexpr size_t kHeadBytes = kFileHeader + kMaxInfoHeader + DIB_MASK_BYTES + 256 * 4;

constexpr const char *kUnknown = "Unknown DIB file format.";
constexpr const char *kNoMemory = "Out of memory.";
// The space before the newline is part of the text hosts know.
constexpr const char *kCantOpen = "Failed to open DIB file \n";

struct BMPinfo {
    int32_t nextRow;  // rows delivered by bmpReadScanline
    uint16_t colorCount;
    int file;            // -1 when none
    uint64_t bitsAt;     // file offset of the stored pixels
    uint64_t bitsSize;   // bytes from there to the end of the file at open
    unsigned char *rle;  // run-length sources: the stream, read at open
    size_t rleSize;
    uint64_t *rleIndex;    // where each stored row begins in `rle`
    unsigned char *block;  // uncompressed sources: stored rows read so far
    int blockCapacity;     // rows `block` holds
    int blockFirst;        // stored rows blockFirst .. blockFirst + blockRows - 1
    int blockRows;
    bool alphaKnown;  // a 32-bit source's fourth byte tested
    bool failed;      // the file could not be read: no more rows
    DIBformat format;
    // Writer.
    int bitCount;
    size_t rowLength;
    int pendingRows;  // rows in the byte buffer, not yet in the file
    // Top first (FBwriteTopFirst): the byte buffer's last rows, filled from
    // its end back, are the file's rows below those already placed; the
    // core's flush sees the buffer empty.
    bool topFirst;
    int topRows;    // rows gathered at the buffer's end
    int topPlaced;  // rows placed in the file, from the top
};

void bmpReport(const char *text) { rptError("Error: %s\n", text); }

BMPinfo *newInfo(FBstate *st) {
    auto *info = static_cast<BMPinfo *>(FBalloc(sizeof(BMPinfo), "FBopen"));
    memset(static_cast<void *>(info), 0, sizeof *info);
    info->file = -1;
    st->module = info;
    return info;
}

BMPinfo *infoOf(FBstate *st) { return static_cast<BMPinfo *>(st->module); }

void dropInfo(FBstate *st) {
    free(st->module);
    st->module = nullptr;
}

// Gives back the read buffers and the file.
void releaseAll(BMPinfo *info) {
    free(info->rle);
    info->rle = nullptr;
    free(info->rleIndex);
    info->rleIndex = nullptr;
    free(info->block);
    info->block = nullptr;
    info->blockRows = 0;
    if (info->file >= 0) close(info->file);
    info->file = -1;
}

void writeErrorText(FBstate *st, int err) {
    FBerrorf("FB: write error on \"%s\": %s", st->fb->name, FBstrerror(err ? err : EIO));
}

// ---- reading ----

uint16_t dibColorCount(const unsigned char *infoHeader) {
    const uint32_t size = fbLe32(infoHeader);
    const unsigned bitCount = size == 12 ? fbLe16(infoHeader + 10) : fbLe16(infoHeader + 14);
    if (size != 12) {
        uint16_t used = uint16_t(fbLe32(infoHeader + 32));
        if (used != 0) return used;
    }
    switch (bitCount) {
    case 1: return 2;
    case 4: return 16;
    case 8: return 256;
    default: return 0;
    }
}

bool knownHeaderSize(uint32_t size) {
    switch (size) {
    case 12:
    case 40:
    case 52:
    case 56:
    case 108:
    case 124: return true;
    default: return false;
    }
}

// Why a file is refused: the report for the host and, for the error text,
// what was wrong.
struct Verdict {
    const char *report;  // null: accepted
    const char *why;
};

// What the header holds, for the error text.
struct Found {
    uint32_t headerSize;
    bool whole;  // the header is one this reader knows, and all in the file
    unsigned bitCount;
    uint32_t compression;
};

// Checks the headers against the file, sets up the decoder and, for
// run-length sources, reads and indexes the stream.  Headers larger than 40
// bytes add masks and colour-space data (and version 5 a profile, which is
// never looked at); their first 40 bytes read as the 40-byte header's.
Verdict describe(BMPinfo *info, Found &found) {
    struct stat sb;
    if (fstat(info->file, &sb) != 0 || !S_ISREG(sb.st_mode)) return {kCantOpen, nullptr};
    const uint64_t size = uint64_t(sb.st_size);
    unsigned char head[kHeadBytes];
    const ssize_t got =
        fbPreadFull(info->file, head, size_t(std::min<uint64_t>(size, kHeadBytes)), 0);
    if (got < 0) return {kCantOpen, nullptr};
    const size_t have = size_t(got);
    if (have < kFileHeader + 4) return {kUnknown, "the file ends inside its header"};
    const unsigned char *h = head + kFileHeader;
    const uint32_t headerSize = fbLe32(h);
    found.headerSize = headerSize;
    if (!knownHeaderSize(headerSize)) return {kUnknown, "an info header of unknown size"};
    if (have - kFileHeader < headerSize) return {kUnknown, "the file ends inside its header"};

    const bool core = headerSize == 12;
    found.whole = true;
    found.bitCount = core ? fbLe16(h + 10) : fbLe16(h + 14);
    found.compression = core ? DIB_RGB : fbLe32(h + 16);
    const bool fields =
        !core && dibBitFields(found.compression) && (found.bitCount == 16 || found.bitCount == 32);
    // Masks start at byte 40; those a header has no room for follow it.
    const size_t inHeader = core ? 0 : std::min<size_t>((headerSize - DIB_HEADER_SIZE) / 4, 4);
    const size_t needed = !fields ? 0 : found.compression == DIB_ALPHABITFIELDS ? 4 : 3;
    const size_t after = needed > inHeader ? needed - inHeader : 0;
    const size_t masks = fields ? std::max(needed, inHeader) : 0;

    info->colorCount = dibColorCount(h);
    // A 12-byte header cannot say how many colours it has, so writers that
    // store fewer than 2^bits say where the pixels start instead: an offset
    // inside the file and past the header marks the end of the table.  Any
    // other offset (0 in many files) is no such mark.
    const uint32_t offBits = fbLe32(head + 10);
    const size_t coreTableAt = kFileHeader + headerSize;
    const bool coreOffset = core && offBits >= coreTableAt && offBits <= size;
    if (coreOffset)
        info->colorCount =
            uint16_t(std::min<size_t>(info->colorCount, (offBits - coreTableAt) / 3));
    const size_t count = info->colorCount;
    const size_t used = std::min<size_t>(count, 256);
    const size_t tableAt = kFileHeader + headerSize + 4 * after;
    const size_t entry = core ? 3 : 4;
    if (tableAt > size || (size - tableAt) / entry < count || have < tableAt + entry * used)
        return {kUnknown, "the colour table reaches past the end of the file"};

    unsigned char src[DIB_HEADER_SIZE + DIB_MASK_BYTES + 256 * 4] = {};
    const unsigned char *table = head + tableAt;
    size_t infoSize = DIB_HEADER_SIZE;
    uint64_t bitsAt;
    if (core) {
        fbPutLe32(src, DIB_HEADER_SIZE);
        fbPutLe32(src + 4, fbLe16(h + 4));
        fbPutLe32(src + 8, fbLe16(h + 6));
        fbPutLe16(src + 12, fbLe16(h + 8));
        fbPutLe16(src + 14, fbLe16(h + 10));
        fbPutLe32(src + 32, uint32_t(count));
        fbPutLe32(src + 36, uint32_t(count));
        for (size_t i = 0; i < used; ++i) memcpy(src + DIB_HEADER_SIZE + 4 * i, table + 3 * i, 3);
        bitsAt = coreOffset ? offBits : tableAt + 3 * count;
    } else {
        memcpy(src, h, DIB_HEADER_SIZE);
        fbPutLe32(src, DIB_HEADER_SIZE);
        if (fields) {
            for (size_t i = 0; i < masks; ++i) {
                const unsigned char *m = i < inHeader ? h + DIB_HEADER_SIZE + 4 * i
                                                      : h + headerSize + 4 * (i - inHeader);
                memcpy(src + DIB_HEADER_SIZE + 4 * i, m, 4);
            }
            infoSize += DIB_MASK_BYTES;
        }
        memcpy(src + infoSize, table, 4 * used);
        bitsAt = offBits;
    }
    infoSize += 4 * used;
    if (bitsAt > size) return {kUnknown, "the pixel data begin past the end of the file"};
    info->bitsAt = bitsAt;
    info->bitsSize = size - bitsAt;
    DIBformat &f = info->format;
    if (!dibSetup(f, src, infoSize)) {
        const int64_t width = int32_t(fbLe32(src + 4)), height = int32_t(fbLe32(src + 8));
        const bool sized =
            width >= 1 && width <= 32767 && height != 0 && height >= -32767 && height <= 32767;
        return {kUnknown, sized ? "a bit count and compression that cannot be read"
                                : "a picture size outside 1 to 32767"};
    }
    if (!dibRunLength(f)) {
        if (!dibDataFits(f, info->bitsSize))
            return {kUnknown, "the pixel data end past the end of the file"};
        return {nullptr, nullptr};
    }

    // A run-length stream cannot be entered at a row without walking it: it
    // is read whole, walked once and each row's start noted.  No encoder
    // needs more than two bytes a pixel and a few a row; bytes beyond that
    // are never read, so a file cannot make the reader hold more than the
    // picture it describes.
    const uint64_t most = uint64_t(f.rows) * (2 * uint64_t(f.width) + 8) + 16;
    info->rleSize = size_t(std::min(info->bitsSize, most));
    info->rle = static_cast<unsigned char *>(malloc(std::max<size_t>(info->rleSize, 1)));
    info->rleIndex = static_cast<uint64_t *>(malloc(size_t(f.rows) * sizeof(uint64_t)));
    if (!info->rle || !info->rleIndex) return {kNoMemory, "no memory for its run-length data"};
    const ssize_t read = fbPreadFull(info->file, info->rle, info->rleSize, off_t(bitsAt));
    info->rleSize = read > 0 ? size_t(read) : 0;
    if (!dibIndexRle(f, info->rle, info->rleSize, info->rleIndex))
        return {kUnknown, "the run-length data end before the picture"};
    return {nullptr, nullptr};
}

// Makes sure `block` holds stored row `stored`: the rows from it on when
// the file is walked forwards, the rows up to it when it is walked
// backwards.  False, with the error text set, when the file no longer holds
// them (it shrank, or the device failed); the reading then ends.
bool loadRow(FBstate *st, BMPinfo *info, int stored, bool backwards) {
    if (stored >= info->blockFirst && stored < info->blockFirst + info->blockRows) return true;
    const DIBformat &f = info->format;
    if (!info->block) {
        const size_t rows = std::max<size_t>(1, kReadBlock / f.stride);
        info->blockCapacity = int(std::min<size_t>(rows, size_t(f.rows)));
        info->block = static_cast<unsigned char *>(malloc(size_t(info->blockCapacity) * f.stride));
        if (!info->block) {
            FBerrorf("FB: Can't allocate %zu bytes reading \"%s\"",
                     size_t(info->blockCapacity) * f.stride, st->fb->name);
            info->failed = true;
            return false;
        }
    }
    const int first = backwards ? std::max(0, stored - info->blockCapacity + 1) : stored;
    const int n = std::min(info->blockCapacity, f.rows - first);
    const uint64_t at = uint64_t(first) * f.stride;
    // The last stored row may end without its fill, where the file ends.
    const size_t want = size_t(std::min<uint64_t>(uint64_t(n) * f.stride, info->bitsSize - at));
    const size_t need =
        first + n == f.rows ? size_t(n - 1) * f.stride + f.lastRowBytes : size_t(n) * f.stride;
    info->blockRows = 0;
    errno = 0;
    const ssize_t got = fbPreadFull(info->file, info->block, want, off_t(info->bitsAt + at));
    if (got < 0 || size_t(got) < need) {
        if (got < 0)
            FBerrorf("FB: read error on \"%s\": %s", st->fb->name, FBstrerror(errno ? errno : EIO));
        else
            FBerrorf("FB: End of file on: \"%s\"\n", st->fb->name);
        info->failed = true;
        return false;
    }
    info->blockFirst = first;
    info->blockRows = n;
    return true;
}

const unsigned char *rowIn(const BMPinfo *info, int stored) {
    return info->block + size_t(stored - info->blockFirst) * info->format.stride;
}

// The stored row that is delivered `i`-th, top row first or bottom row first.
int storedRow(const DIBformat &f, bool topFirst, int i) {
    return f.topDown == topFirst ? i : f.rows - 1 - i;
}

// Most programs write 32-bit RGB with 0 in every fourth byte, which read as
// alpha would make the picture clear: such a file reads opaque.  Any nonzero
// fourth byte keeps it alpha.  The rows are tested in the order they will be
// delivered, so a file with alpha is known by its first block, which is
// the one that is wanted first.
bool decideAlpha(FBstate *st, BMPinfo *info, bool topFirst) {
    DIBformat &f = info->format;
    if (info->alphaKnown || f.kind != DIBkind::bgra32) return true;
    const bool backwards = f.topDown != topFirst;
    bool any = false;
    for (int i = 0; i < f.rows && !any; ++i) {
        const int stored = storedRow(f, topFirst, i);
        if (!loadRow(st, info, stored, backwards)) return false;
        any = dibAnyAlpha(rowIn(info, stored), size_t(f.width));
    }
    if (!any) f.kind = DIBkind::bgrx32;
    info->alphaKnown = true;
    return true;
}

// Stored row `stored` into 4-byte pixels; false when the file no longer
// holds it.
bool deliverRow(FBstate *st, BMPinfo *info, int stored, unsigned char *out, bool backwards) {
    const DIBformat &f = info->format;
    if (info->rleIndex) {
        dibDecodeRleRow(f, info->rle, info->rleSize, info->rleIndex[stored], out);
        return true;
    }
    if (!loadRow(st, info, stored, backwards)) return false;
    // A reader walking the file backwards converts each row from its end.
    if (backwards)
        dibConvertRowFromEnd(f, rowIn(info, stored), out);
    else
        dibConvertRow(f, rowIn(info, stored), out);
    return true;
}

// Mode 5: the top row first; past the last row the buffer is left alone.
// A file that can no longer be read answers 0 from then on.
int bmpReadScanline(FBstate *st, unsigned char *pixels) {
    BMPinfo *info = infoOf(st);
    if (!info || info->file < 0 || info->failed) return 0;
    const DIBformat &f = info->format;
    if (info->nextRow < f.rows) {
        if (!decideAlpha(st, info, true)) return 0;
        const int stored = storedRow(f, true, info->nextRow);
        // A bottom-up file is walked backwards.
        if (!deliverRow(st, info, stored, pixels, !f.topDown)) return 0;
        ++info->nextRow;
    }
    return f.width;
}

// Whole picture, bottom row in buffer row 0.  A failure gives everything
// back, so later reads answer 0.
int bmpReadImage(FBstate *st, unsigned char *pixels) {
    BMPinfo *info = infoOf(st);
    if (!info || info->file < 0) return 0;
    if (!pixels) {
        bmpReport("No buffer for bitmap file reading");
        releaseAll(info);
        return 0;
    }
    const DIBformat &f = info->format;
    const size_t rowBytes = size_t(f.width) * 4;
    bool ok = decideAlpha(st, info, false);
    for (int r = 0; ok && r < f.rows; ++r)
        ok = deliverRow(st, info, storedRow(f, false, r), pixels + size_t(r) * rowBytes, f.topDown);
    if (!ok) {
        releaseAll(info);
        return 0;
    }
    return f.width * f.rows;
}

// What FBgetImageInfo reports.  Whether a 32-bit source's fourth byte is
// alpha is learnt from its rows: they are looked at now, as the first read
// would, in the order that read will deliver them.
void bmpDescribe(FBstate *st, FBimageInfo *facts) {
    BMPinfo *info = infoOf(st);
    if (!info) return;
    if (info->file >= 0 && !info->failed)
        (void)decideAlpha(st, info, st->fb->mode == FB_READ_SCANLINE);
    const DIBformat &f = info->format;
    int bits = 8;
    switch (f.kind) {
    case DIBkind::pal1: bits = 1; break;
    case DIBkind::pal4:
    case DIBkind::rle4: bits = 4; break;
    case DIBkind::pal8:
    case DIBkind::rle8: bits = 8; break;
    case DIBkind::fields16: bits = 16; break;
    case DIBkind::bgr24: bits = 24; break;
    case DIBkind::bgra32:
    case DIBkind::bgrx32:
    case DIBkind::fields32: bits = 32; break;
    }
    const bool fields = f.kind == DIBkind::fields16 || f.kind == DIBkind::fields32;
    if (bits <= 8) {
        *facts = fbFacts(FB_CELLS_RGB, 1, -1, FB_ALPHA_NONE, bits, bits);
        facts->colormapped = 1;
    } else if (fields) {
        // A field's width is its bits in the file; wider ones are read by their top 8.
        int widest = 0;
        for (int c = 0; c < 3; ++c) widest = std::max(widest, __builtin_popcount(f.mask8[c]));
        *facts = f.mask8[3] ? fbFacts(FB_CELLS_RGBA, 4, 3, FB_ALPHA_UNSPECIFIED, widest, bits)
                            : fbFacts(FB_CELLS_RGB, 3, -1, FB_ALPHA_NONE, widest, bits);
    } else if (f.kind == DIBkind::bgra32) {
        *facts = fbFacts(FB_CELLS_RGBA, 4, 3, FB_ALPHA_UNSPECIFIED, 8, bits);
    } else {
        *facts = fbFacts(FB_CELLS_RGB, 3, -1, FB_ALPHA_NONE, 8, bits);
    }
}

// ---- writing ----

// Writes the rows gathered in the byte buffer; false (error text set) when
// they did not all reach the file.
bool flushRows(FBstate *st, BMPinfo *info) {
    const size_t n = size_t(st->bufferPos - st->buffer);
    st->bufferPos = st->buffer;
    info->pendingRows = 0;
    if (n == 0) return true;
    errno = 0;
    if (fbWriteFull(info->file, st->buffer, n) == ssize_t(n)) return true;
    writeErrorText(st, errno);
    return false;
}

// Converts one row into the byte buffer, writing the buffer out first when
// the row does not fit.
bool putRow(FBstate *st, BMPinfo *info, const unsigned char *pixels) {
    const size_t length = info->rowLength;
    if (size_t(st->bufferEnd - st->bufferPos) < length && !flushRows(st, info)) return false;
    if (size_t(st->bufferEnd - st->bufferPos) < length) {
        FBerrorf("FB: (%s) BMP row of %zu bytes does not fit the row block.", st->fb->name, length);
        return false;
    }
    unsigned char *out = st->bufferPos;
    const size_t width = size_t(st->fb->width);
    if (info->bitCount == 32) {
        dibSwap4(pixels, out, width);
    } else {
        dibPackBgr(pixels, out, width);
        memset(out + 3 * width, 0, length - 3 * width);
    }
    st->bufferPos += length;
    ++info->pendingRows;
    return true;
}

// Top first: the gathered rows go to their place, below those placed before.
bool placeRows(FBstate *st, BMPinfo *info) {
    const int k = info->topRows;
    if (k == 0) return true;
    info->topRows = 0;
    const size_t length = info->rowLength;
    const size_t capacity = size_t(st->bufferEnd - st->buffer) / length;
    // The lowest of them is file row height - placed - k, the bottom being 0.
    const size_t firstRow = size_t(st->fb->height) - size_t(info->topPlaced) - size_t(k);
    const size_t bytes = size_t(k) * length;
    info->topPlaced += k;
    errno = 0;
    if (fbPwriteFull(info->file, st->buffer + (capacity - size_t(k)) * length, bytes,
                     off_t(kHeaderBytes + firstRow * length)) == ssize_t(bytes))
        return true;
    writeErrorText(st, errno);
    return false;
}

int putRowTopFirst(FBstate *st, BMPinfo *info, const unsigned char *pixels) {
    FB *fb = st->fb;
    if (info->topPlaced + info->topRows >= fb->height) {
        FBerrorf("FB: (%s) BMP of %d rows has no room for another.", fb->name, int(fb->height));
        return 0;
    }
    const size_t length = info->rowLength;
    const size_t capacity = size_t(st->bufferEnd - st->buffer) / length;
    if (size_t(info->topRows) == capacity && !placeRows(st, info)) return 0;
    unsigned char *out = st->buffer + (capacity - 1 - size_t(info->topRows)) * length;
    const size_t width = size_t(fb->width);
    if (info->bitCount == 32) {
        dibSwap4(pixels, out, width);
    } else {
        dibPackBgr(pixels, out, width);
        memset(out + 3 * width, 0, length - 3 * width);
    }
    ++info->topRows;
    return fb->width;
}

// Mode 6: each call is the next row of the file, the bottom row first, or
// after FBwriteTopFirst the next row from the top.
int bmpWriteScanline(FBstate *st, unsigned char *pixels) {
    BMPinfo *info = infoOf(st);
    if (!info || info->file < 0 || info->rowLength == 0) return 0;
    if (info->topFirst) return putRowTopFirst(st, info, pixels);
    return putRow(st, info, pixels) ? st->fb->width : 0;
}

// Rows can go to their places only in a file that has places.
int bmpTopFirst(FBstate *st) {
    BMPinfo *info = infoOf(st);
    struct stat sb;
    if (!info || info->file < 0 || info->rowLength == 0 || info->pendingRows ||
        st->bufferPos != st->buffer || fstat(info->file, &sb) != 0 || !S_ISREG(sb.st_mode))
        return 0;
    info->topFirst = true;
    return 1;
}

// Whole picture from a bottom-up buffer, which is the file's own row order.
// Answers the pixels of the rows that reached the file.
int bmpWriteImage(FBstate *st, unsigned char *pixels) {
    BMPinfo *info = infoOf(st);
    if (!info || info->file < 0 || info->rowLength == 0) return 0;
    const int width = st->fb->width;
    const size_t rowBytes = size_t(width) * 4;
    int written = 0;
    for (int r = 0; r < st->fb->height; ++r) {
        int pending = info->pendingRows;
        bool roomy = size_t(st->bufferEnd - st->bufferPos) >= info->rowLength;
        if (!putRow(st, info, pixels + size_t(r) * rowBytes)) return written * width;
        if (!roomy) written += pending;
    }
    int pending = info->pendingRows;
    if (!flushRows(st, info)) return written * width;
    return (written + pending) * width;
}

// Stored rows end on a 4-byte boundary.
size_t storedRowLength(int bitCount, int width) {
    const size_t w = size_t(width);
    return bitCount == 32 ? w * 4 : (w * 3 + 3) & ~size_t(3);
}

int bmpWriteHeader(FBstate *st) {
    FB *fb = st->fb;
    BMPinfo *info = infoOf(st);
    if (!info || info->file < 0) {
        FBerrorf("FBopen: (%s) Can't write BMP format to a descriptor.", fb->name);
        return 0;
    }
    info->rowLength = storedRowLength(info->bitCount, fb->width);
    if (info->rowLength > size_t(st->bufferEnd - st->buffer)) {
        FBerrorf("FBopen: (%s) BMP rows of %d pixels do not fit the row block.", fb->name,
                 int(fb->width));
        return 0;
    }
    unsigned char h[kHeaderBytes] = {};
    h[0] = 'B';
    h[1] = 'M';
    fbPutLe32(h + 2, uint32_t(kHeaderBytes + size_t(fb->height) * info->rowLength));
    fbPutLe32(h + 10, uint32_t(kHeaderBytes));
    fbPutLe32(h + 14, uint32_t(DIB_HEADER_SIZE));
    fbPutLe32(h + 18, uint32_t(int32_t(fb->width)));
    fbPutLe32(h + 22, uint32_t(int32_t(fb->height)));
    fbPutLe16(h + 26, 1);
    fbPutLe16(h + 28, uint16_t(info->bitCount));
    errno = 0;
    if (fbWriteFull(info->file, h, sizeof h) != ssize_t(sizeof h)) {
        writeErrorText(st, errno);
        return 0;
    }
    return 1;
}

// Both directions.  A writer's gathered rows go to the file first.
int bmpClose(FBstate *st) {
    BMPinfo *info = infoOf(st);
    bool ok = true;
    const bool writer = (st->fb->mode & 2) != 0;
    if (info && writer && info->file >= 0)
        ok = info->topFirst ? placeRows(st, info) : flushRows(st, info);
    if (FBflush(st) < 0) ok = false;
    if (st->ownsFd && info) {
        int file = info->file;
        info->file = -1;
        releaseAll(info);
        if (file >= 0 && close(file) != 0 && writer && ok) {
            writeErrorText(st, errno);
            ok = false;
        }
    }
    st->ownsFd = 0;
    st->fd = -1;
    dropInfo(st);
    return ok ? 1 : 0;
}

// `file`: the descriptor detection opened (the file itself, or the
// decompressed copy, which has no name), taken over; -1: open `name`.
int bmpOpenRead(FBstate *st, int file) {
    FB *fb = st->fb;
    BMPinfo *info = newInfo(st);
    // Without a descriptor of our own the file is opened by name: a stream
    // has none, and the caller's descriptor is gone by now, so its name
    // would find some other file.
    if (file < 0 && strcmp(fb->name, "stdin") == 0) {
        FBerrorf("FBopen: (%s) Can't read BMP format from a pipe.", fb->name);
        dropInfo(st);
        return 0;
    }
    if (file < 0 && strcmp(fb->name, "filedescriptor") == 0) {
        FBerrorf("FBopen: (%s) Can't read BMP format from a descriptor.", fb->name);
        dropInfo(st);
        return 0;
    }
    Found found{};
    info->file = file >= 0 ? file : fbOpen(fb->name, O_RDONLY);
    const int openErr = errno;
    const Verdict v = info->file >= 0 ? describe(info, found) : Verdict{kCantOpen, nullptr};
    if (v.report) {
        if (v.report == kCantOpen)
            FBerrorf("FBopen: (%s) Failed to open DIB file: %s", fb->name,
                     FBstrerror(info->file >= 0 ? EINVAL : openErr));
        else if (v.report == kNoMemory)
            FBerrorf("FBopen: (%s) Out of memory: %s.", fb->name, v.why);
        else if (!found.whole)
            FBerrorf("FBopen: (%s) Unknown DIB file format: %s (%u-byte info header).", fb->name,
                     v.why, unsigned(found.headerSize));
        else
            FBerrorf("FBopen: (%s) Unknown DIB file format: %s (%u-byte info header, %u bits per "
                     "pixel, compression %u).",
                     fb->name, v.why, unsigned(found.headerSize), found.bitCount,
                     unsigned(found.compression));
        releaseAll(info);
        bmpReport(v.report);
        dropInfo(st);
        return 0;
    }
    st->ownsFd = 1;
    st->fd = -1;
    fb->channels = 4;
    fb->type = FB_TYPE_BMP32;
    fb->width = int16_t(info->format.width);
    fb->height = int16_t(info->format.rows);
    fb->row = 0;
    st->readScanline = fb->mode == FB_READ_SCANLINE ? bmpReadScanline : bmpReadImage;
    st->closeImage = bmpClose;
    st->describe = bmpDescribe;
    return 1;
}

int bmpOpenWrite(FBstate *st, int withAlpha, int width, int) {
    FB *fb = st->fb;
    BMPinfo *info = newInfo(st);
    // A caller's descriptor is not used: the header step then fails.
    if (st->fd < 0) {
        if (strcmp(fb->name, "stdout") == 0) {
            FBerrorf("FBopen: (%s) Can't write BMP format from a pipe.", fb->name);
            dropInfo(st);
            return 0;
        }
        int file = fbOpen(fb->name, O_CREAT | O_TRUNC | O_WRONLY, 0666);
        if (file < 0) {
            bmpReport(kCantOpen);
            dropInfo(st);
            return 0;
        }
        info->file = file;
        st->ownsFd = 1;
        // The core's flush (FBwrite_and_flush) writes the gathered rows here.
        st->fd = file;
    }
    info->bitCount = withAlpha == 1 ? 32 : 24;
    // The block holds at least one row of the caller's width.
    const size_t row = storedRowLength(info->bitCount, width > 0 ? width : 0);
    const size_t block = row > kOutBlock ? row : kOutBlock;
    st->buffer = static_cast<unsigned char *>(FBalloc(block, "FBopen"));
    st->bufferPos = st->buffer;
    st->bufferEnd = st->buffer + block;
    fb->channels = withAlpha == 1 ? 4 : 3;
    fb->type = withAlpha == 1 ? FB_TYPE_BMP32 : FB_TYPE_BMP24;
    fb->row = 0;
    st->writeScanline = fb->mode == FB_WRITE_SCANLINE ? bmpWriteScanline : bmpWriteImage;
    st->writeHeader = bmpWriteHeader;
    st->closeImage = bmpClose;
    if (fb->mode == FB_WRITE_SCANLINE) st->topFirst = bmpTopFirst;
    return 1;
}

bool bmpMagic(const unsigned char *h) { return h[0] == 'B' && h[1] == 'M'; }

// The two reserved words of the file header must be zero too.  The reader
// keeps a descriptor detection opened; a caller's it lets go and opens the
// file by name, so it must be one that can be read again.
int bmpRead(FBstate *st, const unsigned char *) {
    if (st->fd < 0 || lseek(st->fd, 0, SEEK_SET) < 0) return -1;
    unsigned char h[14];
    if (fbReadFull(st->fd, h, sizeof h) != ssize_t(sizeof h)) return -1;
    if (fbLe16(h + 6) != 0 || fbLe16(h + 8) != 0) return -1;
    int file = -1;
    if (st->ownsFd) {
        file = st->fd;
        st->ownsFd = 0;
        st->fd = -1;
    }
    FBreleaseDescriptor(st);
    return bmpOpenRead(st, file);
}

int bmpWrite(FBstate *st, int type, const FBwriteSize &size) {
    return bmpOpenWrite(st, type == FB_TYPE_BMP32 ? 1 : 0, size.width, size.height);
}

// Compressed input: the headers, the colour table, a version 5 profile and
// the stored rows (at most what the reader takes of a run-length stream),
// and a little for fill after them.  Data beyond that refuse the file, as do
// more than a little of a file whose headers the reader refuses: a header in
// front of a run of zeros is no picture of gigabytes.
constexpr uint64_t kBoundSlack = 64 * 1024;
constexpr uint64_t kProfileReach = 16 << 20;

FBbound bmpDecompressedBound(const FBspooled &data) {
    const FBbound refused = fbFinalBound(kHeadBytes + kBoundSlack, false);
    const unsigned char *f = data.head;
    if (data.headSize < 10 || fbLe16(f + 6) != 0 || fbLe16(f + 8) != 0) return {};
    unsigned char head[kFileHeader + kMaxInfoHeader];
    const size_t got = data.read(0, head, sizeof head);
    if (got < kFileHeader + 4) return {kFileHeader + 4, false, true};
    const unsigned char *h = head + kFileHeader;
    const uint32_t headerSize = fbLe32(h);
    if (!knownHeaderSize(headerSize)) return refused;
    if (got < kFileHeader + headerSize) return {kFileHeader + headerSize, false, true};

    const bool core = headerSize == 12;
    const int64_t width = core ? fbLe16(h + 4) : int32_t(fbLe32(h + 4));
    const int64_t height = core ? fbLe16(h + 6) : int32_t(fbLe32(h + 8));
    const uint64_t bits = core ? fbLe16(h + 10) : fbLe16(h + 14);
    const uint32_t compression = core ? DIB_RGB : fbLe32(h + 16);
    const uint64_t rows = uint64_t(height < 0 ? -height : height);
    if (width < 1 || width > 32767 || rows < 1 || rows > 32767 || bits < 1 || bits > 32)
        return refused;
    const uint64_t w = uint64_t(width);
    const uint64_t count = dibColorCount(h);
    const uint64_t tableAt = kFileHeader + headerSize + DIB_MASK_BYTES;
    uint64_t end = tableAt + (core ? 3 : 4) * count;
    if (headerSize == 124) {
        // Colour profiles are kilobytes; the reader never looks at them.
        const uint64_t profileAt = fbLe32(h + 112), profileSize = fbLe32(h + 116);
        if (profileAt > kProfileReach || profileSize > kProfileReach) return refused;
        end = std::max(end, kFileHeader + profileAt + profileSize);
    }
    // A core header's pixels start at its data offset when that lies in the
    // file, else after its table: the larger of the two bounds both.
    const uint64_t offBits = fbLe32(head + 10);
    const uint64_t coreEnd = kFileHeader + headerSize + 3 * count;
    const uint64_t bitsAt = !core                          ? offBits
                            : offBits <= end + kBoundSlack ? std::max(coreEnd, offBits)
                                                           : coreEnd;
    if (bitsAt > end + kBoundSlack) return refused;
    const bool runs = compression == DIB_RLE8 || compression == DIB_RLE4;
    const uint64_t stored = runs ? rows * (2 * w + 8) + 16 : (w * bits + 31) / 32 * 4 * rows;
    return fbFinalBound(std::max(end, bitsAt + stored) + kBoundSlack, false);
}

constexpr unsigned kBmpWriter = FB_WRITER_SEEKS | FB_WRITER_BOTTOM_FIRST | FB_WRITER_BY_NAME;
constexpr FBwriter kWriters[] = {{"bmp24", FB_TYPE_BMP24, kBmpWriter | FB_WRITER_OPAQUE},
                                 {"bmp32", FB_TYPE_BMP32, kBmpWriter}};

}  // namespace

const FBformat fbFormatBmp = {"bmp",    ".bmp", bmpMagic, bmpRead,
                              bmpWrite, 0,      kWriters, bmpDecompressedBound};
