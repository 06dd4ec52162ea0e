// pix: 10-byte header, run-length packets per scanline, alpha in a ".m" file.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "formats.h"
#include "host.h"

#ifdef FB_HAVE_SSSE3_PATHS
#include <immintrin.h>
#endif

namespace {

constexpr size_t kMatteNameSize = 256;

int pixBits(FBstate *) { return 8; }

// Pixel words are handled two at a time; masks and values are built from
// byte patterns, so the code holds on either byte order.
constexpr unsigned char kColourBytes[8] = {0xFF, 0xFF, 0xFF, 0, 0xFF, 0xFF, 0xFF, 0};
constexpr unsigned char kMatteBytes[8] = {0, 0, 0, 0xFF, 0, 0, 0, 0xFF};

inline uint64_t word64(const unsigned char *p) {
    uint64_t v;
    memcpy(&v, p, 8);
    return v;
}
inline uint32_t word32(const unsigned char *p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// Fills `count` pixels with red, green, blue from the packet and alpha 255.
void fillColour(unsigned char *p, int count, const unsigned char *packet) {
    const unsigned char px[8] = {packet[3], packet[2], packet[1], 255,
                                 packet[3], packet[2], packet[1], 255};
    int i = 0;
#ifdef FB_HAVE_SSE2_PATHS
    const __m128i v = _mm_set1_epi32(int(word32(px)));
    for (; i + 4 <= count; i += 4) _mm_storeu_si128(reinterpret_cast<__m128i *>(p + 4 * i), v);
#endif
    for (; i + 2 <= count; i += 2) memcpy(p + 4 * i, px, 8);
    if (i < count) memcpy(p + 4 * i, px, 4);
}

// Sets byte 3 of `count` pixels and leaves bytes 0 to 2 as they were.
void fillMatte(unsigned char *p, int count, unsigned char value) {
    const uint64_t keep = ~word64(kMatteBytes);
    const unsigned char set8[8] = {0, 0, 0, value, 0, 0, 0, value};
    const uint64_t set = word64(set8);
    int i = 0;
#ifdef FB_HAVE_SSE2_PATHS
    const __m128i keep4 = _mm_set1_epi32(int(uint32_t(keep)));
    const __m128i set4 = _mm_set1_epi32(int(uint32_t(set)));
    for (; i + 4 <= count; i += 4) {
        auto *q = reinterpret_cast<__m128i *>(p + 4 * i);
        _mm_storeu_si128(q, _mm_or_si128(_mm_and_si128(_mm_loadu_si128(q), keep4), set4));
    }
#endif
    for (; i + 2 <= count; i += 2) {
        uint64_t v = (word64(p + 4 * i) & keep) | set;
        memcpy(p + 4 * i, &v, 8);
    }
    if (i < count) p[4 * i + 3] = value;
}

// ---- reading ----

#ifdef FB_HAVE_SSSE3_PATHS
// singlePixels with one byte shuffle per four pixels, eight pixels a step.
__attribute__((target("ssse3"))) const unsigned char *
singlePixelsSsse3(const unsigned char *in, const unsigned char *end, unsigned char *out, int room) {
    const __m128i countMask = _mm_set1_epi32(0xFF);
    const __m128i one = _mm_set1_epi32(1);
    const __m128i opaque = _mm_set1_epi32(int(0xFF000000u));
    // (count, blue, green, red) -> (red, green, blue, -), alpha then set.
    const __m128i order = _mm_setr_epi8(3, 2, 1, -1, 7, 6, 5, -1, 11, 10, 9, -1, 15, 14, 13, -1);
    for (; end - in >= 32 && room >= 8; in += 32, out += 32, room -= 8) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + 16));
        const __m128i ones = _mm_and_si128(_mm_cmpeq_epi32(_mm_and_si128(a, countMask), one),
                                           _mm_cmpeq_epi32(_mm_and_si128(b, countMask), one));
        if (_mm_movemask_epi8(ones) != 0xFFFF) break;
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out),
                         _mm_or_si128(_mm_shuffle_epi8(a, order), opaque));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + 16),
                         _mm_or_si128(_mm_shuffle_epi8(b, order), opaque));
    }
    return in;
}
#endif

