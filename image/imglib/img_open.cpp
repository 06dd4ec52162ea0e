// SGI image records: the error text, opening, creating and closing images,
// the byte-order helpers and the pixel-at-a-time write buffer.
//
// The header is 152 bytes (the fields and 44 zero bytes) at the start of a
// 512-byte area; run-length images keep their rowstart and rowsize tables at
// byte 512.  Files are written big-endian; both byte orders are read.
#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <sys/stat.h>
#include <unistd.h>

#include "byteorder.h"
#include "fdio.h"
#include "shortcopy.h"
#include "simd.h"
#include "imglib_internal.h"

namespace {

// Opens, creates and closes image records and buffers samples written one at a time. iopen and
// fiopen check the mode and meet in imgOpenFd, which reads or writes the header, then sets up the
// row tables of run-length images, then the row buffer; a failed step releases the record and
// leaves a message in the thread's error text. The tables of a created image stay in memory until
// sgi_close flushes the last buffered row and writes header and tables, so such a file is complete
// only after closing. iflsbuf and iflush pass the buffered samples to putrow.
constexpr size_t kHeaderBytes = 152;
constexpr uint32_t kTableStart = 512;
// Each thread has its own last failure, as libfb's FBgetError() has.
thread_local char g_error[1024];

// A big-endian host stores the number 1 as bytes 00 01, so the first byte in memory tells the
// order.
bool hostBigEndian() {
    const uint16_t one = 1;
    unsigned char b;
    memcpy(&b, &one, 1);
    return b == 0;
}

// The left shift works on an int and leaves bits above 16, which the cast drops: 0x0102 becomes
// 0x010201, then 0x0201.
uint16_t swap16(uint16_t v) { return uint16_t((v >> 8) | (v << 8)); }
uint32_t swap32(uint32_t v) { return __builtin_bswap32(v); }

void headerToFile(const SgiImage *im, unsigned char out[kHeaderBytes]) {
    // Clears the bytes that no field below covers, such as those from 108 to the end, so no stack
    // contents reach the file.
    memset(out, 0, kHeaderBytes);
    fbPutBe16(out, im->magic);
    fbPutBe16(out + 2, im->type);
    fbPutBe16(out + 4, im->dim);
    fbPutBe16(out + 6, im->columns);
    fbPutBe16(out + 8, im->rows);
    fbPutBe16(out + 10, im->channels);
    fbPutBe32(out + 12, im->minimum);
    fbPutBe32(out + 16, im->maximum);
    fbPutBe32(out + 20, im->wasted);
    memcpy(out + 24, im->name, sizeof im->name);
    fbPutBe32(out + 104, im->colormap);
}

// Fills the header fields from the file's bytes in the file's byte order.
void headerFromFile(SgiImage *im, const unsigned char *h, bool bigEndian) {
    // Decoding by the file's order gives host values at once, whatever the host, so the fields
    // need no later swap.
    auto u16 = [bigEndian](const unsigned char *p) { return bigEndian ? fbBe16(p) : fbLe16(p); };
    auto u32 = [bigEndian](const unsigned char *p) { return bigEndian ? fbBe32(p) : fbLe32(p); };
    im->magic = u16(h);
    im->type = u16(h + 2);
    im->dim = u16(h + 4);
    im->columns = u16(h + 6);
    im->rows = u16(h + 8);
    im->channels = u16(h + 10);
    im->minimum = u32(h + 12);
    im->maximum = u32(h + 16);
    im->wasted = u32(h + 20);
    // Plain bytes, the same in both orders. A file that fills the whole field leaves no
    // terminating zero.
    memcpy(im->name, h + 24, sizeof im->name);
    im->colormap = u32(h + 104);
}

// Keeps a file that ends too early apart from a lack of memory, so that setUpTables can report the
// right one.
enum TableRead { kTableOk, kTableShort, kTableNoMemory };

// Reads n entries into a new array that grows only as the file delivers
// bytes, so a header claiming huge tables costs no more than the file.
TableRead readTable(int fd, size_t n, uint32_t **out) {
    // Starts with at most 16384 entries (64 KiB); n = 0 still allocates one entry, so null means
    // only that memory ran out.
    size_t cap = std::min(n, size_t(1) << 14);
    auto *table = static_cast<uint32_t *>(malloc(std::max(cap, size_t(1)) * 4));
    if (!table) return kTableNoMemory;
    size_t have = 0;
    while (have < n) {
        if (have == cap) {
            // Doubles, but stops at n; comparing n - cap avoids overflow in cap * 2. For n = 40000
            // the capacities are 16384, 32768 and 40000.
            cap = n - cap < cap ? n : cap * 2;
            auto *grown = static_cast<uint32_t *>(realloc(table, cap * 4));
            if (!grown) {
                free(table);
                return kTableNoMemory;
            }
            table = grown;
        }
        const size_t want = (cap - have) * 4;
        // Each pass fills the array to its capacity, so anything less means that the file ended or
        // the read failed.
        if (fbReadFull(fd, table + have, want) != ssize_t(want)) {
            free(table);
            return kTableShort;
        }
        have = cap;
    }
    *out = table;
    return kTableOk;
}

// Frees the memory only: the descriptor stays open, and a caller that still needs im->fd must copy
// it first. Parts not yet allocated are null from calloc, which free accepts.
void releaseImage(SgiImage *im) {
    free(im->pixBuf);
    free(im->rowBuf);
    free(im->rowstart);
    free(im->rowsize);
    free(im);
}

bool createImage(SgiImage *im, int fd, int openErr, const char *label, unsigned type, unsigned dim,
                 unsigned columns, unsigned rows, unsigned channels) {
    if (fd < 0) {
        img_seterror("iopen: can't open output file \"%s\" %s", label, imgSysText(openErr));
        return false;
    }
    im->magic = IMG_MAGIC;
    im->type = uint16_t(type);
    im->columns = uint16_t(columns);
    im->rows = 1;
    im->channels = 1;
    // The caller's dim only decides which arguments count; the stored one follows from the
    // resulting sizes. A request for dim 3 with 5 rows and 1 channel is stored as dim 2.
    if (dim > 1) im->rows = uint16_t(rows);
    if (dim > 2) im->channels = uint16_t(channels);
    im->dim = im->channels != 1 ? 3 : im->rows != 1 ? 2 : 1;
    im->minimum = 10000000;
    im->maximum = 0;
    im->wasted = 0;
    memset(im->name, 0, sizeof im->name);
    strcpy(im->name, "no name");
    im->colormap = 0;
    // Files are created big-endian, so their data differs from memory order just on little-endian
    // hosts.
    im->swapped = hostBigEndian() ? 0 : 1;
    unsigned char h[kHeaderBytes];
    headerToFile(im, h);
    // Cleared so that the message cannot quote an error left by an earlier call.
    errno = 0;
    if (fbWriteFull(fd, h, sizeof h) != ssize_t(sizeof h)) {
        img_seterror("iopen: error writing image header. %s", imgSysText(errno));
        return false;
    }
    return true;
}

bool readHeader(SgiImage *im, int fd, int openErr, const char *label) {
    if (fd < 0) {
        img_seterror("iopen: can't open input file \"%s\" %s", label, imgSysText(openErr));
        return false;
    }
    unsigned char h[kHeaderBytes];
    if (fbReadFull(fd, h, sizeof h) != ssize_t(sizeof h)) {
        img_seterror("iopen: error on read of image header.");
        return false;
    }
    // The magic number read in both orders decides the file's byte order; headerFromFile depends
    // on this answer.
    const bool fileBig = fbBe16(h) == IMG_MAGIC;
    if (!fileBig && fbLe16(h) != IMG_MAGIC) {
        img_seterror("iopen: \"%s\" is not an SGI format file", label);
        return false;
    }
    headerFromFile(im, h, fileBig);
    im->swapped = fileBig != hostBigEndian() ? 1 : 0;
    return true;
}

bool setUpTables(SgiImage *im, int fd, bool creating) {
    const size_t n = size_t(im->rows) * im->channels;
    // Two tables of 4-byte entries follow each other: 100 rows of 3 channels give n = 300 and end
    // = 512 + 2400 = 2912. The sum is 64-bit because the largest 16-bit sizes exceed 32 bits.
    const uint64_t end = kTableStart + 8 * uint64_t(n);
    if (creating) {
        // Row offsets are 32-bit: tables that leave no room for rows cannot work.
        if (end > UINT32_MAX) {
            img_seterror("iopen: Can't allocate memory.");
            return false;
        }
        im->rowsize = static_cast<int32_t *>(malloc(std::max(n, size_t(1)) * 4));
        im->rowstart = static_cast<uint32_t *>(malloc(std::max(n, size_t(1)) * 4));
        if (!im->rowsize || !im->rowstart) {
            img_seterror("iopen: Can't allocate memory.");
            return false;
        }
        memset(im->rowstart, 0, n * 4);
        // Bytes of FF make each signed size -1, which differs from a size of zero.
        memset(im->rowsize, 0xFF, n * 4);
        im->appendPos = uint32_t(end);
        return true;
    }
    // Held at the 32-bit limit, since a wrapped value would point back into the header or tables.
    im->appendPos = end > UINT32_MAX ? UINT32_MAX : uint32_t(end);
    struct stat sb;
    // Only a regular file's size is used for the check below; for other descriptors readTable
    // finds the end by itself.
    const bool known = fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode);
    TableRead r = kTableShort;
    // A file too short for the first table is refused before anything is allocated: n = 300 needs
    // 512 + 1200 = 1712 bytes. A failed seek also leaves r at kTableShort.
    if (lseek(fd, kTableStart, SEEK_SET) >= 0 &&
        (!known || uint64_t(sb.st_size) >= kTableStart + 4 * uint64_t(n)))
        r = readTable(fd, n, &im->rowstart);
    if (r != kTableOk) {
        img_seterror(r == kTableShort ? "iopen: Format error (reading rowstart)"
                                      : "iopen: Can't allocate memory.");
        return false;
    }
    // No seek is needed: the first read ended exactly where this table starts.
    r = readTable(fd, n, reinterpret_cast<uint32_t **>(&im->rowsize));
    if (r != kTableOk) {
        img_seterror(r == kTableShort ? "iopen: Format error (reading rowsize)"
                                      : "iopen: Can't allocate memory.");
        return false;
    }
    // Later code can then use the entries as host numbers; the conversion counts are in bytes,
    // hence n * 4.
    if (im->swapped) {
        cvtlongs(im->rowstart, long(n * 4));
        cvtlongs(reinterpret_cast<uint32_t *>(im->rowsize), long(n * 4));
    }
    return true;
}

}  // namespace

