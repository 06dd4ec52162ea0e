// The bridges' rows: a source reading a file as its rows are asked for, a
// sink writing them as they come, for conversions that never hold the
// whole picture.
#include <unistd.h>

#include "convert.h"
#include "exr.h"
#include "rows.h"

namespace fbconv {

bool bridgeRows(int fd, Kind kind, Header &info, Picture &pic, std::string &error, Alpha alphaIn) {
    error.clear();
    try {
        switch (kind) {
        case Kind::Png: return pngRows(fd, info, pic, error);
        case Kind::Pam:
        case Kind::Ppm:
        case Kind::Pgm: return netpbmRows(fd, info, pic, error);
        case Kind::Jpeg: return jpegRows(fd, info, pic, error);
        case Kind::Exr: return exrRows(fd, info, pic, error, alphaIn == Alpha::None ? Alpha::Premultiplied : alphaIn);
        case Kind::TiffFloat:  // read whole
        case Kind::Library: break;
        }
    } catch (const std::bad_alloc &) {
        error = "not enough memory";
    }
    return false;
}

std::unique_ptr<RowSink> bridgeSink(int fd, const OutputFormat &fmt, const Picture &pic, std::string &error) {
    try {
        switch (fmt.kind) {
        case Kind::Png: return pngSink(fd, pic, error);
        case Kind::Pam:
        case Kind::Ppm:
        case Kind::Pgm: return netpbmSink(fd, fmt.kind, pic, error);
        case Kind::Exr: return exrSink(fd, pic, error);
        case Kind::TiffFloat: return nullptr;  // written from a whole picture
        case Kind::Jpeg:
        case Kind::Library: break;
        }
        error = std::string(fmt.name) + " is not written by the bridges";
    } catch (const std::bad_alloc &) {
        error = "not enough memory";
    }
    return nullptr;
}

}  // namespace fbconv
