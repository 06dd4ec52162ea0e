// Row access: positioning with a cached file offset, raw transfers, and
// whole rows of verbatim or run-length images with 1- or 2-byte samples.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <unistd.h>

#include "byteorder.h"
#include "fdio.h"
#include "shortcopy.h"
#include "simd.h"
#include "img_rle.h"
#include "imglib_internal.h"


namespace {

constexpr long kDataStart = 512;

int storage(const SgiImage *im) { return im->type >> 8; }
int bytesPerSample(const SgiImage *im) { return im->type & 0xFF; }

// Stored length of the row at the last seek's position.
int32_t img_storedsize(const SgiImage *im) {
    const size_t y = uint16_t(im->curRow), z = uint16_t(im->curChannel);
    switch (im->dim) {
    case 1: return im->rowsize[0];
    case 2: return im->rowsize[y];
    case 3: return im->rowsize[y + z * im->rows];
    default: img_seterror("Invalid image dimension."); return -1;
    }
}

// Whether the row at the last seek's position lies inside the header, where a
// row table of zeros points while the file's writer has not yet stored it.
// (A stored size of 0 says the same: every packed row holds at least its end
// marker, and a follower may see the new start before the new size.)
bool img_startsInHeader(const SgiImage *im) {
    const size_t y = uint16_t(im->curRow), z = uint16_t(im->curChannel);
    uint32_t start;
    switch (im->dim) {
    case 1: start = im->rowstart[0]; break;
    case 2: start = im->rowstart[y]; break;
    case 3: start = im->rowstart[y + z * im->rows]; break;
    default: return false;
    }
    return start < uint32_t(kDataStart);
}

void img_recordrow(SgiImage *im, uint32_t n, int y, int z) {
    const long i = imgTableIndex(im, y, z);
    if (i < 0) return;
    im->rowstart[i] = im->appendPos;
    if (im->rowsize[i] != -1) im->wasted += uint32_t(im->rowsize[i]);
    im->rowsize[i] = int32_t(n);
    im->appendPos += n;
}

void widenRange(SgiImage *im, unsigned lo, unsigned hi) {
    if (lo < im->minimum) im->minimum = lo;
    if (hi > im->maximum) im->maximum = hi;
}

template <class S> void trackRange(SgiImage *im, const S *s, size_t n) {
    if (n == 0) return;
    unsigned lo = s[0], hi = s[0];
    size_t i = 0;
#ifdef FB_HAVE_SSE2_PATHS
    if constexpr (sizeof(S) == 1) {
        if (n >= 16) {
            __m128i vlo = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s));
            __m128i vhi = vlo;
            for (i = 16; i + 16 <= n; i += 16) {
                __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i));
                vlo = _mm_min_epu8(vlo, v);
                vhi = _mm_max_epu8(vhi, v);
            }
            alignas(16) uint8_t l[16], h[16];
            _mm_store_si128(reinterpret_cast<__m128i *>(l), vlo);
            _mm_store_si128(reinterpret_cast<__m128i *>(h), vhi);
            for (int k = 0; k < 16; ++k) {
                lo = std::min<unsigned>(lo, l[k]);
                hi = std::max<unsigned>(hi, h[k]);
            }
        }
    }
#endif
    for (; i < n; ++i) {
        lo = std::min<unsigned>(lo, s[i]);
        hi = std::max<unsigned>(hi, s[i]);
    }
    widenRange(im, lo, hi);
}

template <class S> uint8_t lowByte(S v) { return uint8_t(v); }

// putrow's checks before anything moves; folds y and z by the dim rule.
bool putAllowed(SgiImage *im, int *y, int *z, const char *who) {
    if (!(im->flags & (IMG_WRITE | IMG_READWRITE))) return false;
    if (im->dim < 3) *z = 0;
    if (im->dim < 2) *y = 0;
    // Checked first so that a refused row leaves minimum and maximum alone.
    if (img_badrow(im, *y, *z)) {
        img_seterror("imglib: row number out of range");
        return false;
    }
    if (storage(im) != 0 && storage(im) != 1) {
        // "wierd" as hosts have always matched it: keep the spelling.
        img_seterror("%swierd image type\n", who);
        return false;
    }
    const int bpp = bytesPerSample(im);
    if (bpp != 1 && bpp != 2) {
        img_seterror("%swierd bpp\n", who);
        return false;
    }
    return true;
}

