// Cropping, resizing and turning pictures, as row sources wrapped around
// the picture's own: a conversion that streams its rows keeps streaming
// where the step allows (crop, flop), and holds the rows where it cannot
// (a resize: stb_image_resize takes whole pictures; a flip: the last row
// comes first).
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>

#include "convert.h"
#include "internal.h"
#include "resample.h"

#define STB_IMAGE_RESIZE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_STATIC
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wconversion"
#pragma GCC diagnostic ignored "-Wsign-conversion"
#pragma GCC diagnostic ignored "-Wdouble-promotion"
#pragma GCC diagnostic ignored "-Wfloat-conversion"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#ifdef __clang__
#pragma GCC diagnostic ignored "-Wshorten-64-to-32"
#pragma GCC diagnostic ignored "-Wimplicit-int-float-conversion"
#pragma GCC diagnostic ignored "-Wcast-align"
#pragma GCC diagnostic ignored "-Wcomma"
#endif
#include <stb/stb_image_resize.h>
#pragma GCC diagnostic pop

namespace fbconv {

namespace {

struct FilterRow {
    Filter filter;
    const char *name;  // oiiotool's name for it
    stbir_filter stb;
};
constexpr FilterRow kFilters[] = {
    {Filter::Box, "box", STBIR_FILTER_BOX},
    {Filter::Triangle, "triangle", STBIR_FILTER_TRIANGLE},
    {Filter::CatmullRom, "catmull-rom", STBIR_FILTER_CATMULLROM},
    {Filter::Mitchell, "mitchell", STBIR_FILTER_MITCHELL},
    {Filter::BSpline, "bspline", STBIR_FILTER_CUBICBSPLINE},
};

// A decimal number from `s` at `at`, within [0, limit]; false on anything else.
bool number(const std::string &s, size_t &at, int limit, int &value) {
    const size_t from = at;
    long v = 0;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') {
        v = v * 10 + (s[at++] - '0');
        if (v > limit) return false;
    }
    value = int(v);
    return at > from;
}

// "WxH": either side may be missing when `optional` (0 then).
bool dimensions(const std::string &s, size_t &at, bool optional, int &w, int &h) {
    w = h = 0;
    const bool hasW = at < s.size() && s[at] != 'x' && s[at] != 'X';
    if (hasW && (!number(s, at, int(kMaxSide), w) || w == 0)) return false;
    if (at >= s.size() || (s[at] != 'x' && s[at] != 'X')) return false;
    ++at;
    const bool hasH = at < s.size() && s[at] != '+';
    if (hasH && (!number(s, at, int(kMaxSide), h) || h == 0)) return false;
    return optional ? (hasW || hasH) : (hasW && hasH);
}

std::string sizeText(int w, int h) { return std::to_string(w) + "x" + std::to_string(h); }

// Rows in memory, top first, 8 or 16 bits: a whole picture's, or rows a
// source gave.
struct HeldRows {
    Bytes bytes;
    Samples16 deep;
    bool isDeep = false;
    size_t rowSamples = 0;
    void take(size_t rows, size_t samples, bool d) {
        isDeep = d;
        rowSamples = samples;
        if (d)
            deep.resize(rows * samples);
        else
            bytes.resize(rows * samples);
    }
    uint8_t *byteRow(size_t y) { return isDeep ? nullptr : bytes.data() + y * rowSamples; }
    uint16_t *deepRow(size_t y) { return isDeep ? deep.data() + y * rowSamples : nullptr; }
    void copyOut(size_t y, uint8_t *b, uint16_t *d) {
        if (isDeep)
            memcpy(d, deep.data() + y * rowSamples, rowSamples * 2);
        else
            memcpy(b, bytes.data() + y * rowSamples, rowSamples);
    }
};

// A whole picture's rows from the top, or from the bottom for a flip: its
// buffer holds them bottom first, so a flip costs nothing here.
class PictureRows : public RowSource {
public:
    PictureRows(Picture &pic, bool flip) : w_(size_t(pic.width)), h_(size_t(pic.height)), flip_(flip) {
        deep_ = !pic.deep.empty();
        if (deep_)
            deepPx_ = std::move(pic.deep);
        else
            px_ = std::move(pic.pixels);
        pic.pixels.clear();
        pic.deep.clear();
    }
    bool next(uint8_t *bytes, uint16_t *deep) override {
        if (y_ >= h_) {
            error = "no more rows";
            return false;
        }
        const size_t stored = flip_ ? y_ : h_ - 1 - y_, n = w_ * 4;
        ++y_;
        if (deep_)
            memcpy(deep, deepPx_.data() + stored * n, n * 2);
        else
            memcpy(bytes, px_.data() + stored * n, n);
        return true;
    }
    bool deep() const { return deep_; }

private:
    size_t w_, h_, y_ = 0;
    bool flip_, deep_ = false;
    Bytes px_;
    Samples16 deepPx_;
};

// The rows of a rectangle of the source's: rows above it read and left,
// columns beside it left out.
class CropRows : public RowSource {
public:
    CropRows(std::shared_ptr<RowSource> src, int srcWidth, bool deep, int x, int y, int w, int h)
        : src_(std::move(src)), deep_(deep), x_(size_t(x)), w_(size_t(w)), skip_(y), left_(h) {
        const size_t n = size_t(srcWidth) * 4;
        if (deep)
            deepRow_.resize(n);
        else
            row_.resize(n);
    }
    bool next(uint8_t *bytes, uint16_t *deep) override {
        more = false;
        if (left_ == 0) {
            error = "no more rows";
            return false;
        }
        for (; skip_ > 0; --skip_)
            if (!src_->next(row_.empty() ? nullptr : row_.data(), deepRow_.empty() ? nullptr : deepRow_.data()))
                return failed();
        if (!src_->next(row_.empty() ? nullptr : row_.data(), deepRow_.empty() ? nullptr : deepRow_.data()))
            return failed();
        --left_;
        if (deep_)
            memcpy(deep, deepRow_.data() + x_ * 4, w_ * 8);
        else
            memcpy(bytes, row_.data() + x_ * 4, w_ * 4);
        return true;
    }

private:
    bool failed() {
        error = src_->error;
        more = src_->more;
        return false;
    }
    std::shared_ptr<RowSource> src_;
    bool deep_;
    size_t x_, w_;
    int skip_;  // rows above the rectangle still to read
    int left_;  // rows of the rectangle still to give
    Bytes row_;
    Samples16 deepRow_;
};

// Each row turned left-right as it comes.
class FlopRows : public RowSource {
public:
    FlopRows(std::shared_ptr<RowSource> src, int width) : src_(std::move(src)), w_(size_t(width)) {}
    bool next(uint8_t *bytes, uint16_t *deep) override {
        more = false;
        if (!src_->next(bytes, deep)) {
            error = src_->error;
            more = src_->more;
            return false;
        }
        if (deep)
            turn(deep);
        else
            turn(bytes);
        return true;
    }

private:
    template <typename T> void turn(T *row) {
        for (size_t a = 0, b = w_ - 1; a < b; ++a, --b)
            for (int c = 0; c < 4; ++c) std::swap(row[a * 4 + size_t(c)], row[b * 4 + size_t(c)]);
    }
    std::shared_ptr<RowSource> src_;
    size_t w_;
};

// Every row of the source held, then resized (or not) and given out from
// the top, or from the bottom for a flip.  A resize holds the rows at 16
// bits, colour premultiplied (straight colour is premultiplied on the way
// in and divided again on the way out): filtered so, a fully transparent
// pixel counts for nothing, and 8-bit samples lose nothing to a
// premultiplied 8-bit rounding.
class HeldResize : public RowSource {
public:
    HeldResize(std::shared_ptr<RowSource> src, int w, int h, bool deep, Alpha alpha, int ow, int oh, Filter filter,
               bool flip)
        : src_(std::move(src)), w_(w), h_(h), ow_(ow), oh_(oh), deep_(deep), flip_(flip), alpha_(alpha),
          filter_(filter) {
        // A resize to the same size with a filter asked for still filters.
        resizes_ = ow != w || oh != h || filter != Filter::Default;
    }

