// fb._fb: libfb for Python.  Pictures are NumPy arrays of shape
// (height, width, 4), top row first; rows move straight between the library
// and the array's memory, one scanline per call, so nothing is copied twice.
//
// Threads: libfb's handles may be used on several threads at once, one
// handle on one thread at a time, and its error text is the calling
// thread's.  So the library works with the GIL given up and no lock of the
// package's: calls on different files run side by side.  A Reader or Writer
// is one handle that Python threads may share; each carries a mutex
// (`turn`) that its calls take in turn, always after giving up the GIL, so
// that a thread waiting for its turn never holds the GIL.  The error text
// is read on the thread of the call that failed, before the GIL comes back.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>
#include <zlib.h>

#include "fb.h"
#include "exr.h"
#include "convert.h"

namespace py = pybind11;

namespace {

// The library's work on handles of the call's own: without the GIL.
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

// A failure on its way to Python as fb.Error.
struct Failure {
    Failure() = default;
    Failure(std::string text, int e = 0, std::string name = {})
        : message(std::move(text)), err(e), filename(std::move(name)) {}
    std::string message;
    int err = 0;           // errno, when the system said it
    std::string filename;  // with err
};

PyObject *errorType = nullptr;

// The core's: the library's last text, or the host's last report.
using fbconv::lastError;
using fbconv::replaceAll;

// Where a picture comes from: a name, or a descriptor the caller holds.
struct Source {
    std::string name;
    int fd = -1;
    std::string label() const { return fd >= 0 ? "descriptor " + std::to_string(fd) : name; }
};

// An image open for reading.  A caller's descriptor goes to the library as
// a duplicate: the SGI module closes the descriptor it reads whoever opened
// it, every other module leaves it open.
struct Opened {
    FB *fb = nullptr;
    int dup = -1;

    int close() {
        int ok = 1;
        if (fb) {
            const bool closesFd = fb->type == FB_TYPE_SGI;
            ok = FBclose(fb);
            if (closesFd) dup = -1;
        }
        if (dup >= 0) ::close(dup);
        fb = nullptr;
        dup = -1;
        return ok;
    }
};

// Fills the page tables of a new array's memory in one call rather than by
// a page fault every few rows.  Kernels without the call fault the pages in
// as before.  Only for a picture the file's own bytes could decode to (no
// format packs more than 1024 bytes of pixels into one): a header that
// claims more gets its pages only as rows arrive.
void populate(void *data, size_t bytes, const Source &src) {
    struct stat sb;
    const int got = src.fd >= 0 ? fstat(src.fd, &sb) : stat(src.name.c_str(), &sb);
    if (got != 0 || !S_ISREG(sb.st_mode) || uint64_t(bytes) / 1024 > uint64_t(sb.st_size)) return;
#ifdef MADV_POPULATE_WRITE
    const uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
    const uintptr_t begin = (uintptr_t(data) + page - 1) & ~(page - 1);
    const uintptr_t end = (uintptr_t(data) + bytes) & ~(page - 1);
    if (end > begin) madvise(reinterpret_cast<void *>(begin), end - begin, MADV_POPULATE_WRITE);
#else
    (void)data;
    (void)bytes;
#endif
}

// Opens for reading.  A name that does not exist
// leaves the library's text alone, so the system's reason is used.
bool openForReading(const Source &src, int mode, Opened &img, Failure &why) {
    FBerror("");
    if (src.fd >= 0) {
        img.dup = fcntl(src.fd, F_DUPFD_CLOEXEC, 0);
        if (img.dup < 0) {
            int err = errno;
            why = {src.label() + ": " + strerror(err), err};
            return false;
        }
        img.fb = FBopenfd(img.dup, mode);
    } else {
        img.fb = FBopen(src.name.c_str(), mode);
    }
    if (img.fb) return true;
    img.close();
    struct stat sb;
    if (src.fd < 0 && stat(src.name.c_str(), &sb) != 0) {
        int err = errno;
        why = {strerror(err), err, src.name};
    } else {
        why = {lastError("cannot open the image")};
    }
    return false;
}

void closeQuietly(FB *fb) {
    if (fb) FBclose(fb);
}

struct Header {
    int width = 0, height = 0, channels = 0, bits = 0, type = 0;
    bool hasOffsets = false;
    int xOffset = 0, yOffset = 0;
};

Header headerOf(FB *fb) {
    Header h;
    h.width = fb->width;
    h.height = fb->height;
    h.channels = fb->channels;
    h.type = fb->type;
    h.bits = FBget_BitsPerChannel(fb);
    int16_t x = 0, y = 0;
    h.hasOffsets = fb->type == FB_TYPE_PIX && FBgetORLIXoffsets(fb, &x, &y);
    h.xOffset = x;
    h.yOffset = y;
    return h;
}

// One channel's values into all four samples of each pixel.
void spreadGrey(unsigned char *px, size_t width) {
    for (size_t i = 0; i < width * 4; i += 4) px[i] = px[i + 1] = px[i + 2] = px[i + 3];
}

void spreadGrey(uint16_t *px, size_t width) {
    for (size_t i = 0; i < width * 4; i += 4) px[i] = px[i + 1] = px[i + 2] = px[i + 3];
}

// A row of 16-bit pixels split over two cells each (cell 2k the low bytes of
// pixel k, 2k + 1 the high ones) into samples; `out` may be `cells` itself.
void samplesFromCells(const unsigned char *cells, uint16_t *out, size_t width) {
    for (size_t k = 0; k < width; ++k) {
        unsigned char c[8];
        memcpy(c, cells + 8 * k, 8);
        uint16_t s[4];
        for (int b = 0; b < 4; ++b) s[b] = uint16_t(c[b] | c[4 + b] << 8);
        memcpy(out + 4 * k, s, 8);
    }
}

// Reads one picture row by row, top first, as the tools deliver it: a pix
// image brings its ".m" matte along, and a one-channel picture shows its
// values in all four bytes.  With `wide`, samples are 16 bits: a 16-bit
// TIFF gives them whole, every other file its 8 bits times 257.
class Reader {
public:
    // `viaCache`: rows into memory already in use (a kept array, rows of the
    // iterator) go through one cached row, below.  Fresh pages are better
    // filled where they are: the copy into them costs more than it saves.
    bool open(const Source &src, bool wide, bool withMatte, Failure &why, bool viaCache = true) {
        if (!openForReading(src, FB_READ_SCANLINE, img_, why)) return false;
        fb_ = img_.fb;
        header_ = headerOf(fb_);
        if (header_.width <= 0 || header_.height <= 0) {
            why = {src.label() + ": image has no pixels"};
            return false;
        }
        wide_ = wide;
        split_ = wide && header_.type == FB_TYPE_TIFF16 && header_.bits == 16;
        if (split_) FBtiff16_set(fb_, 1);
        // The SGI and RLA readers write each row from its end back, which
        // suits a picture filled from its last row up; rows filled from the
        // top go faster through a row that stays in the cache and one
        // forward copy.
        bounce_ = viaCache && !wide && (header_.type == FB_TYPE_SGI || header_.type == FB_TYPE_RLA);
        if (withMatte && src.fd < 0 && header_.type == FB_TYPE_PIX && header_.channels == 3) {
            std::string matte = fbconv::matteNameFor(src.name);
            struct stat sb;
            if (matte != src.name && stat(matte.c_str(), &sb) == 0) {
                FB *m = FBopen(matte.c_str(), FB_READ_SCANLINE);
                if (m && m->width == header_.width && m->height == header_.height &&
                    m->channels == 1) {
                    matte_ = m;
                    header_.channels = 4;
                    // A row whose colour has arrived but not its matte
                    // waits in the reader, not in the caller's row: the
                    // next call may come from another thread with a row
                    // of its own.
                    bounce_ = viaCache && !wide;
                } else {
                    closeQuietly(m);
                }
            }
        }
        if (wide_ || bounce_) cells_.assign(size_t(header_.width) * (split_ ? 8 : 4), 0);
        open_ = true;
        return true;
    }

