// libtiff's RGBA conversion for the photometrics this module does not
// convert itself (CMYK other than the inks done at their own depth, CIE, ICC
// and ITU L*a*b*, LogLuv, LogL, YCbCr outside JPEG, old-style JPEG).
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <tiffio.h>

#include "tiff_record.h"

namespace fbtiff {

// Photometrics and codecs this module leaves to libtiff's RGBA conversion.
bool needsRgba(uint16_t photometric, bool hasPhotometric, uint16_t compression) {
    if (compression == COMPRESSION_OJPEG) return true;
    if (!hasPhotometric) return false;
    switch (photometric) {
    case PHOTOMETRIC_SEPARATED:
    case PHOTOMETRIC_CIELAB:
    case PHOTOMETRIC_ICCLAB:
    case PHOTOMETRIC_ITULAB:
    case PHOTOMETRIC_LOGL:
    case PHOTOMETRIC_LOGLUV: return true;
    case PHOTOMETRIC_YCBCR: return compression != COMPRESSION_JPEG;
    default: return false;
    }
}

namespace {

// a* and b* of ICC L*a*b* (offset by half the range) and ITU L*a*b* (scaled
// over -85..85 and -75..125, the default ranges) as CIE L*a*b* codes them
// (signed; 16 bits: 256 to one unit).  L* is coded alike in all three.
int32_t cieLabCode(uint16_t photometric, uint32_t v, bool sixteen, int s) {
    if (photometric == PHOTOMETRIC_ICCLAB) return sixteen ? int32_t(v) - 32768 : int32_t(v) - 128;
    const double top = sixteen ? 65535.0 : 255.0, unit = sixteen ? 256.0 : 1.0;
    const double value = s == 1 ? -85.0 + v * 170.0 / top : -75.0 + v * 200.0 / top;
    return int32_t(std::lround(value * unit));
}

void labToCielab(TIFFRGBAImage *img, uint32_t *raster, uint32_t x, uint32_t y, uint32_t w,
                 uint32_t h, int32_t fromskew, int32_t toskew, unsigned char *pp) {
    auto *conv = reinterpret_cast<RgbaConverter *>(img);
    const size_t spp = img->samplesperpixel;
    const size_t rowSamples = (size_t(w) + size_t(std::max(fromskew, 0))) * spp;
    const bool sixteen = img->bitspersample == 16;
    for (uint32_t row = 0; row < h; ++row) {
        for (uint32_t c = 0; c < w; ++c) {
            for (int s = 1; s <= 2; ++s) {
                const size_t i = size_t(row) * rowSamples + size_t(c) * spp + size_t(s);
                if (sixteen) {
                    uint16_t v;
                    memcpy(&v, pp + 2 * i, 2);
                    v = uint16_t(int16_t(cieLabCode(conv->photometric, v, true, s)));
                    memcpy(pp + 2 * i, &v, 2);
                } else {
                    pp[i] = uint8_t(int8_t(cieLabCode(conv->photometric, pp[i], false, s)));
                }
            }
        }
    }
    conv->basePut(img, raster, x, y, w, h, fromskew, toskew, pp);
}

void cmykWithAlpha(TIFFRGBAImage *img, uint32_t *raster, uint32_t x, uint32_t y, uint32_t w,
                   uint32_t h, int32_t fromskew, int32_t toskew, unsigned char *pp) {
    auto *conv = reinterpret_cast<RgbaConverter *>(img);
    conv->basePut(img, raster, x, y, w, h, fromskew, toskew, pp);
    const size_t spp = img->samplesperpixel;
    for (uint32_t row = 0; row < h; ++row) {
        uint32_t *out = raster + ptrdiff_t(row) * (ptrdiff_t(w) + toskew);
        const unsigned char *in =
            pp + size_t(row) * (size_t(w) + size_t(std::max(fromskew, 0))) * spp;
        for (uint32_t c = 0; c < w; ++c)
            out[c] = (out[c] & 0x00FFFFFFu) | uint32_t(in[c * spp + 4]) << 24;
    }
}

}  // namespace

// Sets up libtiff's RGBA conversion, rows and columns in the file's order so
// that the orientation rule applies as for every other image.
bool setUpRgba(TIFF *tif, TIFFinfo *ti, uint32_t width, uint32_t height, const char *name) {
    char message[1024] = "";
    auto *conv = static_cast<RgbaConverter *>(calloc(1, sizeof(RgbaConverter)));
    if (!conv) {
        FBerrorf("FBopen: (%s) Can't allocate %zu bytes.", name, sizeof(RgbaConverter));
        return false;
    }
    TIFFRGBAImage *img = &conv->img;
    // ICC and ITU L*a*b* differ from CIE L*a*b* only in how a* and b* are coded.
    const bool otherLab =
        ti->photometric == PHOTOMETRIC_ICCLAB || ti->photometric == PHOTOMETRIC_ITULAB;
    if (otherLab) TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_CIELAB);
    if (!TIFFRGBAImageOK(tif, message) || !TIFFRGBAImageBegin(img, tif, 1, message)) {
        free(conv);
        if (otherLab) TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, ti->photometric);
        FBerrorf("FBopen: (%s) %s.", name, message);
        return false;
    }
    img->req_orientation = img->orientation;  // no flips: the rule below does them
    if (otherLab && img->isContig && img->put.contig) {
        conv->basePut = img->put.contig;
        conv->photometric = ti->photometric;
        img->put.contig = labToCielab;
    }
    // libtiff's flag says alpha where it only means a fourth plane (CMYK):
    // the file's own ExtraSamples decides.
    uint16_t extras = 0, *kinds = nullptr;
    ti->alphaSample =
        TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extras, &kinds) && extras &&
                (kinds[0] == EXTRASAMPLE_ASSOCALPHA || kinds[0] == EXTRASAMPLE_UNASSALPHA)
            ? img->samplesperpixel - extras
            : -1;
    if (ti->photometric == PHOTOMETRIC_SEPARATED && ti->alphaSample >= 0) {
        if (img->isContig && img->put.contig && img->bitspersample == 8 &&
            img->samplesperpixel >= 5) {
            conv->basePut = img->put.contig;
            img->put.contig = cmykWithAlpha;
        } else {
            ti->alphaSample = -1;  // libtiff's ink routines give 255
        }
    }
    ti->rgba = img;
    ti->tiled = TIFFIsTiled(tif);
    ti->planes = img->isContig ? 1 : ti->samplesPerPixel;
    uint32_t rows = 0;
    TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rows);
    ti->rowsPerStrip = rows == 0 || rows > height ? height : rows;
    if (ti->tiled) {
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &ti->blockWidth);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &ti->blockLength);
    } else {
        ti->blockWidth = width;
        ti->blockLength = ti->rowsPerStrip;
    }
    if (ti->blockWidth == 0 || ti->blockLength == 0 ||
        timesOrMax(uint64_t(width) * std::min(ti->blockLength, std::max(height, 1u)), 4) >
            kMaxBufferBytes) {
        FBerrorf("FBopen: (%s) TIFF blocks of %u x %u are not supported.", name, ti->blockWidth,
                 ti->blockLength);
        endRgba(ti);  // while libtiff's handle is still open
        return false;
    }
    ti->blockLength = std::min(ti->blockLength, std::max(height, 1u));
    return true;
}

}  // namespace fbtiff
