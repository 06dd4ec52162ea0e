// BMP: reads files with 12-, 40- and 108-byte info headers (palette, 16-,
// 24- and 32-bit, bit-field and run-length pixels, either row order) and
// writes uncompressed 32- (type 12) and 24-bit (type 13) files, bottom row
// first.  The reader maps the file and converts rows with the DIB decoder
// (bmp_dib.cpp); headers it cannot trust are refused at open.  Most
// failures are reported through the host's rptError, not the error text.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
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

constexpr const char *kUnknown = "Unknown DIB file format.";
constexpr const char *kNoMemory = "Out of memory.";
constexpr const char *kCantOpen = "Failed to open DIB file \n";

struct BMPinfo {
    int32_t nextRow;                  // rows delivered by bmpReadScanline
    uint16_t colorCount;
    const unsigned char *fileStart;
    const unsigned char *infoHeader;
    const unsigned char *bits;        // stored pixels inside the mapping
    uint64_t *rleIndex;               // run-length sources: where each stored row begins
    int file;                         // -1 when none
    size_t mapSize;
    void *view;                       // the mapping; null when none
    unsigned char *sourceInfo;        // 40-byte description, masks, colour table
    size_t sourceInfoSize;
    size_t bitsSize;                  // bytes from `bits` to the end of the file
    DIBformat format;
    bool populated;                   // the mapping's page tables are filled
    // Writer.
    int bitCount;
    size_t rowLength;
    int pendingRows;                  // rows in the byte buffer, not yet in the file
};

void bmpReport(const char *text) { rptError("Error: %s\n", text); }

BMPinfo *newInfo(FBstate *st) {
    auto *info = static_cast<BMPinfo *>(FBalloc(sizeof(BMPinfo), "FBopen"));
    memset(static_cast<void *>(info), 0, sizeof *info);
    info->file = -1;
    st->bmpInfo = info;
    return info;
}

BMPinfo *infoOf(FBstate *st) { return static_cast<BMPinfo *>(st->bmpInfo); }

void dropInfo(FBstate *st) {
    free(st->bmpInfo);
    st->bmpInfo = nullptr;
}

