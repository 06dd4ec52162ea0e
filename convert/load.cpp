// Loading and describing pictures: through libfb, as it describes them
// (FBgetImageInfo), with a pix image's matte; the bridges for the other
// formats; standard input.
#include "convert.h"

#include <algorithm>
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
        if (FBread(fb, raw + (h - 1 - i) * w * 4 * cells) != int(w)) return false;
    return true;
}

// An open image's scanlines, from the top, as a picture's rows.
class LibraryRows : public RowSource {
public:
    LibraryRows(FbPtr fb, Cells layout, bool deep) : fb_(std::move(fb)), layout_(layout), deep_(deep) {}
    bool next(uint8_t *bytes, uint16_t *deep) override {
        // The cells land in the caller's row, which holds as many bytes, and
        // are put in place there.
        const int w = fb_->width;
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
bool takeMatte(const std::string &path, bool perScanline, Header &info, Picture *pic, std::string &) {
    std::string matte = matteNameFor(path);
    struct stat sb;
    if (matte == path || stat(matte.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) return true;
    FbPtr m(FBopen(matte.c_str(), perScanline ? FB_READ_SCANLINE : FB_READ_IMAGE));
    takeHostReport();
    if (!m || m->width != info.width || m->height != info.height || m->channels != 1) return true;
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
    const size_t w = size_t(pic.width), h = size_t(pic.height);
    std::shared_ptr<RowSource> rows = std::move(pic.rows);
    if (pic.deepRows)
        pic.deep.resize(w * h * 4);
    else
        pic.pixels.resize(w * h * 4);
    for (size_t y = h; y-- > 0;) {  // the top row first, the bottom one last in the picture
        if (!rows->next(pic.deepRows ? nullptr : pic.pixels.data() + y * w * 4,
                        pic.deepRows ? pic.deep.data() + y * w * 4 : nullptr)) {
            error = rows->error;
            return false;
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
const OutputFormat *rowOf(const FB *fb, const uint8_t *head, size_t n) {
    if (const OutputFormat *row = formatByType(fb->type)) return row;
    const bool tiff = n >= 4 && ((head[0] == 'I' && head[1] == 'I' && (head[2] == 42 || head[2] == 43) && !head[3]) ||
                                 (head[0] == 'M' && head[1] == 'M' && !head[2] && (head[3] == 42 || head[3] == 43)));
    return tiff ? formatByName("tiff") : nullptr;
}

// A TIFF of orientation 5 to 8 arrives flipped as its orientation says but
// not transposed: in all four the upright picture's column x, from the
// top, is the row delivered x from the bottom, read left to right.  `p` holds w x h
// pixels, the bottom row first; it becomes h x w.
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

bool describeLibrary(const std::string &name, const uint8_t *head, size_t headSize, bool perScanline,
                     Header &info, Picture *pic, std::string &error, bool rows = false) {
    FBerror("");
    takeHostReport();
    FbPtr fb(FBopen(name.c_str(), perScanline ? FB_READ_SCANLINE : FB_READ_IMAGE));
    if (!fb) {
        error = lastError();
        return false;
    }
    FBimageInfo facts{};
    facts.size = sizeof facts;
    if (!FBgetImageInfo(fb.get(), &facts)) {
        error = lastError();
        return false;
    }
    const Cells layout = cellsOf(facts.cells);
    const bool alpha = layout == Cells::Rgba || layout == Cells::GreyAlpha || layout == Cells::TwoLow;
    const bool grey = layout == Cells::Matte || layout == Cells::GreyAlpha || layout == Cells::TwoLow;
    // 16 bits only where reads can deliver them (not what libtiff's RGBA
    // conversion hands over, not a colour map's entries).
    const bool deep = facts.wideBits == 16 && pic && FBread16_set(fb.get(), 1) == 1;
    const bool turned = facts.orientation >= 5 && facts.orientation <= 8;
    info.width = turned ? fb->height : fb->width;
    info.height = turned ? fb->width : fb->height;
    info.channels = grey ? (alpha ? 2 : 1) : (alpha ? 4 : 3);
    info.bits = facts.fileBits > 0 ? facts.fileBits : FBget_BitsPerChannel(fb.get());
    const OutputFormat *row = rowOf(fb.get(), head, headSize);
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
    info.hasOffsets = fb->type == FB_TYPE_PIX && FBgetORLIXoffsets(fb.get(), &x, &y);
    info.xOffset = x;
    info.yOffset = y;
    if (info.width <= 0 || info.height <= 0) {
        error = "image has no pixels";
        return false;
    }
    if (!pic) return true;
    if (int64_t(info.width) * info.height > kMaxPixels) {
        error = "a picture of " + std::to_string(info.width) + " x " + std::to_string(info.height) +
                " pixels is more than the tools hold (" + std::to_string(kMaxPixels) + " pixels)";
        return false;
    }
    pic->width = info.width;
    pic->height = info.height;
    pic->bits = deep ? std::max(info.bits, 9) : std::min(info.bits, 8);
    pic->type = info.type;
    pic->format = info.format;
    pic->channels = alpha ? 4 : 3;
    // As the file says (a TIFF's ExtraSamples), or else its format's convention.
    pic->alpha = !alpha                                  ? Alpha::None
                 : facts.alpha == FB_ALPHA_ASSOCIATED   ? Alpha::Premultiplied
                 : facts.alpha == FB_ALPHA_UNASSOCIATED ? Alpha::Straight
                 : row                                  ? familyAlpha(*row)
                                                        : Alpha::Straight;
    if (rows && !turned) {  // a scanline at a time, when they are asked for; turned ones need them all
        pic->rows = std::make_shared<LibraryRows>(std::move(fb), layout, deep);
        pic->deepRows = deep;
        return true;
    }
    const size_t n = size_t(info.width) * size_t(info.height) * 4;
    const size_t w = size_t(fb->width);
    uint8_t *raw;
    if (deep) {
        pic->deep.resize(n);
        raw = reinterpret_cast<uint8_t *>(pic->deep.data());
    } else {
        pic->pixels.resize(n);
        raw = pic->pixels.data();
    }
    // The library's threads fill rows strip by strip, each next to another's;
    // pages first touched that way cost several times more than touched here
    // in long runs, one run a thread.
    if (!perScanline) firstTouch(raw, n * (deep ? 2 : 1), w * 4 * (deep ? 2 : 1));
    if (!readInto(fb.get(), perScanline, deep ? 2 : 1, raw)) {
        error = lastError();
        return false;
    }
    if (deep || layout != Cells::Rgba)
        forBands(size_t(fb->height), w * 4 * (deep ? 2 : 1), [&](size_t first, size_t end) {
            if (deep)
                fromCells(pic->deep.data() + first * w * 4, layout, (end - first) * w);
            else
                fromCells(pic->pixels.data() + first * w * 4, layout, (end - first) * w);
        });
    if (turned && deep) standUpright(pic->deep, w, size_t(fb->height));
    if (turned && !deep) standUpright(pic->pixels, w, size_t(fb->height));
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
        ok = describeLibrary(name, file.data(), file.size(), perScanline, info, pic, error);
    }
    removeTempDir(dir);
    replaceAll(error, name, "stdin");
    return ok;
}

bool describeAny(const std::string &path, bool perScanline, Header &info, Picture *pic,
                 std::string &error, bool rows, Alpha alphaIn) {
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
        if (!describeLibrary(path, head, size_t(n), perScanline, info, pic, error, rows)) return false;
        const OutputFormat *row = formatByType(info.type);
        if (row && row->matteBeside && info.channels == 3) return takeMatte(path, perScanline, info, pic, error);
        return true;
    }
    bool ok;
    if (kind == Kind::Pam) {
        ok = readNetpbmFile(fd, info, pic, error, rows);
    } else {
        Bytes file;
        ok = readWholeFile(fd, file, error) && describeBridge(kind, file, info, pic, error, alphaIn);
    }
    close(fd);
    return ok;
}

bool describeOrRows(const std::string &path, bool perScanline, Header &info, Picture *pic,
                    std::string &error, bool rows, Alpha alphaIn) {
    info = Header();
    if (pic) *pic = Picture();
    try {
        if (!describeAny(path, perScanline, info, pic, error, rows, alphaIn)) return false;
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

bool loadRows(const std::string &path, Picture &pic, std::string &error, Alpha alphaIn) {
    Header info;
    return describeOrRows(path, true, info, &pic, error, true, alphaIn);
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

}  // namespace fbconv
