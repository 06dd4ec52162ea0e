// The exported packet coder and decoder over the four sample width pairs.
#include "img_rle.h"
#include "imglib_internal.h"

namespace {

// The exported decoder has no lengths: the packets decide everything.
template <class S, class D> void expandUnbounded(const S *in, D *out) {
    // Takes one packet per turn; bytes 0x82 5 6 3 9 0 come out as 5 6 9 9 9.
    for (;;) {
        // A 16-bit header counts by its low byte alone: 0x0183 reads as 0x83, three literal words.
        const unsigned h = unsigned(*in++) & 0xFF;
        unsigned n = h & 0x7F;
        if (n == 0) return;
        if (h & 0x80) {
            while (n--) *out++ = D(*in++);
        } else {
            // Narrowing keeps a word's low byte, as in the literal branch; expandBounded keeps the
            // high byte, so the two decoders differ for 16-bit packets into bytes.
            const D v = D(*in++);
            while (n--) *out++ = v;
        }
    }
}

}  // namespace

extern "C" {

// Answers words of destWidth, not bytes. Samples 1 2 3 3 3 become 0x82 1 2 3 3 0, so dest can need
// more room than the source.
IMG_API int img_rle_compact(const void *source, int sourceWidth, void *dest, int destWidth,
                            int count) noexcept {
    // A negative count packs as an empty row: just the end word, answer 1.
    const size_t n = count > 0 ? size_t(count) : 0;
    auto *b8 = static_cast<uint8_t *>(dest);
    auto *b16 = static_cast<uint16_t *>(dest);
    const auto *s8 = static_cast<const uint8_t *>(source);
    const auto *s16 = static_cast<const uint16_t *>(source);
    if (sourceWidth == 1 && destWidth == 1) return int(imgrle::compact(s8, n, b8));
    if (sourceWidth == 1 && destWidth == 2) return int(imgrle::compact(s8, n, b16));
    if (sourceWidth == 2 && destWidth == 1) return int(imgrle::compact(s16, n, b8));
    if (sourceWidth == 2 && destWidth == 2) return int(imgrle::compact(s16, n, b16));
    img_seterror("rle_compact: bad bpp: %d %d", sourceWidth, destWidth);
    // No successful call answers 0, since the end word is counted.
    return 0;
}

IMG_API void img_rle_expand(const void *packed, int packedWidth, void *dest,
                            int destWidth) noexcept {
    const auto *p8 = static_cast<const uint8_t *>(packed);
    const auto *p16 = static_cast<const uint16_t *>(packed);
    auto *d8 = static_cast<uint8_t *>(dest);
    auto *d16 = static_cast<uint16_t *>(dest);
    if (packedWidth == 1 && destWidth == 1) return expandUnbounded(p8, d8);
    if (packedWidth == 1 && destWidth == 2) return expandUnbounded(p8, d16);
    if (packedWidth == 2 && destWidth == 1) return expandUnbounded(p16, d8);
    if (packedWidth == 2 && destWidth == 2) return expandUnbounded(p16, d16);
    // The error text is the sole sign of failure here; dest stays untouched.
    img_seterror("rle_expand: bad bpp: %d %d", packedWidth, destWidth);
}

}  // extern "C"
