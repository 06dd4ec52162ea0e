// pix (24-bit with its matte, written and read as 4 channels) and compressed
// 32-bit pix (read only) on a generated render-like picture.  Figures are
// bytes of 4-byte pixels per second (GiB/s as printed); memcpy of the same
// buffer is the ceiling.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "../tests/common/pix32enc.h"
#include "fb.h"

namespace {

using Picture = std::vector<uint8_t>;

// Smooth gradients, flat areas and antialiased shapes over a transparent
// background, top row first.
Picture renderPicture(int w, int h) {
    Picture px(size_t(w) * h * 4);
    struct Disc {
        float cx, cy, r;
        uint8_t rgb[3];
    };
    const Disc discs[] = {{0.30f, 0.35f, 0.18f, {220, 40, 30}},
                          {0.65f, 0.55f, 0.25f, {30, 120, 210}},
                          {0.50f, 0.80f, 0.12f, {250, 210, 40}}};
    for (int y = 0; y < h; ++y) {
        const float fy = (y + 0.5f) / h;
        for (int x = 0; x < w; ++x) {
            const float fx = (x + 0.5f) / w;
            uint8_t *p = &px[(size_t(y) * w + x) * 4];
            if (fy > 0.7f) {
                // Ground: a gradient that changes every few pixels, opaque.
                p[0] = uint8_t(60 + 80 * fx);
                p[1] = uint8_t(90 + 60 * fy);
                p[2] = uint8_t(40);
                p[3] = 255;
            } else if (fx > 0.85f) {
                // A flat panel.
                p[0] = p[1] = p[2] = 128;
                p[3] = 255;
            } else {
                // Sky: constant along a row, alpha 0.
                p[0] = uint8_t(100 * fy);
                p[1] = uint8_t(140 * fy);
                p[2] = uint8_t(200 + 50 * fy);
                p[3] = 0;
            }
            for (const Disc &d : discs) {
                const float dx = (fx - d.cx) * w, dy = (fy - d.cy) * h;
                const float edge = d.r * h - std::sqrt(dx * dx + dy * dy);
                if (edge <= -1.0f) continue;
                const float a = edge >= 0.0f ? 1.0f : 1.0f + edge;  // one pixel of antialiasing
                const float shade = 0.6f + 0.4f * (1.0f - fy);
                for (int c = 0; c < 3; ++c)
                    p[c] = uint8_t(p[c] * (1.0f - a) + d.rgb[c] * shade * a);
                p[3] = uint8_t(p[3] * (1.0f - a) + 255 * a);
            }
        }
    }
    return px;
}

// Removed at exit; the name is never destroyed, so the exit handler can
// still use it after static strings are gone.
const std::string &scratchDir() {
    static const std::string *dir = [] {
        const char *base = getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/fbbench.XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data())) abort();
        return new std::string(buf.data());
    }();
    static const bool cleanup = atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(*dir, ec);
    }) == 0;
    (void)cleanup;
    return *dir;
}

struct Sample {
    int w, h;
    Picture top;     // top row first, as files and scanline reads order it
    Picture bottom;  // bottom row first, as whole-picture calls want it
    std::string pix, pix32;
};

// The picture and its files, made once per size.
const Sample &sample(int w, int h) {
    static std::map<std::pair<int, int>, Sample> cache;
    auto key = std::make_pair(w, h);
    auto it = cache.find(key);
    if (it != cache.end()) return it->second;
    Sample s{w, h, renderPicture(w, h), {}, {}, {}};
    const size_t rowBytes = size_t(w) * 4;
    s.bottom.resize(s.top.size());
    for (int y = 0; y < h; ++y)
        memcpy(&s.bottom[size_t(h - 1 - y) * rowBytes], &s.top[size_t(y) * rowBytes], rowBytes);
    std::string stem = scratchDir() + "/" + std::to_string(w) + "x" + std::to_string(h);
    s.pix = stem + ".pix";
    FB *fb = FBopen(s.pix.c_str(), FB_WRITE_IMAGE, FB_TYPE_PIX, w, h, 4);
    if (!fb || FBwrite(fb, s.bottom.data()) != w * h || FBclose(fb) != 1) abort();
    s.pix32 = stem + ".p32";
    std::vector<uint8_t> file = fbtest::pix32Encode(s.top.data(), w, h);
    FILE *f = fopen(s.pix32.c_str(), "wb");
    if (!f || fwrite(file.data(), 1, file.size(), f) != file.size() || fclose(f) != 0) abort();
    return cache.emplace(key, std::move(s)).first->second;
}

std::string matteOf(const std::string &pix) { return pix.substr(0, pix.size() - 4) + ".m"; }

void setRate(benchmark::State &state, int w, int h) {
    state.SetBytesProcessed(int64_t(state.iterations()) * w * h * 4);
}
int readWhole(const std::string &name, uint8_t *pixels) {
    FB *fb = FBopen(name.c_str(), FB_READ_IMAGE);
    if (!fb) return 0;
    int n = FBread(fb, pixels);
    FBclose(fb);
    return n;
}

