// Pixel shuffles the planar formats share.
#include "fb_internal.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// RGBA from four planes, or three and alpha 255 when a is null.
void fbInterleave(unsigned char *out, const uint8_t *r, const uint8_t *g, const uint8_t *b,
                  const uint8_t *a, size_t n) {
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i opaque = _mm_set1_epi8(char(0xFF));
    for (; i + 16 <= n; i += 16) {
        __m128i R = _mm_loadu_si128(reinterpret_cast<const __m128i *>(r + i));
        __m128i G = _mm_loadu_si128(reinterpret_cast<const __m128i *>(g + i));
        __m128i B = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + i));
        __m128i A = a ? _mm_loadu_si128(reinterpret_cast<const __m128i *>(a + i)) : opaque;
        __m128i rgLo = _mm_unpacklo_epi8(R, G), rgHi = _mm_unpackhi_epi8(R, G);
        __m128i baLo = _mm_unpacklo_epi8(B, A), baHi = _mm_unpackhi_epi8(B, A);
        auto *o = reinterpret_cast<__m128i *>(out + 4 * i);
        _mm_storeu_si128(o, _mm_unpacklo_epi16(rgLo, baLo));
        _mm_storeu_si128(o + 1, _mm_unpackhi_epi16(rgLo, baLo));
        _mm_storeu_si128(o + 2, _mm_unpacklo_epi16(rgHi, baHi));
        _mm_storeu_si128(o + 3, _mm_unpackhi_epi16(rgHi, baHi));
    }
#endif
    for (; i < n; ++i) {
        out[4 * i] = r[i];
        out[4 * i + 1] = g[i];
        out[4 * i + 2] = b[i];
        out[4 * i + 3] = a ? a[i] : 0xFF;
    }
}