// Takes colour packets of one pixel each from the buffer, four at a time,
// while there are four whole ones and room for them; answers the new fill.
// (Noisy pictures are almost nothing else.)
int singlePixels(FBstate *st, unsigned char *pixels, int filled, int width) {
#ifdef FB_HAVE_SSE2_PATHS
    const unsigned char *in = st->bufferPos;
    const unsigned char *end = st->bufferEnd;
#ifdef FB_HAVE_SSSE3_PATHS
    if (fbLittleEndian && fbHaveSsse3()) {
        const unsigned char *from = in;
        in = singlePixelsSsse3(in, end, pixels + 4 * filled, width - filled);
        filled += int((in - from) / 4);
    }
#endif
    const unsigned char countBytes[4] = {0xFF, 0, 0, 0}, ones[4] = {1, 0, 0, 0},
                        alpha[4] = {0, 0, 0, 0xFF};
    const __m128i countMask = _mm_set1_epi32(int(word32(countBytes)));
    const __m128i one = _mm_set1_epi32(int(word32(ones)));
    const __m128i opaque = _mm_set1_epi32(int(word32(alpha)));
    while (end - in >= 16 && width - filled >= 4) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in));
        if (_mm_movemask_epi8(_mm_cmpeq_epi32(_mm_and_si128(v, countMask), one)) != 0xFFFF) break;
        // (count, blue, green, red) -> (red, green, blue, count), then count -> 255.
        __m128i r = _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0xB1), 0xB1);
        r = _mm_or_si128(_mm_slli_epi16(r, 8), _mm_srli_epi16(r, 8));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(pixels + 4 * filled), _mm_or_si128(r, opaque));
        in += 16;
        filled += 4;
    }
    st->bufferPos = const_cast<unsigned char *>(in);
#else
    (void)st;
    (void)pixels;
    (void)width;
#endif
    return filled;
}

int pixReadScanline(FBstate *st, unsigned char *pixels) {
    FB *fb = st->fb;
    if (st->atEnd && fb->row < 0) {
        FBerrorf("FB: attempt to read past EOF on %s.\n", fb->name);
        return -1;
    }
    const int width = fb->width;
    const bool matte = fb->channels == 1;
    unsigned char *carry = st->carry;
    const int restored = st->carryCount;
    int filled = restored;
    // Pixels decoded before the input ran short last time.
    if (matte) {
        for (int i = 0; i < filled; ++i) pixels[4 * i + 3] = carry[4 * i + 3];
    } else if (filled > 0) {
        memcpy(pixels, carry, size_t(filled) * 4);
    }
    const int packetSize = matte ? 2 : 4;
    unsigned char spare[4];
    int answer = 0;
    while (filled < width) {
        if (!matte) filled = singlePixels(st, pixels, filled, width);
        if (filled == width) break;
        const unsigned char *packet;
        if (st->bufferEnd - st->bufferPos >= packetSize) {
            // Whole packets are taken straight from the buffer; the byte
            // reader is needed only where a packet straddles a refill.
            packet = st->bufferPos;
            st->bufferPos += packetSize;
        } else {
            int got = FBgetBytes(st, spare, packetSize);
            if (got == 0) {
                st->atEnd = 1;
                break;
            }
            if (got < packetSize) {
                FBerrorf("FB: read of runlength packet from %s failed.\n", fb->name);
                if (FBungetBytes(st, spare, got) != got) answer = -1;
                break;
            }
            packet = spare;
        }
        int count = packet[0];
        if (count > width - filled) count = width - filled;
        if (matte)
            fillMatte(pixels + 4 * filled, count, packet[1]);
        else
            fillColour(pixels + 4 * filled, count, packet);
        filled += count;
    }
    if (filled == width) {
        --fb->row;
        st->carryCount = 0;
        return filled;
    }
    // Only a short scanline needs its pixels kept for the next call.
    if (filled > restored)
        memcpy(carry + 4 * restored, pixels + 4 * restored, size_t(filled - restored) * 4);
    st->carryCount = filled;
    return answer < 0 ? answer : filled;
}

// ---- writing ----

