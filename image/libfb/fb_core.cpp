// The registry, the error text, allocation, the whole-image adapter and the
// entry points that move pixels.
#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "fb_internal.h"
#include "formats.h"
#include "host.h"

namespace {
// Each thread has its own last failure: FBgetError() answers the caller's.
thread_local char g_errorText[256];
thread_local unsigned long g_errorSerial;

// Slots are claimed and given back under the lock; a handle's own slot is
// read by the one thread that uses the handle.
std::mutex g_registryLock;
FBstate *g_registry[FB_REGISTRY_SIZE];
}  // namespace

extern "C" {
FB_API float Rr_gamma_value = 1.0f;
FB_API int Rr_gamma_correction_on = 0;

FB_API void FBerror(const char *text) noexcept {
    if (!text) text = "";
    // Copy through a bounded loop: the text may be the error buffer itself.
    size_t n = strnlen(text, sizeof g_errorText - 1);
    memmove(g_errorText, text, n);
    g_errorText[n] = '\0';
    ++g_errorSerial;
}

FB_API char *FBgetError(void) noexcept { return g_errorText; }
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

unsigned long FBerrorSerial() { return g_errorSerial; }

void FBwriteFailed(FBstate *st) {
    if (st->writeFailed) return;
    st->writeFailed = true;
    memcpy(st->failText, g_errorText, sizeof st->failText);
}

FBstate *FBlookup(FB *fb) {
    if (!fb) return nullptr;
    FBstate *st;
    {
        std::lock_guard<std::mutex> guard(g_registryLock);
        st = g_registry[fb->slot];
    }
    if (!st) FBerror("FBlookup: Invalid FB structure.");
    return st;
}

int FBclaimSlot(FBstate *st) {
    std::lock_guard<std::mutex> guard(g_registryLock);
    for (int slot = 0; slot < FB_REGISTRY_SIZE; ++slot) {
        if (!g_registry[slot]) {
            g_registry[slot] = st;
            return slot;
        }
    }
    return -1;
}

void FBreleaseSlot(int slot) {
    std::lock_guard<std::mutex> guard(g_registryLock);
    g_registry[slot] = nullptr;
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

namespace {

// What a write slot answers when everything reached the file: one scanline
// in mode 6, else the whole picture (in cells for two-cell pixels).
long fullAnswer(const FBstate *st) {
    const FB *fb = st->fb;
    if (fb->mode == FB_WRITE_SCANLINE) return fb->width;
    const long cells = st->cellsPerPixel > 1 ? st->cellsPerPixel : 1;
    return long(fb->width) * fb->height * cells;
}

void keepText(FBstate *st) { memcpy(st->failText, g_errorText, sizeof st->failText); }

bool pictureComplete(const FBstate *st) {
    const FB *fb = st->fb;
    return st->writesDone >= (fb->mode == FB_WRITE_SCANLINE ? fb->height : 1);
}

// The write slot, with a short answer made sticky: the module answers short
// after a failure, and nothing may be added to a file that lost bytes.  A
// scanline refused after the last one loses nothing and stays the caller's
// mistake alone.
int writeChecked(FBstate *st, unsigned char *pixels) {
    if (st->writeFailed) {
        FBerror(st->failText);
        return 0;
    }
    const bool complete = pictureComplete(st);
    const unsigned long serial = g_errorSerial;
    const int n = st->writeScanline(st, pixels);
    if (n >= fullAnswer(st)) {
        if (st->writesDone < INT_MAX) ++st->writesDone;
    } else if (!complete) {
        if (g_errorSerial == serial) FBerrorf("FB: write error on \"%s\"", st->fb->name);
        FBwriteFailed(st);
    }
    return n;
}

// Brings the buffered bytes of st to its file; false, sticky, when they
// did not all arrive.
bool flushed(FBstate *st) {
    if (st->writeFailed) return false;
    if (!st->buffer || FBflush(st) >= 0) return true;
    FBwriteFailed(st);
    return false;
}

}  // namespace

extern "C" {

FB_API int FBread(FB *fb, void *pixels) noexcept {
    FBstate *st = FBlookup(fb);
    if (!st || !st->readScanline) return 0;
    return st->readScanline(st, static_cast<unsigned char *>(pixels));
}

FB_API int FBwrite(FB *fb, void *pixels) noexcept {
    FBstate *st = FBlookup(fb);
    if (!st || !st->writeScanline) return 0;
    return writeChecked(st, static_cast<unsigned char *>(pixels));
}

namespace {
// A band's rows are as wide as the scanlines the slot moves: two cells a
// pixel after FBread16_set, and for two-cell writers.
size_t scanlineBytes(FBstate *st) {
    size_t cells = 1;
    if (st->fb->mode & 2) {
        cells = st->rowCells > 1 ? 2 : 1;
    } else {
        FBimageInfo facts = st->facts;
        if (st->describe) st->describe(st, &facts);
        cells = facts.readBits > 8 ? 2 : 1;
    }
    return size_t(st->fb->width) * 4 * cells;
}
}  // namespace

FB_API int FBreadRows(FB *fb, void *pixels, int count) noexcept {
    FBstate *st = FBlookup(fb);
    if (!st || !st->readScanline || fb->mode != FB_READ_SCANLINE || count < 0) return 0;
    auto *at = static_cast<unsigned char *>(pixels);
    if (st->readRows) return st->readRows(st, at, count);
    const size_t step = scanlineBytes(st);
    for (int done = 0; done < count; ++done, at += step) {
        const int n = st->readScanline(st, at);
        if (n != fb->width) return n < 0 && done == 0 ? -1 : done;
    }
    return count;
}

FB_API int FBwriteRows(FB *fb, void *pixels, int count) noexcept {
    FBstate *st = FBlookup(fb);
    if (!st || !st->writeScanline || fb->mode != FB_WRITE_SCANLINE || count < 0) return 0;
    auto *at = static_cast<unsigned char *>(pixels);
    if (st->writeRows && count > 0) {
        // What writeChecked does for each row, for the band at once: the
        // module's rows set no text but the failing one's.
        if (st->writeFailed) {
            FBerror(st->failText);
            return 0;
        }
        const unsigned long serial = g_errorSerial;
        const int done = st->writeRows(st, at, count);
        st->writesDone = done > INT_MAX - st->writesDone ? INT_MAX : st->writesDone + done;
        if (done < count && !pictureComplete(st)) {
            if (g_errorSerial == serial) FBerrorf("FB: write error on \"%s\"", st->fb->name);
            FBwriteFailed(st);
        }
        return done;
    }
    const size_t step = scanlineBytes(st);
    for (int done = 0; done < count; ++done, at += step)
        if (writeChecked(st, at) < fullAnswer(st)) return done;
    return count;
}

FB_API int FBwriteTopFirst(FB *fb) noexcept {
    FBstate *st = FBlookup(fb);
    if (!st || !st->writeScanline || fb->mode != FB_WRITE_SCANLINE) return 0;
    const FBwriter *writer = fbFindWriter(fb->type, nullptr);
    if (!writer || !(writer->flags & FB_WRITER_BOTTOM_FIRST)) return 1;
    // Rows already in place stay where the bottom-first order put them.
    if (!st->topFirst || st->writesDone > 0 || st->writeFailed) return 0;
    return st->topFirst(st);
}

FB_API int FBwrite_and_flush(FB *fb, void *pixels) noexcept {
    FBstate *st = FBlookup(fb);
    if (!st || !st->writeScanline) {
        FBerror("Error in writing");
        return 0;
    }
    if (st->writeFailed) {
        FBerror(st->failText);
        return 0;
    }
    const int result = writeChecked(st, static_cast<unsigned char *>(pixels));
    if (result < fullAnswer(st)) {
        if (result == 0) {
            FBerror("Error in writing");
            // The text this call leaves is the one later calls give back.
            if (st->writeFailed) keepText(st);
        }
        return result;
    }
    // The matte first, so that a follower finds the alpha of every colour row.
    FBstate *matte = nullptr;
    if (st->companion) {
        std::lock_guard<std::mutex> guard(g_registryLock);
        matte = g_registry[st->companion->slot];
    }
    if ((matte && !flushed(matte)) || !flushed(st)) {
        FBerror("Error in flushing the output");
        if (matte && matte->writeFailed) keepText(matte);
        FBwriteFailed(st);
        keepText(st);
        return 0;
    }
    return result;
}

FB_API int FBget_BitsPerChannel(FB *fb) noexcept {
    FBstate *st = FBlookup(fb);
    if (!st || !st->bitsPerChannel) return 0;
    return st->bitsPerChannel(st);
}

FB_API int FBgetImageInfo(FB *fb, FBimageInfo *info) noexcept {
    if (!info) {
        FBerror("FBgetImageInfo: no record to fill.");
        return 0;
    }
    FBstate *st = FBlookup(fb);
    if (!st) return 0;
    if ((fb->mode & 2) || !st->readScanline) {
        FBerrorf("FBgetImageInfo: (%s) not open for reading.", fb->name);
        return 0;
    }
    // A caller built against a shorter record gets the fields it knows.
    if (info->size < int32_t(2 * sizeof(int32_t))) {
        FBerrorf("FBgetImageInfo: record size %d is too small.", int(info->size));
        return 0;
    }
    FBimageInfo facts = st->facts;
    if (st->describe) st->describe(st, &facts);
    const size_t n = std::min(size_t(info->size), sizeof facts);
    const size_t skip = sizeof facts.size;
    memcpy(reinterpret_cast<unsigned char *>(info) + skip,
           reinterpret_cast<const unsigned char *>(&facts) + skip, (n - skip) / 4 * 4);
    return 1;
}

FB_API int FBread16_set(FB *fb, int on) noexcept {
    FBstate *st = FBlookup(fb);
    if (!st || (fb->mode & 2) || !st->readScanline || !st->read16) return 0;
    return st->read16(st, on);
}

FB_API void FBgetStats(FB *fb, int *width, int *height, int *channels) noexcept {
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
