/*
 * libfb: read and write raster image files as 4-byte RGBA pixels.
 *
 * Open an image with FBopen (by name) or FBopenfd (by descriptor), move
 * pixels with FBread / FBwrite one scanline (modes 5 and 6) or one whole
 * picture (modes 1 and 2) per call, and end with FBclose.  Every pixel is
 * 4 bytes: red, green, blue, alpha.  Whole-picture buffers hold the bottom
 * row first; per-scanline calls move the top row first.
 *
 * Results are ints: nonzero (or a pixel count) on success, 0 on failure,
 * -1 where reading cannot go on.  The text of the calling thread's last
 * failure is FBgetError().
 *
 * Threads: different handles may be used at the same time from different
 * threads; one handle from one thread at a time, as with FILE *.  The host
 * services (rptError, rptWarning, ...) may be called from any thread, also
 * from the library's own TIFF workers.  Whole-picture TIFF calls use up to
 * FB_THREADS threads (default: the cores available, at most 16; 1: none).
 */
#ifndef FB_H
#define FB_H

#include <stdint.h>

#if defined(__GNUC__) || defined(__clang__)
#define FB_API __attribute__((visibility("default")))
#else
#define FB_API
#endif

/* No exception leaves a call of the library: failures are answers. */
#if defined(__cplusplus)
#define FB_NOEXCEPT noexcept
#else
#define FB_NOEXCEPT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Open modes (bits: 1 read, 2 write, 4 one scanline per call). */
#define FB_READ_IMAGE 1
#define FB_READ_SCANLINE 5
#define FB_WRITE_IMAGE 2
#define FB_WRITE_SCANLINE 6

/* Output type codes, also reported in FB.type. */
#define FB_TYPE_PIX 1
#define FB_TYPE_SGI 2
#define FB_TYPE_TIFF 4
#define FB_TYPE_TIFF16 5
#define FB_TYPE_RLA 9
#define FB_TYPE_BMP32 12
#define FB_TYPE_BMP24 13
/* SGI of 2-byte samples: its writes take two cells a pixel, the high bytes
   first, as FB_TYPE_TIFF16's do. */
#define FB_TYPE_SGI16 14

/* The public handle; read its fields, never write them. */
typedef struct FB {
    char *name;       /* expanded name: a path, "stdin", "stdout" or "filedescriptor" */
    int16_t width;    /* pixels per scanline */
    int16_t height;   /* number of scanlines */
    int16_t channels; /* 1 (matte only), 3 (RGB) or 4 (RGBA) */
    int16_t row;      /* the format's scanline counter */
    uint8_t mode;     /* the open mode */
    uint8_t type;     /* the format, as an output type code */
    uint8_t slot;     /* registry index */
} FB;

/*
 * FBopen(name, mode) reads; FBopen(name, mode, type, width, height,
 * channels) writes when mode has bit 2 set.  A null or empty name reads
 * standard input; the name "stdout" writes standard output.
 */
FB_API FB *FBopen(const char *name, int mode, ...) FB_NOEXCEPT;
FB_API FB *FBopenfd(int fd, int mode, ...) FB_NOEXCEPT;
FB_API int FBstatImage(const char *name, int *width, int *height, int *channels) FB_NOEXCEPT;
FB_API int FBclose(FB *fb) FB_NOEXCEPT;

FB_API int FBread(FB *fb, void *pixels) FB_NOEXCEPT;
FB_API int FBwrite(FB *fb, void *pixels) FB_NOEXCEPT;
FB_API int FBwrite_and_flush(FB *fb, void *pixels) FB_NOEXCEPT;
FB_API int FBget_BitsPerChannel(FB *fb) FB_NOEXCEPT;
FB_API void FBgetStats(FB *fb, int *width, int *height, int *channels) FB_NOEXCEPT;
FB_API int FBgetORLIXoffsets(FB *fb, int16_t *xoff, int16_t *yoff) FB_NOEXCEPT;
FB_API void FBtiff16_set(FB *fb, int on) FB_NOEXCEPT;

/*
 * What a read image holds beyond width, height and channels, so that a
 * caller never parses the file again.  Set `size` to sizeof(FBimageInfo)
 * before the call; a smaller size (a caller built against an older record)
 * gets the fields that fit, the others stay as the caller left them.
 * Answers 1, or 0 for a null handle or record, a record smaller than two
 * fields, or a writing handle.  Compressed input tells what its
 * decompressed picture holds.
 */
