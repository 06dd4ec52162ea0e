// DIB pixels to 4-byte pixels: palette, 16-bit, 24-bit, 32-bit, bit-field
// and run-length sources; and the shuffles the BMP writer uses.
#include "bmp_dib.h"

#include <cstring>

#include "fb_internal.h"

#ifdef FB_HAVE_SSSE3_PATHS
#include <immintrin.h>
#endif

namespace {

constexpr int kMaxDim = 32767;

inline uint32_t load32(const unsigned char *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

inline void store32(unsigned char *p, uint32_t v) { memcpy(p, &v, 4); }

// One 3-byte blue, green, red pixel into red, green, blue, 255.
inline void bgrPixel(const unsigned char *s, unsigned char *o) {
    o[0] = s[2];
    o[1] = s[1];
    o[2] = s[0];
    o[3] = 255;
}

// Bytes 0 and 2 of one 4-byte pixel exchanged; `s` may be `o`.  Opaque:
// the fourth byte becomes 255.
template <bool Opaque = false> inline void swapPixel(const unsigned char *s, unsigned char *o) {
    const unsigned char r = s[0];
    o[0] = s[2];
    o[1] = s[1];
    o[2] = r;
    o[3] = Opaque ? 255 : s[3];
}

// Four pixels at once, as swapPixel does them.
typedef uint32_t Words __attribute__((vector_size(16)));
template <bool Opaque = false> inline void swapFour(const unsigned char *s, unsigned char *o) {
    Words v;
    memcpy(&v, s, sizeof v);
    v = (v & (Opaque ? 0x0000FF00u : 0xFF00FF00u)) | ((v >> 16) & 0xFFu) | ((v & 0xFFu) << 16);
    if (Opaque) v |= 0xFF000000u;
    memcpy(o, &v, sizeof v);
}

template <bool Opaque> void swap4(const unsigned char *src, unsigned char *out, size_t count) {
    size_t i = 0;
    // Four pixels per step in vector registers: masks and shifts only.
    if (fbLittleEndian)
        for (; i + 4 <= count; i += 4) swapFour<Opaque>(src + 4 * i, out + 4 * i);
    for (; i < count; ++i) swapPixel<Opaque>(src + 4 * i, out + 4 * i);
}

// A field of n bits (1..8) widened to 8 by repeating its bits: 5 bits give
// (v << 3) | (v >> 2).
unsigned char widenBits(uint32_t v, int n) {
    uint32_t r = 0;
    for (int filled = 0; filled < 8; filled += n) {
        int shift = 8 - filled - n;
        r |= shift >= 0 ? v << shift : v >> -shift;
    }
    return uint8_t(r);
}

void setField(DIBformat &f, int c, uint32_t mask) {
    f.shift[c] = 0;
    f.mask8[c] = 0;
    memset(f.widen[c], 0, sizeof f.widen[c]);
    if (mask == 0) {
        if (c == 3) f.widen[3][0] = 255;  // no alpha field: opaque
        return;
    }
    int shift = __builtin_ctz(mask);
    int span = 32 - __builtin_clz(mask) - shift;
    // Wider fields keep their top 8 bits.
    if (span > 8) {
        shift += span - 8;
        span = 8;
    }
    f.shift[c] = shift;
    f.mask8[c] = (1u << span) - 1;
    for (uint32_t v = 0; v <= f.mask8[c]; ++v) f.widen[c][v] = widenBits(v, span);
}

template <typename Load> void convertFields(const DIBformat &f, const unsigned char *src,
                                            unsigned char *out, int step, Load load) {
    const int s0 = f.shift[0], s1 = f.shift[1], s2 = f.shift[2], s3 = f.shift[3];
    const uint32_t m0 = f.mask8[0], m1 = f.mask8[1], m2 = f.mask8[2], m3 = f.mask8[3];
    for (int x = 0; x < f.width; ++x, src += step, out += 4) {
        uint32_t v = load(src);
        out[0] = f.widen[0][(v >> s0) & m0];
        out[1] = f.widen[1][(v >> s1) & m1];
        out[2] = f.widen[2][(v >> s2) & m2];
        out[3] = f.widen[3][(v >> s3) & m3];
    }
}

#ifdef FB_HAVE_SSSE3_PATHS

// Four pixels from a 16-byte load that reaches 4 bytes past them.
__attribute__((target("ssse3"))) inline void bgrFour(const unsigned char *src, unsigned char *out) {
    const __m128i order = _mm_setr_epi8(2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1);
    const __m128i alpha = _mm_set1_epi32(int(0xFF000000u));
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out),
                     _mm_or_si128(_mm_shuffle_epi8(v, order), alpha));
}

