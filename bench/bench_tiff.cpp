// TIFF reading and writing, whole picture (modes 1 and 2), per scanline
// (5 and 6) and in bands of scanlines (FBreadRows, FBwriteRows), 8-bit RGBA
// and 16-bit RGB, on a generated render-like picture.
// Figures are MiB/s of 4-byte pixels, whatever the file holds.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "fb.h"

namespace {

// Smooth gradients, a flat band and antialiased discs: compresses as renders do.
const std::vector<uint8_t> &picture(int w, int h) {
    static std::map<std::pair<int, int>, std::vector<uint8_t>> cache;
    // A new key yields an empty vector, which marks a picture still to be drawn. References into a
    // std::map survive later insertions, so pictures handed out earlier stay valid.
    auto &px = cache[{w, h}];
    if (!px.empty()) return px;
    px.resize(size_t(w) * size_t(h) * 4);
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            uint8_t *p = &px[(size_t(y) * size_t(w) + size_t(x)) * 4];
            float fx = float(x) / float(w), fy = float(y) / float(h);
            // Blue swings between 28 and 228, one full wave for each unit of fx + fy.
            float r = 255 * fx, g = 255 * fy, b = 128 + 100 * std::sin(6.28f * (fx + fy));
            float a = 255;
            // Only the colour is flattened in this band; alpha keeps its 255.
            if (fy > 0.45f && fy < 0.55f) r = g = b = 40;
            for (int d = 0; d < 3; ++d) {
                // Centres fall at (0.25, 0.3), (0.5, 0.5) and (0.75, 0.7) of the picture.
                // Distances are taken in pixels, with a radius of a tenth of the width, so the
                // discs stay round in tall pictures too.
                float cx = 0.25f + 0.25f * float(d), cy = 0.3f + 0.2f * float(d);
                float dist = std::hypot((fx - cx) * float(w), (fy - cy) * float(h)) - float(w) * 0.1f;
                // Coverage falls from 1 to 0 across one pixel at the rim: dist 0 gives 0.5 and
                // dist 0.2 gives 0.3.
                float cover = dist < -0.5f ? 1 : dist > 0.5f ? 0 : 0.5f - dist;
                r += (230 - r) * cover;
                g += (60 * float(d) - g) * cover;
                b += (20 - b) * cover;
                // Full cover by one disc leaves alpha 175, and even three would leave 15, so the
                // cast to a byte below cannot go negative.
                a -= 80 * cover;
            }
            p[0] = uint8_t(r);
            p[1] = uint8_t(g);
            p[2] = uint8_t(b);
            p[3] = uint8_t(a);
        }
    }
    return px;
}

// The caller's buffer: bottom row first for whole pictures, two cells a
// pixel (high bytes, then low bytes) for 16 bits.
std::vector<uint8_t> callerCells(int w, int h, int bits) {
    const auto &px = picture(w, h);
    const size_t n = size_t(w) * size_t(h);
    std::vector<uint8_t> out(n * 4 * (bits == 16 ? 2 : 1));
    for (size_t i = 0; i < n; ++i) {
        size_t y = i / size_t(w), x = i % size_t(w);
        // Flips the rows but not the columns: in a 4 x 3 picture, pixel 0 at the top left goes to
        // index 8, the start of the last row.
        size_t j = (size_t(h) - 1 - y) * size_t(w) + x;
        if (bits == 16) {
            memcpy(&out[8 * j], &px[4 * i], 4);
            // The low cells follow the pixel's four high cells. A high byte of 200 gets 7400 cut
            // to 8 bits, 232. The fourth channel is filled as well, although 16-bit files are
            // opened with 3 channels, because the buffer's stride stays at four.
            for (int b = 0; b < 4; ++b) out[8 * j + 4 + b] = uint8_t(px[4 * i + b] * 37);
        } else {
            memcpy(&out[4 * j], &px[4 * i], 4);
        }
    }
    return out;
}

