// Arbitrary bytes through the tools' OpenEXR and JPEG readers: the header
// alone, then every pixel.  Both readers see every input; each refuses what
// is not its own.
#include <cstdint>
#include <string>

#include "exr.h"

// The pictures decoded whole: an OpenEXR display window may be far larger
// than its data (a small window in a large frame is common), and the
// picture holds all of it; beyond this the run would only test the
// allocator and the fuzzer's memory limit.
constexpr int64_t kMaxDecodedPixels = int64_t(1) << 22;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > 8192) return 0;
    for (auto read : {fbconv::readExr, fbconv::readJpeg}) {
        fbconv::Header info;
        fbconv::Picture pic;
        std::string error;
        if (read(data, size, info, nullptr, error) && int64_t(info.width) * info.height <= kMaxDecodedPixels)
            read(data, size, info, &pic, error);
    }
    return 0;
}