    // A reader Python drops without closing it still closes, in its turn.
    ~Reader() {
        if (!open_) return;
        LastCall call(turn);
        close();
    }

    int close() {
        int ok = 1;
        open_ = false;
        if (matte_) FBclose(matte_);
        ok = img_.close();
        fb_ = matte_ = nullptr;
        return ok;
    }

    const Header &header() const { return header_; }
    bool isOpen() const { return open_; }
    bool wide() const { return wide_; }
    int rowsDone() const { return rows_; }

    std::mutex turn;  // held by each call on a reader Python threads share

    // One row into `out` (width * 4 samples of 1 or 2 bytes).  Answers the
    // library's count: the width once the row is complete, less while the
    // file is not written that far yet (call again), -1 where reading cannot
    // go on.  The caller has the reader's turn.
    int readRow(void *out) {
        const int width = header_.width;
        auto *bytes = static_cast<unsigned char *>(out);
        unsigned char *target = wide_ || bounce_ ? cells_.data() : bytes;
        if (!colourDone_) {
            // Bytes a reader leaves alone are 0, as in a new array.
            if (bounce_) memset(target, 0, size_t(width) * 4);
            int n = FBread(fb_, target);
            if (n != width) return n;
            colourDone_ = true;
        }
        if (matte_) {
            // The matte fills byte 3 of the cells the colour row left.
            int n = FBread(matte_, target);
            if (n != width) return n;
        }
        colourDone_ = false;
        if (bounce_) memcpy(bytes, cells_.data(), size_t(width) * 4);
        if (wide_) widen(static_cast<uint16_t *>(out));
        else if (header_.channels == 1) spreadGrey(bytes, size_t(width));
        ++rows_;
        return width;
    }

private:
    void widen(uint16_t *out) const {
        const size_t width = size_t(header_.width);
        const unsigned char *c = cells_.data();
        if (split_) {
            samplesFromCells(c, out, width);
        } else {
            for (size_t i = 0; i < width * 4; ++i) out[i] = uint16_t(c[i] * 257);
        }
        if (header_.channels == 1) spreadGrey(out, width);
    }

