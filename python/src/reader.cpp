// Reading: whole pictures, descriptions and checksums as fbinfo gives them,
// and the row reader, all through the conversion core.
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <sys/stat.h>

#include "colour.h"
#include "exr.h"
#include "front.h"

namespace fbpy {

py::str text(const std::string &bytes) {
    PyObject *s = PyUnicode_DecodeUTF8(bytes.data(), py::ssize_t(bytes.size()), "backslashreplace");
    if (!s) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(s);
}

Input Input::of(const py::object &path, const py::object &data, const py::object &shown) {
    Input in;
    in.shown = py::cast<std::string>(py::bytes(shown));
    if (!data.is_none()) {
        in.data.emplace(py::buffer(data).request());
        if (in.data->ndim > 1 && in.data->strides.back() != in.data->itemsize)
            throw py::value_error("the file's bytes are one contiguous buffer");
        return in;
    }
    in.path = py::cast<std::string>(py::bytes(path));
    if (in.path.empty()) throw py::value_error("an empty name; pass sys.stdin.buffer to read standard input");
    return in;
}

Failure failureFor(const Input &in, const std::string &error) {
    struct stat sb;
    if (!in.data && stat(in.path.c_str(), &sb) != 0) {
        const int err = errno;
        return {strerror(err), err, in.shown};
    }
    return {in.shown + ": " + error};
}

bool loadInput(const Input &in, bool rows, fbconv::Header &info, fbconv::Picture &pic, std::string &error) {
    // As `fbconvert IN OUT.pam` reads: 16 bits where the file has them, and
    // colour in PAM's kind, straight.
    const fbconv::OutputFormat &pam = *fbconv::formatByName("pam");
    // From the calling thread's (the layer and part a read asks for).
    fbconv::ThreadExrOptions exr(fbconv::exrOptions());
    exr.options().deep = fbconv::keepsDeepFor(pam, true);
    bool ok;
    if (in.data)
        ok = fbconv::describeMemory(static_cast<const uint8_t *>(in.data->ptr),
                                    size_t(in.data->size) * size_t(in.data->itemsize), in.shown, info, &pic, error);
    else if (!rows)
        ok = fbconv::describeImage(in.path, false, info, &pic, error);
    else  // the header as fbinfo shows it, then the rows still in the file
        ok = fbconv::describeImage(in.path, true, info, nullptr, error) && fbconv::loadRows(in.path, pic, error);
    if (ok) fbconv::matchAlpha(pic, pam);
    return ok;
}

namespace {

[[noreturn]] void raise(const Failure &f) { throw f; }

// Ctrl-C during a long read: Python's own handler only notes the signal,
// to act on it when the call gives the GIL back.  For the call's length the
// main thread's read also asks the core to stop between rows, and Python's
// handler still runs, so KeyboardInterrupt follows as it would.
struct sigaction g_pythonInterrupt;  // the handler taken over, main thread only
unsigned long g_mainThread = 0;      // set when the module is loaded

void onInterrupt(int sig, siginfo_t *info, void *context) {
    fbconv::requestCancel();
    if (g_pythonInterrupt.sa_flags & SA_SIGINFO)
        g_pythonInterrupt.sa_sigaction(sig, info, context);
    else
        g_pythonInterrupt.sa_handler(sig);
}

class Interruptible {
public:
    // With the GIL held, before the call lets it go.
    Interruptible() {
        struct sigaction now;
        if (PyThread_get_thread_ident() != g_mainThread || sigaction(SIGINT, nullptr, &now) != 0) return;
        const bool handler = (now.sa_flags & SA_SIGINFO) ? now.sa_sigaction != nullptr
                                                         : now.sa_handler != SIG_DFL && now.sa_handler != SIG_IGN;
        if (!handler) return;  // Ctrl-C ignored, or ending the process as it would
        g_pythonInterrupt = now;
        struct sigaction mine = now;
        mine.sa_flags = (now.sa_flags | SA_SIGINFO) & ~SA_RESETHAND;
        mine.sa_sigaction = onInterrupt;
        installed_ = sigaction(SIGINT, &mine, nullptr) == 0;
    }
    ~Interruptible() {
        if (installed_) sigaction(SIGINT, &g_pythonInterrupt, nullptr);
    }
    // With the GIL held again: raises what Python's handler makes of a
    // Ctrl-C that stopped the read (KeyboardInterrupt by default).
    void raiseIfInterrupted(const std::string &error) const {
        if (installed_ && error == fbconv::kInterrupted && PyErr_CheckSignals() != 0) throw py::error_already_set();
    }

private:
    bool installed_ = false;
};

// The OpenEXR layer and part a read asks for, on this thread alone.
void chooseLayer(fbconv::ExrOptions &opt, const std::string &layer, int part) {
    opt.layer = layer;
    opt.part = part;
}

// The colour spaces a read names, checked before anything is read.
struct Spaces {
    std::string from, to;
    bool named() const { return !from.empty() || !to.empty(); }
};

void checkSpaces(const Spaces &s) {
    if (!s.named()) return;
    fbconv::ColourTransform check;
    std::string why;
    if (!check.make(s.from.empty() ? "linear" : s.from, s.to.empty() ? "linear" : s.to, why))
        throw py::value_error(why);
}

// A picture read whole into the space named for it: light by its bridge on
// the way to integers (the settings), integers here.
bool intoSpace(fbconv::Picture &pic, const fbconv::ExrOptions &opt, std::string &error) {
    return fbconv::holdsLight(pic) || fbconv::convertColour(pic, opt, error);
}

// The picture as float32 samples, top row first: the file's own values
// where it holds floats (colour of the kind it holds), else the integers
// over their maximum, as bits=16 gives them.
py::object readFloats(const py::object &path, const py::object &data, const py::object &shown, bool contiguous,
                      const fbconv::Reshape &reshape, const std::string &layer, int part, const Spaces &spaces,
                      bool halves) {
    if (reshape.size != fbconv::Reshape::Size::Keep)
        throw py::value_error("resize and fit make integers: read them with bits=8 or 16");
    Input in = Input::of(path, data, shown);
    fbconv::Header info;
    fbconv::Picture pic;
    std::string error;
    bool ok;
    Interruptible interrupt;
    {
        WithoutGil call;
        fbconv::CancelScope stoppable;
        fbconv::ThreadExrOptions exr;
        chooseLayer(exr.options(), layer, part);
        exr.options().floats = true;
        exr.options().deep = false;  // a float picture's integers are dropped
        exr.options().integers = reshape.any();  // or not made at all
        ok = in.data ? fbconv::describeMemory(static_cast<const uint8_t *>(in.data->ptr),
                                              size_t(in.data->size) * size_t(in.data->itemsize), in.shown, info,
                                              &pic, error)
                     : fbconv::describeImage(in.path, false, info, &pic, error);
        if (ok && !fbconv::isFloat(pic)) {
            fbconv::floatsOfSamples(pic);
            // Encoded values: sRGB where the spaces leave one out.
            fbconv::ExrOptions named;
            named.colourFrom = spaces.named() && spaces.from.empty() ? "srgb" : spaces.from;
            named.colourTo = spaces.named() && spaces.to.empty() ? "srgb" : spaces.to;
            ok = fbconv::convertFloatColour(pic, named, error);
        } else if (ok) {
            // Light, converted once read.
            fbconv::ExrOptions named;
            named.colourFrom = spaces.from;
            named.colourTo = spaces.to;
            ok = fbconv::convertFloatColour(pic, named, error);
        }
        if (ok) ok = fbconv::reshapePicture(pic, reshape, error);
        if (ok) prepareFloats(pic, contiguous);
    }
    if (!ok) interrupt.raiseIfInterrupted(error);
    if (!ok) raise(failureFor(in, error));
    return halves ? halfArrayOf(pic, contiguous) : floatArrayOf(pic, contiguous);
}

py::object read(const py::object &path, const py::object &data, const py::object &shown, int bits,
                const py::object &out, bool contiguous, const std::string &crop, const std::string &resize,
                const std::string &fit, const std::string &filter, bool flip, bool flop, const std::string &layer,
                int part, const std::string &colourFrom, const std::string &colourTo) {
    // 32: float32 samples; -16: float16.
    if (bits != 8 && bits != 16 && bits != 32 && bits != -16) throw py::value_error("bits is 8 or 16");
    const fbconv::Reshape reshape = reshapeOf(crop, resize, fit, filter, flip, flop);
    const Spaces spaces{colourFrom, colourTo};
    checkSpaces(spaces);
    if (bits == 32 || bits == -16)
        return readFloats(path, data, shown, contiguous, reshape, layer, part, spaces, bits == -16);
    checkOut(out, bits);
    Input in = Input::of(path, data, shown);
    fbconv::Header info;
    fbconv::Picture pic;
    std::string error;
    bool ok;
    if (!out.is_none() && !in.data && !reshape.any() && !spaces.named()) {
        // Decoded straight into `out`, which must fit the picture.
        auto a = out.cast<py::array>();
        void *to = a.mutable_data();
        const py::ssize_t height = a.shape(0), width = a.shape(1);
        std::string misfit;
        fbconv::Destination dest;
        dest.deep = bits == 16;
        dest.place = [&](int w, int h, std::string &) -> void * {
            if (height == h && width == w) return to;
            misfit = shapeText(height, width, h, w);
            return nullptr;
        };
        Interruptible interrupt;
        {
            WithoutGil call;
            fbconv::CancelScope stoppable;
            fbconv::ThreadExrOptions exr;
            exr.options().deep = fbconv::keepsDeepFor(*fbconv::formatByName("pam"), true);
            chooseLayer(exr.options(), layer, part);
            ok = fbconv::loadInto(in.path, info, dest, fbconv::alphaFor(*fbconv::formatByName("pam")), error);
        }
        if (!misfit.empty()) throw py::value_error(misfit);
        if (!ok) interrupt.raiseIfInterrupted(error);
        if (!ok) raise(failureFor(in, error));
        return out;
    }
    Interruptible interrupt;
    {
        WithoutGil call;
        fbconv::CancelScope stoppable;
        fbconv::ThreadExrOptions exr;
        chooseLayer(exr.options(), layer, part);
        exr.options().colourFrom = spaces.from;
        exr.options().colourTo = spaces.to;
        ok = loadInput(in, false, info, pic, error);
        if (ok) ok = intoSpace(pic, exr.options(), error);
        if (ok) ok = fbconv::reshapePicture(pic, reshape, error);
        // Into `out`, the rows are turned over as they are copied.
        if (ok) prepare(pic, bits, contiguous && out.is_none());
    }
    if (!ok) interrupt.raiseIfInterrupted(error);
    if (!ok) raise(failureFor(in, error));
    if (out.is_none()) return arrayOf(pic, bits, contiguous);
    auto a = out.cast<py::array>();
    copyInto(pic, bits, a);
    return out;
}

}  // namespace

fbconv::Reshape reshapeOf(const std::string &crop, const std::string &resize, const std::string &fit,
                          const std::string &filter, bool flip, bool flop) {
    fbconv::Reshape r;
    std::string why;
    // The core's messages name fbconvert's options; here they are keywords.
    auto check = [&](bool ok) {
        if (!ok) throw py::value_error(why.rfind("--", 0) == 0 ? why.substr(2) : why);
    };
    if (!resize.empty() && !fit.empty()) throw py::value_error("give one of resize and fit");
    if (!filter.empty() && resize.empty() && fit.empty()) throw py::value_error("filter goes with resize or fit");
    if (!crop.empty()) check(fbconv::parseCrop(crop, r, why));
    if (!resize.empty()) check(fbconv::parseSize(resize, false, r, why));
    if (!fit.empty()) check(fbconv::parseSize(fit, true, r, why));
    if (!filter.empty()) check(fbconv::parseFilter(filter, r, why));
    r.flip = flip;
    r.flop = flop;
    return r;
}

namespace {

// fbinfo --json's object for the file, as text.
py::str describe(const py::object &path, const py::object &data, const py::object &shown, bool checksum) {
    Input in = Input::of(path, data, shown);
    fbconv::Header info;
    fbconv::Picture pic;
    std::string error, json;
    bool ok;
    {
        WithoutGil call;
        // fbinfo's OpenEXR options: the defaults, whatever other threads choose.
        fbconv::ThreadExrOptions exr;
        ok = in.data ? fbconv::describeMemory(static_cast<const uint8_t *>(in.data->ptr),
                                              size_t(in.data->size) * size_t(in.data->itemsize), in.shown, info,
                                              checksum ? &pic : nullptr, error)
                     : fbconv::describeImage(in.path, false, info, checksum ? &pic : nullptr, error);
        if (ok) {
            const std::string crc = checksum ? fbconv::checksumText(pic) : std::string();
            json = fbconv::describeJson(in.shown, info, checksum ? crc.c_str() : nullptr);
        }
    }
    if (!ok) raise(failureFor(in, error));
    return text(json);
}

// fbinfo --checksum of one file.
py::str checksum(const py::bytes &path) {
    const std::string name = path;
    fbconv::Header info;
    fbconv::Picture pic;
    std::string error, crc;
    bool ok;
    {
        WithoutGil call;
        fbconv::ThreadExrOptions exr;
        ok = fbconv::describeImage(name, false, info, &pic, error);
        if (ok) crc = fbconv::checksumText(pic);
    }
    if (!ok) raise({name + ": " + error});
    return text(crc);
}

// One picture a row at a time, top first: rows still in the file come as
// the core's row source gives them (and may be waited for while the file
// grows); other files are read whole and handed out a row at a time.
class Reader {
public:
    bool open(const Input &in, bool wide, Failure &why) {
        std::string error;
        if (!loadInput(in, !in.data, info_, pic_, error)) {
            why = failureFor(in, error);
            return false;
        }
        json_ = fbconv::describeJson(in.shown, info_, nullptr);
        wide_ = wide;
        const size_t n = size_t(pic_.width) * 4;
        row8_.resize(n);
        row16_.resize(n);
        height_ = pic_.height;
        open_ = true;
        return true;
    }

