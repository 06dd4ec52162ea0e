// The output formats the tools write, found by name or by extension.
#include "convert.h"

#include <cstring>
#include <strings.h>

#include "fb.h"

namespace fbconv {

namespace {
constexpr unsigned kDeep = kDepth8 | kDepth16;
}

// Every output format.  libfb's rows repeat what its writer table says of
// each type code (no alpha, two cells, bottom row first), as the tests check;
// the alpha kinds are each format's convention: SGI, RLA and pix files
// composite premultiplied, TIFF is written with unassociated ExtraSamples.
// Float TIFF holds light as renders make it, associated (premultiplied) as
// OpenEXR does, so that the two carry the same samples both ways.
const std::vector<OutputFormat> &outputFormats() {
    using enum Kind;
    static const std::vector<OutputFormat> table = {
        // name     family  extensions            title          type            kind     stores        alpha                   depths      rows   matte  name field
        {"pix",    "pix",  ".pix",               "pix",         FB_TYPE_PIX,    Library, Stores::Rgba, Alpha::Premultiplied, kDepth8,    true,  true,  -1},
        {"sgi",    "sgi",  ".sgi .rgb .rgba .bw", "SGI",        FB_TYPE_SGI,    Library, Stores::Rgba, Alpha::Premultiplied, kDepth8,    true,  false, -1},
        {"sgi16",  "sgi",  ".sgi .rgb .rgba .bw", "16-bit SGI", FB_TYPE_SGI16, Library, Stores::Rgba, Alpha::Premultiplied, kDepth16,   true,  false, -1},
        {"tiff",   "tiff", ".tif .tiff",         "8-bit TIFF",  FB_TYPE_TIFF,   Library, Stores::Rgba, Alpha::Straight,      kDepth8,    true,  false, -1},
        {"tiff16", "tiff", ".tif .tiff",         "16-bit TIFF", FB_TYPE_TIFF16, Library, Stores::Rgba, Alpha::Straight,      kDepth16,   true,  false, -1},
        {"rla",    "rla",  ".rla",               "RLA",         FB_TYPE_RLA,    Library, Stores::Rgba, Alpha::Premultiplied, kDepth8,    true,  false, 144},
        {"bmp24",  "bmp",  ".bmp",               "24-bit BMP",  FB_TYPE_BMP24,  Library, Stores::Rgb,  Alpha::None,          kDepth8,    false, false, -1, false, true},
        {"bmp32",  "bmp",  ".bmp",               "32-bit BMP",  FB_TYPE_BMP32,  Library, Stores::Rgba, Alpha::Straight,      kDepth8,    false, false, -1, false, true},
        {"png",    "png",  ".png",               "PNG",         0,              Png,     Stores::Rgba, Alpha::Straight,      kDeep,      false, false, -1},
        {"pam",    "pam",  ".pam",               "PAM",         0,              Pam,     Stores::Rgba, Alpha::Straight,      kDeep,      true,  false, -1},
        {"ppm",    "ppm",  ".ppm .pnm",          "PPM",         0,              Ppm,     Stores::Rgb,  Alpha::None,          kDeep,      true,  false, -1},
        {"pgm",    "pgm",  ".pgm",               "PGM",         0,              Pgm,     Stores::Grey, Alpha::None,          kDeep,      true,  false, -1},
        {"exr",    "exr",  ".exr",               "OpenEXR",     0,              Exr,     Stores::Rgba, Alpha::Premultiplied, kDepthFloat, false, false, -1, true},
        {"tiff32f", "tiff", ".tif .tiff",        "32-bit float TIFF", 0,        TiffFloat, Stores::Rgba, Alpha::Premultiplied, kDepthFloat, false, false, -1, true},
        {"tiff16f", "tiff", ".tif .tiff",        "16-bit float TIFF", 0,        TiffFloat, Stores::Rgba, Alpha::Premultiplied, kDepthFloat, false, false, -1, true},
    };
    return table;
}

const OutputFormat *formatByName(const std::string &name) {
    for (const auto &f : outputFormats())
        if (strcasecmp(f.name, name.c_str()) == 0) return &f;
    return nullptr;
}

const OutputFormat *formatByType(int type) {
    for (const auto &f : outputFormats())
        if (f.kind == Kind::Library && f.type == type) return &f;
    return nullptr;
}

const OutputFormat *formatForPath(const std::string &path) {
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return nullptr;
    std::string ext = path.substr(dot);
    for (const auto &f : outputFormats()) {
        std::string list = f.extensions;
        size_t pos = 0;
        while (pos < list.size()) {
            size_t end = list.find(' ', pos);
            if (end == std::string::npos) end = list.size();
            if (strcasecmp(list.substr(pos, end - pos).c_str(), ext.c_str()) == 0) return &f;
            pos = end + 1;
        }
    }
    return nullptr;
}

std::string mainExtension(const OutputFormat &fmt) {
    std::string ext = fmt.extensions;
    return ext.substr(0, ext.find(' '));
}

const char *formatName(int type) {
    const OutputFormat *f = formatByType(type);
    return f ? f->family : "unknown";
}

const OutputFormat &fitFor(const OutputFormat &fmt, bool alpha, bool deep, int floatBits) {
    const OutputFormat *best = &fmt;
    int bestScore = -1;
    for (const auto &f : outputFormats()) {
        if (strcmp(f.extensions, fmt.extensions) != 0) continue;
        // Alpha kept (or, for an opaque picture, none stored) first, then the
        // depth: float samples to a float row of their width, else the widest
        // integers; integers never to floats where an integer row is there.
        const bool floats = f.depths & kDepthFloat, wide = f.depths & (kDepth16 | kDepthFloat);
        int depth;
        if (floatBits > 0)
            depth = floats ? 2 + (floatBits == floatBitsOf(f)) : wide ? 1 : 0;
        else
            depth = floats ? (deep ? 1 : 0) : (wide == deep ? 3 : 2);
        const int score = ((f.stores == Stores::Rgba) == alpha ? 8 : 0) + depth;
        if (score > bestScore) {
            best = &f;
            bestScore = score;
        }
    }
    return *best;
}

int floatBitsOf(const OutputFormat &fmt) {
    if (!(fmt.depths & kDepthFloat)) return 0;
    return fmt.kind == Kind::TiffFloat && strcmp(fmt.name, "tiff16f") == 0 ? 16 : fmt.kind == Kind::Exr ? 16 : 32;
}

bool storesDeep(const OutputFormat &fmt, bool byExtension) {
    const unsigned wide = kDepth16 | kDepthFloat;
    if (fmt.depths & wide) return true;
    return byExtension && (fitFor(fmt, true, true).depths & wide) != 0;
}

bool storesFloats(const OutputFormat &fmt, bool byExtension) {
    if (fmt.depths & kDepthFloat) return true;
    return byExtension && (fitFor(fmt, true, true, 32).depths & kDepthFloat) != 0;
}

bool keepsDeepFor(const OutputFormat &fmt, bool byExtension) {
    if (storesDeep(fmt, byExtension) || alphaFor(fmt) == Alpha::Straight) return true;
    return byExtension && alphaFor(fitFor(fmt, true, false)) == Alpha::Straight;
}

bool writesRows(const OutputFormat &fmt) { return fmt.fromRows || fmt.placesRows; }

Alpha familyAlpha(const OutputFormat &fmt) {
    if (fmt.alpha != Alpha::None) return fmt.alpha;
    for (const auto &f : outputFormats())
        if (strcmp(f.family, fmt.family) == 0 && f.alpha != Alpha::None) return f.alpha;
    return Alpha::None;
}

Alpha alphaFor(const OutputFormat &fmt) {
    return fmt.stores == Stores::Rgba ? fmt.alpha : Alpha::Premultiplied;
}

const char *alphaName(Alpha kind) {
    return kind == Alpha::Straight ? "straight" : kind == Alpha::Premultiplied ? "premultiplied" : "none";
}

std::string matteNameFor(const std::string &path) {
    size_t slash = path.rfind('/');
    size_t base = slash == std::string::npos ? 0 : slash + 1;
    size_t dot = path.rfind('.');
    if (dot == std::string::npos || dot < base) return path + ".m";
    return path.substr(0, dot) + ".m";
}

}  // namespace fbconv
