// Pictures for the benchmarks: a render-like one that compresses well and a
// noisy photo-like one that does not. Bottom row first, 4 bytes per pixel.
#ifndef FB_BENCH_PICTURES_H
#define FB_BENCH_PICTURES_H

#include <cmath>
#include <cstdint>
#include <vector>

namespace fbbench {

inline std::vector<uint8_t> renderPicture(int w, int h) {
    std::vector<uint8_t> p(size_t(w) * size_t(h) * 4);
    const float cx = w * 0.6f, cy = h * 0.45f, r = float(std::min(w, h)) * 0.3f;
    for (int y = 0; y < h; ++y) {
        uint8_t *row = &p[size_t(y) * size_t(w) * 4];
        for (int x = 0; x < w; ++x) {
            uint8_t *px = row + size_t(x) * 4;
            float dx = float(x) - cx, dy = float(y) - cy;
            float d = std::sqrt(dx * dx + dy * dy) - r;  // signed distance to the disc's edge
            if (y < h / 5) {  // flat sky
                px[0] = 30, px[1] = 60, px[2] = 120, px[3] = 255;
            } else if (d < -1.5f) {  // the disc: a smooth gradient
                px[0] = uint8_t(200 - (y * 100) / h), px[1] = uint8_t(50 + (x * 50) / w);
                px[2] = 40, px[3] = 255;
            } else if (d < 1.5f) {  // antialiased edge with partial alpha
                uint8_t a = uint8_t((1.5f - d) / 3.0f * 255.0f);
                px[0] = a, px[1] = uint8_t(a / 2), px[2] = 40, px[3] = a;
            } else {  // floor: a slow gradient in bands of 8
                px[0] = uint8_t(((x / 8) * 8 * 255) / w), px[1] = 90;
                px[2] = uint8_t(((y / 8) * 8 * 255) / h), px[3] = 0;
            }
        }
    }
    return p;
}

inline std::vector<uint8_t> noisePicture(int w, int h) {
    std::vector<uint8_t> p(size_t(w) * size_t(h) * 4);
    uint32_t s = 0x12345678u;
    for (size_t i = 0; i < p.size(); i += 4) {
        s ^= s << 13, s ^= s >> 17, s ^= s << 5;
        size_t x = (i / 4) % size_t(w);
        p[i] = uint8_t((x * 255) / size_t(w) + (s & 31));
        p[i + 1] = uint8_t(128 + ((s >> 8) & 63));
        p[i + 2] = uint8_t(s >> 16);
        p[i + 3] = 255;
    }
    return p;
}

}  // namespace fbbench

#endif