std::string scratchFile(const char *what) {
    const char *dir = getenv("TMPDIR");
    // The process id keeps concurrent runs apart, and the tag keeps the benchmarks of one run off
    // each other's files.
    return std::string(dir && *dir ? dir : "/tmp") + "/bench_tiff." + std::to_string(getpid()) + "." + what + ".tif";
}

// Expects cells laid out as callerCells() makes them for the same size and depth.
bool writeFile(const std::string &path, int w, int h, int bits, bool perScanline, std::vector<uint8_t> &cells) {
    const int channels = bits == 16 ? 3 : 4;
    const int cellsPerPixel = bits == 16 ? 2 : 1;
    FB *fb = FBopen(path.c_str(), perScanline ? FB_WRITE_SCANLINE : FB_WRITE_IMAGE,
                    bits == 16 ? FB_TYPE_TIFF16 : FB_TYPE_TIFF, w, h, channels);
    if (!fb) return false;
    bool ok = true;
    if (perScanline) {
        const size_t rowBytes = size_t(w) * 4 * size_t(cellsPerPixel);
        // The buffer holds the bottom row first, so counting down hands over the top scanline
        // first. A scanline write reports w pixels at either depth, while the whole-picture write
        // below reports cells, twice as many for 16 bits.
        for (int y = h - 1; y >= 0 && ok; --y) ok = FBwrite(fb, cells.data() + size_t(y) * rowBytes) == w;
    } else {
        ok = FBwrite(fb, cells.data()) == w * h * cellsPerPixel;
    }
    // The close comes first in the expression so that it runs even after a failed write; a failing
    // close fails the whole write.
    return FBclose(fb) && ok;
}

void BM_Write(benchmark::State &state, int bits, bool perScanline) {
    const int w = int(state.range(0)), h = int(state.range(1));
    // Prepared before the loop, so the timing covers just open, write and close.
    std::vector<uint8_t> cells = callerCells(w, h, bits);
    const std::string path = scratchFile("w");
    for (auto _ : state) {
        if (!writeFile(path, w, h, bits, perScanline, cells)) {
            state.SkipWithError(FBgetError());
            break;
        }
    }
    unlink(path.c_str());
    // The cast on the left makes the whole product 64-bit; at 64 MiB an iteration, an int would
    // overflow within 32 iterations.
    state.SetBytesProcessed(int64_t(state.iterations()) * w * h * 4);
}

