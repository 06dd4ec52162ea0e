// The format table: what the core's detection and type dispatch call in each
// format module.  Each fmt_*.cpp defines one FBformat; fb_formats.cpp lists
// them in detection order and in write-dispatch order.
//
// A read-open gets the state with fd open just after the ten header bytes
// (BMP lets it go and opens `name` itself).  It sets width, height, channels, row and type, fills
// readScanline, bitsPerChannel and closeImage, and answers 1; on failure it
// releases what it took, sets the error text and answers 0 (closeImage is
// not called then).  A format without magic probes in its read-open and
// answers -1, quietly, having taken nothing, when the file is not its own.
//
// A write-open gets fd -1 (create the file named by fb->name) or the
// caller's descriptor from FBopenfd, the type code asked for and the
// caller's size.  It sets type, bitsPerChannel, writeHeader and closeImage
// (writeScanline here or in writeHeader) and answers nonzero, or 0 with the
// error text set.
#ifndef FB_FORMATS_H
#define FB_FORMATS_H

#include <cstddef>
#include <cstdint>
#include <span>

#include "fb_internal.h"

// What a writer asks of its caller and of its output.
enum : unsigned {
    FB_WRITER_SEEKS = 1u << 0,         // goes back in its output: no pipe
    FB_WRITER_BOTTOM_FIRST = 1u << 1,  // per-scanline writes take the bottom row first
    FB_WRITER_TWO_CELLS = 1u << 2,     // two 4-byte cells a pixel, the high bytes first
    FB_WRITER_BY_NAME = 1u << 3,       // writes only a file it creates (no FBopenfd)
    FB_WRITER_OPAQUE = 1u << 4,        // stores no alpha
};

// What a reader asks of detection.
enum : unsigned {
    // pix pictures of some widths begin with this magic number: a file the
    // format refuses is tried as pix.
    FB_FORMAT_PIX_LOOKALIKE = 1u << 0,
    // Reads its picture front to back without seeking: compressed input of
    // the library's own file is read straight from the decompressor.
    FB_FORMAT_STREAMS = 1u << 1,
};

// No compressed input decompresses to more than this: 32767 x 32767 pixels
// of four 16-bit channels, a run-length packet header per 64 samples, and
// 64 MiB for headers, tables and the odd unused stretch.
constexpr uint64_t kFbMaxDecompressed =
    uint64_t(FB_MAX_DIM) * FB_MAX_DIM * 4 * 2 / 64 * 65 + (uint64_t(64) << 20);

inline uint64_t fbCapDecompressed(uint64_t v) {
    return v < kFbMaxDecompressed ? v : kFbMaxDecompressed;
}

// Decompressed data copied so far into the temporary file.
struct FBspooled {
    const unsigned char *head;  // its first headSize bytes (10 to 16)
    size_t headSize;
    int fd;         // the temporary file, holding bytes 0 to size - 1
    uint64_t size;  // at least headSize
    // Up to n bytes from offset `at` of what is in; the count.
    size_t read(uint64_t at, void *buf, size_t n) const;
};

// What a format's file can use of its decompressed data.
struct FBbound {
    uint64_t limit;  // bytes; 0: the data are not this format's
    bool dropRest;   // bytes beyond `limit` are never read: the copy stops there
    // `limit` is only how far the copy must go before the format can say
    // more: it is asked again once that many bytes are in.
    bool again;
};

inline FBbound fbFinalBound(uint64_t limit, bool dropRest) { return {limit, dropRest, false}; }

// One output type code of a format.
struct FBwriter {
    const char *name;  // "tiff16": the name tests and benchmarks give it
    int type;
    unsigned flags;  // FB_WRITER_*
};

struct FBwriteSize {
    int width;
    int height;
    int channels;
};

struct FBformat {
    const char *name;
    const char *extension;  // of the files its writers make
    // Claims the first ten bytes of a file; null: the read-open probes.
    bool (*magic)(const unsigned char *header);
    int (*openRead)(FBstate *st, const unsigned char *header);         // null: not read
    int (*openWrite)(FBstate *st, int type, const FBwriteSize &size);  // null: not written
    unsigned flags;                                                    // FB_FORMAT_*
    std::span<const FBwriter> writers;
    // How much of the decompressed data a file of this format can use, told
    // from what has been copied so far (see FBbound).  Null: not read from
    // compressed input.
    FBbound (*decompressedBound)(const FBspooled &data);
};

extern const FBformat fbFormatPix;
extern const FBformat fbFormatPix32;
extern const FBformat fbFormatRla;
extern const FBformat fbFormatSgi;
extern const FBformat fbFormatTiff;
extern const FBformat fbFormatBmp;

// The order in which detection tries the formats.
std::span<const FBformat *const> fbDetectOrder();
// The order in which compressed input asks the formats whose magic claims
// its first bytes for their bounds, those without magic last.
std::span<const FBformat *const> fbBoundOrder();
// The formats that write, in the order their type codes are looked up.
std::span<const FBformat *const> fbWriteOrder();
// The writer of `type` and its format, or null (the core then writes pix).
const FBwriter *fbFindWriter(int type, const FBformat **format);

// The five big-endian words of the detection header.
struct FBheaderWords {
    int16_t w[5];
};

inline FBheaderWords fbHeaderWords(const unsigned char *h) {
    FBheaderWords w;
    for (int i = 0; i < 5; ++i) w.w[i] = int16_t(fbBe16(h + 2 * i));
    return w;
}

// Flushes, closes an owned descriptor; also the compressed 32-bit reader's close.
int pixClose(FBstate *st);
// Both pix formats' decompressed bound.
FBbound pixDecompressedBound(const FBspooled &data);
// TIFF's, from its first directory (tiff_bound.cpp).
FBbound tiffDecompressedBound(const FBspooled &data);

// Closes a descriptor the library opened; either way the state holds none.
void FBreleaseDescriptor(FBstate *st);

#endif  // FB_FORMATS_H
