// SGI reading and writing speed on 1024-pixel-wide RGBA pictures of two
// heights: the taller one must cost no more per row than the shorter one.
// Figures are MiB/s of 4-byte pixels.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "fb.h"
#include "imglib.h"

namespace {

// Times reading of run-length and verbatim SGI files, and writing of run-length ones, through the
// FB calls. Input files are made outside the timed loop by inputFile(), shared by the
// whole-picture and scanline modes, and removed when the process exits. The write benchmark
// instead rewrites one scratch file in each iteration and removes it itself. Reading checks the
// pixel counts returned, not the pixel values. Argument 0 is the mode and argument 1 the height.
constexpr int kWidth = 1024;

// Smooth gradients, flat bands and a little noise, as renders have.
const std::vector<uint8_t> &picture(int height) {
    static std::map<int, std::vector<uint8_t>> cache;
    auto &px = cache[height];
    if (px.empty()) {
        px.resize(size_t(kWidth) * size_t(height) * 4);
        unsigned r = 1;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < kWidth; ++x) {
                uint8_t *p = &px[(size_t(y) * kWidth + size_t(x)) * 4];
                // Unsigned arithmetic wraps, and the fixed start value gives the same noise in
                // every run. The uses below take high bits, since the low bits of such a generator
                // repeat after short periods.
                r = r * 1103515245u + 12345u;
                // Blocks of 128 by 96 pixels, a third of them flat, running diagonally: block
                // (0,0) gives 0 and is flat, (1,0) gives 1 and is not, (2,1) gives 3 and is flat
                // again.
                const bool flat = ((x / 128) + (y / 96)) % 3 == 0;
                p[0] = flat ? 30 : uint8_t(x / 4);
                p[1] = flat ? 30 : uint8_t(y / 16);
                p[2] = flat ? 200 : uint8_t((x + y) / 8 + ((r >> 28) & 1));
                p[3] = x < 900 ? 255 : uint8_t(r >> 24);
            }
    }
    return px;
}

std::string scratch(const std::string &name) {
    const char *dir = getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/fbbench-" + std::to_string(getpid()) + "-" + name;
}

bool writePicture(const std::string &path, int mode, int height) {
    const auto &px = picture(height);
    FB *fb = FBopen(path.c_str(), mode, FB_TYPE_SGI, kWidth, height, 4);
    if (!fb) return false;
    bool ok = true;
    auto *data = const_cast<uint8_t *>(px.data());
    if (mode == FB_WRITE_IMAGE) {
        ok = FBwrite(fb, data) == kWidth * height;
    } else {
        // Starts at the last buffer row because scanlines are written top first and the buffer
        // holds the bottom row first. Testing ok before y stops at the first short write.
        for (int y = height - 1; ok && y >= 0; --y) ok = FBwrite(fb, data + size_t(y) * kWidth * 4) == kWidth;
    }
    return FBclose(fb) == 1 && ok;
}

// Verbatim files come from imglib: the format module writes run-length only.
bool writeVerbatim(const std::string &path, int height) {
    const auto &px = picture(height);
    SgiImage *im = iopen(path.c_str(), "w", IMG_VERBATIM(1), 3, kWidth, unsigned(height), 4);
    if (!im) return false;
    std::vector<uint16_t> row(kWidth);
    bool ok = true;
    // The library takes one channel of one row at a time, in 16-bit values, so the interleaved
    // bytes are picked apart: x = 1, y = 0, z = 2 comes from byte 6. Rows need no reversal here,
    // as row 0 of an SGI image is the bottom one.
    for (int z = 0; z < 4; ++z)
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < kWidth; ++x) row[size_t(x)] = px[(size_t(y) * kWidth + size_t(x)) * 4 + size_t(z)];
            ok = ok && putrow(im, row.data(), y, z) == kWidth;
        }
    // sgi_close reports success as 0, where FBclose reports it as 1. It stands first so that the
    // file is closed after a failed putrow as well.
    return sgi_close(im) == 0 && ok;
}

