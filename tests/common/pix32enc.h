// A small encoder of compressed 32-bit pix for tests and benchmarks: greedy,
// using all four packet kinds, written apart from the library's reader.
#ifndef FB_PIX32ENC_H
#define FB_PIX32ENC_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace fbtest {

namespace pix32detail {

// Length of the run of equal values at i, at most `limit`.
inline int repeatLength(const uint8_t *v, int i, int w, int limit) {
    int k = 1;
    while (k < limit && i + k < w && v[i + k] == v[i]) ++k;
    return k;
}

inline int copyLength(const uint8_t *v, const uint8_t *prev, int i, int w, int limit) {
    if (!prev) return 0;
    int k = 0;
    while (k < limit && i + k < w && v[i + k] == prev[i + k]) ++k;
    return k;
}

// Values from i on that differ from their left neighbour by -8..7.
inline int deltaLength(const uint8_t *v, int i, int w, int limit) {
    if (i == 0) return 0;
    int k = 0;
    while (k < limit && i + k < w) {
        int d = int8_t(uint8_t(v[i + k] - v[i + k - 1]));
        if (d < -8 || d > 7) break;
        ++k;
    }
    return k;
}

// Kind worth starting at i, or 0 when a literal byte is best.
inline int bestKind(const uint8_t *v, const uint8_t *prev, int i, int w, int &len) {
    int c = copyLength(v, prev, i, w, 64);
    int r = repeatLength(v, i, w, 64);
    if (c >= 2 && c >= r) {
        len = c;
        return 0xC0;
    }
    if (r >= 3) {
        len = r;
        return 0x40;
    }
    int d = deltaLength(v, i, w, 63);
    if (d >= 4) {
        len = d;
        return 0x80;
    }
    return 0;
}

}  // namespace pix32detail

// Appends the packets of one plane; `prev` is the previous plane or null.
inline void pix32EncodePlane(std::vector<uint8_t> &out, const uint8_t *v, const uint8_t *prev,
                             int w) {
    using namespace pix32detail;
    int i = 0;
    while (i < w) {
        int len = 0;
        int kind = bestKind(v, prev, i, w, len);
        if (kind == 0xC0) {
            out.push_back(uint8_t(0xC0 | (len - 1)));
        } else if (kind == 0x40) {
            out.push_back(uint8_t(0x40 | (len - 1)));
            out.push_back(v[i]);
        } else if (kind == 0x80) {
            out.push_back(uint8_t(0x80 | len));
            for (int k = 0; k < len; k += 2) {
                int hi = (v[i + k] - v[i + k - 1]) & 0x0F;
                int lo = k + 1 < len ? (v[i + k + 1] - v[i + k]) & 0x0F : 0;
                out.push_back(uint8_t(hi << 4 | lo));
            }
        } else {
            int k = 1;
            int ignored;
            while (k < 63 && i + k < w && bestKind(v, prev, i + k, w, ignored) == 0) ++k;
            len = k;
            out.push_back(uint8_t(len));
            out.insert(out.end(), v + i, v + i + len);
        }
        i += len;
    }
}

// The whole file: header and scanlines; `rgba` holds the top row first.
inline std::vector<uint8_t> pix32Encode(const uint8_t *rgba, int w, int h) {
    std::vector<uint8_t> out;
    const int header[5] = {w, h, 0, h - 1, 32};
    for (int v : header) {
        out.push_back(uint8_t(v >> 8));
        out.push_back(uint8_t(v));
    }
    std::vector<uint8_t> planes(size_t(w) * 4);
    for (int y = 0; y < h; ++y) {
        const uint8_t *row = rgba + size_t(y) * size_t(w) * 4;
        for (int c = 0; c < 4; ++c)
            for (int x = 0; x < w; ++x) planes[size_t(c) * w + x] = row[4 * x + c];
        for (int c = 0; c < 4; ++c)
            pix32EncodePlane(out, &planes[size_t(c) * w], c ? &planes[size_t(c - 1) * w] : nullptr,
                             w);
    }
    return out;
}

}  // namespace fbtest

#endif
