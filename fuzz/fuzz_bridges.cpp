// Arbitrary bytes through the tools' OpenEXR and JPEG readers: the header
// alone, then every pixel; and through the band sources of every bridge,
// as a file, and copied into OpenEXR.  Both whole readers see every input; each refuses what is not
// its own.
#include <cstdint>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "exr.h"

// The pictures decoded whole: an OpenEXR display window may be far larger
// than its data (a small window in a large frame is common), and the
// picture holds all of it; beyond this the run would only test the
// allocator and the fuzzer's memory limit.  Rows are read as far.
constexpr int64_t kMaxDecodedPixels = int64_t(1) << 22;

namespace {

// The band source of `kind` over the bytes as a file, its rows read as far
// as kMaxDecodedPixels.
void readRows(int file, fbconv::Kind kind) {
    const int fd = dup(file);
    fbconv::Header info;
    fbconv::Picture pic;
    std::string error;
    if (!fbconv::bridgeRows(fd, kind, info, pic, error)) {
        close(fd);
        return;
    }
    const size_t row = size_t(pic.width) * 4;
    std::vector<uint8_t> b8(row);
    std::vector<uint16_t> b16(row);
    for (int64_t y = 0, done = 0; y < pic.height && done <= kMaxDecodedPixels; ++y, done += pic.width)
        if (!pic.rows->next(b8.data(), b16.data())) break;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 8192) return 0;
    for (auto read : {fbconv::readExr, fbconv::readJpeg}) {
        fbconv::Header info;
        fbconv::Picture pic;
        std::string error;
        if (read(data, size, info, nullptr, error) && int64_t(info.width) * info.height <= kMaxDecodedPixels)
            read(data, size, info, &pic, error);
    }
    const int file = memfd_create("fuzz", MFD_CLOEXEC);
    if (file < 0) return 0;
    if (write(file, data, size) == ssize_t(size)) {
        const fbconv::Kind kind = fbconv::sniffBridge(data, size);
        if (kind != fbconv::Kind::Library) readRows(file, kind);
        // Each source refuses what is not its own, whatever it is.
        for (fbconv::Kind other : {fbconv::Kind::Exr, fbconv::Kind::Png})
            if (other != kind) readRows(file, other);
        // OpenEXR copied into OpenEXR: its samples go only as far as its
        // chunks can decode to.
        const int out = kind == fbconv::Kind::Exr ? memfd_create("fuzz-out", MFD_CLOEXEC) : -1;
        if (out >= 0) {
            std::string error;
            bool inputFault;
            fbconv::copyExr("/proc/self/fd/" + std::to_string(file), out, false, error, inputFault);
            close(out);
        }
    }
    close(file);
    return 0;
}