// The pixels bgrFour's steps cover: they stop while 16 bytes remain in the row.
constexpr int bgrFourPixels(int width) { return width >= 6 ? (width - 6) / 4 * 4 + 4 : 0; }

// Answers the pixels done.
__attribute__((target("ssse3"))) int convertBgrSsse3(const unsigned char *src, unsigned char *out,
                                                     int width) {
    const int done = bgrFourPixels(width);
    for (int x = 0; x < done; x += 4) bgrFour(src + 3 * x, out + 4 * x);
    return done;
}

// The same steps from the last to the first; pixels from
// bgrFourPixels(width) on are left to the caller, who does them first.
__attribute__((target("ssse3"))) void convertBgrSsse3FromEnd(const unsigned char *src,
                                                             unsigned char *out, int width) {
    for (int x = bgrFourPixels(width) - 4; x >= 0; x -= 4) bgrFour(src + 3 * x, out + 4 * x);
}

// 16-byte stores write 4 bytes ahead, which the next step replaces; the loop
// stops while 16 bytes remain in the output.
__attribute__((target("ssse3"))) size_t packBgrSsse3(const unsigned char *src, unsigned char *out,
                                                     size_t count) {
    const __m128i order = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    size_t i = 0;
    for (; i + 6 <= count; i += 4) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(src + 4 * i));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 3 * i), _mm_shuffle_epi8(v, order));
    }
    return i;
}
#endif

void convertBgr(const unsigned char *src, unsigned char *out, int width) {
    int x = 0;
#ifdef FB_HAVE_SSSE3_PATHS
    if (fbHaveSsse3()) x = convertBgrSsse3(src, out, width);
#endif
    if (fbLittleEndian) {
        // Four-byte loads: the last pixel of a row may end the file, so it
        // takes the byte path below.
        for (; x + 1 < width; ++x)
            store32(out + 4 * x, (__builtin_bswap32(load32(src + 3 * x)) >> 8) | 0xFF000000u);
    }
    for (; x < width; ++x) bgrPixel(src + 3 * x, out + 4 * x);
}

void convertBgrFromEnd(const unsigned char *src, unsigned char *out, int width) {
#ifdef FB_HAVE_SSSE3_PATHS
    if (fbHaveSsse3()) {
        for (int x = width - 1; x >= bgrFourPixels(width); --x) bgrPixel(src + 3 * x, out + 4 * x);
        convertBgrSsse3FromEnd(src, out, width);
        return;
    }
#endif
    convertBgr(src, out, width);
}

// swap4's steps from the last pixel to the first.
template <bool Opaque>
void swap4FromEnd(const unsigned char *src, unsigned char *out, size_t count) {
    if (!fbLittleEndian) {
        swap4<Opaque>(src, out, count);
        return;
    }
    size_t i = count;
    for (; i % 4; --i) swapPixel<Opaque>(src + 4 * (i - 1), out + 4 * (i - 1));
    for (; i >= 4; i -= 4) swapFour<Opaque>(src + 4 * (i - 4), out + 4 * (i - 4));
}

void convertPalette(const DIBformat &f, const unsigned char *src, unsigned char *out) {
    const int w = f.width;
    switch (f.kind) {
    case DIBkind::pal1:
        for (int x = 0; x < w; ++x)
            memcpy(out + 4 * x, f.palette[(src[x >> 3] >> (7 - (x & 7))) & 1], 4);
        break;
    case DIBkind::pal4:
        for (int x = 0; x < w; ++x)
            memcpy(out + 4 * x, f.palette[(src[x >> 1] >> ((x & 1) ? 0 : 4)) & 15], 4);
        break;
    default:
        for (int x = 0; x < w; ++x) memcpy(out + 4 * x, f.palette[src[x]], 4);
        break;
    }
}

struct RleCursor {
    size_t pos;
    int x;  // stops at the width: later pixels of the row are dropped
    int y;  // stored row
};

enum class RleStop { rowLeft, endOfBitmap, pastData };

