// PNG bridge over libpng: reads grey, grey+alpha, RGB, RGBA and palette
// images of any bit depth (16-bit samples are kept whole beside their 8-bit
// rounding, transparency chunks become alpha, interlaced files are
// combined); writes RGB, or RGBA when the picture has alpha, with 16 bits
// a sample when the picture has them.  Samples are taken as stored: gamma and
// colour-space chunks are not applied.  Rows come from the file one at a
// time (but an interlaced file's) and go to it as they come.
#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <png.h>
#include <unistd.h>

#include "convert.h"
#include "rows.h"

namespace fbconv {

namespace {

struct PngError {
    char text[200];
};

void pngFail(png_structp png, png_const_charp msg) {
    auto *e = static_cast<PngError *>(png_get_error_ptr(png));
    snprintf(e->text, sizeof e->text, "%s", msg);
    png_longjmp(png, 1);
}

void pngQuiet(png_structp, png_const_charp) {}

struct PngSource {
    const uint8_t *data;
    size_t size;
    size_t pos;
};

void pngReadBytes(png_structp png, png_bytep out, size_t n) {
    auto *s = static_cast<PngSource *>(png_get_io_ptr(png));
    if (n > s->size - s->pos) png_error(png, "file ends early");
    memcpy(out, s->data + s->pos, n);
    s->pos += n;
}

struct PngSink {
    int fd;
    std::vector<uint8_t> pending;
    std::string error;
};

void pngWriteBytes(png_structp png, png_bytep p, size_t n) {
    auto *s = static_cast<PngSink *>(png_get_io_ptr(png));
    s->pending.insert(s->pending.end(), p, p + n);
    if (s->pending.size() >= (1u << 16)) {
        if (!writeAll(s->fd, s->pending.data(), s->pending.size(), s->error))
            png_error(png, "write failed");
        s->pending.clear();
    }
}

void pngFlush(png_structp) {}

// The file open on a descriptor, read ahead a block at a time where libpng
// asks (pread: the descriptor's offset stays for a whole read after a
// fallback).
struct PngFile {
    int fd;
    uint64_t at = 0;  // of the block's end
    std::vector<uint8_t> block = std::vector<uint8_t>(size_t(1) << 16);
    size_t pos = 0, len = 0;
    char why[160] = "";
};

void pngReadFd(png_structp png, png_bytep out, size_t n) {
    auto *f = static_cast<PngFile *>(png_get_io_ptr(png));
    while (n > 0) {
        if (f->pos == f->len) {
            ssize_t r;
            do r = pread(f->fd, f->block.data(), f->block.size(), off_t(f->at));
            while (r < 0 && errno == EINTR);
            if (r <= 0) {
                snprintf(f->why, sizeof f->why, "%s", r < 0 ? (std::string("read failed: ") + strerror(errno)).c_str()
                                                            : "file ends early");
                png_error(png, f->why);
            }
            f->at += uint64_t(r);
            f->pos = 0;
            f->len = size_t(r);
        }
        const size_t k = std::min(n, f->len - f->pos);
        memcpy(out, f->block.data() + f->pos, k);
        f->pos += k;
        out += k;
        n -= k;
    }
}

// Reads the header into `info` and, with `expand`, sets libpng up to give
// rows of RGBA, 16 bits a sample for a 16-bit file, 8 otherwise; answers
// the passes over the rows (several for an interlaced file).  A picture
// `held` whole stays within the tools' pixels.  Errors jump out by
// png_error: called between setjmp and its end, with no C++ object alive.
int pngSetUp(png_structp png, png_infop pinfo, Header *info, bool held, bool expand) {
    png_set_user_limits(png, uint32_t(kMaxSide), uint32_t(kMaxSide));
    png_read_info(png, pinfo);

    const png_uint_32 w = png_get_image_width(png, pinfo), h = png_get_image_height(png, pinfo);
    const int depth = png_get_bit_depth(png, pinfo), colour = png_get_color_type(png, pinfo);
    const bool trns = png_get_valid(png, pinfo, PNG_INFO_tRNS) != 0;
    if (held && uint64_t(w) * h > uint64_t(kMaxPixels)) png_error(png, "image too large");
    info->format = "png";
    info->width = int(w);
    info->height = int(h);
    info->bits = depth;
    switch (colour) {
    case PNG_COLOR_TYPE_GRAY: info->channels = trns ? 2 : 1; break;
    case PNG_COLOR_TYPE_GRAY_ALPHA: info->channels = 2; break;
    case PNG_COLOR_TYPE_PALETTE: info->channels = trns ? 4 : 3; break;
    case PNG_COLOR_TYPE_RGB: info->channels = trns ? 4 : 3; break;
    default: info->channels = 4; break;
    }
    if (!expand) return 0;

    if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
    if (colour == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
    if (trns) png_set_tRNS_to_alpha(png);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    if (depth == 16) png_set_swap(png);  // samples in the host's order
#endif
    if (colour == PNG_COLOR_TYPE_GRAY || colour == PNG_COLOR_TYPE_GRAY_ALPHA)
        png_set_gray_to_rgb(png);
    if (!(colour & PNG_COLOR_MASK_ALPHA) && !trns)
        png_set_filler(png, depth == 16 ? 0xffff : 0xff, PNG_FILLER_AFTER);
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, pinfo);
    const size_t cell = depth == 16 ? 8 : 4;
    if (png_get_rowbytes(png, pinfo) != size_t(w) * cell) png_error(png, "unexpected row layout");
    return passes;
}

void pictureShape(const Header &info, Picture &pic) {
    pic.width = info.width;
    pic.height = info.height;
    pic.channels = (info.channels == 2 || info.channels == 4) ? 4 : 3;
    pic.alpha = pic.channels == 4 ? Alpha::Straight : Alpha::None;
    pic.bits = info.bits;
    pic.type = 0;
    pic.format = "png";
}

// libpng reports errors by longjmp: between setjmp and the end of this
// function only trivially destructible locals live, and `pixels` belongs
// to the caller.
bool pngDecode(PngSource *src, Header *info, Bytes *pixels, Samples16 *deep, PngError *err) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, err, pngFail, pngQuiet);
    if (!png) {
        snprintf(err->text, sizeof err->text, "out of memory");
        return false;
    }
    png_infop pinfo = png_create_info_struct(png);
    if (!pinfo) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        snprintf(err->text, sizeof err->text, "out of memory");
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &pinfo, nullptr);
        return false;
    }
    png_set_read_fn(png, src, pngReadBytes);
    const int passes = pngSetUp(png, pinfo, info, true, pixels != nullptr);
    if (!pixels) {
        png_destroy_read_struct(&png, &pinfo, nullptr);
        return true;
    }
    const png_uint_32 w = png_uint_32(info->width), h = png_uint_32(info->height);
    const size_t cell = info->bits == 16 ? 8 : 4;
    uint8_t *rows;
    if (info->bits == 16) {
        deep->assign(size_t(w) * h * 4, 0);
        rows = reinterpret_cast<uint8_t *>(deep->data());
    } else {
        pixels->assign(size_t(w) * h * 4, 0);
        rows = pixels->data();
    }
    for (int pass = 0; pass < passes; ++pass)
        for (png_uint_32 y = 0; y < h; ++y)
            png_read_row(png, rows + size_t(h - 1 - y) * w * cell, nullptr);
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &pinfo, nullptr);
    return true;
}

