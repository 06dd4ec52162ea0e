// The threads and the memory of the tools' whole-picture work: bands of
// rows on several threads, and picture buffers that are first touched and
// given back a band a thread.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <new>
#include <sched.h>
#include <sys/mman.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#include "convert.h"
#include "threads.h"

namespace fbconv {

// Read afresh each time, as the library reads it: the Python package's
// callers may set FB_THREADS between calls.
int toolThreads() { return fbThreadCount(); }

void runBands(size_t rows, size_t bytesPerRow, void (*call)(void *, size_t, size_t), void *band) {
    // Below a megabyte a band costs more to start than it saves.
    constexpr size_t kBandBytes = size_t(1) << 20;
    const size_t byData = bytesPerRow ? std::max<size_t>(1, rows / std::max<size_t>(1, kBandBytes / bytesPerRow)) : 1;
    const size_t bands = std::min({size_t(toolThreads()), rows, byData});
    if (bands <= 1) {
        if (rows) call(band, 0, rows);
        return;
    }
    const size_t per = (rows + bands - 1) / bands;
    std::vector<std::thread> pool;
    pool.reserve(bands - 1);
    size_t first = per;
    try {
        for (; first < rows; first += per) pool.emplace_back(call, band, first, std::min(rows, first + per));
    } catch (const std::system_error &) {
        // No more threads to be had: this thread takes the bands left.
        for (; first < rows; first += per) call(band, first, std::min(rows, first + per));
    }
    call(band, 0, std::min(rows, per));
    for (auto &t : pool) t.join();
}

void releaseMapped(void *p, size_t size) {
    // Unmapping frees every page on one thread; dropping the pages first, a
    // band a thread, takes a third of the time.
    const size_t page = size_t(sysconf(_SC_PAGESIZE)), pages = size / page;
    auto *base = static_cast<uint8_t *>(p);
    forBands(pages, page, [&](size_t first, size_t end) {
        madvise(base + first * page, (end - first) * page, MADV_DONTNEED);
    });
    munmap(p, size);
}

void firstTouch(uint8_t *p, size_t size, size_t rowBytes) {
    const size_t page = size_t(sysconf(_SC_PAGESIZE));
    if (rowBytes == 0 || page == 0) return;
    forBands(size / rowBytes, rowBytes, [&](size_t first, size_t end) {
        volatile uint8_t *v = p;  // a write: a read would map the zero page first
        for (size_t at = first * rowBytes; at < end * rowBytes; at += page) v[at] = 0;
    });
}

namespace {
// One set of cells kept between calls, up to a gibibyte.
constexpr size_t kKeepAtMost = size_t(1) << 30;
std::mutex g_keptLock;
uint8_t *g_kept = nullptr;
size_t g_keptSize = 0;
}  // namespace

ScratchCells &ScratchCells::operator=(ScratchCells &&o) noexcept {
    if (this != &o) {
        give();
        std::swap(p_, o.p_);
        std::swap(mapped_, o.mapped_);
        std::swap(fresh_, o.fresh_);
    }
    return *this;
}

void ScratchCells::take(size_t bytes) {
    give();
    if (bytes == 0) bytes = 1;
    {
        std::lock_guard<std::mutex> hold(g_keptLock);
        if (g_kept && g_keptSize >= bytes) {
            p_ = g_kept;
            mapped_ = g_keptSize;
            fresh_ = false;
            g_kept = nullptr;
            g_keptSize = 0;
            return;
        }
    }
    void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    madvise(p, bytes, MADV_HUGEPAGE);
    p_ = static_cast<uint8_t *>(p);
    mapped_ = bytes;
    fresh_ = true;
}

void ScratchCells::give() noexcept {
    if (!p_) return;
    uint8_t *drop = p_;
    size_t dropSize = mapped_;
    p_ = nullptr;
    mapped_ = 0;
    fresh_ = false;
    if (dropSize <= kKeepAtMost) {
        std::lock_guard<std::mutex> hold(g_keptLock);
        if (g_keptSize < dropSize) {  // the larger one is kept: it fits more
#ifdef MADV_FREE
            madvise(drop, dropSize, MADV_FREE);
#endif
            std::swap(drop, g_kept);
            std::swap(dropSize, g_keptSize);
        }
    }
    if (drop) releaseMapped(drop, dropSize);
}

}  // namespace fbconv
