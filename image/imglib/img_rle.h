// The run-length packet coder and a bounded decoder, for every sample width.
//
// A packet starts with a header word h; n = h & 0x7F samples follow as a
// literal stretch (h & 0x80) or as one repeated word; n = 0 ends the row.
#ifndef IMG_RLE_H
#define IMG_RLE_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "byteorder.h"
#include "runs.h"
#include "shortcopy.h"
#include "simd.h"


namespace imgrle {

constexpr size_t kMaxPacket = 126;

// ---- coder ----

// First i >= p with s[i] == s[i+1] == s[i+2] (i + 2 < n), or n.
template <class S> inline size_t findTriple(const S *s, size_t p, size_t n) {
    return fbruns::findTriple(s, p, n, n);
}

// First r >= q with s[r] != v, or n.
using fbruns::runEnd;

// Packs n samples of type S into words of type D (a 16-bit sample going
// into a byte keeps its low byte); answers the words written, end word
// included.  Three equal samples break a literal stretch; the last two
// samples of a row always go out as runs.
template <class S, class D> size_t compact(const S *src, size_t n, D *dst) {
    size_t p = 0, o = 0;
    while (p < n) {
        size_t q = findTriple(src, p, n);
        if (q == n) q = p + 2 < n ? n - 2 : p;
        while (p < q) {
            size_t k = q - p < kMaxPacket ? q - p : kMaxPacket;
            dst[o++] = D(0x80 | k);
            if constexpr (sizeof(S) == 1 && sizeof(D) == 1) {
                fbCopyShort(dst + o, src + p, k);
            } else if constexpr (sizeof(S) == sizeof(D)) {
                memcpy(dst + o, src + p, k * sizeof(D));
            } else {
                for (size_t i = 0; i < k; ++i) dst[o + i] = D(src[p + i]);
            }
            o += k;
            p += k;
        }
        const S v = src[q];
        size_t r = runEnd(src, q + 1, n, v);
        for (size_t left = r - q; left > 0;) {
            size_t k = left < kMaxPacket ? left : kMaxPacket;
            dst[o++] = D(k);
            dst[o++] = D(v);
            left -= k;
        }
        p = r;
    }
    dst[o++] = 0;
    return o;
}

// ---- decoder ----

struct ByteWords {
    static constexpr size_t kSize = 1;
    static uint32_t at(const uint8_t *p) { return *p; }
};

template <bool Swap> struct ShortWords {
    static constexpr size_t kSize = 2;
    static uint32_t at(const uint8_t *p) {
        uint16_t w;
        memcpy(&w, p, 2);
        return Swap ? uint16_t((w >> 8) | (w << 8)) : w;
    }
};

// A word becomes a sample: whole, or its high byte when 16-bit words go
// into bytes (how the format module takes 2-byte samples).
template <class W, class T> inline T sampleOf(uint32_t w) {
    if constexpr (W::kSize == 2 && sizeof(T) == 1)
        return T(w >> 8);
    else
        return T(w);
}

// Decodes at most `count` samples from `inBytes` bytes of packets into out.
// Stops at an end word or where the input ends; answers the samples written,
// or -1 when a packet runs past the input or the output.
template <class W, class T>
long expandBounded(const uint8_t *in, size_t inBytes, T *out, size_t count) {
    const size_t words = inBytes / W::kSize;
    size_t i = 0, o = 0;
    while (i < words) {
        const uint32_t h = W::at(in + i * W::kSize);
        ++i;
        const size_t n = h & 0x7F;
        if (n == 0) break;
        if (n > count - o) return -1;
        if (h & 0x80) {
            if (n > words - i) return -1;
            if constexpr (W::kSize == 1 && sizeof(T) == 1) {
                fbCopyShort(out + o, in + i, n);
            } else {
                for (size_t k = 0; k < n; ++k)
                    out[o + k] = sampleOf<W, T>(W::at(in + (i + k) * W::kSize));
            }
            i += n;
        } else {
            if (i >= words) return -1;
            const T v = sampleOf<W, T>(W::at(in + i * W::kSize));
            ++i;
            if constexpr (sizeof(T) == 1) {
                fbFillShort(out + o, v, n);
            } else {
                for (size_t k = 0; k < n; ++k) out[o + k] = v;
            }
        }
        o += n;
    }
    return long(o);
}

}  // namespace imgrle

#endif  // IMG_RLE_H
