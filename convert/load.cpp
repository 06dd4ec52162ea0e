// Loading and describing pictures: through libfb, as it describes them
// (FBgetImageInfo), with a pix image's matte; the bridges for the other
// formats; standard input.
#include "convert.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "fb.h"
#include "internal.h"
#include "exr.h"
#include "tifffloat.h"

namespace fbconv {

namespace {

// ---- libfb's cells to pictures ----

// Where a picture's samples sit in the cells libfb delivers.
enum class Cells {
    Rgba,       // bytes 0 to 3
    Rgb,        // bytes 0 to 2; byte 3 means nothing
    Matte,      // one channel, in byte 3
    GreyAlpha,  // grey in bytes 0 to 2, alpha in byte 3 (TIFF)
    TwoLow,     // grey in byte 0, alpha in byte 1 (two-channel SGI)
};

// Puts the samples of `n` pixels where a picture has them, in place over
// the cells libfb delivered: 8-bit cells, or 16-bit pixels in two cells
// (low bytes, then high), which take as many bytes as the samples.
void fromCells(uint8_t *p, Cells layout, size_t n) {
    if (layout == Cells::Rgb) {
        // Whole cells at a time, which the compiler does in vectors.
        const uint32_t opaque = std::endian::native == std::endian::little ? 0xff000000u : 0xffu;
        for (size_t i = 0; i < n; ++i) {
            uint32_t v;
            memcpy(&v, p + 4 * i, 4);
            v |= opaque;
            memcpy(p + 4 * i, &v, 4);
        }
        return;
    }
    for (size_t i = 0; i < n; ++i, p += 4) {
        switch (layout) {
        case Cells::Rgba: return;
        case Cells::Rgb: p[3] = 255; break;
        case Cells::Matte:
            p[0] = p[1] = p[2] = p[3];
            p[3] = 255;
            break;
        case Cells::GreyAlpha: p[1] = p[2] = p[0]; break;
        case Cells::TwoLow:
            p[3] = p[1];
            p[1] = p[2] = p[0];
            break;
        }
    }
}

void fromCells(uint16_t *p, Cells layout, size_t n) {
    for (size_t i = 0; i < n; ++i, p += 4) {
        uint8_t c[8];
        memcpy(c, p, 8);
        uint16_t s[4];
        for (int b = 0; b < 4; ++b) s[b] = uint16_t(c[b] | c[4 + b] << 8);
        switch (layout) {
        case Cells::Rgba: break;
        case Cells::Rgb: s[3] = 65535; break;
        case Cells::Matte:
            s[0] = s[1] = s[2] = s[3];
            s[3] = 65535;
            break;
        case Cells::GreyAlpha: s[1] = s[2] = s[0]; break;
        case Cells::TwoLow:
            s[3] = s[1];
            s[1] = s[2] = s[0];
            break;
        }
        memcpy(p, s, 8);
    }
}

// Reads every scanline of an open image into a whole-picture buffer of
// `cells` cells a pixel.
bool readInto(FB *fb, bool perScanline, size_t cells, uint8_t *raw) {
    const size_t w = size_t(fb->width), h = size_t(fb->height);
    if (!perScanline) return FBread(fb, raw) == int(w * h * cells);
    for (size_t i = 0; i < h; ++i)
        if (cancelled() || FBread(fb, raw + (h - 1 - i) * w * 4 * cells) != int(w)) return false;
    return true;
}

// The reason a read through libfb stopped.
std::string readError() { return cancelled() ? kInterrupted : lastError(); }

// An open image's scanlines, from the top, as a picture's rows.
class LibraryRows : public RowSource {
public:
    LibraryRows(FbPtr fb, Cells layout, bool deep) : fb_(std::move(fb)), layout_(layout), deep_(deep) {}
    bool next(uint8_t *bytes, uint16_t *deep) override {
        // The cells land in the caller's row, which holds as many bytes, and
        // are put in place there.
        const int w = fb_->width;
        if (cancelled()) {
            error = kInterrupted;
            more = false;
            return false;
        }
        const int n = FBread(fb_.get(), deep_ ? static_cast<void *>(deep) : bytes);
        more = n >= 0 && n != w;
        if (n != w) {
            error = lastError();
            return false;
        }
        if (deep_)
            fromCells(deep, layout_, size_t(w));
        else
            fromCells(bytes, layout_, size_t(w));
        return true;
    }
    // A band in one call, its cells put in place a band a thread.
    int nextRows(uint8_t *bytes, uint16_t *deep, int count, size_t rowSamples) override {
        const size_t w = size_t(fb_->width);
        if (count <= 1 || rowSamples != w * 4) return RowSource::nextRows(bytes, deep, count, rowSamples);
        if (cancelled()) {
            error = kInterrupted;
            more = false;
            return 0;
        }
        int got = FBreadRows(fb_.get(), deep_ ? static_cast<void *>(deep) : bytes, count);
        more = false;
        if (got != count) error = lastError();
        got = std::max(got, 0);
        if (layout_ != Cells::Rgba || deep_)
            forBands(size_t(got), w * 4 * (deep_ ? 2 : 1), [&](size_t first, size_t end) {
                if (deep_)
                    fromCells(deep + first * w * 4, layout_, (end - first) * w);
                else
                    fromCells(bytes + first * w * 4, layout_, (end - first) * w);
            });
        return got;
    }

private:
    FbPtr fb_;
    Cells layout_;
    bool deep_;
};

// Only regular files are read by name: a FIFO would block, a device never end.
bool regularInput(const std::string &path, std::string &error) {
    struct stat sb;
    if (stat(path.c_str(), &sb) != 0) {
        error = strerror(errno);
        return false;
    }
    if (!S_ISREG(sb.st_mode)) {
        error = S_ISDIR(sb.st_mode)    ? "is a directory"
                : S_ISFIFO(sb.st_mode) ? "is a FIFO, not a file (give it as standard input: - < FIFO)"
                                       : "is not a regular file";
        return false;
    }
    return true;
}

bool takeAllRows(Picture &pic, std::string &error);

// The pix matte next to `path`, into the alpha of `pic` when `pic` is given
// (a picture whose rows are still to come takes them first).
// Whether every row of the matte open on `m` (per scanline) can be read.
bool matteWhole(FB *m) {
    const int band = bandRows(m->width, m->height, false);
    Bytes rows(size_t(band) * size_t(m->width) * 4);
    for (int y = 0; y < m->height; y += band) {
        const int count = std::min(band, m->height - y);
        if (cancelled() || FBreadRows(m, rows.data(), count) != count) return false;
    }
    return true;
}

bool takeMatte(const std::string &path, bool perScanline, Header &info, Picture *pic, std::string &,
               bool checked = false) {
    std::string matte = matteNameFor(path);
    struct stat sb;
    if (matte == path || stat(matte.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) return true;
    FbPtr m(FBopen(matte.c_str(), perScanline ? FB_READ_SCANLINE : FB_READ_IMAGE));
    takeHostReport();
    if (!m || m->width != info.width || m->height != info.height || m->channels != 1) return true;
    if (pic && pic->rows && checked) {
        // Read through once, then afresh for the rows.
        if (!matteWhole(m.get())) return true;
        m.reset(FBopen(matte.c_str(), FB_READ_SCANLINE));
        takeHostReport();
        if (!m) return true;
    }
    if (pic && pic->rows) {
        pic->rows = withMatteRows(std::move(pic->rows), m.release(), info.width);
        pic->channels = 4;
        pic->alpha = familyAlpha(*formatByType(info.type));
    } else if (pic) {
        // The matte's reader fills byte 3 of each cell and leaves the colour.
        if (!readInto(m.get(), perScanline, 1, pic->pixels.data())) {
            // A matte cut short is left out.
            for (size_t i = 3; i < pic->pixels.size(); i += 4) pic->pixels[i] = 255;
            return true;
        }
        pic->channels = 4;
        pic->alpha = familyAlpha(*formatByType(info.type));
    }
    info.channels = 4;
    info.matte = matte;
    return true;
}

bool takeAllRows(Picture &pic, std::string &error) {
    if (!fitsInMemory(pic.width, pic.height, error)) return false;
    const size_t w = size_t(pic.width), h = size_t(pic.height), n = w * 4;
    std::shared_ptr<RowSource> rows = std::move(pic.rows);
    const bool deep = pic.deepRows;
    if (deep)
        pic.deep.resize(n * h);
    else
        pic.pixels.resize(n * h);
    // A band at a time, each row then put in its place: the top row first,
    // the bottom one last in the picture.
    const size_t band = size_t(bandRows(pic.width, pic.height, deep));
    Bytes b(deep ? 0 : band * n);
    Samples16 d(deep ? band * n : 0);
    for (size_t y = 0; y < h;) {
        if (cancelled()) {
            error = kInterrupted;
            return false;
        }
        const int count = int(std::min(band, h - y));
        if (rows->nextRows(b.data(), d.data(), count, n) != count) {
            error = rows->error;
            return false;
        }
        for (int i = 0; i < count; ++i, ++y) {
            if (deep)
                memcpy(pic.deep.data() + (h - 1 - y) * n, d.data() + size_t(i) * n, n * 2);
            else
                memcpy(pic.pixels.data() + (h - 1 - y) * n, b.data() + size_t(i) * n, n);
        }
    }
    pic.deepRows = false;
    return true;
}

// The library's own account of an open image (FBgetImageInfo): where its
// cells put the samples, which are alpha and of what kind, how many bits
// the file has and how many reads can deliver.
Cells cellsOf(int32_t cells) {
    switch (cells) {
    case FB_CELLS_RGB: return Cells::Rgb;
    case FB_CELLS_MATTE: return Cells::Matte;
    case FB_CELLS_GREY_ALPHA: return Cells::GreyAlpha;
    case FB_CELLS_GREY_LOW: return Cells::TwoLow;
    default: return Cells::Rgba;
    }
}

// The row of an image libfb opened.  The TIFF reader leaves the type code
// of depths other than 8 and 16 as it was: the file's magic number tells.
bool sniffTiff(const uint8_t *head, size_t n) {
    return n >= 4 && ((head[0] == 'I' && head[1] == 'I' && (head[2] == 42 || head[2] == 43) && !head[3]) ||
                      (head[0] == 'M' && head[1] == 'M' && !head[2] && (head[3] == 42 || head[3] == 43)));
}

const OutputFormat *rowOf(const FB *fb, const uint8_t *head, size_t n) {
    if (const OutputFormat *row = formatByType(fb->type)) return row;
    return sniffTiff(head, n) ? formatByName("tiff") : nullptr;
}

// A TIFF of orientation 5 to 8 arrives flipped as its orientation says but
// not transposed: in all four the upright picture's column x, from the
// top, is the row delivered x from the bottom, read left to right.  `p`
// holds w x h pixels, the bottom row first; it becomes h x w.
template <typename T>
void standUpright(SampleVector<T> &p, size_t w, size_t h) {
    SampleVector<T> out(p.size());
    // Upright row r (from the bottom) is column w - 1 - r of the rows delivered.
    for (size_t r = 0; r < w; ++r) {
        T *q = out.data() + r * h * 4;
        const T *from = p.data() + (w - 1 - r) * 4;
        for (size_t x = 0; x < h; ++x) memcpy(q + x * 4, from + x * w * 4, 4 * sizeof(T));
    }
    p.swap(out);
}

// An image libfb opened, and what it said of it.
struct Opened {
    FbPtr fb;
    FBimageInfo facts{};
    Cells layout = Cells::Rgba;
    bool alpha = false;
    bool turned = false;  // a TIFF of orientation 5 to 8: its rows become columns
    const OutputFormat *row = nullptr;
};

// Opens `name` in `mode` and fills `info` from the library's account.
bool openLibrary(const std::string &name, const uint8_t *head, size_t headSize, int mode, Header &info, Opened &o,
                 std::string &error) {
    FBerror("");
    takeHostReport();
    o.fb.reset(FBopen(name.c_str(), mode));
    if (!o.fb) {
        error = lastError();
        return false;
    }
    FB *fb = o.fb.get();
    FBimageInfo &facts = o.facts;
    facts.size = sizeof facts;
    if (!FBgetImageInfo(fb, &facts)) {
        error = lastError();
        return false;
    }
    const Cells layout = o.layout = cellsOf(facts.cells);
    const bool alpha = o.alpha = layout == Cells::Rgba || layout == Cells::GreyAlpha || layout == Cells::TwoLow;
    const bool grey = layout == Cells::Matte || layout == Cells::GreyAlpha || layout == Cells::TwoLow;
    const bool turned = o.turned = facts.orientation >= 5 && facts.orientation <= 8;
    info.width = turned ? fb->height : fb->width;
    info.height = turned ? fb->width : fb->height;
    info.channels = grey ? (alpha ? 2 : 1) : (alpha ? 4 : 3);
    info.bits = facts.fileBits > 0 ? facts.fileBits : FBget_BitsPerChannel(fb);
    const OutputFormat *row = o.row = rowOf(fb, head, headSize);
    // The type code of the row of its format that keeps this picture.
    info.type = row ? fitFor(*row, alpha, facts.wideBits == 16).type : fb->type;
    info.format = row ? row->family : "unknown";
    if (row && strcmp(row->family, "bmp") == 0 && facts.pixelBits > 0) {
        static const char names[6][8] = {"bmp1", "bmp4", "bmp8", "bmp16", "bmp24", "bmp32"};
        const int bpp[6] = {1, 4, 8, 16, 24, 32};
        for (int k = 0; k < 6; ++k)
            if (facts.pixelBits == bpp[k]) info.format = names[k];
    }
    int16_t x = 0, y = 0;
    info.hasOffsets = fb->type == FB_TYPE_PIX && FBgetORLIXoffsets(fb, &x, &y);
    info.xOffset = x;
    info.yOffset = y;
    if (info.width <= 0 || info.height <= 0) {
        error = "image has no pixels";
        return false;
    }
    return true;
}

bool fitsInMemory(const Header &info, std::string &error) { return fbconv::fitsInMemory(info.width, info.height, error); }

// As the file says (a TIFF's ExtraSamples), or else its format's convention.
Alpha fileAlpha(const Opened &o) {
    return !o.alpha                                      ? Alpha::None
           : o.facts.alpha == FB_ALPHA_ASSOCIATED       ? Alpha::Premultiplied
           : o.facts.alpha == FB_ALPHA_UNASSOCIATED     ? Alpha::Straight
           : o.row                                      ? familyAlpha(*o.row)
                                                        : Alpha::Straight;
}

bool describeLibrary(const std::string &name, const uint8_t *head, size_t headSize, bool perScanline,
                     Header &info, Picture *pic, std::string &error, bool rows = false) {
    Opened o;
    if (!openLibrary(name, head, headSize, perScanline ? FB_READ_SCANLINE : FB_READ_IMAGE, info, o, error))
        return false;
    FbPtr &fb = o.fb;
    const Cells layout = o.layout;
    const bool alpha = o.alpha;
    // 16 bits only where reads can deliver them (not what libtiff's RGBA
    // conversion hands over, not a colour map's entries).
    const bool deep = o.facts.wideBits == 16 && pic && FBread16_set(fb.get(), 1) == 1;
    if (!pic) return true;
    // Rows still in the file are held a band at a time, whatever the size.
    if (!(rows && !o.turned) && !fitsInMemory(info, error)) return false;
    pic->width = info.width;
    pic->height = info.height;
    pic->bits = deep ? std::max(info.bits, 9) : std::min(info.bits, 8);
    pic->type = info.type;
    pic->format = info.format;
    pic->channels = alpha ? 4 : 3;
    pic->alpha = fileAlpha(o);
    if (rows && !o.turned) {  // a scanline at a time, when they are asked for; turned ones need them all
        pic->rows = std::make_shared<LibraryRows>(std::move(fb), layout, deep);
        pic->deepRows = deep;
        return true;
    }
    const size_t n = size_t(info.width) * size_t(info.height) * 4;
    const size_t w = size_t(fb->width);  // as delivered
    uint8_t *raw;
    if (deep) {
        pic->deep.resize(n);
        raw = reinterpret_cast<uint8_t *>(pic->deep.data());
    } else {
        pic->pixels.resize(n);
        raw = pic->pixels.data();
    }
    // The library's threads fill rows strip by strip, each next to another's,
    // and a scanline read faults its rows in one at a time on this thread;
    // pages first touched either way cost several times more than touched
    // here in long runs, one run a thread.
    firstTouch(raw, n * (deep ? 2 : 1), w * 4 * (deep ? 2 : 1));
    if (!readInto(fb.get(), perScanline, deep ? 2 : 1, raw)) {
        error = readError();
        return false;
    }
    if (deep || layout != Cells::Rgba)
        forBands(size_t(fb->height), w * 4 * (deep ? 2 : 1), [&](size_t first, size_t end) {
            if (deep)
                fromCells(pic->deep.data() + first * w * 4, layout, (end - first) * w);
            else
                fromCells(pic->pixels.data() + first * w * 4, layout, (end - first) * w);
        });
    if (o.turned && deep) standUpright(pic->deep, w, size_t(fb->height));
    if (o.turned && !deep) standUpright(pic->pixels, w, size_t(fb->height));
    return true;
}

bool describeBridge(Kind kind, const Bytes &file, Header &info, Picture *pic, std::string &error,
                    Alpha alphaIn) {
    if (kind == Kind::Exr)
        return readExrAs(file.data(), file.size(), info, pic, error,
                         alphaIn == Alpha::None ? Alpha::Premultiplied : alphaIn);
    if (kind == Kind::Jpeg) return readJpeg(file.data(), file.size(), info, pic, error);
    return kind == Kind::Png ? readPng(file.data(), file.size(), info, pic, error)
                             : readNetpbm(file.data(), file.size(), info, pic, error);
}

// libfb reads standard input only as far as its formats allow (no seeking),
// so a picture on a pipe goes through a temporary file first.
// A second descriptor of the same open file, for a bridge to take over; -1
// fails the bridge's reads.
int dupFd(int fd) { return fcntl(fd, F_DUPFD_CLOEXEC, 0); }

bool describeStdin(bool perScanline, Header &info, Picture *pic, std::string &error, Alpha alphaIn) {
    Bytes file;
    if (!readWholeFile(0, file, error)) return false;
    Kind kind = sniffBridge(file.data(), file.size());
    if (kind != Kind::Library) return describeBridge(kind, file, info, pic, error, alphaIn);
    std::string dir = makeTempDir(error);
    if (dir.empty()) return false;
    std::string name = dir + "/stdin";
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    bool ok = fd >= 0;
    if (!ok) error = std::string("cannot make a temporary file: ") + strerror(errno);
    if (ok) ok = writeAll(fd, file.data(), file.size(), error);
    if (fd >= 0) close(fd);
    if (ok) {
        ok = sniffTiff(file.data(), file.size()) && isFloatTiff(name)
                 ? readFloatTiff(name, info, pic, error, alphaIn)
                 : describeLibrary(name, file.data(), file.size(), perScanline, info, pic, error);
    }
    removeTempDir(dir);
    replaceAll(error, name, "stdin");
    return ok;
}

bool describeAny(const std::string &path, bool perScanline, Header &info, Picture *pic,
                 std::string &error, bool rows, Alpha alphaIn, WithMatte matte) {
    if (path == "-") return describeStdin(perScanline, info, pic, error, alphaIn);
    if (!regularInput(path, error)) return false;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        error = strerror(errno);
        return false;
    }
    uint8_t head[32];
    ssize_t n = pread(fd, head, sizeof head, 0);
    if (n < 0) {
        error = std::string("read failed: ") + strerror(errno);
        close(fd);
        return false;
    }
    Kind kind = sniffBridge(head, size_t(n));
    if (kind == Kind::Library) {
        close(fd);
        // Float samples are light, read as OpenEXR's are (libfb clamps them).
        if (sniffTiff(head, size_t(n)) && isFloatTiff(path)) return readFloatTiff(path, info, pic, error, alphaIn);
        // A load that may be stopped reads rows it can stop between.
        const bool scan = perScanline || (cancellable() && !sniffTiff(head, size_t(n)));
        if (!describeLibrary(path, head, size_t(n), scan, info, pic, error, rows)) return false;
        const OutputFormat *row = formatByType(info.type);
        if (matte != WithMatte::No && row && row->matteBeside && info.channels == 3)
            return takeMatte(path, perScanline, info, pic, error, matte == WithMatte::Checked);
        return true;
    }
    bool ok;
    if (kind == Kind::Pam) {
        ok = readNetpbmFile(fd, info, pic, error, rows);
    } else {
        // The bridge's rows where it gives them; else the file is read whole.
        ok = false;
        bool whole = true;
        if (rows && pic) {
            pic->alpha = alphaIn;
            std::string why;
            // The source takes its descriptor over only when it gives rows.
            const int mine = dupFd(fd);
            ok = mine >= 0 && bridgeRows(mine, kind, info, *pic, why, alphaIn);
            if (!ok && mine >= 0) close(mine);
            whole = !ok && why.empty();
            if (!ok && !whole) error = why;
            if (whole) {
                info = Header();
                *pic = Picture();
                lseek(fd, 0, SEEK_SET);
            }
        }
        if (whole) {
            Bytes file;
            ok = readWholeFile(fd, file, error) && describeBridge(kind, file, info, pic, error, alphaIn);
        }
    }
    close(fd);
    return ok;
}

bool describeOrRows(const std::string &path, bool perScanline, Header &info, Picture *pic,
                    std::string &error, bool rows, Alpha alphaIn, WithMatte matte = WithMatte::Yes) {
    info = Header();
    if (pic) *pic = Picture();
    try {
        if (!describeAny(path, perScanline, info, pic, error, rows, alphaIn, matte)) return false;
        // A file written the other way: its colour is taken as asked.
        if (pic && pic->channels == 4 && alphaIn != Alpha::None) pic->alpha = alphaIn;
        return true;
    } catch (const std::bad_alloc &) {
        if (pic) *pic = Picture();
        error = "not enough memory for a picture of " + std::to_string(info.width) + " x " +
                std::to_string(info.height) + " pixels";
        return false;
    }
}

}  // namespace

bool describeImage(const std::string &path, bool perScanline, Header &info, Picture *pic,
                   std::string &error) {
    return describeOrRows(path, perScanline, info, pic, error, false, Alpha::None);
}

bool loadPicture(const std::string &path, bool perScanline, Picture &pic, std::string &error, Alpha alphaIn) {
    Header info;
    return describeOrRows(path, perScanline, info, &pic, error, false, alphaIn);
}

bool loadRows(const std::string &path, Picture &pic, std::string &error, Alpha alphaIn, WithMatte matte) {
    Header info;
    return describeOrRows(path, true, info, &pic, error, true, alphaIn, matte);
}

bool takeRows(Picture &pic, std::string &error) {
    if (!pic.rows) return true;
    try {
        return takeAllRows(pic, error);
    } catch (const std::bad_alloc &) {
        error = "not enough memory for a picture of " + std::to_string(pic.width) + " x " +
                std::to_string(pic.height) + " pixels";
        return false;
    }
}

namespace {

// A picture's rows into a destination's: the top one first from the
// bottom-first picture, its samples at the destination's depth.
void copyPicture(const Picture &pic, uint8_t *to, bool deep) {
    const size_t w = size_t(pic.width), h = size_t(pic.height), n = w * 4;
    forBands(h, n * (deep ? 2 : 1), [&](size_t first, size_t end) {
        for (size_t y = first; y < end; ++y) {
            const size_t from = (h - 1 - y) * n;
            if (deep) {
                auto *o = reinterpret_cast<uint16_t *>(to) + y * n;
                if (!pic.deep.empty())
                    memcpy(o, pic.deep.data() + from, n * 2);
                else
                    for (size_t i = 0; i < n; ++i) o[i] = uint16_t(pic.pixels[from + i] * 257);
            } else {
                uint8_t *o = to + y * n;
                if (!pic.pixels.empty())
                    memcpy(o, pic.pixels.data() + from, n);
                else
                    for (size_t i = 0; i < n; ++i) o[i] = to8(pic.deep[from + i]);
            }
        }
    });
}

// One row of cells as delivered (8 bytes a pixel when `cellsDeep`) made the
// destination's row: samples put in place, colour of kind `to` (None: left
// alone), 8 or 16 bits.  `cells` may be `out` when the sizes agree.
void finishRow(uint8_t *cells, Cells layout, bool cellsDeep, Alpha to, size_t w, uint8_t *out, bool outDeep) {
    if (cellsDeep && layout == Cells::Rgba && to == Alpha::None && !outDeep && out != cells) {
        cellsTo8(cells, out, w);  // straight from the cells, in one pass
        return;
    }
    if (cellsDeep) {
        auto *s = reinterpret_cast<uint16_t *>(cells);
        fromCells(s, layout, w);
        convertPixels(s, w, to);
        if (outDeep) {
            if (out != cells) memcpy(out, s, w * 8);
        } else {
            for (size_t i = 0; i < w * 4; ++i) out[i] = to8(s[i]);
        }
        return;
    }
    fromCells(cells, layout, w);
    if (!outDeep) {
        convertPixels(cells, out, w, to);
        return;
    }
    convertPixels(cells, cells, w, to);
    auto *o = reinterpret_cast<uint16_t *>(out);
    for (size_t i = w * 4; i-- > 0;) o[i] = uint16_t(cells[i] * 257);  // backwards: `cells` may start `out`
}

enum class Into { Loaded, Failed, Elsewhere };

// Work on rows [0, rows) that one thread produces in order: each chunk, once
// produced (done()), is handed to helper threads, so that the producer goes
// on with the next.  finish() (or the end) waits for every chunk handed
// over; the rest is left.  Without helpers (a job of little data, one
// thread, none to be had) the producer does the work at done().
class Behind {
public:
    template <typename F>
    Behind(size_t rows, size_t rowBytes, F work) : work_(std::move(work)) {
        chunk_ = std::max<size_t>(1, (size_t(1) << 18) / std::max<size_t>(1, rowBytes));
        most_ = std::min<size_t>(size_t(std::max(1, toolThreads()) - 1), 4);
        if (rows < 2 * chunk_ || most_ == 0) return;
        // One helper keeps up with most pictures (opaque or clear pixels
        // cost next to nothing); more only join when chunks wait, as each
        // one more slows the producer's memory when there is little to do.
        grow();
    }
    ~Behind() { finish(); }
    // Rows [0, produced) are there.
    void done(size_t produced) {
        produced_ = produced;
        if (produced - handed_ >= chunk_) hand();
    }
    void finish() {
        if (finished_) return;
        finished_ = true;
        if (handed_ < produced_) hand();
        if (pool_.empty()) return;
        {
            std::lock_guard<std::mutex> hold(lock_);
            closed_ = true;
            closing_.store(true, std::memory_order_release);
        }
        wake_.notify_all();
        for (auto &t : pool_) t.join();
    }

private:
    void hand() {
        const size_t produced = produced_;
        if (pool_.empty()) {
            work_(handed_, produced);
        } else {
            bool sleeper;
            {
                std::lock_guard<std::mutex> hold(lock_);
                jobs_.emplace_back(handed_, produced);
                queued_.fetch_add(1, std::memory_order_release);
                sleeper = sleepers_ > 0;
            }
            // Waking a helper is a system call: only one asleep is woken.
            if (sleeper) wake_.notify_one();
            else if (queued_.load(std::memory_order_relaxed) > 1 && pool_.size() < most_) grow();
        }
        handed_ = produced;
    }
    void serve() {
        for (;;) {
            // A chunk comes every few dozen microseconds: a helper waits up
            // to 200 awake before it sleeps, and so is seldom woken.
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
            for (int spin = 1; queued_.load(std::memory_order_acquire) == 0 && !closing_.load(std::memory_order_acquire);
                 ++spin) {
                pause();
                if (spin % 64 == 0 && std::chrono::steady_clock::now() > until) break;
            }
            std::pair<size_t, size_t> job;
            {
                std::unique_lock<std::mutex> hold(lock_);
                ++sleepers_;
                wake_.wait(hold, [&] { return closed_ || !jobs_.empty(); });
                --sleepers_;
                if (jobs_.empty()) return;
                job = jobs_.front();
                jobs_.pop_front();
                queued_.fetch_sub(1, std::memory_order_relaxed);
            }
            work_(job.first, job.second);
        }
    }
    void grow() {
        try {
            pool_.emplace_back([this] { serve(); });
        } catch (const std::system_error &) {
            most_ = pool_.size();
        }
    }
    static void pause() {
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#else
        std::this_thread::yield();
#endif
    }
    std::function<void(size_t, size_t)> work_;
    size_t chunk_ = 1, handed_ = 0, produced_ = 0, most_ = 0;
    bool finished_ = false, closed_ = false;
    int sleepers_ = 0;                  // helpers waiting on wake_, under lock_
    std::atomic<size_t> queued_{0};     // jobs_.size(), looked at without the lock
    std::atomic<bool> closing_{false};  // closed_, looked at without the lock
    std::vector<std::thread> pool_;
    std::deque<std::pair<size_t, size_t>> jobs_;
    std::mutex lock_;
    std::condition_variable wake_;
};

// libfb's own formats straight into the destination: TIFF as a whole
// picture on the library's threads, turned over in bands; the others a
// scanline at a time into their rows, as the whole-picture call reads them.
Into libraryInto(const std::string &path, const uint8_t *head, size_t headSize, Header &info, const Destination &to,
                 Alpha want, std::string &error) {
    const bool tiff = sniffTiff(head, headSize);
    Opened o;
    if (!openLibrary(path, head, headSize, tiff ? FB_READ_IMAGE : FB_READ_SCANLINE, info, o, error))
        return Into::Failed;
    if (o.turned) return Into::Elsewhere;  // stood upright from the whole picture
    if (!fitsInMemory(info, error)) return Into::Failed;
    const bool deep = o.facts.wideBits == 16 && FBread16_set(o.fb.get(), 1) == 1;
    Alpha kind = fileAlpha(o);
    // A pix image's matte: a scanline beside each of the colour's.
    FbPtr matte;
    const OutputFormat *fmt = formatByType(info.type);
    if (fmt && fmt->matteBeside && info.channels == 3 && !deep) {
        std::string name = matteNameFor(path);
        struct stat sb;
        if (name != path && stat(name.c_str(), &sb) == 0 && S_ISREG(sb.st_mode)) {
            matte.reset(FBopen(name.c_str(), FB_READ_SCANLINE));
            takeHostReport();
            if (matte && (matte->width != info.width || matte->height != info.height || matte->channels != 1))
                matte.reset();
            if (matte) {
                info.channels = 4;
                info.matte = name;
                kind = familyAlpha(*fmt);
            }
        }
    }
    const Alpha conv = kind != Alpha::None && want != Alpha::None && kind != want ? want : Alpha::None;
    auto *dest = static_cast<uint8_t *>(to.place(info.width, info.height, error));
    if (!dest) return Into::Failed;
    const size_t w = size_t(info.width), h = size_t(info.height);
    const size_t cellBytes = w * 4 * (deep ? 2 : 1), outBytes = w * 4 * (to.deep ? 2 : 1);
    if (!tiff) {
        // Rows decoded in place are finished by helpers a chunk behind.
        const bool inPlace = cellBytes == outBytes;
        const Cells layout = matte ? Cells::Rgba : o.layout;
        const bool work = !inPlace || layout != Cells::Rgba || conv != Alpha::None || deep;
        Behind behind(work && inPlace ? h : 0, outBytes, [&](size_t first, size_t end) {
            for (size_t y = first; y < end; ++y)
                finishRow(dest + y * outBytes, layout, deep, conv, w, dest + y * outBytes, to.deep);
        });
        Bytes scratch(inPlace ? 0 : cellBytes);
        for (size_t y = 0; y < h; ++y) {
            uint8_t *out = dest + y * outBytes, *cells = inPlace ? out : scratch.data();
            if (cancelled() || FBread(o.fb.get(), cells) != int(w)) {
                error = readError();
                return Into::Failed;
            }
            // The matte's reader fills byte 3 of each cell and leaves the
            // colour (an RGB cell's byte 3 is nothing to keep).  One cut
            // short is left out, as a whole picture leaves it: the picture
            // is read again without it.
            if (matte) {
                if (o.layout != Cells::Rgb) fromCells(cells, o.layout, w);
                if (FBread(matte.get(), cells) != int(w)) return Into::Elsewhere;
            }
            if (!inPlace)
                finishRow(cells, layout, deep, conv, w, out, to.deep);
            else if (work)
                behind.done(y + 1);
        }
        behind.finish();
        return Into::Loaded;
    }
    // The whole picture, the bottom row first: in the destination where its
    // cells take as many bytes, else in a picture of its own.
    ScratchCells own;
    uint8_t *cells = dest;
    if (cellBytes != outBytes) {
        own.take(cellBytes * h);
        cells = own.data();
        if (own.fresh()) firstTouch(cells, cellBytes * h, cellBytes);
    }
    if (!readInto(o.fb.get(), false, deep ? 2 : 1, cells)) {
        error = lastError();
        return Into::Failed;
    }
    if (cells != dest) {
        forBands(h, outBytes, [&](size_t first, size_t end) {
            for (size_t y = first; y < end; ++y)
                finishRow(cells + (h - 1 - y) * cellBytes, o.layout, deep, conv, w, dest + y * outBytes, to.deep);
        });
        return Into::Loaded;
    }
    // Turned over in place: each band swaps its pairs of rows by a row of
    // its own and finishes both while they are in the cache.
    std::atomic<bool> ok{true};
    forBands((h + 1) / 2, 2 * outBytes, [&](size_t first, size_t end) {
        try {
            Bytes spare(outBytes);
            for (size_t y = first; y < end; ++y) {
                uint8_t *top = dest + y * outBytes, *bottom = dest + (h - 1 - y) * outBytes;
                if (top != bottom) {
                    memcpy(spare.data(), top, outBytes);
                    memcpy(top, bottom, outBytes);
                    memcpy(bottom, spare.data(), outBytes);
                    finishRow(bottom, o.layout, deep, conv, w, bottom, to.deep);
                }
                finishRow(top, o.layout, deep, conv, w, top, to.deep);
            }
        } catch (const std::bad_alloc &) {
            ok = false;
        }
    });
    if (!ok) {
        error = "not enough memory for a row";
        return Into::Failed;
    }
    return Into::Loaded;
}

}  // namespace

bool loadInto(const std::string &path, Header &info, const Destination &to, Alpha alpha, std::string &error) {
    info = Header();
    try {
        if (path != "-" && regularInput(path, error)) {
            int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
            uint8_t head[32];
            const ssize_t n = fd >= 0 ? pread(fd, head, sizeof head, 0) : -1;
            if (fd >= 0) close(fd);
            if (n >= 0 && sniffBridge(head, size_t(n)) == Kind::Library &&
                !(sniffTiff(head, size_t(n)) && isFloatTiff(path))) {
                const Into done = libraryInto(path, head, size_t(n), info, to, alpha, error);
                if (done != Into::Elsewhere) return done == Into::Loaded;
                info = Header();
            }
        }
        // Anything else is loaded whole and copied over.
        error.clear();
        Picture pic;
        if (!describeImage(path, false, info, &pic, error)) return false;
        convertAlpha(pic, alpha);
        auto *dest = static_cast<uint8_t *>(to.place(pic.width, pic.height, error));
        if (!dest) return false;
        copyPicture(pic, dest, to.deep);
        return true;
    } catch (const std::bad_alloc &) {
        error = "not enough memory for a picture of " + std::to_string(info.width) + " x " +
                std::to_string(info.height) + " pixels";
        return false;
    }
}

uint32_t pictureChecksum(const Picture &pic) {
    uLong crc = crc32(0L, Z_NULL, 0);
    const size_t samples = size_t(pic.width) * 4;
    std::vector<uint8_t> wide(pic.deep.empty() ? 0 : samples * 2);
    for (size_t y = size_t(pic.height); y-- > 0;) {
        if (pic.deep.empty()) {
            crc = crc32(crc, pic.pixels.data() + y * samples, uInt(samples));
            continue;
        }
        for (size_t i = 0; i < samples; ++i) {
            wide[2 * i] = uint8_t(pic.deep[y * samples + i] >> 8);
            wide[2 * i + 1] = uint8_t(pic.deep[y * samples + i]);
        }
        crc = crc32(crc, wide.data(), uInt(wide.size()));
    }
    return uint32_t(crc);
}


bool fitsInMemory(int width, int height, std::string &error) {
    if (int64_t(width) * height <= kMaxPixels) return true;
    error = "a picture of " + std::to_string(width) + " x " + std::to_string(height) +
            " pixels is more than the tools hold (" + std::to_string(kMaxPixels) + " pixels)";
    return false;
}
}  // namespace fbconv