    bool next(uint8_t *bytes, uint16_t *deep) override {
        more = false;
        if (!ready_ && !gather()) return false;
        if (y_ >= size_t(oh_)) {
            error = "no more rows";
            return false;
        }
        const size_t y = flip_ ? size_t(oh_) - 1 - y_ : y_;
        ++y_;
        if (!resizes_) {
            in_.copyOut(y, bytes, deep);
        } else if (deep_) {
            out_.copyOut(y, bytes, deep);
        } else {
            const uint16_t *row = out_.deepRow(y);
            for (size_t i = 0; i < out_.rowSamples; ++i) bytes[i] = to8(row[i]);
            // Alpha that rounds to none leaves no colour either.
            if (alpha_ != Alpha::None)
                for (size_t i = 0; i < out_.rowSamples; i += 4)
                    if (bytes[i + 3] == 0) bytes[i] = bytes[i + 1] = bytes[i + 2] = 0;
        }
        return true;
    }

private:
    bool gather() {
        const size_t n = size_t(w_) * 4;
        if (in_.rowSamples == 0) {
            in_.take(size_t(h_), n, deep_ || resizes_);
            if (resizes_ && !deep_) row8_.resize(n);
        }
        // A source that waits for its file to grow is asked again for the row it stopped at.
        for (; got_ < size_t(h_); ++got_) {
            uint8_t *into = resizes_ && !deep_ ? row8_.data() : in_.byteRow(got_);
            if (!src_->next(into, in_.deepRow(got_))) {
                error = src_->error;
                more = src_->more;
                return false;
            }
            if (!resizes_) continue;
            uint16_t *row = in_.deepRow(got_);
            if (!deep_)
                for (size_t i = 0; i < n; ++i) row[i] = uint16_t(row8_[i] * 257);
            if (alpha_ == Alpha::Straight) premultiplyPixels(row, size_t(w_));
        }
        src_.reset();  // a whole picture's buffer goes now, not with the last row
        if (resizes_) {
            if (!resize()) {
                error = "not enough memory to resize the picture to " + sizeText(ow_, oh_);
                return false;
            }
            in_ = HeldRows();
        }
        ready_ = true;
        return true;
    }

