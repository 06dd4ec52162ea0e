// Whole-picture TIFF on several threads.  libtiff handles are independent of
// one another, so each reader owns one over the same descriptor with
// positional reads; coders need no handle, only their own LZW table.
#include "tiff_parallel.h"

#include <algorithm>
#include <atomic>
#include <chrono>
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
#include "threads.h"
#include "tiff_lzw.h"

namespace {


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
int freeCloseProc(thandle_t h) {
    delete static_cast<PreadFile *>(h);
    return 0;
}
int noMapProc(thandle_t, void **, toff_t *) { return 0; }
void noUnmapProc(thandle_t, void *, toff_t) {}

// ---- writing: strips coded by workers, written in order by the caller ----

// Strips are handed over a run at a time, so that small strips (a row of a
// wide picture) do not cost a wake-up each.
constexpr size_t kRunBytes = 256 * 1024;
constexpr uint32_t kMaxRun = 64;

struct StripSink {
    unsigned char *bytes = nullptr;  // the coded strips of a run, room for the worst case
    size_t ends[kMaxRun] = {};       // where each strip of the run ends in `bytes`
    // Between the worker and the writer.
    std::mutex lock;
    std::condition_variable changed;
    bool full = false;   // the writer has not taken the run yet
    uint32_t coded = 0;  // strips of the run coded, from its first
};

}  // namespace

int tpThreads() { return fbThreadCount(); }

