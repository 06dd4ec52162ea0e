// Pixel shuffles the planar formats share.
#include "fb_internal.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// RGBA from four planes, or three and alpha 255 when a is null.  The row
// is written from its end back: callers fill a picture from its last row up,
// and a store stream that runs backwards throughout is one the processor's
// prefetching follows, unlike rows that step back while their pixels go
// forward.
void fbInterleave(unsigned char *out, const uint8_t *r, const uint8_t *g, const uint8_t *b,
                  const uint8_t *a, size_t n) {
    size_t i = n;
#if defined(__SSE2__)
    for (; i % 16; --i) {
        const size_t k = i - 1;
        out[4 * k] = r[k];
        out[4 * k + 1] = g[k];
        out[4 * k + 2] = b[k];
        out[4 * k + 3] = a ? a[k] : 0xFF;
    }
    const __m128i opaque = _mm_set1_epi8(char(0xFF));
    for (; i >= 16; i -= 16) {
        const size_t k = i - 16;
        __m128i R = _mm_loadu_si128(reinterpret_cast<const __m128i *>(r + k));
        __m128i G = _mm_loadu_si128(reinterpret_cast<const __m128i *>(g + k));
        __m128i B = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b + k));
        __m128i A = a ? _mm_loadu_si128(reinterpret_cast<const __m128i *>(a + k)) : opaque;
        __m128i rgLo = _mm_unpacklo_epi8(R, G), rgHi = _mm_unpackhi_epi8(R, G);
        __m128i baLo = _mm_unpacklo_epi8(B, A), baHi = _mm_unpackhi_epi8(B, A);
        auto *o = reinterpret_cast<__m128i *>(out + 4 * k);
        _mm_storeu_si128(o + 3, _mm_unpackhi_epi16(rgHi, baHi));
        _mm_storeu_si128(o + 2, _mm_unpacklo_epi16(rgHi, baHi));
        _mm_storeu_si128(o + 1, _mm_unpackhi_epi16(rgLo, baLo));
        _mm_storeu_si128(o, _mm_unpacklo_epi16(rgLo, baLo));
    }
#endif
    for (; i > 0; --i) {
        const size_t k = i - 1;
        out[4 * k] = r[k];
        out[4 * k + 1] = g[k];
        out[4 * k + 2] = b[k];
        out[4 * k + 3] = a ? a[k] : 0xFF;
    }
}
