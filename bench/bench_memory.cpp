// Memory the library holds while it reads or writes a 4096 x 4096 picture
// of every format, beyond the caller's buffer.  Counters: heap_KiB, the peak
// of live heap bytes during the open, transfer and close minus those live
// before (a counting malloc); over_1MiB, 1 when that passes 1 MiB (libtiff's
// strip buffers count in); rss_KiB, the peak resident set over the resident
// set before (Linux; it also counts file pages a reader maps).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "fb.h"
#include "pictures.h"
#include "writers.h"

extern "C" {
// glibc's own allocator entry points. The replacements below must call these, since calling malloc
// from malloc would recurse without end.
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);
}

namespace {

// Live heap bytes and their highest value so far. They are atomic because any thread may allocate,
// and initialised at compile time, so allocations made before main can already use them.
std::atomic<size_t> g_live{0}, g_peak{0};

// Counts the usable size rather than the requested one, because uncounted() can ask for the same
// figure again without a stored length: where malloc(100) yields 104 usable bytes, 104 are added
// and later 104 subtracted.
void counted(void *p) {
    if (!p) return;
    const size_t now = g_live.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
    size_t peak = g_peak.load();
    // A failed exchange reloads peak, so the loop ends once this thread has stored its value or
    // another has stored one at least as high.
    while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
    }
}

void uncounted(void *p) {
    if (p) g_live.fetch_sub(malloc_usable_size(p));
}

}  // namespace

extern "C" {
void *malloc(size_t n) {
    void *p = __libc_malloc(n);
    counted(p);
    return p;
}
void *calloc(size_t n, size_t m) {
    void *p = __libc_calloc(n, m);
    counted(p);
    return p;
}
void *realloc(void *old, size_t n) {
    // The old block leaves the count first, because its pointer may no longer be valid after the
    // call. When realloc(old, 0) frees the block and returns null, nothing is added back.
    uncounted(old);
    void *p = __libc_realloc(old, n);
    if (p)
        counted(p);
    else if (old && n)
        counted(old);  // a failed realloc leaves the old block
    return p;
}
void free(void *p) {
    // Must come before the release: malloc_usable_size may only be asked about a live block.
    uncounted(p);
    __libc_free(p);
}
void *memalign(size_t a, size_t n) {
    void *p = __libc_memalign(a, n);
    counted(p);
    return p;
}
void *aligned_alloc(size_t a, size_t n) { return memalign(a, n); }
int posix_memalign(void **out, size_t a, size_t n) {
    // Goes through memalign above, which does the counting; counting here too would enter the
    // block twice.
    void *p = memalign(a, n);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}
}

