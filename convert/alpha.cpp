// Alpha kinds: colour premultiplied by alpha or independent of it, changed
// once, where a picture meets an output that stores the other kind.
#include <algorithm>
#include <cstring>

#include "convert.h"

namespace fbconv {

namespace {

template <typename T, uint32_t kMax> void premultiply(T *px, size_t n) {
    for (size_t i = 0; i < n; ++i, px += 4) {
        const uint32_t a = px[3];
        if (a == kMax) continue;
        for (int k = 0; k < 3; ++k) px[k] = T((uint32_t(px[k]) * a + kMax / 2) / kMax);
    }
}

template <typename T, uint32_t kMax> void straighten(T *px, size_t n) {
    for (size_t i = 0; i < n; ++i, px += 4) {
        const uint32_t a = px[3];
        // Alpha 0 keeps its colour: nothing to divide it by, and light a
        // transparent pixel adds (colour above alpha) is the file's to keep.
        if (a == kMax || a == 0) continue;
        for (int k = 0; k < 3; ++k)
            px[k] = T(std::min<uint64_t>(kMax, (uint64_t(px[k]) * kMax + a / 2) / a));
    }
}

// Rows still to come, converted as they come.
class AlphaRows : public RowSource {
public:
    AlphaRows(std::shared_ptr<RowSource> from, Alpha to, size_t width, bool deep)
        : from_(std::move(from)), to_(to), width_(width), deep_(deep) {}
    bool next(uint8_t *bytes, uint16_t *deep) override {
        if (!from_->next(bytes, deep)) {
            error = from_->error;
            more = from_->more;  // a row still being written: the same row comes again
            return false;
        }
        const bool pre = to_ == Alpha::Premultiplied;
        // The picture's depth says which row holds the samples: callers may
        // hand both.
        if (deep_)
            pre ? premultiplyPixels(deep, width_) : straightenPixels(deep, width_);
        else
            pre ? premultiplyPixels(bytes, width_) : straightenPixels(bytes, width_);
        return true;
    }

private:
    std::shared_ptr<RowSource> from_;
    Alpha to_;
    size_t width_;
    bool deep_;
};

template <typename T> void convertAll(T *px, size_t width, size_t height, Alpha to) {
    const size_t row = width * 4;
    forBands(height, row * sizeof(T), [&](size_t first, size_t end) {
        T *p = px + first * row;
        if (to == Alpha::Premultiplied)
            premultiplyPixels(p, (end - first) * width);
        else
            straightenPixels(p, (end - first) * width);
    });
}

}  // namespace

void premultiplyPixels(uint8_t *px, size_t n) { premultiply<uint8_t, 255>(px, n); }
void premultiplyPixels(uint16_t *px, size_t n) { premultiply<uint16_t, 65535>(px, n); }
void straightenPixels(uint8_t *px, size_t n) { straighten<uint8_t, 255>(px, n); }
void straightenPixels(uint16_t *px, size_t n) { straighten<uint16_t, 65535>(px, n); }

void convertAlpha(Picture &pic, Alpha to) {
    if (pic.channels != 4 || pic.alpha == Alpha::None || to == Alpha::None || pic.alpha == to) return;
    const size_t w = size_t(pic.width), h = size_t(pic.height);
    pic.alpha = to;
    if (pic.rows) {
        pic.rows = std::make_shared<AlphaRows>(std::move(pic.rows), to, w, pic.deepRows);
        return;
    }
    if (!pic.deep.empty()) {
        pic.pixels = Bytes();
        convertAll(pic.deep.data(), w, h, to);
    } else {
        convertAll(pic.pixels.data(), w, h, to);
    }
}

bool alphaMatches(const Picture &pic, const OutputFormat &fmt) {
    return pic.channels != 4 || pic.alpha == Alpha::None || pic.alpha == alphaFor(fmt) || fmt.associates;
}

void matchAlpha(Picture &pic, const OutputFormat &fmt) {
    if (!alphaMatches(pic, fmt)) convertAlpha(pic, alphaFor(fmt));
}

}  // namespace fbconv
