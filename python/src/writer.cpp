// Writing: whole pictures and the row writer through the core's row writer,
// which publishes as fbconvert does; one frame of a batch as fbconvert
// converts it; the formats.
#include <atomic>

#include "colour.h"
#include "exr.h"
#include "front.h"

namespace fbpy {

namespace {

// Turns arrays from Python into picture files or bytes, and answers Python's questions about
// formats, colour spaces and extensions. A whole integer picture and a row-by-row one both go
// through the same row writer class, which begins the output, takes rows, and then finishes or
// abandons it; float pictures are built in memory and saved in one step, and a batch frame is
// converted from file to file. Arguments are checked and Python objects read first, then the long
// work runs without the GIL. Core errors come back as a string and are thrown only after that
// block has closed. The calls on a shared row writer take turns through its mutex.
[[noreturn]] void raise(const Failure &f) { throw f; }

// The format to write: by name, or chosen by the extension; uint16 samples
// only where the format keeps them.
const fbconv::OutputFormat &formatFor(const std::string &name, bool byExtension, int channels, bool deep) {
    const fbconv::OutputFormat *fmt = fbconv::formatByName(name);
    if (!fmt) throw py::value_error("unknown output format \"" + name + "\"");
    std::string note;
    // Four channels mean the picture carries alpha, which can sway the choice. The note is
    // received only because the call wants somewhere to put it; nothing here shows it.
    const fbconv::OutputFormat &chosen = fbconv::refineFormat(*fmt, byExtension, channels == 4, deep, 16, note);
    // The test is on the refined format, not the named one, since that is where the samples will
    // go.
    if (deep && !fbconv::storesDeep(chosen, false))
        throw py::type_error(std::string("uint16 samples would be cut to 8 bits in ") + chosen.name +
                             "; write them as uint8 or in a format that keeps 16 bits");
    return chosen;
}

// A picture or its rows going to the core's row writer, from arrays.
class Writer {
public:
    // `path` empty: into memory (finish's `memory`).
    Writer(const std::string &path, const std::string &shown, const fbconv::OutputFormat &fmt, int width, int height,
           int channels, bool deep, bool whole, const std::string &tag)
        : shown_(shown), channels_(channels), deep_(deep) {
        // Checked before begin, so a bad channel count never opens an output.
        if (channels != 1 && channels != 3 && channels != 4) throw py::value_error("a picture has 1, 3 or 4 channels");
        std::string error;
        bool ok;
        {
            WithoutGil call;
            // A grey picture is begun with 3 channels, so the core sees only 3 or 4; channels_
            // keeps the caller's 1 for checking later rows.
            ok = w_.begin(path, fmt, width, height, channels == 4 ? 4 : 3, deep, whole, error, tag);
        }
        // Throwing here means the destructor will not run, so open_ has not been set yet and
        // nothing is left to abandon through it. shown_ is already initialised, which failure
        // needs.
        if (!ok) raise(failure(error));
        // Both scratch rows hold four samples a pixel whatever the channel count: a width of 100
        // gives 400 bytes and 400 16-bit samples.
        row8_.resize(size_t(width) * 4);
        row16_.resize(size_t(width) * 4);
        open_ = true;
    }

    // A writer dropped without finish or abandon, also when an exception unwinds through write,
    // gives up its output here. After either of those calls open_ is false and the destructor
    // leaves the core alone.
    ~Writer() {
        if (!open_) return;
        LastCall call(turn);
        abandon();
    }

    std::mutex turn;  // held by each call on a writer Python threads share

    // Reads only shown_, which does not change after construction, so callers use it once they
    // have given up the turn.
    Failure failure(const std::string &error) const { return {shown_ + ": " + error}; }

    // Row y of `rows` as the next row.  The caller has the writer's turn.
    bool put(const ArrayRows &rows, int y, std::string &error) {
        // The answer is a pointer to the samples to use, so the code below goes by r and does not
        // assume which buffer was filled.
        const void *r = rows.row(y, row8_.data(), row16_.data());
        if (deep_ && !rows.deep) {
            // 8-bit samples for a 16-bit picture: times 257, as the core widens them.
            const auto *b = static_cast<const uint8_t *>(r);
            // 255 becomes 65535 and 128 becomes 32896, so full scale stays full scale and the
            // product fits 16 bits. The loop covers four samples for each pixel, the length of
            // row16_.
            for (size_t i = 0; i < row16_.size(); ++i) row16_[i] = uint16_t(b[i] * 257);
            r = row16_.data();
        }
        // The same address is passed under both types; only the one that fits the depth given to
        // begin is meaningful.
        return w_.put(static_cast<const uint8_t *>(r), static_cast<const uint16_t *>(r), error);
    }

