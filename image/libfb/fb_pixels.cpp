// Pixel shuffles the planar formats share.
#include "fb_internal.h"

#include <algorithm>

namespace {

// RGBA from four planes, or three and alpha 255 when a is null.  The row
// is written from its end back: callers fill a picture from its last row up,
// and a store stream that runs backwards throughout is one the processor's
// prefetching follows, unlike rows that step back while their pixels go
// forward.
template <bool Vector> void interleave(unsigned char *out, const uint8_t *r, const uint8_t *g,
                                       const uint8_t *b, const uint8_t *a, size_t n) {
    auto pixel = [&](size_t k) {
        out[4 * k] = r[k];
        out[4 * k + 1] = g[k];
        out[4 * k + 2] = b[k];
        out[4 * k + 3] = a ? a[k] : 0xFF;
    };
    size_t i = n;
#ifdef FB_HAVE_SSE2_PATHS
    if constexpr (Vector) {
        for (; i % 16; --i) pixel(i - 1);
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
    }
#endif
    for (; i > 0; --i) pixel(i - 1);
}

template <bool Vector> void deinterleave(uint8_t *const out[4], const unsigned char *px, size_t n,
                                         unsigned lo[4], unsigned hi[4]) {
    for (int c = 0; c < 4; ++c) {
        lo[c] = 255;
        hi[c] = 0;
    }
    // From the row's end back: callers hand a picture over from its last
    // row up, and a load stream that runs backwards throughout is one the
    // processor's prefetching follows.
    auto pixel = [&](size_t k) {
        for (int c = 0; c < 4; ++c) {
            const uint8_t v = px[4 * k + size_t(c)];
            out[c][k] = v;
            lo[c] = std::min<unsigned>(lo[c], v);
            hi[c] = std::max<unsigned>(hi[c], v);
        }
    };
    size_t i = n;
#ifdef FB_HAVE_SSE2_PATHS
    if constexpr (Vector) {
        for (; i % 16; --i) pixel(i - 1);
        __m128i vlo = _mm_set1_epi8(char(0xFF)), vhi = _mm_setzero_si128();
        for (; i >= 16; i -= 16) {
            const size_t k = i - 16;
            const auto *p = reinterpret_cast<const __m128i *>(px + 4 * k);
            __m128i v3 = _mm_loadu_si128(p + 3), v2 = _mm_loadu_si128(p + 2);
            __m128i v1 = _mm_loadu_si128(p + 1), v0 = _mm_loadu_si128(p);
            // Byte k of these holds channel k % 4.
            vlo = _mm_min_epu8(vlo, _mm_min_epu8(_mm_min_epu8(v0, v1), _mm_min_epu8(v2, v3)));
            vhi = _mm_max_epu8(vhi, _mm_max_epu8(_mm_max_epu8(v0, v1), _mm_max_epu8(v2, v3)));
            // Pixels 0-7 and 8-15 each end as (R G) and (B A) halves of 8 bytes.
            __m128i a0 = _mm_unpacklo_epi8(v0, v1), a1 = _mm_unpackhi_epi8(v0, v1);
            __m128i a2 = _mm_unpacklo_epi8(v2, v3), a3 = _mm_unpackhi_epi8(v2, v3);
            __m128i b0 = _mm_unpacklo_epi8(a0, a1), b1 = _mm_unpackhi_epi8(a0, a1);
            __m128i b2 = _mm_unpacklo_epi8(a2, a3), b3 = _mm_unpackhi_epi8(a2, a3);
            __m128i rg0 = _mm_unpacklo_epi8(b0, b1), ba0 = _mm_unpackhi_epi8(b0, b1);
            __m128i rg1 = _mm_unpacklo_epi8(b2, b3), ba1 = _mm_unpackhi_epi8(b2, b3);
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out[0] + k), _mm_unpacklo_epi64(rg0, rg1));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out[1] + k), _mm_unpackhi_epi64(rg0, rg1));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out[2] + k), _mm_unpacklo_epi64(ba0, ba1));
            _mm_storeu_si128(reinterpret_cast<__m128i *>(out[3] + k), _mm_unpackhi_epi64(ba0, ba1));
        }
        if (n >= 16) {
            alignas(16) uint8_t l[16], h[16];
            _mm_store_si128(reinterpret_cast<__m128i *>(l), vlo);
            _mm_store_si128(reinterpret_cast<__m128i *>(h), vhi);
            for (int k = 0; k < 16; ++k) {
                lo[k % 4] = std::min<unsigned>(lo[k % 4], l[k]);
                hi[k % 4] = std::max<unsigned>(hi[k % 4], h[k]);
            }
        }
    }
#endif
    for (; i > 0; --i) pixel(i - 1);
}

}  // namespace

void fbInterleave(unsigned char *out, const uint8_t *r, const uint8_t *g, const uint8_t *b,
                  const uint8_t *a, size_t n) {
    interleave<true>(out, r, g, b, a, n);
}

void fbInterleavePortable(unsigned char *out, const uint8_t *r, const uint8_t *g, const uint8_t *b,
                          const uint8_t *a, size_t n) {
    interleave<false>(out, r, g, b, a, n);
}

void fbDeinterleave(uint8_t *const out[4], const unsigned char *px, size_t n, unsigned lo[4],
                    unsigned hi[4]) {
    deinterleave<true>(out, px, n, lo, hi);
}

void fbDeinterleavePortable(uint8_t *const out[4], const unsigned char *px, size_t n,
                            unsigned lo[4], unsigned hi[4]) {
    deinterleave<false>(out, px, n, lo, hi);
}
