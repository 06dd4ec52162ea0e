#include "fbformats.h"

#include <cstring>
#include <strings.h>
#include <sys/stat.h>

#include "fb.h"

namespace fbtools {

const std::vector<OutputFormat> &outputFormats() {
    static const std::vector<OutputFormat> table = {
        {"pix", FB_TYPE_PIX, ".pix", true},
        {"sgi", FB_TYPE_SGI, ".sgi .rgb .rgba .bw", true},
        {"tiff", FB_TYPE_TIFF, ".tif .tiff", true},
        {"tiff16", FB_TYPE_TIFF16, ".tif .tiff", true},
        {"rla", FB_TYPE_RLA, ".rla", true},
        {"bmp24", FB_TYPE_BMP24, ".bmp", false},
        {"bmp32", FB_TYPE_BMP32, ".bmp", true},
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

const char *formatName(int type, int bits) {
    switch (type) {
    case FB_TYPE_PIX: return "pix";
    case FB_TYPE_SGI: return "sgi";
    case FB_TYPE_TIFF: return bits == 16 ? "tiff16" : "tiff";
    case FB_TYPE_TIFF16: return "tiff16";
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

namespace {

std::string lastError() {
    const char *e = FBgetError();
    return e && *e ? e : "unknown error";
}

// Reads every scanline of an open image into the whole-picture buffer.
bool readInto(FB *fb, bool perScanline, std::vector<uint8_t> &pixels) {
    const size_t w = size_t(fb->width), h = size_t(fb->height);
    if (!perScanline) return FBread(fb, pixels.data()) == int(w * h);
    for (size_t i = 0; i < h; ++i)
        if (FBread(fb, pixels.data() + (h - 1 - i) * w * 4) != int(w)) return false;
    return true;
}

}  // namespace

bool loadPicture(const std::string &path, bool perScanline, Picture &pic, std::string &error) {
    const int mode = perScanline ? FB_READ_SCANLINE : FB_READ_IMAGE;
    FBerror("");
    FB *fb = FBopen(path == "-" ? nullptr : path.c_str(), mode);
    if (!fb) {
        struct stat sb;
        error = (path != "-" && stat(path.c_str(), &sb) != 0) ? path + ": " + strerror(errno)
                                                             : lastError();
        return false;
    }
    pic.width = fb->width;
    pic.height = fb->height;
    pic.channels = fb->channels;
    pic.type = fb->type;
    pic.bits = FBget_BitsPerChannel(fb);
    if (pic.width <= 0 || pic.height <= 0) {
        error = path + ": image has no pixels";
        FBclose(fb);
        return false;
    }
    pic.pixels.assign(size_t(pic.width) * size_t(pic.height) * 4, 0);
    bool ok = readInto(fb, perScanline, pic.pixels);
    if (!ok) error = lastError();
    FBclose(fb);
    if (!ok) return false;

    // pix keeps alpha in a matte file of its own.
    if (pic.type == FB_TYPE_PIX && pic.channels == 3 && path != "-") {
        std::string matte = matteNameFor(path);
        struct stat sb;
        if (matte != path && stat(matte.c_str(), &sb) == 0) {
            FB *m = FBopen(matte.c_str(), mode);
            if (m && m->width == pic.width && m->height == pic.height && m->channels == 1 &&
                readInto(m, perScanline, pic.pixels))
                pic.channels = 4;
            if (m) FBclose(m);
        }
    }
    return true;
}

bool savePicture(const std::string &path, const OutputFormat &fmt, bool perScanline,
                 const Picture &pic, std::string &error) {
    const int mode = perScanline ? FB_WRITE_SCANLINE : FB_WRITE_IMAGE;
    FBerror("");
    int channels = pic.channels >= 4 ? 4 : pic.channels;
    FB *fb = FBopen(path == "-" ? "stdout" : path.c_str(), mode, fmt.type, pic.width, pic.height,
                    channels);
    if (!fb) {
        error = lastError();
        return false;
    }
    const size_t w = size_t(pic.width), h = size_t(pic.height);
    // 16-bit TIFF takes two cells per pixel, high bytes first: v becomes v * 257.
    const size_t cells = fb->type == FB_TYPE_TIFF16 ? 2 : 1;
    std::vector<uint8_t> copy;  // writers may use the buffer as scratch
    if (cells == 1) {
        copy = pic.pixels;
    } else {
        copy.resize(pic.pixels.size() * 2);
        for (size_t i = 0; i < w * h; ++i) {
            memcpy(&copy[8 * i], &pic.pixels[4 * i], 4);
            memcpy(&copy[8 * i + 4], &pic.pixels[4 * i], 4);
        }
    }
    bool ok = true;
    if (!perScanline) {
        ok = FBwrite(fb, copy.data()) == int(w * h * cells);
    } else {
        // BMP stores the bottom row first; every other format the top row.
        bool bottomFirst = fmt.type == FB_TYPE_BMP24 || fmt.type == FB_TYPE_BMP32;
        for (size_t i = 0; i < h && ok; ++i) {
            size_t row = bottomFirst ? i : h - 1 - i;
            ok = FBwrite(fb, copy.data() + row * w * 4 * cells) == int(w);
        }
    }
    if (!ok) error = lastError();
    if (!FBclose(fb) && ok) {
        ok = false;
        error = lastError();
    }
    return ok;
}

}  // namespace fbtools
