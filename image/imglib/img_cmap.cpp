// Colormaps in memory and as SGI files: channel z of the one-row image holds
// component z (red, green, blue, and a fourth when present) as low bytes.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "imglib_internal.h"

namespace {

// Builds, frees, stores, loads and searches colormaps whose components are separate arrays of
// 16-bit values. newcmap and readcmap fill a zeroed Cmap that owns its arrays, and freecmap
// releases it, also when one of them fails halfway. writecmap and readcmap hand these arrays
// straight to putrow and getrow, one component per row. rr_cmapcolor only reads a map.
int16_t *copyOf(const int16_t *values, size_t n) {
    auto *out = static_cast<int16_t *>(calloc(n ? n : 1, sizeof(int16_t)));
    if (out && values && n) memcpy(out, values, n * sizeof(int16_t));
    return out;
}

int distance(int a, int b) { return a > b ? a - b : b - a; }

}  // namespace

extern "C" {

IMG_API Cmap *newcmap(const int16_t *red, const int16_t *green, const int16_t *blue,
                      const int16_t *fourth, int count) noexcept {
    // A count of zero or less gives an empty map; copyOf still allocates one element then, so a
    // null array below means that memory ran out.
    const size_t n = count > 0 ? size_t(count) : 0;
    auto *map = static_cast<Cmap *>(calloc(1, sizeof(Cmap)));
    if (!map) return nullptr;
    map->count = int32_t(n);
    map->channels = fourth ? 4 : 3;
    map->red = copyOf(red, n);
    map->green = copyOf(green, n);
    map->blue = copyOf(blue, n);
    map->fourth = fourth ? copyOf(fourth, n) : nullptr;
    if (!map->red || !map->green || !map->blue || (fourth && !map->fourth)) {
        freecmap(map);
        return nullptr;
    }
    return map;
}

IMG_API void freecmap(Cmap *map) noexcept {
    if (!map) return;
    free(map->red);
    free(map->green);
    free(map->blue);
    if (map->channels > 3) free(map->fourth);
    free(map);
}

IMG_API int writecmap(const char *file, const Cmap *map) noexcept {
    if (!map) return -1;
    SgiImage *im =
        iopen(file, "w", IMG_RLE(1), 3, unsigned(map->count), 1, unsigned(map->channels));
    if (!im) return -1;
    const int16_t *rows[4] = {map->red, map->green, map->blue, map->fourth};
    // newcmap leaves the fourth array null in a three-component map, so it is used only above
    // three channels.
    const int n = map->channels > 3 ? 4 : 3;
    for (int z = 0; z < n; ++z) putrow(im, reinterpret_cast<const uint16_t *>(rows[z]), 0, z);
    return sgi_close(im);
}

IMG_API Cmap *readcmap(const char *file) noexcept {
    SgiImage *im = iopen(file, "r", 0, 0, 0, 0, 0);
    // Channels are picked modulo the channel count: none leaves nothing to read.
    if (im && im->channels == 0) {
        sgi_close(im);
        im = nullptr;
    }
    if (!im) {
        fprintf(stderr, "readcmap: can't open input file %s\n", file ? file : "");
        return nullptr;
    }
    auto *map = static_cast<Cmap *>(calloc(1, sizeof(Cmap)));
    const size_t n = im->columns;
    const int k = im->channels;
    if (map) {
        map->count = int32_t(n);
        map->channels = k;
        int16_t **arrays[4] = {&map->red, &map->green, &map->blue, &map->fourth};
        const int wanted = k > 3 ? 4 : 3;
        bool ok = true;
        for (int c = 0; c < wanted; ++c) {
            *arrays[c] = copyOf(nullptr, n);
            if (!*arrays[c]) {
                ok = false;
                break;
            }
            // The modulo reuses channels when there are fewer than three: one channel fills red,
            // green and blue alike, two give channels 0, 1, 0.
            getrow(im, reinterpret_cast<uint16_t *>(*arrays[c]), 0, c % k);
        }
        if (!ok) {
            freecmap(map);
            map = nullptr;
        }
    }
    sgi_close(im);
    return map;
}

// Picks the entry with the smallest sum of absolute differences, taking red, green and blue from
// bytes 3, 2 and 1. For red 30, green 20, blue 10 the entry (28, 20, 13) scores 200 + 0 + 300 =
// 500.
IMG_API int rr_cmapcolor(const Cmap *map, const unsigned char *pixel) noexcept {
    if (!map || !pixel) return 0;
    const int r = pixel[3], g = pixel[2], b = pixel[1];
    int best = 1000000, index = 0;
    for (int i = 0; i < map->count; ++i) {
        const int d = 100 * distance(r, map->red[i]) + 100 * distance(g, map->green[i]) +
                      100 * distance(b, map->blue[i]);
        // Strictly less keeps the lowest index among equal scores.
        if (d < best) {
            best = d;
            index = i;
        }
    }
    return index;
}

}  // extern "C"
