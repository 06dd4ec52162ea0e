// The private per-open record and the helpers every format module shares.
#ifndef FB_INTERNAL_H
#define FB_INTERNAL_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sys/types.h>

#include "fb.h"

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

struct SgiImage;
struct FBstate;

using FBscanFn = int (*)(FBstate *st, unsigned char *pixels);

constexpr int FB_REGISTRY_SIZE = 256;
constexpr size_t FB_BUFSIZE = 10240;
// A refill leaves this much room behind the data for FBungetBytes.
constexpr size_t FB_UNGET_ROOM = 64;
constexpr int FB_MAX_DIM = 32767;

struct FBstate {
    int fd;                  // -1 when there is none
    int16_t ownsFd;          // 1 when the library opened fd and must close it
    FB *fb;                  // the owning handle
    FB *companion;           // opened and closed with this one (pix matte)
    SgiImage *sgiImage;      // SGI module
    void *tiffInfo;          // TIFF module's record
    uint8_t atEnd;           // input ended or a scanline read failed
    unsigned char *buffer;   // FB_BUFSIZE bytes of buffered I/O; freed by FBclose
    unsigned char *bufferPos;
    unsigned char *bufferEnd;
    FBscanFn readScanline;                 // null in writers
    int (*bitsPerChannel)(FBstate *st);    // may be null (BMP)
    FBscanFn writeScanline;                // null in readers
    int (*writeHeader)(FBstate *st);       // called once after a write-open
    int (*closeImage)(FBstate *st);        // never null after a successful open
    char *tempName;          // decompressed temporary file, deleted at close
    FILE *pipe;              // stream from the decompressor
    unsigned char *carry;    // pix reader: pixels of an unfinished scanline
    int carryCount;
    void *moduleData;        // RLA header record, libtiff handle
    void *bmpInfo;           // BMP module's record

    // Beyond the shared layout: what the whole-image adapter and the
    // decompressor need.
    FBscanFn scanline;       // per-scanline function behind FBwholeImageSlot
    int cellsPerPixel;       // 4-byte cells per pixel in whole-image mode (TIFF 16-bit: 2)
    pid_t pipePid;           // decompressor process of `pipe`
    // Set once bytes of this image (or of its companion) failed to reach the
    // file: later writes and the close fail with the first failure's text.
    bool writeFailed;
    char failText[256];
    int writesDone;          // complete write answers; the picture is whole after
                             // `height` scanlines or one whole-picture write
    unsigned char *cellRow;  // a 16-bit caller's row narrowed for an 8-bit writer
};

// Registry lookup; sets "FBlookup: Invalid FB structure." for an empty slot.
FBstate *FBlookup(FB *fb);
// Takes a free slot for st (-1: none left) and gives it back; any thread.
int FBclaimSlot(FBstate *st);
void FBreleaseSlot(int slot);

// Makes the current error text the first write failure of st (once); every
// later write and the close then answer 0 with that text.
void FBwriteFailed(FBstate *st);
// Grows by one with every error text this thread sets: tells whether a call
// said why it failed.
unsigned long FBerrorSerial();

// malloc that never returns null: reports and exits(1) instead.
void *FBalloc(size_t size, const char *caller);

// printf-style setter of the calling thread's error text (cut to 255 chars).
void FBerrorf(const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// The system's text for an errno value, as the messages want it.
const char *FBstrerror(int err);

// Whole-image adapter: fills rows from the last row of the buffer down.
int FBwholeImage(FBstate *st, unsigned char *pixels, FBscanFn perScanline);
// Slot form of the adapter: calls st->scanline; install with st->scanline set.
int FBwholeImageSlot(FBstate *st, unsigned char *pixels);
// Fill readScanline (writeScanline) with fn in mode 5 (6), else with the
// whole-image adapter over fn.
void FBsetReader(FBstate *st, FBscanFn fn);
void FBsetWriter(FBstate *st, FBscanFn fn);

// Buffered byte I/O over st->buffer.
int FBputBytes(FBstate *st, const unsigned char *bytes, int count);
int FBflush(FBstate *st);
int FBgetBytes(FBstate *st, unsigned char *dest, int count);
int FBungetBytes(FBstate *st, const unsigned char *bytes, int count);
void FBreverse4(void *word);
// Allocates st->buffer and sets it up for reading (false) or writing (true).
void FBinitBuffer(FBstate *st, bool writing);

// Big- and little-endian field readers and writers.
inline uint16_t fbBe16(const unsigned char *p) { return uint16_t((p[0] << 8) | p[1]); }
inline uint32_t fbBe32(const unsigned char *p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline uint16_t fbLe16(const unsigned char *p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t fbLe32(const unsigned char *p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline void fbPutBe16(unsigned char *p, uint16_t v) { p[0] = uint8_t(v >> 8); p[1] = uint8_t(v); }
inline void fbPutBe32(unsigned char *p, uint32_t v) {
    p[0] = uint8_t(v >> 24); p[1] = uint8_t(v >> 16); p[2] = uint8_t(v >> 8); p[3] = uint8_t(v);
}
inline void fbPutLe16(unsigned char *p, uint16_t v) { p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); }
inline void fbPutLe32(unsigned char *p, uint32_t v) {
    p[0] = uint8_t(v); p[1] = uint8_t(v >> 8); p[2] = uint8_t(v >> 16); p[3] = uint8_t(v >> 24);
}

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

// read(2)/write(2) that retry on EINTR and short transfers; answer the count
// moved, or -1 with errno set when nothing could be moved.
ssize_t fbReadFull(int fd, void *buf, size_t count);
ssize_t fbWriteFull(int fd, const void *buf, size_t count);

// A write-open's output: the caller's descriptor, or the file named by the
// handle, created and owned; "stdout" is refused as a pipe the format cannot
// seek ("FBopen: (%s) Can't write <format> format into a pipe.").
bool fbCreateOutput(FBstate *st, const char *format);

// pread(2)/pwrite(2) at `at`, the same way; a pwrite that moves nothing
// fails with EIO.
ssize_t fbPreadFull(int fd, void *buf, size_t count, off_t at);
ssize_t fbPwriteFull(int fd, const void *buf, size_t count, off_t at);

// Pixel shuffles that load whole words pick their masks by byte order.
constexpr bool fbLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

#ifdef FB_HAVE_SSSE3_PATHS
// Byte shuffles want SSSE3, which the baseline x86-64 target lacks; the
// processor is asked once.  Tests turn the paths off (false) to compare them
// with the ones beside them, and back on (true: the processor's answer).
bool fbHaveSsse3();
void fbUseSsse3(bool on);
#endif

// RGBA pixels from four byte planes, or from three with alpha 255 when a is null.
void fbInterleave(unsigned char *out, const uint8_t *r, const uint8_t *g, const uint8_t *b,
                  const uint8_t *a, size_t n);
// The four byte planes of n RGBA pixels (a 4 x 4 byte transpose per 16
// pixels), and the smallest and largest byte of each.
void fbDeinterleave(uint8_t *const out[4], const unsigned char *px, size_t n, unsigned lo[4],
                    unsigned hi[4]);
// The same without the vector steps, for comparing the two.
void fbInterleavePortable(unsigned char *out, const uint8_t *r, const uint8_t *g, const uint8_t *b,
                          const uint8_t *a, size_t n);
void fbDeinterleavePortable(uint8_t *const out[4], const unsigned char *px, size_t n, unsigned lo[4],
                            unsigned hi[4]);

// open(2) with O_CLOEXEC always added.
int fbOpen(const char *path, int flags, int perm = 0);

#endif  // FB_INTERNAL_H
