// TIFF samples to cells: libtiff's rows of any depth, sample format and
// layout, and its RGBA pixels, as 4-byte cells (or two cells a pixel).
#include "tiff_samples.h"

#include <cmath>
#include <cstring>
#include <tiffio.h>

#include "simd.h"
#include "float_samples.h"

namespace {

// Sample s of column c of the fetched row, for depths without a fast path
// (up to 32 bits; 64-bit floats are read apart).
uint32_t fetchSample(const TiffSamples *ti, uint32_t c, int s) {
    const unsigned char *base = ti->rowBuffer;
    size_t i;
    if (ti->planes > 1) {
        base += size_t(s) * ti->planeBytes;
        i = c;
    } else {
        i = size_t(c) * ti->samplesPerPixel + size_t(s);
    }
    const int bits = ti->bitsPerSample;
    switch (bits) {
    case 8: return base[i];
    case 16: {
        uint16_t v;
        memcpy(&v, base + 2 * i, 2);
        return v;
    }
    case 32: {
        uint32_t v;
        memcpy(&v, base + 4 * i, 4);
        return v;
    }
    case 24: {  // libtiff hands these over as host-order triples
        const unsigned char *p = base + 3 * i;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16);
#else
        return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | uint32_t(p[2]);
#endif
    }
    default: {  // packed, most significant bit first
        const size_t bit = i * size_t(bits);
        const int need = int(bit & 7) + bits;
        const int nbytes = (need + 7) / 8;
        uint64_t acc = 0;
        for (int k = 0; k < nbytes; ++k) acc = (acc << 8) | base[(bit >> 3) + size_t(k)];
        acc >>= nbytes * 8 - need;
        return uint32_t(acc & ((uint64_t(1) << bits) - 1));
    }
    }
}

double fetchDouble(const TiffSamples *ti, uint32_t c, int s) {
    size_t i = ti->planes > 1 ? c : size_t(c) * ti->samplesPerPixel + size_t(s);
    const unsigned char *base = ti->rowBuffer + (ti->planes > 1 ? size_t(s) * ti->planeBytes : 0);
    double v;
    memcpy(&v, base + 8 * i, 8);
    return v;
}

template <typename T> inline uint8_t hi(T v) { return uint8_t(sizeof(T) == 1 ? v : v >> 8); }

// Samples per pixel as a constant where the loop can use one; 0: five or
// more, of which sample `alpha` (-1: none) is delivered as alpha.
template <typename T, bool Split, bool Reverse, int Spp>
void convertLoop(const T *samples, int spp, int alpha, int width, unsigned char *out) {
    const int stride = Spp ? Spp : spp;
    constexpr int cell = Split ? 8 : 4;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    if constexpr (!Split && !Reverse && (Spp == 3 || Spp == 4)) {
        // One 32-bit store a cell: the loop the compiler turns into vector code.
        for (int k = 0; k < width; ++k) {
            const T *s = samples + size_t(k) * Spp;
            uint32_t a = Spp == 4 ? hi(s[3]) : 255u;
            uint32_t px =
                uint32_t(hi(s[0])) | uint32_t(hi(s[1])) << 8 | uint32_t(hi(s[2])) << 16 | a << 24;
            memcpy(out + 4 * size_t(k), &px, 4);
        }
        return;
    }
#endif
    for (int k = 0; k < width; ++k) {
        const int c = Reverse ? width - 1 - k : k;
        const T *s = samples + size_t(c) * size_t(stride);
        unsigned char *o = out + size_t(k) * cell;
        T v[4];
        if constexpr (Spp == 1) {
            v[3] = s[0];
        } else if constexpr (Spp == 2) {
            v[0] = v[1] = v[2] = s[0];
            v[3] = s[1];
        } else {
            v[0] = s[0];
            v[1] = s[1];
            v[2] = s[2];
            v[3] = Spp == 4 ? s[3] : Spp == 0 && alpha >= 0 ? s[alpha] : T(~T(0));
        }
        // One sample per pixel holds a matte: bytes 0 to 2 stay the caller's.
        for (int b = Spp == 1 ? 3 : 0; b < 4; ++b) {
            if constexpr (Split) {
                o[b] = uint8_t(v[b]);
                o[4 + b] = uint8_t(v[b] >> 8);
            } else {
                o[b] = hi(v[b]);
            }
        }
    }
}

