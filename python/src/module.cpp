// fb._fb: the conversion core for Python (the fb package is its documented
// face).  Pictures are NumPy arrays of shape (height, width, 4), top row
// first, with the pixels the core gives every front: reading (reader.cpp),
// writing and converting (writer.cpp), arrays (arrays.cpp).  This file
// holds the module itself and its errors.
#include <cerrno>

#include "front.h"

#ifndef FB_VERSION
#error "FB_VERSION: the project's version, from CMake"
#endif

namespace {

PyObject *errorType = nullptr;
PyObject *notFoundType = nullptr;

}  // namespace

PYBIND11_MODULE(_fb, m) {
    namespace py = pybind11;
    m.doc() = "libfb's conversion core: raster image files as NumPy arrays (see the fb package)";
    m.attr("__version__") = FB_VERSION;

    py::object builtins = py::module_::import("builtins");
    py::object error = builtins.attr("type")(
        "Error", py::make_tuple(builtins.attr("OSError")),
        py::dict(py::arg("__module__") = "fb", py::arg("__doc__") = "A failure of libfb, with its text."));
    py::object notFound = builtins.attr("type")(
        "FileNotFound", py::make_tuple(error, builtins.attr("FileNotFoundError")),
        py::dict(py::arg("__module__") = "fb", py::arg("__doc__") = "An image file that is not there."));
    m.attr("Error") = error;
    m.attr("FileNotFound") = notFound;
    errorType = error.release().ptr();
    notFoundType = notFound.release().ptr();
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const fbpy::Failure &f) {
            py::object args = f.err ? py::make_tuple(f.err, fbpy::text(f.message), fbpy::text(f.filename))
                                    : py::make_tuple(fbpy::text(f.message));
            PyErr_SetObject(f.err == ENOENT ? notFoundType : errorType, args.ptr());
        }
    });

    fbpy::bindReader(m);
    fbpy::bindWriter(m);
    fbpy::bindFrames(m);
}
