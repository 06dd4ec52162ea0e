// Whole-picture TIFF on several threads.  libtiff handles are independent of
// one another, so each worker owns one: readers over the same descriptor
// with positional reads, coders over a file that exists only in memory.
#include "tiff_parallel.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <sched.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "fb_internal.h"

namespace {

constexpr int kDefaultMaxThreads = 16;
constexpr int kMaxThreads = 64;

// Starts fn(i) on n threads; answers false, with none left running, when
// the system would not start them all.
bool startWorkers(std::vector<std::thread> &pool, int n, const std::function<void(int)> &fn,
                  const std::function<void()> &stopAll) {
    try {
        pool.reserve(size_t(n));
        // A local callable keeps the thread state type out of the exports.
        for (int i = 0; i < n; ++i) pool.emplace_back([fn, i] { fn(i); });
        return true;
    } catch (...) {
        stopAll();
        for (auto &t : pool) t.join();
        pool.clear();
        return false;
    }
}

// ---- reading: a handle over a descriptor, by positional reads ----

struct PreadFile {
    int fd;
    uint64_t pos;
};

tmsize_t preadProc(thandle_t h, void *buf, tmsize_t size) {
    auto *f = static_cast<PreadFile *>(h);
    if (size <= 0) return 0;
    ssize_t n = fbPreadFull(f->fd, buf, size_t(size), off_t(f->pos));
    if (n > 0) f->pos += uint64_t(n);
    return tmsize_t(n);
}

tmsize_t noWriteProc(thandle_t, void *, tmsize_t) {
    errno = EBADF;
    return -1;
}

toff_t preadSeekProc(thandle_t h, toff_t off, int whence) {
    auto *f = static_cast<PreadFile *>(h);
    uint64_t base = 0;
    if (whence == SEEK_CUR) base = f->pos;
    if (whence == SEEK_END) {
        struct stat sb;
        if (fstat(f->fd, &sb) != 0) return toff_t(-1);
        base = uint64_t(sb.st_size);
    }
    f->pos = base + off;
    return f->pos;
}

toff_t preadSizeProc(thandle_t h) {
    struct stat sb;
    return fstat(static_cast<PreadFile *>(h)->fd, &sb) == 0 ? toff_t(sb.st_size) : 0;
}

int noCloseProc(thandle_t) { return 0; }
int noMapProc(thandle_t, void **, toff_t *) { return 0; }
void noUnmapProc(thandle_t, void *, toff_t) {}

// ---- writing: a handle whose file is memory, keeping one strip's bytes ----

// Strips are handed over a run at a time, so that small strips (a row of a
// wide picture) do not cost a wake-up each.
constexpr size_t kRunBytes = 256 * 1024;
constexpr uint32_t kMaxRun = 64;

struct StripSink {
    unsigned char *bytes = nullptr;  // the coded strips of a run while `capture` is set
    size_t count = 0, room = 0;
    size_t ends[kMaxRun] = {};  // where each strip of the run ends in `bytes`
    bool capture = false;
    uint64_t pos = 0, size = 0;  // the pretended file
    // Between the worker and the writer.
    std::mutex lock;
    std::condition_variable changed;
    bool full = false;   // the writer has not taken the run yet
    uint32_t coded = 0;  // strips of the run coded, from its first
};

tmsize_t sinkWriteProc(thandle_t h, void *buf, tmsize_t size) {
    auto *s = static_cast<StripSink *>(h);
    if (size <= 0) return 0;
    if (s->capture) {
        const size_t n = size_t(size);
        if (s->count + n > s->room) {
            size_t room = s->room ? s->room : 65536;
            while (room < s->count + n) room *= 2;
            auto *p = static_cast<unsigned char *>(realloc(s->bytes, room));
            if (!p) {
                errno = ENOMEM;
                return -1;
            }
            s->bytes = p;
            s->room = room;
        }
        memcpy(s->bytes + s->count, buf, n);
        s->count += n;
    }
    s->pos += uint64_t(size);
    if (s->pos > s->size) s->size = s->pos;
    return size;
}

tmsize_t noReadProc(thandle_t, void *, tmsize_t) { return 0; }

toff_t sinkSeekProc(thandle_t h, toff_t off, int whence) {
    auto *s = static_cast<StripSink *>(h);
    const uint64_t base = whence == SEEK_CUR ? s->pos : whence == SEEK_END ? s->size : 0;
    s->pos = base + off;
    return s->pos;
}

toff_t sinkSizeProc(thandle_t h) { return static_cast<StripSink *>(h)->size; }

// A coding handle with out's layout, or null.
TIFF *openCoder(TIFF *out, StripSink *sink) {
    TIFF *tif = TIFFClientOpen("strip coder", "w", sink, noReadProc, sinkWriteProc, sinkSeekProc,
                               noCloseProc, sinkSizeProc, noMapProc, noUnmapProc);
    if (!tif) return nullptr;
    uint32_t width = 0, length = 0, rows = 0;
    uint16_t bits = 8, spp = 1, photometric = 0, planar = PLANARCONFIG_CONTIG,
             compression = COMPRESSION_NONE;
    TIFFGetField(out, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(out, TIFFTAG_IMAGELENGTH, &length);
    TIFFGetFieldDefaulted(out, TIFFTAG_ROWSPERSTRIP, &rows);
    TIFFGetFieldDefaulted(out, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(out, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetField(out, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetFieldDefaulted(out, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(out, TIFFTAG_COMPRESSION, &compression);
    const bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width) &&
                    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, length) &&
                    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits) &&
                    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, spp) &&
                    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, photometric) &&
                    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, planar) &&
                    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rows) &&
                    TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
    if (!ok) {
        sink->capture = false;
        TIFFCleanup(tif);
        return nullptr;
    }
    return tif;
}

}  // namespace

