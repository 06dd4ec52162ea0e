// The bridges' rows: each source gives the rows its whole reader gives,
// top row first, for every kind of file it streams (and declines the ones
// it must leave to the whole reader); each sink writes the file its whole
// writer writes; a sparse OpenEXR (one pixel of data in a large display
// window) goes through in bands in a few megabytes.
#include <gtest/gtest.h>

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <png.h>
#include <string>
#include <thread>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>
#include <vector>

#include <Imath/half.h>
#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfMultiPartOutputFile.h>
#include <OpenEXR/ImfOutputPart.h>
#include <OpenEXR/ImfPartType.h>
#include <OpenEXR/ImfOutputFile.h>
#include <OpenEXR/ImfTileDescriptionAttribute.h>
#include <OpenEXR/ImfTiledOutputFile.h>

#include "convert.h"
#include "exr.h"
#include "testutil.h"

// peakOf copies this list for the processes it starts; POSIX leaves its declaration to the
// program.
extern char **environ;

namespace {

using fbconv::Alpha;
using fbconv::Kind;
using fbtest::TempDir;

// A picture's samples top row first, 8-bit ones widened to 16 bits.
struct Rows {
    // samples holds width * height * 4 values whatever channels says, because both readers fill
    // four cells a pixel.
    int width = 0, height = 0, channels = 0, bits = 0;
    // Which buffer the samples came from. It is compared as well, so 8-bit values widened to 16
    // bits cannot pass for a deep picture.
    bool deep = false;
    Alpha alpha = Alpha::None;
    std::vector<uint16_t> samples;
};

// The shape checks only record a mismatch, so one run lists all that differ. The samples are then
// compared one by one, but reported as a count and the first position, which keeps a wholly wrong
// picture from flooding the log.
void expectSame(const Rows &a, const Rows &b) {
    EXPECT_EQ(a.width, b.width);
    EXPECT_EQ(a.height, b.height);
    EXPECT_EQ(a.channels, b.channels);
    EXPECT_EQ(a.bits, b.bits);
    EXPECT_EQ(a.deep, b.deep);
    EXPECT_EQ(int(a.alpha), int(b.alpha));
    // This has to stop the function: the loop below indexes b by the length of a.
    ASSERT_EQ(a.samples.size(), b.samples.size());
    size_t differ = 0, first = 0;
    for (size_t i = 0; i < a.samples.size(); ++i)
        if (a.samples[i] != b.samples[i] && differ++ == 0) first = i;
    EXPECT_EQ(differ, 0u) << "first at sample " << first << ": " << a.samples[first] << " vs " << b.samples[first];
}

// What loadPicture (the whole reader) gives.
Rows whole(const std::string &path, Alpha alphaIn = Alpha::None) {
    // Two things are brought to the form banded gives: the row order, and the sample width, which
    // is 16 bits in Rows even for 8-bit pictures.
    fbconv::Picture pic;
    std::string error;
    Rows r;
    // A function that returns a value can't use ASSERT, so a failed load is recorded here and an
    // empty picture goes on to fail the comparison.
    EXPECT_TRUE(fbconv::loadPicture(path, false, pic, error, alphaIn)) << error;
    r.width = pic.width;
    r.height = pic.height;
    r.channels = pic.channels;
    r.bits = pic.bits;
    r.alpha = pic.alpha;
    r.deep = !pic.deep.empty();
    const size_t row = size_t(pic.width) * 4;
    // A Picture keeps its bottom row first. Walking down from height - 1 puts the top row first:
    // for 23 rows, stored row 22 comes out first and row 0 last.
    for (int y = pic.height - 1; y >= 0; --y)
        for (size_t i = 0; i < row; ++i)
            r.samples.push_back(r.deep ? pic.deep[size_t(y) * row + i] : pic.pixels[size_t(y) * row + i]);
    return r;
}

// What bridgeRows gives, rows asked for `perCall` at a time; `declined`
// when it leaves the file to the whole reader.
Rows banded(const std::string &path, Kind kind, Alpha alphaIn = Alpha::None, bool *declined = nullptr,
            int perCall = 1) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    fbconv::Header info;
    fbconv::Picture pic;
    std::string error;
    Rows r;
    // There are three outcomes: rows, a fault with its text in error, or a plain decline, which is
    // false with error left empty. Only the last one sets declined.
    const bool ok = fbconv::bridgeRows(fd, kind, info, pic, error, alphaIn);
    if (declined) *declined = !ok && error.empty();
    if (!ok) {
        // The descriptor stays the caller's, unread.
        EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 0);
        // Closed on this path alone. After a success there is no close in the tests, which use the
        // descriptor only through pic.rows from then on.
        close(fd);
        if (!declined) ADD_FAILURE() << "declined: " << error;
        return r;
    }
    EXPECT_NE(fcntl(fd, F_GETFD), 0) << "the source took the descriptor over";
    EXPECT_TRUE(pic.rows);
    EXPECT_EQ(pic.width, info.width);
    EXPECT_EQ(pic.height, info.height);
    r.width = pic.width;
    r.height = pic.height;
    r.channels = pic.channels;
    r.bits = pic.bits;
    r.alpha = pic.alpha;
    // The depth comes from deepRows rather than from pic.deep, which whole looks at, since no
    // pixels are held when rows are streamed.
    r.deep = pic.deepRows;
    const size_t row = size_t(pic.width) * 4;
    std::vector<uint8_t> b8(row * size_t(perCall));
    std::vector<uint16_t> b16(row * size_t(perCall));
    for (int y = 0; y < pic.height; y += perCall) {
        // The last call asks for what is left: 300 rows at 7 a call make 42 full calls and one of
        // 6. The count returned must equal the count asked for.
        const int n = std::min(perCall, pic.height - y);
        EXPECT_EQ(pic.rows->nextRows(r.deep ? nullptr : b8.data(), r.deep ? b16.data() : nullptr, n, row), n)
            << pic.rows->error;
        for (size_t i = 0; i < row * size_t(n); ++i) r.samples.push_back(r.deep ? b16[i] : b8[i]);
    }
    // The end must be reported too: a further call has to return false rather than repeat a row or
    // read on.
    EXPECT_FALSE(pic.rows->next(b8.data(), b16.data())) << "a row past the last";
    // As loading takes a file written the other way.
    if (r.channels == 4 && alphaIn != Alpha::None) r.alpha = alphaIn;
    return r;
}

// ---- PNG ----

struct PngCase {
    const char *name;
    int colour, depth;
    // trns adds a tRNS chunk: a list of alphas for a palette, one keyed colour for the other
    // kinds. The default size is odd on purpose of no whole byte: 37 pixels at 1 bit fill four
    // bytes and five bits of a fifth.
    bool trns, interlaced;
    int width = 37, height = 23;
};