    bool resize() {
        out_.take(size_t(oh_), size_t(ow_) * 4, true);
        const Filter f = filterFor(filter_, w_, h_, ow_, oh_);
        stbir_filter stb = STBIR_FILTER_CATMULLROM;
        for (const auto &row : kFilters)
            if (row.filter == f) stb = row.stb;
        const int alphaChannel = alpha_ == Alpha::None ? STBIR_ALPHA_CHANNEL_NONE : 3;
        const float xScale = float(ow_) / float(w_), yScale = float(oh_) / float(h_);
        // Bands of output rows a fixed height on as many threads as there
        // are: an integer shift places a band exactly as the whole picture
        // would, so the result is the same whatever the threads.
        constexpr size_t kBand = 64;
        const size_t bands = (size_t(oh_) + kBand - 1) / kBand, outRow = size_t(ow_) * 4;
        std::atomic<bool> ok{true};
        forBands(bands, outRow * 2 * kBand, [&](size_t first, size_t end) {
            for (size_t b = first; b < end; ++b) {
                const size_t y0 = b * kBand, rows = std::min(kBand, size_t(oh_) - y0);
                uint16_t *out = out_.deepRow(y0);
                if (!stbir_resize_subpixel(in_.deep.data(), w_, h_, w_ * 8, out, ow_, int(rows), int(outRow * 2),
                                           STBIR_TYPE_UINT16, 4, alphaChannel, STBIR_FLAG_ALPHA_PREMULTIPLIED,
                                           STBIR_EDGE_CLAMP, STBIR_EDGE_CLAMP, stb, stb, STBIR_COLORSPACE_LINEAR,
                                           nullptr, xScale, yScale, 0.0f, float(y0)))
                    ok = false;
                if (alpha_ == Alpha::None) continue;
                // The filters' negative lobes overshoot: premultiplied
                // colour goes no higher than its alpha.
                const size_t pixels = rows * size_t(ow_);
                for (size_t i = 0; i < pixels; ++i)
                    for (size_t c = 0; c < 3; ++c) out[i * 4 + c] = std::min(out[i * 4 + c], out[i * 4 + 3]);
                if (alpha_ == Alpha::Straight) straightenPixels(out, pixels);
            }
        });
        return ok;
    }

