// The OpenEXR and JPEG bridges (bridges/exr.cpp, bridges/jpeg.cpp): OpenEXR
// in and out, JPEG in.
#ifndef FB_TOOLS_EXR_H
#define FB_TOOLS_EXR_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "convert.h"

namespace fbconv {

// How linear OpenEXR values become the integers of other formats and back.
struct ExrOptions {
    std::string layer;        // empty: the RGBA (or Y/YA) channels at the top
    int part = -1;            // a multi-part file's part; -1: the first that has the layer
    bool linear = false;      // no transfer: values clamped to 0..1
    double exposure = 0;      // stops, applied to colour before the transfer
    bool deep = true;         // reading: also fill Picture::deep (16 bits)
    // Writing; empty: piz, and a file copied from OpenEXR keeps its own.
    std::string compression;
    bool floats = false;      // reading: also fill Picture::floats with the file's values
    // Reading with `floats`: make the integers too; false for a caller that
    // takes the floats alone and reshapes nothing (the Python package).
    bool integers = true;
    // --colorspace IN OUT: the spaces colour goes from and to (names of the
    // configuration in use); empty: the file's own (linear for OpenEXR and
    // float TIFF, sRGB for integer formats) and the output's own.
    std::string colourFrom, colourTo;
};
// The process's settings, set by the tools' option parsing; on a thread
// inside a ThreadExrOptions, that thread's own.
ExrOptions &exrOptions();

// Settings for the calling thread alone while this lives, starting from
// `start`: callers converting on several threads at once (the Python
// package) each choose theirs without touching the process's.
class ThreadExrOptions {
public:
    explicit ThreadExrOptions(const ExrOptions &start = ExrOptions());
    ~ThreadExrOptions();
    ThreadExrOptions(const ThreadExrOptions &) = delete;
    ThreadExrOptions &operator=(const ThreadExrOptions &) = delete;
    ExrOptions &options() { return own_; }

private:
    ExrOptions own_;
    ExrOptions *outer_;
};

// --colorspace where neither side holds light: the picture's colour (rows
// as they come, or held) from `opt.colourFrom` to `opt.colourTo`, either
// one "srgb" when empty ("linear" with --linear), in the depth it comes in.
// False with the reason for a space the configuration lacks.
bool convertColour(Picture &pic, const ExrOptions &opt, std::string &error);

// The compressions the EXR writer takes, space-separated.
const char *exrCompressions();
bool exrCompressionKnown(const std::string &name);

// Header only when `pic` is null; `info.details` and `info.json` get the
// layers, windows and compression.  The picture comes premultiplied, as the
// format holds it.
bool readExr(const uint8_t *file, size_t size, Header &info, Picture *pic, std::string &error);
// readExr with the file's colour taken as `fileAlpha`: Straight for a file
// written the other way, its colour then taken as it is.
bool readExrAs(const uint8_t *file, size_t size, Header &info, Picture *pic, std::string &error,
               Alpha fileAlpha);
// A picture with floats (Picture::floats) is written from them as they are:
// HALF channels where floatBits is 16, else FLOAT; exposure and the
// transfer are for integers only.  Without floats, half samples from the
// integers through the inverse of the transfer.
bool writeExr(int fd, const Picture &pic, std::string &error);
// The transfer between float samples and integers, as the OpenEXR bridge
// reads and writes with exrOptions(): pic.pixels (and with `deep`, pic.deep)
// made from pic.floats, colour of the same kind.
// With spaces named (--colorspace), through them: false with the reason
// for a space the configuration lacks.
bool integersFromFloats(Picture &pic, std::string &error);
// pic.floats (floatBits 32) made from pic.deep, or pic.pixels where it is
// empty: linear light through the inverse of the transfer, colour of the
// same kind.
bool floatsFromIntegers(Picture &pic, std::string &error);
// `n` floats as the bits of half floats (rounded to nearest, even on a
// tie; NaN and infinities kept), on the tools' threads.
void halvesOf(const float *from, uint16_t *to, size_t n);
// The other way, exactly, on the calling thread.
void floatsOfHalves(const uint16_t *from, float *to, size_t n);
// Light to light (floats kept): pic.floats' colour times 2^exposure, then
// from the space named for the input to the one named for the output,
// either "linear" when left out.
bool convertFloatColour(Picture &pic, const ExrOptions &opt, std::string &error);

// OpenEXR to OpenEXR as the file holds it, for settings that leave its
// values alone (no exposure; a change of colour space is made in floats).
bool exrCopies(const ExrOptions &opt);
// The chosen part of the OpenEXR file `in` into `outFd`, band by band:
// every channel (of the layer asked for, named as at the top) in its own
// type, bit for bit where no colour space changes, both windows and every
// attribute; written scanline, increasing y, in the compression asked for
// or the file's own.  `straight`: the file's colour is not premultiplied.
// False with the reason; `inputFault` says whether the input is to blame.
bool copyExr(const std::string &in, int outFd, bool straight, std::string &error, bool &inputFault);
bool readJpeg(const uint8_t *file, size_t size, Header &info, Picture *pic, std::string &error);

// Kind::Exr, Kind::Jpeg or Kind::Library (neither).
Kind sniffExrJpeg(const uint8_t *bytes, size_t n);

}  // namespace fbconv

#endif
