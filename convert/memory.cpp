// Files held in memory rather than on disk, and 16-bit or float samples
// for pictures that hold 8.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

#include "convert.h"
#include "internal.h"

namespace fbconv {

bool describeMemory(const uint8_t *data, size_t size, const std::string &label, Header &info, Picture *pic,
                    std::string &error) {
    // libfb reads files by name or descriptor, the TIFF module through
    // libtiff: a private file serves every reader alike.
    std::string dir = makeTempDir(error);
    if (dir.empty()) return false;
    std::string name = dir + "/memory";
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    bool ok = fd >= 0;
    if (!ok) error = std::string("cannot make a temporary file: ") + strerror(errno);
    if (ok) ok = writeAll(fd, data, size, error);
    if (fd >= 0 && close(fd) != 0 && ok) {
        error = std::string("write failed: ") + strerror(errno);
        ok = false;
    }
    if (ok) ok = describeImage(name, false, info, pic, error);
    removeTempDir(dir);
    replaceAll(error, name, label);
    return ok;
}

void fillDeep(Picture &pic) {
    if (!pic.deep.empty() || pic.pixels.empty()) return;
    pic.deep.resize(pic.pixels.size());
    const size_t row = size_t(pic.width) * 4;
    forBands(size_t(pic.height), row * 3, [&](size_t first, size_t end) {
        for (size_t i = first * row; i < end * row; ++i) pic.deep[i] = uint16_t(pic.pixels[i] * 257);
    });
}

void floatsOfSamples(Picture &pic) {
    matchAlpha(pic, *formatByName("pam"));
    fillDeep(pic);
    pic.floats.resize(pic.deep.size());
    const size_t row = size_t(pic.width) * 4;
    forBands(size_t(pic.height), row * 6, [&](size_t first, size_t end) {
        for (size_t i = first * row; i < end * row; ++i) pic.floats[i] = float(pic.deep[i]) / 65535.0f;
    });
    Samples16().swap(pic.deep);
    Bytes().swap(pic.pixels);
}

}  // namespace fbconv