// The picture is a fixed function of the case, so a failure repeats exactly. It returns void
// because ASSERT needs that; a caller goes on after a failure here and then fails at opening or
// reading the file.
void writePng(const std::string &path, const PngCase &c) {
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // With no error handler given, libpng reports a fault by jumping back to this point with a
    // value other than 0, which turns it into a test failure.
    ASSERT_EQ(setjmp(png_jmpbuf(png)), 0);
    png_init_io(png, f);
    png_set_IHDR(png, info, png_uint_32(c.width), png_uint_32(c.height), c.depth, c.colour,
                 c.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    // The number of values a sample can take, 16 at 4 bits. It is also the palette's length, so an
    // index reduced modulo levels always has its entry.
    const int levels = c.depth == 16 ? 65536 : 1 << c.depth;
    if (c.colour == PNG_COLOR_TYPE_PALETTE) {
        std::vector<png_color> plte(static_cast<size_t>(levels));
        // The casts wrap at 256, and each channel follows its own curve, so swapped channels show
        // up: entry 5 is 265 - 256 = 9, then 170, then 25.
        for (int i = 0; i < levels; ++i) plte[size_t(i)] = {uint8_t(i * 53), uint8_t(255 - i * 17), uint8_t(i * i)};
        png_set_PLTE(png, info, plte.data(), levels);
        if (c.trns) {
            // At most five entries, with alphas 0, 60, 120, 180 and 240. PNG takes palette entries
            // past the end of tRNS as opaque, so larger palettes cover the short list too.
            std::vector<png_byte> alpha(size_t(std::min(levels, 5)));
            for (size_t i = 0; i < alpha.size(); ++i) alpha[i] = png_byte(i * 60);
            png_set_tRNS(png, info, alpha.data(), int(alpha.size()), nullptr);
        }
    } else if (c.trns) {
        // The key uses the same 3, 7 and 11 as the runs written into the image below, reduced by
        // the same levels, so those pixels match it exactly. Grey shares the value of red because
        // a grey image has only channel 0.
        png_color_16 key{};
        key.gray = key.red = uint16_t(3 % levels);
        key.green = uint16_t(7 % levels);
        key.blue = uint16_t(11 % levels);
        png_set_tRNS(png, info, nullptr, 0, &key);
    }
    png_write_info(png, info);
    // The image below holds one sample a byte even at 1, 2 or 4 bits, so libpng has to pack them
    // as it writes.
    if (c.depth < 8) png_set_packing(png);
    const int channels = c.colour == PNG_COLOR_TYPE_GRAY || c.colour == PNG_COLOR_TYPE_PALETTE ? 1
                         : c.colour == PNG_COLOR_TYPE_GRAY_ALPHA                            ? 2
                         : c.colour == PNG_COLOR_TYPE_RGB                                   ? 3
                                                                                            : 4;
    const size_t bytes = c.depth == 16 ? 2 : 1;
    std::vector<png_byte> image(size_t(c.width) * size_t(c.height) * size_t(channels) * bytes);
    std::vector<png_bytep> rows(size_t(c.height));
    for (int y = 0; y < c.height; ++y) {
        png_bytep row = image.data() + size_t(y) * size_t(c.width) * size_t(channels) * bytes;
        // These pointers reach into image, which must not be resized after this.
        rows[size_t(y)] = row;
        for (int x = 0; x < c.width; ++x)
            for (int k = 0; k < channels; ++k) {
                // Runs of the keyed colour now and then, for tRNS to hit.
                uint32_t v = (x % 9 == 0) ? uint32_t(k == 1 ? 7 : k == 2 ? 11 : 3)
                                          : (uint32_t(x) * 2654435761u + uint32_t(y) * 40503u + uint32_t(k) * 977u) >> 7;
                // This brings keyed and scattered values alike into the range of the depth. At 1
                // bit the keyed 3 becomes 1.
                v %= uint32_t(levels);
                png_bytep q = row + (size_t(x) * size_t(channels) + size_t(k)) * bytes;
                // PNG stores 16-bit samples high byte first: 0x1234 goes in as 0x12, 0x34.
                if (bytes == 2) {
                    q[0] = png_byte(v >> 8);
                    q[1] = png_byte(v);
                } else {
                    q[0] = png_byte(v);
                }
            }
    }
    // Handing over all the row pointers at once lets libpng make the seven passes of an interlaced
    // file itself, so one call serves both layouts.
    png_write_image(png, rows.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    fclose(f);
}

// Each colour type and depth is written once and read both ways; the whole reader's result is the
// standard. Interlaced files must be declined, since their top row is complete only after later
// passes.
TEST(BridgeRows, PngRowsAreTheWholeReadersRows) {
    TempDir dir;
    const PngCase cases[] = {
        {"grey1", PNG_COLOR_TYPE_GRAY, 1, false, false},
        {"grey2", PNG_COLOR_TYPE_GRAY, 2, false, false},
        {"grey4", PNG_COLOR_TYPE_GRAY, 4, false, false},
        {"grey8", PNG_COLOR_TYPE_GRAY, 8, false, false},
        {"grey16", PNG_COLOR_TYPE_GRAY, 16, false, false},
        {"grey8-trns", PNG_COLOR_TYPE_GRAY, 8, true, false},
        {"grey16-trns", PNG_COLOR_TYPE_GRAY, 16, true, false},
        {"greya8", PNG_COLOR_TYPE_GRAY_ALPHA, 8, false, false},
        {"greya16", PNG_COLOR_TYPE_GRAY_ALPHA, 16, false, false},
        {"rgb8", PNG_COLOR_TYPE_RGB, 8, false, false},
        {"rgb16", PNG_COLOR_TYPE_RGB, 16, false, false},
        {"rgb8-trns", PNG_COLOR_TYPE_RGB, 8, true, false},
        {"rgba8", PNG_COLOR_TYPE_RGB_ALPHA, 8, false, false},
        {"rgba16", PNG_COLOR_TYPE_RGB_ALPHA, 16, false, false},
        {"palette1", PNG_COLOR_TYPE_PALETTE, 1, false, false},
        {"palette4-trns", PNG_COLOR_TYPE_PALETTE, 4, true, false},
        {"palette8-trns", PNG_COLOR_TYPE_PALETTE, 8, true, false},
        // Wider than the reader's window of the file, and over many of them.
        {"rgba16-large", PNG_COLOR_TYPE_RGB_ALPHA, 16, false, false, 700, 300},
    };
    for (const PngCase &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(std::string(c.name) + ".png");
        writePng(path, c);
        // The large case asks for 7 rows a call, which doesn't divide its 300, so calls of several
        // rows and a short last one are covered as well.
        expectSame(banded(path, Kind::Png, Alpha::None, nullptr, c.height > 100 ? 7 : 1), whole(path));
    }
    // An interlaced file is left to the whole reader.
    for (const PngCase &c : {PngCase{"adam7", PNG_COLOR_TYPE_RGB_ALPHA, 8, false, true},
                             PngCase{"adam7-grey", PNG_COLOR_TYPE_GRAY, 4, false, true}}) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(std::string(c.name) + ".png");
        writePng(path, c);
        bool declined = false;
        // Passing declined makes a refusal an answer instead of a test failure; the returned Rows
        // is empty and not needed.
        banded(path, Kind::Png, Alpha::None, &declined);
        EXPECT_TRUE(declined);
    }
}

// The header of both cut files is whole, so opening succeeds and the fault has to come out while
// rows are read. A caller may therefore have taken good rows before it learns of the damage.
TEST(BridgeRows, DamagedPngFailsInItsRows) {
    TempDir dir;
    const std::string good = dir.file("good.png");
    writePng(good, {"rgb", PNG_COLOR_TYPE_RGB, 8, false, false, 200, 150});
    fbtest::Bytes b = fbtest::readFile(good);
    struct Cut {
        const char *name;
        size_t keep;
    };
    // A PNG ends in a 12-byte IEND chunk, so taking 6 bytes off leaves all the image data and half
    // of that chunk. That must count as damage even though no pixel is lost.
    for (const Cut &cut : {Cut{"in-data", b.size() / 2}, Cut{"before-end", b.size() - 6}}) {
        SCOPED_TRACE(cut.name);
        const std::string path = dir.file(std::string(cut.name) + ".png");
        fbtest::writeFile(path, fbtest::Bytes(b.begin(), b.begin() + long(cut.keep)));
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        fbconv::Header info;
        fbconv::Picture pic;
        std::string error;
        ASSERT_TRUE(fbconv::bridgeRows(fd, Kind::Png, info, pic, error)) << error;
        std::vector<uint8_t> row(size_t(pic.width) * 4);
        // The loop ends at the first refusal or after the last row, and either is accepted. What
        // counts is that error is set by then, so a fault behind the pixels can't pass unseen.
        int y = 0;
        while (y < pic.height && pic.rows->next(row.data(), nullptr)) ++y;
        EXPECT_FALSE(pic.rows->error.empty());
        // rfind with position 0 looks at the start alone, so this asks for the prefix without
        // pinning libpng's own wording.
        EXPECT_EQ(pic.rows->error.rfind("PNG: ", 0), 0u) << pic.rows->error;
        // The whole reader refuses it too.
        fbconv::Picture all;
        EXPECT_FALSE(fbconv::loadPicture(path, false, all, error));
    }
}

// ---- netpbm ----

TEST(BridgeRows, NetpbmRowsAreTheWholeReadersRows) {
    TempDir dir;
    const int w = 29, h = 17;
    struct Case {
        const char *name;
        // The digit after the P of the file's magic: 2 and 3 hold samples as text, 5 and 6 as
        // bytes, and 7 has a header of named fields.
        char magic;
        int depth, maxval;
    };
    // Maxvals such as 300, 1000 and 4095 fill neither 8 nor 16 bits, so a sample's value can't
    // simply be taken as it stands. Above 255 the raw forms use two bytes a sample.
    const Case cases[] = {
        {"p2", '2', 1, 255}, {"p2-odd", '2', 1, 1000}, {"p3", '3', 3, 255}, {"p3-15", '3', 3, 15},
        {"p5", '5', 1, 255}, {"p5-16", '5', 1, 65535}, {"p5-odd", '5', 1, 300}, {"p6", '6', 3, 255},
        {"p6-16", '6', 3, 65535}, {"p6-odd", '6', 3, 100}, {"p7-1", '7', 1, 255}, {"p7-2", '7', 2, 65535},
        {"p7-3", '7', 3, 4095}, {"p7-4", '7', 4, 255}, {"p7-4-16", '7', 4, 65535},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string head;
        if (c.magic == '7')
            head = "P7\n# a comment\nWIDTH " + std::to_string(w) + "\nHEIGHT " + std::to_string(h) + "\nDEPTH " +
                   std::to_string(c.depth) + "\nMAXVAL " + std::to_string(c.maxval) + "\nENDHDR\n";
        else
            head = std::string("P") + c.magic + "\n# made\n" + std::to_string(w) + " " + std::to_string(h) + "\n" +
                   std::to_string(c.maxval) + "\n";
        fbtest::Bytes file(head.begin(), head.end());
        const bool plain = c.magic == '2' || c.magic == '3';
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x)
                for (int k = 0; k < c.depth; ++k) {
                    // The modulus is maxval + 1, so samples run from 0 up to and including maxval.
                    const uint32_t v = ((uint32_t(x) * 2654435761u + uint32_t(y) * 977u + uint32_t(k) * 131u) >> 9) %
                                       uint32_t(c.maxval + 1);
                    if (plain) {
                        // The separators vary: a line ends after every fifth pixel column and a
                        // space follows the other samples, so line breaks in the text don't fall
                        // where the picture's rows end.
                        const std::string t = std::to_string(v) + (x % 5 == 4 ? "\n" : " ");
                        file.insert(file.end(), t.begin(), t.end());
                        // One comment a row in the middle of the samples. It comes after a
                        // separator, so the mark starts a token of its own; with three channels it
                        // splits a pixel between its first and second sample.
                        if (x == 7 && k == 0) {
                            const std::string note = "# inside\n";
                            file.insert(file.end(), note.begin(), note.end());
                        }
                    } else if (c.maxval > 255) {
                        // Raw samples of two bytes go high byte first: 300 is written as 0x01,
                        // 0x2c.
                        file.push_back(uint8_t(v >> 8));
                        file.push_back(uint8_t(v));
                    } else {
                        file.push_back(uint8_t(v));
                    }
                }
        }
        const std::string path = dir.file(std::string(c.name) + ".pnm");
        fbtest::writeFile(path, file);
        expectSame(banded(path, Kind::Pam), whole(path));
    }
}

