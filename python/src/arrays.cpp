// NumPy arrays: the core's pictures handed over as arrays without a copy,
// pictures copied into a caller's array, and arrays as rows for writing.
#include <algorithm>
#include <cstring>
#include <memory>

#include "exr.h"
#include "front.h"

namespace fbpy {

namespace {

// Each pixel takes four samples whatever the file held, so a row of 100 pixels is 400 bytes of
// uint8, 800 of uint16 or 1600 of float.
template <typename T> size_t rowBytes(const fbconv::Picture &pic) { return size_t(pic.width) * 4 * sizeof(T); }

// The core holds the bottom row first; arrays are read from the top.
template <typename T> void turnOver(T *base, const fbconv::Picture &pic) {
    // Counted in samples, not bytes, because it steps a T pointer. Only the top half is walked and
    // row y trades places with row h-1-y, so no two bands touch the same row. With h = 5, rows 0
    // and 4 swap, then 1 and 3, and row 2 stays.
    const size_t row = size_t(pic.width) * 4, h = size_t(pic.height);
    fbconv::forBands(h / 2, 2 * row * sizeof(T), [&](size_t first, size_t end) {
        for (size_t y = first; y < end; ++y) std::swap_ranges(base + y * row, base + (y + 1) * row, base + (h - 1 - y) * row);
    });
}

// Moves the samples out of the picture, so this works once per picture. With `contiguous` the rows
// must already have been turned over; otherwise the view itself does the turning.
template <typename V> py::array owning(V &samples, const fbconv::Picture &pic, bool contiguous) {
    using T = typename V::value_type;
    auto *owner = new V(std::move(samples));
    // The capsule becomes the array's base, so the samples live until the last array or view on
    // them is gone.
    py::capsule base(owner, [](void *p) { delete static_cast<V *>(p); });
    const auto row = py::ssize_t(rowBytes<T>(pic));
    // Without turning over, the view starts at the last stored row and steps back. At height 3 and
    // width 2 it starts at sample 16, and the rows follow at 16, 8 and 0.
    T *first = owner->data() + (contiguous ? 0 : size_t(pic.height - 1) * size_t(pic.width) * 4);
    return py::array(py::dtype::of<T>(), {py::ssize_t(pic.height), py::ssize_t(pic.width), py::ssize_t(4)},
                     {contiguous ? row : -row, py::ssize_t(4 * sizeof(T)), py::ssize_t(sizeof(T))}, first, base);
}

template <typename T> void copyRows(const T *from, T *to, const fbconv::Picture &pic) {
    const size_t row = size_t(pic.width) * 4, h = size_t(pic.height);
    fbconv::forBands(h, row * sizeof(T), [&](size_t first, size_t end) {
        for (size_t y = first; y < end; ++y) memcpy(to + y * row, from + (h - 1 - y) * row, row * sizeof(T));
    });
}

// Compares dtype objects by identity. NumPy has one object for each native built-in type, so a
// byte-swapped uint16 does not match.
bool nativeUnsigned(const py::dtype &d, int bits) {
    return bits == 16 ? d.is(py::dtype::of<uint16_t>()) : d.is(py::dtype::of<uint8_t>());
}

}  // namespace

// Checks what can be known before the picture is: height and width are left to copyInto.
void checkOut(const py::object &out, int bits) {
    if (out.is_none()) return;
    if (!py::isinstance<py::array>(out)) throw py::value_error("out is a numpy array");
    auto a = out.cast<py::array>();
    const char *type = bits == 16 ? "uint16" : "uint8";
    if (!nativeUnsigned(a.dtype(), bits))
        throw py::value_error(std::string("out holds ") + type + " in this machine's byte order, not " +
                              py::cast<std::string>(py::str(a.dtype())));
    // copyRows writes the rows back to back from one address, so gaps or another axis order cannot
    // be allowed.
    if (!(a.flags() & py::array::c_style) || !a.writeable())
        throw py::value_error("out is a writable C-contiguous array");
    if (a.ndim() != 3 || a.shape(2) != 4) throw py::value_error("out has the shape (height, width, 4)");
}

// Leaves only the buffer of the depth asked for. The later arrayOf call must get the same `bits`
// and `contiguous`, or it would take the emptied buffer or show the rows upside down.
void prepare(fbconv::Picture &pic, int bits, bool contiguous) {
    if (bits == 16) {
        fbconv::fillDeep(pic);
        fbconv::Bytes().swap(pic.pixels);
        if (contiguous) turnOver(pic.deep.data(), pic);
    } else {
        fbconv::fillEightBit(pic);
        fbconv::Samples16().swap(pic.deep);
        if (contiguous) turnOver(pic.pixels.data(), pic);
    }
}

// Fills nothing: the floats must already be there.
void prepareFloats(fbconv::Picture &pic, bool contiguous) {
    fbconv::Bytes().swap(pic.pixels);
    fbconv::Samples16().swap(pic.deep);
    if (contiguous) turnOver(pic.floats.data(), pic);
}

py::array floatArrayOf(fbconv::Picture &pic, bool contiguous) { return owning(pic.floats, pic, contiguous); }

py::array halfArrayOf(fbconv::Picture &pic, bool contiguous) {
    auto halves = std::make_unique<fbconv::Samples16>(pic.floats.size());
    {
        // The braces end this before the capsule and the array are made, since those need the GIL.
        WithoutGil call;
        fbconv::halvesOf(pic.floats.data(), halves->data(), pic.floats.size());
    }
    // The floats are given up as soon as the halves exist, so the array does not keep both.
    fbconv::Floats().swap(pic.floats);
    // `halves` still owns the buffer while the capsule is being built, so an exception there frees
    // it once.
    py::capsule base(halves.get(), [](void *p) { delete static_cast<fbconv::Samples16 *>(p); });
    fbconv::Samples16 *owner = halves.release();  // the capsule's now
    const auto row = py::ssize_t(size_t(pic.width) * 4 * 2);
    uint16_t *first = owner->data() + (contiguous ? 0 : size_t(pic.height - 1) * size_t(pic.width) * 4);
    // The type is named because the storage is uint16_t, and dtype::of would label the bit
    // patterns as integers.
    return py::array(py::dtype("float16"), {py::ssize_t(pic.height), py::ssize_t(pic.width), py::ssize_t(4)},
                     {contiguous ? row : -row, py::ssize_t(8), py::ssize_t(2)}, first, base);
}

py::array arrayOf(fbconv::Picture &pic, int bits, bool contiguous) {
    return bits == 16 ? owning(pic.deep, pic, contiguous) : owning(pic.pixels, pic, contiguous);
}

std::string shapeText(py::ssize_t outHeight, py::ssize_t outWidth, int height, int width) {
    return "out has the shape (" + std::to_string(outHeight) + ", " + std::to_string(outWidth) +
           ", 4); the picture is (" + std::to_string(height) + ", " + std::to_string(width) + ", 4)";
}

// Expects an `out` that checkOut has passed and a picture prepared without turning over.
void copyInto(const fbconv::Picture &pic, int bits, py::array &out) {
    if (out.shape(0) != pic.height || out.shape(1) != pic.width)
        throw py::value_error(shapeText(out.shape(0), out.shape(1), pic.height, pic.width));
    // Fetched while the GIL is still held; after the next line only plain memory is touched.
    void *to = out.mutable_data();
    WithoutGil call;
    // Read in the core's order (bottom first), so no turning over first.
    if (bits == 16)
        copyRows(pic.deep.data(), static_cast<uint16_t *>(to), pic);
    else
        copyRows(pic.pixels.data(), static_cast<uint8_t *>(to), pic);
}

// Records the array's address and strides without copying, so the array must outlive the calls to
// row().
ArrayRows ArrayRows::of(const py::array &a) {
    ArrayRows p;
    if (a.ndim() != 2 && a.ndim() != 3)
        throw py::value_error("a picture is an array of shape (height, width), (height, width, 3) or (height, width, 4)");
    p.channels = a.ndim() == 2 ? 1 : int(a.shape(2));
    // Refused on its own, since the channel test below would let a third axis of 1 through.
    if (a.ndim() == 3 && a.shape(2) == 1) throw py::value_error("a one-channel picture has shape (height, width)");
    if (p.channels != 1 && p.channels != 3 && p.channels != 4)
        throw py::value_error("a picture has 1, 3 or 4 channels, not " + std::to_string(p.channels));
    if (a.dtype().is(py::dtype::of<uint16_t>()))
        p.deep = true;
    else if (!a.dtype().is(py::dtype::of<uint8_t>()))
        throw py::type_error("samples are uint8 or uint16 in this machine's byte order, not " +
                             py::cast<std::string>(py::str(a.dtype())));
    if (a.shape(0) < 1 || a.shape(1) < 1) throw py::value_error("a picture has at least one row and one column");
    // Tested before the sizes are narrowed to int below.
    if (a.shape(0) > fbconv::kMaxSide || a.shape(1) > fbconv::kMaxSide)
        throw py::value_error("pictures hold at most " + std::to_string(fbconv::kMaxSide) + " pixels a side");
    p.height = int(a.shape(0));
    p.width = int(a.shape(1));
    p.data = static_cast<const unsigned char *>(a.data());
    // Strides are in bytes and may be negative or padded. A two-dimensional array sets only the
    // first two.
    for (py::ssize_t i = 0; i < a.ndim(); ++i) p.strides[i] = a.strides(i);
    return p;
}

namespace {

template <typename T, int C> void spread(const ArrayRows &p, const unsigned char *r, T *o) {
    // Full opacity for the type: 255 or 65535.
    constexpr T top = T(~T(0));
    const ptrdiff_t step = p.strides[1], lane = C == 1 ? 0 : p.strides[2];
    for (int x = 0; x < p.width; ++x, o += 4) {
        const unsigned char *px = r + ptrdiff_t(x) * step;
        auto at = [&](int c) {
            T t;
            // Arbitrary strides can leave a sample unaligned, so it is copied out rather than read
            // through a T pointer.
            memcpy(&t, px + c * lane, sizeof t);
            return t;
        };
        // Grey is all three colours; without alpha the picture is opaque.
        o[0] = at(0);
        o[1] = C == 1 ? o[0] : at(1);
        o[2] = C == 1 ? o[0] : at(2);
        o[3] = C == 4 ? at(3) : top;
    }
}

template <typename T> void spreadAny(const ArrayRows &p, const unsigned char *r, T *o) {
    if (p.channels == 4) spread<T, 4>(p, r, o);
    else if (p.channels == 3) spread<T, 3>(p, r, o);
    else spread<T, 1>(p, r, o);
}

}  // namespace

// Row y counts from the top. Callers must use the returned pointer, which is either inside the
// array or the buffer of matching depth, with room for width * 4 samples.
const void *ArrayRows::row(int y, uint8_t *out8, uint16_t *out16) const {
    const unsigned char *r = data + ptrdiff_t(y) * strides[0];
    const size_t size = deep ? 2 : 1;
    // Packed RGBA needs no copy: for uint16 that means strides of 8 and 2. The row stride does not
    // matter, so a vertically flipped view qualifies, while one with reversed channels is spread.
    if (channels == 4 && strides[1] == ptrdiff_t(4 * size) && strides[2] == ptrdiff_t(size)) return r;
    if (deep) {
        spreadAny(*this, r, out16);
        return out16;
    }
    spreadAny(*this, r, out8);
    return out8;
}

}  // namespace fbpy
