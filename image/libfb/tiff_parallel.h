// Whole-picture TIFF on several threads: strips (or rows of tiles) decoded
// by workers that each hold their own libtiff handle over the file, and
// strips coded by workers and written in order by the caller's thread.
#ifndef FB_TIFF_PARALLEL_H
#define FB_TIFF_PARALLEL_H

#include <cstddef>
#include <cstdint>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <tiffio.h>
#include <vector>

// Threads for one whole-picture call: FB_THREADS when it names a count
// (1: the serial path), else the cores this process may run on, at most 16.
int tpThreads();

// Neither call throws: what cannot be set up answers as nothing done.
//
// Runs work(tif, worker, unit) for every unit in [0, units) on `threads`
// workers, handing units out in increasing order.  Each worker reads the
// file through its own handle over fd with positional reads, so the
// descriptor's offset and the caller's handle are left alone; setup(tif)
// prepares a new handle the way the caller's own was prepared.  Answers the
// first unit that failed (or could not be given a handle), or `units`; every
// unit before it is done.  A worker's failure leaves no error text: the
// caller redoes that unit on its own handle to say why.
uint32_t tpReadUnits(int fd, const char *name, uint32_t units, int threads,
                     const std::function<void(TIFF *)> &setup,
                     const std::function<bool(TIFF *, int worker, uint32_t unit)> &work) noexcept;

// Codes strips [0, strips) of `out`, an LZW file without a predictor, on
// `threads` workers and writes them to `out` in order with
// TIFFWriteRawStrip, so that the file holds the bytes TIFFWriteScanline
// would have given it.  pack(strip, raw) fills raw (at least maxRawBytes)
// with the strip's samples as libtiff takes them and answers their size.
// Answers the strips written; fewer means a failure, with the error text set
// on the calling thread.  UINT32_MAX: no workers could be started and
// nothing was written.
uint32_t
tpWriteStrips(TIFF *out, const char *name, uint32_t strips, size_t maxRawBytes, int threads,
              const std::function<size_t(uint32_t strip, unsigned char *raw)> &pack) noexcept;

// A handle over fd that reads by positional reads, as the workers' are, set
// up the way `name`'s own was by the caller; null when libtiff refuses it.
// Closed with TIFFClose, which leaves fd open.
TIFF *tpOpenReader(int fd, const char *name) noexcept;

// Workers kept from call to call of one handle, so that bands of rows cost
// no thread starts.  Made and used by one thread at a time.
class TpPool {
public:
    using Work = std::function<bool(int worker, uint32_t unit)>;
    using InOrder = std::function<bool(uint32_t unit)>;
    // Null when the system would not start them all.
    static TpPool *make(int threads) noexcept;
    ~TpPool();
    int threads() const { return int(pool_.size()); }
    // Runs work(worker, unit) for every unit in [0, units), handed out in
    // increasing order.  Without inOrder the caller's thread works too, as
    // worker threads(); with it, the caller's thread calls it for each unit
    // in order as soon as that unit is done (a writer of strips).  Answers
    // the first unit for which work or inOrder failed, or `units`; every
    // unit before it is done.
    uint32_t run(uint32_t units, const Work &work, const InOrder *inOrder) noexcept;

private:
    TpPool() = default;
    void serve(int w);
    void drain(int w, uint64_t job);
    uint32_t claim(uint64_t job);
    void fail(uint32_t unit);
    template <typename Ready> void waitFor(Ready ready);
    std::vector<std::thread> pool_;
    std::mutex lock_;
    std::condition_variable wake_, changed_;
    // The job, its unit count and the next unit in one word: a worker
    // claims a unit of the job it saw or none, and a worker that sleeps
    // through a job holds nobody up.
    std::atomic<uint64_t> ticket_{0};
    uint64_t job_ = 0;
    std::atomic<bool> quit_{false};
    bool callerWaits_ = false;
    std::atomic<const Work *> work_{nullptr};
    std::atomic<uint32_t> failed_{0}, completed_{0};
    std::unique_ptr<std::atomic<bool>[]> done_;
};

#endif  // FB_TIFF_PARALLEL_H
