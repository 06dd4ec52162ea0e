// Reshaping a picture on its way through a conversion: cropping, resizing
// (to a size, or to fit a box), turning top-bottom and left-right.  The
// steps always run in that order: crop, then resize, then flip and flop.
#ifndef FB_CONVERT_RESAMPLE_H
#define FB_CONVERT_RESAMPLE_H

#include <cstdint>
#include <string>

namespace fbconv {

struct Picture;

// The resampling filters: those of stb_image_resize that oiiotool names
// the same way (and agrees with, within 1/255 at 8 bits).
enum class Filter : uint8_t { Default, Box, Triangle, CatmullRom, Mitchell, BSpline };

struct Reshape {
    // --crop WxH+X+Y: the rectangle kept, clipped to the picture.
    bool crop = false;
    int cropWidth = 0, cropHeight = 0, cropX = 0, cropY = 0;
    // --resize WxH: exactly that size.  --fit WxH: the largest size within
    // the box that keeps the aspect; a side given as 0 is unbounded.
    enum class Size : uint8_t { Keep, Exact, Fit } size = Size::Keep;
    int width = 0, height = 0;
    Filter filter = Filter::Default;
    bool flip = false;  // top-bottom
    bool flop = false;  // left-right
    bool any() const { return crop || size != Size::Keep || flip || flop; }
};

// The options' texts, into `to`; false with a message on a bad one.
bool parseCrop(const std::string &text, Reshape &to, std::string &error);
bool parseSize(const std::string &text, bool fit, Reshape &to, std::string &error);
bool parseFilter(const std::string &text, Reshape &to, std::string &error);
// "box, triangle, catmull-rom, mitchell, bspline"
const char *filterNames();
const char *filterName(Filter f);
// The filter a resize from w x h to ow x oh uses: the one asked for, or
// by default catmull-rom when shrinking and mitchell when either side
// grows (the nearest to oiiotool's own defaults, lanczos3 and
// blackman-harris, which stb_image_resize does not have).
Filter filterFor(Filter asked, int w, int h, int ow, int oh);

// The size `r` makes of a w x h picture; false with a message when the
// crop misses the picture or the result is too large.
bool reshapedSize(const Reshape &r, int w, int h, int &ow, int &oh, std::string &error);

// Gives `pic` the shape `r` asks for.  Rows still to come stay to come:
// their source is wrapped, cropping and flopping each row as it comes; a
// resize or a flip holds the source's rows (stb_image_resize works on
// whole pictures; the last row comes out first).  A whole picture comes
// back whole.  Colour is filtered premultiplied, at 16 bits: straight
// colour is premultiplied before and divided again after, and a fully
// transparent pixel's colour counts for nothing.
bool reshapePicture(Picture &pic, const Reshape &r, std::string &error);

}  // namespace fbconv

#endif
