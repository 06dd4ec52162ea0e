// The threads and the memory of the tools' whole-picture work: bands of
// rows on several threads, and picture buffers that are first touched and
// given back a band a thread.
#include <algorithm>
#include <cerrno>
#include <cstdlib>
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

}  // namespace fbconv