int putPacket(FBstate *st, int count, const unsigned char *px, bool matte) {
    const int size = matte ? 2 : 4;
    const unsigned char packet[4] = {uint8_t(count), matte ? px[3] : px[2], px[1], px[0]};
    if (st->bufferEnd - st->bufferPos >= size) {
        // Room for the whole packet: what FBputBytes would do, without the call.
        memcpy(st->bufferPos, packet, size_t(size));
        st->bufferPos += size;
        return 1;
    }
    if (matte) {
        if (FBputBytes(st, packet, 1) != 1) return 0;
        if (FBputBytes(st, packet + 1, 1) != 1) return 0;
        return 1;
    }
    return FBputBytes(st, packet, 4) == 4;
}

// Pixels from p on, at least 1 and at most `limit`, whose bytes under the
// mask equal those of p[0].
int runLength(const unsigned char *p, int limit, const unsigned char mask8[8]) {
    const uint64_t mask = word64(mask8);
    const uint32_t mask32 = word32(mask8);
    const uint32_t first = word32(p) & mask32;
    const uint64_t both = (uint64_t(first) << 32) | first;
    int k = 1;
#ifdef FB_HAVE_SSE2_PATHS
    const __m128i vmask = _mm_set1_epi32(int(mask32));
    const __m128i want = _mm_set1_epi32(int(first));
    for (; k + 16 <= limit; k += 16) {
        const auto *q = reinterpret_cast<const __m128i *>(p + 4 * k);
        const __m128i e0 = _mm_cmpeq_epi32(_mm_and_si128(_mm_loadu_si128(q), vmask), want);
        const __m128i e1 = _mm_cmpeq_epi32(_mm_and_si128(_mm_loadu_si128(q + 1), vmask), want);
        const __m128i e2 = _mm_cmpeq_epi32(_mm_and_si128(_mm_loadu_si128(q + 2), vmask), want);
        const __m128i e3 = _mm_cmpeq_epi32(_mm_and_si128(_mm_loadu_si128(q + 3), vmask), want);
        const __m128i all = _mm_and_si128(_mm_and_si128(e0, e1), _mm_and_si128(e2, e3));
        if (_mm_movemask_epi8(all) != 0xFFFF) break;
    }
#endif
    for (; k + 4 <= limit; k += 4) {
        if (((word64(p + 4 * k) ^ both) | (word64(p + 4 * k + 8) ^ both)) & mask) break;
    }
    for (; k < limit; ++k)
        if ((word32(p + 4 * k) ^ first) & mask32) break;
    return k;
}

// Packets of one pixel for pixels unlike their next, four at a time, while
// `room` holds four packets; answers where the packets end.
unsigned char *singlePackets(unsigned char *o, const unsigned char *pixels, int *done, int width,
                             long *room) {
#ifdef FB_HAVE_SSE2_PATHS
    const unsigned char countBytes[4] = {0xFF, 0, 0, 0}, ones[4] = {1, 0, 0, 0};
    const __m128i colour = _mm_set1_epi32(int(word32(kColourBytes)));
    const __m128i count = _mm_set1_epi32(int(word32(countBytes)));
    const __m128i one = _mm_set1_epi32(int(word32(ones)));
    int i = *done;
    long left = *room;
    while (left >= 4 && width - i >= 5) {
        const auto *p = reinterpret_cast<const __m128i *>(pixels + 4 * i);
        const __m128i v = _mm_loadu_si128(p);
        const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i *>(pixels + 4 * i + 4));
        const __m128i same = _mm_cmpeq_epi32(_mm_and_si128(v, colour), _mm_and_si128(next, colour));
        if (_mm_movemask_epi8(same) != 0) break;
        // (red, green, blue, alpha) -> (alpha, blue, green, red), then alpha -> 1.
        __m128i r = _mm_shufflehi_epi16(_mm_shufflelo_epi16(v, 0xB1), 0xB1);
        r = _mm_or_si128(_mm_slli_epi16(r, 8), _mm_srli_epi16(r, 8));
        r = _mm_or_si128(_mm_andnot_si128(count, r), one);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(o), r);
        o += 16;
        i += 4;
        left -= 4;
    }
    *done = i;
    *room = left;
#else
    (void)pixels;
    (void)done;
    (void)width;
    (void)room;
#endif
    return o;
}