// A file's rows as libpng decodes them, read from the file as they are asked for.
class PngRows : public RowSource {
public:
    explicit PngRows(int fd) { file_.fd = fd; }
    ~PngRows() override {
        if (png_) png_destroy_read_struct(&png_, pinfo_ ? &pinfo_ : nullptr, nullptr);
        close(file_.fd);
    }
    PngRows(const PngRows &) = delete;
    PngRows &operator=(const PngRows &) = delete;

    // The header; false with an empty `why` for an interlaced file.
    bool open(Header &info, std::string &why) {
        png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, &err_, pngFail, pngQuiet);
        if (png_) pinfo_ = png_create_info_struct(png_);
        if (!png_ || !pinfo_) {
            why = "PNG: out of memory";
            return false;
        }
        if (!start(info)) {
            why = std::string("PNG: ") + err_.text;
            return false;
        }
        if (passes_ != 1) return false;
        height_ = info.height;
        deep_ = info.bits == 16;
        return true;
    }

    bool next(uint8_t *bytes, uint16_t *deep) override {
        more = false;
        if (broken_ || row_ >= height_) {
            if (!broken_) error = "no more rows";
            return false;
        }
        if (setjmp(png_jmpbuf(png_))) {
            broken_ = true;  // libpng cannot go on after a jump
            error = std::string("PNG: ") + err_.text;
            return false;
        }
        png_read_row(png_, deep_ ? reinterpret_cast<png_bytep>(deep) : bytes, nullptr);
        // After the last row, what follows it is checked as a whole read checks it.
        if (++row_ == height_) png_read_end(png_, nullptr);
        return true;
    }