    // Every row of `rows` at once (a whole picture of the writer's depth).
    bool putAll(const ArrayRows &rows, std::string &error) {
        // No widening happens on this path, so the rows must already have the writer's depth;
        // write ensures it by passing rows.deep to the constructor. The buffers come from the
        // core, and row8_ and row16_ stay unused.
        return w_.putAll([&](int y, uint8_t *b, uint16_t *d) { return rows.row(y, b, d); }, error);
    }

    bool finish(std::string &error, fbconv::Bytes *memory = nullptr) {
        // Cleared before the core is called, so a finish that fails is not followed by an abandon
        // from the destructor.
        open_ = false;
        return w_.finish(error, memory);
    }

    void abandon() {
        open_ = false;
        w_.abandon();
    }

    int width() const { return w_.width(); }
    int channels() const { return channels_; }
    bool deep() const { return deep_; }
    int rows() const { return rows_; }
    // Copies the core's count into the atomic. Call it with the turn held, as it reads w_; rows()
    // can then be read from another thread without waiting for a long write.
    void counted() { rows_ = w_.rowsDone(); }

private:
    std::string shown_;
    // The caller's count, 1, 3 or 4, not the 3 the core is given for grey.
    int channels_;
    bool deep_;
    fbconv::RowWriter w_;
    fbconv::Bytes row8_;
    fbconv::Samples16 row16_;
    // Read without the turn (rows_done), so atomic.
    std::atomic<bool> open_{false};
    std::atomic<int> rows_{0};
};

// The whole picture; into memory without `path` (answers its bytes).
// OpenEXR's compression and the colour spaces a write names, for the
// calling thread while it writes.
void chooseWriting(fbconv::ExrOptions &opt, const std::string &compression, const std::string &from,
                   const std::string &to) {
    if (!compression.empty() && !fbconv::exrCompressionKnown(compression))
        throw py::value_error("unknown OpenEXR compression \"" + compression + "\" (" + fbconv::exrCompressions() + ")");
    if (!from.empty() || !to.empty()) {
        // A trial transform, thrown away afterwards: it makes an unknown space fail as a
        // ValueError before any output is begun. A side left empty is tried as the default space.
        fbconv::ColourTransform check;
        std::string why;
        const char *light = fbconv::defaultSpace(true, false);
        if (!check.make(from.empty() ? light : from, to.empty() ? light : to, why)) throw py::value_error(why);
    }
    // Stored only after every check has passed, so a throw leaves the options as they were. Empty
    // strings are stored too.
    opt.compression = compression;
    opt.colourFrom = from;
    opt.colourTo = to;
}

py::object write(const py::object &path, const py::object &shown, const py::array &array, const std::string &format,
                 bool byExtension, const std::string &tag, const std::string &compression, const std::string &from,
                 const std::string &to) {
    ArrayRows rows = ArrayRows::of(array);
    const auto &fmt = formatFor(format, byExtension, rows.channels, rows.deep);
    // One named side is enough to ask for a conversion, so either is refused for a format without
    // float samples.
    if ((!from.empty() || !to.empty()) && !(fmt.depths & fbconv::kDepthFloat))
        throw py::value_error(std::string("colorspace= converts where light is written (OpenEXR, float TIFF), not ") +
                              fmt.name + "; read with fb.read(colorspace=) to convert integers");
    // The settings hold from the first row to the last, on this thread.
    fbconv::ThreadExrOptions exr;
    chooseWriting(exr.options(), compression, from, to);
    // None becomes an empty path, which tells the writer to work in memory; finish must then be
    // given the buffer.
    const std::string name = path.is_none() ? std::string() : std::string(py::bytes(path));
    Writer w(name, py::cast<std::string>(py::bytes(shown)), fmt, rows.width, rows.height, rows.channels, rows.deep,
             true, tag);
    std::string error;
    fbconv::Bytes memory;
    bool ok = true;
    {
        WithoutGil call;
        ok = w.putAll(rows, error);
        // If putAll failed, finish is skipped and the writer is still open, so its destructor
        // abandons the output when raise unwinds.
        if (ok) ok = w.finish(error, path.is_none() ? &memory : nullptr);
    }
    if (!ok) raise(w.failure(error));
    if (!path.is_none()) return py::none();
    return py::bytes(reinterpret_cast<const char *>(memory.data()), memory.size());
}

// A float array, as OpenEXR holds light: colour associated with alpha.
// Into a format of floats as it is (`bits` 16: half); a format of
// integers is refused, which would take a transfer the caller did not
// choose.  Published as fbconvert publishes; into memory without `path`
// (answers its bytes).
py::object writeFloats(const py::object &path, const py::object &shown, const py::array &array,
                       int bits, const std::string &format, bool byExtension, const std::string &tag,
                       const std::string &compression, const std::string &spaceFrom, const std::string &spaceTo) {
    fbconv::ThreadExrOptions exr;
    chooseWriting(exr.options(), compression, spaceFrom, spaceTo);
    if (array.ndim() != 2 && array.ndim() != 3)
        throw py::value_error("a picture is an array of shape (height, width), (height, width, 3) or (height, width, 4)");
    // A two-dimensional array has no channel axis and counts as grey.
    const int channels = array.ndim() == 2 ? 1 : int(array.shape(2));
    if (channels != 1 && channels != 3 && channels != 4)
        throw py::value_error("a picture has 1, 3 or 4 channels, not " + std::to_string(channels));
    // Both bounds are checked before the sides are narrowed to int below, so the narrowing cannot
    // lose anything.
    if (array.shape(0) < 1 || array.shape(1) < 1) throw py::value_error("a picture has at least one row and one column");
    if (array.shape(0) > fbconv::kMaxSide || array.shape(1) > fbconv::kMaxSide)
        throw py::value_error("pictures hold at most " + std::to_string(fbconv::kMaxSide) + " pixels a side");
    const fbconv::OutputFormat *named = fbconv::formatByName(format);
    if (!named) throw py::value_error("unknown output format "" + format + """);
    std::string note;
    const fbconv::OutputFormat &fmt = fbconv::refineFormat(*named, byExtension, channels == 4, true, bits, note, bits);
    if (!(fmt.depths & fbconv::kDepthFloat))
        throw py::type_error(std::string("float samples are written to OpenEXR or float TIFF (exr, tiff32f, tiff16f), "
                                         "not ") + fmt.name + "; give uint8 or uint16 samples for it");
    const std::string name = path.is_none() ? std::string() : std::string(py::bytes(path));
    const std::string shownName = py::cast<std::string>(py::bytes(shown));
    fbconv::Picture pic;
    pic.width = int(array.shape(1));
    pic.height = int(array.shape(0));
    // Grey is stored as three equal channels, while the local channel count stays 1 and remains
    // the step through the source array.
    pic.channels = channels == 4 ? 4 : 3;
    pic.alpha = channels == 4 ? fbconv::Alpha::Premultiplied : fbconv::Alpha::None;
    pic.bits = bits;
    pic.floatBits = bits;
    // float32 or float16 samples, C-contiguous (the package makes them so).
    const bool halves = array.dtype().is(py::dtype("float16"));
    if (!halves && !array.dtype().is(py::dtype::of<float>()))
        throw py::type_error("float samples are float32 or float16");
    // The loop finds each row by multiplying, without looking at strides, so a sliced or
    // transposed array would be read from the wrong places.
    if (!(array.flags() & py::array::c_style)) throw py::value_error("the array is not C-contiguous");
    // Fetched while the GIL is still held; inside the block below only the raw pointer is used.
    const void *samples = array.data();
    std::string error;
    fbconv::Bytes memory;
    bool ok;
    {
        WithoutGil call;
        const size_t w = size_t(pic.width), h = size_t(pic.height), c = size_t(channels);
        pic.floats.resize(w * h * 4);
        // Bands can run side by side because each source row writes one destination row of its
        // own. The size given for a row is its widened form: four floats of four bytes for each
        // pixel.
        fbconv::forBands(h, w * 16, [&](size_t first, size_t end) {
            thread_local std::vector<float> wide;
            // One buffer for each thread, kept between calls, so it only grows and may be longer
            // than this row needs.
            if (halves && wide.size() < w * c) wide.resize(w * c);
            for (size_t y = first; y < end; ++y) {
                const float *r = static_cast<const float *>(samples) + y * w * c;
                if (halves) {
                    fbconv::floatsOfHalves(static_cast<const uint16_t *>(samples) + y * w * c, wide.data(), w * c);
                    r = wide.data();
                }
                // With three rows, source row 0 lands in row 2 and source row 2 in row 0.
                float *q = pic.floats.data() + (h - 1 - y) * w * 4;  // bottom row first
                for (size_t x = 0; x < w; ++x, r += c, q += 4) {
                    q[0] = r[0];
                    // A grey sample of 0.5 becomes 0.5, 0.5, 0.5 with alpha 1; three channels get
                    // alpha 1 as well, and only four bring their own.
                    q[1] = c == 1 ? r[0] : r[1];
                    q[2] = c == 1 ? r[0] : r[2];
                    q[3] = c == 4 ? r[3] : 1.0f;
                }
            }
        });
        // Light in the space named for the file, before it is stored; then
        // published as fbconvert publishes, or into memory.
        ok = fbconv::convertFloatColour(pic, exr.options(), error);
        // The samples are now in the target space, so the names are dropped before saving to keep
        // the conversion from being asked for twice. The compression stays set.
        exr.options().colourFrom.clear();
        exr.options().colourTo.clear();
        if (ok) {
            fbconv::matchAlpha(pic, fmt);
            // An empty name goes to memory, matching the choice of return value below.
            ok = name.empty() ? fbconv::saveToMemory(fmt, pic, memory, error)
                              : fbconv::saveComplete(name, fmt, false, pic, error, false, tag);
        }
    }
    if (!ok) raise({shownName + ": " + error});
    if (!path.is_none()) return py::none();
    return py::bytes(reinterpret_cast<const char *>(memory.data()), memory.size());
}

// One frame of a batch, as fbconvert -o converts it.
py::tuple convert(const py::bytes &input, const py::bytes &output, const std::string &format, const std::string &tag,
                  const std::string &crop, const std::string &resize, const std::string &fit,
                  const std::string &filter, bool flip, bool flop) {
    if (tag.find('/') != std::string::npos) throw py::value_error("a tag is no path");
    const fbconv::Reshape reshape = reshapeOf(crop, resize, fit, filter, flip, flop);
    const fbconv::OutputFormat *fmt = fbconv::formatByName(format);
    if (!fmt) throw py::value_error("unknown output format \"" + format + "\"");
    // Copied into C++ strings here because Python objects must not be touched once the GIL is
    // released.
    const std::string in = input, out = output;
    fbconv::ConvertResult r;
    {
        WithoutGil call;
        fbconv::ConvertSettings set;
        set.tag = tag;
        set.reshape = reshape;
        // The process's OpenEXR options are fbconvert's defaults here.
        fbconv::ThreadExrOptions exr;
        r = fbconv::convertFile(in, out, *fmt, false, set);
    }
    // A frame that fails is answered, not raised: (False, message) against (True, ""). Only bad
    // arguments, such as an unknown format, throw, so a batch can carry on past one bad file.
    const bool ok = r.outcome == fbconv::Outcome::Converted;
    return py::make_tuple(ok, ok ? py::str("") : text(r.about + ": " + r.message));
}

py::list formats() {
    py::list out;
    for (const std::string &line : fbconv::formatListing()) {
        // Each listing line is split at white space: the first word is the name, the second what
        // it stores, and the rest, possibly none, the extensions.
        py::list words = text(line).attr("split")();
        py::dict d;
        d["name"] = words[0];
        d["stores"] = words[1];
        d["extensions"] = words[py::slice(2, py::ssize_t(words.size()), 1)];
        // The pointer is used directly, so every name in the listing has to be one that
        // formatByName knows.
        const fbconv::OutputFormat *fmt = fbconv::formatByName(py::cast<std::string>(words[0]));
        d["type"] = fmt->type;
        d["alpha"] = fbconv::alphaName(fmt->alpha);
        py::list depths;
        // The depths are separate bits, so one format may list several; the list mixes the
        // integers 8 and 16 with the string "float".
        if (fmt->depths & fbconv::kDepth8) depths.append(8);
        if (fmt->depths & fbconv::kDepth16) depths.append(16);
        if (fmt->depths & fbconv::kDepthFloat) depths.append("float");
        d["depths"] = depths;
        out.append(d);
    }
    return out;
}

py::object formatForPath(const py::bytes &path) {
    const fbconv::OutputFormat *fmt = fbconv::formatForPath(path);
    // Both branches are made py::object because the conditional needs one common type; a path
    // whose format is not found gives None.
    return fmt ? py::object(py::str(fmt->name)) : py::object(py::none());
}

}  // namespace

void bindWriter(py::module_ &m) {
    m.def("write", &write, py::arg("path"), py::arg("shown"), py::arg("array"), py::arg("format"),
          py::arg("by_extension") = false, py::arg("tag") = "py-", py::arg("compression") = "",
          py::arg("colour_from") = "", py::arg("colour_to") = "");
    m.def("write_floats", &writeFloats, py::arg("path"), py::arg("shown"), py::arg("array"), py::arg("bits"),
          py::arg("format"), py::arg("by_extension") = false, py::arg("tag") = "py-", py::arg("compression") = "",
          py::arg("colour_from") = "", py::arg("colour_to") = "");
    m.def("convert", &convert, py::arg("input"), py::arg("output"), py::arg("format"), py::arg("tag") = "",
          py::arg("crop") = "", py::arg("resize") = "", py::arg("fit") = "", py::arg("filter") = "",
          py::arg("flip") = false, py::arg("flop") = false);
    m.def("formats", &formats);
    m.def("colorspaces", [] {
        std::vector<std::string> names;
        std::string why;
        if (!fbconv::colourSpaceNames(names, why)) throw py::value_error(why);
        py::list out;
        for (const auto &n : names) out.append(py::str(n));
        return out;
    });
    m.def("read_extensions", [] {
        py::list out;
        for (const std::string &e : fbconv::readExtensions()) out.append(text(e));
        return out;
    });
    m.def("format_for_path", &formatForPath, py::arg("path"));

    py::class_<Writer>(m, "Writer")
        .def(py::init([](const py::object &path, const py::object &shown, const std::string &format, bool byExtension,
                         int width, int height, int channels, bool deep, const std::string &tag) {
                 // The format is settled before the writer exists, so an unknown name or a depth
                 // it cannot keep raises without opening anything.
                 const auto &fmt = formatFor(format, byExtension, channels, deep);
                 const std::string name = path.is_none() ? std::string() : std::string(py::bytes(path));
                 return std::make_unique<Writer>(name, py::cast<std::string>(py::bytes(shown)), fmt, width, height,
                                                 channels, deep, false, tag);
             }),
             py::arg("path"), py::arg("shown"), py::arg("format"), py::arg("by_extension"), py::arg("width"),
             py::arg("height"), py::arg("channels"), py::arg("deep") = false, py::arg("tag") = "py-")
        .def_property_readonly("rows_done", &Writer::rows)
        .def("write_row",
             [](Writer &w, const py::array &row) {
                 // The dimension count is tested first, since a scalar array has no shape(0) to
                 // ask for.
                 if (row.ndim() < 1 || row.shape(0) != w.width())
                     throw py::value_error("a row holds " + std::to_string(w.width()) + " pixels");
                 // The row becomes a picture one row high, so the checks for whole arrays serve
                 // here too: (width,) turns into (1, width) and (width, 3) into (1, width, 3).
                 py::array as3 = row.ndim() == 1 ? row.attr("reshape")(1, row.shape(0)).cast<py::array>()
                                                 : row.attr("reshape")(1, row.shape(0), row.shape(1)).cast<py::array>();
                 ArrayRows rows = ArrayRows::of(as3);
                 if (rows.channels != w.channels())
                     throw py::value_error("rows of this picture have " + std::to_string(w.channels()) + " channels");
                 // Only this direction is refused; uint8 rows for a 16-bit picture are accepted
                 // and widened by put.
                 if (rows.deep && !w.deep())
                     throw py::type_error("uint16 rows would be cut to 8 bits: the picture is written with 8 (bits=16 keeps them)");
                 std::string error;
                 bool ok;
                 {
                     ObjectCall call(w.turn);
                     // Row 0 is the only row of this small picture; its place in the output
                     // follows from the order of the calls.
                     ok = w.put(rows, 0, error);
                     // Taken before the turn is given up and also after a failed put, so rows_done
                     // follows the core's own count.
                     w.counted();
                 }
                 if (!ok) raise(w.failure(error));
             },
             py::arg("row"))
        .def("finish",
             [](Writer &w, bool memory) -> py::object {
                 std::string error;
                 fbconv::Bytes bytes;
                 bool ok;
                 {
                     ObjectCall call(w.turn);
                     // The buffer is handed over only when asked for, so `memory` has to agree
                     // with how the writer was made: true for one without a path.
                     ok = w.finish(error, memory ? &bytes : nullptr);
                 }
                 if (!ok) raise(w.failure(error));
                 if (!memory) return py::none();
                 return py::bytes(reinterpret_cast<const char *>(bytes.data()), bytes.size());
             },
             py::arg("memory") = false)
        .def("abandon", [](Writer &w) {
            ObjectCall call(w.turn);
            w.abandon();
        });
}

}  // namespace fbpy
