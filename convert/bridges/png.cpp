// PNG bridge over libpng: reads grey, grey+alpha, RGB, RGBA and palette
// images of any bit depth (16-bit samples are kept whole beside their 8-bit
// rounding, transparency chunks become alpha, interlaced files are
// combined); writes RGB, or RGBA when the picture has alpha, with 16 bits
// a sample when the picture has them.  Samples are taken as stored: gamma and
// colour-space chunks are not applied.
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <png.h>

#include "convert.h"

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
    png_set_user_limits(png, uint32_t(kMaxSide), uint32_t(kMaxSide));
    png_read_info(png, pinfo);

    const png_uint_32 w = png_get_image_width(png, pinfo), h = png_get_image_height(png, pinfo);
    const int depth = png_get_bit_depth(png, pinfo), colour = png_get_color_type(png, pinfo);
    const bool trns = png_get_valid(png, pinfo, PNG_INFO_tRNS) != 0;
    if (uint64_t(w) * h > uint64_t(kMaxPixels)) png_error(png, "image too large");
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
    if (!pixels) {
        png_destroy_read_struct(&png, &pinfo, nullptr);
        return true;
    }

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

    uint8_t *rows;
    if (depth == 16) {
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

bool pngEncode(PngSink *sink, const Picture *pic, PngError *err) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, err, pngFail, pngQuiet);
    if (!png) {
        snprintf(err->text, sizeof err->text, "out of memory");
        return false;
    }
    png_infop pinfo = png_create_info_struct(png);
    if (!pinfo) {
        png_destroy_write_struct(&png, nullptr);
        snprintf(err->text, sizeof err->text, "out of memory");
        return false;
    }
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &pinfo);
        return false;
    }
    const bool alpha = pic->channels == 4;
    const bool deep = !pic->deep.empty();
    const size_t w = size_t(pic->width), h = size_t(pic->height);
    png_set_write_fn(png, sink, pngWriteBytes, pngFlush);
    png_set_IHDR(png, pinfo, png_uint_32(w), png_uint_32(h), deep ? 16 : 8,
                 alpha ? PNG_COLOR_TYPE_RGB_ALPHA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, pinfo);
    if (!alpha) png_set_filler(png, 0, PNG_FILLER_AFTER);  // drops sample 3 of each pixel
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    if (deep) png_set_swap(png);
#endif
    for (size_t y = 0; y < h; ++y) {
        const void *row = deep ? static_cast<const void *>(pic->deep.data() + (h - 1 - y) * w * 4)
                               : static_cast<const void *>(pic->pixels.data() + (h - 1 - y) * w * 4);
        png_write_row(png, static_cast<png_bytep>(const_cast<void *>(row)));
    }
    png_write_end(png, pinfo);
    png_destroy_write_struct(&png, &pinfo);
    return true;
}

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
        pic->width = info.width;
        pic->height = info.height;
        pic->channels = (info.channels == 2 || info.channels == 4) ? 4 : 3;
        pic->alpha = pic->channels == 4 ? Alpha::Straight : Alpha::None;
        pic->bits = info.bits;
        pic->type = 0;
        pic->format = "png";
    }
    return true;
}

bool writePng(int fd, const Picture &pic, std::string &error) {
    PngSink sink{fd, {}, {}};
    PngError err{};
    if (!pngEncode(&sink, &pic, &err)) {
        error = sink.error.empty() ? std::string("PNG: ") + err.text : sink.error;
        return false;
    }
    return writeAll(fd, sink.pending.data(), sink.pending.size(), error);
}

}  // namespace fbconv
