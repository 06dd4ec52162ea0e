// The tools' JPEG and OpenEXR readers on files already in memory, so that
// bench/bridges.py can set their decoding beside Pillow's and oiiotool's.
// The files come from FB_BRIDGE_JPEG and FB_BRIDGE_EXR (bridges.py makes them).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "exr.h"

namespace {

// An unset variable and a file that cannot be opened both give an empty vector, which decode()
// reports as one error.
std::vector<uint8_t> fileFrom(const char *variable) {
    const char *path = getenv(variable);
    if (!path) return {};
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

template <bool (*Read)(const uint8_t *, size_t, fbconv::Header &, fbconv::Picture *, std::string &)>
void decode(benchmark::State &state, const char *variable, bool deep) {
    const std::vector<uint8_t> file = fileFrom(variable);
    if (file.empty()) {
        state.SkipWithError((std::string(variable) + " names no file").c_str());
        return;
    }
    fbconv::exrOptions().deep = deep;
    fbconv::Header info;
    fbconv::Picture pic;
    std::string error;
    for (auto _ : state) {
        if (!Read(file.data(), file.size(), info, &pic, error)) {
            state.SkipWithError(error.c_str());
            return;
        }
        benchmark::DoNotOptimize(pic.pixels.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(pic.pixels.size()));
}

void BM_JpegDecode(benchmark::State &state) { decode<fbconv::readJpeg>(state, "FB_BRIDGE_JPEG", false); }
void BM_ExrDecode8(benchmark::State &state) { decode<fbconv::readExr>(state, "FB_BRIDGE_EXR", false); }
void BM_ExrDecode16(benchmark::State &state) { decode<fbconv::readExr>(state, "FB_BRIDGE_EXR", true); }
// The default sRGB transfer by the bridge's own tables, against the same
// transfer named (--colorspace linear srgb) through OpenColorIO: the tables
// stay only while they are faster.
void BM_ExrDecode16NamedSrgb(benchmark::State &state) {
    fbconv::ThreadExrOptions named(fbconv::exrOptions());
    named.options().colourFrom = "linear";
    named.options().colourTo = "srgb";
    decode<fbconv::readExr>(state, "FB_BRIDGE_EXR", true);
}

}  // namespace

BENCHMARK(BM_JpegDecode)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ExrDecode8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ExrDecode16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ExrDecode16NamedSrgb)->Unit(benchmark::kMillisecond)->UseRealTime();
