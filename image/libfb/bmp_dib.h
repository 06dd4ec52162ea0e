// The DIB decoder behind the BMP reader, and the byte shuffles both BMP
// directions share.
//
// Input is a standard 40-byte bitmap description followed by four bit-field
// masks (red, green, blue, alpha; compression 3 and 6 only, alpha 0 when the
// file has none) and the colour table in 4-byte entries (blue, green, red,
// reserved), plus the stored pixels.  Output is 4-byte pixels: red, green,
// blue, alpha.  Alpha is the pixel's fourth byte for uncompressed 32-bit
// sources (unless the reader finds it 0 throughout: see bgrx32), the alpha
// field for bit-field sources that have one, and 255 for every other kind.
#ifndef FB_BMP_DIB_H
#define FB_BMP_DIB_H

#include <cstddef>
#include <cstdint>

constexpr uint32_t DIB_RGB = 0;
constexpr uint32_t DIB_RLE8 = 1;
constexpr uint32_t DIB_RLE4 = 2;
constexpr uint32_t DIB_BITFIELDS = 3;
constexpr uint32_t DIB_ALPHABITFIELDS = 6;  // bit fields with an alpha mask
constexpr size_t DIB_HEADER_SIZE = 40;

// bgrx32: a 32-bit source whose fourth byte is not alpha; the reader turns
// bgra32 into it when that byte is 0 in every pixel.
enum class DIBkind : uint8_t {
    pal1,
    pal4,
    pal8,
    fields16,
    bgr24,
    bgra32,
    bgrx32,
    fields32,
    rle8,
    rle4
};

// Masks held after the 40-byte description when the compression is bit fields.
constexpr size_t DIB_MASK_BYTES = 16;

inline bool dibBitFields(uint32_t compression) {
    return compression == DIB_BITFIELDS || compression == DIB_ALPHABITFIELDS;
}

struct DIBformat {
    int width;
    int rows;      // |height|
    bool topDown;  // negative height: the first stored row is the top
    DIBkind kind;
    size_t stride;                  // bytes per stored row (uncompressed), fill included
    size_t lastRowBytes;            // bytes of the final stored row that carry pixels
    unsigned char palette[256][4];  // delivered pixels; entries past the table are black
    // Bit fields: value = (pixel >> shift) & mask8 indexes widen[channel];
    // without an alpha field, widen[3][0] is 255 and mask8[3] 0.
    int shift[4];
    uint32_t mask8[4];
    unsigned char widen[4][256];
};

// Reads the description; false for a size, bit count or compression the
// format does not define.
bool dibSetup(DIBformat &f, const unsigned char *info, size_t infoSize);

inline bool dibRunLength(const DIBformat &f) {
    return f.kind == DIBkind::rle4 || f.kind == DIBkind::rle8;
}

// Whether `size` bytes of stored pixels hold the whole uncompressed picture.
bool dibDataFits(const DIBformat &f, size_t size);

// One uncompressed stored row into `width` delivered pixels.
void dibConvertRow(const DIBformat &f, const unsigned char *src, unsigned char *out);
// The same pixels, the 24- and 32-bit ones produced from the row's end back:
// a reader walking the file backwards then streams it backwards throughout,
// which the processor's prefetching follows far better than rows that step
// back while their pixels go forward.
void dibConvertRowFromEnd(const DIBformat &f, const unsigned char *src, unsigned char *out);

// Where each stored row of a run-length stream begins: (offset << 16) | x,
// or DIB_NO_ROW for a row the stream never enters.
constexpr uint64_t DIB_NO_ROW = ~uint64_t(0);

// Fills `index` (one entry per stored row); false when the stream runs past
// `size` before its end mark or its last row.
bool dibIndexRle(const DIBformat &f, const unsigned char *data, size_t size, uint64_t *index);

// One stored row of a run-length stream, from its index entry; what the
// stream never sets is opaque black.
void dibDecodeRleRow(const DIBformat &f, const unsigned char *data, size_t size, uint64_t entry,
                     unsigned char *out);

// Whether any of `count` 4-byte pixels has a nonzero fourth byte.
bool dibAnyAlpha(const unsigned char *src, size_t count);

// Exchanges bytes 0 and 2 of `count` 4-byte pixels (RGBA <-> BGRA).
void dibSwap4(const unsigned char *src, unsigned char *out, size_t count);
// 4-byte RGBA pixels into 3-byte blue, green, red triples.
void dibPackBgr(const unsigned char *src, unsigned char *out, size_t count);

#endif  // FB_BMP_DIB_H
