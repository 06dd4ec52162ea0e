// The scans of run-length coders: where a run of equal samples ends, and
// where the next stretch of three equal samples begins (the point at which
// a literal stretch gives way to a run).  Byte samples take 16 at a time.
#ifndef FB_BASE_RUNS_H
#define FB_BASE_RUNS_H

#include <cstddef>

#include "simd.h"

namespace fbruns {

// First r' >= r with s[r'] != v, or n.
template <class S> inline size_t runEnd(const S *s, size_t r, size_t n, S v) {
#ifdef FB_HAVE_SSE2_PATHS
    if constexpr (sizeof(S) == 1) {
        const __m128i vv = _mm_set1_epi8(char(v));
        for (; r + 16 <= n; r += 16) {
            __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + r));
            unsigned m = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(a, vv)));
            if (m != 0xFFFFu) return r + size_t(__builtin_ctz(~m));
        }
    }
#endif
    while (r < n && s[r] == v) ++r;
    return r;
}

// First i in [p, limit) with s[i] == s[i+1] == s[i+2] and i + 2 < n, or
// `limit` (at most n): a coder whose packets hold at most limit - p samples
// looks no further than that.
template <class S> inline size_t findTriple(const S *s, size_t p, size_t limit, size_t n) {
    size_t i = p;
#ifdef FB_HAVE_SSE2_PATHS
    if constexpr (sizeof(S) == 1) {
        // s[i + 17] must exist for the three loads.
        for (; i + 16 <= limit && i + 18 <= n; i += 16) {
            __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i));
            __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i + 1));
            __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(s + i + 2));
            int m = _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, b), _mm_cmpeq_epi8(b, c)));
            if (m) return i + size_t(__builtin_ctz(unsigned(m)));
        }
    }
#endif
    for (; i < limit; ++i)
        if (i + 2 < n && s[i] == s[i + 1] && s[i + 1] == s[i + 2]) return i;
    return limit;
}

}  // namespace fbruns

#endif  // FB_BASE_RUNS_H