int tpThreads() {
    if (const char *v = getenv("FB_THREADS"); v && *v) {
        char *end = nullptr;
        errno = 0;
        long n = strtol(v, &end, 10);
        if (errno == 0 && end && *end == '\0' && n >= 1)
            return int(n < kMaxThreads ? n : kMaxThreads);
    }
    cpu_set_t set;
    int n = 0;
    if (sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
    if (n <= 0) n = int(std::thread::hardware_concurrency());
    if (n <= 0) n = 1;
    return n < kDefaultMaxThreads ? n : kDefaultMaxThreads;
}

uint32_t tpReadUnits(int fd, const char *name, uint32_t units, int threads,
                     const std::function<void(TIFF *)> &setup,
                     const std::function<bool(TIFF *, int worker, uint32_t unit)> &work) {
    if (threads > int(units)) threads = int(units);
    if (threads < 2) return 0;
    std::atomic<uint32_t> next{0};
    std::atomic<uint32_t> firstFailed{units};
    auto fail = [&](uint32_t unit) {
        uint32_t seen = firstFailed.load();
        while (unit < seen && !firstFailed.compare_exchange_weak(seen, unit)) {}
    };
    auto worker = [&](int w) {
        PreadFile file{fd, 0};
        TIFF *tif = TIFFClientOpen(name, "rm", &file, preadProc, noWriteProc, preadSeekProc,
                                   noCloseProc, preadSizeProc, noMapProc, noUnmapProc);
        if (tif) setup(tif);
        for (;;) {
            const uint32_t u = next.fetch_add(1);
            // Units past a failure are of no use: the caller goes on serially there.
            if (u >= units || u > firstFailed.load()) break;
            if (!tif || !work(tif, w, u)) {
                fail(u);
                break;
            }
        }
        if (tif) TIFFClose(tif);
    };
    std::vector<std::thread> pool;
    if (!startWorkers(pool, threads, worker, [&] { fail(0); })) return 0;
    for (auto &t : pool) t.join();
    return firstFailed.load();
}

uint32_t tpWriteStrips(TIFF *out, const char *name, uint32_t strips, size_t maxRawBytes,
                       int threads,
                       const std::function<size_t(uint32_t strip, unsigned char *raw)> &pack) {
    const uint32_t run =
        uint32_t(std::clamp<size_t>(kRunBytes / (maxRawBytes ? maxRawBytes : 1), 1, kMaxRun));
    const uint32_t runs = (strips + run - 1) / run;
    if (threads > int(runs)) threads = int(runs);
    if (threads < 2) return UINT32_MAX;
    std::unique_ptr<StripSink[]> sinks(new (std::nothrow) StripSink[size_t(threads)]);
    if (!sinks) return UINT32_MAX;
    std::atomic<bool> stop{false};
    // Worker w codes runs w, w + threads, ...; each waits for the writer to
    // take its last run before coding the next.
    auto worker = [&](int w) {
        StripSink &sink = sinks[size_t(w)];
        unsigned char *raw = static_cast<unsigned char *>(malloc(maxRawBytes ? maxRawBytes : 1));
        TIFF *tif = raw ? openCoder(out, &sink) : nullptr;
        for (uint32_t r = uint32_t(w); r < runs; r += uint32_t(threads)) {
            {
                std::unique_lock<std::mutex> guard(sink.lock);
                sink.changed.wait(guard, [&] { return stop.load() || !sink.full; });
                if (stop.load()) break;
            }
            sink.count = 0;
            const uint32_t first = r * run, last = std::min(strips, first + run);
            uint32_t coded = 0;
            bool ok = tif != nullptr;
            for (uint32_t s = first; ok && s < last; ++s) {
                const size_t n = pack(s, raw);
                sink.capture = true;
                ok = TIFFWriteEncodedStrip(tif, s, raw, tmsize_t(n)) >= 0;
                sink.capture = false;
                sink.ends[s - first] = sink.count;
                if (ok) ++coded;
            }
            std::lock_guard<std::mutex> guard(sink.lock);
            sink.coded = coded;
            sink.full = true;
            sink.changed.notify_one();
            if (!ok) break;
        }
        if (tif) TIFFCleanup(tif);  // its directory goes nowhere
        free(raw);
    };
    auto stopAll = [&] {
        stop = true;
        for (int w = 0; w < threads; ++w) {
            std::lock_guard<std::mutex> guard(sinks[size_t(w)].lock);
            sinks[size_t(w)].changed.notify_all();
        }
    };
    std::vector<std::thread> pool;
    if (!startWorkers(pool, threads, worker, stopAll)) return UINT32_MAX;
    uint32_t written = 0;
    for (uint32_t r = 0; r < runs && written == r * run; ++r) {
        StripSink &sink = sinks[r % uint32_t(threads)];
        {
            std::unique_lock<std::mutex> guard(sink.lock);
            sink.changed.wait(guard, [&] { return sink.full; });
        }
        const uint32_t first = r * run, last = std::min(strips, first + run);
        size_t at = 0;
        for (uint32_t s = first; s < last; ++s) {
            if (s - first >= sink.coded) {
                FBerrorf("FB: (%s) TIFF strip %u could not be coded.", name, s);
                break;
            }
            const unsigned long serial = FBerrorSerial();
            const size_t end = sink.ends[s - first];
            if (TIFFWriteRawStrip(out, s, sink.bytes + at, tmsize_t(end - at)) < 0) {
                if (FBerrorSerial() == serial) FBerrorf("FB: write error on \"%s\"", name);
                break;
            }
            at = end;
            ++written;
        }
        std::lock_guard<std::mutex> guard(sink.lock);
        sink.full = false;
        sink.changed.notify_one();
    }
    stopAll();
    for (auto &t : pool) t.join();
    for (int w = 0; w < threads; ++w) free(sinks[size_t(w)].bytes);
    return written;
}
