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
FB_API FB *FBopen(const char *name, int mode, ...);
FB_API FB *FBopenfd(int fd, int mode, ...);
FB_API int FBstatImage(const char *name, int *width, int *height, int *channels);
FB_API int FBclose(FB *fb);

FB_API int FBread(FB *fb, void *pixels);
FB_API int FBwrite(FB *fb, void *pixels);
FB_API int FBwrite_and_flush(FB *fb, void *pixels);
FB_API int FBget_BitsPerChannel(FB *fb);
FB_API void FBgetStats(FB *fb, int *width, int *height, int *channels);
FB_API int FBgetORLIXoffsets(FB *fb, int16_t *xoff, int16_t *yoff);
FB_API void FBtiff16_set(FB *fb, int on);

FB_API void FBerror(const char *text);
FB_API char *FBgetError(void);

/* Gamma recorded in written RLA files: its value when FBopen is called. */
FB_API extern float Rr_gamma_value;
/* Kept for hosts; the library does not consult it. */
FB_API extern int Rr_gamma_correction_on;

#ifdef __cplusplus
}
#endif

#endif /* FB_H */
