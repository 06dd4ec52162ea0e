// What the command-line tools share: the table of output formats and the
// loading and saving of whole pictures, through libfb for its own formats
// and through the tools' PNG and netpbm bridges for the others.
#ifndef FB_TOOLS_FORMATS_H
#define FB_TOOLS_FORMATS_H

#include <cstdint>
#include <string>
#include <vector>

namespace fbtools {

// Who reads and writes a format: libfb, or one of the tools' bridges.
enum class Kind { Library, Png, Pam, Ppm, Pgm };

struct OutputFormat {
    const char *name;        // as given to --type
    int type;                // libfb output type code; 0 for a bridge
    const char *extensions;  // space-separated, first is the one written
    bool keepsAlpha;         // false: the format stores RGB only
    Kind kind = Kind::Library;
    bool keepsColour = true;  // false: the format stores grey only
};

const std::vector<OutputFormat> &outputFormats();
const OutputFormat *formatByName(const std::string &name);
// By the extension of `path` (case-insensitive); null when none matches.
const OutputFormat *formatForPath(const std::string &path);
// The first extension of a format, the one written.
std::string mainExtension(const OutputFormat &fmt);
// The name of an open image's format, from its type code and bit depth.
const char *formatName(int type, int bits);

// Pictures the tools hold in memory stay below these sizes.
constexpr int64_t kMaxSide = 1 << 16;
constexpr int64_t kMaxPixels = int64_t(1) << 28;
// What libfb's 16-bit width and height can hold.
constexpr int kMaxLibrarySide = 32767;

struct Picture {
    int width = 0;
    int height = 0;
    int channels = 0;    // 4 when alpha was read (a pix matte counts)
    int bits = 0;
    int type = 0;        // libfb type code; 0 for a bridge format
    const char *format = "";  // format name as fbinfo shows it
    std::vector<uint8_t> pixels;  // width * height * 4, bottom row first
};

// What a file's header says, before any pixel is decoded.
struct Header {
    const char *format = "";
    int width = 0;
    int height = 0;
    int channels = 0;
    int bits = 0;
    int type = 0;
    bool hasOffsets = false;  // pix: x/y offsets
    int xOffset = 0;
    int yOffset = 0;
};

// Reads a whole picture; a pix image also takes its ".m" matte when present.
// A single-channel picture comes back grey: red, green, blue and alpha all
// hold the channel.  On failure returns false with the reason in `error`.
bool loadPicture(const std::string &path, bool perScanline, Picture &pic, std::string &error);
// Writes `pic` to `path` ("-": standard output) without any temporary step.
bool savePicture(const std::string &path, const OutputFormat &fmt, bool perScanline,
                 const Picture &pic, std::string &error);
// savePicture through a private directory next to `path`: the files appear
// under their names only once complete, and a failure leaves none behind.
bool saveComplete(const std::string &path, const OutputFormat &fmt, bool perScanline,
                  const Picture &pic, std::string &error);
// The private directory saveComplete uses in process `pid` for outputs in `dir`.
std::string scratchDirFor(const std::string &dir, long pid);

// The header of one file alone (a pix matte is not consulted).  With
// `pixels`, also decodes every pixel as libfb or the bridge delivers it:
// width * height * 4 bytes, bottom row first.
bool describeImage(const std::string &path, bool perScanline, Header &info,
                   std::vector<uint8_t> *pixels, std::string &error);

// "pic.pix" -> "pic.m", the matte file next to a pix image.
std::string matteNameFor(const std::string &path);

// The bridges (fbpng.cpp, fbpnm.cpp).  A read fills `info` and, with `pic`,
// decodes the pixels; `pic` null reads the header only.
Kind sniffBridge(const uint8_t *bytes, size_t n);
bool readPng(const std::vector<uint8_t> &file, Header &info, Picture *pic, std::string &error);
bool writePng(int fd, const Picture &pic, std::string &error);
bool readNetpbm(const std::vector<uint8_t> &file, Header &info, Picture *pic, std::string &error);
bool writeNetpbm(int fd, Kind kind, const Picture &pic, std::string &error);

// Whole-file and whole-buffer I/O the bridges share; errors carry strerror.
bool readWholeFile(int fd, std::vector<uint8_t> &out, std::string &error);
bool writeAll(int fd, const uint8_t *p, size_t n, std::string &error);

}  // namespace fbtools

#endif
