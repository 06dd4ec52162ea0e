// Alpha kinds: colour premultiplied by alpha or independent of it, changed
// once, where a picture meets an output that stores the other kind.
#include <algorithm>
#include <array>
#include <cstring>

#include "convert.h"
#include "simd.h"

namespace fbconv {

namespace {

template <typename T, uint32_t kMax> void premultiply(T *px, size_t n) {
    for (size_t i = 0; i < n; ++i, px += 4) {
        const uint32_t a = px[3];
        if (a == kMax) continue;
        for (int k = 0; k < 3; ++k) px[k] = T((uint32_t(px[k]) * a + kMax / 2) / kMax);
    }
}

template <typename T, uint32_t kMax> void straighten(T *px, size_t n) {
    for (size_t i = 0; i < n; ++i, px += 4) {
        const uint32_t a = px[3];
        // Alpha 0 keeps its colour: nothing to divide it by, and light a
        // transparent pixel adds (colour above alpha) is the file's to keep.
        if (a == kMax || a == 0) continue;
        for (int k = 0; k < 3; ++k)
            px[k] = T(std::min<uint64_t>(kMax, (uint64_t(px[k]) * kMax + a / 2) / a));
    }
}

// 8 bits: c * a / 255 rounded is (t + (t >> 8)) >> 8 with t = c * a + 128,
// exactly (no product lies half-way), in 16-bit lanes.  Straightening looks
// the quotient up: 254 alphas by 256 colours.
inline uint8_t times8(uint32_t c, uint32_t a) {
    const uint32_t t = c * a + 128;
    return uint8_t((t + (t >> 8)) >> 8);
}

const uint8_t *quotients() {
    static const std::array<uint8_t, 256 * 256> table = [] {
        std::array<uint8_t, 256 * 256> t{};
        for (uint32_t a = 1; a < 255; ++a)
            for (uint32_t c = 0; c < 256; ++c) t[a * 256 + c] = uint8_t(std::min<uint32_t>(255, (c * 255 + a / 2) / a));
        return t;
    }();
    return table.data();
}

void premultiplyPortable(const uint8_t *from, uint8_t *to, size_t n) {
    for (size_t i = 0; i < n; ++i, from += 4, to += 4) {
        const uint32_t a = from[3];
        to[0] = times8(from[0], a);
        to[1] = times8(from[1], a);
        to[2] = times8(from[2], a);
        to[3] = uint8_t(a);
    }
}

void straightenPortable(const uint8_t *from, uint8_t *to, size_t n) {
    const uint8_t *q = quotients();
    for (size_t i = 0; i < n; ++i, from += 4, to += 4) {
        const uint32_t a = from[3];
        if (a == 255 || a == 0) {
            if (to != from) memcpy(to, from, 4);
            continue;
        }
        const uint8_t *row = q + a * 256;
        to[0] = row[from[0]];
        to[1] = row[from[1]];
        to[2] = row[from[2]];
        to[3] = uint8_t(a);
    }
}

// to8 without a division: (v * 255 + 32767) / 65535 is round(v / 257), and
// so (v * 255 + 32895) >> 16 for every 16-bit v.
void cellsTo8Portable(const uint8_t *cells, uint8_t *out, size_t n) {
    for (size_t p = 0; p < n; ++p, cells += 8, out += 4)
        for (size_t k = 0; k < 4; ++k)
            out[k] = uint8_t(((uint32_t(cells[k]) | uint32_t(cells[4 + k]) << 8) * 255 + 32895) >> 16);
}

#ifdef FB_HAVE_SSE2_PATHS
bool g_vectors = true;

// Four pixels at a time: their low and their high bytes gathered, made
// 16-bit samples, and v * 255 + 32895 taken in two halves, the low one's
// carry added to the high one.
void cellsTo8Sse2(const uint8_t *cells, uint8_t *out, size_t n) {
    const __m128i k255 = _mm_set1_epi16(255), noCarry = _mm_set1_epi16(32640), one = _mm_set1_epi16(1);
    const __m128i zero = _mm_setzero_si128();
    size_t i = 0;
    auto to8 = [&](__m128i v) {
        const __m128i lo = _mm_mullo_epi16(v, k255), hi = _mm_mulhi_epu16(v, k255);
        // lo + 32895 carries where lo > 32640; cmpeq answers -1 where it does not.
        return _mm_add_epi16(_mm_add_epi16(hi, one), _mm_cmpeq_epi16(_mm_subs_epu16(lo, noCarry), zero));
    };
    for (; i + 4 <= n; i += 4, cells += 32, out += 16) {
        // Each pixel: four low bytes, then four high.
        const __m128i a = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(cells)), 0xd8);
        const __m128i b = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(cells) + 1), 0xd8);
        const __m128i low = _mm_unpacklo_epi64(a, b), high = _mm_unpackhi_epi64(a, b);
        const __m128i first = to8(_mm_unpacklo_epi8(low, high)), second = to8(_mm_unpackhi_epi8(low, high));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm_packus_epi16(first, second));
    }
    cellsTo8Portable(cells, out, n - i);
}

