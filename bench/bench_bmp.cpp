// BMP reading and writing, whole picture (modes 1, 2) and per scanline
// (5, 6), 24 and 32 bits, on generated RGBA pictures: MiB/s of 4-byte pixels.
// Arguments: width, height.  memcpy of the same bytes is the ceiling.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "fb.h"

namespace {

// Smooth gradients, flat areas and an antialiased disc, bottom row first.
const std::vector<uint8_t> &picture(int w, int h) {
    static std::map<std::pair<int, int>, std::vector<uint8_t>> cache;
    // The lookup creates an empty vector for a new size, so empty means not yet drawn. References
    // into a std::map survive later insertions, so a caller may keep one while other sizes are
    // added.
    auto &p = cache[{w, h}];
    if (!p.empty()) return p;
    p.resize(size_t(w) * size_t(h) * 4);
    const double cx = w * 0.6, cy = h * 0.4, r = (w < h ? w : h) * 0.3;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t *px = &p[(size_t(y) * size_t(w) + size_t(x)) * 4];
            double d = std::hypot(x - cx, y - cy) - r;
            // Share of the pixel inside the disc, from the signed distance d to its edge: 1 deeper
            // than one pixel, 0 more than one pixel outside, linear between, so d = 0.5 gives
            // 0.25.
            double cover = d < -1 ? 1 : d > 1 ? 0 : (1 - d) / 2;
            // Blue is flat in the bottom third, then jumps to the gradient: with h = 4096, row
            // 1364 has 60 and row 1365 has 1365 * 255 / 4096 = 84.
            uint8_t g = uint8_t(x * 255 / w), b = uint8_t(y < h / 3 ? 60 : y * 255 / h);
            px[0] = uint8_t(cover * 230 + (1 - cover) * g);
            px[1] = uint8_t(cover * 40 + (1 - cover) * (x > w / 2 ? 200 : 90));
            px[2] = uint8_t(cover * 20 + (1 - cover) * b);
            px[3] = uint8_t(cover * 255 + (1 - cover) * 128);
        }
    return p;
}

class Scratch {
public:
    Scratch() {
        const char *base = getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/fbbench.XXXXXX";
        // mkdtemp replaces the X's in place, hence the writable, null-terminated copy of the
        // template.
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data())) abort();
        dir_ = buf.data();
    }
    ~Scratch() {
        // With an error_code, remove_all reports a file-system failure instead of throwing; an
        // exception leaving a destructor would end the program.
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    std::string file(const std::string &name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
};

Scratch &scratch() {
    static Scratch s;
    return s;
}

// "w" or "r", then the type and size.
std::string nameFor(char way, int type, int w, int h) {
    char name[64];
    // At most 41 bytes with the terminator, even with three 11-character ints, so nothing is cut.
    snprintf(name, sizeof name, "%c%d_%dx%d.bmp", way, type, w, h);
    return name;
}

bool writeFile(const std::string &path, int type, int mode, int w, int h, const uint8_t *pic) {
    FB *fb = FBopen(path.c_str(), mode, type, w, h, 4);
    if (!fb) return false;
    bool ok = true;
    if (mode == FB_WRITE_IMAGE) {
        ok = FBwrite(fb, const_cast<uint8_t *>(pic)) == w * h;
    } else {
        // The file stores the bottom row first, and so does the buffer.
        for (int y = 0; y < h && ok; ++y)
            ok = FBwrite(fb, const_cast<uint8_t *>(pic) + size_t(y) * size_t(w) * 4) == w;
    }
    // FBclose stands first so that it runs even after a failed write; behind ok it would be
    // skipped and the handle left open.
    return FBclose(fb) == 1 && ok;
}

void BM_Write(benchmark::State &state, int type, int mode) {
    const int w = int(state.range(0)), h = int(state.range(1));
    const auto &pic = picture(w, h);
    const std::string path = scratch().file(nameFor('w', type, w, h));
    for (auto _ : state) {
        if (!writeFile(path, type, mode, w, h, pic.data())) {
            state.SkipWithError(FBgetError());
            break;
        }
    }
    // The 64-bit factor comes first to keep the whole product in 64 bits: a 4096 x 4096 picture is
    // 2^26 bytes, so 32 iterations would already overflow an int.
    state.SetBytesProcessed(int64_t(state.iterations()) * w * h * 4);
}

void BM_Read(benchmark::State &state, int type, int mode) {
    const int w = int(state.range(0)), h = int(state.range(1));
    const std::string path = scratch().file(nameFor('r', type, w, h));
    // The name leaves out the mode, so whole-picture and scanline runs of one type and size share
    // a file, written by whichever runs first and outside the timed loop.
    if (access(path.c_str(), F_OK) != 0 &&
        !writeFile(path, type, FB_WRITE_IMAGE, w, h, picture(w, h).data())) {
        state.SkipWithError(FBgetError());
        return;
    }
    std::vector<uint8_t> buf(size_t(w) * size_t(h) * 4, 1);
    for (auto _ : state) {
        FB *fb = FBopen(path.c_str(), mode);
        if (!fb) {
            state.SkipWithError("open failed");
            break;
        }
        bool ok = true;
        if (mode == FB_READ_IMAGE) {
            ok = FBread(fb, buf.data()) == w * h;
        } else {
            // Scanlines arrive top row first while the buffer keeps the bottom row first, so
            // filling starts at the last row.
            for (int y = h - 1; y >= 0 && ok; --y) ok = FBread(fb, buf.data() + size_t(y) * size_t(w) * 4) == w;
        }
        FBclose(fb);
        if (!ok) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * w * h * 4);
}

void BM_Memcpy(benchmark::State &state) {
    const size_t n = size_t(state.range(0)) * size_t(state.range(1)) * 4;
    std::vector<uint8_t> a(n, 3), b(n, 4);
    for (auto _ : state) {
        memcpy(b.data(), a.data(), n);
        benchmark::DoNotOptimize(b.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}

void sizes(benchmark::internal::Benchmark *b) {
    // The first and last sizes have the same 16777216 pixels in different shapes; the second and
    // third differ only in height, fourfold, which shows any cost that grows with it.
    b->Args({4096, 4096})->Args({1024, 4096})->Args({1024, 16384});
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace

BENCHMARK(BM_Memcpy)->Args({4096, 4096})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_Read, bmp32_whole, FB_TYPE_BMP32, FB_READ_IMAGE)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Read, bmp32_scanline, FB_TYPE_BMP32, FB_READ_SCANLINE)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Read, bmp24_whole, FB_TYPE_BMP24, FB_READ_IMAGE)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Read, bmp24_scanline, FB_TYPE_BMP24, FB_READ_SCANLINE)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Write, bmp32_whole, FB_TYPE_BMP32, FB_WRITE_IMAGE)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Write, bmp32_scanline, FB_TYPE_BMP32, FB_WRITE_SCANLINE)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Write, bmp24_whole, FB_TYPE_BMP24, FB_WRITE_IMAGE)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Write, bmp24_scanline, FB_TYPE_BMP24, FB_WRITE_SCANLINE)->Apply(sizes);