// Scanline by scanline, top row first, into the picture or, with oneRow,
// all into its first row: what a caller streaming rows elsewhere does, and a
// figure that the caller's memory traffic does not blur.
int readScanlines(const std::string &name, uint8_t *pixels, int w, int h, bool oneRow = false) {
    FB *fb = FBopen(name.c_str(), FB_READ_SCANLINE);
    if (!fb) return 0;
    int n = 0;
    for (int y = 0; y < h; ++y) n += FBread(fb, pixels + (oneRow ? 0 : size_t(y) * w * 4));
    FBclose(fb);
    return n;
}

// Colour file, then its matte into the same buffer: all four channels.
void BM_PixRead(benchmark::State &state) {
    const bool perScanline = state.range(0) == FB_READ_SCANLINE;
    const int w = int(state.range(1)), h = int(state.range(2));
    const bool oneRow = state.range(3) != 0;
    const Sample &s = sample(w, h);
    const std::string matte = matteOf(s.pix);
    Picture got(s.top.size());
    for (auto _ : state) {
        int n = perScanline ? readScanlines(s.pix, got.data(), w, h, oneRow) +
                                  readScanlines(matte, got.data(), w, h, oneRow)
                            : readWhole(s.pix, got.data()) + readWhole(matte, got.data());
        if (n != 2 * w * h) state.SkipWithError("short read");
        benchmark::DoNotOptimize(got.data());
    }
    if (!oneRow && got != (perScanline ? s.top : s.bottom)) state.SkipWithError("pixels differ");
    setRate(state, w, h);
}

void BM_PixWrite(benchmark::State &state) {
    const bool perScanline = state.range(0) == FB_WRITE_SCANLINE;
    const int w = int(state.range(1)), h = int(state.range(2));
    const Sample &s = sample(w, h);
    const std::string out = scratchDir() + "/out.pix";
    for (auto _ : state) {
        FB *fb = FBopen(out.c_str(), int(state.range(0)), FB_TYPE_PIX, w, h, 4);
        if (!fb) {
            state.SkipWithError("open failed");
            break;
        }
        int n = 0;
        if (perScanline) {
            for (int y = 0; y < h; ++y) n += FBwrite(fb, const_cast<uint8_t *>(&s.top[size_t(y) * w * 4]));
        } else {
            n = FBwrite(fb, const_cast<uint8_t *>(s.bottom.data()));
        }
        if (FBclose(fb) != 1 || n != w * h) state.SkipWithError("write failed");
    }
    setRate(state, w, h);
}

void BM_Pix32Read(benchmark::State &state) {
    const bool perScanline = state.range(0) == FB_READ_SCANLINE;
    const int w = int(state.range(1)), h = int(state.range(2));
    const bool oneRow = state.range(3) != 0;
    const Sample &s = sample(w, h);
    Picture got(s.top.size());
    for (auto _ : state) {
        int n = perScanline ? readScanlines(s.pix32, got.data(), w, h, oneRow)
                            : readWhole(s.pix32, got.data());
        if (n != w * h) state.SkipWithError("short read");
        benchmark::DoNotOptimize(got.data());
    }
    if (!oneRow && got != (perScanline ? s.top : s.bottom)) state.SkipWithError("pixels differ");
    setRate(state, w, h);
}

void BM_Memcpy(benchmark::State &state) {
    const int w = int(state.range(0)), h = int(state.range(1));
    const Sample &s = sample(w, h);
    Picture dst(s.top.size());
    for (auto _ : state) {
        memcpy(dst.data(), s.top.data(), dst.size());
        benchmark::DoNotOptimize(dst.data());
    }
    setRate(state, w, h);
}

void fileSizes(benchmark::State &state) {
    const Sample &s = sample(int(state.range(0)), int(state.range(1)));
    for (auto _ : state) benchmark::DoNotOptimize(&s);
    auto size = [](const std::string &p) {
        FILE *f = fopen(p.c_str(), "rb");
        if (!f) return 0L;
        fseek(f, 0, SEEK_END);
        long n = ftell(f);
        fclose(f);
        return n;
    };
    state.counters["pix_bytes"] = double(size(s.pix) + size(matteOf(s.pix)));
    state.counters["pix32_bytes"] = double(size(s.pix32));
}

constexpr int kW = 4096, kH = 4096;

}  // namespace

BENCHMARK(BM_Memcpy)->Args({kW, kH})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(fileSizes)->Name("FileSizes")->Args({kW, kH})->Iterations(1);
// Reading: whole and per scanline at 4096 x 4096, then the tall pair, whole
// and streamed through one row.
static void readArgs(benchmark::internal::Benchmark *b) {
    b->ArgNames({"mode", "w", "h", "onerow"});
    b->Args({FB_READ_IMAGE, kW, kH, 0});
    b->Args({FB_READ_SCANLINE, kW, kH, 0});
    for (int h : {4096, 16384}) b->Args({FB_READ_IMAGE, 1024, h, 0});
    for (int h : {4096, 16384}) b->Args({FB_READ_SCANLINE, 1024, h, 1});
    b->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_PixRead)->Apply(readArgs);
BENCHMARK(BM_PixWrite)
    ->ArgNames({"mode", "w", "h"})
    ->Args({FB_WRITE_IMAGE, kW, kH})
    ->Args({FB_WRITE_SCANLINE, kW, kH})
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Pix32Read)->Apply(readArgs);
