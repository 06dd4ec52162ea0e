// What imglib's files and the SGI format module share beyond imglib.h.
#ifndef IMGLIB_INTERNAL_H
#define IMGLIB_INTERNAL_H

#include <cstddef>
#include <cstdint>

#include "imglib.h"

// Replaces the error text (printf-style).
void img_seterror(const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// The system's text for an error number, "" for 0.
const char *imgSysText(int err);

// The open routine behind iopen and fiopen; `label` names the file in messages.
SgiImage *imgOpenFd(int fd, const char *label, const char *mode, unsigned type, unsigned dim,
                    unsigned columns, unsigned rows, unsigned channels);

// Frees an image record without closing its descriptor.
void imgDiscard(SgiImage *image);

// Bytes of rowBuf: any packed row that decodes to at most `columns` samples
// (every packet at most 2 words per sample, plus the end word) fits.
inline size_t imgRowBufBytes(unsigned columns) { return (size_t(columns) + columns / 64) * 4 + 8; }

// Table entry of row y of channel z after the dim rule, or -1 for a bad dim
// or a row out of range.
long imgTableIndex(const SgiImage *image, int y, int z);

// Outcome of a row read; the caller picks the message.
enum ImgRowStatus {
    IMG_ROW_OK = 0,
    IMG_ROW_NOT_OPEN,   // not open for reading
    IMG_ROW_BAD_TYPE,   // storage not 0 or 1
    IMG_ROW_BAD_BPP,    // sample width not 1 or 2
    IMG_ROW_FAILED,     // seek or read failed (text set there)
    IMG_ROW_ABSENT,     // run-length row not stored (yet): no text
    IMG_ROW_UNWRITTEN,  // run-length row whose size says it was never written: no text
    IMG_ROW_CORRUPT,    // packed row larger than rowBuf or packets past either bound
};

// getrow without its messages, in two steps: where row y of channel z lies
// (file offset and stored bytes; the descriptor does not move), then its
// samples from those bytes: 16-bit, or one byte per sample (the high byte of
// 2-byte samples).  A packed row that ends early leaves the rest of `out`
// zero.
int imgLocateRow(SgiImage *image, int y, int z, long *offset, long *bytes);
int imgDecodeRow(const SgiImage *image, const uint8_t *in, long bytes, uint8_t *out);
int imgDecodeRow(const SgiImage *image, const uint8_t *in, long bytes, uint16_t *out);

// putrow's packing without its write, for run-length images of 1-byte
// samples whose smallest and largest values the caller knows: packs the row
// into dst (imgRowBufBytes(columns) bytes) and records it at the append
// position, where the caller must then write it.  Answers the packed bytes
// or -1.
long imgPackRow(SgiImage *image, const uint8_t *samples, int y, int z, uint8_t *dst, unsigned lo,
                unsigned hi);

// The same for run-length images of 2-byte samples: dst receives the
// packed words as the file holds them (its byte order).
long imgPackRow16(SgiImage *image, const uint16_t *samples, int y, int z, uint8_t *dst, unsigned lo,
                  unsigned hi);

// Big-endian copy of n table entries.
void imgTableToFile(const uint32_t *entries, size_t n, unsigned char *out);

#endif  // IMGLIB_INTERNAL_H