    std::shared_ptr<RowSource> src_;
    int w_, h_, ow_, oh_;
    bool deep_, flip_;
    Alpha alpha_;
    Filter filter_;
    bool resizes_ = false;
    HeldRows in_, out_;
    Bytes row8_;
    size_t got_ = 0, y_ = 0;
    bool ready_ = false;
};

}  // namespace

const char *filterNames() { return "box, triangle, catmull-rom, mitchell, bspline"; }

const char *filterName(Filter f) {
    for (const auto &row : kFilters)
        if (row.filter == f) return row.name;
    return "default";
}

Filter filterFor(Filter asked, int w, int h, int ow, int oh) {
    if (asked != Filter::Default) return asked;
    return ow > w || oh > h ? Filter::Mitchell : Filter::CatmullRom;
}

bool parseCrop(const std::string &text, Reshape &to, std::string &error) {
    size_t at = 0;
    int w, h, x = 0, y = 0;
    // The offsets are not optional: ImageMagick reads a bare WxH as tiles.
    const bool ok = dimensions(text, at, false, w, h) && at < text.size() && text[at] == '+' &&
                    number(text, ++at, int(kMaxSide), x) && at < text.size() && text[at] == '+' &&
                    number(text, ++at, int(kMaxSide), y) && at == text.size();
    if (!ok) {
        error = "--crop takes WIDTHxHEIGHT+X+Y (such as 1920x1080+0+60), not \"" + text + "\"";
        return false;
    }
    to.crop = true;
    to.cropWidth = w;
    to.cropHeight = h;
    to.cropX = x;
    to.cropY = y;
    return true;
}

bool parseSize(const std::string &text, bool fit, Reshape &to, std::string &error) {
    size_t at = 0;
    int w, h;
    if (!dimensions(text, at, fit, w, h) || at != text.size()) {
        error = fit ? "--fit takes WIDTHxHEIGHT, WIDTHx or xHEIGHT (such as 1920x1080 or 512x), not \"" + text + "\""
                    : "--resize takes WIDTHxHEIGHT (such as 1920x1080), not \"" + text + "\"";
        return false;
    }
    to.size = fit ? Reshape::Size::Fit : Reshape::Size::Exact;
    to.width = w;
    to.height = h;
    return true;
}

bool parseFilter(const std::string &text, Reshape &to, std::string &error) {
    for (const auto &row : kFilters)
        if (text == row.name) {
            to.filter = row.filter;
            return true;
        }
    error = "unknown filter \"" + text + "\" (" + filterNames() + ")";
    return false;
}

bool reshapedSize(const Reshape &r, int w, int h, int &ow, int &oh, std::string &error) {
    if (r.crop) {
        // Clipped to the picture, as ImageMagick's -crop.
        const int64_t x1 = std::min<int64_t>(w, int64_t(r.cropX) + r.cropWidth);
        const int64_t y1 = std::min<int64_t>(h, int64_t(r.cropY) + r.cropHeight);
        if (r.cropX >= w || r.cropY >= h) {
            error = "the crop " + sizeText(r.cropWidth, r.cropHeight) + "+" + std::to_string(r.cropX) + "+" +
                    std::to_string(r.cropY) + " lies outside the picture (" + sizeText(w, h) + ")";
            return false;
        }
        w = int(x1 - r.cropX);
        h = int(y1 - r.cropY);
    }
    ow = w;
    oh = h;
    if (r.size == Reshape::Size::Exact) {
        ow = r.width;
        oh = r.height;
    } else if (r.size == Reshape::Size::Fit) {
        // The side that binds is exactly the box's; the other is rounded.
        // (A free side grows at most to kMaxSide + 1 before it is refused.)
        const double sx = r.width ? double(r.width) / w : 1e300, sy = r.height ? double(r.height) / h : 1e300;
        const double other = std::min(double(kMaxSide + 1), std::round((sx <= sy ? h * sx : w * sy)));
        if (sx <= sy) {
            ow = r.width;
            oh = std::max(1, int(other));
        } else {
            oh = r.height;
            ow = std::max(1, int(other));
        }
    }
    if (ow > kMaxSide || oh > kMaxSide || int64_t(ow) * oh > kMaxPixels) {
        error = "a picture of " + sizeText(ow, oh) + " pixels is too large";
        return false;
    }
    return true;
}