    // A reader Python drops without closing it still closes, in its turn.
    ~Reader() {
        if (!open_) return;
        LastCall call(turn);
        close();
    }

    void close() {
        open_ = false;
        pic_ = fbconv::Picture();
    }

    const std::string &json() const { return json_; }
    int width() const { return pic_.width; }
    int height() const { return height_; }
    bool isOpen() const { return open_; }
    bool wide() const { return wide_; }
    int rowsDone() const { return rows_; }

    std::mutex turn;  // held by each call on a reader Python threads share

    // The next row into `out` (width * 4 samples of 1 or 2 bytes).  Answers
    // the width once the row is complete, 0 while the file is not written
    // that far yet (call again), -1 where reading cannot go on (`why`).
    // The caller has the reader's turn.
    int readRow(void *out, std::string &why) {
        const size_t n = size_t(pic_.width) * 4;
        const uint8_t *from8 = nullptr;
        const uint16_t *from16 = nullptr;
        if (pic_.rows) {
            if (!pic_.rows->next(row8_.data(), row16_.data())) {
                why = pic_.rows->error;
                return pic_.rows->more ? 0 : -1;
            }
            if (pic_.deepRows)
                from16 = row16_.data();
            else
                from8 = row8_.data();
        } else {
            const size_t at = size_t(pic_.height - 1 - rows_) * n;
            if (!pic_.deep.empty())
                from16 = pic_.deep.data() + at;
            else
                from8 = pic_.pixels.data() + at;
        }
        if (wide_) {
            auto *o = static_cast<uint16_t *>(out);
            if (from16)
                memcpy(o, from16, n * 2);
            else
                for (size_t i = 0; i < n; ++i) o[i] = uint16_t(from8[i] * 257);
        } else {
            auto *o = static_cast<uint8_t *>(out);
            if (from8)
                memcpy(o, from8, n);
            else
                for (size_t i = 0; i < n; ++i) o[i] = fbconv::to8(from16[i]);
        }
        ++rows_;
        return pic_.width;
    }

private:
    int height_ = 0;
    fbconv::Header info_;
    fbconv::Picture pic_;
    std::string json_;
    bool wide_ = false;
    fbconv::Bytes row8_;
    fbconv::Samples16 row16_;
    // Read without the turn (closed, rows_done), so atomic.
    std::atomic<bool> open_{false};
    std::atomic<int> rows_{0};
};

}  // namespace

void bindReader(py::module_ &m) {
    g_mainThread = py::cast<unsigned long>(py::module_::import("threading").attr("main_thread")().attr("ident"));
    m.def("read", &read, py::arg("path"), py::arg("data"), py::arg("shown"), py::arg("bits") = 8,
          py::arg("out") = py::none(), py::arg("contiguous") = true, py::arg("crop") = "", py::arg("resize") = "",
          py::arg("fit") = "", py::arg("filter") = "", py::arg("flip") = false, py::arg("flop") = false,
          py::arg("layer") = "", py::arg("part") = -1, py::arg("colour_from") = "", py::arg("colour_to") = "");
    m.def("check_reshape", [](const std::string &crop, const std::string &resize, const std::string &fit,
                              const std::string &filter) { reshapeOf(crop, resize, fit, filter, false, false); },
          py::arg("crop"), py::arg("resize"), py::arg("fit"), py::arg("filter"));
    m.def("describe", &describe, py::arg("path"), py::arg("data"), py::arg("shown"), py::arg("checksum") = false);
    m.def("checksum", &checksum, py::arg("path"));

    py::class_<Reader>(m, "Reader")
        .def(py::init([](const py::object &path, const py::object &data, const py::object &shown, int bits) {
                 if (bits != 8 && bits != 16) throw py::value_error("bits is 8 or 16");
                 Input in = Input::of(path, data, shown);
                 auto r = std::make_unique<Reader>();
                 Failure why;
                 bool ok;
                 {
                     WithoutGil call;
                     ok = r->open(in, bits == 16, why);
                 }
                 if (!ok) raise(why);
                 return r;
             }),
             py::arg("path"), py::arg("data"), py::arg("shown"), py::arg("bits") = 8)
        .def_property_readonly("info", [](const Reader &r) { return text(r.json()); })
        .def_property_readonly("rows_done", &Reader::rowsDone)
        .def_property_readonly("closed", [](const Reader &r) { return !r.isOpen(); })
        .def("read_row",
             [](Reader &r, py::array out) {
                 if (!r.isOpen()) throw py::value_error("the image is closed");
                 if (!(out.flags() & py::array::c_style) || !out.writeable() ||
                     out.itemsize() != (r.wide() ? 2 : 1) ||
                     out.nbytes() != py::ssize_t(r.width()) * 4 * py::ssize_t(out.itemsize()))
                     throw py::value_error("read_row takes a writable C-contiguous row of width x 4 samples");
                 void *row = out.mutable_data();
                 int n = -1;
                 std::string why;
                 bool closed = false;
                 {
                     ObjectCall call(r.turn);
                     // Another thread may have closed it, or read the last row.
                     if (!r.isOpen()) closed = true;
                     else if (r.rowsDone() >= r.height()) why = "every row is read";
                     else n = r.readRow(row, why);
                 }
                 if (closed) throw py::value_error("the image is closed");
                 return py::make_tuple(n, text(why));
             },
             py::arg("out"))
        .def("close", [](Reader &r) {
            ObjectCall call(r.turn);
            r.close();
        });
}

}  // namespace fbpy