    Opened img_;
    FB *fb_ = nullptr;  // img_.fb
    FB *matte_ = nullptr;
    Header header_;
    bool wide_ = false, split_ = false, colourDone_ = false, bounce_ = false;
    std::vector<unsigned char> cells_;
    // Read without the turn (closed, rows_done), so atomic.
    std::atomic<bool> open_{false};
    std::atomic<int> rows_{0};
};

[[noreturn]] void raise(const Failure &f) { throw f; }

Source sourceOf(const py::object &name, int fd) {
    Source s;
    s.fd = fd;
    if (fd < 0) {
        s.name = py::cast<std::string>(name);
        if (s.name.empty()) throw py::value_error("an empty name; pass sys.stdin.buffer to read standard input");
    }
    return s;
}

py::dict headerDict(const Header &h) {
    py::dict d;
    d["format"] = fbconv::formatName(h.type);
    d["width"] = h.width;
    d["height"] = h.height;
    d["channels"] = h.channels;
    d["bits"] = h.bits;
    d["type"] = h.type;
    if (h.hasOffsets) d["offsets"] = py::make_tuple(h.xOffset, h.yOffset);
    else d["offsets"] = py::none();
    return d;
}

py::dict info(const py::object &name, int fd) {
    Source src = sourceOf(name, fd);
    Failure why;
    std::optional<Header> h;
    {
        WithoutGil call;
        Opened img;
        if (openForReading(src, FB_READ_SCANLINE, img, why)) {
            h = headerOf(img.fb);
            img.close();
        }
    }
    if (!h) raise(why);
    return headerDict(*h);
}

// TIFF decodes a whole picture on the library's threads, where rows one
// at a time stay on the caller's: a named 8-bit read, or a 16-bit file read
// whole, goes that way.
bool readsTiffWhole(const Source &src, const Header &h, bool wide) {
    if (src.fd >= 0 || (h.type != FB_TYPE_TIFF && h.type != FB_TYPE_TIFF16)) return false;
    return !wide || (h.type == FB_TYPE_TIFF16 && h.bits == 16);
}

// The picture straight into the array, whose rows the library fills from
// the bottom: they are turned over in place and finished as the row reader
// finishes them (16-bit cells into samples, one channel into all four).
bool readTiffWhole(const Source &src, const Header &h, bool wide, unsigned char *base, Failure &why) {
    Opened img;
    if (!openForReading(src, FB_READ_IMAGE, img, why)) return false;
    if (img.fb->width != h.width || img.fb->height != h.height || img.fb->type != h.type) {
        img.close();
        why = {src.label() + ": the file changed while it was read"};
        return false;
    }
    if (wide) FBtiff16_set(img.fb, 1);
    const int m = wide ? 2 : 1;
    const bool ok = FBread(img.fb, base) == m * h.width * h.height;
    if (!ok) why = {lastError("the picture ends early")};
    img.close();
    if (!ok) return false;
    const size_t width = size_t(h.width), height = size_t(h.height), rowBytes = width * 4 * size_t(m);
    const bool grey = h.channels == 1;
    auto finish = [&](unsigned char *row) {
        if (wide) {
            auto *samples = reinterpret_cast<uint16_t *>(row);
            samplesFromCells(row, samples, width);
            if (grey) spreadGrey(samples, width);
        } else if (grey) {
            spreadGrey(row, width);
        }
    };
    fbconv::forBands((height + 1) / 2, 2 * rowBytes, [&](size_t first, size_t end) {
        for (size_t y = first; y < end; ++y) {
            unsigned char *top = base + y * rowBytes, *bottom = base + (height - 1 - y) * rowBytes;
            if (top != bottom) {
                std::swap_ranges(top, top + rowBytes, bottom);
                finish(bottom);
            }
            finish(top);
        }
    });
    return true;
}

// The whole picture, top row first, into a new array or into `out`.
py::array readImage(const py::object &name, int fd, int bits, const py::object &into) {
    if (bits != 8 && bits != 16) throw py::value_error("bits is 8 or 16");
    Source src = sourceOf(name, fd);
    auto reader = std::make_unique<Reader>();
    Failure why;
    bool opened;
    {
        WithoutGil call;
        opened = reader->open(src, bits == 16, true, why, !into.is_none());
        if (!opened) reader->close();
    }
    if (!opened) raise(why);
    const Header h = reader->header();
    py::array out;
    if (into.is_none()) {
        // numpy.zeros takes fresh zeroed pages from the kernel, so bytes a
        // format leaves alone are 0 at no cost of their own.
        out = py::module_::import("numpy").attr("zeros")(py::make_tuple(h.height, h.width, 4),
                                                         bits == 16 ? "uint16" : "uint8");
        populate(out.mutable_data(), size_t(out.nbytes()), src);
    } else {
        out = into.cast<py::array>();
        const bool fits = out.ndim() == 3 && out.shape(0) == h.height && out.shape(1) == h.width &&
                          out.shape(2) == 4 && (out.flags() & py::array::c_style) && out.writeable() &&
                          out.itemsize() == (bits == 16 ? 2 : 1) &&
                          out.dtype().kind() == 'u';
        if (!fits) {
            WithoutGil call;
            reader->close();
        }
        if (!fits)
            throw py::value_error("out is a writable C-contiguous (" + std::to_string(h.height) + ", " +
                                  std::to_string(h.width) + ", 4) array of " +
                                  (bits == 16 ? "uint16" : "uint8"));
    }
    auto *base = static_cast<unsigned char *>(out.mutable_data());
    const size_t rowBytes = size_t(h.width) * 4 * (bits == 16 ? 2 : 1);
    bool ok = true;
    {
        WithoutGil call;
        if (readsTiffWhole(src, h, bits == 16)) {
            reader->close();
            ok = readTiffWhole(src, h, bits == 16, base, why);
        } else {
            for (int y = 0; y < h.height && ok; ++y)
                ok = reader->readRow(base + size_t(y) * rowBytes) == h.width;
            if (!ok) why = {lastError("the picture ends early")};
            reader->close();
        }
    }
    if (!ok) raise(why);
    return out;
}

// The whole picture in the library's whole-picture mode: its buffer holds
// the bottom row first, so the answer is a view of it from the top, with a
// negative row stride.  No step beyond the library's own.
py::array readImageView(const py::object &name, int fd) {
    Source src = sourceOf(name, fd);
    Opened img;
    Failure why;
    Header h;
    bool ok;
    {
        WithoutGil call;
        ok = openForReading(src, FB_READ_IMAGE, img, why);
        if (ok) h = headerOf(img.fb);
        if (ok && (h.width <= 0 || h.height <= 0)) {
            why = {src.label() + ": image has no pixels"};
            ok = false;
        }
        if (!ok) img.close();
    }
    if (!ok) raise(why);
    py::array buffer = py::module_::import("numpy").attr("zeros")(py::make_tuple(h.height, h.width, 4), "uint8");
    populate(buffer.mutable_data(), size_t(buffer.nbytes()), src);
    {
        WithoutGil call;
        const int n = h.width * h.height;
        auto *px = static_cast<unsigned char *>(buffer.mutable_data());
        ok = FBread(img.fb, px) == n;
        if (!ok) why = {lastError("the picture ends early")};
        // As the scanline reader does: the pix matte into byte 3, one
        // channel in all four.
        std::string matte = src.fd < 0 ? fbconv::matteNameFor(src.name) : std::string();
        struct stat sb;
        if (ok && h.type == FB_TYPE_PIX && h.channels == 3 && matte != src.name &&
            stat(matte.c_str(), &sb) == 0) {
            FB *m = FBopen(matte.c_str(), FB_READ_IMAGE);
            if (m && m->width == h.width && m->height == h.height && m->channels == 1) FBread(m, px);
            closeQuietly(m);
        }
        if (ok && h.channels == 1)
            spreadGrey(px, size_t(n));
        img.close();
    }
    if (!ok) raise(why);
    return buffer[py::slice(py::none(), py::none(), py::int_(-1))].cast<py::array>();
}

// fbinfo --checksum, computed the way fbinfo computes it.
std::string checksum(const std::string &path) {
    fbconv::Header info;
    fbconv::Picture pic;
    std::string error;
    bool ok;
    {
        WithoutGil call;
        ok = fbconv::describeImage(path, false, info, &pic, error);
    }
    if (!ok) raise({path + ": " + error});
    char text[16];
    snprintf(text, sizeof text, "%08x", unsigned(fbconv::pictureChecksum(pic)));
    return text;
}

// A private directory beside the final name: what the writer makes there
// (pix: the picture and its matte) is renamed into place only once
// complete, and anything left is removed.
class Scratch {
public:
    // `tag` goes into the private directory's name, so a batch can find
    // what a worker that died left behind.
    bool make(const std::string &path, Failure &why, const std::string &tag = "") {
        final_ = path;
        size_t slash = path.rfind('/');
        dir_ = slash == std::string::npos ? "." : path.substr(0, slash);
        if (dir_.empty()) dir_ = "/";
        std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
        if (base.empty() || base == "." || base == "..") {
            why = {path + ": not a file name"};
            return false;
        }
        struct stat sb;
        // Devices and pipes are written in place: a rename would replace them.
        if (stat(path.c_str(), &sb) == 0 && !S_ISREG(sb.st_mode)) {
            target_ = path;
            return true;
        }
        std::string tmpl = dir_ + "/.fb-" + tag + "XXXXXX";
        std::vector<char> name(tmpl.begin(), tmpl.end());
        name.push_back('\0');
        if (!mkdtemp(name.data())) {
            int err = errno;
            why = {"cannot write into " + dir_ + ": " + strerror(err), err, dir_};
            return false;
        }
        scratch_ = name.data();
        target_ = scratch_ + "/" + base;
        return true;
    }