template <typename T, bool Split, bool Reverse>
void convertBySpp(const T *samples, int spp, int alpha, int width, unsigned char *out) {
    switch (spp) {
    case 1: convertLoop<T, Split, Reverse, 1>(samples, spp, alpha, width, out); break;
    case 2: convertLoop<T, Split, Reverse, 2>(samples, spp, alpha, width, out); break;
    case 3: convertLoop<T, Split, Reverse, 3>(samples, spp, alpha, width, out); break;
    case 4: convertLoop<T, Split, Reverse, 4>(samples, spp, alpha, width, out); break;
    default: convertLoop<T, Split, Reverse, 0>(samples, spp, alpha, width, out); break;
    }
}

template <typename T, bool Split> void convertSamples(const T *samples, int spp, int width,
                                                      bool reverse, unsigned char *out,
                                                      int alpha = -1) {
    if (sizeof(T) == 1 && spp == 4 && !reverse) {  // the layout of the cells already
        memcpy(out, samples, size_t(width) * 4);
        return;
    }
    if (reverse)
        convertBySpp<T, Split, true>(samples, spp, alpha, width, out);
    else
        convertBySpp<T, Split, false>(samples, spp, alpha, width, out);
}

// A sample of `bits` bits scaled to 8 bits (bits <= 8) or 16 bits (wider).
uint32_t scaleSample(uint32_t v, int bits) {
    if (bits < 8) return v * 255 / ((uint32_t(1) << bits) - 1);
    if (bits == 8 || bits == 16) return v;
    if (bits > 16) return v >> (bits - 16);
    return (v << (16 - bits)) | (v >> (2 * bits - 16));  // 9 to 15 bits: the top bits repeated
}

// Sample s of column c as an 8-bit (narrow) or 16-bit (wide) value: signed
// samples offset by half their range, floating point clamped from 0..1,
// min-is-white grey inverted.
uint32_t normalSample(const TiffSamples *ti, uint32_t c, int s) {
    const int bits = ti->bitsPerSample;
    uint32_t v;
    if (ti->sampleFormat == SAMPLEFORMAT_IEEEFP) {
        if (bits == 64) {
            v = fbFloatSample(fetchDouble(ti, c, s));
        } else {
            uint32_t raw = fetchSample(ti, c, s);
            float f;
            if (bits == 16) {
                f = fbHalfToFloat(uint16_t(raw));
            } else {
                memcpy(&f, &raw, 4);
            }
            v = fbFloatSample(f);
        }
    } else {
        v = fetchSample(ti, c, s);
        if (ti->sampleFormat == SAMPLEFORMAT_INT) v ^= uint32_t(1) << (bits - 1);
        v = scaleSample(v, bits);
    }
    if (ti->minIsWhite && s == 0) v = (ti->wide ? 65535u : 255u) - v;
    return v;
}

uint8_t alpha8(uint32_t v, int bits) {
    uint32_t scaled = scaleSample(v, bits);
    return uint8_t(bits > 8 ? scaled >> 8 : scaled);
}

void convertPalette(const TiffSamples *ti, int width, bool reverse, unsigned char *out) {
    const uint16_t *red = ti->colormap;
    const uint16_t *green = red + ti->mapEntries;
    const uint16_t *blue = green + ti->mapEntries;
    for (int k = 0; k < width; ++k) {
        const uint32_t c = uint32_t(reverse ? width - 1 - k : k);
        uint32_t index = fetchSample(ti, c, 0);
        // Indices beyond the file's colour map take entry 0's colour.
        uint32_t e = index < ti->mapEntries ? index : 0;
        unsigned char *o = out + 4 * size_t(k);
        o[0] = uint8_t(red[e] >> 8);
        o[1] = uint8_t(green[e] >> 8);
        o[2] = uint8_t(blue[e] >> 8);
        o[3] = ti->alphaSample < 0 ? uint8_t(index)
                                   : alpha8(fetchSample(ti, c, ti->alphaSample), ti->bitsPerSample);
    }
}