void BM_Read(benchmark::State &state, int bits, bool perScanline) {
    const int w = int(state.range(0)), h = int(state.range(1));
    const std::string path = scratchFile("r");
    {
        // The inner scope frees the cells, 128 MiB for the largest 16-bit picture, before any
        // reading is timed. The file is written whole for both read modes, so they decode a file
        // made the same way.
        std::vector<uint8_t> cells = callerCells(w, h, bits);
        if (!writeFile(path, w, h, bits, false, cells)) {
            state.SkipWithError(FBgetError());
            return;
        }
    }
    std::vector<uint8_t> out(size_t(w) * size_t(h) * 4);
    for (auto _ : state) {
        FB *fb = FBopen(path.c_str(), perScanline ? FB_READ_SCANLINE : FB_READ_IMAGE);
        bool ok = fb != nullptr;
        if (ok && perScanline) {
            // Fills the buffer from its last row up, which gives the same bottom-first layout as
            // the whole-picture read.
            for (int y = h - 1; y >= 0 && ok; --y) ok = FBread(fb, out.data() + size_t(y) * size_t(w) * 4) == w;
        } else if (ok) {
            ok = FBread(fb, out.data()) == w * h;
        }
        if (fb) FBclose(fb);
        if (!ok) {
            state.SkipWithError(FBgetError());
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    unlink(path.c_str());
    state.SetBytesProcessed(int64_t(state.iterations()) * w * h * 4);
}

// Bands of top-first rows through FBwriteRows and FBreadRows, the way a
// converter moves a picture without holding it; compare with _whole.
constexpr int kBand = 256;

void BM_WriteBands(benchmark::State &state, int bits) {
    const int w = int(state.range(0)), h = int(state.range(1));
    const int m = bits == 16 ? 2 : 1;
    const size_t rowBytes = size_t(w) * 4 * size_t(m);
    std::vector<uint8_t> whole = callerCells(w, h, bits), rows(whole.size());
    // Turns the bottom-first cells into top-first rows, the order in which the bands are written.
    for (int y = 0; y < h; ++y)
        memcpy(&rows[size_t(y) * rowBytes], &whole[size_t(h - 1 - y) * rowBytes], rowBytes);
    const std::string path = scratchFile("wb");
    for (auto _ : state) {
        FB *fb = FBopen(path.c_str(), FB_WRITE_SCANLINE, bits == 16 ? FB_TYPE_TIFF16 : FB_TYPE_TIFF, w, h,
                        bits == 16 ? 3 : 4);
        bool ok = fb != nullptr;
        for (int y = 0; ok && y < h; y += kBand) {
            // The last band may be short: a height of 600 would go as 256, 256 and 88 rows.
            const int n = std::min(kBand, h - y);
            ok = FBwriteRows(fb, rows.data() + size_t(y) * rowBytes, n) == n;
        }
        // Closes even after a failed band, and a failed close counts as a failed write.
        if (fb && !FBclose(fb)) ok = false;
        if (!ok) {
            state.SkipWithError(FBgetError());
            break;
        }
    }
    unlink(path.c_str());
    state.SetBytesProcessed(int64_t(state.iterations()) * w * h * 4);
}

void BM_ReadBands(benchmark::State &state, int bits) {
    const int w = int(state.range(0)), h = int(state.range(1));
    const std::string path = scratchFile("rb");
    {
        std::vector<uint8_t> cells = callerCells(w, h, bits);
        if (!writeFile(path, w, h, bits, false, cells)) {
            state.SkipWithError(FBgetError());
            return;
        }
    }
    const size_t rowBytes = size_t(w) * 4;  // the high bytes, as the whole-picture read
    // Every band lands in this one buffer, 4 MiB at width 4096, so the reader never holds the
    // whole picture.
    std::vector<uint8_t> band(rowBytes * kBand);
    for (auto _ : state) {
        FB *fb = FBopen(path.c_str(), FB_READ_SCANLINE);
        bool ok = fb != nullptr;
        for (int y = 0; ok && y < h; y += kBand) {
            const int n = std::min(kBand, h - y);
            ok = FBreadRows(fb, band.data(), n) == n;
            // Done for each band, since the next one overwrites it.
            benchmark::DoNotOptimize(band.data());
        }
        if (fb) FBclose(fb);
        if (!ok) {
            state.SkipWithError(FBgetError());
            break;
        }
    }
    unlink(path.c_str());
    state.SetBytesProcessed(int64_t(state.iterations()) * w * h * 4);
}

void sizes(benchmark::internal::Benchmark *b) {
    // The two 1024-wide sizes differ only in height, by a factor of four, and show how cost grows
    // with it. 1024 x 16384 has as many pixels as 4096 x 4096, which sets shape apart from size.
    // Wall-clock time also counts waiting on the file.
    b->Args({4096, 4096})->Args({1024, 4096})->Args({1024, 16384})->Unit(benchmark::kMillisecond)->UseRealTime();
}

// The captured arguments are bits, then perScanline; the band benchmarks take bits alone.
BENCHMARK_CAPTURE(BM_Read, rgba8_whole, 8, false)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Read, rgba8_scanline, 8, true)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Read, rgb16_whole, 16, false)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Read, rgb16_scanline, 16, true)->Apply(sizes);
BENCHMARK_CAPTURE(BM_ReadBands, rgba8_bands, 8)->Apply(sizes);
BENCHMARK_CAPTURE(BM_ReadBands, rgb16_bands, 16)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Write, rgba8_whole, 8, false)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Write, rgba8_scanline, 8, true)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Write, rgb16_whole, 16, false)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Write, rgb16_scanline, 16, true)->Apply(sizes);
BENCHMARK_CAPTURE(BM_WriteBands, rgba8_bands, 8)->Apply(sizes);
BENCHMARK_CAPTURE(BM_WriteBands, rgb16_bands, 16)->Apply(sizes);

}  // namespace