    ~Scratch() { discard(); }

    const std::string &target() const { return target_; }

    // Error texts name the final place, not the private one.
    std::string place(std::string text) const {
        replaceAll(text, scratch_, dir_);
        return text;
    }

    bool commit(Failure &why) {
        if (scratch_.empty()) return true;
        std::error_code ec;
        std::vector<std::string> made;
        for (const auto &entry : std::filesystem::directory_iterator(scratch_, ec))
            made.push_back(entry.path().filename().string());
        for (const auto &name : made) {
            if (rename((scratch_ + "/" + name).c_str(), (dir_ + "/" + name).c_str()) != 0) {
                int err = errno;
                why = {final_ + ": cannot rename into place: " + strerror(err), err, final_};
                return false;
            }
        }
        discard();
        return true;
    }

    void discard() {
        if (scratch_.empty()) return;
        std::error_code ec;
        std::filesystem::remove_all(scratch_, ec);
        scratch_.clear();
    }

private:
    std::string final_, dir_, scratch_, target_;
};

// Samples of an array as rows of 4-byte cells (or 8-byte cells for 16-bit
// TIFF: cell 2i the high bytes, 2i + 1 the low bytes).
struct Pixels {
    const unsigned char *data = nullptr;
    int height = 0, width = 0, channels = 0;  // 1, 3 or 4
    ptrdiff_t strides[3] = {0, 0, 0};
    bool wide = false;  // uint16 samples

