// What the command-line tools share: the table of output formats and the
// loading and saving of whole pictures through libfb.
#ifndef FB_TOOLS_FORMATS_H
#define FB_TOOLS_FORMATS_H

#include <cstdint>
#include <string>
#include <vector>

namespace fbtools {

struct OutputFormat {
    const char *name;        // as given to --type
    int type;                // libfb output type code
    const char *extensions;  // space-separated, first is the one written
    bool keepsAlpha;         // false: the format stores RGB only
};

const std::vector<OutputFormat> &outputFormats();
const OutputFormat *formatByName(const std::string &name);
// By the extension of `path` (case-insensitive); null when none matches.
const OutputFormat *formatForPath(const std::string &path);
// The name of an open image's format, from its type code and bit depth.
const char *formatName(int type, int bits);

struct Picture {
    int width = 0;
    int height = 0;
    int channels = 0;    // 4 when alpha was read (a pix matte counts)
    int bits = 0;
    int type = 0;
    std::vector<uint8_t> pixels;  // width * height * 4, bottom row first
};

// Reads a whole picture; a pix image also takes its ".m" matte when present.
// On failure returns false with the library's error text in `error`.
bool loadPicture(const std::string &path, bool perScanline, Picture &pic, std::string &error);
bool savePicture(const std::string &path, const OutputFormat &fmt, bool perScanline,
                 const Picture &pic, std::string &error);

// "pic.pix" -> "pic.m", the matte file next to a pix image.
std::string matteNameFor(const std::string &path);

}  // namespace fbtools

#endif
