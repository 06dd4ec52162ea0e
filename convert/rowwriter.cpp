// Pictures written a row at a time from the top, and published as
// saveComplete publishes them.
#include <cerrno>
#include <cstring>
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
    if (width < 1 || height < 1 || int64_t(width) * height > kMaxPixels) {
        error = "a picture of " + std::to_string(width) + " x " + std::to_string(height) +
                " pixels cannot be written (1 to " + std::to_string(kMaxPixels) + " pixels)";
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
    const bool tiff = fmt.type == FB_TYPE_TIFF || fmt.type == FB_TYPE_TIFF16;
    // What savePicture writes from a whole picture is held for it: BMP (the
    // bottom row first), the bridges, TIFF given whole, a device or pipe.
    // BMP given whole goes to the file from its bottom row up.
    const bool bmp = fmt.type == FB_TYPE_BMP24 || fmt.type == FB_TYPE_BMP32;
    held_ = fmt.kind != Kind::Library || (!writesRows(fmt) && !(whole && bmp)) || (whole && tiff) || stream;
    open_ = true;
    const size_t n = size_t(width) * size_t(height) * 4;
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
    cells_ = fb_->type == FB_TYPE_TIFF16 ? 2 : 1;
    bottomFirst_ = fb_->type == FB_TYPE_BMP24 || fb_->type == FB_TYPE_BMP32;
    if (bottomFirst_ && !whole) pic_.pixels.resize(n);
    cellRow_.resize(size_t(width) * 4 * cells_);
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

bool RowWriter::emit(const uint8_t *bytes, const uint16_t *deep, std::string &error) {
    const size_t n = size_t(pic_.width) * 4;
    uint8_t *row = cellRow_.data();
    // The output's alpha kind, as convertAlpha gives a whole picture: at
    // the samples' own depth.
    if (to_ != Alpha::None && !deep_ && cells_ == 1) {
        memcpy(row, bytes, n);
        if (to_ == Alpha::Premultiplied)
            premultiplyPixels(row, n / 4);
        else
            straightenPixels(row, n / 4);
        if (FBwrite(fb_, row) != pic_.width) return fail(error, lastError());
        return true;
    }
    if (to_ != Alpha::None) {
        uint16_t *k = kindRow_.data();
        for (size_t i = 0; i < n; ++i) k[i] = deep_ ? deep[i] : uint16_t(bytes[i] * 257);
        if (to_ == Alpha::Premultiplied)
            premultiplyPixels(k, n / 4);
        else
            straightenPixels(k, n / 4);
        deep = k;
    }
    const bool wide = deep_ || to_ != Alpha::None;
    if (cells_ == 2) {
        // 16-bit TIFF takes two cells per pixel, the high bytes first.
        for (size_t i = 0; i < n; ++i) {
            const uint16_t v = wide ? deep[i] : uint16_t(bytes[i] * 257);
            row[8 * (i / 4) + i % 4] = uint8_t(v >> 8);
            row[8 * (i / 4) + 4 + i % 4] = uint8_t(v);
        }
    } else if (wide) {
        for (size_t i = 0; i < n; ++i) row[i] = to8(deep[i]);
    } else {
        // The writers walk a row from its end back: a row in the cache takes that better.
        memcpy(row, bytes, n);
    }
    if (FBwrite(fb_, row) != pic_.width) return fail(error, lastError());
    return true;
}

bool RowWriter::putAllRows(void (*row)(void *, int, uint8_t *, uint16_t *), void *fn, std::string &error) {
    if (!open_ || rows_ != 0) {
        error = open_ ? "rows were written already" : "the writer is closed";
        return false;
    }
    const size_t w = size_t(pic_.width), n = w * 4, h = size_t(pic_.height);
    if (held_) {
        forBands(h, n * (deep_ ? 2 : 1), [&](size_t first, size_t end) {
            for (size_t y = first; y < end; ++y) {
                const size_t at = (h - 1 - y) * n;
                row(fn, int(y), deep_ ? nullptr : pic_.pixels.data() + at, deep_ ? pic_.deep.data() + at : nullptr);
            }
        });
        rows_ = pic_.height;
        return true;
    }
    Bytes bytes(deep_ ? 0 : n);
    Samples16 deep(deep_ ? n : 0);
    for (size_t i = 0; i < h; ++i) {
        row(fn, int(bottomFirst_ ? h - 1 - i : i), bytes.data(), deep.data());
        if (!emit(bytes.data(), deep.data(), error)) return false;
        ++rows_;
    }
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