// Walks the packets of row c.y; pixels go to `row` when it is not null.
// Stops when the row is left (c then holds where the next row is entered),
// at the end mark, or where the data run out.
RleStop rleRow(const DIBformat &f, const unsigned char *data, size_t size, RleCursor &c,
               unsigned char *row) {
    const bool four = f.kind == DIBkind::rle4;
    const int width = f.width;
    auto advance = [&](int n) { c.x = n > width - c.x ? width : c.x + n; };
    for (;;) {
        if (size - c.pos < 2) return RleStop::pastData;
        const int n = data[c.pos];
        const int v = data[c.pos + 1];
        c.pos += 2;
        if (n > 0) {  // a run of one index, or of two alternating nibbles
            if (row) {
                const unsigned char *hi = f.palette[four ? v >> 4 : v];
                const unsigned char *lo = f.palette[four ? v & 15 : v];
                const int end = n > width - c.x ? width : c.x + n;
                for (int x = c.x; x < end; ++x) memcpy(row + 4 * x, ((x - c.x) & 1) ? lo : hi, 4);
            }
            advance(n);
            continue;
        }
        switch (v) {
        case 0:  // end of line
            c.x = 0;
            ++c.y;
            return RleStop::rowLeft;
        case 1: return RleStop::endOfBitmap;
        case 2: {  // delta: right and up
            if (size - c.pos < 2) return RleStop::pastData;
            const int dy = data[c.pos + 1];
            advance(data[c.pos]);
            c.pos += 2;
            if (dy > 0) {
                c.y += dy;
                return RleStop::rowLeft;
            }
            break;
        }
        default: {  // v literal indices, padded to an even byte count
            const size_t bytes = four ? size_t(v + 1) / 2 : size_t(v);
            const size_t padded = (bytes + 1) & ~size_t(1);
            if (size - c.pos < padded) return RleStop::pastData;
            if (row) {
                const unsigned char *lit = data + c.pos;
                const int end = v > width - c.x ? width : c.x + v;
                for (int x = c.x; x < end; ++x) {
                    const int i = x - c.x;
                    const int index = four ? (lit[i >> 1] >> ((i & 1) ? 0 : 4)) & 15 : lit[i];
                    memcpy(row + 4 * x, f.palette[index], 4);
                }
            }
            advance(v);
            c.pos += padded;
            break;
        }
        }
    }
}

}  // namespace

bool dibSetup(DIBformat &f, const unsigned char *info, size_t infoSize) {
    if (infoSize < DIB_HEADER_SIZE) return false;
    const int64_t width = int32_t(fbLe32(info + 4));
    const int64_t height = int32_t(fbLe32(info + 8));
    const int bitCount = fbLe16(info + 14);
    const uint32_t compression = fbLe32(info + 16);
    if (width < 1 || width > kMaxDim || height == 0 || height < -kMaxDim || height > kMaxDim)
        return false;
    f.width = int(width);
    f.rows = int(height < 0 ? -height : height);
    f.topDown = height < 0;

    switch (bitCount) {
    case 1: f.kind = DIBkind::pal1; break;
    case 4: f.kind = compression == DIB_RLE4 ? DIBkind::rle4 : DIBkind::pal4; break;
    case 8: f.kind = compression == DIB_RLE8 ? DIBkind::rle8 : DIBkind::pal8; break;
    case 16: f.kind = DIBkind::fields16; break;
    case 24: f.kind = DIBkind::bgr24; break;
    case 32: f.kind = dibBitFields(compression) ? DIBkind::fields32 : DIBkind::bgra32; break;
    default: return false;
    }
    const bool runLength = f.kind == DIBkind::rle4 || f.kind == DIBkind::rle8;
    const bool fields = dibBitFields(compression) && (bitCount == 16 || bitCount == 32);
    if (compression != DIB_RGB && !runLength && !fields) return false;

    const uint64_t bitsPerRow = uint64_t(width) * uint64_t(bitCount);
    f.stride = size_t((bitsPerRow + 31) / 32 * 4);
    f.lastRowBytes = size_t((bitsPerRow + 7) / 8);

    size_t table = DIB_HEADER_SIZE;
    if (fields) {
        if (infoSize < DIB_HEADER_SIZE + DIB_MASK_BYTES) return false;
        for (int c = 0; c < 4; ++c) {
            uint32_t mask = fbLe32(info + DIB_HEADER_SIZE + 4 * c);
            // An alpha mask outside the pixel would make every pixel clear.
            if (c == 3 && bitCount == 16) mask &= 0xFFFF;
            setField(f, c, mask);
        }
        table += DIB_MASK_BYTES;
    } else if (bitCount == 16) {
        setField(f, 0, 0x7C00);
        setField(f, 1, 0x03E0);
        setField(f, 2, 0x001F);
        setField(f, 3, 0);
    }
    memset(f.palette, 0, sizeof f.palette);
    for (int i = 0; i < 256; ++i) f.palette[i][3] = 255;
    size_t entries = (infoSize - table) / 4;
    if (entries > 256) entries = 256;
    for (size_t i = 0; i < entries; ++i) {
        const unsigned char *e = info + table + 4 * i;
        f.palette[i][0] = e[2];
        f.palette[i][1] = e[1];
        f.palette[i][2] = e[0];
    }
    return true;
}