// Four pixels at a time; alpha is multiplied by 255, which keeps it.  Four
// opaque pixels stay as they are, four clear ones become 0: most pixels of
// most pictures.
void premultiplySse2(const uint8_t *from, uint8_t *to, size_t n) {
    const __m128i zero = _mm_setzero_si128(), half = _mm_set1_epi16(128);
    const __m128i alphaLane = _mm_set1_epi32(int(0xff000000u));
    size_t i = 0;
    for (; i + 4 <= n; i += 4, from += 16, to += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from));
        const __m128i top = _mm_and_si128(v, alphaLane);
        if (_mm_movemask_epi8(_mm_cmpeq_epi32(top, alphaLane)) == 0xffff) {
            if (to != from) _mm_storeu_si128(reinterpret_cast<__m128i *>(to), v);
            continue;
        }
        if (_mm_movemask_epi8(_mm_cmpeq_epi32(top, zero)) == 0xffff) {
            _mm_storeu_si128(reinterpret_cast<__m128i *>(to), zero);
            continue;
        }
        __m128i a = _mm_srli_epi32(v, 24);
        a = _mm_or_si128(_mm_or_si128(a, _mm_slli_epi32(a, 8)), _mm_slli_epi32(a, 16));
        a = _mm_or_si128(a, alphaLane);
        auto half8 = [&](__m128i c, __m128i m) {
            __m128i t = _mm_add_epi16(_mm_mullo_epi16(c, m), half);
            return _mm_srli_epi16(_mm_add_epi16(t, _mm_srli_epi16(t, 8)), 8);
        };
        const __m128i lo = half8(_mm_unpacklo_epi8(v, zero), _mm_unpacklo_epi8(a, zero));
        const __m128i hi = half8(_mm_unpackhi_epi8(v, zero), _mm_unpackhi_epi8(a, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(to), _mm_packus_epi16(lo, hi));
    }
    premultiplyPortable(from, to, n - i);
}

// Four pixels at a time are tested; only those with alpha between 0 and
// 255 take the table.
void straightenSse2(const uint8_t *from, uint8_t *to, size_t n) {
    const __m128i ones = _mm_set1_epi32(-1), alphaLane = _mm_set1_epi32(int(0xff000000u));
    const __m128i one = _mm_set1_epi8(1);
    size_t i = 0;
    // Sixteen pixels with alpha 0 or 255 at a time: a + 1 (wrapping) less 1
    // (saturating) is 0 just for those.
    for (; i + 16 <= n; i += 16, from += 64, to += 64) {
        __m128i v[4], partial = _mm_setzero_si128();
        for (int k = 0; k < 4; ++k) {
            v[k] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from) + k);
            partial = _mm_or_si128(partial, _mm_subs_epu8(_mm_add_epi8(v[k], one), one));
        }
        partial = _mm_and_si128(partial, alphaLane);
        if (_mm_movemask_epi8(_mm_cmpeq_epi32(partial, _mm_setzero_si128())) == 0xffff) {
            if (to != from)
                for (int k = 0; k < 4; ++k) _mm_storeu_si128(reinterpret_cast<__m128i *>(to) + k, v[k]);
            continue;
        }
        straightenPortable(from, to, 16);
    }
    for (; i + 4 <= n; i += 4, from += 16, to += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(from));
        const __m128i a = _mm_and_si128(v, alphaLane);
        const __m128i edge = _mm_or_si128(_mm_cmpeq_epi32(a, _mm_setzero_si128()), _mm_cmpeq_epi32(a, alphaLane));
        if (_mm_movemask_epi8(_mm_cmpeq_epi32(edge, ones)) == 0xffff) {
            if (to != from) _mm_storeu_si128(reinterpret_cast<__m128i *>(to), v);
            continue;
        }
        straightenPortable(from, to, 4);
    }
    straightenPortable(from, to, n - i);
}
#endif

