// The private per-open record, the registry and the error text.
#ifndef FB_STATE_H
#define FB_STATE_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <sys/types.h>

#include "fb.h"

struct FBstate;

using FBscanFn = int (*)(FBstate *st, unsigned char *pixels);
// Moves `count` scanlines (modes 5 and 6) and answers as that many
// readScanline or writeScanline calls would, one after another, answer
// together: the rows moved, fewer where the next one failed as that call
// fails (its text set, its state left), -1 where the first read answers -1.
using FBrowsFn = int (*)(FBstate *st, unsigned char *pixels, int count);

constexpr int FB_REGISTRY_SIZE = 256;
constexpr size_t FB_BUFSIZE = 10240;
// A refill leaves this much room behind the data for FBungetBytes.
constexpr size_t FB_UNGET_ROOM = 64;
constexpr int FB_MAX_DIM = 32767;

struct FBstate {
    int fd;                 // -1 when there is none
    int16_t ownsFd;         // 1 when the library opened fd and must close it
    FB *fb;                 // the owning handle
    FB *companion;          // opened and closed with this one (pix matte)
    void *module;           // the format module's own record: its open fills it,
                            // its closeImage frees it
    uint8_t atEnd;          // input ended or a scanline read failed
    unsigned char *buffer;  // FB_BUFSIZE bytes of buffered I/O; freed by FBclose
    unsigned char *bufferPos;
    unsigned char *bufferEnd;
    FBscanFn readScanline;               // null in writers
    int (*bitsPerChannel)(FBstate *st);  // may be null (BMP)
    FBscanFn writeScanline;              // null in readers
    int (*writeHeader)(FBstate *st);     // called once after a write-open
    int (*closeImage)(FBstate *st);      // never null after a successful open
    char *tempName;                      // decompressed temporary file, deleted at close
    FILE *pipe;                          // stream from the decompressor
    unsigned char *carry;                // pix reader: pixels of an unfinished scanline
    int carryCount;
    FBscanFn scanline;  // per-scanline function behind FBwholeImageSlot
    int cellsPerPixel;  // 4-byte cells per pixel in whole-image mode (TIFF 16-bit: 2)
    pid_t pipePid;      // decompressor process of `pipe`
    // Set once bytes of this image (or of its companion) failed to reach the
    // file: later writes and the close fail with the first failure's text.
    bool writeFailed;
    char failText[256];
    int writesDone;          // complete write answers; the picture is whole after
                             // `height` scanlines or one whole-picture write
    unsigned char *cellRow;  // a 16-bit caller's row narrowed for an 8-bit writer
    // Readers: what FBgetImageInfo reports, filled by the read-open; a
    // module whose facts change after the open (16-bit reads, facts learnt
    // at the first read) brings a copy up to date in `describe`.
    FBimageInfo facts;
    void (*describe)(FBstate *st, FBimageInfo *facts);  // may be null
    int (*read16)(FBstate *st, int on);                 // null: 8 bits only
    // Bands of scanlines in one call; null: the core loops over the slot.
    FBrowsFn readRows;
    FBrowsFn writeRows;
    int rowCells;  // writers: 4-byte cells a pixel of the caller's rows (2 or 1)
    // Writers that take the bottom scanline first: turns them to the top
    // first before any row is written (FBwriteTopFirst); null: they cannot.
    int (*topFirst)(FBstate *st);
};

// The facts of a read image as most formats have them: 8 bits delivered,
// no 16-bit reads, top-left rows, no colour map.
inline FBimageInfo fbFacts(int cells, int samples, int alphaSample, int alpha, int fileBits,
                           int pixelBits) {
    FBimageInfo f{};
    f.size = int32_t(sizeof f);
    f.cells = cells;
    f.samples = samples;
    f.alphaSample = alphaSample;
    f.alpha = alpha;
    f.fileBits = fileBits;
    f.pixelBits = pixelBits;
    f.readBits = 8;
    f.wideBits = 8;
    f.orientation = 1;
    f.colormapped = 0;
    return f;
}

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

// A write-open's output: the caller's descriptor, or the file named by the
// handle, created and owned; "stdout" is refused as a pipe the format cannot
// seek ("FBopen: (%s) Can't write <format> format into a pipe.").
bool fbCreateOutput(FBstate *st, const char *format);

#endif  // FB_STATE_H
