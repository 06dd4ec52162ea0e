// Vector code paths and the processor's features, for both libraries.
#ifndef FB_BASE_SIMD_H
#define FB_BASE_SIMD_H

// Vector code paths, chosen by the build (FB_SIMD): level 2 takes SSE2 and,
// where the processor has it, SSSE3; level 1 SSE2 only; level 0 none, so
// that the portable code, which other processors run, is what runs here.
#ifndef FB_SIMD_LEVEL
#define FB_SIMD_LEVEL 2
#endif
#if FB_SIMD_LEVEL >= 1 && defined(__SSE2__)
#define FB_HAVE_SSE2_PATHS 1
#include <emmintrin.h>
#endif
#if FB_SIMD_LEVEL >= 2 && defined(FB_HAVE_SSE2_PATHS) && (defined(__x86_64__) || defined(__i386__))
#define FB_HAVE_SSSE3_PATHS 1
#endif

#ifdef FB_HAVE_SSSE3_PATHS
// Byte shuffles want SSSE3, which the baseline x86-64 target lacks; the
// processor is asked once.  Tests turn the paths off (false) to compare them
// with the ones beside them, and back on (true: the processor's answer).
bool fbHaveSsse3();
void fbUseSsse3(bool on);
#endif

#endif  // FB_BASE_SIMD_H
