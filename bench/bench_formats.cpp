// Reading and writing every format, whole picture and per scanline, on a
// render-like and a noisy 4096 x 4096 picture; tall pictures for the growth
// with height; memcpy of the same bytes, and the kernel's cost of writing
// them, as the ceilings.
//
// Files stay in $FB_BENCH_DIR (default /dev/shm/fbbench, in memory, so that
// disk write-back does not blur the library's own cost) so that
// bench/peers.py can time another library on exactly the same files.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "fb.h"
#include "pictures.h"
#include "writers.h"

namespace {

using fbbench::Format;

std::string benchDir() {
    const char *d = getenv("FB_BENCH_DIR");
    struct stat sb;
    std::string dir = d && *d ? d : stat("/dev/shm", &sb) == 0 ? "/dev/shm/fbbench" : "/tmp/fbbench";
    mkdir(dir.c_str(), 0777);
    return dir;
}

const std::vector<uint8_t> &picture(const std::string &kind, int w, int h) {
    static std::map<std::string, std::vector<uint8_t>> cache;
    std::string key = kind + std::to_string(w) + "x" + std::to_string(h);
    auto it = cache.find(key);
    if (it == cache.end())
        it = cache.emplace(key, kind == "noise" ? fbbench::noisePicture(w, h)
                                                : fbbench::renderPicture(w, h)).first;
    return it->second;
}

// What the caller hands a writer: 16-bit TIFF takes two cells a pixel, the
// high bytes first.
int cellsPerPixel(const Format &f) { return f.cells; }

const std::vector<uint8_t> &cells(const Format &f, const std::string &kind, int w, int h) {
    const auto &pic = picture(kind, w, h);
    if (cellsPerPixel(f) == 1) return pic;
    static std::map<std::string, std::vector<uint8_t>> cache;
    auto &out = cache[kind + std::to_string(w) + "x" + std::to_string(h)];
    if (out.empty()) {
        out.resize(pic.size() * 2);
        for (size_t i = 0; i < pic.size() / 4; ++i) {
            memcpy(&out[8 * i], &pic[4 * i], 4);
            for (int b = 0; b < 4; ++b) out[8 * i + 4 + size_t(b)] = uint8_t(pic[4 * i + size_t(b)] * 37);
        }
    }
    return out;
}

std::string fileFor(const Format &f, const std::string &kind, int w, int h) {
    std::string path = benchDir() + "/" + f.name + "-" + kind;
    if (w != 4096 || h != 4096) {
        path += '-';
        path += std::to_string(w);
        path += 'x';
        path += std::to_string(h);
    }
    return path + f.ext;
}

bool writeFile(const Format &f, const std::string &path, const std::vector<uint8_t> &pic, int w,
               int h, bool perScanline) {
    FB *fb = FBopen(path.c_str(), perScanline ? FB_WRITE_SCANLINE : FB_WRITE_IMAGE, f.type, w, h,
                    f.channels);
    if (!fb) return false;
    bool ok = true;
    uint8_t *p = const_cast<uint8_t *>(pic.data());
    const int m = cellsPerPixel(f);
    if (!perScanline) {
        ok = FBwrite(fb, p) == w * h * m;
    } else {
        for (int i = 0; i < h && ok; ++i) {
            int row = f.bottomFirst ? i : h - 1 - i;
            ok = FBwrite(fb, p + size_t(row) * size_t(w) * 4 * size_t(m)) == w;
        }
    }
    return FBclose(fb) && ok;
}

bool readFile(const std::string &path, std::vector<uint8_t> &buf, bool perScanline) {
    FB *fb = FBopen(path.c_str(), perScanline ? FB_READ_SCANLINE : FB_READ_IMAGE);
    if (!fb) return false;
    const int w = fb->width, h = fb->height;
    bool ok = true;
    if (!perScanline) {
        ok = FBread(fb, buf.data()) == w * h;
    } else {
        for (int y = h - 1; y >= 0 && ok; --y) ok = FBread(fb, buf.data() + size_t(y) * size_t(w) * 4) == w;
    }
    FBclose(fb);
    return ok;
}

void writeBench(benchmark::State &state, const Format &f, std::string kind, int w, int h, bool lines) {
    const auto &pic = cells(f, kind, w, h);
    std::string path = fileFor(f, kind, w, h);
    for (auto _ : state) {
        if (!writeFile(f, path, pic, w, h, lines)) {
            state.SkipWithError(FBgetError());
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * w * h * 4);
}

void readBench(benchmark::State &state, const Format &f, std::string kind, int w, int h, bool lines) {
    const auto &pic = picture(kind, w, h);
    std::string path = fileFor(f, kind, w, h);
    // Written afresh: a file left by an earlier run may come from another
    // build, and pages that have sat in the cache a while map more slowly.
    if (!writeFile(f, path, cells(f, kind, w, h), w, h, false)) {
        state.SkipWithError(FBgetError());
        return;
    }
    std::vector<uint8_t> buf(pic.size());
    for (auto _ : state) {
        if (!readFile(path, buf, lines)) {
            state.SkipWithError(FBgetError());
            break;
        }
        benchmark::DoNotOptimize(buf.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(pic.size()));
}

void memcpyBench(benchmark::State &state) {
    const auto &pic = picture("render", 4096, 4096);
    std::vector<uint8_t> dst(pic.size());
    for (auto _ : state) {
        memcpy(dst.data(), pic.data(), pic.size());
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(pic.size()));
}

// The kernel's own cost of a written file: the picture's bytes into a new
// file in 64 KiB write calls, no conversion at all.  No writer can beat it.
void writeFloorBench(benchmark::State &state) {
    const auto &pic = picture("render", 4096, 4096);
    const std::string path = benchDir() + "/floor.raw";
    constexpr size_t kBlock = 64 * 1024;
    for (auto _ : state) {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        bool ok = fd >= 0;
        for (size_t at = 0; ok && at < pic.size(); at += kBlock)
            ok = write(fd, pic.data() + at, kBlock) == ssize_t(kBlock);
        if (fd >= 0 && close(fd) != 0) ok = false;
        if (!ok) {
            state.SkipWithError("write failed");
            break;
        }
    }
    unlink(path.c_str());
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(pic.size()));
}

// Rows copied the way the per-scanline readers fill a picture, top row into
// the last buffer row first: how much the machine itself slows down once
// the picture no longer fits its caches.
void tallMemcpyBench(benchmark::State &state, int w, int h) {
    const auto &pic = picture("render", w, h);
    std::vector<uint8_t> dst(pic.size());
    const size_t row = size_t(w) * 4;
    for (auto _ : state) {
        for (int y = h - 1; y >= 0; --y) memcpy(dst.data() + size_t(y) * row, pic.data() + size_t(y) * row, row);
        benchmark::DoNotOptimize(dst.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(pic.size()));
}

}  // namespace

int main(int argc, char **argv) {
    benchmark::RegisterBenchmark("memcpy/64MiB", memcpyBench)->Unit(benchmark::kMillisecond)->UseRealTime();
    benchmark::RegisterBenchmark("floor/write/64MiB", writeFloorBench)
        ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
    for (int h : {4096, 16384}) {
        std::string name = std::string("tall-read/memcpy/1024x") + std::to_string(h);
        benchmark::RegisterBenchmark(name.c_str(), tallMemcpyBench, 1024, h)
            ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
    }
    for (const Format &f : fbbench::writerFormats()) {
        for (const char *kind : {"render", "noise"}) {
            for (bool lines : {false, true}) {
                std::string suffix = std::string(f.name) + "/" + kind + (lines ? "/scanline" : "/whole");
                // Writing first, so the reads find the files.
                benchmark::RegisterBenchmark(("write/" + suffix).c_str(), writeBench, f, std::string(kind),
                                             4096, 4096, lines)
                    ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
                benchmark::RegisterBenchmark(("read/" + suffix).c_str(), readBench, f, std::string(kind),
                                             4096, 4096, lines)
                    ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
            }
        }
        for (int h : {4096, 16384}) {
            std::string suffix = std::string(f.name) + "/1024x" + std::to_string(h);
            benchmark::RegisterBenchmark(("tall-write/" + suffix).c_str(), writeBench, f,
                                         std::string("render"), 1024, h, true)
                ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
            benchmark::RegisterBenchmark(("tall-read/" + suffix).c_str(), readBench, f,
                                         std::string("render"), 1024, h, true)
                ->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);
        }
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
