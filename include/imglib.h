/*
 * imglib: SGI image files (magic 474) and colormap files.
 *
 * An image is a stack of `channels` planes of `rows` rows of `columns`
 * samples, 1 or 2 bytes each; row 0 is the bottom row.  Rows cross this
 * interface as unsigned 16-bit samples whatever the file holds.  Both byte
 * orders are read; files are written big-endian.  Open with iopen (a path)
 * or fiopen (a descriptor standing at the start of the file), move rows with
 * getrow / putrow in any order, end with sgi_close, which writes the final
 * header and row tables of an image being written.
 *
 * Pixel-at-a-time writing: while pixLeft is positive store the pixel at
 * pixNext, advance pixNext and decrement pixLeft; otherwise hand the pixel
 * to iflsbuf.  Pixels fill row 0 to rows-1 of channel 0, then channel 1 ...
 *
 * Results: -1 on failure; the reason is img_geterror(), the calling
 * thread's last failure.  Different images may be used from different
 * threads at the same time, one image from one thread at a time.
 */
#ifndef IMGLIB_H
#define IMGLIB_H

#include <stdint.h>

#if defined(__GNUC__) || defined(__clang__)
#define IMG_API __attribute__((visibility("default")))
#else
#define IMG_API
#endif

/* No exception leaves a call of the library: failures are answers. */
#if defined(__cplusplus)
#define IMG_NOEXCEPT noexcept
#else
#define IMG_NOEXCEPT
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define IMG_MAGIC 474

/* type = storage * 256 + bytes per sample */
#define IMG_VERBATIM(bpp) (0x0000 | (bpp))
#define IMG_RLE(bpp) (0x0100 | (bpp))
#define IMG_ISRLE(type) (((type)&0xff00) == 0x0100)
#define IMG_BPP(type) ((type)&0x00ff)

/* flags */
#define IMG_READ 0x01
#define IMG_WRITE 0x02
#define IMG_EOF 0x10
#define IMG_ERROR 0x20
#define IMG_READWRITE 0x80

typedef struct SgiImage {
    /* The header fields, in file order; held in host byte order. */
    uint16_t magic;
    uint16_t type;
    uint16_t dim;
    uint16_t columns;
    uint16_t rows;
    uint16_t channels;
    uint32_t minimum;
    uint32_t maximum;
    uint32_t wasted;
    char name[80];
    uint32_t colormap;

    int32_t fd; /* owned from a successful open until sgi_close */
    uint16_t flags;
    int16_t swapped; /* 1 when the file's byte order is not the host's */
    int16_t curColumn;
    int16_t curRow;
    int16_t curChannel;
    int16_t pixLeft; /* free places left in pixBuf */
    uint16_t *pixNext;
    uint16_t *pixBuf;
    unsigned char *rowBuf;
    int32_t filePos;    /* descriptor position as last set; -1 unknown */
    uint32_t appendPos; /* where the next run-length row goes */
    uint32_t *rowstart; /* run-length images only: rows * channels entries */
    int32_t *rowsize;
} SgiImage;

typedef struct Cmap {
    int32_t count;
    int32_t channels; /* 3, or 4 with `fourth` */
    int16_t *red;
    int16_t *green;
    int16_t *blue;
    int16_t *fourth; /* null unless channels > 3 */
} Cmap;

/* Images: open, close and the pixel buffer. */
IMG_API SgiImage *iopen(const char *file, const char *mode, unsigned int type, unsigned int dim,
                        unsigned int columns, unsigned int rows,
                        unsigned int channels) IMG_NOEXCEPT;
IMG_API SgiImage *fiopen(int fd, const char *mode, unsigned int type, unsigned int dim,
                         unsigned int columns, unsigned int rows,
                         unsigned int channels) IMG_NOEXCEPT;
IMG_API int sgi_close(SgiImage *image) IMG_NOEXCEPT;
IMG_API int iflush(SgiImage *image) IMG_NOEXCEPT;
IMG_API int iflsbuf(SgiImage *image, unsigned int pixel) IMG_NOEXCEPT;
IMG_API uint16_t *ibufalloc(SgiImage *image) IMG_NOEXCEPT;
IMG_API int isetname(SgiImage *image, const char *name) IMG_NOEXCEPT;
IMG_API int isetcolormap(SgiImage *image, int colormap) IMG_NOEXCEPT;
IMG_API int cvtimage(SgiImage *image) IMG_NOEXCEPT;
IMG_API int cvtshorts(uint16_t *buffer, long bytes) IMG_NOEXCEPT;
IMG_API int cvtlongs(uint32_t *buffer, long bytes) IMG_NOEXCEPT;

/* Rows, positioning and the run-length coder. */
IMG_API int img_badrow(SgiImage *image, int y, int z) IMG_NOEXCEPT;
IMG_API long img_seek(SgiImage *image, int y, int z) IMG_NOEXCEPT;
IMG_API long img_optseek(SgiImage *image, long offset) IMG_NOEXCEPT;
IMG_API long img_read(SgiImage *image, void *buffer, long count) IMG_NOEXCEPT;
IMG_API long img_write(SgiImage *image, const void *buffer, long count) IMG_NOEXCEPT;
IMG_API int getrow(SgiImage *image, uint16_t *samples, int y, int z) IMG_NOEXCEPT;
IMG_API int putrow(SgiImage *image, const uint16_t *samples, int y, int z) IMG_NOEXCEPT;
/* Widths are 1 (bytes) or 2 (16-bit host-order words). */
IMG_API int img_rle_compact(const void *source, int sourceWidth, void *dest, int destWidth,
                            int count) IMG_NOEXCEPT;
/* Unbounded: the packets decide how much is written. */
IMG_API void img_rle_expand(const void *packed, int packedWidth, void *dest,
                            int destWidth) IMG_NOEXCEPT;

/* The text of the most recent failure; "" before any. */
IMG_API char *img_geterror(void) IMG_NOEXCEPT;

/* Colormaps. */
IMG_API Cmap *newcmap(const int16_t *red, const int16_t *green, const int16_t *blue,
                      const int16_t *fourth, int count) IMG_NOEXCEPT;
IMG_API void freecmap(Cmap *map) IMG_NOEXCEPT;
IMG_API int writecmap(const char *file, const Cmap *map) IMG_NOEXCEPT;
IMG_API Cmap *readcmap(const char *file) IMG_NOEXCEPT;
/* Nearest entry to a pixel whose bytes 3, 2, 1 are red, green, blue. */
IMG_API int rr_cmapcolor(const Cmap *map, const unsigned char *pixel) IMG_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* IMGLIB_H */
