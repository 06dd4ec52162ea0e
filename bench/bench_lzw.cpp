// The TIFF writer's LZW strip coder alone against libtiff's own LZW codec,
// on the rows the writer codes for a 4096 x 4096 picture: one strip a row of
// 8-bit RGBA or 16-bit RGB, from the render-like and the noisy picture.
// Figures are MiB/s of strip bytes coded.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <tiffio.h>
#include <vector>

#include "pictures.h"
#include "tiff_lzw.h"

namespace {

// Times two LZW coders over the same in-memory rows, so that only the coding differs between each
// pair of figures. Both benchmarks take their bytes from one cached sample buffer and walk it row
// by row, one strip a row; one coder writes into a scratch buffer, the other into callbacks that
// merely count. The square side kSize fixes the sample buffer, the row stride and the libtiff tags
// alike, so they must change together.
constexpr int kSize = 4096;

// The strips' samples, top row first, as the writer packs them.
const std::vector<uint8_t> &samples(bool noise, int bits) {
    // One slot for each pairing of picture and depth, filled on first use. The returned reference
    // stays good for the whole run, and an empty vector means not yet made.
    static std::vector<uint8_t> cache[2][2];
    auto &out = cache[noise][bits == 16];
    if (!out.empty()) return out;
    const auto px = noise ? fbbench::noisePicture(kSize, kSize) : fbbench::renderPicture(kSize, kSize);
    const size_t n = size_t(kSize) * kSize;
    if (bits == 8) {
        out = px;
        return out;
    }
    out.resize(n * 6);
    for (size_t i = 0; i < n; ++i)
        for (int c = 0; c < 3; ++c) {
            // The source byte becomes the high half and its product with 37, cut to 8 bits, the
            // low half: 200 gives 7400, which leaves 232, so the sample is 51432. Alpha is
            // dropped, hence 6 bytes a pixel.
            const uint16_t v = uint16_t(px[4 * i + size_t(c)] << 8 | uint8_t(px[4 * i + size_t(c)] * 37));
            // Copied in the machine's own byte order.
            memcpy(&out[6 * i + 2 * size_t(c)], &v, 2);
        }
    return out;
}

// 16384 bytes for 8-bit RGBA and 24576 for 16-bit RGB; it must agree with the packing in
// samples().
size_t rowBytes(int bits) { return size_t(kSize) * (bits == 16 ? 6 : 4); }

void BM_Ours(benchmark::State &state, bool noise, int bits) {
    const auto &data = samples(noise, bits);
    const size_t row = rowBytes(bits);
    TiffLzw lzw;
    // Sized for the coder's stated maximum for one row, since each row overwrites the last one's
    // output.
    std::vector<uint8_t> out(TiffLzw::maxBytes(row));
    size_t coded = 0;
    for (auto _ : state)
        for (int y = 0; y < kSize; ++y) coded += lzw.code(data.data() + size_t(y) * row, row, out.data());
    benchmark::DoNotOptimize(coded);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

// libtiff codes into a file that is only a counter.
tmsize_t countWrite(thandle_t h, void *, tmsize_t size) {
    *static_cast<uint64_t *>(h) += uint64_t(size);
    return size;
}
tmsize_t noRead(thandle_t, void *, tmsize_t) { return 0; }
toff_t countSeek(thandle_t h, toff_t off, int whence) {
    // Only the byte count is kept, not a position: seeking to the end with offset 0 yields the
    // bytes counted so far, and no seek ever lowers the count.
    return whence == SEEK_SET ? off : *static_cast<uint64_t *>(h) + off;
}
int noClose(thandle_t) { return 0; }
toff_t countSize(thandle_t h) { return *static_cast<uint64_t *>(h); }
int noMap(thandle_t, void **, toff_t *) { return 0; }
void noUnmap(thandle_t, void *, toff_t) {}

void BM_Libtiff(benchmark::State &state, bool noise, int bits) {
    const auto &data = samples(noise, bits);
    const size_t row = rowBytes(bits);
    uint64_t written = 0;
    // The address of written is the client handle the callbacks cast back to uint64_t, so it has
    // to outlive tif.
    TIFF *tif = TIFFClientOpen("bench", "w", &written, noRead, countWrite, countSeek, noClose,
                               countSize, noMap, noUnmap);
    if (!tif) {
        state.SkipWithError("no libtiff handle");
        return;
    }
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(kSize));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(kSize));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t(bits));
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(bits == 16 ? 3 : 4));
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    // One row a strip makes the strip number equal the row number, which the write loop relies on.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 1);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    for (auto _ : state)
        for (uint32_t y = 0; y < uint32_t(kSize); ++y)
            if (TIFFWriteEncodedStrip(tif, y, const_cast<uint8_t *>(data.data()) + y * row, tmsize_t(row)) < 0) {
                state.SkipWithError("libtiff failed");
                break;
            }
    // Frees the handle without calling the close callback.
    TIFFCleanup(tif);
    benchmark::DoNotOptimize(written);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(data.size()));
}

// The captured arguments are noise, then bits.
BENCHMARK_CAPTURE(BM_Ours, render_rgba8, false, 8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Libtiff, render_rgba8, false, 8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Ours, render_rgb16, false, 16)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Libtiff, render_rgb16, false, 16)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Ours, noise_rgba8, true, 8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Libtiff, noise_rgba8, true, 8)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Ours, noise_rgb16, true, 16)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Libtiff, noise_rgb16, true, 16)->Unit(benchmark::kMillisecond);

}  // namespace