    static Pixels of(const py::array &a, bool allowWide) {
        Pixels p;
        if (a.ndim() != 2 && a.ndim() != 3)
            throw py::value_error("a picture is an array of shape (height, width), (height, width, 3) or (height, width, 4)");
        p.channels = a.ndim() == 2 ? 1 : int(a.shape(2));
        if (p.channels != 1 && p.channels != 3 && p.channels != 4)
            throw py::value_error("a picture has 1, 3 or 4 channels, not " + std::to_string(p.channels));
        if (a.ndim() == 3 && a.shape(2) == 1) throw py::value_error("a one-channel picture has shape (height, width)");
        if (a.dtype().is(py::dtype::of<uint16_t>())) {
            if (!allowWide) throw py::type_error("uint16 samples are written as tiff16 only");
            p.wide = true;
        } else if (!a.dtype().is(py::dtype::of<uint8_t>())) {
            throw py::type_error("samples are uint8 (or uint16 for tiff16), not " +
                                 py::cast<std::string>(py::str(a.dtype())));
        }
        if (a.shape(0) < 1 || a.shape(1) < 1) throw py::value_error("a picture has at least one row and one column");
        if (a.shape(0) > fbconv::kMaxLibrarySide || a.shape(1) > fbconv::kMaxLibrarySide)
            throw py::value_error("pictures hold at most " + std::to_string(fbconv::kMaxLibrarySide) + " x " +
                                  std::to_string(fbconv::kMaxLibrarySide) + " pixels");
        p.height = int(a.shape(0));
        p.width = int(a.shape(1));
        p.data = static_cast<const unsigned char *>(a.data());
        for (py::ssize_t i = 0; i < a.ndim(); ++i) p.strides[i] = a.strides(i);
        return p;
    }

    size_t sampleBytes() const { return wide ? 2 : 1; }

    template <typename T, int C, bool Cells16> void convertRow(const unsigned char *r, unsigned char *o) const {
        constexpr unsigned top = sizeof(T) == 2 ? 65535 : 255;
        const ptrdiff_t step = strides[1], lane = C == 1 ? 0 : strides[2];
        for (int x = 0; x < width; ++x) {
            const unsigned char *px = r + ptrdiff_t(x) * step;
            auto at = [&](int c) {
                T t;
                memcpy(&t, px + c * lane, sizeof t);
                return unsigned(t);
            };
            unsigned v[4];
            if constexpr (C == 1) {
                v[0] = v[1] = v[2] = v[3] = at(0);
            } else {
                v[0] = at(0), v[1] = at(1), v[2] = at(2);
                v[3] = C == 4 ? at(3) : top;
            }
            for (int c = 0; c < 4; ++c) {
                if constexpr (Cells16) {
                    const unsigned w = sizeof(T) == 2 ? v[c] : v[c] * 257;
                    o[c] = uint8_t(w >> 8);
                    o[4 + c] = uint8_t(w);
                } else {
                    o[c] = uint8_t(v[c]);
                }
            }
            o += Cells16 ? 8 : 4;
        }
    }

    template <typename T, int C> void convert(const unsigned char *r, unsigned char *o, bool cells16) const {
        if (cells16) convertRow<T, C, true>(r, o);
        else convertRow<T, C, false>(r, o);
    }

    // Row y as the library takes it: straight from the array when it is
    // already laid out so, else converted into `scratch`.
    unsigned char *row(int y, bool cells16, std::vector<unsigned char> &scratch) const {
        const unsigned char *r = data + ptrdiff_t(y) * strides[0];
        if (laidOut(cells16)) return const_cast<unsigned char *>(r);
        rowInto(y, cells16, scratch.data());
        return scratch.data();
    }

    bool laidOut(bool cells16) const {
        return !wide && !cells16 && channels == 4 && strides[1] == 4 && strides[2] == 1;
    }