int pixWriteScanline(FBstate *st, unsigned char *pixels) {
    FB *fb = st->fb;
    const int width = fb->width;
    const bool matte = fb->channels == 1;
    const unsigned char *mask = matte ? kMatteBytes : kColourBytes;
    const uint32_t mask32 = word32(mask);
    const long size = matte ? 2 : 4;
    int done = 0;
    while (done < width) {
        // Packets that fit whole go straight into the buffer; the one that
        // meets a full buffer goes through putPacket, which writes it out.
        unsigned char *o = st->bufferPos;
        long room = (st->bufferEnd - o) / size;
        if (room == 0) {
            const unsigned char *run = pixels + 4 * done;
            const int left = width - done;
            const int count = runLength(run, left < 255 ? left : 255, mask);
            if (!putPacket(st, count, run, matte)) return done;
            done += count;
            continue;
        }
        for (; room > 0 && done < width; --room) {
            if (!matte && room >= 4 && width - done >= 5) {
                o = singlePackets(o, pixels, &done, width, &room);
                if (room == 0) break;
            }
            const unsigned char *run = pixels + 4 * done;
            const int left = width - done;
            // A pixel unlike the next is a packet of one.
            const int count = left == 1 || ((word32(run) ^ word32(run + 4)) & mask32)
                                  ? 1
                                  : runLength(run, left < 255 ? left : 255, mask);
            o[0] = uint8_t(count);
            if (matte) {
                o[1] = run[3];
            } else {
                o[1] = run[2];
                o[2] = run[1];
                o[3] = run[0];
            }
            o += size;
            done += count;
        }
        st->bufferPos = o;
    }
    --fb->row;
    // A row whose alpha did not reach the matte is not written.
    if (!matte && st->companion && FBwrite(st->companion, pixels) != width) return 0;
    return width;
}

// "dir.v2/pic.pix" -> "dir.v2/pic.m"; false when it does not fit.
bool matteName(const char *name, char out[kMatteNameSize]) {
    const char *base = strrchr(name, '/');
    base = base ? base + 1 : name;
    const char *dot = strrchr(base, '.');
    size_t stem = dot ? size_t(dot - name) : strlen(name);
    if (stem + 3 > kMatteNameSize) return false;
    memcpy(out, name, stem);
    memcpy(out + stem, ".m", 3);
    return true;
}

void openMatte(FBstate *st) {
    FB *fb = st->fb;
    if (fb->name) {
        char *converted = convertFilename(fb->name, 1);
        if (converted) {
            free(fb->name);
            fb->name = converted;
        }
    }
    char name[kMatteNameSize];
    if (!fb->name || !matteName(fb->name, name)) {
        FBerrorf("FBopen: matte file name for \"%s\" is too long", fb->name ? fb->name : "");
        st->companion = nullptr;
    } else {
        st->companion = FBopen(name, fb->mode | 4, FB_TYPE_PIX, int(fb->width), int(fb->height), 1);
    }
    // The picture is open, but without its alpha none of it can be written.
    if (!st->companion) FBwriteFailed(st);
}

// True when the matte of a picture with alpha would be the picture's own
// file (a picture named "pic.m"): opening it would empty the picture.
bool matteIsPicture(const FBstate *st) {
    const FB *fb = st->fb;
    char *converted = convertFilename(fb->name, 1);
    const char *from = converted ? converted : fb->name;
    char name[kMatteNameSize];
    bool same = false;
    if (matteName(from, name)) {
        same = strcmp(name, fb->name) == 0 || strcmp(name, from) == 0;
        const int fd = st->fd >= 0 ? st->fd : strcmp(fb->name, "stdout") == 0 ? 1 : -1;
        struct stat matte, picture;
        if (!same && stat(name, &matte) == 0 &&
            (fd >= 0 ? fstat(fd, &picture) : stat(fb->name, &picture)) == 0)
            same = matte.st_dev == picture.st_dev && matte.st_ino == picture.st_ino;
    }
    free(converted);
    return same;
}

