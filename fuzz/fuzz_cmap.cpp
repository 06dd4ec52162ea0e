// Arbitrary bytes as a colormap file: readcmap, a nearest-entry search over
// what it read, and freecmap.
#include <cstdint>

#include "fuzz_input.h"
#include "imglib.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzFile file(data, size);
    Cmap *map = readcmap(file.path);
    if (!map) return 0;
    const unsigned char pixel[4] = {0, 10, 20, 30};
    rr_cmapcolor(map, pixel);
    freecmap(map);
    return 0;
}
