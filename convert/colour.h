// Colour spaces by name, through OpenColorIO: those of the configuration
// $OCIO names when it is set, else of a small built-in one (linear Rec.709,
// sRGB, ACEScg, ACES2065-1, raw).
#ifndef FB_CONVERT_COLOUR_H
#define FB_CONVERT_COLOUR_H

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace fbconv {

// The built-in configuration, as an OpenColorIO file would hold it: spaces
// "linear" (linear Rec.709, the reference), "srgb", "acescg", "aces2065-1"
// and "raw" (data, never converted), names matched without regard to case.
const std::string &builtinColourConfig();

// The 3x3 matrix, row by row, that takes linear RGB of `from` primaries to
// linear RGB of `to` ("rec709", "ap0", "ap1"), white adapted by Bradford;
// empty for a name it does not know.
std::vector<double> primariesMatrix(const std::string &from, const std::string &to);

// The names of the colour spaces of the configuration in use; false with
// the reason when it cannot be loaded.
bool colourSpaceNames(std::vector<std::string> &names, std::string &error);

// The spaces a conversion goes between when --colorspace names none: the
// reference "linear" for light (OpenEXR, float samples), "srgb" for
// integers, "linear" for integers too with --linear.
inline const char *defaultSpace(bool light, bool linearIntegers) {
    return light || linearIntegers ? "linear" : "srgb";
}

// One conversion between two named spaces of the configuration in use, made
// once and applied to any number of pixels, from any number of threads.
class ColourTransform {
public:
    ColourTransform();
    ~ColourTransform();
    ColourTransform(ColourTransform &&) noexcept;
    ColourTransform &operator=(ColourTransform &&) noexcept;
    // False, with a message naming the space and the configuration, for a
    // name the configuration does not have or a configuration that cannot
    // be read.
    bool make(const std::string &from, const std::string &to, std::string &error);
    // Nothing to do: the same space, or data on either side.
    bool identity() const;
    // The colour of `n` RGBA float pixels in place; alpha is left as it is.
    // Straight colour: a nonlinear space's curve takes no premultiplied
    // colour.  Large runs are shared among the tools' threads.
    // False where OpenColorIO refused them.
    bool apply(float *rgba, size_t n) const;
    // apply() on the calling thread alone, for callers already on the
    // tools' threads.
    bool applyHere(float *rgba, size_t n) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace fbconv

#endif
