// RLA writing and reading, whole picture (modes 2 and 1) and per scanline
// (modes 6 and 5), on 1024-wide pictures of two heights: the taller one
// must cost no more per scanline than the shorter.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <unistd.h>
#include <vector>

#include "fb.h"

namespace {

// Times RLA writing and reading through FBopen, FBwrite, FBread and FBclose on a scratch file that
// each benchmark removes after its loop. picture() builds one picture per height and keeps it, so
// writer and reader work on the same pixels. The read benchmark first writes its input untimed,
// then decodes it in the loop, and compares the last result with picture() once timing is over.
// Argument 0 is the height and argument 1 the mode.
constexpr int kWidth = 1024;

// Render-like: gradients, flat bands, an antialiased disc edge and a strip
// of noise, so both runs and literal stretches are exercised.
const std::vector<uint8_t> &picture(int height) {
    // An empty vector marks a height not built yet. References into a std::map survive later
    // insertions, so callers may hold the result.
    static std::map<int, std::vector<uint8_t>> cache;
    auto &px = cache[height];
    if (!px.empty()) return px;
    px.resize(size_t(kWidth) * size_t(height) * 4);
    uint32_t seed = 1;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            uint8_t *p = &px[(size_t(y) * kWidth + size_t(x)) * 4];
            // The disc repeats every 1024 rows, as do the 64-row bands of p[1] (16 steps of 16
            // wrap at 256), so the taller picture has the same kind of rows, only more of them.
            int dx = x - 512, dy = (y % 1024) - 512;
            int d2 = dx * dx + dy * dy;
            seed = seed * 1664525u + 1013904223u;
            p[0] = uint8_t(x / 4);
            p[1] = uint8_t((y / 64) * 16);
            p[2] = d2 < 300 * 300 ? 220 : d2 < 302 * 302 ? uint8_t(220 - (d2 - 90000) / 5) : 40;
            p[3] = x >= 900 ? uint8_t(seed >> 24) : 255;
        }
    }
    return px;
}

std::string scratchFile(const char *what, int height) {
    const char *dir = getenv("TMPDIR");
    return std::string(dir && *dir ? dir : "/tmp") + "/bench-rla-" + what + "-" +
           std::to_string(getpid()) + "-" + std::to_string(height) + ".rla";
}

bool writeFile(const std::string &path, int height, int mode) {
    const auto &px = picture(height);
    FB *fb = FBopen(path.c_str(), mode, FB_TYPE_RLA, kWidth, height, 4);
    if (!fb) return false;
    bool ok = true;
    if (mode == FB_WRITE_IMAGE) {
        ok = FBwrite(fb, const_cast<uint8_t *>(px.data())) == kWidth * height;
    } else {
        const size_t rowBytes = size_t(kWidth) * 4;
        // Scanlines go top row first while the buffer starts with the bottom row, hence the walk
        // from the last row down.
        for (int y = height - 1; y >= 0 && ok; --y)
            ok = FBwrite(fb, const_cast<uint8_t *>(px.data() + size_t(y) * rowBytes)) == kWidth;
    }
    // FBclose comes first in the condition so that the handle is closed even after a failed write.
    return FBclose(fb) == 1 && ok;
}

void setBytes(benchmark::State &state, int height) {
    state.SetBytesProcessed(int64_t(state.iterations()) * kWidth * height * 4);
}

void BM_RlaWrite(benchmark::State &state) {
    const int height = int(state.range(0)), mode = int(state.range(1));
    // Fills the cache here, or the first iteration would time the generation too.
    picture(height);
    const std::string path = scratchFile("write", height);
    for (auto _ : state) {
        if (!writeFile(path, height, mode)) {
            state.SkipWithError(FBgetError());
            break;
        }
    }
    unlink(path.c_str());
    setBytes(state, height);
}

void BM_RlaRead(benchmark::State &state) {
    const int height = int(state.range(0)), mode = int(state.range(1));
    const std::string path = scratchFile("read", height);
    if (!writeFile(path, height, FB_WRITE_IMAGE)) {
        state.SkipWithError(FBgetError());
        return;
    }
    std::vector<uint8_t> out(size_t(kWidth) * size_t(height) * 4);
    const size_t rowBytes = size_t(kWidth) * 4;
    for (auto _ : state) {
        FB *fb = FBopen(path.c_str(), mode);
        if (!fb) {
            state.SkipWithError(FBgetError());
            break;
        }
        if (mode == FB_READ_IMAGE) {
            FBread(fb, out.data());
        } else {
            for (int y = height - 1; y >= 0; --y) FBread(fb, out.data() + size_t(y) * rowBytes);
        }
        FBclose(fb);
        benchmark::DoNotOptimize(out.data());
    }
    // The loop ignores what FBread returns; comparing here checks the pixels without adding to the
    // measured time.
    if (out != picture(height)) state.SkipWithError("read back a different picture");
    unlink(path.c_str());
    setBytes(state, height);
}

void sizes(benchmark::internal::Benchmark *b, int wholeMode, int lineMode) {
    b->ArgNames({"height", "mode"})->UseRealTime()->Unit(benchmark::kMillisecond);
    // 16384 is four times 4096, so equal bytes per second at both heights means that the cost per
    // row has not grown.
    for (int mode : {wholeMode, lineMode})
        for (int height : {4096, 16384}) b->Args({height, mode});
}

BENCHMARK(BM_RlaWrite)->Apply([](auto *b) { sizes(b, FB_WRITE_IMAGE, FB_WRITE_SCANLINE); });
BENCHMARK(BM_RlaRead)->Apply([](auto *b) { sizes(b, FB_READ_IMAGE, FB_READ_SCANLINE); });

}  // namespace
