// Pictures written a row at a time from the top, and published as
// saveComplete publishes them.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>
#include <cstring>
#include <new>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "convert.h"
#include "fb.h"
#include "internal.h"

namespace fbconv {

bool RowWriter::begin(const std::string &path, const OutputFormat &fmt, int width, int height, int channels,
                      bool deep, bool whole, std::string &error, const std::string &tag, Alpha alpha) {
    abandon();
    if (width < 1 || height < 1) {
        error = "a picture of " + std::to_string(width) + " x " + std::to_string(height) +
                " pixels cannot be written";
        return false;
    }
    if (fmt.kind == Kind::Library && (width > kMaxLibrarySide || height > kMaxLibrarySide)) {
        error = std::string(fmt.name) + " holds at most " + std::to_string(kMaxLibrarySide) + " x " +
                std::to_string(kMaxLibrarySide) + " pixels";
        return false;
    }
    fmt_ = &fmt;
    deep_ = deep;
    rows_ = 0;
    pic_.width = width;
    pic_.height = height;
    pic_.channels = channels >= 4 ? 4 : 3;
    pic_.bits = deep ? 16 : 8;
    pic_.alpha = pic_.channels == 4 ? alpha : Alpha::None;
    to_ = Alpha::None;
    cells_ = 1;
    std::string target;
    if (path.empty()) {
        memoryDir_ = makeTempDir(error);
        if (memoryDir_.empty()) return false;
        target = memoryDir_ + "/memory" + mainExtension(fmt);
    } else {
        if (!pub_.begin(path, false, error, tag)) return false;
        if (fmt.matteBeside && !pub_.takeMatte(width, height, channels == 4, error)) return false;
        target = pub_.target();
    }
    struct stat sb;
    const bool stream = target == "-" || (stat(target.c_str(), &sb) == 0 && !S_ISREG(sb.st_mode));
    // What savePicture writes from a whole picture is held for it: BMP (the
    // bottom row first), the bridges, a device or pipe.  BMP given whole
    // goes to the file from its bottom row up; the others go to the file a
    // band of rows at a time (TIFF coded strip by strip on the library's
    // threads).
    const bool bmp = fmt.type == FB_TYPE_BMP24 || fmt.type == FB_TYPE_BMP32;
    const bool tiff = fmt.type == FB_TYPE_TIFF || fmt.type == FB_TYPE_TIFF16;
    held_ = fmt.kind != Kind::Library || (!fmt.fromRows && !(whole && bmp)) || stream;
    image_ = !held_ && whole && tiff;
    const size_t n = size_t(width) * size_t(height) * 4;
    if ((held_ || (bmp && !whole)) && int64_t(width) * height > kMaxPixels) {
        error = "a picture of " + std::to_string(width) + " x " + std::to_string(height) +
                " pixels cannot be written (1 to " + std::to_string(kMaxPixels) + " pixels)";
        return fail(error, error);
    }
    open_ = true;
    if (held_) {
        if (deep)
            pic_.deep.resize(n);
        else
            pic_.pixels.resize(n);
        return true;
    }
    FBerror("");
    takeHostReport();
    fb_ = FBopen(target.c_str(), FB_WRITE_SCANLINE, fmt.type, width, height, pic_.channels);
    if (!fb_) return fail(error, lastError());
    // The type the file really gets: the override variable may choose another.
    const OutputFormat *written = formatByType(fb_->type);
    cells_ = written && (written->depths & kDepth16) ? 2 : 1;
    bottomFirst_ = fb_->type == FB_TYPE_BMP24 || fb_->type == FB_TYPE_BMP32;
    if (bottomFirst_ && !whole) pic_.pixels.resize(n);
    // Rows put one at a time are gathered into a band for one library call.
    bandRows_ = bottomFirst_ ? 1 : bandRows(width, height, cells_ == 2);
    cellRow_.resize(size_t(bandRows_) * size_t(width) * 4 * cells_);
    banded_ = 0;
    // Rows that go to the file as they come take the output's kind one by
    // one; held ones are converted with the whole picture at finish().
    if (!alphaMatches(pic_, fmt) && !(bottomFirst_ && !whole)) {
        to_ = alphaFor(fmt);
        kindRow_.resize(size_t(width) * 4);
    }
    return true;
}

bool RowWriter::fail(std::string &error, std::string why) {
    error = pub_.place(std::move(why));
    abandon();
    return false;
}

bool RowWriter::put(const uint8_t *bytes, const uint16_t *deep, std::string &error) {
    if (!open_) {
        error = "the writer is closed";
        return false;
    }
    if (rows_ >= pic_.height) {
        error = "more rows than the picture's height of " + std::to_string(pic_.height);
        return false;
    }
    const size_t w = size_t(pic_.width), n = w * 4, at = size_t(pic_.height - 1 - rows_) * n;
    if (held_) {
        if (deep_)
            memcpy(pic_.deep.data() + at, deep, n * 2);
        else
            memcpy(pic_.pixels.data() + at, bytes, n);
        ++rows_;
        return true;
    }
    if (bottomFirst_) {
        if (pic_.pixels.empty()) {
            error = "a BMP file given whole takes its rows through putAll";
            return false;
        }
        uint8_t *row = pic_.pixels.data() + at;
        if (deep_)
            for (size_t i = 0; i < n; ++i) row[i] = to8(deep[i]);
        else
            memcpy(row, bytes, n);
        ++rows_;
        return true;
    }
    ++rows_;
    return emit(bytes, deep, error);
}

const uint8_t *RowWriter::cellsOf(const uint8_t *bytes, const uint16_t *deep, uint8_t *out, uint16_t *kind) const {
    const size_t n = size_t(pic_.width) * 4;
    // Rows take their kind at 16 bits where the file has 16, as matchAlpha
    // gives it a held picture.
    if (!deep_ && cells_ == 1) {
        if (to_ == Alpha::None) return bytes;  // as it is: the writers leave the caller's row alone
        convertPixels(bytes, out, n / 4, to_);
        if (cells_ == 1) return out;
        bytes = out;
    } else if (to_ != Alpha::None) {
        for (size_t i = 0; i < n; ++i) kind[i] = deep_ ? deep[i] : uint16_t(bytes[i] * 257);
        convertPixels(kind, n / 4, to_);
        deep = kind;
    }
    const bool wide = deep_ || to_ != Alpha::None;
    if (cells_ == 2) {
        // 16-bit TIFF takes two cells per pixel, the high bytes first; an
        // 8-bit sample times 257 has the same two bytes.  Backwards, so that
        // `bytes` may be the start of `out`.
        for (size_t p = n / 4; p-- > 0;) {
            uint8_t *cell = out + 8 * p;
            if (wide) {
                for (size_t k = 0; k < 4; ++k) {
                    const uint16_t v = deep[4 * p + k];
                    cell[k] = uint8_t(v >> 8);
                    cell[4 + k] = uint8_t(v);
                }
            } else {
                uint8_t px[4];
                memcpy(px, bytes + 4 * p, 4);
                memcpy(cell, px, 4);
                memcpy(cell + 4, px, 4);
            }
        }
    } else {
        for (size_t i = 0; i < n; ++i) out[i] = to8(deep[i]);
    }
    return out;
}

bool RowWriter::emit(const uint8_t *bytes, const uint16_t *deep, std::string &error) {
    const size_t rowBytes = size_t(pic_.width) * 4 * cells_;
    uint8_t *to = cellRow_.data() + size_t(banded_) * rowBytes;
    const uint8_t *row = cellsOf(bytes, deep, to, kindRow_.data());
    if (row != to) memcpy(to, row, rowBytes);
    return ++banded_ < bandRows_ || flushBand(error);
}

bool RowWriter::flushBand(std::string &error) {
    if (banded_ > 0 && FBwriteRows(fb_, cellRow_.data(), banded_) != banded_) return fail(error, lastError());
    banded_ = 0;
    return true;
}

bool RowWriter::putAllRows(const void *(*row)(void *, int, uint8_t *, uint16_t *), void *fn, std::string &error) {
    if (!open_ || rows_ != 0) {
        error = open_ ? "rows were written already" : "the writer is closed";
        return false;
    }
    const size_t w = size_t(pic_.width), n = w * 4, h = size_t(pic_.height);
    if (held_) {
        // Straight into place, in bands; each band has rows of its own to
        // spread or convert samples in.
        const size_t rowBytes = n * (deep_ ? 2 : 1);
        uint8_t *base = deep_ ? reinterpret_cast<uint8_t *>(pic_.deep.data()) : pic_.pixels.data();
        std::atomic<bool> ok{true};
        forBands(h, rowBytes, [&](size_t first, size_t end) {
            try {
                Bytes b(deep_ ? n : 0);
                Samples16 d(deep_ ? 0 : n);
                for (size_t y = first; y < end; ++y) {
                    uint8_t *to = base + (h - 1 - y) * rowBytes;
                    const void *from = row(fn, int(y), !deep_ ? to : b.data(),
                                           deep_ ? reinterpret_cast<uint16_t *>(to) : d.data());
                    if (from != to) memcpy(to, from, rowBytes);
                }
            } catch (const std::bad_alloc &) {
                ok = false;
            }
        });
        if (!ok) return fail(error, "not enough memory for a row");
        rows_ = pic_.height;
        return true;
    }
    // The rows in the file's order; the writer codes them on this thread,
    // a band a call, while a helper gathers and converts the ones after them.
    auto fileRow = [&](size_t i) { return int(bottomFirst_ ? h - 1 - i : i); };
    const size_t rowBytes = n * cells_;
    const size_t perChunk = bottomFirst_ ? std::max<size_t>(1, kChunkBytes / rowBytes) : size_t(bandRows_);
    const size_t chunks = (h + perChunk - 1) / perChunk;
    if (chunks >= 2 && toolThreads() > 1) {
        try {
            return putAhead(row, fn, perChunk, chunks, fileRow, error);
        } catch (const std::system_error &) {
            // No helper to be had: the rows go as below.
        } catch (const std::bad_alloc &) {
        }
        if (rows_ != 0) return fail(error, "the rows' helper failed");
    }
    Bytes bytes(n * cells_);
    Samples16 deep(n);
    for (size_t i = 0; i < h; ++i) {
        const void *from = row(fn, fileRow(i), bytes.data(), deep.data());
        if (!emit(static_cast<const uint8_t *>(from), static_cast<const uint16_t *>(from), error)) return false;
        ++rows_;
    }
    return flushBand(error);
}

template <typename RowOf>
bool RowWriter::putAhead(const void *(*row)(void *, int, uint8_t *, uint16_t *), void *fn, size_t perChunk,
                         size_t chunks, RowOf fileRow, std::string &error) {
    const size_t n = size_t(pic_.width) * 4, h = size_t(pic_.height), rowBytes = n * cells_;
    constexpr size_t kSlots = 3;
    struct Slot {
        Bytes cells;
        size_t chunk = SIZE_MAX;  // the chunk it holds, ready; SIZE_MAX: free
    };
    std::vector<Slot> slots(kSlots);
    for (Slot &s : slots) {
        s.cells.resize(perChunk * rowBytes);
    }
    Samples16 deep(n), kind(n);  // the helper's
    std::mutex lock;
    std::condition_variable changed;
    bool stop = false;  // this thread gave up: the helper ends
    auto gather = [&]() {
        for (size_t c = 0; c < chunks; ++c) {
            Slot &s = slots[c % kSlots];
            {
                std::unique_lock<std::mutex> hold(lock);
                changed.wait(hold, [&] { return stop || s.chunk == SIZE_MAX; });
                if (stop) return;
            }
            const size_t first = c * perChunk, end = std::min(h, first + perChunk);
            for (size_t i = first; i < end; ++i) {
                // Spread into the row's own cells, converted there; a row
                // taken as it is is copied too, so that the writer finds
                // every row in the cache (it walks some from their ends).
                uint8_t *to = s.cells.data() + (i - first) * rowBytes;
                const void *from = row(fn, fileRow(i), to, deep.data());
                const uint8_t *made =
                    cellsOf(static_cast<const uint8_t *>(from), static_cast<const uint16_t *>(from), to, kind.data());
                if (made != to) memcpy(to, made, rowBytes);
            }
            {
                std::lock_guard<std::mutex> hold(lock);
                s.chunk = c;
            }
            changed.notify_all();
        }
    };
    std::thread helper(gather);
    bool ok = true;
    for (size_t c = 0; c < chunks && ok; ++c) {
        Slot &s = slots[c % kSlots];
        {
            std::unique_lock<std::mutex> hold(lock);
            changed.wait(hold, [&] { return s.chunk == c; });
        }
        const int count = int(std::min(h, (c + 1) * perChunk) - c * perChunk);
        const int wrote = bottomFirst_ ? 0 : FBwriteRows(fb_, s.cells.data(), count);
        for (int i = 0; bottomFirst_ && i < count && ok; ++i)  // one a call: each scanline goes on its own
            ok = FBwrite(fb_, s.cells.data() + size_t(i) * rowBytes) == pic_.width;
        if (!bottomFirst_) ok = wrote == count;
        if (ok) rows_ += count;
        {
            std::lock_guard<std::mutex> hold(lock);
            s.chunk = SIZE_MAX;
        }
        changed.notify_all();
    }
    {
        std::lock_guard<std::mutex> hold(lock);
        stop = true;
    }
    changed.notify_all();
    helper.join();
    if (!ok) return fail(error, lastError());
    return true;
}

bool RowWriter::finish(std::string &error, Bytes *memory) {
    if (!open_) {
        error = "the writer is closed";
        return false;
    }
    if (rows_ != pic_.height)
        return fail(error, std::to_string(rows_) + " of " + std::to_string(pic_.height) + " rows written");
    const std::string target = memoryDir_.empty() ? pub_.target() : memoryDir_ + "/memory" + mainExtension(*fmt_);
    const std::string recordAs = memoryDir_.empty() ? pub_.recordAs() : std::string("memory");
    if (held_) {
        // In place, rather than in the copy savePicture would make.
        matchAlpha(pic_, *fmt_);
        std::string why;
        if (!savePicture(target, *fmt_, false, pic_, why, recordAs)) return fail(error, why);
    } else {
        if (!flushBand(error)) return false;
        if (bottomFirst_ && !pic_.pixels.empty()) matchAlpha(pic_, *fmt_);  // a BMP's rows, held until now
        const size_t row = size_t(pic_.width) * 4;
        for (int i = 0; bottomFirst_ && !pic_.pixels.empty() && i < pic_.height; ++i)
            if (FBwrite(fb_, pic_.pixels.data() + size_t(i) * row) != pic_.width) return fail(error, lastError());
        const int type = fb_->type;
        FBerror("");
        const bool closed = FBclose(fb_);
        fb_ = nullptr;
        if (!closed) return fail(error, lastError());
        std::string why;
        const OutputFormat *written = formatByType(type);
        if (written && written->nameField >= 0 && !recordName(target, written->nameField, recordAs, why))
            return fail(error, why);
    }
    pic_ = Picture();
    if (memory) {
        int fd = open(target.c_str(), O_RDONLY | O_CLOEXEC);
        std::string why = std::string("read failed: ") + strerror(errno);
        if (fd < 0 || !readWholeFile(fd, *memory, why)) {
            if (fd >= 0) close(fd);
            return fail(error, why);
        }
        close(fd);
    } else {
        std::string why;
        if (!pub_.commit(why)) return fail(error, why);
    }
    abandon();
    return true;
}

void RowWriter::abandon() {
    if (fb_) FBclose(fb_);
    fb_ = nullptr;
    pub_.discard();
    if (!memoryDir_.empty()) {
        removeTempDir(memoryDir_);
        memoryDir_.clear();
    }
    pic_ = Picture();
    Bytes().swap(cellRow_);
    open_ = false;
}

}  // namespace fbconv