bool dibDataFits(const DIBformat &f, size_t size) {
    const uint64_t need = uint64_t(f.stride) * uint64_t(f.rows - 1) + f.lastRowBytes;
    return need <= size;
}

void dibConvertRow(const DIBformat &f, const unsigned char *src, unsigned char *out) {
    switch (f.kind) {
    case DIBkind::bgra32: swap4<false>(src, out, size_t(f.width)); break;
    case DIBkind::bgrx32: swap4<true>(src, out, size_t(f.width)); break;
    case DIBkind::bgr24: convertBgr(src, out, f.width); break;
    case DIBkind::fields16:
        convertFields(f, src, out, 2, [](const unsigned char *p) { return uint32_t(fbLe16(p)); });
        break;
    case DIBkind::fields32:
        convertFields(f, src, out, 4, [](const unsigned char *p) { return fbLe32(p); });
        break;
    case DIBkind::rle4:
    case DIBkind::rle8: break;  // no stored rows: see dibDecodeRleRow
    default: convertPalette(f, src, out); break;
    }
}

void dibConvertRowFromEnd(const DIBformat &f, const unsigned char *src, unsigned char *out) {
    switch (f.kind) {
    case DIBkind::bgra32: swap4FromEnd<false>(src, out, size_t(f.width)); break;
    case DIBkind::bgrx32: swap4FromEnd<true>(src, out, size_t(f.width)); break;
    case DIBkind::bgr24: convertBgrFromEnd(src, out, f.width); break;
    default: dibConvertRow(f, src, out); break;
    }
}

bool dibIndexRle(const DIBformat &f, const unsigned char *data, size_t size, uint64_t *index) {
    for (int y = 0; y < f.rows; ++y) index[y] = DIB_NO_ROW;
    // Offsets are kept in 48 bits.
    if (uint64_t(size) >> 48) return false;
    RleCursor c{0, 0, 0};
    while (c.y < f.rows) {
        index[c.y] = uint64_t(c.pos) << 16 | uint64_t(c.x);
        switch (rleRow(f, data, size, c, nullptr)) {
        case RleStop::rowLeft: break;
        case RleStop::endOfBitmap: return true;
        case RleStop::pastData: return false;
        }
    }
    return true;
}

void dibDecodeRleRow(const DIBformat &f, const unsigned char *data, size_t size, uint64_t entry,
                     unsigned char *out) {
    const unsigned char black[4] = {0, 0, 0, 255};
    for (int x = 0; x < f.width; ++x) memcpy(out + 4 * x, black, 4);
    if (entry == DIB_NO_ROW) return;
    RleCursor c{size_t(entry >> 16), int(entry & 0xFFFF), 0};
    rleRow(f, data, size, c, out);
}

bool dibAnyAlpha(const unsigned char *src, size_t count) {
    size_t i = 0;
    if (fbLittleEndian) {
        // Sixteen pixels between tests: the loop vectorises.
        for (; i + 16 <= count; i += 16) {
            uint32_t any = 0;
            for (size_t k = 0; k < 16; ++k) any |= load32(src + 4 * (i + k));
            if (any & 0xFF000000u) return true;
        }
    }
    for (; i < count; ++i)
        if (src[4 * i + 3]) return true;
    return false;
}

void dibSwap4(const unsigned char *src, unsigned char *out, size_t count) {
    swap4<false>(src, out, count);
}

void dibPackBgr(const unsigned char *src, unsigned char *out, size_t count) {
    size_t i = 0;
#ifdef FB_HAVE_SSSE3_PATHS
    if (fbHaveSsse3()) i = packBgrSsse3(src, out, count);
#endif
    if (fbLittleEndian) {
        // Each store writes one byte too many, which the next pixel replaces;
        // the last pixel takes the byte path so nothing lands past the row.
        for (; i + 1 < count; ++i)
            store32(out + 3 * i, __builtin_bswap32(load32(src + 4 * i)) >> 8);
    }
    for (; i < count; ++i) {
        out[3 * i] = src[4 * i + 2];
        out[3 * i + 1] = src[4 * i + 1];
        out[3 * i + 2] = src[4 * i];
    }
}
