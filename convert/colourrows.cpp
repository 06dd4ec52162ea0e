// --colorspace between integer formats: colour taken from one named space
// to another through OpenColorIO, in the depth the picture comes in.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "colour.h"
#include "convert.h"
#include "exr.h"

namespace fbconv {

namespace {

// `n` RGBA pixels of `max` levels through `t`: straight colour (divided
// by alpha where it is premultiplied), clamped to 0..1 after, multiplied
// again by the same alpha.
template <typename T> void throughSpaces(const ColourTransform &t, T *px, size_t n, bool premultiplied) {
    // Full scale follows from the sample type: 255 for one byte, else 65535.
    constexpr double max = sizeof(T) == 1 ? 255.0 : 65535.0;
    // One buffer per thread, kept between calls, so bands running side by side never share it and
    // rows do not allocate each time.
    thread_local std::vector<float> run;
    constexpr size_t kRun = 4096;
    if (run.size() < kRun * 4) run.resize(kRun * 4);
    for (size_t at = 0; at < n; at += kRun) {
        const size_t count = std::min(kRun, n - at);
        T *p = px + at * 4;
        for (size_t i = 0; i < count; ++i) {
            const double a = p[4 * i + 3];
            // Zero alpha cannot be divided by, and at full alpha dividing by `a` or by `max` is
            // the same. In 8 bits, 64 under alpha 128 becomes 64 / 128 = 0.5, not 64 / 255.
            const bool divide = premultiplied && a > 0 && a < max;
            for (int k = 0; k < 3; ++k)
                run[4 * i + size_t(k)] = float(double(p[4 * i + size_t(k)]) / (divide ? a : max));
            run[4 * i + 3] = float(a / max);
        }
        // A refused run turns black; its alpha survives, as that is read from the picture.
        if (!t.applyHere(run.data(), count)) std::fill(run.begin(), run.end(), 0.0f);
        for (size_t i = 0; i < count; ++i) {
            // Alpha is never written back, so this makes the same choice as on the way in.
            const double a = p[4 * i + 3];
            const bool divide = premultiplied && a > 0 && a < max;
            for (int k = 0; k < 3; ++k) {
                const float v = run[4 * i + size_t(k)];
                const double u = v > 0 ? std::min(double(v), 1.0) : 0.0;  // NaN too
                // With u at most 1, premultiplied colour cannot exceed its alpha: 0.7354 under
                // alpha 128 gives 94.
                p[4 * i + size_t(k)] = T(std::lrint(u * (divide ? a : max)));
            }
        }
    }
}

class ColourRows : public RowSource {
public:
    ColourRows(std::shared_ptr<RowSource> from, std::shared_ptr<const ColourTransform> t, size_t width,
               bool premultiplied)
        : from_(std::move(from)), t_(std::move(t)), width_(width), premultiplied_(premultiplied) {}
    bool next(uint8_t *bytes, uint16_t *deep) override { return nextRows(bytes, deep, 1, width_ * 4) == 1; }
    int nextRows(uint8_t *bytes, uint16_t *deep, int count, size_t rowSamples) override {
        // Rows are pulled in order on the calling thread; only their conversion is shared out.
        const int got = from_->nextRows(bytes, deep, count, rowSamples);
        forBands(size_t(got), width_ * 16, [&](size_t first, size_t end) {
            for (size_t r = first; r < end; ++r) {
                // Rows start rowSamples apart, but only width_ pixels of each are converted.
                if (deep) throughSpaces(*t_, deep + r * rowSamples, width_, premultiplied_);
                else throughSpaces(*t_, bytes + r * rowSamples, width_, premultiplied_);
            }
        });
        // Copied after every read, since the reader now sees this object and not the source it
        // wraps.
        error = from_->error;
        more = from_->more;
        matteCutShort = from_->matteCutShort;
        return got;
    }

private:
    std::shared_ptr<RowSource> from_;
    std::shared_ptr<const ColourTransform> t_;
    size_t width_;
    bool premultiplied_;
};

}  // namespace

bool convertColour(Picture &pic, const ExrOptions &opt, std::string &error) {
    if (opt.colourFrom.empty() && opt.colourTo.empty()) return true;
    auto t = std::make_shared<ColourTransform>();
    // Stands in for whichever side was not named. It must exist in the configuration in use, or
    // make() fails.
    const char *plain = defaultSpace(false, opt.linear);
    if (!t->make(opt.colourFrom.empty() ? plain : opt.colourFrom, opt.colourTo.empty() ? plain : opt.colourTo,
                 error))
        return false;
    if (t->identity() || pic.channels == 0) return true;
    const bool premultiplied = pic.alpha == Alpha::Premultiplied;
    if (pic.rows) {
        // Nothing is converted yet: it happens as rows are read. The wrapper keeps the old source
        // and the transform alive.
        pic.rows = std::make_shared<ColourRows>(pic.rows, t, size_t(pic.width), premultiplied);
        return true;
    }
    forBands(size_t(pic.height), size_t(pic.width) * 16, [&](size_t first, size_t end) {
        const size_t w = size_t(pic.width);
        // A band's rows are contiguous, so they go through as one stretch. Where both depths are
        // filled, both are converted and stay in step.
        if (!pic.deep.empty()) throughSpaces(*t, pic.deep.data() + first * w * 4, (end - first) * w, premultiplied);
        if (!pic.pixels.empty()) throughSpaces(*t, pic.pixels.data() + first * w * 4, (end - first) * w, premultiplied);
    });
    return true;
}

}  // namespace fbconv
