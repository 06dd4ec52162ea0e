// Copy and fill of the short stretches of run-length packets.
#ifndef FB_BASE_SHORTCOPY_H
#define FB_BASE_SHORTCOPY_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "simd.h"

// memcpy and memset for the short stretches of run-length packets (at most
// a few hundred bytes): moves of 16, 8, 4 bytes, the last one overlapping,
// where the compiler's inline forms are string moves and stores whose
// start-up cost exceeds the work.  In fbCopyShort d and s do not overlap.
// The portable forms are what runs without the vector paths.
inline void fbCopyShortPortable(unsigned char *d, const unsigned char *s, size_t k) {
    if (k >= 8) {
        uint64_t a;
        size_t j = 0;
        for (; j + 8 <= k; j += 8) {
            memcpy(&a, s + j, 8);
            memcpy(d + j, &a, 8);
        }
        if (j < k) {
            memcpy(&a, s + k - 8, 8);
            memcpy(d + k - 8, &a, 8);
        }
    } else if (k >= 4) {
        uint32_t a, b;
        memcpy(&a, s, 4);
        memcpy(&b, s + k - 4, 4);
        memcpy(d, &a, 4);
        memcpy(d + k - 4, &b, 4);
    } else {
        for (size_t j = 0; j < k; ++j) d[j] = s[j];
    }
}

inline void fbFillShortPortable(unsigned char *d, unsigned char v, size_t k) {
    const uint64_t x = 0x0101010101010101ull * v;
    if (k >= 8) {
        size_t j = 0;
        for (; j + 8 <= k; j += 8) memcpy(d + j, &x, 8);
        if (j < k) memcpy(d + k - 8, &x, 8);
    } else if (k >= 4) {
        memcpy(d, &x, 4);
        memcpy(d + k - 4, &x, 4);
    } else {
        for (size_t j = 0; j < k; ++j) d[j] = v;
    }
}

inline void fbCopyShort(unsigned char *d, const unsigned char *s, size_t k) {
#ifdef FB_HAVE_SSE2_PATHS
    if (k >= 16) {
        size_t j = 0;
        for (; j + 16 <= k; j += 16)
            _mm_storeu_si128(reinterpret_cast<__m128i *>(d + j),
                             _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + j)));
        if (j < k)
            _mm_storeu_si128(reinterpret_cast<__m128i *>(d + k - 16),
                             _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + k - 16)));
        return;
    }
#endif
    fbCopyShortPortable(d, s, k);
}

inline void fbFillShort(unsigned char *d, unsigned char v, size_t k) {
#ifdef FB_HAVE_SSE2_PATHS
    if (k >= 16) {
        const __m128i x = _mm_set1_epi8(char(v));
        size_t j = 0;
        for (; j + 16 <= k; j += 16) _mm_storeu_si128(reinterpret_cast<__m128i *>(d + j), x);
        if (j < k) _mm_storeu_si128(reinterpret_cast<__m128i *>(d + k - 16), x);
        return;
    }
#endif
    fbFillShortPortable(d, v, k);
}

#endif  // FB_BASE_SHORTCOPY_H
