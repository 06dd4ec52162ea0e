// Arbitrary bytes through the tools' OpenEXR and JPEG readers: the header
// alone, then every pixel.  Both readers see every input; each refuses what
// is not its own.
#include <cstdint>
#include <string>

#include "exr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // The readers let a file declare about a thousand times its size in
    // pixels; longer inputs would only test the allocator.
    if (size > 8192) return 0;
    for (auto read : {fbconv::readExr, fbconv::readJpeg}) {
        fbconv::Header info;
        fbconv::Picture pic;
        std::string error;
        if (read(data, size, info, nullptr, error)) read(data, size, info, &pic, error);
    }
    return 0;
}