namespace {

using fbbench::Format;

constexpr int kSide = 4096;

std::string fileFor(const Format &f, const char *kind) {
    const char *d = getenv("FB_BENCH_DIR");
    std::string dir = d && *d ? d : "/tmp";
    mkdir(dir.c_str(), 0777);
    return dir + "/fbmem-" + f.name + "-" + kind + f.ext;
}

const std::vector<uint8_t> &cellsOf(const Format &f, const char *kind) {
    static std::vector<uint8_t> pics[2][2];
    // Indexed by noise or not, then by cells - 1, so f.cells must be 1 or 2.
    auto &out = pics[strcmp(kind, "noise") == 0][f.cells - 1];
    if (out.empty()) {
        auto pic = strcmp(kind, "noise") == 0 ? fbbench::noisePicture(kSide, kSide)
                                              : fbbench::renderPicture(kSide, kSide);
        if (f.cells == 1) {
            out = std::move(pic);
        } else {
            // Two cells take 8 bytes a pixel, high bytes then low bytes. Repeating the same four
            // makes a sample v into v * 257, so 128 becomes 32896.
            out.resize(pic.size() * 2);
            for (size_t i = 0; i < pic.size() / 4; ++i) {
                memcpy(&out[8 * i], &pic[4 * i], 4);
                memcpy(&out[8 * i + 4], &pic[4 * i], 4);
            }
        }
    }
    return out;
}

// A "Vm...:" figure of /proc/self/status in KiB, or 0.
long statusKiB(const char *field) {
    FILE *in = fopen("/proc/self/status", "r");
    if (!in) return 0;
    char line[256];
    long kib = 0;
    const size_t n = strlen(field);
    while (fgets(line, sizeof line, in))
        if (strncmp(line, field, n) == 0) kib = atol(line + n);
    fclose(in);
    return kib;
}

// Starts a new peak of the resident set (Linux 4.0 on); false where it cannot.
bool resetPeakRss() {
    FILE *out = fopen("/proc/self/clear_refs", "w");
    if (!out) return false;
    const bool ok = fputs("5", out) >= 0;
    // stdio buffers the "5", so the kernel may refuse it only when fclose flushes; its result
    // therefore counts too.
    return fclose(out) == 0 && ok;
}

bool transfer(const Format &f, const std::string &path, std::vector<uint8_t> &pic, bool writing,
              bool lines) {
    const int mode = writing ? (lines ? FB_WRITE_SCANLINE : FB_WRITE_IMAGE)
                             : (lines ? FB_READ_SCANLINE : FB_READ_IMAGE);
    FB *fb = writing ? FBopen(path.c_str(), mode, f.type, kSide, kSide, f.channels)
                     : FBopen(path.c_str(), mode);
    if (!fb) return false;
    bool ok = true;
    // Readers deliver one cell a pixel.
    const int cells = writing ? f.cells : 1;
    const size_t row = size_t(kSide) * 4 * size_t(cells);
    if (!lines) {
        // The expected count is in cells: 16777216 for one cell a pixel, 33554432 when writing
        // two.
        ok = (writing ? FBwrite(fb, pic.data()) : FBread(fb, pic.data())) == kSide * kSide * cells;
    } else {
        for (int i = 0; i < kSide && ok; ++i) {
            // Rows go the way each writer takes them; readers deliver top first.
            const bool up = writing && (f.type == FB_TYPE_BMP24 || f.type == FB_TYPE_BMP32);
            unsigned char *p = pic.data() + size_t(up ? i : kSide - 1 - i) * row;
            ok = (writing ? FBwrite(fb, p) : FBread(fb, p)) == kSide;
        }
    }
    return FBclose(fb) && ok;
}

void memoryBench(benchmark::State &state, const Format &f, const char *kind, bool writing, bool lines) {
    const std::string path = fileFor(f, kind);
    // A copy, because reading overwrites the buffer and the cached picture must stay intact for
    // later benchmarks. It is made before the baseline and so is not measured.
    std::vector<uint8_t> pic = cellsOf(f, kind);
    struct stat sb;
    if (!writing && stat(path.c_str(), &sb) != 0 && !transfer(f, path, pic, true, false)) {
        state.SkipWithError(FBgetError());
        return;
    }
    size_t worst = 0;
    long rss = -1;
    for (auto _ : state) {
        const bool peakReset = resetPeakRss();
        const long rssBefore = statusKiB("VmRSS:");
        // Taken after statusKiB() has closed its file, so that buffer is not in the baseline.
        // Starting the peak at the same value keeps the later difference from going below zero.
        const size_t base = g_live.load();
        g_peak.store(base);
        if (!transfer(f, path, pic, writing, lines)) {
            state.SkipWithError(FBgetError());
            return;
        }
        worst = std::max(worst, g_peak.load() - base);
        if (peakReset) rss = std::max(rss, statusKiB("VmHWM:") - rssBefore);
    }
    state.counters["heap_KiB"] = double(worst) / 1024;
    state.counters["over_1MiB"] = worst > (size_t(1) << 20) ? 1 : 0;
    // rss stays -1 when the peak could not be reset, and the counter is then left out instead of
    // showing a misleading figure.
    if (rss >= 0) state.counters["rss_KiB"] = double(rss);
}

}  // namespace

int main(int argc, char **argv) {
    for (const Format &f : fbbench::writerFormats())
        for (const char *kind : {"render", "noise"})
            for (bool writing : {true, false})
                for (bool lines : {false, true}) {
                    std::string name = std::string(writing ? "write/" : "read/") + f.name + "/" + kind +
                                       (lines ? "/scanline" : "/whole");
                    // One iteration is enough, as the counters are peaks, not rates. Writing is
                    // registered before reading, so the reads usually find their files;
                    // memoryBench() makes a missing one itself.
                    benchmark::RegisterBenchmark(name.c_str(), memoryBench, f, kind, writing, lines)
                        ->Iterations(1)
                        ->Unit(benchmark::kMillisecond);
                }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