// Packs a run-length row into dst and records it at the append position;
// answers its bytes, or -1.  The samples' range goes into the header's
// unless the caller put it there already.
template <class S, class D>
long packRow(SgiImage *im, const S *s, int y, int z, D *dst, bool tracked = false) {
    const size_t cols = im->columns;
    if (!tracked) trackRange(im, s, cols);
    const long n = long(sizeof(D) * imgrle::compact(s, cols, dst));
    if (uint64_t(im->appendPos) + uint64_t(n) > UINT32_MAX) {
        img_seterror("putrow: image file too large");
        return -1;
    }
    img_recordrow(im, uint32_t(n), y, z);
    return n;
}

// putrow: 16-bit samples, stored as bytes (their low bytes) or words.
int putRowImpl(SgiImage *im, const uint16_t *s, int y, int z, const char *who) {
    if (!putAllowed(im, &y, &z, who)) return -1;
    const size_t cols = im->columns;
    const int bpp = bytesPerSample(im);
    long n;
    const void *data = im->rowBuf;
    if (storage(im) == 0) {
        if (bpp == 1) {
            uint8_t *b = im->rowBuf;
            for (size_t i = 0; i < cols; ++i) b[i] = lowByte(s[i]);
            trackRange(im, b, cols);
            n = long(cols);
        } else {
            trackRange(im, s, cols);
            auto *w = reinterpret_cast<uint16_t *>(im->rowBuf);
            if (!im->swapped) {
                data = s;
            } else {
                for (size_t i = 0; i < cols; ++i) w[i] = s[i];
                if (im->swapped) cvtshorts(w, long(cols * 2));
            }
            n = long(cols * 2);
        }
        if (img_seek(im, y, z) < 0) return -1;
    } else {
        if (bpp == 1)
            n = packRow(im, s, y, z, im->rowBuf);
        else
            n = packRow(im, s, y, z, reinterpret_cast<uint16_t *>(im->rowBuf));
        if (n < 0) return -1;
        if (img_seek(im, y, z) < 0) return -1;
        if (bpp == 2 && im->swapped) cvtshorts(reinterpret_cast<uint16_t *>(im->rowBuf), n);
    }
    if (img_write(im, data, n) != n) return -1;
    return int(cols);
}

uint16_t load16(const uint8_t *p, bool swap) {
    uint16_t w;
    memcpy(&w, p, 2);
    return swap ? uint16_t((w >> 8) | (w << 8)) : w;
}

// Where img_seek goes, without moving the descriptor; false with its texts.
bool rowOffset(SgiImage *im, int y, int z, long *offset) {
    if (img_badrow(im, y, z)) {
        img_seterror("imglib: row number out of range");
        return false;
    }
    im->curColumn = 0;
    im->curRow = int16_t(y);
    im->curChannel = int16_t(z);
    if (storage(im) == 0) {
        const long b = bytesPerSample(im), cols = im->columns;
        switch (im->dim) {
        case 1: *offset = kDataStart; return true;
        case 2: *offset = kDataStart + y * cols * b; return true;
        case 3: *offset = kDataStart + (y * cols + z * cols * im->rows) * b; return true;
        default: img_seterror("img_seek: wierd dim\n"); return false;
        }
    }
    if (storage(im) == 1) {
        switch (im->dim) {
        case 1: *offset = im->rowstart[0]; return true;
        case 2: *offset = im->rowstart[y]; return true;
        case 3: *offset = im->rowstart[y + long(z) * im->rows]; return true;
        default: img_seterror("img_seek: wierd dim\n"); return false;
        }
    }
    // "wierd" as hosts have always matched it: keep the spelling.
    img_seterror("img_seek: wierd image type\n");
    return false;
}

