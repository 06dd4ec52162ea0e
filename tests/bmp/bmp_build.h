// BMP files built byte by byte, pictures as 0xRRGGBBAA words, and the
// reports the module hands to the host.
#ifndef FB_TEST_BMP_BUILD_H
#define FB_TEST_BMP_BUILD_H

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fb.h"
#include "testutil.h"

namespace bmptest {

using fbtest::Bytes;
using Picture = std::vector<uint32_t>;  // 0xRRGGBBAA, top row first

// Everything rptError received since the last call.
std::string takeReports();

struct Dib {
    int header = 40;                  // info header size: 12, 40, 52, 56, 108, 124, or another to refuse
    int width = 1;
    int height = 1;                   // negative: the top row is stored first
    int bits = 24;
    uint32_t compression = 0;
    uint32_t colorsUsed = 0;
    std::vector<uint32_t> palette;    // 0xRRGGBB entries, written as the header kind wants
    std::vector<uint32_t> masks;      // bit fields: red, green, blue and maybe alpha
    Bytes pixels;                     // the stored pixel bytes
    int64_t dataOffset = -1;          // -1: right after the colour table
    uint32_t profileOffset = 0;       // 124-byte header: where a colour profile would be
    uint32_t profileSize = 0;
};

inline void putLe(Bytes &b, size_t at, uint32_t v, int n) {
    for (int i = 0; i < n; ++i) b[at + size_t(i)] = uint8_t(v >> (8 * i));
}

inline Bytes bmpBytes(const Dib &d) {
    const bool core = d.header == 12;
    const size_t hdr = size_t(d.header);
    // Masks start at byte 40 of the header; those it has no room for follow it.
    const size_t inHeader = hdr >= 40 ? std::min(d.masks.size(), (hdr - 40) / 4) : 0;
    const size_t entry = core ? 3 : 4;
    const size_t tableAt = 14 + hdr + 4 * (d.masks.size() - inHeader);
    const size_t dataAt = tableAt + entry * d.palette.size();
    Bytes b(dataAt, 0);
    b[0] = 'B';
    b[1] = 'M';
    putLe(b, 10, uint32_t(d.dataOffset >= 0 ? d.dataOffset : int64_t(dataAt)), 4);
    putLe(b, 14, uint32_t(hdr), 4);
    if (core) {
        putLe(b, 18, uint32_t(d.width), 2);
        putLe(b, 20, uint32_t(d.height), 2);
        putLe(b, 22, 1, 2);
        putLe(b, 24, uint32_t(d.bits), 2);
    } else if (hdr >= 40) {
        putLe(b, 18, uint32_t(d.width), 4);
        putLe(b, 22, uint32_t(d.height), 4);
        putLe(b, 26, 1, 2);
        putLe(b, 28, uint32_t(d.bits), 2);
        putLe(b, 30, d.compression, 4);
        putLe(b, 46, d.colorsUsed, 4);
        for (size_t i = 0; i < d.masks.size(); ++i)
            putLe(b, i < inHeader ? 14 + 40 + 4 * i : 14 + hdr + 4 * (i - inHeader), d.masks[i], 4);
        if (hdr >= 124) {
            putLe(b, 14 + 112, d.profileOffset, 4);
            putLe(b, 14 + 116, d.profileSize, 4);
        }
    }
    for (size_t i = 0; i < d.palette.size(); ++i) {
        size_t at = tableAt + entry * i;
        b[at] = uint8_t(d.palette[i]);
        b[at + 1] = uint8_t(d.palette[i] >> 8);
        b[at + 2] = uint8_t(d.palette[i] >> 16);
    }
    b.insert(b.end(), d.pixels.begin(), d.pixels.end());
    putLe(b, 2, uint32_t(b.size()), 4);
    return b;
}

// Stored rows padded to 4 bytes with 0xEE, which no reader may show.
inline Bytes rows(std::initializer_list<Bytes> stored) {
    Bytes out;
    for (const Bytes &r : stored) {
        out.insert(out.end(), r.begin(), r.end());
        while (out.size() % 4) out.push_back(0xEE);
    }
    return out;
}

inline uint32_t wordAt(const uint8_t *p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// Reads a picture per scanline (mode 5) or whole (mode 1), top row first.
inline bool readPicture(const std::string &path, int mode, Picture &out) {
    FB *fb = FBopen(path.c_str(), mode);
    if (!fb) return false;
    const size_t w = size_t(fb->width), h = size_t(fb->height);
    std::vector<uint8_t> buf(w * h * 4);
    bool ok = true;
    if (mode == FB_READ_IMAGE) {
        ok = FBread(fb, buf.data()) == int(w * h);
    } else {
        for (size_t y = 0; y < h && ok; ++y) ok = FBread(fb, buf.data() + y * w * 4) == int(w);
    }
    ok = FBclose(fb) == 1 && ok;
    out.assign(w * h, 0);
    for (size_t y = 0; y < h; ++y) {
        // Whole pictures hold the bottom row first.
        size_t from = mode == FB_READ_IMAGE ? h - 1 - y : y;
        for (size_t x = 0; x < w; ++x) out[y * w + x] = wordAt(&buf[(from * w + x) * 4]);
    }
    return ok;
}

// Bottom row first, every byte different enough to show a misplaced or
// swapped row.
inline Bytes pattern(int w, int h) {
    Bytes p(size_t(w) * size_t(h) * 4);
    for (size_t i = 0; i < p.size(); ++i) p[i] = uint8_t(i * 37 + (i >> 2) * 11 + 5);
    return p;
}

}  // namespace bmptest

#endif
