// Pixels and reference packets for the pix tests.
#ifndef FB_TEST_PIX_FILES_H
#define FB_TEST_PIX_FILES_H

#include <array>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace pixtest {

using Pixels = std::vector<uint8_t>;

// RGBA pixels from their values.
inline Pixels rgba(std::initializer_list<std::array<int, 4>> px) {
    Pixels out;
    for (auto &p : px)
        for (int c : p) out.push_back(uint8_t(c));
    return out;
}

// The packets a plain pixel-by-pixel encoder makes, for comparison.
inline std::vector<uint8_t> referenceBody(const std::vector<uint8_t> &rows, int w, int h, bool matte) {
    std::vector<uint8_t> out;
    for (int y = 0; y < h; ++y) {
        const uint8_t *row = &rows[size_t(y) * w * 4];
        auto same = [&](int a, int b) {
            return matte ? row[4 * a + 3] == row[4 * b + 3]
                         : memcmp(row + 4 * a, row + 4 * b, 3) == 0;
        };
        for (int x = 0; x < w;) {
            int n = 1;
            while (n < 255 && x + n < w && same(x, x + n)) ++n;
            out.push_back(uint8_t(n));
            if (matte) {
                out.push_back(row[4 * x + 3]);
            } else {
                out.push_back(row[4 * x + 2]);
                out.push_back(row[4 * x + 1]);
                out.push_back(row[4 * x]);
            }
            x += n;
        }
    }
    return out;
}

// Runs of 1 to maxRun pixels, each ended by a change in a random byte, which
// the file may not keep (alpha in a colour file, colour in a matte).
inline std::vector<uint8_t> runPicture(int w, int h, uint32_t seed, int maxRun) {
    std::vector<uint8_t> px(size_t(w) * h * 4);
    int runLeft = 0, runs = 0;
    uint8_t cur[4] = {1, 2, 3, 4};
    for (size_t i = 0; i < px.size() / 4; ++i) {
        if (runLeft == 0) {
            seed = seed * 1103515245u + 12345u;
            runLeft = 1 + int(seed >> 8) % maxRun;
            cur[(seed >> 4) % 4] ^= uint8_t(1 + (runs++ % 7));
        }
        --runLeft;
        memcpy(&px[4 * i], cur, 4);
    }
    return px;
}

}  // namespace pixtest

#endif
