// The float TIFF bridge (bridges/tifffloat.cpp): TIFF of IEEE floating-point
// samples in and out through libtiff, beside libfb's own TIFF reader, which
// delivers such files to C callers clamped to 0..1.
#ifndef FB_TOOLS_TIFFFLOAT_H
#define FB_TOOLS_TIFFFLOAT_H

#include <string>

#include "convert.h"

namespace fbconv {

// Whether `path` is a TIFF whose first image holds floating-point samples
// (SampleFormat IEEEFP); quiet for anything else.
bool isFloatTiff(const std::string &path);

// The first image of a float TIFF: 16-bit (half), 32- or 64-bit samples,
// grey, grey+alpha, RGB or RGBA, contiguous or separate planes, strips or
// tiles, any compression and predictor libtiff decodes.  Header only when
// `pic` is null.  The picture's floats are the file's values (64-bit ones
// narrowed to float) when exrOptions().floats asks for them; its integers
// are made from them through the OpenEXR bridge's transfer.  Alpha is of
// the kind the ExtraSamples say (unspecified: straight, as TIFF's rows
// are), or `alphaIn` when given.
bool readFloatTiff(const std::string &path, Header &info, Picture *pic, std::string &error,
                   Alpha alphaIn = Alpha::None);

// `fmt` (tiff32f or tiff16f) from a whole picture: its floats, or else
// floats made from its integers (floatsFromIntegers).  RGB or RGBA with
// associated alpha (straight colour is multiplied by alpha in float),
// deflate with the floating-point predictor, in strips.
bool writeFloatTiff(int fd, const OutputFormat &fmt, const Picture &pic, std::string &error);

}  // namespace fbconv

#endif