namespace {

// A picture's floats cropped, flipped and flopped as its rows are; a resize
// leaves them out (its integers carry the picture).
void reshapeFloats(Picture &pic, const Reshape &r) {
    if (r.size != Reshape::Size::Keep) {
        Floats().swap(pic.floats);
        pic.floatBits = 0;
        return;
    }
    const size_t w = size_t(pic.width), h = size_t(pic.height);
    size_t x0 = 0, y0 = 0, cw = w, ch = h;
    if (r.crop) {
        x0 = size_t(r.cropX);
        y0 = size_t(r.cropY);
        cw = std::min(size_t(r.cropWidth), w - x0);
        ch = std::min(size_t(r.cropHeight), h - y0);
    }
    Floats out(cw * ch * 4);
    for (size_t Y = 0; Y < ch; ++Y) {
        const size_t fromTop = y0 + (r.flip ? ch - 1 - Y : Y);
        const float *from = pic.floats.data() + (h - 1 - fromTop) * w * 4;
        float *to = out.data() + (ch - 1 - Y) * cw * 4;
        for (size_t X = 0; X < cw; ++X)
            memcpy(to + X * 4, from + (x0 + (r.flop ? cw - 1 - X : X)) * 4, 4 * sizeof(float));
    }
    pic.floats.swap(out);
}

}  // namespace

bool reshapePicture(Picture &pic, const Reshape &r, std::string &error) {
    if (!r.any()) return true;
    int ow, oh;
    if (!reshapedSize(r, pic.width, pic.height, ow, oh, error)) return false;
    if (isFloat(pic)) reshapeFloats(pic, r);
    const bool whole = !pic.rows;
    int w = pic.width, h = pic.height;
    std::shared_ptr<RowSource> rows;
    bool deep;
    // A whole picture gives its rows bottom first for a flip, unless a resize holds them anyway.
    bool flipped = false;
    if (whole) {
        flipped = r.flip && r.size == Reshape::Size::Keep;
        auto source = std::make_shared<PictureRows>(pic, flipped);
        deep = source->deep();
        rows = std::move(source);
    } else {
        rows = std::move(pic.rows);
        deep = pic.deepRows;
    }
    if (r.crop) {
        // Crop the flipped picture where the rectangle lands once it is turned.
        int cw = std::min(r.cropWidth, w - r.cropX), ch = std::min(r.cropHeight, h - r.cropY);
        const int y = flipped ? h - r.cropY - ch : r.cropY;
        if (r.cropX != 0 || cw != w || y != 0 || ch != h)
            rows = std::make_shared<CropRows>(rows, w, deep, r.cropX, y, cw, ch);
        w = cw;
        h = ch;
    }
    const bool sized = r.size != Reshape::Size::Keep;
    // The resampler and a flip of rows as they come hold the source whole.
    if ((sized || (r.flip && !flipped)) && !fitsInMemory(w, h, error)) return false;
    if (sized || (r.flip && !flipped))
        rows = std::make_shared<HeldResize>(rows, w, h, deep, pic.channels == 4 ? pic.alpha : Alpha::None, ow, oh,
                                            sized ? r.filter : Filter::Default, r.flip && !flipped);
    if (r.flop) rows = std::make_shared<FlopRows>(rows, ow);
    pic.rows = std::move(rows);
    pic.deepRows = deep;
    pic.width = ow;
    pic.height = oh;
    if (whole) return takeRows(pic, error);
    return true;
}

}  // namespace fbconv