// Rows still to come, converted as they come.
class AlphaRows : public RowSource {
public:
    AlphaRows(std::shared_ptr<RowSource> from, Alpha to, size_t width, bool deep)
        : from_(std::move(from)), to_(to), width_(width), deep_(deep) {}
    bool next(uint8_t *bytes, uint16_t *deep) override {
        if (!from_->next(bytes, deep)) {
            error = from_->error;
            more = from_->more;  // a row still being written: the same row comes again
            matteCutShort = from_->matteCutShort;
            return false;
        }
        const bool pre = to_ == Alpha::Premultiplied;
        // The picture's depth says which row holds the samples: callers may
        // hand both.
        if (deep_)
            pre ? premultiplyPixels(deep, width_) : straightenPixels(deep, width_);
        else
            pre ? premultiplyPixels(bytes, width_) : straightenPixels(bytes, width_);
        return true;
    }
    // A band converted a part a thread.
    int nextRows(uint8_t *bytes, uint16_t *deep, int count, size_t rowSamples) override {
        const int got = from_->nextRows(bytes, deep, count, rowSamples);
        if (got != count) {
            error = from_->error;
            more = false;
            matteCutShort = from_->matteCutShort;
        }
        const bool pre = to_ == Alpha::Premultiplied;
        forBands(size_t(std::max(got, 0)), rowSamples * (deep_ ? 2 : 1), [&](size_t first, size_t end) {
            const size_t at = first * rowSamples, n = (end - first) * rowSamples / 4;
            if (deep_)
                pre ? premultiplyPixels(deep + at, n) : straightenPixels(deep + at, n);
            else
                pre ? premultiplyPixels(bytes + at, n) : straightenPixels(bytes + at, n);
        });
        return got;
    }

private:
    std::shared_ptr<RowSource> from_;
    Alpha to_;
    size_t width_;
    bool deep_;
};

// 8-bit rows handed on as 16-bit samples, each times 257.
class WidenedRows : public RowSource {
public:
    WidenedRows(std::shared_ptr<RowSource> from, size_t width) : from_(std::move(from)), row_(width * 4) {}
    bool next(uint8_t *, uint16_t *deep) override {
        if (!from_->next(row_.data(), nullptr)) {
            error = from_->error;
            more = from_->more;
            return false;
        }
        for (size_t i = 0; i < row_.size(); ++i) deep[i] = uint16_t(row_[i] * 257);
        return true;
    }

private:
    std::shared_ptr<RowSource> from_;
    Bytes row_;
};

template <typename T> void convertAll(T *px, size_t width, size_t height, Alpha to) {
    const size_t row = width * 4;
    forBands(height, row * sizeof(T), [&](size_t first, size_t end) {
        T *p = px + first * row;
        if (to == Alpha::Premultiplied)
            premultiplyPixels(p, (end - first) * width);
        else
            straightenPixels(p, (end - first) * width);
    });
}

}  // namespace

