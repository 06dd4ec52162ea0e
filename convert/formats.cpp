// The output formats the tools write, found by name or by extension.
#include "convert.h"

#include <strings.h>

#include "fb.h"

namespace fbconv {

const std::vector<OutputFormat> &outputFormats() {
    static const std::vector<OutputFormat> table = {
        {"pix", FB_TYPE_PIX, ".pix", true},
        {"sgi", FB_TYPE_SGI, ".sgi .rgb .rgba .bw", true},
        {"tiff", FB_TYPE_TIFF, ".tif .tiff", true},
        {"tiff16", FB_TYPE_TIFF16, ".tif .tiff", true},
        {"rla", FB_TYPE_RLA, ".rla", true},
        {"bmp24", FB_TYPE_BMP24, ".bmp", false},
        {"bmp32", FB_TYPE_BMP32, ".bmp", true},
        {"png", 0, ".png", true, Kind::Png},
        {"pam", 0, ".pam", true, Kind::Pam},
        {"ppm", 0, ".ppm .pnm", false, Kind::Ppm},
        {"pgm", 0, ".pgm", false, Kind::Pgm, false},
        {"exr", 0, ".exr", true, Kind::Exr},
    };
    return table;
}

const OutputFormat *formatByName(const std::string &name) {
    for (const auto &f : outputFormats())
        if (strcasecmp(f.name, name.c_str()) == 0) return &f;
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

const char *formatName(int type, int) {
    switch (type) {
    case FB_TYPE_PIX: return "pix";
    case FB_TYPE_SGI: return "sgi";
    case FB_TYPE_TIFF:
    case FB_TYPE_TIFF16: return "tiff";
    case FB_TYPE_RLA: return "rla";
    case FB_TYPE_BMP32: return "bmp32";
    case FB_TYPE_BMP24: return "bmp24";
    default: return "unknown";
    }
}

std::string matteNameFor(const std::string &path) {
    size_t slash = path.rfind('/');
    size_t base = slash == std::string::npos ? 0 : slash + 1;
    size_t dot = path.rfind('.');
    if (dot == std::string::npos || dot < base) return path + ".m";
    return path.substr(0, dot) + ".m";
}

}  // namespace fbconv
