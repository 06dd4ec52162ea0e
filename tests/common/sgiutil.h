// Building SGI image files byte by byte, and running Pillow on them.
#ifndef FB_SGIUTIL_H
#define FB_SGIUTIL_H

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "testutil.h"

extern char **environ;

namespace fbtest {

// Writes a 16- or 32-bit field in either byte order.
inline void putField(Bytes &b, size_t at, uint32_t v, int bytes, bool big) {
    for (int i = 0; i < bytes; ++i) {
        int shift = big ? 8 * (bytes - 1 - i) : 8 * i;
        b[at + size_t(i)] = uint8_t(v >> shift);
    }
}

struct SgiHeader {
    bool big = true;
    int storage = 0;  // 0 verbatim, 1 run-length
    int bpc = 1;
    int dim = 3;
    int columns = 1;
    int rows = 1;
    int channels = 1;
    uint32_t colormap = 0;
};

// The 512-byte header area.
inline Bytes sgiHeader(const SgiHeader &h) {
    Bytes b(512, 0);
    putField(b, 0, 474, 2, h.big);
    // One 16-bit field: storage * 256 + bytes per sample.
    putField(b, 2, uint32_t(h.storage * 256 + h.bpc), 2, h.big);
    putField(b, 4, uint32_t(h.dim), 2, h.big);
    putField(b, 6, uint32_t(h.columns), 2, h.big);
    putField(b, 8, uint32_t(h.rows), 2, h.big);
    putField(b, 10, uint32_t(h.channels), 2, h.big);
    putField(b, 16, 255, 4, h.big);
    putField(b, 104, h.colormap, 4, h.big);
    return b;
}

// A whole SGI file: samples[z][y][x] (bottom row first), verbatim, or
// run-length with every row one literal packet per 126 samples.
inline Bytes sgiFile(const SgiHeader &h, const std::vector<std::vector<std::vector<uint16_t>>> &samples) {
    Bytes b = sgiHeader(h);
    auto put = [&](Bytes &out, uint16_t v) {
        if (h.bpc == 1) {
            out.push_back(uint8_t(v));
        } else {
            size_t at = out.size();
            out.resize(at + 2);
            putField(out, at, v, 2, h.big);
        }
    };
    if (h.storage == 0) {
        for (const auto &chan : samples)
            for (const auto &row : chan)
                for (uint16_t v : row) put(b, v);
        return b;
    }
    const size_t n = size_t(h.rows) * size_t(h.channels);
    b.resize(512 + 8 * n, 0);
    for (size_t z = 0; z < samples.size(); ++z) {
        for (size_t y = 0; y < samples[z].size(); ++y) {
            const auto &row = samples[z][y];
            size_t start = b.size();
            for (size_t p = 0; p < row.size();) {
                size_t k = std::min<size_t>(126, row.size() - p);
                put(b, uint16_t(0x80 | k));
                for (size_t i = 0; i < k; ++i) put(b, row[p + i]);
                p += k;
            }
            put(b, 0);
            size_t i = y + z * size_t(h.rows);
            putField(b, 512 + 4 * i, uint32_t(start), 4, h.big);
            putField(b, 512 + 4 * n + 4 * i, uint32_t(b.size() - start), 4, h.big);
        }
    }
    return b;
}

}  // namespace fbtest

#endif