    // Row y as the library takes it, into `o` (width cells, two a pixel
    // with cells16).
    void rowInto(int y, bool cells16, unsigned char *o) const {
        const unsigned char *r = data + ptrdiff_t(y) * strides[0];
        if (laidOut(cells16)) {
            memcpy(o, r, size_t(width) * 4);
            return;
        }
        if (wide) {
            if (channels == 4) convert<uint16_t, 4>(r, o, cells16);
            else if (channels == 3) convert<uint16_t, 3>(r, o, cells16);
            else convert<uint16_t, 1>(r, o, cells16);
        } else {
            if (channels == 4) convert<uint8_t, 4>(r, o, cells16);
            else if (channels == 3) convert<uint8_t, 3>(r, o, cells16);
            else convert<uint8_t, 1>(r, o, cells16);
        }
    }
};

// Writes a picture one scanline per call into a scratch file, renamed into
// place by finish().  BMP files store the bottom row first, so rows given
// one at a time are held until finish() for BMP.
class Writer {
public:
    // `rowByRow`: rows will come through putRow, not putPicture; `whole`:
    // the picture will come through putWhole.
    Writer(std::string path, int type, int width, int height, int channels, bool rowByRow = true,
           bool whole = false)
        : path_(std::move(path)), width_(width), height_(height), channels_(channels) {
        if (width < 1 || height < 1 || width > fbconv::kMaxLibrarySide || height > fbconv::kMaxLibrarySide)
            throw py::value_error("pictures hold 1 to " + std::to_string(fbconv::kMaxLibrarySide) +
                                  " pixels a side");
        if (channels != 1 && channels != 3 && channels != 4)
            throw py::value_error("a picture has 1, 3 or 4 channels");
        if (path_.empty()) throw py::value_error("an empty name");
        Failure why;
        bool ok;
        {
            WithoutGil call;
            ok = begin(type, rowByRow, whole, why);
        }
        if (!ok) raise(why);
    }

    ~Writer() {
        if (!open_) return;
        LastCall call(turn);
        abandon();
    }

    std::mutex turn;  // held by each call on a writer Python threads share

    // The next row from the top.  The caller has the writer's turn.
    bool putRow(const unsigned char *cells, Failure &why) {
        if (!fb_) {
            why = {path_ + ": the writer is closed"};
            return false;
        }
        if (rows_ >= height_) {
            why = {path_ + ": more rows than the picture's height of " + std::to_string(height_)};
            return false;
        }
        const size_t rowBytes = size_t(width_) * 4 * cells_;
        if (bottomFirst_)
            memcpy(held_.data() + size_t(height_ - 1 - rows_) * rowBytes, cells, rowBytes);
        else if (!put(cells, why))
            return false;
        ++rows_;
        return true;
    }

    // The whole picture in one call, bottom row first as whole-picture mode
    // takes it, so that TIFF codes its strips on the library's threads; the
    // picture's cells are held once more meanwhile.  The writer was made
    // with `whole`.
    bool putWhole(const Pixels &p, Failure &why) {
        const size_t rowBytes = size_t(width_) * 4 * cells_;
        fbconv::Bytes cells;
        try {
            cells.resize(rowBytes * size_t(height_));
        } catch (const std::bad_alloc &) {
            why = {path_ + ": no memory for the picture's " + std::to_string(rowBytes * size_t(height_)) + " bytes"};
            abandon();
            return false;
        }
        const size_t height = size_t(height_);
        fbconv::forBands(height, rowBytes, [&](size_t first, size_t end) {
            for (size_t y = first; y < end; ++y) p.rowInto(int(y), cells_ == 2, cells.data() + (height - 1 - y) * rowBytes);
        });
        if (FBwrite(fb_, cells.data()) != width_ * height_ * int(cells_)) {
            why = {scratch_.place(lastError("the write failed"))};
            abandon();
            return false;
        }
        rows_ = height_;
        return true;
    }

    // A whole picture, in the file's own row order.
    bool putPicture(const Pixels &p, std::vector<unsigned char> &scratch, Failure &why) {
        for (int i = 0; i < p.height; ++i) {
            unsigned char *r = p.row(bottomFirst_ ? p.height - 1 - i : i, cells_ == 2, scratch);
            // The writers take each row from its end back, which suits a
            // picture handed over from its last row up: a row read forward
            // into one that stays in the cache is cheaper than that walk
            // through memory.
            if (r != scratch.data()) {
                memcpy(scratch.data(), r, size_t(width_) * 4);
                r = scratch.data();
            }
            if (!put(r, why)) return false;
        }
        rows_ = height_;
        return true;
    }

    // Finishes the file and renames it into place.  The caller has the
    // writer's turn.
    bool finish(Failure &why) {
        if (!fb_) {
            why = {path_ + ": the writer is closed"};
            return false;
        }
        if (rows_ != height_) {
            why = {path_ + ": " + std::to_string(rows_) + " of " + std::to_string(height_) + " rows written"};
            abandon();
            return false;
        }
        const size_t rowBytes = size_t(width_) * 4 * cells_;
        for (int r = 0; r < height_ && !held_.empty(); ++r)
            if (!put(held_.data() + size_t(r) * rowBytes, why)) return false;
        std::vector<unsigned char>().swap(held_);
        FBerror("");
        int closed = FBclose(fb_);
        fb_ = nullptr;
        open_ = false;
        if (!closed) {
            why = {scratch_.place(lastError("the close failed"))};
            abandon();
            return false;
        }
        return scratch_.commit(why);
    }

    // Drops the file.  The caller has the writer's turn.
    void abandon() {
        open_ = false;
        if (fb_) FBclose(fb_);
        fb_ = nullptr;
        std::vector<unsigned char>().swap(held_);
        scratch_.discard();
    }

