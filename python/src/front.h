// What the extension's files share: failures on their way to Python, the
// GIL given up around the core's work, and the turns of shared objects.
//
// Threads: the core and libfb may be used on several threads at once, one
// file or handle on one thread at a time, and their error texts are the
// calling thread's.  So they work with the GIL given up and no lock of the
// package's: calls on different files run side by side.  A Reader or Writer
// is one object that Python threads may share; each carries a mutex
// (`turn`) that its calls take in turn, always after giving up the GIL, so
// that a thread waiting for its turn never holds the GIL.
#ifndef FB_PYTHON_FRONT_H
#define FB_PYTHON_FRONT_H

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <mutex>
#include <optional>
#include <string>

#include "convert.h"

namespace fbpy {

namespace py = pybind11;

// The core's work on files of the call's own: without the GIL.
using WithoutGil = py::gil_scoped_release;

// A call on a shared Reader or Writer: gives the GIL up, then waits for the
// object's turn; gives both back in the reverse order.
struct ObjectCall {
    explicit ObjectCall(std::mutex &turn) : held(turn) {}
    py::gil_scoped_release released;  // first: never wait for `turn` with the GIL
    std::lock_guard<std::mutex> held;
};

// An object's last close when Python drops it.  Python drops it only once
// no call holds it; the GIL is given up if this thread has it.
struct LastCall {
    explicit LastCall(std::mutex &turn) {
        if (PyGILState_Check()) released.emplace();
        held.emplace(turn);
    }
    std::optional<py::gil_scoped_release> released;
    std::optional<std::lock_guard<std::mutex>> held;
};

// A failure on its way to Python as fb.Error (fb.FileNotFound for a file
// that is not there).  Texts may hold any bytes (names, fields of files):
// they become str with what is not UTF-8 escaped.
struct Failure {
    Failure() = default;
    Failure(std::string text, int e = 0, std::string name = {})
        : message(std::move(text)), err(e), filename(std::move(name)) {}
    std::string message;
    int err = 0;           // errno, when the system said it
    std::string filename;  // with err
};

// A str of bytes that may not be UTF-8.
py::str text(const std::string &bytes);

// Where a picture comes from: a file by name, or a file's bytes in memory.
struct Input {
    std::string path;   // empty with `data`
    std::string shown;  // how messages name it
    std::optional<py::buffer_info> data;
    static Input of(const py::object &path, const py::object &data, const py::object &shown);
};

// The reason a core call gave for `in`, as a Failure: the system's errno
// for a file that is not there.
Failure failureFor(const Input &in, const std::string &error);

// Reads the whole of `in` as fbconvert reads it for a .pam output (OpenEXR
// straight and deep); with `rows`, as loadRows leaves it.  Without the GIL.
bool loadInput(const Input &in, bool rows, fbconv::Header &info, fbconv::Picture &pic, std::string &error);

// arrays.cpp: pictures as NumPy arrays and arrays as rows.

// Checks that `out` can take a picture of `bits` before anything is read.
void checkOut(const py::object &out, int bits);
// Makes `pic` hold exactly 8 or 16 bits a sample, top row first unless
// `contiguous` is false.  Without the GIL.
void prepare(fbconv::Picture &pic, int bits, bool contiguous);
// The prepared picture as an array that owns its memory: (h, w, 4), top
// row first (a negative row stride when not `contiguous`).
py::array arrayOf(fbconv::Picture &pic, int bits, bool contiguous);
// The same for a picture's floats (float32, four a pixel): the other
// samples dropped, turned top row first unless `contiguous` is false.
void prepareFloats(fbconv::Picture &pic, bool contiguous);
py::array floatArrayOf(fbconv::Picture &pic, bool contiguous);
// The picture's floats as float16, rounded on the tools' threads.
py::array halfArrayOf(fbconv::Picture &pic, bool contiguous);
// Why `out` of that shape cannot take a picture of that size.
std::string shapeText(py::ssize_t outHeight, py::ssize_t outWidth, int height, int width);
// Copies the prepared picture into `out` (checked by checkOut), top row first.
void copyInto(const fbconv::Picture &pic, int bits, py::array &out);

// Samples of an array of shape (h, w), (h, w, 3) or (h, w, 4), uint8 or
// uint16, any strides, as RGBA rows.
struct ArrayRows {
    const unsigned char *data = nullptr;
    int height = 0, width = 0, channels = 0;  // 1, 3 or 4
    ptrdiff_t strides[3] = {0, 0, 0};
    bool deep = false;  // uint16 samples
    static ArrayRows of(const py::array &a);
    // Row y: width * 4 samples into `out8` or (deep) `out16`; answers where
    // they are (the array's own row when it is laid out so).
    const void *row(int y, uint8_t *out8, uint16_t *out16) const;
};

// fb.read's and fb.dask.convert's crop, resize, fit, filter, flip and flop,
// geometry texts as fbconvert takes them ("" for none), through the core's
// parsing; ValueError with the core's text for a bad one.
fbconv::Reshape reshapeOf(const std::string &crop, const std::string &resize, const std::string &fit,
                          const std::string &filter, bool flip, bool flop);

void bindReader(py::module_ &m);
void bindWriter(py::module_ &m);
void bindFrames(py::module_ &m);

}  // namespace fbpy

#endif