// Depths without a fast path become interleaved 8-bit (narrow) or 16-bit
// (wide) samples.
void normaliseSamples(const TiffSamples *ti, int width) {
    const int spp = ti->samplesPerPixel;
    if (ti->wide) {
        auto *out = reinterpret_cast<uint16_t *>(ti->sampleBuffer);
        for (int c = 0; c < width; ++c)
            for (int s = 0; s < spp; ++s) *out++ = uint16_t(normalSample(ti, uint32_t(c), s));
    } else {
        unsigned char *out = ti->sampleBuffer;
        for (int c = 0; c < width; ++c)
            for (int s = 0; s < spp; ++s) *out++ = uint8_t(normalSample(ti, uint32_t(c), s));
    }
}

template <typename T> void interleavePlanes(const TiffSamples *ti, int width) {
    const int spp = ti->samplesPerPixel;
    T *out = reinterpret_cast<T *>(ti->sampleBuffer);
    for (int s = 0; s < spp; ++s) {
        const T *plane = reinterpret_cast<const T *>(ti->rowBuffer + size_t(s) * ti->planeBytes);
        for (int c = 0; c < width; ++c) out[size_t(c) * size_t(spp) + size_t(s)] = plane[c];
    }
}

// Signed samples made unsigned and min-is-white grey inverted, in place.
template <typename T> void adjustSamples(const TiffSamples *ti, T *samples, int width) {
    const int spp = ti->samplesPerPixel;
    const size_t n = size_t(width) * size_t(spp);
    if (ti->sampleFormat == SAMPLEFORMAT_INT) {
        const T flip = T(T(1) << (sizeof(T) * 8 - 1));
        for (size_t i = 0; i < n; ++i) samples[i] ^= flip;
    }
    if (ti->minIsWhite)
        for (size_t i = 0; i < n; i += size_t(spp)) samples[i] = T(~samples[i]);
}

// Inks to RGB as libtiff converts 8-bit CMYK, at the samples' own depth:
// red = (max - C) * (max - K) / max, and so on.
template <typename T>
void convertCmyk(const TiffSamples *ti, int width, bool reverse, unsigned char *out) {
    const uint32_t top = sizeof(T) == 2 ? 65535 : 255;
    const int n = ti->alphaSample < 0 ? 3 : 4;
    T *rgb = reinterpret_cast<T *>(ti->sampleBuffer);
    for (int c = 0; c < width; ++c) {
        const uint32_t k = top - normalSample(ti, uint32_t(c), 3);
        for (int s = 0; s < 3; ++s)
            rgb[n * c + s] = T(k * (top - normalSample(ti, uint32_t(c), s)) / top);
        if (n == 4) rgb[n * c + 3] = T(normalSample(ti, uint32_t(c), ti->alphaSample));
    }
    if (sizeof(T) == 2 && ti->split16)
        convertSamples<T, true>(rgb, n, width, reverse, out);
    else
        convertSamples<T, false>(rgb, n, width, reverse, out);
}

}  // namespace

void tiffConvertRow(const TiffSamples &row, int width, bool reverse, unsigned char *out) {
    const TiffSamples *ti = &row;
    if (ti->cmyk) {
        if (ti->wide)
            convertCmyk<uint16_t>(ti, width, reverse, out);
        else
            convertCmyk<uint8_t>(ti, width, reverse, out);
        return;
    }
    if (ti->colormap) {
        convertPalette(ti, width, reverse, out);
        return;
    }
    const int spp = ti->samplesPerPixel;
    unsigned char *src = ti->rowBuffer;
    if (!ti->fastDepth) {
        normaliseSamples(ti, width);
        src = ti->sampleBuffer;
    } else {
        if (ti->planes > 1) {
            if (ti->wide)
                interleavePlanes<uint16_t>(ti, width);
            else
                interleavePlanes<uint8_t>(ti, width);
            src = ti->sampleBuffer;
        }
        if (ti->minIsWhite || ti->sampleFormat == SAMPLEFORMAT_INT) {
            if (ti->wide)
                adjustSamples(ti, reinterpret_cast<uint16_t *>(src), width);
            else
                adjustSamples(ti, src, width);
        }
    }
    if (ti->wide) {
        const auto *samples = reinterpret_cast<const uint16_t *>(src);
        if (ti->split16)
            convertSamples<uint16_t, true>(samples, spp, width, reverse, out, ti->alphaSample);
        else
            convertSamples<uint16_t, false>(samples, spp, width, reverse, out, ti->alphaSample);
        return;
    }
    convertSamples<uint8_t, false>(src, spp, width, reverse, out, ti->alphaSample);
}