    int width() const { return width_; }
    int channels() const { return channels_; }
    int rows() const { return rows_; }
    bool cells16() const { return cells_ == 2; }

private:
    bool begin(int type, bool rowByRow, bool whole, Failure &why) {
        if (!scratch_.make(path_, why)) return false;
        FBerror("");
        fb_ = FBopen(scratch_.target().c_str(), whole ? FB_WRITE_IMAGE : FB_WRITE_SCANLINE, type, width_,
                     height_, channels_);
        if (!fb_) {
            why = {scratch_.place(lastError("cannot open for writing"))};
            scratch_.discard();
            return false;
        }
        // The type the file really gets: the override variable may choose another.
        cells_ = fb_->type == FB_TYPE_TIFF16 ? 2 : 1;
        bottomFirst_ = fb_->type == FB_TYPE_BMP24 || fb_->type == FB_TYPE_BMP32;
        if (bottomFirst_ && rowByRow) held_.assign(size_t(width_) * size_t(height_) * 4, 0);
        open_ = true;
        return true;
    }

    bool put(const unsigned char *cells, Failure &why) {
        if (FBwrite(fb_, const_cast<unsigned char *>(cells)) == width_) return true;
        why = {scratch_.place(lastError("the write failed"))};
        abandon();
        return false;
    }

    std::string path_;
    int width_, height_, channels_;
    FB *fb_ = nullptr;
    Scratch scratch_;
    bool bottomFirst_ = false;
    std::vector<unsigned char> held_;
    size_t cells_ = 1;
    // Read without the turn (rows_done), so atomic.
    std::atomic<bool> open_{false};
    std::atomic<int> rows_{0};
};

void writeImage(const std::string &path, const py::array &array, int type) {
    Pixels p = Pixels::of(array, type == FB_TYPE_TIFF16);
    // TIFF goes whole, for the library's threads.
    const bool whole = type == FB_TYPE_TIFF || type == FB_TYPE_TIFF16;
    Writer w(path, type, p.width, p.height, p.channels, false, whole);
    std::vector<unsigned char> scratch(size_t(p.width) * 8);
    Failure why;
    bool ok;
    {
        WithoutGil call;
        ok = (whole ? w.putWhole(p, why) : w.putPicture(p, scratch, why)) && w.finish(why);
    }
    if (!ok) raise(why);
}

// One frame of a batch, as fbconvert -o does it: the tools' reading (pix
// mattes included) and writing, through a scratch directory of its own.
py::tuple convert(const std::string &in, const std::string &out, const std::string &formatName,
                  const std::string &tag) {
    if (tag.find('/') != std::string::npos) throw py::value_error("a tag is no path");
    const fbconv::OutputFormat *fmt = fbconv::formatByName(formatName);
    if (!fmt) throw py::value_error("unknown output format \"" + formatName + "\"");
    std::string message;
    bool ok;
    {
        WithoutGil call;
        // What fbconvert --type chooses for an OpenEXR input, for this call
        // alone: batches convert to different formats on several threads.
        fbconv::ThreadExrOptions exr;
        exr.options().deep = fbconv::keepsDeepFor(*fmt, false);
        fbconv::Picture pic;
        std::string error;
        ok = fbconv::loadPicture(in, false, pic, error);
        if (!ok) {
            message = in + ": " + error;
        } else {
            Scratch scratch;
            Failure why;
            ok = scratch.make(out, why, tag);
            if (ok) {
                ok = fbconv::savePicture(scratch.target(), *fmt, false, pic, error);
                if (!ok) why = {scratch.place(error)};
            }
            if (ok) ok = scratch.commit(why);
            if (!ok) message = why.message.rfind(out, 0) == 0 ? why.message : out + ": " + why.message;
        }
    }
    return py::make_tuple(ok, message);
}

// The C library's own whole-picture calls, for the benchmarks to hold the
// package against: a fresh buffer, one FBread or FBwrite, the close.
// With `into`, the picture goes into that buffer instead.
bool wholeRead(const std::string &path, const py::object &into) {
    unsigned char *buffer = into.is_none() ? nullptr : static_cast<unsigned char *>(into.cast<py::array>().mutable_data());
    WithoutGil call;
    FB *fb = FBopen(path.c_str(), FB_READ_IMAGE);
    if (!fb) return false;
    const size_t n = size_t(fb->width) * size_t(fb->height);
    auto *px = buffer ? buffer : static_cast<unsigned char *>(malloc(n * 4));
    bool ok = px && FBread(fb, px) == int(n);
    // A pix picture's alpha is its matte file, which fb.read reads as well.
    std::string matte = fbconv::matteNameFor(path);
    struct stat sb;
    if (ok && fb->type == FB_TYPE_PIX && fb->channels == 3 && stat(matte.c_str(), &sb) == 0) {
        FB *m = FBopen(matte.c_str(), FB_READ_IMAGE);
        ok = m && FBread(m, px) == int(n);
        closeQuietly(m);
    }
    if (!buffer) free(px);
    return FBclose(fb) && ok;
}

// `cells`: (height, width, 4) uint8 as the library takes it, or for 16-bit
// TIFF (height, 2 * width, 4).
bool wholeWrite(const std::string &path, const py::array_t<uint8_t, py::array::c_style> &cells, int type) {
    if (cells.ndim() != 3 || cells.shape(2) != 4) throw py::value_error("(height, width, 4) uint8");
    const int per = type == FB_TYPE_TIFF16 ? 2 : 1;
    const int w = int(cells.shape(1)) / per, h = int(cells.shape(0));
    WithoutGil call;
    FB *fb = FBopen(path.c_str(), FB_WRITE_IMAGE, type, w, h, 4);
    if (!fb) return false;
    bool ok = FBwrite(fb, const_cast<unsigned char *>(cells.data())) == w * h * per;
    return FBclose(fb) && ok;
}

}  // namespace