// A damaged file must give the same message whichever way it is read. The two ways may differ only
// in when it comes: at opening, or after some rows.
TEST(BridgeRows, NetpbmFaultsAreTheWholeReaders) {
    TempDir dir;
    struct Case {
        const char *name, *text;
        bool before;  // refused before any row
        const char *error;
    };
    // A raw file's length can be checked against its header: 4 x 4 needs 16 bytes and only 10
    // follow. Text has to be parsed to find a fault, so the bad sample 11 comes up only after the
    // good row 1 2 3.
    const Case cases[] = {
        {"short-raw", "P5\n4 4\n255\n0123456789", true, "netpbm file ends early"},
        {"bad-sample", "P2\n3 2\n10\n1 2 3\n4 11 5\n", false, "netpbm sample 11 exceeds maxval 10"},
        {"short-plain", "P2\n3 2\n10\n1 2 3\n4", false, "netpbm file ends early or holds a bad sample"},
        {"too-wide", "P5\n70000 1\n255\n", true, "netpbm header is damaged or too large"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(std::string(c.name) + ".pgm");
        fbtest::writeFile(path, fbtest::Bytes(c.text, c.text + strlen(c.text)));
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        fbconv::Header info;
        fbconv::Picture pic;
        std::string error;
        const bool ok = fbconv::bridgeRows(fd, Kind::Pam, info, pic, error);
        EXPECT_EQ(ok, !c.before);
        if (ok) {
            std::vector<uint8_t> row(size_t(pic.width) * 4);
            // This runs until next returns false; the rows themselves don't matter, only the
            // reason left behind in error.
            while (pic.rows->next(row.data(), nullptr)) {
            }
            error = pic.rows->error;
        } else {
            // A refusal leaves the descriptor with the caller.
            close(fd);
        }
        EXPECT_EQ(error, c.error);
        fbconv::Picture all;
        std::string why;
        EXPECT_FALSE(fbconv::loadPicture(path, false, all, why));
        EXPECT_EQ(why, c.error);
    }
}

// ---- JPEG ----

// A JPEG of a smooth picture with noise, TurboJPEG's own coding.
fbtest::Bytes makeJpeg(int w, int h, int pixelFormat, int sampling, int flags) {
    // Bytes a pixel: 1 for grey, 3 for RGB, 4 for CMYK.
    const int cell = tjPixelSize[pixelFormat];
    std::vector<uint8_t> px(size_t(w) * size_t(h) * size_t(cell));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int k = 0; k < cell; ++k)
                px[(size_t(y) * size_t(w) + size_t(x)) * size_t(cell) + size_t(k)] =
                    uint8_t(x * 3 + y * (k + 1) + ((x * 7919 + y * 104729 + k) % 23));
    tjhandle tj = tjInitCompress();
    unsigned char *out = nullptr;
    unsigned long size = 0;
    // With out null, TurboJPEG allocates the result itself, which is why tjFree and not free
    // releases it. The 0 after the width means rows lie packed with no padding.
    EXPECT_EQ(tjCompress2(tj, px.data(), w, 0, h, pixelFormat, &out, &size, sampling, 88, flags), 0)
        << tjGetErrorStr2(tj);
    // Copied out before the library's buffer is freed.
    fbtest::Bytes b(out, out + size);
    tjFree(out);
    tjDestroy(tj);
    return b;
}