int pixWriteHeader(FBstate *st) {
    FB *fb = st->fb;
    if (fb->mode & 1) return 0;
    fb->type = FB_TYPE_PIX;
    if (fb->channels > 3) {
        fb->channels = 3;
        openMatte(st);
    } else if (fb->channels == 2) {
        fb->channels = 3;
    }
    FBsetWriter(st, pixWriteScanline);
    fb->row = int16_t(fb->height - 1);
    unsigned char h[10];
    fbPutBe16(h, uint16_t(fb->width));
    fbPutBe16(h + 2, uint16_t(fb->height));
    fbPutBe16(h + 4, 0);
    fbPutBe16(h + 6, uint16_t(fb->height - 1));
    fbPutBe16(h + 8, uint16_t(fb->channels * 8));
    return FBputBytes(st, h, 10) == 10;
}

}  // namespace

int pixClose(FBstate *st) {
    int ok = FBflush(st) >= 0;
    if (st->ownsFd && st->fd >= 0) {
        if (close(st->fd) != 0 && ok) {
            FBerrorf("FB: write error on \"%s\": %s", st->fb->name, FBstrerror(errno));
            ok = false;
        }
    }
    st->ownsFd = 0;
    st->fd = -1;
    return ok ? 1 : 0;
}

FBbound pixDecompressedBound(const FBspooled &data) {
    // No packet of either kind takes more than 2 bytes per sample; the
    // readers stop at the picture's last packet.
    const uint64_t w = fbBe16(data.head), ht = fbBe16(data.head + 2);
    return fbFinalBound(10 + 8 * w * ht + 64, true);
}

namespace {

int pixOpenRead(FBstate *st, const FBheaderWords &h) {
    FB *fb = st->fb;
    FBinitBuffer(st, false);
    fb->channels = h.w[4] == 8 ? 1 : 3;
    st->facts = fb->channels == 1 ? fbFacts(FB_CELLS_MATTE, 1, -1, FB_ALPHA_NONE, 8, 8)
                                  : fbFacts(FB_CELLS_RGB, 3, -1, FB_ALPHA_NONE, 8, 24);
    fb->width = h.w[0];
    fb->height = h.w[1];
    fb->row = int16_t(fb->height - 1);
    fb->type = FB_TYPE_PIX;
    st->carry = static_cast<unsigned char *>(FBalloc(size_t(fb->width) * 4, "FBopen"));
    memset(st->carry, 0, size_t(fb->width) * 4);
    st->carryCount = 0;
    FBsetReader(st, pixReadScanline);
    st->bitsPerChannel = pixBits;
    st->closeImage = pixClose;
    return 1;
}

int pixOpenWrite(FBstate *st) {
    FB *fb = st->fb;
    if (fb->channels > 3 && matteIsPicture(st)) {
        FBerrorf("FBopen: (%s) the matte file of this picture would be the picture itself.",
                 fb->name);
        return 0;
    }
    FBinitBuffer(st, true);
    if (st->fd < 0) {
        if (strcmp(fb->name, "stdout") == 0) {
            st->fd = 1;
        } else {
            st->fd = fbOpen(fb->name, O_WRONLY | O_CREAT | O_TRUNC, 0666);
            if (st->fd < 0) {
                FBerrorf("FB: Can't open frame \"%s\" for writing. %s", fb->name,
                         FBstrerror(errno));
                return 0;
            }
            st->ownsFd = 1;
        }
    }
    st->bitsPerChannel = pixBits;
    st->writeHeader = pixWriteHeader;
    st->closeImage = pixClose;
    fb->type = FB_TYPE_PIX;
    fb->width = fb->height = fb->row = -1;
    return 1;
}

bool pixMagic(const unsigned char *h) {
    const FBheaderWords w = fbHeaderWords(h);
    return w.w[0] > 0 && w.w[1] > 0 && (w.w[4] == 8 || w.w[4] == 24);
}

int pixRead(FBstate *st, const unsigned char *h) { return pixOpenRead(st, fbHeaderWords(h)); }

// Also what any type code without a writer of its own gets.
int pixWrite(FBstate *st, int, const FBwriteSize &) { return pixOpenWrite(st); }

constexpr FBwriter kWriters[] = {{"pix", FB_TYPE_PIX, 0}};

}  // namespace

const FBformat fbFormatPix = {
    "pix", ".pix", pixMagic, pixRead, pixWrite, FB_FORMAT_STREAMS, kWriters, pixDecompressedBound};