/* Where FBread puts a pixel's samples in its 4-byte cell. */
#define FB_CELLS_RGBA 0       /* red, green, blue, alpha in bytes 0 to 3 */
#define FB_CELLS_RGB 1        /* red, green, blue in bytes 0 to 2; byte 3 holds nothing */
#define FB_CELLS_MATTE 2      /* one sample (grey or matte) in byte 3 */
#define FB_CELLS_GREY_ALPHA 3 /* grey in bytes 0 to 2, alpha in byte 3 */
#define FB_CELLS_GREY_LOW 4   /* grey in byte 0, alpha in byte 1 */
/* How the file's colour relates to its alpha. */
#define FB_ALPHA_NONE 0         /* no alpha delivered */
#define FB_ALPHA_ASSOCIATED 1   /* the file says: colour premultiplied by alpha */
#define FB_ALPHA_UNASSOCIATED 2 /* the file says: colour independent of alpha */
#define FB_ALPHA_UNSPECIFIED 3  /* alpha, kind not stated: the format's convention */
typedef struct FBimageInfo {
    int32_t size;        /* set by the caller: sizeof(FBimageInfo) */
    int32_t cells;       /* FB_CELLS_*: the layout FBread delivers */
    int32_t samples;     /* samples per pixel in the file (a palette index counts 1) */
    int32_t alphaSample; /* the file's sample delivered as alpha; -1 none */
    int32_t alpha;       /* FB_ALPHA_* */
    int32_t fileBits;    /* bits per sample in the file (BMP bit fields: the widest) */
    int32_t pixelBits;   /* bits per pixel in the file (BMP: 1, 4, 8, 16, 24 or 32) */
    int32_t readBits;    /* bits a sample FBread delivers now: 8, or 16 after FBread16_set */
    int32_t wideBits;    /* what FBread16_set(fb, 1) would deliver: 16, or 8 where it cannot */
    /* The file's TIFF orientation (1 to 8), 1 otherwise; rows arrive top first whatever it is. */
    int32_t orientation;
    int32_t colormapped; /* 1: a palette or colormap image, delivered through its map */
} FBimageInfo;
FB_API int FBgetImageInfo(FB *fb, FBimageInfo *info) FB_NOEXCEPT;
/*
 * For images whose samples are wider than 8 bits and reach the caller as
 * samples (TIFF other than palette images and libtiff's RGBA conversions,
 * SGI of 2-byte samples without a colour map, RLA of 16-bit, 32-bit, half or
 * float channels):
 * on = 1 after FBopen makes reads deliver them whole, each pixel in two
 * 4-byte cells (cell 2k the low bytes, 2k+1 the high bytes, each laid out
 * as `cells` says), as FBtiff16_set does for TIFF; whole-picture reads then
 * answer cells.  Answers 1 when reads now deliver 16 bits, 0 otherwise
 * (on = 0, or an image of no more than 8: reads stay one cell a pixel).
 */
FB_API int FBread16_set(FB *fb, int on) FB_NOEXCEPT;

/*
 * For handles opened one scanline per call (modes 5 and 6): the next
 * `count` scanlines, top first, in one call, as `count` FBread or FBwrite
 * calls would move them.  `pixels` holds them one after another, each
 * width pixels of one cell (two after FBread16_set, and for 16-bit TIFF
 * output).  TIFF strips and tiles are decoded and coded on up to
 * FB_THREADS threads, as whole-picture calls do.  Answers the number of
 * scanlines moved: `count`, or fewer where one failed, which is then left
 * as FBread's or FBwrite's failure of it leaves it (its text in
 * FBgetError); -1 where the first could not be read and reading cannot go
 * on.
 */
FB_API int FBreadRows(FB *fb, void *pixels, int count) FB_NOEXCEPT;
FB_API int FBwriteRows(FB *fb, void *pixels, int count) FB_NOEXCEPT;
/*
 * Bands and FBread or FBwrite may be mixed on one handle.  A TIFF band
 * keeps the decoded rows of the strip or tile row across its end for the
 * calls after it (FBread too), and its worker threads until the end of the
 * picture or FBclose; rows of a strip a written band does not complete
 * wait for the next call or FBclose, which reports a failure to write them.
 *
 * FBwriteTopFirst(fb): mode 6, before the first scanline.  BMP writers take
 * the bottom scanline first; after this call answers 1 they take the top
 * one first, as every other writer does, and put each row in its place in
 * the file, so no caller holds a whole picture to write one.  Answers 1
 * when scanlines now go top first (at once for the other writers), 0 where
 * they cannot: output that is no regular file, rows already written, a
 * handle not open for writing scanlines.  A row past the last is then
 * refused, and a file closed before its last row has zeros where the
 * missing rows go.
 */
FB_API int FBwriteTopFirst(FB *fb) FB_NOEXCEPT;

FB_API void FBerror(const char *text) FB_NOEXCEPT;
FB_API char *FBgetError(void) FB_NOEXCEPT;

/* Gamma recorded in written RLA files: its value when FBopen is called. */
FB_API extern float Rr_gamma_value;
/* Kept for hosts; the library does not consult it. */
FB_API extern int Rr_gamma_correction_on;

#ifdef __cplusplus
}
#endif

#endif /* FB_H */