PYBIND11_MODULE(_fb, m) {
    m.doc() = "libfb: raster image files as NumPy arrays (see the fb package)";

    py::object oserror = py::reinterpret_borrow<py::object>(PyExc_OSError);
    py::object error = py::module_::import("builtins").attr("type")(
        "Error", py::make_tuple(oserror),
        py::dict(py::arg("__module__") = "fb", py::arg("__doc__") = "A failure of libfb, with its text."));
    m.attr("Error") = error;
    errorType = error.ptr();
    Py_INCREF(errorType);
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const Failure &f) {
            py::object args = f.err ? py::make_tuple(f.err, f.message, f.filename) : py::make_tuple(f.message);
            PyErr_SetObject(errorType, args.ptr());
        }
    });

    m.def("info", &info, py::arg("name"), py::arg("fd") = -1);
    m.def("read", &readImage, py::arg("name"), py::arg("fd") = -1, py::arg("bits") = 8,
          py::arg("out") = py::none());
    m.def("read_view", &readImageView, py::arg("name"), py::arg("fd") = -1);
    m.def("checksum", &checksum, py::arg("path"));
    m.def("write", &writeImage, py::arg("path"), py::arg("array"), py::arg("type"));
    m.def("_whole_read", &wholeRead, py::arg("path"), py::arg("into") = py::none());
    m.def("_whole_write", &wholeWrite, py::arg("path"), py::arg("pixels"), py::arg("type"));
    m.def("convert", &convert, py::arg("input"), py::arg("output"), py::arg("format"), py::arg("tag") = "");

    py::class_<Reader>(m, "Reader")
        .def(py::init([](const py::object &name, int fd, int bits) {
                 if (bits != 8 && bits != 16) throw py::value_error("bits is 8 or 16");
                 Source src = sourceOf(name, fd);
                 auto r = std::make_unique<Reader>();
                 Failure why;
                 bool ok;
                 {
                     WithoutGil call;
                     ok = r->open(src, bits == 16, true, why);
                     if (!ok) r->close();
                 }
                 if (!ok) raise(why);
                 return r;
             }),
             py::arg("name"), py::arg("fd") = -1, py::arg("bits") = 8)
        .def_property_readonly("header", [](const Reader &r) { return headerDict(r.header()); })
        .def_property_readonly("rows_done", &Reader::rowsDone)
        .def_property_readonly("closed", [](const Reader &r) { return !r.isOpen(); })
        .def("read_row",
             [](Reader &r, py::array out) {
                 const Header &h = r.header();
                 if (!r.isOpen()) throw py::value_error("the image is closed");
                 if (!(out.flags() & py::array::c_style) || !out.writeable() ||
                     out.itemsize() != (r.wide() ? 2 : 1) ||
                     out.nbytes() != py::ssize_t(h.width) * 4 * py::ssize_t(out.itemsize()))
                     throw py::value_error("read_row takes a writable C-contiguous row of width x 4 samples");
                 void *row = out.mutable_data();
                 int n = -1;
                 std::string text;
                 bool closed = false;
                 {
                     ObjectCall call(r.turn);
                     // Another thread may have closed it, or read the last row.
                     if (!r.isOpen()) closed = true;
                     else if (r.rowsDone() >= h.height) text = "every row is read";
                     else if ((n = r.readRow(row)) != h.width) text = lastError("");
                 }
                 if (closed) throw py::value_error("the image is closed");
                 return py::make_tuple(n, text);
             })
        .def("close", [](Reader &r) {
            ObjectCall call(r.turn);
            r.close();
        });

    py::class_<Writer>(m, "Writer")
        .def(py::init<std::string, int, int, int, int>(), py::arg("path"), py::arg("type"), py::arg("width"),
             py::arg("height"), py::arg("channels"))
        .def_property_readonly("rows_done", &Writer::rows)
        .def("write_row",
             [](Writer &w, const py::array &row) {
                 if (row.ndim() < 1 || row.shape(0) != w.width())
                     throw py::value_error("a row holds " + std::to_string(w.width()) + " pixels");
                 py::array as3 = row.ndim() == 1 ? row.attr("reshape")(1, row.shape(0)).cast<py::array>()
                                                 : row.attr("reshape")(1, row.shape(0), row.shape(1)).cast<py::array>();
                 Pixels p = Pixels::of(as3, w.cells16());
                 if (p.channels != w.channels())
                     throw py::value_error("rows of this picture have " + std::to_string(w.channels()) + " channels");
                 std::vector<unsigned char> scratch(size_t(p.width) * 8);
                 Failure why;
                 bool ok;
                 {
                     ObjectCall call(w.turn);
                     ok = w.putRow(p.row(0, w.cells16(), scratch), why);
                 }
                 if (!ok) raise(why);
             })
        .def("finish",
             [](Writer &w) {
                 Failure why;
                 bool ok;
                 {
                     ObjectCall call(w.turn);
                     ok = w.finish(why);
                 }
                 if (!ok) raise(why);
             })
        .def("abandon", [](Writer &w) {
            ObjectCall call(w.turn);
            w.abandon();
        });
}