private:
    bool start(Header &info) {
        if (setjmp(png_jmpbuf(png_))) return false;
        png_set_read_fn(png_, &file_, pngReadFd);
        passes_ = pngSetUp(png_, pinfo_, &info, false, true);
        return true;
    }
    PngFile file_;
    PngError err_{};
    png_structp png_ = nullptr;
    png_infop pinfo_ = nullptr;
    int passes_ = 0, row_ = 0, height_ = 0;
    bool broken_ = false, deep_ = false;
};

// Rows into a PNG file as they come: RGB, or RGBA for a picture with alpha,
// 16 bits a sample for a deep one.
class PngRowSink : public RowSink {
public:
    PngRowSink(int fd) : io_{fd, {}, {}} {}
    ~PngRowSink() override {
        if (png_) png_destroy_write_struct(&png_, pinfo_ ? &pinfo_ : nullptr);
    }
    PngRowSink(const PngRowSink &) = delete;
    PngRowSink &operator=(const PngRowSink &) = delete;

    bool open(const Picture &shape, std::string &error) {
        png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, &err_, pngFail, pngQuiet);
        if (png_) pinfo_ = png_create_info_struct(png_);
        if (!png_ || !pinfo_) {
            error = "PNG: out of memory";
            return false;
        }
        deep_ = shapeDeep(shape);
        return start(shape) || failed(error);
    }

    bool put(const uint8_t *bytes, const uint16_t *deep, int count, std::string &error) override {
        if (broken_ || setjmp(png_jmpbuf(png_))) return failed(error);
        const size_t rowBytes = size_t(width_) * 4 * (deep_ ? 2 : 1);
        const uint8_t *p = deep_ ? reinterpret_cast<const uint8_t *>(deep) : bytes;
        for (int r = 0; r < count; ++r) png_write_row(png_, const_cast<png_bytep>(p + size_t(r) * rowBytes));
        return true;
    }

    bool finish(std::string &error) override {
        if (broken_ || setjmp(png_jmpbuf(png_))) return failed(error);
        png_write_end(png_, pinfo_);
        return writeAll(io_.fd, io_.pending.data(), io_.pending.size(), error);
    }

private:
    bool start(const Picture &shape) {
        if (setjmp(png_jmpbuf(png_))) return false;
        const bool alpha = shape.channels == 4;
        width_ = shape.width;
        png_set_write_fn(png_, &io_, pngWriteBytes, pngFlush);
        png_set_IHDR(png_, pinfo_, png_uint_32(shape.width), png_uint_32(shape.height), deep_ ? 16 : 8,
                     alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png_, pinfo_);
        if (!alpha) png_set_filler(png_, 0, PNG_FILLER_AFTER);  // drops sample 3 of each pixel
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        if (deep_) png_set_swap(png_);
#endif
        return true;
    }
    bool failed(std::string &error) {
        broken_ = true;  // libpng cannot go on after a jump
        error = io_.error.empty() ? std::string("PNG: ") + err_.text : io_.error;
        return false;
    }
    PngSink io_;
    PngError err_{};
    png_structp png_ = nullptr;
    png_infop pinfo_ = nullptr;
    int width_ = 0;
    bool deep_ = false, broken_ = false;
};

}  // namespace

bool readPng(const uint8_t *file, size_t size, Header &info, Picture *pic, std::string &error) {
    PngSource src{file, size, 0};
    PngError err{};
    Bytes pixels;
    Samples16 deep;
    if (!pngDecode(&src, &info, pic ? &pixels : nullptr, &deep, &err)) {
        error = std::string("PNG: ") + err.text;
        return false;
    }
    if (pic) {
        pic->pixels.swap(pixels);
        pic->deep.swap(deep);
        pictureShape(info, *pic);
    }
    return true;
}

bool pngRows(int fd, Header &info, Picture &pic, std::string &error) {
    // The source owns the descriptor only once it answers.
    const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) {
        error = std::string("cannot read: ") + strerror(errno);
        return false;
    }
    auto rows = std::make_shared<PngRows>(own);
    if (!rows->open(info, error)) return false;
    pictureShape(info, pic);
    pic.rows = rows;
    pic.deepRows = info.bits == 16;
    close(fd);
    return true;
}

std::unique_ptr<RowSink> pngSink(int fd, const Picture &shape, std::string &error) {
    auto sink = std::make_unique<PngRowSink>(fd);
    if (!sink->open(shape, error)) return nullptr;
    return sink;
}

bool writePng(int fd, const Picture &pic, std::string &error) {
    std::unique_ptr<RowSink> sink = pngSink(fd, pic, error);
    return sink && putPicture(*sink, pic, error);
}

}  // namespace fbconv
