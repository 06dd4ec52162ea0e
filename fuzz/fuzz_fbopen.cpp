// Arbitrary bytes as an image file: detection and every reader, read whole
// (samples wider than 8 bits split into two cells a pixel) and per scanline
// in bands of several (FBreadRows), by name and through a descriptor.
#include <cstdint>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

#include "fb.h"
#include "fuzz_input.h"

namespace {

// Pixels the harness asks for per open: a header may announce 32767 x 32767
// pixels of which every scanline really comes (a run-length BMP ending at
// once); beyond this, more rows are only more of the same work.
constexpr long kMaxPixels = 1 << 20;

void readAll(FB *fb, int mode) {
    if (!fb) return;
    if (mode == FB_READ_IMAGE) FBread16_set(fb, 1);
    const long w = fb->width > 0 ? fb->width : 0;
    const long h = fb->height > 0 ? fb->height : 0;
    const long cells = 2;  // room for two cells per pixel (16-bit samples)
    if (mode == FB_READ_IMAGE) {
        if (w * h <= kMaxPixels && w * h > 0) {
            std::vector<uint8_t> pic(size_t(w * h * 4 * cells));
            FBread(fb, pic.data());
        }
    } else if (w > 0) {
        // Bands of 1 to 7 rows, so that bands end inside strips and tiles.
        constexpr long kBand = 7;
        std::vector<uint8_t> rows(size_t(w * 4 * kBand));
        for (long y = 0, band = 1; y < h + 2 && (y + band) * w <= kMaxPixels; y += band, band = band % kBand + 1)
            if (FBreadRows(fb, rows.data(), int(band)) != band) break;
    }
    FBget_BitsPerChannel(fb);
    int16_t x, yoff;
    FBgetORLIXoffsets(fb, &x, &yoff);
    FBclose(fb);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    // compress(1) input runs an external program: too slow to fuzz here, and
    // what comes out of it is just another input.
    if (size >= 2 && data[0] == 0x1F && data[1] == 0x9D) return 0;
    FuzzFile file(data, size);
    readAll(FBopen(file.path, FB_READ_IMAGE), FB_READ_IMAGE);
    readAll(FBopen(file.path, FB_READ_SCANLINE), FB_READ_SCANLINE);
    // The SGI reader closes a caller's descriptor at the end, the others
    // leave it to the caller.
    int fd = dup(file.fd);
    lseek(fd, 0, SEEK_SET);
    readAll(FBopenfd(fd, FB_READ_SCANLINE), FB_READ_SCANLINE);
    if (fcntl(fd, F_GETFD) != -1) close(fd);
    return 0;
}