namespace {

uint32_t readUnits(int fd, const char *name, uint32_t units, int threads,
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

uint32_t writeStrips(TIFF *out, const char *name, uint32_t strips, size_t maxRawBytes, int threads,
                     const std::function<size_t(uint32_t strip, unsigned char *raw)> &pack) {
    const uint32_t run =
        uint32_t(std::clamp<size_t>(kRunBytes / (maxRawBytes ? maxRawBytes : 1), 1, kMaxRun));
    const uint32_t runs = (strips + run - 1) / run;
    if (threads > int(runs)) threads = int(runs);
    if (threads < 2) return UINT32_MAX;
    std::unique_ptr<StripSink[]> sinks(new (std::nothrow) StripSink[size_t(threads)]);
    if (!sinks) return UINT32_MAX;
    std::atomic<bool> stop{false};
    // Every strip codes to at most this much; a run's worth is taken once.
    const size_t maxCoded = TiffLzw::maxBytes(maxRawBytes);
    if (maxCoded > SIZE_MAX / run) return UINT32_MAX;
    // Worker w codes runs w, w + threads, ...; each waits for the writer to
    // take its last run before coding the next.
    auto worker = [&](int w) {
        StripSink &sink = sinks[size_t(w)];
        std::unique_ptr<TiffLzw> lzw(new (std::nothrow) TiffLzw);
        unsigned char *raw = static_cast<unsigned char *>(malloc(maxRawBytes ? maxRawBytes : 1));
        sink.bytes = static_cast<unsigned char *>(malloc(maxCoded * run));
        const bool ready = lzw && lzw->ready() && raw && sink.bytes;
        for (uint32_t r = uint32_t(w); r < runs; r += uint32_t(threads)) {
            {
                std::unique_lock<std::mutex> guard(sink.lock);
                sink.changed.wait(guard, [&] { return stop.load() || !sink.full; });
                if (stop.load()) break;
            }
            const uint32_t first = r * run, last = std::min(strips, first + run);
            uint32_t coded = 0;
            size_t at = 0;
            for (uint32_t s = first; ready && s < last; ++s) {
                const size_t n = pack(s, raw);
                at += lzw->code(raw, n, sink.bytes + at);
                sink.ends[s - first] = at;
                ++coded;
            }
            std::lock_guard<std::mutex> guard(sink.lock);
            sink.coded = coded;
            sink.full = true;
            sink.changed.notify_one();
            if (!ready) break;
        }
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

}  // namespace

// Everything that can throw (the workers' callables, the pool) comes before
// the first worker starts: a failure there is a call that did nothing.
uint32_t tpReadUnits(int fd, const char *name, uint32_t units, int threads,
                     const std::function<void(TIFF *)> &setup,
                     const std::function<bool(TIFF *, int worker, uint32_t unit)> &work) noexcept {
    try {
        return readUnits(fd, name, units, threads, setup, work);
    } catch (...) {
        return 0;
    }
}

uint32_t
tpWriteStrips(TIFF *out, const char *name, uint32_t strips, size_t maxRawBytes, int threads,
              const std::function<size_t(uint32_t strip, unsigned char *raw)> &pack) noexcept {
    try {
        return writeStrips(out, name, strips, maxRawBytes, threads, pack);
    } catch (...) {
        return UINT32_MAX;
    }
}

TIFF *tpOpenReader(int fd, const char *name) noexcept {
    auto *file = new (std::nothrow) PreadFile{fd, 0};
    if (!file) return nullptr;
    TIFF *tif = TIFFClientOpen(name, "rm", file, preadProc, noWriteProc, preadSeekProc,
                               freeCloseProc, preadSizeProc, noMapProc, noUnmapProc);
    // A failed open does not call the close procedure.
    if (!tif) delete file;
    return tif;
}

TpPool *TpPool::make(int threads) noexcept {
    std::unique_ptr<TpPool> p(new (std::nothrow) TpPool);
    if (!p) return nullptr;
    try {
        p->pool_.reserve(size_t(threads));
        for (int i = 0; i < threads; ++i) p->pool_.emplace_back([q = p.get(), i] { q->serve(i); });
    } catch (...) {
        return nullptr;  // the destructor stops the ones that started
    }
    return p.release();
}

TpPool::~TpPool() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        quit_ = true;
    }
    wake_.notify_all();
    for (auto &t : pool_) t.join();
}

void TpPool::fail(uint32_t unit) {
    uint32_t seen = failed_.load();
    while (unit < seen && !failed_.compare_exchange_weak(seen, unit)) {}
}

namespace {
// Bands follow one another closely: a worker that has just finished one
// looks for the next this long before it sleeps, and so does the caller
// for the last units, so that neither pays a wake-up per band.
constexpr auto kSpin = std::chrono::microseconds(200);

template <typename Ready> bool spinFor(Ready ready) {
    const auto until = std::chrono::steady_clock::now() + kSpin;
    for (unsigned i = 1;; ++i) {
        if (ready()) return true;
        if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::yield();
    }
}

// A ticket: job (24 bits), units (20) and the next unit (20).
constexpr uint64_t kField = (uint64_t(1) << 20) - 1;
constexpr uint64_t kJobMask = (uint64_t(1) << 24) - 1;
uint64_t ticket(uint64_t job, uint64_t units, uint64_t next) {
    return job << 40 | units << 20 | next;
}
uint64_t jobOf(uint64_t t) { return t >> 40; }
uint32_t unitsOf(uint64_t t) { return uint32_t((t >> 20) & kField); }
uint32_t nextOf(uint64_t t) { return uint32_t(t & kField); }
}  // namespace

template <typename Ready> void TpPool::waitFor(Ready ready) {
    if (spinFor(ready)) return;
    std::unique_lock<std::mutex> guard(lock_);
    callerWaits_ = true;
    changed_.wait(guard, ready);
    callerWaits_ = false;
}

// The next unit of `job`, or UINT32_MAX when it has none left to give.
uint32_t TpPool::claim(uint64_t job) {
    uint64_t t = ticket_.load(std::memory_order_acquire);
    for (;;) {
        const uint32_t u = nextOf(t);
        // Units past a failure are of no use: the caller goes on serially there.
        if (jobOf(t) != job || u >= unitsOf(t) || u > failed_.load()) return UINT32_MAX;
        if (ticket_.compare_exchange_weak(t, t + 1, std::memory_order_acq_rel)) return u;
    }
}

void TpPool::drain(int w, uint64_t job) {
    for (;;) {
        const uint32_t u = claim(job);
        if (u == UINT32_MAX) return;
        bool ok = false;
        try {
            ok = (*work_.load(std::memory_order_acquire))(w, u);
        } catch (...) {
            ok = false;
        }
        if (ok)
            done_[u].store(true, std::memory_order_release);
        else
            fail(u);
        completed_.fetch_add(1, std::memory_order_acq_rel);
        {
            std::lock_guard<std::mutex> guard(lock_);
            if (callerWaits_) changed_.notify_all();
        }
        if (!ok) return;
    }
}

void TpPool::serve(int w) {
    uint64_t seen = 0;
    auto fresh = [&] { return quit_.load() || jobOf(ticket_.load()) != seen; };
    for (;;) {
        if (!spinFor(fresh)) {
            std::unique_lock<std::mutex> guard(lock_);
            wake_.wait(guard, fresh);
        }
        if (quit_) return;
        seen = jobOf(ticket_.load(std::memory_order_acquire));
        drain(w, seen);
    }
}

uint32_t TpPool::run(uint32_t units, const Work &work, const InOrder *inOrder) noexcept {
    if (units == 0 || units > kField) return 0;
    std::unique_ptr<std::atomic<bool>[]> done(new (std::nothrow) std::atomic<bool>[units]);
    if (!done) return 0;
    for (uint32_t u = 0; u < units; ++u) done[u].store(false, std::memory_order_relaxed);
    // No unit of the last job is held now: its ticket is spent and every
    // claimed unit completed.
    job_ = job_ % kJobMask + 1;
    {
        std::lock_guard<std::mutex> guard(lock_);
        done_ = std::move(done);
        work_ = &work;
        failed_ = units;
        completed_ = 0;
        ticket_.store(ticket(job_, units, 0), std::memory_order_release);
    }
    wake_.notify_all();
    if (!inOrder) drain(threads(), job_);
    for (uint32_t u = 0; inOrder && u < units; ++u) {
        waitFor([&] { return done_[u].load(std::memory_order_acquire) || failed_.load() <= u; });
        if (!done_[u].load(std::memory_order_acquire)) break;
        bool ok = false;
        try {
            ok = (*inOrder)(u);
        } catch (...) {
            ok = false;
        }
        if (!ok) {
            fail(u);
            break;
        }
    }
    // Spend the ticket, then wait for the units claimed before.
    uint64_t t = ticket_.load(std::memory_order_acquire);
    while (
        !ticket_.compare_exchange_weak(t, ticket(job_, units, units), std::memory_order_acq_rel)) {}
    const uint32_t claimed = nextOf(t);
    waitFor([&] { return completed_.load(std::memory_order_acquire) == claimed; });
    work_ = nullptr;
    return failed_.load();
}
