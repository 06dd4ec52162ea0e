// The registry, the error text, allocation, the whole-image adapter and the
// entry points that move pixels.
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "fb_internal.h"
#include "host.h"

namespace {
char g_errorText[256];
}  // namespace

FBstate *g_registry[FB_REGISTRY_SIZE];

extern "C" {
FB_API float Rr_gamma_value = 1.0f;
FB_API int Rr_gamma_correction_on = 0;

FB_API void FBerror(const char *text) {
    if (!text) text = "";
    // Copy through a bounded loop: the text may be the error buffer itself.
    size_t n = strnlen(text, sizeof g_errorText - 1);
    memmove(g_errorText, text, n);
    g_errorText[n] = '\0';
}

FB_API char *FBgetError(void) { return g_errorText; }
}  // extern "C"

void FBerrorf(const char *format, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    FBerror(text);
}

const char *FBstrerror(int err) {
    const char *s = strerror(err);
    return s ? s : "";
}

FBstate *FBlookup(FB *fb) {
    if (!fb) return nullptr;
    FBstate *st = g_registry[fb->slot];
    if (!st) FBerror("FBlookup: Invalid FB structure.");
    return st;
}

void *FBalloc(size_t size, const char *caller) {
    void *p = malloc(size ? size : 1);
    if (!p) {
        rptError("%s (FATAL): %s: Can't allocate %d bytes\n", APP_getProgramName(), caller,
                 int(size));
        exit(1);
    }
    return p;
}

int FBwholeImage(FBstate *st, unsigned char *pixels, FBscanFn perScanline) {
    FB *fb = st->fb;
    if (fb->width <= 0 || fb->height <= 0) return 0;
    const ptrdiff_t cells = st->cellsPerPixel > 1 ? st->cellsPerPixel : 1;
    const ptrdiff_t width = fb->width;
    const ptrdiff_t rowBytes = width * cells * 4;
    unsigned char *last = pixels + (fb->height - 1) * rowBytes;
    // Rows go from the last row of the buffer down, as the bottom row is row 0.
    // A short or negative answer ends the transfer and counts into the total.
    long total = 0;
    for (unsigned char *p = last;; p -= rowBytes) {
        int n = perScanline(st, p);
        total += n;
        if (n != width || p == pixels) break;
    }
    return int(total);
}

int FBwholeImageSlot(FBstate *st, unsigned char *pixels) {
    return FBwholeImage(st, pixels, st->scanline);
}

void FBsetReader(FBstate *st, FBscanFn fn) {
    st->scanline = fn;
    st->readScanline = st->fb->mode == FB_READ_SCANLINE ? fn : FBwholeImageSlot;
}

void FBsetWriter(FBstate *st, FBscanFn fn) {
    st->scanline = fn;
    st->writeScanline = st->fb->mode == FB_WRITE_SCANLINE ? fn : FBwholeImageSlot;
}

extern "C" {

FB_API int FBread(FB *fb, void *pixels) {
    FBstate *st = FBlookup(fb);
    if (!st || !st->readScanline) return 0;
    return st->readScanline(st, static_cast<unsigned char *>(pixels));
}

FB_API int FBwrite(FB *fb, void *pixels) {
    FBstate *st = FBlookup(fb);
    if (!st || !st->writeScanline) return 0;
    return st->writeScanline(st, static_cast<unsigned char *>(pixels));
}

FB_API int FBwrite_and_flush(FB *fb, void *pixels) {
    FBstate *st = FBlookup(fb);
    int result = 0;
    if (st && st->writeScanline) result = st->writeScanline(st, static_cast<unsigned char *>(pixels));
    if (result == 0) {
        FBerror("Error in writing");
        return 0;
    }
    if (st->buffer && FBflush(st) < 0) FBerror("Error in flushing the output");
    return result;
}

FB_API int FBget_BitsPerChannel(FB *fb) {
    FBstate *st = FBlookup(fb);
    if (!st || !st->bitsPerChannel) return 0;
    return st->bitsPerChannel(st);
}

FB_API void FBgetStats(FB *fb, int *width, int *height, int *channels) {
    int w = 0, h = 0, c = 0;
    if (fb) {
        w = fb->width;
        h = fb->height;
        c = fb->channels;
    }
    if (width) *width = w;
    if (height) *height = h;
    if (channels) *channels = c;
}

}  // extern "C"