void premultiplyPixels(uint8_t *px, size_t n) { premultiplyPixels(px, px, n); }
void premultiplyPixels(uint16_t *px, size_t n) { premultiply<uint16_t, 65535>(px, n); }
void straightenPixels(uint8_t *px, size_t n) { straightenPixels(px, px, n); }
void straightenPixels(uint16_t *px, size_t n) { straighten<uint16_t, 65535>(px, n); }

void premultiplyPixels(const uint8_t *from, uint8_t *to, size_t n) {
#ifdef FB_HAVE_SSE2_PATHS
    if (g_vectors) return premultiplySse2(from, to, n);
#endif
    premultiplyPortable(from, to, n);
}

void straightenPixels(const uint8_t *from, uint8_t *to, size_t n) {
#ifdef FB_HAVE_SSE2_PATHS
    if (g_vectors) return straightenSse2(from, to, n);
#endif
    straightenPortable(from, to, n);
}

void cellsTo8(const uint8_t *cells, uint8_t *out, size_t n) {
#ifdef FB_HAVE_SSE2_PATHS
    if (g_vectors) return cellsTo8Sse2(cells, out, n);
#endif
    cellsTo8Portable(cells, out, n);
}

void convertPixels(const uint8_t *from, uint8_t *to, size_t n, Alpha kind) {
    if (kind == Alpha::Premultiplied)
        premultiplyPixels(from, to, n);
    else if (kind == Alpha::Straight)
        straightenPixels(from, to, n);
    else if (from != to)
        memcpy(to, from, n * 4);
}

void convertPixels(uint16_t *px, size_t n, Alpha kind) {
    if (kind == Alpha::Premultiplied)
        premultiplyPixels(px, n);
    else if (kind == Alpha::Straight)
        straightenPixels(px, n);
}

bool useAlphaVectors(bool on) {
#ifdef FB_HAVE_SSE2_PATHS
    const bool was = g_vectors;
    g_vectors = on;
    return was;
#else
    (void)on;
    return false;
#endif
}

void convertAlpha(Picture &pic, Alpha to) {
    if (pic.channels != 4 || pic.alpha == Alpha::None || to == Alpha::None || pic.alpha == to) return;
    const size_t w = size_t(pic.width), h = size_t(pic.height);
    pic.alpha = to;
    if (pic.rows) {
        pic.rows = std::make_shared<AlphaRows>(std::move(pic.rows), to, w, pic.deepRows);
        return;
    }
    // Floats change kind in float: multiplied by alpha, or divided where
    // alpha is neither 0 nor a number (colour is left as it is there).
    if (!pic.floats.empty())
        forBands(h, w * 16, [&](size_t first, size_t end) {
            for (float *f = pic.floats.data() + first * w * 4, *stop = pic.floats.data() + end * w * 4; f < stop;
                 f += 4)
                for (int k = 0; k < 3; ++k)
                    if (to == Alpha::Premultiplied)
                        f[k] *= f[3];
                    else if (f[3] != 0 && f[3] == f[3])
                        f[k] /= f[3];
        });
    if (!pic.deep.empty()) {
        pic.pixels = Bytes();
        convertAll(pic.deep.data(), w, h, to);
    } else {
        convertAll(pic.pixels.data(), w, h, to);
    }
}

bool alphaMatches(const Picture &pic, const OutputFormat &fmt) {
    return pic.channels != 4 || pic.alpha == Alpha::None || pic.alpha == alphaFor(fmt) || fmt.associates;
}

void matchAlpha(Picture &pic, const OutputFormat &fmt) {
    if (alphaMatches(pic, fmt)) return;
    // A format of 16-bit samples alone changes kind at 16 bits: an 8-bit
    // picture is widened first, so that nothing is lost to rounding at 8.
    if (!(fmt.depths & kDepth8) && (fmt.depths & kDepth16) && !isDeep(pic)) {
        if (pic.rows) {
            pic.rows = std::make_shared<WidenedRows>(std::move(pic.rows), size_t(pic.width));
            pic.deepRows = true;
        } else {
            fillDeep(pic);
        }
    }
    convertAlpha(pic, alphaFor(fmt));
}

}  // namespace fbconv
