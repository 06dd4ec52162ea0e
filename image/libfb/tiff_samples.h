// The TIFF reader's sample conversion: pure functions from libtiff's rows
// (or its RGBA pixels) to the caller's cells.
#ifndef FB_TIFF_SAMPLES_H
#define FB_TIFF_SAMPLES_H

#include <cstddef>
#include <cstdint>

// One fetched libtiff row and how its samples are laid out.
struct TiffSamples {
    unsigned char *rowBuffer;     // one libtiff row (adjusted in place); planes one after another
    unsigned char *sampleBuffer;  // room for interleaved 8-bit or 16-bit samples
    size_t planeBytes;            // bytes of one plane's row (the whole row when interleaved)
    int planes;                   // 1, or samplesPerPixel for separate planes
    uint16_t bitsPerSample;
    uint16_t samplesPerPixel;
    uint16_t sampleFormat;     // libtiff's SAMPLEFORMAT_*
    bool minIsWhite;           // grey whose 0 is white: sample 0 is inverted
    bool wide;                 // samples above 8 bits, delivered as 16-bit words
    bool fastDepth;            // 8- or 16-bit integers, converted straight from the row
    bool cmyk;                 // inks converted here, at the samples' own depth
    bool split16;              // two cells a pixel, high bytes first (FBtiff16_set)
    int alphaSample;           // the sample holding alpha (palette, CMYK, five or more); -1 none
    const uint16_t *colormap;  // red, green, blue blocks of mapEntries each; null none
    uint32_t mapEntries;
};

// `width` pixels of the row as cells, right to left when `reverse`.
void tiffConvertRow(const TiffSamples &row, int width, bool reverse, unsigned char *out);
// libtiff's RGBA pixels to cells.
void tiffConvertRaster(const uint32_t *raster, int width, bool reverse, unsigned char *out);

// The writer's packing: `width` cells of `channels` channels (4, 3, or one
// in byte 3) as 8-bit samples, or two cells a pixel, the high bytes first,
// as 16-bit samples.
void packRow8(const unsigned char *cells, int channels, int width, unsigned char *out);
void packRow16(const unsigned char *cells, int channels, int width, uint16_t *out);

#endif  // FB_TIFF_SAMPLES_H