void tiffConvertRaster(const uint32_t *raster, int width, bool reverse, unsigned char *out) {
    for (int k = 0; k < width; ++k) {
        const uint32_t p = raster[reverse ? width - 1 - k : k];
        unsigned char *o = out + 4 * size_t(k);
        o[0] = uint8_t(TIFFGetR(p));
        o[1] = uint8_t(TIFFGetG(p));
        o[2] = uint8_t(TIFFGetB(p));
        o[3] = uint8_t(TIFFGetA(p));
    }
}

// ---- writing: cells to the file's samples ----

// 8 bits: cell i gives its bytes 0 to 2 (and 3); one channel takes byte 3.
void packRow8(const unsigned char *cells, int channels, int width, unsigned char *out) {
    switch (channels) {
    case 4: memcpy(out, cells, size_t(width) * 4); break;
    case 3:
        for (int i = 0; i < width; ++i) {
            out[3 * i] = cells[4 * i];
            out[3 * i + 1] = cells[4 * i + 1];
            out[3 * i + 2] = cells[4 * i + 2];
        }
        break;
    default:
        for (int i = 0; i < width; ++i) out[i] = cells[4 * i + 3];
        break;
    }
}

namespace {

// 16 bits: pixel i comes from cells 2i (high bytes) and 2i + 1 (low bytes).
template <int Channels> void packLoop16(const unsigned char *cells, int width, uint16_t *out) {
    constexpr int first = Channels == 1 ? 3 : 0;
    constexpr int n = Channels == 1 ? 1 : Channels;
    int i = 0;
#ifdef FB_HAVE_SSE2_PATHS
    // Two pixels at a time: their high and low words side by side, then
    // interleaved into samples.  Three channels store four samples a pixel,
    // the fourth overwritten by the next pixel, so a pixel is left after.
    if constexpr (Channels >= 3) {
        for (; i + (Channels == 3 ? 3 : 2) <= width; i += 2) {
            const __m128i v =
                _mm_loadu_si128(reinterpret_cast<const __m128i *>(cells + 8 * size_t(i)));
            const __m128i s =
                _mm_shuffle_epi32(v, _MM_SHUFFLE(3, 1, 2, 0));  // high 0, high 1, low 0, low 1
            const __m128i w = _mm_unpacklo_epi8(_mm_srli_si128(s, 8), s);
            uint16_t *o = out + size_t(i) * n;
            if constexpr (Channels == 4) {
                _mm_storeu_si128(reinterpret_cast<__m128i *>(o), w);
            } else {
                _mm_storel_epi64(reinterpret_cast<__m128i *>(o), w);
                _mm_storel_epi64(reinterpret_cast<__m128i *>(o + 3), _mm_srli_si128(w, 8));
            }
        }
    }
#endif
    for (; i < width; ++i) {
        const unsigned char *c = cells + 8 * size_t(i);
        for (int b = 0; b < n; ++b)
            out[size_t(i) * n + size_t(b)] = uint16_t((c[first + b] << 8) | c[4 + first + b]);
    }
}

}  // namespace

void packRow16(const unsigned char *cells, int channels, int width, uint16_t *out) {
    switch (channels) {
    case 4: packLoop16<4>(cells, width, out); break;
    case 3: packLoop16<3>(cells, width, out); break;
    default: packLoop16<1>(cells, width, out); break;
    }
}
