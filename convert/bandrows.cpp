// Rows moved from file to file a band at a time: a few megabytes of rows
// whatever the picture's size, each band one library call (FBreadRows,
// FBwriteRows), which TIFF decodes and codes strip by strip on the
// library's threads.
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "convert.h"
#include "fb.h"
#include "internal.h"

namespace fbconv {

// Sends an in-memory picture through the same sink interface that pumpRows uses, so both end in
// one finish call. A failed put returns at once with the sink's error and leaves finish uncalled.
bool putPicture(RowSink &sink, const Picture &pic, std::string &error) {
    // The picture holds the bottom row first; the file the top one first.
    const size_t w = size_t(pic.width), h = size_t(pic.height);
    const bool deep = !pic.deep.empty();
    for (size_t y = 0; y < h; ++y) {
        // With w = 2 and h = 3, y = 0 gives at = 2 * 2 * 4 = 16, the last row held and so the
        // picture's top. Memory runs opposite to the file's order, so rows go one at a time and
        // not as one block.
        const size_t at = (h - 1 - y) * w * 4;
        if (!sink.put(deep ? nullptr : pic.pixels.data() + at, deep ? pic.deep.data() + at : nullptr, 1, error))
            return false;
    }
    return sink.finish(error);
}


int bandRows(int width, int height, bool deep, bool perScanline) {
    if (perScanline || height <= 1) return 1;
    constexpr size_t kBandBytes = size_t(4) << 20;
    const size_t rowBytes = std::max<size_t>(1, size_t(std::max(width, 1)) * 4 * (deep ? 2 : 1));
    // An 8-bit row 1000 pixels wide takes 4000 bytes, so a band is 4194304 / 4000 = 1048 rows. At
    // 100000 pixels and 16 bits the division gives 5, which is raised to 64; such a band exceeds
    // four megabytes.
    const size_t rows = std::max<size_t>(64, kBandBytes / rowBytes);
    return int(std::min<size_t>(rows, size_t(height)));
}

namespace {

// Rows handed out one at a time from bands taken at once.
class BandedRows : public RowSource {
public:
    BandedRows(std::shared_ptr<RowSource> from, int width, int height, bool deep, int band)
        : from_(std::move(from)), samples_(size_t(width) * 4), left_(height), band_(std::max(band, 1)), deep_(deep) {
        if (deep)
            deepBand_.resize(size_t(band_) * samples_);
        else
            band8_.resize(size_t(band_) * samples_);
    }
    bool next(uint8_t *bytes, uint16_t *deep) override {
        // Both counters start at 0, so the first call loads a band, as does each call after a band
        // is used up.
        if (at_ == have_) {
            if (failed_ || left_ == 0) return fail();
            const int want = std::min(band_, left_);
            have_ = from_->nextRows(band8_.data(), deepBand_.data(), want, samples_);
            at_ = 0;
            if (have_ < 0) have_ = 0;
            left_ -= have_;
            // A short band is remembered, not reported yet: if 64 rows were wanted and 40 came,
            // those 40 are still handed out and the next call fails.
            if (have_ < want) failed_ = true;
            if (have_ == 0) return fail();
        }
        const size_t at = size_t(at_++) * samples_;
        if (deep_)
            memcpy(deep, deepBand_.data() + at, samples_ * 2);
        else
            memcpy(bytes, band8_.data() + at, samples_);
        return true;
    }

private:
    // Copies the source's state onto this object, since callers look at the wrapper and not at
    // from_. It also answers for a call past the last row, where the source may have no error to
    // give.
    bool fail() {
        error = from_->error.empty() ? "no more rows" : from_->error;
        matteCutShort = from_->matteCutShort;
        more = false;
        return false;
    }
    std::shared_ptr<RowSource> from_;
    size_t samples_;
    int left_, band_;
    bool deep_;
    Bytes band8_;
    Samples16 deepBand_;
    int have_ = 0, at_ = 0;
    bool failed_ = false;
};

// libfb's writers, a band a call.
class LibrarySink : public RowSink {
public:
    LibrarySink(FbPtr fb, const OutputFormat &row, const Picture &pic, std::string path, std::string recordAs)
        : fb_(std::move(fb)), row_(row), width_(size_t(pic.width)), deep_(isDeep(pic)),
          cells_(row.depths & kDepth16 ? 2 : 1), path_(std::move(path)), recordAs_(std::move(recordAs)) {}
    // Rows arrive as four samples a pixel. When sample depth and cell size already agree at 8 bits
    // they are passed on untouched; otherwise the band is rebuilt in cells_band_, which is kept
    // between calls to reuse its memory.
    bool put(const uint8_t *bytes, const uint16_t *deep, int count, std::string &error) override {
        const size_t n = width_ * 4, rows = size_t(count);
        const uint8_t *data = bytes;
        if (cells_ == 2 || deep_) {
            cells_band_.resize(rows * n * cells_);
            uint8_t *out = cells_band_.data();
            // 16 bits a sample go in two cells per pixel, the high bytes
            // first; an 8-bit sample times 257 has the same two bytes.
            forBands(rows, n * cells_, [&](size_t first, size_t end) {
                for (size_t i = first * n; i < end * n; i += 4) {
                    for (size_t k = 0; k < 4; ++k) {
                        if (cells_ == 1) {
                            // Here the picture is deep but the writer takes one cell a pixel, so
                            // samples are narrowed and out has the same indices as the input.
                            out[i + k] = to8(deep[i + k]);
                            continue;
                        }
                        const uint16_t v = deep_ ? deep[i + k] : uint16_t(bytes[i + k] * 257);
                        // For the pixel at i = 4, the high bytes go to out[8] to out[11] and the
                        // low ones to out[12] to out[15]. A sample of 0x1234 is split into 0x12
                        // and 0x34, four bytes apart.
                        out[2 * i + k] = uint8_t(v >> 8);
                        out[2 * i + 4 + k] = uint8_t(v);
                    }
                }
            });
            data = out;
        }
        if (FBwriteRows(fb_.get(), const_cast<uint8_t *>(data), count) != count) {
            error = lastError();
            return false;
        }
        return true;
    }
    bool finish(std::string &error) override {
        FBerror("");
        // release() hands the handle over to FBclose, so fb_ does not close it a second time. No
        // put may follow. The name is recorded only after this, once the file is closed.
        if (!FBclose(fb_.release())) {
            error = lastError();
            return false;
        }
        // A header that records a file name gets the final one.
        return row_.nameField < 0 || recordAs_.empty() || recordName(path_, row_.nameField, recordAs_, error);
    }
    ~LibrarySink() override = default;

private:
    FbPtr fb_;
    // A reference, not a copy: the format passed to librarySink may end up here and must then
    // outlive the sink.
    const OutputFormat &row_;
    size_t width_;
    bool deep_;
    size_t cells_;
    Bytes cells_band_;
    std::string path_, recordAs_;
};

}  // namespace

// A band of one row gains nothing from buffering, so the source itself is returned.
std::shared_ptr<RowSource> bandedRows(std::shared_ptr<RowSource> from, int width, int height, bool deep, int band) {
    if (band <= 1) return from;
    return std::make_shared<BandedRows>(std::move(from), width, height, deep, band);
}

std::unique_ptr<RowSink> librarySink(const std::string &path, const OutputFormat &fmt, const Picture &pic,
                                     const std::string &recordAs, std::string &error, int *typeWritten) {
    FBerror("");
    takeHostReport();
    FbPtr fb(FBopen(path.c_str(), FB_WRITE_SCANLINE, fmt.type, pic.width, pic.height, pic.channels >= 4 ? 4 : 3));
    if (!fb) {
        error = lastError();
        return nullptr;
    }
    // Set before the row-order check below, so a caller can learn the type even when no sink is
    // returned.
    if (typeWritten) *typeWritten = fb->type;
    // What the writer libfb chose takes (the override variable may choose
    // another): the row of its type code.
    const OutputFormat &row = formatByType(fb->type) ? *formatByType(fb->type) : fmt;
    if (!row.fromRows && !(row.placesRows && FBwriteTopFirst(fb.get()) == 1)) {
        error = std::string("rows from the top cannot make a ") + row.title + " file";
        return nullptr;
    }
    return std::make_unique<LibrarySink>(std::move(fb), row, pic, path, recordAs);
}

namespace {

// A band of rows on its way from the source to the sink.
struct Band {
    Bytes bytes;
    Samples16 deep;
    int count = 0;
    // Says whose turn it is: the reader fills the band while this is false, the writer empties it
    // while true. It changes only under the lock, which lets the rows themselves be touched
    // without it.
    bool full = false;
};

bool sourceFailed(const Picture &pic, std::string &error) {
    error = pic.rows->error.empty() ? std::string("the picture's rows ended early") : pic.rows->error;
    // The default message is stored in the source too, so later readers of its error see the same
    // text.
    if (pic.rows->error.empty()) pic.rows->error = error;
    return false;
}

// The bands read on this thread (where a load may be stopped) and written
// on a helper, each band written while the next is read: two bands in
// flight.  Answers false with `started` false where no helper was to be had.
bool pumpAhead(const Picture &pic, RowSink &sink, int band, std::string &error, bool &started) {
    const size_t n = size_t(pic.width) * 4;
    const int h = pic.height;
    Band bands[2];
    for (Band &b : bands) {
        if (pic.deepRows)
            b.deep.resize(size_t(band) * n);
        else
            b.bytes.resize(size_t(band) * n);
    }
    std::mutex lock;
    std::condition_variable changed;
    bool stop = false, sinkFailed = false;
    std::string sinkError;
    auto write = [&] {
        // Both threads start at band 0 and alternate, which keeps the rows in order with no queue.
        for (int k = 0;; k ^= 1) {
            Band &b = bands[k];
            {
                std::unique_lock<std::mutex> hold(lock);
                changed.wait(hold, [&] { return b.full || stop; });
                // A full band is written even after stop is set; the helper leaves only when its
                // next band is empty.
                if (!b.full) return;
            }
            std::string why;
            bool ok;
            // An exception leaving a thread's function would end the program, so running out of
            // memory becomes an ordinary sink failure.
            try {
                ok = sink.put(b.bytes.data(), b.deep.data(), b.count, why);
            } catch (const std::bad_alloc &) {
                ok = false;
                why = "not enough memory for a band of rows";
            }
            std::lock_guard<std::mutex> hold(lock);
            b.full = false;
            if (!ok) {
                sinkFailed = true;
                sinkError = why;
            }
            changed.notify_all();
            if (!ok) return;
        }
    };
    std::thread helper;
    try {
        helper = std::thread(write);
    } catch (const std::system_error &) {
        // No row has been read yet, so pumpRows can still begin at the top with its own loop.
        started = false;
        return false;
    }
    started = true;
    bool ok = true;
    for (int y = 0, k = 0; y < h && ok; k ^= 1) {
        Band &b = bands[k];
        {
            std::unique_lock<std::mutex> hold(lock);
            // A failed helper no longer empties bands, so without the second condition this wait
            // could last forever.
            changed.wait(hold, [&] { return !b.full || sinkFailed; });
            if (sinkFailed) break;
        }
        if (cancelled()) {
            error = kInterrupted;
            ok = false;
            break;
        }
        const int count = std::min(band, h - y);
        if (pic.rows->nextRows(b.bytes.data(), b.deep.data(), count, n) != count) {
            ok = sourceFailed(pic, error);
            break;
        }
        std::lock_guard<std::mutex> hold(lock);
        b.count = count;
        b.full = true;
        y += count;
        changed.notify_all();
    }
    {
        std::lock_guard<std::mutex> hold(lock);
        stop = true;
        changed.notify_all();
    }
    // The helper uses this function's locals, so it must end before they go. After the join
    // sinkFailed and sinkError can be read without the lock.
    helper.join();
    // A sink failure takes precedence over an interruption or a read error met in the meantime.
    if (sinkFailed) {
        error = sinkError;
        return false;
    }
    return ok;
}

}  // namespace

bool pumpRows(const Picture &pic, RowSink &sink, int band, std::string &error) {
    const size_t n = size_t(pic.width) * 4;
    const int h = pic.height;
    // With 250 rows and a band of 100 the loops move 100, 100 and 50. The lower limit of 1 keeps
    // the loops advancing.
    band = std::max(1, std::min(band, h));
    const bool deep = pic.deepRows;
    // A picture that fits in one band has nothing to overlap, so it is moved without a helper.
    if (band < h && toolThreads() > 1) {
        bool started = false;
        const bool ok = pumpAhead(pic, sink, band, error, started);
        if (started) return ok && sink.finish(error);
    }
    // Only the buffer of the picture's depth gets memory; the other stays empty.
    Bytes b(deep ? 0 : size_t(band) * n);
    Samples16 d(deep ? size_t(band) * n : 0);
    for (int y = 0; y < h;) {
        if (cancelled()) {
            error = kInterrupted;
            return false;
        }
        const int count = std::min(band, h - y);
        if (pic.rows->nextRows(b.data(), d.data(), count, n) != count) return sourceFailed(pic, error);
        if (!sink.put(b.data(), d.data(), count, error)) return false;
        y += count;
    }
    return sink.finish(error);
}

}  // namespace fbconv