int locateRow(SgiImage *im, int y, int z, bool seek, long *offset, long *bytes) {
    if (!(im->flags & (IMG_READ | IMG_READWRITE))) return IMG_ROW_NOT_OPEN;
    bool seekOk = rowOffset(im, im->dim > 1 ? y : 0, im->dim > 2 ? z : 0, offset);
    if (seekOk && seek) seekOk = img_optseek(im, *offset) >= 0;
    if (storage(im) != 0 && storage(im) != 1) return IMG_ROW_BAD_TYPE;
    const int bpp = bytesPerSample(im);
    if (bpp != 1 && bpp != 2) return IMG_ROW_BAD_BPP;
    if (storage(im) == 0) {
        if (!seekOk) return IMG_ROW_FAILED;
        *bytes = long(im->columns) * bpp;
        return IMG_ROW_OK;
    }
    if (im->dim < 1 || im->dim > 3) {
        img_seterror("Invalid image dimension.");
        return IMG_ROW_FAILED;
    }
    if (!seekOk) return IMG_ROW_FAILED;
    const int32_t size = img_storedsize(im);
    if (size == -1) return IMG_ROW_UNWRITTEN;
    if (size == 0 || img_startsInHeader(im)) return IMG_ROW_ABSENT;
    if (size < 0 || size_t(size) > imgRowBufBytes(im->columns)) return IMG_ROW_CORRUPT;
    *bytes = size;
    return IMG_ROW_OK;
}

// `in` may be `out` for verbatim rows of bytes.
template <class T> int decodeRow(const SgiImage *im, const uint8_t *in, long n, T *out) {
    const size_t cols = im->columns;
    const int bpp = bytesPerSample(im);
    if (storage(im) == 0) {
        if (bpp == 1) {
            if constexpr (sizeof(T) == 1) {
                if (static_cast<const void *>(in) != out) memcpy(out, in, cols);
            } else {
                for (size_t i = 0; i < cols; ++i) out[i] = in[i];
            }
        } else {
            for (size_t i = 0; i < cols; ++i) {
                const uint16_t v = load16(in + 2 * i, im->swapped);
                out[i] = sizeof(T) == 2 ? T(v) : T(v >> 8);
            }
        }
        return IMG_ROW_OK;
    }
    long got;
    if (bpp == 1)
        got = imgrle::expandBounded<imgrle::ByteWords>(in, size_t(n), out, cols);
    else if (im->swapped)
        got = imgrle::expandBounded<imgrle::ShortWords<true>>(in, size_t(n), out, cols);
    else
        got = imgrle::expandBounded<imgrle::ShortWords<false>>(in, size_t(n), out, cols);
    if (got < 0) return IMG_ROW_CORRUPT;
    std::fill(out + got, out + cols, T(0));
    return IMG_ROW_OK;
}

int readRowImpl(SgiImage *im, uint16_t *out, int y, int z) {
    long offset, n;
    const int s = locateRow(im, y, z, true, &offset, &n);
    if (s != IMG_ROW_OK) return s;
    // 16-bit verbatim rows land in place; the rest goes through rowBuf.
    const bool inPlace = storage(im) == 0 && bytesPerSample(im) == 2;
    uint8_t *buf = inPlace ? reinterpret_cast<uint8_t *>(out) : im->rowBuf;
    if (img_read(im, buf, n) != n) return IMG_ROW_FAILED;
    if (inPlace) {
        if (im->swapped) cvtshorts(out, n);
        return IMG_ROW_OK;
    }
    return decodeRow(im, buf, n, out);
}

// Follows a transfer with the cached position: on by what moved, or
// forgotten after a short one.  Answers whether all `count` bytes moved.
bool moved(SgiImage *im, ssize_t r, long count) {
    if (r == count && im->filePos >= 0 && long(im->filePos) + count <= INT32_MAX) {
        im->filePos = int32_t(im->filePos + count);
        return true;
    }
    im->filePos = -1;
    return r == count;
}

}  // namespace

long imgTableIndex(const SgiImage *im, int y, int z) {
    if (im->dim < 3) z = 0;
    if (im->dim < 2) y = 0;
    if (y < 0 || z < 0 || y >= im->rows || z >= im->channels) return -1;
    switch (im->dim) {
    case 1: return 0;
    case 2: return y;
    case 3: return y + long(z) * im->rows;
    default: return -1;
    }
}