void img_seterror(const char *format, ...) {
    // Formatted aside first, so an argument may point into g_error itself, as the result of
    // img_geterror does. Longer text is cut to the buffer.
    char text[sizeof g_error];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    memcpy(g_error, text, sizeof g_error);
}

const char *imgSysText(int err) {
    if (err == 0) return "";
    const char *s = strerror(err);
    return s ? s : "";
}

// Drops a record without flushing, writing header or tables, or closing its descriptor, which
// remains the caller's to close.
void imgDiscard(SgiImage *im) {
    if (im) releaseImage(im);
}

// Writes big-endian on any host; out must have room for 4 * n bytes.
void imgTableToFile(const uint32_t *entries, size_t n, unsigned char *out) {
    for (size_t i = 0; i < n; ++i) fbPutBe32(out + 4 * i, entries[i]);
}

// Needs a mode that modeOk accepted. A negative fd is allowed and reported as a failed open. On
// failure the descriptor stays with the caller; on success sgi_close will close it.
SgiImage *imgOpenFd(int fd, const char *label, const char *mode, unsigned type, unsigned dim,
                    unsigned columns, unsigned rows, unsigned channels) {
    // Saved before calloc can change errno; callers must likewise let nothing disturb it between
    // the open and this call.
    const int openErr = fd < 0 ? errno : 0;
    auto *im = static_cast<SgiImage *>(calloc(1, sizeof(SgiImage)));
    if (!im) {
        img_seterror("iopen: Can't allocate memory.");
        return nullptr;
    }
    const bool creating = mode[0] == 'w';
    bool ok = creating ? createImage(im, fd, openErr, label, type, dim, columns, rows, channels)
                       : readHeader(im, fd, openErr, label);
    if (ok) {
        im->flags = creating ? IMG_WRITE : IMG_READ;
        // The table and row buffer sizes come from the header fields, so this must follow
        // createImage or readHeader.
        if (IMG_ISRLE(im->type)) ok = setUpTables(im, fd, creating);
    }
    if (ok) {
        im->rowBuf = static_cast<unsigned char *>(calloc(1, imgRowBufBytes(im->columns)));
        if (!im->rowBuf) {
            img_seterror("iopen: Can't allocate memory.");
            ok = false;
        }
    }
    if (!ok) {
        releaseImage(im);
        return nullptr;
    }
    im->fd = fd;
    // A position the descriptor did not take must not be cached.
    im->filePos =
        lseek(fd, kTableStart, SEEK_SET) == off_t(kTableStart) ? int32_t(kTableStart) : -1;
    return im;
}