// Files to read, made once per kind and height and removed at exit.
const std::string &inputFile(bool verbatim, int height) {
    static std::map<std::pair<bool, int>, std::string> files;
    // A new entry is an empty string, which means the file has not been made yet. Map references
    // stay valid, so the returned path can be held while other files are added.
    auto &path = files[{verbatim, height}];
    if (path.empty()) {
        path = scratch(std::string(verbatim ? "verbatim-" : "rle-") + std::to_string(height) + ".sgi");
        if (!(verbatim ? writeVerbatim(path, height) : writePicture(path, FB_WRITE_IMAGE, height))) {
            fprintf(stderr, "bench_sgi: cannot make %s: %s\n", path.c_str(), FBgetError());
            // Ends the whole process, not just this benchmark. Once the handler below is
            // registered, exit also runs it and removes the files made earlier.
            exit(1);
        }
        // One registration serves all entries, as the handler walks the map when it runs. It is
        // registered after the map is constructed, so it runs before the map is destroyed.
        static bool registered = false;
        if (!registered) {
            registered = true;
            atexit([] {
                for (auto &f : files) unlink(f.second.c_str());
            });
        }
    }
    return path;
}

void setLabels(benchmark::State &state, int mode, int height) {
    state.SetBytesProcessed(int64_t(state.iterations()) * kWidth * height * 4);
    state.SetLabel(std::to_string(kWidth) + "x" + std::to_string(height) + " mode " + std::to_string(mode));
}

void readPicture(benchmark::State &state, bool verbatim) {
    const int mode = int(state.range(0)), height = int(state.range(1));
    // The first use of a kind and height writes the file, so this has to stay outside the timed
    // loop.
    const std::string &path = inputFile(verbatim, height);
    std::vector<uint8_t> px(size_t(kWidth) * size_t(height) * 4);
    for (auto _ : state) {
        FB *fb = FBopen(path.c_str(), mode);
        if (!fb) {
            state.SkipWithError(FBgetError());
            return;
        }
        bool ok;
        if (mode == FB_READ_IMAGE) {
            ok = FBread(fb, px.data()) == kWidth * height;
        } else {
            ok = true;
            for (int y = height - 1; ok && y >= 0; --y) ok = FBread(fb, px.data() + size_t(y) * kWidth * 4) == kWidth;
        }
        // Closes before looking at ok, so the early return below leaves no handle open.
        FBclose(fb);
        if (!ok) {
            state.SkipWithError("short read");
            return;
        }
        benchmark::DoNotOptimize(px.data());
    }
    setLabels(state, mode, height);
}

void BM_SgiReadRle(benchmark::State &state) { readPicture(state, false); }
void BM_SgiReadVerbatim(benchmark::State &state) { readPicture(state, true); }

void BM_SgiWriteRle(benchmark::State &state) {
    const int mode = int(state.range(0)), height = int(state.range(1));
    const std::string path = scratch("out.sgi");
    picture(height);
    for (auto _ : state) {
        if (!writePicture(path, mode, height)) {
            state.SkipWithError(FBgetError());
            break;
        }
    }
    unlink(path.c_str());
    setLabels(state, mode, height);
}

void sizes(benchmark::internal::Benchmark *b, int mode1, int mode2) {
    // The argument order must match both ArgNames and the range() calls: mode first, then height.
    for (int mode : {mode1, mode2})
        for (int height : {4096, 16384}) b->Args({mode, height});
    b->ArgNames({"mode", "height"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_SgiReadRle)->Apply([](auto *b) { sizes(b, FB_READ_IMAGE, FB_READ_SCANLINE); });
BENCHMARK(BM_SgiReadVerbatim)->Apply([](auto *b) { sizes(b, FB_READ_IMAGE, FB_READ_SCANLINE); });
BENCHMARK(BM_SgiWriteRle)->Apply([](auto *b) { sizes(b, FB_WRITE_IMAGE, FB_WRITE_SCANLINE); });

}  // namespace