int imgLocateRow(SgiImage *im, int y, int z, long *offset, long *bytes) {
    return locateRow(im, y, z, false, offset, bytes);
}
int imgDecodeRow(const SgiImage *im, const uint8_t *in, long n, uint8_t *out) {
    return decodeRow(im, in, n, out);
}
int imgDecodeRow(const SgiImage *im, const uint8_t *in, long n, uint16_t *out) {
    return decodeRow(im, in, n, out);
}

long imgPackRow(SgiImage *im, const uint8_t *samples, int y, int z, uint8_t *dst, unsigned lo,
                unsigned hi) {
    if (!putAllowed(im, &y, &z, "")) return -1;
    if (storage(im) != 1 || bytesPerSample(im) != 1) {
        // "wierd" as hosts have always matched it: keep the spelling.
        img_seterror("wierd image type\n");
        return -1;
    }
    if (im->columns > 0) widenRange(im, lo, hi);
    return packRow(im, samples, y, z, dst, true);
}

long imgPackRow16(SgiImage *im, const uint16_t *samples, int y, int z, uint8_t *dst, unsigned lo,
                  unsigned hi) {
    if (!putAllowed(im, &y, &z, "")) return -1;
    if (storage(im) != 1 || bytesPerSample(im) != 2) {
        img_seterror("wierd image type\n");
        return -1;
    }
    if (im->columns > 0) widenRange(im, lo, hi);
    auto *words = reinterpret_cast<uint16_t *>(dst);
    const long n = packRow(im, samples, y, z, words, true);
    if (n > 0 && im->swapped) cvtshorts(words, n);
    return n;
}

extern "C" {

IMG_API int img_badrow(SgiImage *im, int y, int z) noexcept {
    return y < 0 || z < 0 || y >= im->rows || z >= im->channels ? 1 : 0;
}

IMG_API long img_seek(SgiImage *im, int y, int z) noexcept {
    long offset;
    if (!rowOffset(im, y, z, &offset)) return -1;
    return img_optseek(im, offset);
}

IMG_API long img_optseek(SgiImage *im, long offset) noexcept {
    if (offset == im->filePos) return offset;
    const off_t r = lseek(im->fd, off_t(offset), SEEK_SET);
    // Cache only a position the descriptor really took and that fits.
    im->filePos = r >= 0 && offset <= INT32_MAX ? int32_t(offset) : -1;
    return r < 0 ? -1 : long(r);
}

IMG_API long img_write(SgiImage *im, const void *buffer, long count) noexcept {
    if (count <= 0) return 0;
    errno = 0;
    const ssize_t r = fbWriteFull(im->fd, buffer, size_t(count));
    const int err = errno;
    if (moved(im, r, count)) return count;
    // The write goes on until it fails: a short count is a failure as well.
    img_seterror("img_write (%.80s): write failed. %s", im->name, imgSysText(err ? err : EIO));
    return long(r);
}

IMG_API long img_read(SgiImage *im, void *buffer, long count) noexcept {
    if (count <= 0) return 0;
    const ssize_t r = fbReadFull(im->fd, buffer, size_t(count));
    const int err = errno;
    if (moved(im, r, count)) return count;
    if (r < 0)
        img_seterror("img_read (%.80s): read failed. %s", im->name, imgSysText(err));
    else
        img_seterror("%.80s: EOF", im->name);
    return long(r);
}

IMG_API int getrow(SgiImage *im, uint16_t *samples, int y, int z) noexcept {
    if (!im) return -1;
    switch (readRowImpl(im, samples, y, z)) {
    case IMG_ROW_OK: return im->columns;
    case IMG_ROW_NOT_OPEN: img_seterror("getrow: image not open for read."); return -1;
    // "wierd" as hosts have always matched it: keep the spelling.
    case IMG_ROW_BAD_TYPE: img_seterror("getrow: wierd image type\n"); return -1;
    case IMG_ROW_BAD_BPP: img_seterror("getrow: wierd bpp\n"); return -1;
    case IMG_ROW_CORRUPT: img_seterror("getrow: corrupt run-length row"); return -1;
    default: return -1;
    }
}

IMG_API int putrow(SgiImage *im, const uint16_t *samples, int y, int z) noexcept {
    if (!im) return -1;
    return putRowImpl(im, samples, y, z, "putrow: ");
}

}  // extern "C"