// `jpeg` with an EXIF block holding `orientation` after its start marker.
fbtest::Bytes withOrientation(fbtest::Bytes jpeg, int orientation) {
    const uint8_t exif[] = {0xff, 0xe1, 0, 34, 'E', 'x', 'i', 'f', 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1,
                            0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, uint8_t(orientation), 0, 0, 0, 0, 0, 0};
    // The block goes in right after the two-byte start marker, ahead of whatever TurboJPEG wrote
    // there. jpeg is passed by value, so the caller's bytes stay as they were.
    jpeg.insert(jpeg.begin() + 2, exif, exif + sizeof exif);
    return jpeg;
}

TEST(BridgeRows, JpegRowsAreTheWholeReadersRows) {
    TempDir dir;
    struct Case {
        const char *name;
        fbtest::Bytes file;
    };
    // 61 x 37 is no multiple of a coding block, so the right and bottom blocks are partly filled:
    // 61 is seven blocks of 8 and 5 pixels. Orientation 2 swaps left and right only; the row order
    // holds, so those files can still be streamed.
    const Case cases[] = {
        {"420", makeJpeg(61, 37, TJPF_RGB, TJSAMP_420, 0)},
        {"422", makeJpeg(61, 37, TJPF_RGB, TJSAMP_422, 0)},
        {"444", makeJpeg(61, 37, TJPF_RGB, TJSAMP_444, 0)},
        {"440", makeJpeg(61, 37, TJPF_RGB, TJSAMP_440, 0)},
        {"411", makeJpeg(61, 37, TJPF_RGB, TJSAMP_411, 0)},
        {"grey", makeJpeg(61, 37, TJPF_GRAY, TJSAMP_GRAY, 0)},
        {"cmyk", makeJpeg(61, 37, TJPF_CMYK, TJSAMP_444, 0)},
        {"progressive", makeJpeg(61, 37, TJPF_RGB, TJSAMP_420, TJFLAG_PROGRESSIVE)},
        {"large", makeJpeg(900, 700, TJPF_RGB, TJSAMP_420, 0)},
        {"mirrored", withOrientation(makeJpeg(61, 37, TJPF_RGB, TJSAMP_420, 0), 2)},
        {"mirrored-grey", withOrientation(makeJpeg(61, 37, TJPF_GRAY, TJSAMP_GRAY, 0), 2)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(std::string(c.name) + ".jpg");
        fbtest::writeFile(path, c.file);
        expectSame(banded(path, Kind::Jpeg), whole(path));
    }
    // Upside down or turned: the first row out is not the first decoded.
    for (int orientation : {3, 4, 5, 6, 7, 8}) {
        SCOPED_TRACE(orientation);
        const std::string path = dir.file("turned.jpg");
        fbtest::writeFile(path, withOrientation(makeJpeg(61, 37, TJPF_RGB, TJSAMP_420, 0), orientation));
        bool declined = false;
        // A decline is required here rather than a fault: banded sets declined only when error
        // stays empty.
        banded(path, Kind::Jpeg, Alpha::None, &declined);
        EXPECT_TRUE(declined);
    }
    // Cut short: refused before any row, as the whole reader refuses it.
    const fbtest::Bytes full = makeJpeg(400, 300, TJPF_RGB, TJSAMP_420, 0);
    const std::string cut = dir.file("cut.jpg");
    fbtest::writeFile(cut, fbtest::Bytes(full.begin(), full.begin() + long(full.size() / 2)));
    const int fd = open(cut.c_str(), O_RDONLY | O_CLOEXEC);
    fbconv::Header info;
    fbconv::Picture pic;
    std::string error, why;
    EXPECT_FALSE(fbconv::bridgeRows(fd, Kind::Jpeg, info, pic, error));
    close(fd);
    EXPECT_FALSE(fbconv::loadPicture(cut, false, pic, why));
    // Both must refuse with the same words, so a user sees no difference between the two ways.
    EXPECT_EQ(error, why);
}

// ---- OpenEXR ----

struct Box {
    // Both corners are inside the box, as in OpenEXR's windows: {0, 0, 40, 30} is 41 x 31 pixels.
    int x0, y0, x1, y1;
};

// display is the picture's frame and data the part the file has samples for; either may reach past
// the other. channels holds one letter for each channel.
struct ExrCase {
    const char *name;
    Box display, data;
    Imf::PixelType type = Imf::HALF;
    const char *channels = "RGBA";
    Imf::Compression compression = Imf::PIZ_COMPRESSION;
    int tileW = 0, tileH = 0;  // 0: scanlines
};

// The value depends on absolute coordinates, not on a position in the data window. A reader that
// places the window wrongly therefore gets different samples.
float sampleAt(int x, int y, int k) {
    if (k == 3) {  // alpha: clear, opaque and between
        // A remainder takes the sign of its left side, so v can be negative in windows that start
        // below 0: (-5, -7) gives -56 % 11 = -1 and an alpha near -0.09.
        const int v = (x * 7 + y * 3) % 11;
        return v == 0 ? 0.0f : v == 1 ? 1.0f : float(v) / 11.0f;
    }
    // For coordinates from 0 up this runs from -0.05 to 96 / 80 - 0.05 = 1.15, so clamping at both
    // ends is exercised.
    return float((x * 13 + y * 29 + k * 41) % 97) / 80.0f - 0.05f;  // a little below 0 and above 1 too
}

// Each channel gets a plane of its own, just the size of the data window, and the frame buffer
// only points into the planes. The same planes then serve a scanline or a tiled file.
void writeExr(const std::string &path, const ExrCase &c) {
    const Imath::Box2i display({c.display.x0, c.display.y0}, {c.display.x1, c.display.y1});
    const Imath::Box2i data({c.data.x0, c.data.y0}, {c.data.x1, c.data.y1});
    Imf::Header header(display, data, 1.0f, Imath::V2f(0, 0), 1.0f, Imf::INCREASING_Y, c.compression);
    // The + 1 is there because both corners belong to the window.
    const size_t w = size_t(c.data.x1 - c.data.x0 + 1), h = size_t(c.data.y1 - c.data.y0 + 1);
    const size_t n = strlen(c.channels), sample = c.type == Imf::HALF ? 2 : 4;
    // The slices keep raw pointers into these, so the planes must live until the pixels are
    // written. All of them are allocated here at once and none moves later.
    std::vector<std::vector<char>> planes(n, std::vector<char>(w * h * sample));
    Imf::FrameBuffer fb;
    for (size_t k = 0; k < n; ++k) {
        const std::string name(1, c.channels[k]);
        header.channels().insert(name, Imf::Channel(c.type));
        // R and Y both take pattern 0.
        const int which = c.channels[k] == 'A' ? 3 : c.channels[k] == 'G' ? 1 : c.channels[k] == 'B' ? 2 : 0;
        for (size_t y = 0; y < h; ++y)
            for (size_t x = 0; x < w; ++x) {
                const float v = sampleAt(c.data.x0 + int(x), c.data.y0 + int(y), which);
                char *at = planes[k].data() + (y * w + x) * sample;
                if (c.type == Imf::HALF) {
                    const half hv(v);
                    memcpy(at, &hv, 2);
                } else {
                    // UINT channels come this way too and store the float's bits as an integer:
                    // 1.0f becomes 0x3f800000. Those samples are thus mostly huge numbers.
                    memcpy(at, &v, 4);
                }
            }
        // OpenEXR finds a sample from its absolute x and y, so the base is moved back by the
        // window's corner. For data from (5, 3) and 26 wide it lies 5 + 3 * 26 = 83 samples before
        // the plane.
        char *origin = planes[k].data() - (ptrdiff_t(c.data.x0) + ptrdiff_t(c.data.y0) * ptrdiff_t(w)) * ptrdiff_t(sample);
        fb.insert(name, Imf::Slice(c.type, origin, sample, sample * w));
    }
    if (c.tileW) {
        header.setTileDescription(Imf::TileDescription(unsigned(c.tileW), unsigned(c.tileH), Imf::ONE_LEVEL));
        Imf::TiledOutputFile out(path.c_str(), header);
        out.setFrameBuffer(fb);
        // Tile indexes are inclusive at both ends, hence the - 1.
        out.writeTiles(0, out.numXTiles() - 1, 0, out.numYTiles() - 1);
    } else {
        Imf::OutputFile out(path.c_str(), header);
        out.setFrameBuffer(fb);
        out.writePixels(int(h));
    }
}

TEST(BridgeRows, ExrRowsAreTheWholeReadersRows) {
    TempDir dir;
    // The windows cover the ways data can lie against the frame: equal, inside, around it, over
    // one corner, wholly apart, and with negative corners. Compressions differ in how many lines a
    // chunk holds, which changes how the rows are grouped.
    const ExrCase cases[] = {
        {"same", {0, 0, 40, 30}, {0, 0, 40, 30}},
        {"inside", {0, 0, 40, 30}, {5, 3, 30, 20}, Imf::FLOAT, "RGB", Imf::ZIP_COMPRESSION},
        {"larger", {0, 0, 39, 29}, {-5, -7, 45, 38}, Imf::HALF, "RGBA", Imf::RLE_COMPRESSION},
        {"offset", {0, 0, 39, 29}, {20, 15, 60, 50}, Imf::HALF, "RGBA", Imf::NO_COMPRESSION},
        {"apart", {0, 0, 19, 9}, {100, 100, 110, 104}, Imf::HALF, "RGB", Imf::ZIPS_COMPRESSION},
        {"negative", {-10, -20, 30, 10}, {-15, -18, 25, 5}, Imf::FLOAT, "RGBA", Imf::PXR24_COMPRESSION},
        {"grey", {0, 0, 40, 30}, {0, 2, 40, 30}, Imf::HALF, "Y", Imf::B44_COMPRESSION},
        {"uint", {0, 0, 20, 20}, {0, 0, 20, 20}, Imf::UINT, "RGB", Imf::ZIP_COMPRESSION},
        {"dwab", {0, 0, 90, 600}, {0, 0, 90, 600}, Imf::HALF, "RGBA", Imf::DWAB_COMPRESSION},
        // One line a chunk: many bands.
        {"tall", {0, 0, 50, 900}, {0, 3, 50, 895}, Imf::HALF, "RGBA", Imf::NO_COMPRESSION},
        {"tiled", {0, 0, 40, 30}, {2, 1, 37, 28}, Imf::HALF, "RGBA", Imf::ZIP_COMPRESSION, 8, 8},
        {"tiled-tall", {0, 0, 40, 400}, {-3, -4, 40, 404}, Imf::FLOAT, "RGBA", Imf::PIZ_COMPRESSION, 16, 4},
        {"tiled-grey", {0, 0, 40, 30}, {0, 0, 40, 30}, Imf::FLOAT, "Y", Imf::RLE_COMPRESSION, 16, 16},
    };
    struct Options {
        const char *name;
        bool deep, linear;
        double exposure;
        Alpha alphaIn;
    };
    const Options options[] = {
        {"8-bit", false, false, 0, Alpha::None},
        {"16-bit", true, false, 0, Alpha::None},
        {"linear", true, true, 0, Alpha::None},
        {"exposure", false, false, -1.5, Alpha::None},
        {"straight", true, false, 0, Alpha::Straight},
    };
    for (const ExrCase &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(std::string(c.name) + ".exr");
        writeExr(path, c);
        for (const Options &o : options) {
            SCOPED_TRACE(o.name);
            // The readers take no such options as arguments, so they are set through this object
            // first. It has to outlive both calls below, or the two sides would be compared under
            // different settings.
            fbconv::ThreadExrOptions exr;
            exr.options().deep = o.deep;
            exr.options().linear = o.linear;
            exr.options().exposure = o.exposure;
            expectSame(banded(path, Kind::Exr, o.alphaIn), whole(path, o.alphaIn));
        }
    }
}

// A file of two parts: depth alone, then colour in a window of its own.
void writeTwoParts(const std::string &path) {
    // The colour window is 47 x 34 and hangs over the top and right edges of the 48 x 36 frame, so
    // the part's own window has to be applied and not the other part's.
    const Imath::Box2i display({0, 0}, {47, 35}), data({4, -3}, {50, 30});
    Imf::Header depth(display, display), colour(display, data);
    depth.setName("depth");
    depth.setType(Imf::SCANLINEIMAGE);
    depth.channels().insert("Z", Imf::Channel(Imf::FLOAT));
    colour.setName("beauty");
    colour.setType(Imf::SCANLINEIMAGE);
    colour.compression() = Imf::ZIP_COMPRESSION;
    const size_t w = size_t(data.max.x - data.min.x + 1), h = size_t(data.max.y - data.min.y + 1);
    std::vector<std::vector<half>> planes(4, std::vector<half>(w * h));
    Imf::FrameBuffer fb;
    const char *names[4] = {"R", "G", "B", "A"};
    for (int k = 0; k < 4; ++k) {
        colour.channels().insert(names[k], Imf::Channel(Imf::HALF));
        for (size_t y = 0; y < h; ++y)
            for (size_t x = 0; x < w; ++x)
                planes[size_t(k)][y * w + x] = half(sampleAt(data.min.x + int(x), data.min.y + int(y), k));
        // The shift is counted in halves, as it is made before the cast to char. For a corner of
        // (4, -3) and a width of 47 it is -4 + 141, so the base lies 137 samples past the plane's
        // start.
        fb.insert(names[k], Imf::Slice(Imf::HALF,
                                       reinterpret_cast<char *>(planes[size_t(k)].data() - data.min.x -
                                                                ptrdiff_t(data.min.y) * ptrdiff_t(w)),
                                       sizeof(half), sizeof(half) * w));
    }
    // The depth part's data window is the frame itself, 48 x 36 from (0, 0), so its slice needs no
    // shifted base.
    std::vector<float> z(48 * 36, 0.5f);
    Imf::FrameBuffer zfb;
    zfb.insert("Z", Imf::Slice(Imf::FLOAT, reinterpret_cast<char *>(z.data()), 4, 4 * 48));
    // This order fixes the part numbers: 0 is depth and 1 is colour.
    Imf::Header headers[2] = {depth, colour};
    Imf::MultiPartOutputFile out(path.c_str(), headers, 2);
    Imf::OutputPart zpart(out, 0), cpart(out, 1);
    zpart.setFrameBuffer(zfb);
    zpart.writePixels(36);
    cpart.setFrameBuffer(fb);
    cpart.writePixels(int(h));
}

TEST(BridgeRows, ExrPartsComeInRowsAsWhole) {
    TempDir dir;
    const std::string path = dir.file("parts.exr");
    writeTwoParts(path);
    // 0 and 1 name the two parts as written; -1 names neither. Whatever each choice means to the
    // readers, both ways must give the same rows.
    for (int part : {-1, 0, 1}) {
        SCOPED_TRACE(part);
        fbconv::ThreadExrOptions exr;
        exr.options().part = part;
        exr.options().deep = part != 0;
        expectSame(banded(path, Kind::Exr), whole(path));
    }
}

TEST(BridgeRows, ExrFaultsAreTheWholeReaders) {
    TempDir dir;
    const std::string path = dir.file("good.exr");
    writeExr(path, {"good", {0, 0, 60, 40}, {0, 0, 60, 40}, Imf::HALF, "RGBA", Imf::ZIP_COMPRESSION});
    const fbtest::Bytes b = fbtest::readFile(path);
    // The first cut ends inside the header, the second takes the end of the pixel data. Both must
    // be refused before any row, unlike a cut PNG, which opens and fails later.
    for (size_t keep : {size_t(30), b.size() - 40}) {
        SCOPED_TRACE(keep);
        const std::string cut = dir.file("cut.exr");
        fbtest::writeFile(cut, fbtest::Bytes(b.begin(), b.begin() + long(keep)));
        const int fd = open(cut.c_str(), O_RDONLY | O_CLOEXEC);
        fbconv::Header info;
        fbconv::Picture pic, all;
        std::string error, why;
        EXPECT_FALSE(fbconv::bridgeRows(fd, Kind::Exr, info, pic, error));
        close(fd);
        EXPECT_FALSE(fbconv::loadPicture(cut, false, all, why));
        EXPECT_EQ(error, why);
    }
}

// ---- limits ----

// A grey 1-bit PNG of zeros: small whatever its size.
void writeFlatPng(const std::string &path, int w, int h) {
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_TRUE(f);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    ASSERT_EQ(setjmp(png_jmpbuf(png)), 0);
    // libpng refuses sides above its user limits; this raises them to 2^31 - 1, the largest a PNG
    // can state.
    png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
    png_init_io(png, f);
    png_set_IHDR(png, info, png_uint_32(w), png_uint_32(h), 1, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // One row of 1-bit pixels rounded up to whole bytes, 2050 for a width of 16400. The vector
    // starts as zeros and the same row is written h times.
    std::vector<png_byte> row(size_t(w + 7) / 8);
    for (int y = 0; y < h; ++y) png_write_row(png, row.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    fclose(f);
}

// Rows need no room for the whole picture: past the pixels the tools hold
// whole, within the sides that bound a band.
TEST(BridgeRows, PicturesPastWhatIsHeldWholeComeInRows) {
    TempDir dir;
    struct Case {
        const char *name;
        Kind kind;
        std::string path;
        bool rows;  // within the sides
    };
    // Two limits are told apart. big and frame have hundreds of millions of pixels but sides of
    // 16400 and 20000; wide and tall have 140000 and 300000 pixels but one very long side.
    const std::string big = dir.file("big.png"), wide = dir.file("wide.png"), frame = dir.file("frame.exr"),
                      tall = dir.file("tall.pgm");
    writeFlatPng(big, 16400, 16400);
    writeFlatPng(wide, 70000, 2);
    // Only 3 x 3 pixels have data, so the file stays small while its frame is 20000 x 20000.
    writeExr(frame, {"frame", {0, 0, 19999, 19999}, {10, 10, 12, 12}, Imf::HALF, "RGBA", Imf::ZIP_COMPRESSION});
    const std::string pgm = "P2\n1 300000\n1\n";
    fbtest::writeFile(tall, fbtest::Bytes(pgm.begin(), pgm.end()));
    for (const Case &c : {Case{"big", Kind::Png, big, true}, Case{"wide", Kind::Png, wide, false},
                          Case{"frame", Kind::Exr, frame, true}, Case{"tall", Kind::Pam, tall, false}}) {
        SCOPED_TRACE(c.name);
        fbconv::Picture all;
        std::string why, error;
        // The whole reader must refuse all four, which shows that the accepted ones really are
        // past what it holds.
        EXPECT_FALSE(fbconv::loadPicture(c.path, false, all, why));
        const int fd = open(c.path.c_str(), O_RDONLY | O_CLOEXEC);
        fbconv::Header info;
        fbconv::Picture pic;
        const bool ok = fbconv::bridgeRows(fd, c.kind, info, pic, error);
        EXPECT_EQ(ok, c.rows) << error;
        if (!ok) {
            close(fd);
            EXPECT_FALSE(error.empty());
            continue;
        }
        std::vector<uint8_t> row(size_t(pic.width) * 4);
        // Twenty rows are enough, and keep the test quick. For frame they take in the empty rows
        // above the data, rows 10 to 12 that hold it, and some below.
        for (int y = 0; y < 20; ++y) ASSERT_TRUE(pic.rows->next(row.data(), nullptr)) << pic.rows->error;
    }
}

// ---- sinks ----

// The bytes `fmt`'s sink makes of `pic` (whole, bottom row first), its
// rows put `perCall` at a time.
fbtest::Bytes sinkBytes(const TempDir &dir, const fbconv::OutputFormat &fmt, const fbconv::Picture &pic,
                        int perCall) {
    // The name is used again on each call, so the file is truncated at opening; otherwise the tail
    // of a longer earlier file would be left in the bytes compared.
    const std::string path = dir.file("sink.out");
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::string error;
    // The sink sees the picture's shape alone.
    fbconv::Picture shape;
    shape.width = pic.width;
    shape.height = pic.height;
    shape.channels = pic.channels;
    shape.bits = pic.bits;
    shape.alpha = pic.alpha;
    // No samples are copied into shape, so this flag alone says that 16-bit rows will follow.
    shape.deepRows = !pic.deep.empty();
    std::unique_ptr<fbconv::RowSink> sink = fbconv::bridgeSink(fd, fmt, shape, error);
    EXPECT_TRUE(sink) << error;
    if (!sink) return {};
    const bool deep = !pic.deep.empty();
    const size_t row = size_t(pic.width) * 4;
    std::vector<uint8_t> b8(row * size_t(perCall));
    std::vector<uint16_t> b16(row * size_t(perCall));
    for (int y = 0; y < pic.height; y += perCall) {
        const int n = std::min(perCall, pic.height - y);
        for (int i = 0; i < n; ++i) {
            // Turns the order round: rows go to the sink from the top, while pic stores the bottom
            // one first. With 131 rows, the call at y = 50 starts from stored row 80.
            const size_t at = size_t(pic.height - 1 - y - i) * row;
            if (deep)
                memcpy(b16.data() + size_t(i) * row, pic.deep.data() + at, row * 2);
            else
                memcpy(b8.data() + size_t(i) * row, pic.pixels.data() + at, row);
        }
        // Both buffers are passed whatever the depth, but only the one matching the picture's
        // depth was filled; the other still holds zeros.
        EXPECT_TRUE(sink->put(b8.data(), b16.data(), n, error)) << error;
    }
    EXPECT_TRUE(sink->finish(error)) << error;
    // The caller closes the descriptor, and only after finish, which may still have bytes to
    // write.
    close(fd);
    return fbtest::readFile(path);
}

fbtest::Bytes wholeBytes(const TempDir &dir, const fbconv::OutputFormat &fmt, const fbconv::Picture &pic) {
    const std::string path = dir.file(std::string("whole.") + fmt.name);
    std::string error;
    EXPECT_TRUE(fbconv::savePicture(path, fmt, false, pic, error)) << error;
    return fbtest::readFile(path);
}

// The whole writer's file is the standard, and it is compared byte for byte. How the rows are
// grouped into calls must leave no trace in the file.
TEST(BridgeRows, SinksWriteTheWholeWritersFiles) {
    TempDir dir;
    for (bool deep : {false, true})
        for (bool alpha : {false, true}) {
            SCOPED_TRACE(std::string(deep ? "16-bit" : "8-bit") + (alpha ? " with alpha" : " opaque"));
            fbconv::Picture pic;
            pic.width = 203;
            pic.height = 131;
            pic.channels = alpha ? 4 : 3;
            pic.bits = deep ? 16 : 8;
            pic.alpha = alpha ? Alpha::Straight : Alpha::None;
            const size_t n = size_t(pic.width) * size_t(pic.height) * 4;
            if (deep) pic.deep.resize(n);
            pic.pixels.resize(n);
            for (size_t i = 0; i < n; ++i) {
                // Multiplication comes before the shift and wraps at 32 bits, which scatters the
                // values without a random source.
                const uint32_t v = uint32_t(i) * 2654435761u >> 8;
                const bool a = i % 4 == 3;
                // Opaque pictures get 255 in every alpha cell. Otherwise, of each 18 pixels the
                // first two are clear, the tenth and eleventh opaque, and the rest have scattered
                // alphas, so the special cases of alpha 0 and 255 come up in runs.
                pic.pixels[i] = uint8_t(a && !alpha ? 255 : a && i % 36 < 8 ? (i % 72 < 36 ? 0 : 255) : v);
                if (deep) pic.deep[i] = uint16_t(a && !alpha ? 65535 : v * 7);
            }
            for (const char *name : {"png", "pam", "ppm", "pgm", "exr"}) {
                SCOPED_TRACE(name);
                const fbconv::OutputFormat &fmt = *fbconv::formatByName(name);
                // A copy for each format, because matchAlpha changes the picture in place and the
                // next format must start from the straight one again.
                fbconv::Picture kind = pic;
                fbconv::matchAlpha(kind, fmt);
                // Leaves a deep picture with its 16-bit samples alone, so neither way of writing
                // can fall back on the 8-bit ones.
                if (deep) kind.pixels.clear();
                const fbtest::Bytes want = wholeBytes(dir, fmt, kind);
                ASSERT_FALSE(want.empty());
                EXPECT_EQ(sinkBytes(dir, fmt, kind, 1), want);
                // 131 rows at 50 a call make two full calls and one of 31.
                EXPECT_EQ(sinkBytes(dir, fmt, kind, 50), want);
            }
        }
}

// A pipe can't seek, so the sink can't go back to fill in anything it has already sent. The bytes
// must still equal those of a file saved to disk.
TEST(BridgeRows, ExrSinkWritesTheSameFileIntoAPipe) {
    TempDir dir;
    fbconv::Picture pic;
    pic.width = 64;
    pic.height = 300;
    pic.channels = 4;
    pic.bits = 8;
    pic.alpha = Alpha::Premultiplied;
    pic.pixels.resize(size_t(pic.width) * size_t(pic.height) * 4);
    for (size_t i = 0; i < pic.pixels.size(); ++i) pic.pixels[i] = uint8_t(i % 4 == 3 ? 255 : i * 31);
    const fbtest::Bytes want = wholeBytes(dir, *fbconv::formatByName("exr"), pic);
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    std::string error;
    fbtest::Bytes got;
    {
        std::unique_ptr<fbconv::RowSink> sink = fbconv::bridgeSink(p[1], *fbconv::formatByName("exr"), pic, error);
        ASSERT_TRUE(sink) << error;
        const size_t row = size_t(pic.width) * 4;
        // Nobody reads the pipe yet, so a put that wrote more than the pipe can hold would block
        // here for good. Output of any size has to wait for finish.
        for (int y = pic.height - 1; y >= 0; --y)
            ASSERT_TRUE(sink->put(pic.pixels.data() + size_t(y) * row, nullptr, 1, error)) << error;
        // The pipe gets the file at the end, read as it comes.
        std::thread reader([&] {
            uint8_t buf[4096];
            // read returns 0 only when the write end is closed and the pipe is empty, which ends
            // the loop.
            for (ssize_t r; (r = read(p[0], buf, sizeof buf)) > 0;) got.insert(got.end(), buf, buf + r);
        });
        EXPECT_TRUE(sink->finish(error)) << error;
        // This must come before join: while the write end is open the reader waits for more and
        // would not end. got may be looked at only after join.
        close(p[1]);
        reader.join();
    }
    close(p[0]);
    EXPECT_EQ(got, want);
}

// ---- memory ----

// A sparse OpenEXR in bands through a sink, in a process of its own:
// FB_BAND_JOB="IN OUT FORMAT DEEP" makes this program do that and end.
int bandJob(const char *job) {
    // Each return value from 2 to 7 marks the step that failed, and reaches the parent as the exit
    // status. %s stops at white space, so neither path may contain any; the widths leave a byte
    // for the closing null.
    char in[4096], out[4096], format[16];
    int deep = 0;
    if (sscanf(job, "%4095s %4095s %15s %d", in, out, format, &deep) != 4) return 2;
    // Must be set before bridgeRows, which has no argument for it.
    fbconv::exrOptions().deep = deep != 0;
    const int fd = open(in, O_RDONLY | O_CLOEXEC);
    fbconv::Header info;
    fbconv::Picture pic;
    std::string error;
    if (!fbconv::bridgeRows(fd, Kind::Exr, info, pic, error)) return 3;
    const int to = open(out, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::unique_ptr<fbconv::RowSink> sink = fbconv::bridgeSink(to, *fbconv::formatByName(format), pic, error);
    if (!sink) return 4;
    const size_t row = size_t(pic.width) * 4;
    std::vector<uint8_t> b8(row);
    std::vector<uint16_t> b16(row);
    bool lit = false;  // the one pixel of data came through
    for (int y = 0; y < pic.height; ++y) {
        if (!pic.rows->next(b8.data(), b16.data())) return 5;
        // The sparse file's one pixel is at (3000, 2000), and + 3 picks its alpha. sampleAt gives
        // it 27000 % 11 = 6, so 6 / 11, which is not 0 at either depth.
        if (y == 2000) lit = deep ? b16[3000 * 4 + 3] != 0 : b8[3000 * 4 + 3] != 0;
        if (!sink->put(b8.data(), b16.data(), 1, error)) return 6;
    }
    // If the pixel was missing, finish isn't called at all; both failures end in 7.
    return lit && sink->finish(error) ? 0 : 7;
}

// This runs while globals are initialised, ahead of main, so a process started with a job never
// gets to the tests. _exit ends it without running global destructors or exit handlers.
const int g_bandJob = [] {
    if (const char *job = getenv("FB_BAND_JOB")) _exit(bandJob(job));
    return 0;
}();

// The exit status and peak resident memory (kilobytes) of `program` run
// with `args`, and FB_BAND_JOB=`job` when one is given.
std::pair<int, long> peakOf(const std::string &program, const std::vector<std::string> &args,
                            const std::string &job = "") {
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) env.emplace_back(*e);
    if (!job.empty()) env.push_back("FB_BAND_JOB=" + job);
    std::vector<char *> envp, argv;
    // The pointers are taken only after env has its last entry, since adding to the vector could
    // move the strings. own, below, is likewise complete before its pointers are taken.
    for (auto &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string name = program;
    argv.push_back(name.data());
    std::vector<std::string> own = args;
    for (auto &a : own) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Descriptor 1 goes to /dev/null, so the child's output stays out of the test log; its error
    // output is still shown.
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    const int spawned = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // posix_spawn returns an error number and leaves pid unset, so there is nothing to wait for.
    if (spawned != 0) return {-1, 0};
    int status = 0;
    struct rusage use {};
    // wait4 gives the usage of this one child, so earlier children don't raise the peak.
    if (wait4(pid, &status, 0, &use) != pid) return {-1, 0};
    // A child ended by a signal gives 128 plus its number, as shells do: signal 9 becomes 137.
    // Linux counts ru_maxrss in kilobytes.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), use.ru_maxrss};
}

// A checked build's allocator keeps far more than the program asks for.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
// The test for features sits in an #if of its own, because a compiler without __has_feature
// couldn't parse the call on the line that asks whether it exists.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// One pixel of data in a 5792 x 5792 frame: held whole, 400 MB.
std::string sparseExr(const TempDir &dir) {
    const std::string path = dir.file("sparse.exr");
    // bandJob looks for the pixel at this very place, so the two must change together.
    writeExr(path, {"sparse", {0, 0, 5791, 5791}, {3000, 2000, 3000, 2000}, Imf::HALF, "RGBA", Imf::ZIP_COMPRESSION});
    // Guards the premise: with so small a file, any large memory use comes from the frame's size
    // and not from the data read.
    EXPECT_LT(fbtest::readFile(path).size(), 1000u);
    return path;
}

TEST(BridgeRows, SparseExrGoesThroughInBandsInLittleMemory) {
    if (kSanitized) GTEST_SKIP() << "memory is measured in unchecked builds";
    TempDir dir;
    const std::string path = sparseExr(dir);
    struct Case {
        const char *format;
        int deep;
    };
    for (const Case &c : {Case{"png", 0}, Case{"png", 1}, Case{"exr", 0}}) {
        SCOPED_TRACE(std::string(c.format) + (c.deep ? " 16-bit" : " 8-bit"));
        // /proc/self/exe is this test program, started again with no arguments; the job in its
        // environment makes it convert the file instead of running tests.
        const auto [status, peak] =
            peakOf("/proc/self/exe", {},
                   path + " " + dir.file(std::string("out.") + c.format) + " " + c.format + " " + std::to_string(c.deep));
        EXPECT_EQ(status, 0);
        // The limit is 64 MB. The frame takes 5792 * 5792 * 4 = 134,189,056 bytes even at 8 bits,
        // so holding it whole at any point would fail this.
        EXPECT_LT(peak, 64 * 1024) << "peak " << peak << " kB";
    }
}

// fbconvert moving rows in bands from any reader to any writer.
TEST(BridgeRows, SparseExrConvertsInLittleMemory) {
    if (kSanitized) GTEST_SKIP() << "memory is measured in unchecked builds";
    const std::string fbconvert = std::string(FB_TOOLS_DIR) + "/fbconvert";
    // The tool is a separate program and may not have been built along with the tests, which is no
    // fault of this one.
    if (access(fbconvert.c_str(), X_OK) != 0) GTEST_SKIP() << "no fbconvert built";
    TempDir dir;
    const std::string path = sparseExr(dir);
    // Integer TIFF: a float one is written from a whole picture.
    for (const char *out : {"out.tif", "out.png"}) {
        SCOPED_TRACE(out);
        // The type is named outright for each output, which makes the TIFF a 16-bit integer one.
        const auto [status, peak] = peakOf(fbconvert, {"-q", "--type", std::string(out) == "out.tif" ? "tiff16" : "png",
                                                       path, dir.file(out)});
        EXPECT_EQ(status, 0);
        EXPECT_LT(peak, 64 * 1024) << "peak " << peak << " kB";
    }
}

}  // namespace