namespace {

// The mode checks common to iopen and fiopen; false with the text set.
bool modeOk(const char *mode) {
    // Tested first so that "r+" gets its own message. Other trailing letters pass: "rb" opens for
    // reading.
    if (mode && mode[0] && mode[1] == '+') {
        img_seterror("iopen: read/write mode not supported.");
        return false;
    }
    if (!mode || (mode[0] != 'r' && mode[0] != 'w')) {
        img_seterror("iopen: bad mode \"%s\"", mode ? mode : "");
        return false;
    }
    return true;
}

}  // namespace

extern "C" {

// Points to the calling thread's own buffer, which that thread's next failure overwrites; it must
// not be freed.
IMG_API char *img_geterror(void) noexcept { return g_error; }

IMG_API SgiImage *iopen(const char *file, const char *mode, unsigned int type, unsigned int dim,
                        unsigned int columns, unsigned int rows, unsigned int channels) noexcept {
    if (!modeOk(mode)) return nullptr;
    if (!file) file = "";
    const bool creating = mode[0] == 'w';
    // Creating empties an existing file at once, before the record is known to succeed.
    int fd = creating ? fbOpen(file, O_WRONLY | O_CREAT | O_TRUNC, 0666) : fbOpen(file, O_RDONLY);
    SgiImage *im = imgOpenFd(fd, file, mode, type, dim, columns, rows, channels);
    // imgOpenFd leaves the descriptor open when it fails, and here nobody else holds it.
    if (!im && fd >= 0) close(fd);
    return im;
}

// Takes over an open descriptor only on success; after a failure the caller still has to close it.
// The label stands in for a file name in messages.
IMG_API SgiImage *fiopen(int fd, const char *mode, unsigned int type, unsigned int dim,
                         unsigned int columns, unsigned int rows, unsigned int channels) noexcept {
    if (!modeOk(mode)) return nullptr;
    char label[32];
    snprintf(label, sizeof label, "fd %d", fd);
    return imgOpenFd(fd, label, mode, type, dim, columns, rows, channels);
}

IMG_API int sgi_close(SgiImage *im) noexcept {
    if (!im) return -1;
    // Must come before the header and tables are written, because putting the last row can still
    // change them.
    iflush(im);
    bool ok = true;
    if (img_optseek(im, 0) < 0) ok = false;
    if (im->flags & IMG_WRITE) {
        unsigned char h[kHeaderBytes];
        headerToFile(im, h);
        // Replaces the header written at creation, so changes made since, such as isetname's,
        // reach the file.
        ok = ok && img_write(im, h, sizeof h) == long(sizeof h);
        if (ok && IMG_ISRLE(im->type)) {
            const size_t n = size_t(im->rows) * im->channels;
            ok = img_optseek(im, kTableStart) >= 0;
            unsigned char chunk[16384];
            const uint32_t *tables[2] = {im->rowstart,
                                         reinterpret_cast<const uint32_t *>(im->rowsize)};
            for (const uint32_t *t : tables) {
                for (size_t i = 0; ok && i < n;) {
                    // The buffer holds 4096 entries: a table of 10000 goes out as 4096, 4096 and
                    // 1808. Both tables are written without a seek between them, in the order in
                    // which setUpTables reads them.
                    size_t k = std::min(n - i, sizeof chunk / 4);
                    imgTableToFile(t + i, k, chunk);
                    ok = img_write(im, chunk, long(k * 4)) == long(k * 4);
                    i += k;
                }
            }
        }
    }
    // Copied out because releaseImage frees the record. The descriptor is closed even when an
    // earlier write failed, so the caller must use neither afterwards.
    const int fd = im->fd;
    const bool writing = im->flags & IMG_WRITE;
    releaseImage(im);
    const int closed = close(fd);
    const int err = errno;
    if (ok && closed != 0 && writing) img_seterror("sgi_close: close failed. %s", imgSysText(err));
    return ok ? closed : -1;
}

// Having nothing to write counts as success, also for a null or read-only image.
IMG_API int iflush(SgiImage *im) noexcept {
    if (!im || !(im->flags & IMG_WRITE) || !im->pixBuf || im->pixNext <= im->pixBuf) return 1;
    if (putrow(im, im->pixBuf, uint16_t(im->curRow), uint16_t(im->curChannel)) != im->columns) {
        im->flags |= IMG_ERROR;
        return -1;
    }
    return 1;
}

// Takes the sample that starts a new buffer: puts the row gathered so far, steps to the next one
// and stores the sample first in it. Answers the sample, or -1 on failure or past the end.
IMG_API int iflsbuf(SgiImage *im, unsigned int pixel) noexcept {
    // Past the end nothing more belongs to the image: a flush at close must
    // not write the last row again over row 0.
    if (!im || !(im->flags & IMG_WRITE) || (im->flags & IMG_EOF)) return -1;
    bool wrote = false;
    int written = 0;
    long buffered = 0;
    if (!im->pixBuf) {
        im->pixBuf = ibufalloc(im);
        if (!im->pixBuf) {
            fputs("flsbuf: Memory allocation failed!\n", stderr);
            exit(1);
        }
    } else {
        buffered = im->pixNext - im->pixBuf;
        if (buffered > 0) {
            // The position is kept in signed 16 bits and cast back for use: row 40000 is stored as
            // -25536 and becomes 40000 again.
            written = putrow(im, im->pixBuf, uint16_t(im->curRow), uint16_t(im->curChannel));
            wrote = true;
            unsigned row = uint16_t(im->curRow) + 1u;
            // Rows advance first, then channels: 2 rows and 3 channels end after row 1 of channel
            // 2.
            if (row >= im->rows) {
                row = 0;
                unsigned channel = uint16_t(im->curChannel) + 1u;
                if (channel >= im->channels) {
                    im->curChannel = int16_t(im->channels - 1);
                    im->curRow = 0;
                    im->flags |= IMG_EOF;
                    // Empties the buffer so that iflush finds nothing to put; the sample passed in
                    // is dropped.
                    im->pixNext = im->pixBuf;
                    im->pixLeft = 0;
                    if (written != buffered) im->flags |= IMG_ERROR;
                    return -1;
                }
                im->curChannel = int16_t(channel);
            }
            im->curRow = int16_t(row);
        }
    }
    im->pixBuf[0] = uint16_t(pixel);
    im->pixNext = im->pixBuf + 1;
    // pixLeft is 16-bit: a wider row then fails as a partly filled buffer
    // instead of writing a row per pixel.
    im->pixLeft = int16_t(std::min(int(im->columns) - 1, 32767));
    // Checked last: after a short put the new sample is already stored and the position has moved
    // on, yet the caller gets -1.
    if (wrote && written != buffered) {
        im->flags |= IMG_ERROR;
        return -1;
    }
    return int(pixel);
}

IMG_API uint16_t *ibufalloc(SgiImage *im) noexcept {
    if (!im) return nullptr;
    // More than a row of 16-bit samples needs: 640 columns give (640 + 10) * 4 = 2600 bytes, not
    // 1280. The minimum of 4 keeps element 0 writable for zero columns.
    const size_t bytes = (size_t(im->columns) + im->columns / 64) * 4;
    return static_cast<uint16_t *>(calloc(1, std::max(bytes, size_t(4))));
}

IMG_API int isetname(SgiImage *im, const char *name) noexcept {
    if (!im) return 1;
    memset(im->name, 0, sizeof im->name);
    // Copies at most the field's size; a name that fills it has no terminating zero, so readers
    // must bound its length.
    if (name) memcpy(im->name, name, strnlen(name, sizeof im->name));
    return 1;
}

IMG_API int isetcolormap(SgiImage *im, int colormap) noexcept {
    if (im) im->colormap = uint32_t(colormap);
    return 1;
}

// The length is in bytes, and an odd last byte stays as it is: 7 bytes swap 3 values.
IMG_API int cvtshorts(uint16_t *buffer, long bytes) noexcept {
    for (long i = 0; buffer && i < bytes / 2; ++i) buffer[i] = swap16(buffer[i]);
    return 1;
}

IMG_API int cvtlongs(uint32_t *buffer, long bytes) noexcept {
    for (long i = 0; buffer && i < bytes / 4; ++i) buffer[i] = swap32(buffer[i]);
    return 1;
}

// Swaps the header fields in place, and a second call restores them. The name is left alone
// because it is bytes. While swapped, type and sizes are unusable for IMG_ISRLE or row arithmetic.
IMG_API int cvtimage(SgiImage *im) noexcept {
    if (!im) return 1;
    for (uint16_t *f : {&im->magic, &im->type, &im->dim, &im->columns, &im->rows, &im->channels})
        *f = swap16(*f);
    for (uint32_t *f : {&im->minimum, &im->maximum, &im->wasted, &im->colormap}) *f = swap32(*f);
    return 1;
}

}  // extern "C"
