// Arbitrary bytes as an SGI image file through imglib: every row of every
// channel in file order, then in reverse order (the cached file position
// must not make the order matter).
#include <cstdint>
#include <vector>

#include "fuzz_input.h"
#include "imglib.h"

namespace {

// Rows and samples the harness asks for per pass, so that a header claiming
// 65535 channels of 65535 rows cannot turn one input into hours.  Each row
// costs a seek and a read; beyond this many, more rows only repeat the work.
constexpr unsigned kRowBudget = 1024;
constexpr uint64_t kSampleBudget = uint64_t(1) << 22;

struct Budget {
    unsigned rows = kRowBudget;
    uint64_t samples = kSampleBudget;
    bool take(unsigned columns) {
        if (rows == 0 || samples < columns) return false;
        --rows;
        samples -= columns;
        return true;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    FuzzFile file(data, size);
    SgiImage *im = iopen(file.path, "r", 0, 0, 0, 0, 0);
    if (!im) return 0;
    const unsigned cols = im->columns, rows = im->rows, chans = im->channels;
    std::vector<uint16_t> wide(cols + 1);
    Budget forward, backward;
    for (unsigned z = 0; z < chans; ++z)
        for (unsigned y = 0; y < rows && forward.take(cols); ++y) getrow(im, wide.data(), int(y), int(z));
    for (unsigned z = chans; z-- > 0;)
        for (unsigned y = rows; y-- > 0 && backward.take(cols);)
            getrow(im, wide.data(), int(y), int(z));
    // Rows out of range must be refused, not read.
    getrow(im, wide.data(), -1, 0);
    getrow(im, wide.data(), int(rows), int(chans));
    sgi_close(im);
    return 0;
}
