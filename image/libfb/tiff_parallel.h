// Whole-picture TIFF on several threads: strips (or rows of tiles) decoded
// by workers that each hold their own libtiff handle over the file, and
// strips coded by workers and written in order by the caller's thread.
#ifndef FB_TIFF_PARALLEL_H
#define FB_TIFF_PARALLEL_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <tiffio.h>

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

#endif  // FB_TIFF_PARALLEL_H
