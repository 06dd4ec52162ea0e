// DIB pixels to 4-byte pixels: palette, 16-bit, 24-bit, 32-bit, bit-field
// and run-length sources; and the shuffles the BMP writer uses.
#include "bmp_dib.h"

#include <cstring>

#include "fb_internal.h"

namespace {

constexpr bool kLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
constexpr int kMaxDim = 32767;

inline uint32_t load32(const unsigned char *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

inline void store32(unsigned char *p, uint32_t v) { memcpy(p, &v, 4); }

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
    if (mask == 0) return;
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

template <typename Load>
void convertFields(const DIBformat &f, const unsigned char *src, unsigned char *out, int step,
                   Load load) {
    const int s0 = f.shift[0], s1 = f.shift[1], s2 = f.shift[2];
    const uint32_t m0 = f.mask8[0], m1 = f.mask8[1], m2 = f.mask8[2];
    for (int x = 0; x < f.width; ++x, src += step, out += 4) {
        uint32_t v = load(src);
        out[0] = f.widen[0][(v >> s0) & m0];
        out[1] = f.widen[1][(v >> s1) & m1];
        out[2] = f.widen[2][(v >> s2) & m2];
        out[3] = 255;
    }
}

void convertBgr(const unsigned char *src, unsigned char *out, int width) {
    int x = 0;
    if (kLittleEndian) {
        // Four-byte loads: the last pixel of a row may end the file, so it
        // takes the byte path below.
        for (; x + 1 < width; ++x)
            store32(out + 4 * x, (__builtin_bswap32(load32(src + 3 * x)) >> 8) | 0xFF000000u);
    }
    for (; x < width; ++x) {
        unsigned char *o = out + 4 * x;
        const unsigned char *s = src + 3 * x;
        o[0] = s[2];
        o[1] = s[1];
        o[2] = s[0];
        o[3] = 255;
    }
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

// Pixel x of a run-length row, if it lies inside the picture.
struct RleRow {
    unsigned char *row;
    int width;
    void put(int x, const unsigned char *px) const {
        if (x < width) memcpy(row + 4 * size_t(x), px, 4);
    }
};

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
    case 32: f.kind = compression == DIB_BITFIELDS ? DIBkind::fields32 : DIBkind::bgra32; break;
    default: return false;
    }
    const bool runLength = f.kind == DIBkind::rle4 || f.kind == DIBkind::rle8;
    const bool fields = compression == DIB_BITFIELDS && (bitCount == 16 || bitCount == 32);
    if (compression != DIB_RGB && !runLength && !fields) return false;

    const uint64_t bitsPerRow = uint64_t(width) * uint64_t(bitCount);
    f.stride = size_t((bitsPerRow + 31) / 32 * 4);
    f.lastRowBytes = size_t((bitsPerRow + 7) / 8);

    size_t table = DIB_HEADER_SIZE;
    if (fields) {
        if (infoSize < DIB_HEADER_SIZE + 12) return false;
        for (int c = 0; c < 3; ++c) setField(f, c, fbLe32(info + DIB_HEADER_SIZE + 4 * c));
        table += 12;
    } else if (bitCount == 16) {
        setField(f, 0, 0x7C00);
        setField(f, 1, 0x03E0);
        setField(f, 2, 0x001F);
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

bool dibDataFits(const DIBformat &f, const unsigned char *bits, size_t size) {
    if (f.kind == DIBkind::rle4 || f.kind == DIBkind::rle8)
        return dibDecodeRle(f, bits, size, nullptr);
    const uint64_t need = uint64_t(f.stride) * uint64_t(f.rows - 1) + f.lastRowBytes;
    return need <= size;
}

void dibConvertRow(const DIBformat &f, const unsigned char *src, unsigned char *out) {
    switch (f.kind) {
    case DIBkind::bgra32: dibSwap4(src, out, size_t(f.width)); break;
    case DIBkind::bgr24: convertBgr(src, out, f.width); break;
    case DIBkind::fields16:
        convertFields(f, src, out, 2, [](const unsigned char *p) { return uint32_t(fbLe16(p)); });
        break;
    case DIBkind::fields32:
        convertFields(f, src, out, 4, [](const unsigned char *p) { return fbLe32(p); });
        break;
    case DIBkind::rle4:
    case DIBkind::rle8: break;  // no stored rows: see dibDecodeRle
    default: convertPalette(f, src, out); break;
    }
}

bool dibDecodeRle(const DIBformat &f, const unsigned char *data, size_t size,
                  unsigned char *image) {
    const bool four = f.kind == DIBkind::rle4;
    const size_t rowBytes = size_t(f.width) * 4;
    size_t pos = 0;
    int x = 0;  // may pass the width: later pixels of the row are dropped
    int y = 0;  // stored row
    auto rowAt = [&](int stored) {
        int fromBottom = f.topDown ? f.rows - 1 - stored : stored;
        return RleRow{image + size_t(fromBottom) * rowBytes, f.width};
    };
    auto advance = [&](int n) { x = n > f.width - x ? f.width : x + n; };
    while (y < f.rows) {
        if (size - pos < 2) return false;
        const int n = data[pos];
        const int v = data[pos + 1];
        pos += 2;
        if (n > 0) {
            if (image && x < f.width) {
                RleRow r = rowAt(y);
                const unsigned char *hi = f.palette[four ? v >> 4 : v];
                const unsigned char *lo = f.palette[four ? v & 15 : v];
                for (int i = 0; i < n && x + i < f.width; ++i) r.put(x + i, (i & 1) ? lo : hi);
            }
            advance(n);
            continue;
        }
        switch (v) {
        case 0:  // end of line
            x = 0;
            ++y;
            break;
        case 1:  // end of bitmap
            return true;
        case 2:  // delta: right and up
            if (size - pos < 2) return false;
            advance(data[pos]);
            y += data[pos + 1];
            pos += 2;
            break;
        default: {  // v literal pixels, padded to an even byte count
            const size_t bytes = four ? size_t(v + 1) / 2 : size_t(v);
            const size_t padded = (bytes + 1) & ~size_t(1);
            if (size - pos < padded) return false;
            if (image && x < f.width) {
                RleRow r = rowAt(y);
                const unsigned char *lit = data + pos;
                for (int i = 0; i < v && x + i < f.width; ++i) {
                    int index = four ? (lit[i >> 1] >> ((i & 1) ? 0 : 4)) & 15 : lit[i];
                    r.put(x + i, f.palette[index]);
                }
            }
            advance(v);
            pos += padded;
            break;
        }
        }
    }
    return true;
}

void dibSwap4(const unsigned char *src, unsigned char *out, size_t count) {
    if (kLittleEndian) {
        // Word form: the compiler turns it into vector masks and shifts.
        for (size_t i = 0; i < count; ++i) {
            uint32_t v = load32(src + 4 * i);
            store32(out + 4 * i, (v & 0xFF00FF00u) | ((v >> 16) & 0xFFu) | ((v & 0xFFu) << 16));
        }
        return;
    }
    for (size_t i = 0; i < count; ++i) {
        const unsigned char *s = src + 4 * i;
        unsigned char *o = out + 4 * i;
        unsigned char r = s[0];
        o[0] = s[2];
        o[1] = s[1];
        o[2] = r;
        o[3] = s[3];
    }
}

void dibPackBgr(const unsigned char *src, unsigned char *out, size_t count) {
    size_t i = 0;
    if (kLittleEndian) {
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