// Gives back the row index, the description, the mapping and the file.
void releaseAll(BMPinfo *info) {
    free(info->rleIndex);
    info->rleIndex = nullptr;
    free(info->sourceInfo);
    info->sourceInfo = nullptr;
    if (info->view) munmap(info->view, info->mapSize);
    info->view = nullptr;
    info->fileStart = info->infoHeader = info->bits = nullptr;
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

bool mapFile(BMPinfo *info, const char *name) {
    info->file = fbOpen(name, O_RDONLY);
    if (info->file < 0) return false;
    struct stat sb;
    if (fstat(info->file, &sb) != 0 || !S_ISREG(sb.st_mode) || sb.st_size <= 0) return false;
    void *view = mmap(nullptr, size_t(sb.st_size), PROT_READ, MAP_PRIVATE, info->file, 0);
    if (view == MAP_FAILED) return false;
    info->view = view;
    info->mapSize = size_t(sb.st_size);
    info->fileStart = static_cast<const unsigned char *>(view);
    return true;
}

// Checks the headers against the file and builds sourceInfo; answers the
// text to report, or null.
const char *describe(BMPinfo *info) {
    const size_t size = info->mapSize;
    if (size < kFileHeader + 4) return kUnknown;
    const unsigned char *h = info->fileStart + kFileHeader;
    info->infoHeader = h;
    const uint32_t headerSize = fbLe32(h);
    if (headerSize != 12 && headerSize != 40 && headerSize != 108) return kUnknown;
    if (size - kFileHeader < headerSize) return kUnknown;

    const bool core = headerSize == 12;
    const bool fields = !core && fbLe32(h + 16) == DIB_BITFIELDS;
    info->colorCount = dibColorCount(h);
    const size_t count = info->colorCount;
    // The 40-byte header keeps its masks between the header and the table;
    // the 108-byte header holds them itself.
    const size_t maskBytes = fields ? 12 : 0;
    const size_t tableAt = kFileHeader + headerSize + (headerSize == 40 ? maskBytes : 0);
    const size_t entry = core ? 3 : 4;
    if (tableAt > size || (size - tableAt) / entry < count) return kUnknown;

    const size_t infoSize = DIB_HEADER_SIZE + maskBytes + 4 * count;
    auto *src = static_cast<unsigned char *>(malloc(infoSize));
    if (!src) return kNoMemory;
    info->sourceInfo = src;
    info->sourceInfoSize = infoSize;
    const unsigned char *table = info->fileStart + tableAt;
    size_t bitsAt;
    if (core) {
        memset(src, 0, DIB_HEADER_SIZE);
        fbPutLe32(src, DIB_HEADER_SIZE);
        fbPutLe32(src + 4, fbLe16(h + 4));
        fbPutLe32(src + 8, fbLe16(h + 6));
        fbPutLe16(src + 12, fbLe16(h + 8));
        fbPutLe16(src + 14, fbLe16(h + 10));
        fbPutLe32(src + 32, uint32_t(count));
        fbPutLe32(src + 36, uint32_t(count));
        for (size_t i = 0; i < count; ++i) {
            memcpy(src + DIB_HEADER_SIZE + 4 * i, table + 3 * i, 3);
            src[DIB_HEADER_SIZE + 4 * i + 3] = 0;
        }
        bitsAt = tableAt + 3 * count;
    } else {
        memcpy(src, h, DIB_HEADER_SIZE);
        fbPutLe32(src, DIB_HEADER_SIZE);
        if (fields) memcpy(src + DIB_HEADER_SIZE, h + DIB_HEADER_SIZE, maskBytes);
        memcpy(src + DIB_HEADER_SIZE + maskBytes, table, 4 * count);
        bitsAt = fbLe32(info->fileStart + 10);
        if (bitsAt > size) return kUnknown;
    }
    info->bits = info->fileStart + bitsAt;
    info->bitsSize = size - bitsAt;
    const DIBformat &f = info->format;
    if (!dibSetup(info->format, src, infoSize)) return kUnknown;
    if (!dibRunLength(f)) return dibDataFits(f, info->bitsSize) ? nullptr : kUnknown;
    // A run-length stream cannot be entered at a row without walking it:
    // the walk checks it once and notes where each row begins.
    info->rleIndex = static_cast<uint64_t *>(malloc(size_t(f.rows) * sizeof(uint64_t)));
    if (!info->rleIndex) return kNoMemory;
    return dibIndexRle(f, info->bits, info->bitsSize, info->rleIndex) ? nullptr : kUnknown;
}

// The first read reads every row: the mapping's page tables are filled in
// one call rather than by a page fault every few pages.  Kernels without
// the call fault the pages in as before.
void populate(BMPinfo *info) {
    if (info->populated) return;
    info->populated = true;
#ifdef MADV_POPULATE_READ
    madvise(info->view, info->mapSize, MADV_POPULATE_READ);
#endif
}

// Picture row `fromBottom` (0 is the bottom row) into 4-byte pixels,
// converted from the row's end back when `fromEnd` is set.
void deliverRow(const BMPinfo *info, int fromBottom, unsigned char *out, bool fromEnd) {
    const DIBformat &f = info->format;
    const int stored = f.topDown ? f.rows - 1 - fromBottom : fromBottom;
    if (info->rleIndex)
        dibDecodeRleRow(f, info->bits, info->bitsSize, info->rleIndex[stored], out);
    else if (fromEnd)
        dibConvertRowFromEnd(f, info->bits + size_t(stored) * f.stride, out);
    else
        dibConvertRow(f, info->bits + size_t(stored) * f.stride, out);
}

// Mode 5: the top row first; past the last row the buffer is left alone.
int bmpReadScanline(FBstate *st, unsigned char *pixels) {
    BMPinfo *info = infoOf(st);
    if (!info || !info->view) return 0;
    const DIBformat &f = info->format;
    if (info->nextRow < f.rows) {
        populate(info);
        // Top row first: a bottom-up file is walked backwards, into a
        // caller that fills its buffer from the last row up.
        deliverRow(info, f.rows - 1 - info->nextRow, pixels, !f.topDown);
        ++info->nextRow;
    }
    return f.width;
}

// Whole picture, bottom row in buffer row 0.  A failure gives everything
// back, so later reads answer 0.
int bmpReadImage(FBstate *st, unsigned char *pixels) {
    BMPinfo *info = infoOf(st);
    if (!info || !info->view) return 0;
    if (!pixels) {
        bmpReport("No buffer for bitmap file reading");
        releaseAll(info);
        return 0;
    }
    const DIBformat &f = info->format;
    populate(info);
    const size_t rowBytes = size_t(f.width) * 4;
    for (int r = 0; r < f.rows; ++r) deliverRow(info, r, pixels + size_t(r) * rowBytes, false);
    return f.width * f.rows;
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

// Mode 6: each call is the next row of the file, the bottom row first.
int bmpWriteScanline(FBstate *st, unsigned char *pixels) {
    BMPinfo *info = infoOf(st);
    if (!info || info->file < 0 || info->rowLength == 0) return 0;
    return putRow(st, info, pixels) ? st->fb->width : 0;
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
    if (info && writer && info->file >= 0) ok = flushRows(st, info);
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

}  // namespace

int bmpOpenRead(FBstate *st) {
    FB *fb = st->fb;
    BMPinfo *info = newInfo(st);
    // The file is mapped by name: a stream has none, and the caller's
    // descriptor is gone by now, so its name would find some other file.
    if (strcmp(fb->name, "stdin") == 0) {
        FBerrorf("FBopen: (%s) Can't read BMP format from a pipe.", fb->name);
        dropInfo(st);
        return 0;
    }
    if (strcmp(fb->name, "filedescriptor") == 0) {
        FBerrorf("FBopen: (%s) Can't read BMP format from a descriptor.", fb->name);
        dropInfo(st);
        return 0;
    }
    const char *problem = mapFile(info, fb->name) ? describe(info) : kCantOpen;
    if (problem) {
        releaseAll(info);
        bmpReport(problem);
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
    return 1;
}
