// Reading TIFF: row order, orientations, sample layouts and depths, palette
// images, the 16-bit split, descriptors and pipes, damaged files.
#include <gtest/gtest.h>

#include <memory>

#include <algorithm>
#include <array>
#include <fcntl.h>
#include <functional>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host.h"
#include "tiff_files.h"

using fbtest::Bytes;
using namespace tifftest;

namespace {

// Writes small TIFF files, reads them through FBopen, FBread and FBclose, and compares cells,
// answers and messages with values worked out from the same samples. A Layout describes a file and
// make() writes it; for headers with chosen offsets, sizes or tags, tinyTiff and claimTiff lay
// down the bytes by hand. Row order depends on the mode: scanline reads give the top row first,
// whole-image reads put it last in the buffer. Tests that measure or limit memory do so in a
// forked child, which leaves the test process unaffected.
class TiffRead : public TiffTest {
protected:
    // The default name is fixed, so a second call without a name overwrites the first file; loops
    // that call it must finish reading one file before making the next.
    std::string make(const Layout &sp, const SampleFn &fn = positionSample, const char *name = "t.tif") {
        std::string path = dir.file(name);
        writeTiff(path, sp, fn);
        return path;
    }
};

TEST_F(TiffRead, FourByTwoRgbPerScanline) {
    std::string path = make(Layout{});
    FB *fb = FBopen(path.c_str(), FB_READ_SCANLINE);
    ASSERT_NE(fb, nullptr) << FBgetError();
    // Three fields in one number: 4 * 100 + 2 * 10 + 3.
    EXPECT_EQ(fb->width * 100 + fb->height * 10 + fb->channels, 423);
    EXPECT_EQ(fb->type, FB_TYPE_TIFF);
    EXPECT_EQ(FBget_BitsPerChannel(fb), 8);
    uint8_t row[16];
    for (uint32_t y = 0; y < 2; ++y) {
        ASSERT_EQ(FBread(fb, row), 4);
        for (uint32_t x = 0; x < 4; ++x) {
            for (int s = 0; s < 3; ++s) EXPECT_EQ(row[4 * x + s], positionSample(x, y, s));
            // RGB input has no alpha, so the fourth byte of the cell is filled with 255.
            EXPECT_EQ(row[4 * x + 3], 255);
        }
    }
    // Two rows exhaust the picture; a third call answers -1 and sets a message.
    EXPECT_EQ(FBread(fb, row), -1);
    EXPECT_EQ(std::string(FBgetError()), "FB: attempt to read past EOF on " + path + ".\n");
    EXPECT_EQ(FBclose(fb), 1);
}

TEST_F(TiffRead, FourByTwoRgbWholeImage) {
    std::string path = make(Layout{});
    FB *fb = FBopen(path.c_str(), FB_READ_IMAGE);
    ASSERT_NE(fb, nullptr) << FBgetError();
    uint8_t px[32];
    ASSERT_EQ(FBread(fb, px), 8);
    // Eight cells, bottom row first: cell x comes from file row 1 and cell 4 + x from file row 0.
    for (uint32_t x = 0; x < 4; ++x) {
        EXPECT_EQ(px[4 * (4 + x)], positionSample(x, 0, 0)) << "pixels 4 to 7 hold the top row";
        EXPECT_EQ(px[4 * x], positionSample(x, 1, 0));
    }
    EXPECT_EQ(FBread(fb, px), -1);
    FBclose(fb);
}

// The converter's standard output carries the picture alone, warnings or not.
TEST_F(TiffRead, WarningsStayOffTheToolsStandardOutput) {
    const std::string convert = std::string(FB_TOOLS_DIR) + "/fbconvert", info = std::string(FB_TOOLS_DIR) + "/fbinfo";
    if (!fbtest::fileExists(convert) || !fbtest::fileExists(info)) GTEST_SKIP() << "the tools are not built";
    Layout sp;
    // This orientation makes the reader warn, as the Orientations test shows, so a warning on the
    // wrong stream would land in the files checked below.
    sp.orientation = ORIENTATION_RIGHTTOP;
    std::string path = make(sp, positionSample, "rot.tif");
    const std::string pix = dir.file("s.pix"), json = dir.file("s.json");
    ASSERT_EQ(fbtest::runProgram({convert, "--type", "pix", path, "-"}, "/dev/null", pix), 0);
    Bytes out = fbtest::readFile(pix);
    Bytes header = fbtest::pixHeader(2, 4, 24);  // the 4 x 2 picture stood upright
    // Checked before the range below is built, which would run past the end of a shorter output.
    ASSERT_GE(out.size(), header.size());
    EXPECT_EQ(Bytes(out.begin(), out.begin() + long(header.size())), header) << "the file begins with its header";
    ASSERT_EQ(fbtest::runProgram({info, "--json", path}, "/dev/null", json), 0);
    Bytes text = fbtest::readFile(json);
    // With start position 0, rfind can match at the beginning alone, so any text ahead of the JSON
    // fails the check.
    EXPECT_EQ(std::string(text.begin(), text.end()).rfind("{\"file\"", 0), 0u) << std::string(text.begin(), text.end());
}

struct OrientationCase {
    uint16_t orientation;
    // Where a delivered row and pixel come from in the file. The transposed orientations 5, 6, 7
    // and 8 are delivered as 4, 1, 2 and 3 are, without exchanging rows and columns, and with a
    // warning.
    bool bottomUp, rightToLeft;
    const char *warning;
};

TEST_F(TiffRead, Orientations) {
    const OrientationCase cases[] = {
        {0, false, false, ""},
        {1, false, false, ""},
        {2, false, true, ""},
        {3, true, true, ""},
        {4, true, false, ""},
        {5, true, false, "LeftTop: This orientation not supported properly"},
        {6, false, false, "RightTop: This orientation not supported properly"},
        {7, false, true, "RightBottom: This orientation not supported properly"},
        {8, true, true, "LeftBottom: This orientation not supported properly"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.orientation);
        Layout sp;
        sp.width = 3;
        sp.height = 4;
        sp.orientation = c.orientation;
        // Bottom-up rows out of compressed strips of several rows.
        sp.compression = COMPRESSION_LZW;
        // Four rows in strips of three make one strip of 3 rows and one of 1, so bottom-up reading
        // has to cross a strip boundary backwards.
        sp.rowsPerStrip = 3;
        std::string path = make(sp);
        // The tools turn the picture upright by what the info says, in
        // either mode and from compressed input too.
        ASSERT_EQ(fbtest::runProgram({"compress", "-f", "-c"}, path, path + ".Z"), 0);
        for (const std::string &name : {path, path + ".Z"})
            for (int mode : {FB_READ_IMAGE, FB_READ_SCANLINE}) {
                FB *f = FBopen(name.c_str(), mode);
                ASSERT_NE(f, nullptr) << FBgetError();
                FBimageInfo info{};
                info.size = sizeof info;
                ASSERT_EQ(FBgetImageInfo(f, &info), 1);
                // A stored 0 is not a defined orientation; it is reported as 1.
                EXPECT_EQ(info.orientation, c.orientation ? c.orientation : 1) << name << ", mode " << mode;
                FBclose(f);
            }
        FB *fb = FBopen(path.c_str(), FB_READ_SCANLINE);
        ASSERT_NE(fb, nullptr) << FBgetError();
        // Capturing starts after the open: the expected warning is the one given while rows are
        // read, once for all four of them.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        Bytes all = readScanlines(fb);
        std::string warned = testing::internal::GetCapturedStderr();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "standard output carries image data only";
        EXPECT_EQ(warned, *c.warning ? std::string(c.warning) + "\n" : "") << "one line, once";
        for (uint32_t k = 0; k < 4; ++k)
            for (uint32_t j = 0; j < 3; ++j) {
                // For orientation 3, call 0 pixel 0 must be file row 3, column 2. The index in the
                // next line picks the second byte of the cell, sample 1.
                uint32_t y = c.bottomUp ? 3 - k : k, x = c.rightToLeft ? 2 - j : j;
                EXPECT_EQ(all[(k * 3 + j) * 4 + 1], positionSample(x, y, 1)) << "call " << k << " pixel " << j;
            }
        FBclose(fb);
    }
}

// A TIFF colour map is three tables in a row, red, green and blue, each with n entries of 16 bits.
// Entry 7 of 256 is 0x7700, 0xF8FF and 0x0777, which the reader should cut to 0x77, 0xF8 and 0x07.
// The red ramp wraps from entry 16 on, where 0x11000 becomes 0x1000.
std::vector<uint16_t> rampColormap(int bits) {
    size_t n = size_t(1) << bits;
    std::vector<uint16_t> map(3 * n);
    for (size_t i = 0; i < n; ++i) {
        map[i] = uint16_t(i * 0x1100);
        map[n + i] = uint16_t(0xFFFF - i * 0x0100);
        map[2 * n + i] = uint16_t(i << 8 | 0x77);
    }
    return map;
}

struct PaletteCase {
    const char *what;
    uint16_t bits;
    int maxSampleValue;
    uint32_t index;     // of every pixel
    uint32_t mapEntry;  // whose colour it gets
};

TEST_F(TiffRead, Palette) {
    const PaletteCase cases[] = {
        {"8-bit", 8, -1, 7, 7},
        {"4-bit, packed two to a byte", 4, -1, 11, 11},
        {"1-bit", 1, -1, 1, 1},
        {"index beyond MaxSampleValue", 8, 3, 7, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Layout sp;
        // Five pixels take 20 bits at 4-bit depth and 5 bits at 1-bit depth, so rows end inside a
        // byte and the second row shows whether unpacking starts again at a byte boundary.
        sp.width = 5;
        sp.spp = 1;
        sp.bits = c.bits;
        sp.photometric = PHOTOMETRIC_PALETTE;
        sp.maxSampleValue = c.maxSampleValue;
        sp.colormap = rampColormap(c.bits);
        std::string path = make(sp, [&](uint32_t, uint32_t, int) { return c.index; });
        FB *fb = FBopen(path.c_str(), FB_READ_SCANLINE);
        ASSERT_NE(fb, nullptr) << FBgetError();
        // The file has one sample a pixel, but the colours looked up count as three channels.
        EXPECT_EQ(fb->channels, 3);
        FBtiff16_set(fb, 1);  // plays no part for palette images
        Bytes all = readScanlines(fb);
        const size_t n = sp.colormap.size() / 3;
        for (size_t p = 0; p < 10; ++p) {
            // Colours are the high bytes of the map entries. In the MaxSampleValue case, index 7
            // exceeds 3 and takes the colours of entry 0, while byte 3 still holds the index 7
            // itself.
            EXPECT_EQ(all[4 * p], sp.colormap[c.mapEntry] >> 8);
            EXPECT_EQ(all[4 * p + 1], sp.colormap[n + c.mapEntry] >> 8);
            EXPECT_EQ(all[4 * p + 2], sp.colormap[2 * n + c.mapEntry] >> 8);
            EXPECT_EQ(all[4 * p + 3], c.index);
        }
        FBclose(fb);
    }
}

TEST_F(TiffRead, PaletteEntrySeven) {
    Layout sp;
    sp.spp = 1;
    sp.photometric = PHOTOMETRIC_PALETTE;
    sp.colormap.assign(3 * 256, 0);
    // Offsets 7, 256 + 7 and 512 + 7 are the red, green and blue of one entry; three different
    // values make a swap of tables visible.
    sp.colormap[7] = 0xFF00;
    sp.colormap[256 + 7] = 0x8000;
    sp.colormap[512 + 7] = 0x0000;
    std::string path = make(sp, [](uint32_t, uint32_t, int) { return 7u; });
    FB *fb = FBopen(path.c_str(), FB_READ_SCANLINE);
    ASSERT_NE(fb, nullptr) << FBgetError();
    uint8_t row[16];
    ASSERT_EQ(FBread(fb, row), 4);
    EXPECT_EQ(Bytes(row, row + 4), (Bytes{0xFF, 0x80, 0x00, 7}));
    FBclose(fb);
}

TEST_F(TiffRead, SixteenBitsAndTheSplit) {
    Layout sp;
    sp.bits = 16;
    // 0x1234 stands in one place, the first sample of the top row, so finding 0x12 or 0x34 at an
    // offset shows where that sample went.
    auto sample = [](uint32_t x, uint32_t y, int s) { return x == 0 && y == 0 && s == 0 ? 0x1234u : 0xABCDu; };
    std::string path = make(sp, sample);

    FB *fb = FBopen(path.c_str(), FB_READ_SCANLINE);
    ASSERT_NE(fb, nullptr) << FBgetError();
    EXPECT_EQ(fb->type, FB_TYPE_TIFF16);
    EXPECT_EQ(FBget_BitsPerChannel(fb), 16);
    // Room for the split form: 4 pixels of two cells, four bytes each.
    uint8_t row[32];
    ASSERT_EQ(FBread(fb, row), 4);
    EXPECT_EQ(row[0], 0x12);
    EXPECT_EQ(row[1], 0xAB);
    EXPECT_EQ(row[3], 255);
    FBtiff16_set(fb, 1);  // may change between two reads
    // The second row, all 0xABCD, now split. A scanline read still answers 4, in pixels, although
    // it writes eight cells; the whole-image read below counts cells.
    ASSERT_EQ(FBread(fb, row), 4);
    EXPECT_EQ(row[0], 0xCD) << "cell 2k takes the low byte";
    EXPECT_EQ(row[4], 0xAB) << "cell 2k + 1 the high byte";
    EXPECT_EQ(row[3], 255);
    EXPECT_EQ(row[7], 255);
    FBclose(fb);

    fb = FBopen(path.c_str(), FB_READ_IMAGE);
    ASSERT_NE(fb, nullptr) << FBgetError();
    FBtiff16_set(fb, 1);
    // 8 pixels of two cells make 64 bytes. Rows are 32 bytes long and the top one comes last, so
    // its first sample is split over bytes 32 and 36, low byte first.
    uint8_t whole[64];
    ASSERT_EQ(FBread(fb, whole), 16) << "cells, not pixels";
    EXPECT_EQ(whole[32], 0x34) << "the top row fills the last row of cells";
    EXPECT_EQ(whole[36], 0x12);
    // Past the end the answer scales with the split as well: -2 where the unsplit read gives -1.
    EXPECT_EQ(FBread(fb, whole), -2);
    FBclose(fb);

    fb = FBopen(path.c_str(), FB_READ_IMAGE);
    ASSERT_NE(fb, nullptr);
    ASSERT_EQ(FBread(fb, whole), 8);
    // Unsplit rows are 16 bytes long, so the top row starts at 16 and shows the high byte of
    // 0x1234.
    EXPECT_EQ(whole[16], 0x12);
    FBclose(fb);
}

TEST_F(TiffRead, SplitIgnoredBelowSixteenBits) {
    std::string path = make(Layout{});
    FB *fb = FBopen(path.c_str(), FB_READ_IMAGE);
    ASSERT_NE(fb, nullptr);
    FBtiff16_set(fb, 1);
    // Just enough for 8 unsplit cells; a split would need 64 bytes, so ignoring the switch also
    // keeps the write inside the buffer.
    uint8_t whole[32];
    EXPECT_EQ(FBread(fb, whole), 8);
    EXPECT_EQ(whole[16], positionSample(0, 0, 0));
    FBclose(fb);
}

TEST_F(TiffRead, SplitSwitchLeavesOtherFormatsAlone) {
    std::string path = dir.file("p.pix");
    Bytes pix = fbtest::pixHeader(1, 1, 24);
    // One run-length packet: a count of 1, then the colour stored blue first. Red, delivered in
    // px[0], is therefore the last byte.
    pix.insert(pix.end(), {1, 3, 2, 1});
    fbtest::writeFile(path, pix);
    FB *fb = FBopen(path.c_str(), FB_READ_IMAGE);
    ASSERT_NE(fb, nullptr);
    FBtiff16_set(fb, 1);
    uint8_t px[8] = {};
    EXPECT_EQ(FBread(fb, px), 1);
    EXPECT_EQ(px[0], 1);
    FBclose(fb);
}

struct DepthCase {
    const char *what;
    uint16_t spp, bits, photometric;
    std::vector<uint32_t> samples;  // of pixel 0, then pixel 1 (every row alike)
    int channels;
    std::vector<uint8_t> cells;     // the two cells delivered over a buffer of 0xEE
    const char *printed;
};

TEST_F(TiffRead, SampleDepthsAndCounts) {
    // Depths below 8 bits are stretched to 0 to 255: a 2-bit 1 becomes 85 and a 4-bit 2 becomes
    // 34. Deeper samples keep their top byte: 0xABC gives 0xAB and 0x12345678 gives 0x12. A
    // one-channel picture writes byte 3 of a cell alone and leaves 0xEE in the other three.
    const DepthCase cases[] = {
        {"1 channel keeps bytes 0 to 2", 1, 8, PHOTOMETRIC_MINISBLACK, {9, 200}, 1,
         {0xEE, 0xEE, 0xEE, 9, 0xEE, 0xEE, 0xEE, 200}, ""},
        {"bilevel, 0 is black", 1, 1, PHOTOMETRIC_MINISBLACK, {0, 1}, 1,
         {0xEE, 0xEE, 0xEE, 0, 0xEE, 0xEE, 0xEE, 255}, ""},
        {"bilevel, 0 is white", 1, 1, PHOTOMETRIC_MINISWHITE, {0, 1}, 1,
         {0xEE, 0xEE, 0xEE, 255, 0xEE, 0xEE, 0xEE, 0}, ""},
        {"2-bit grey", 1, 2, PHOTOMETRIC_MINISBLACK, {1, 3}, 1,
         {0xEE, 0xEE, 0xEE, 85, 0xEE, 0xEE, 0xEE, 255}, ""},
        {"4-bit grey", 1, 4, PHOTOMETRIC_MINISBLACK, {2, 15}, 1,
         {0xEE, 0xEE, 0xEE, 34, 0xEE, 0xEE, 0xEE, 255}, ""},
        {"grey and alpha", 2, 8, PHOTOMETRIC_MINISBLACK, {10, 20, 30, 40}, 4,
         {10, 10, 10, 20, 30, 30, 30, 40}, ""},
        {"4-bit RGB", 3, 4, PHOTOMETRIC_RGB, {15, 0, 5, 1, 2, 3}, 3,
         {255, 0, 85, 255, 17, 34, 51, 255}, ""},
        {"five samples: the first three", 5, 8, PHOTOMETRIC_RGB, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, 3,
         {1, 2, 3, 255, 6, 7, 8, 255}, ""},
        {"six samples", 6, 8, PHOTOMETRIC_RGB, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, 3,
         {1, 2, 3, 255, 7, 8, 9, 255}, ""},
        {"12-bit RGB: the high byte", 3, 12, PHOTOMETRIC_RGB, {0xABC, 0x123, 0xFFF, 0x010, 0x800, 0}, 3,
         {0xAB, 0x12, 0xFF, 255, 0x01, 0x80, 0, 255},
         "Data Format of 2 bytes per pixel not supported properly"},
        {"32-bit RGB: the high byte", 3, 32, PHOTOMETRIC_RGB,
         {0x12345678, 0xFF000000, 0x00FFFFFF, 1, 2, 3}, 3,
         {0x12, 0xFF, 0x00, 255, 0, 0, 0, 255},
         "Data Format of 4 bytes per pixel not supported properly"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Layout sp;
        sp.width = 2;
        sp.spp = c.spp;
        sp.bits = c.bits;
        sp.photometric = c.photometric;
        // Grey takes one sample, so the second has to be declared as an extra one. The case
        // expects it as alpha, with the grey copied three times: 10, 20 becomes 10, 10, 10, 20.
        if (c.spp == 2) sp.extraSamples = 1;
        // Ignoring y makes both rows alike. The index steps by whole pixels: with five samples,
        // pixel 1 starts at entry 5, whose value is 6.
        std::string path = make(sp, [&](uint32_t x, uint32_t, int s) { return c.samples[x * c.spp + s]; });
        testing::internal::CaptureStdout();
        // Unlike the orientation warning, the notice about depth is expected during FBopen, so
        // this capture ends before any row is read.
        testing::internal::CaptureStderr();
        FB *fb = FBopen(path.c_str(), FB_READ_SCANLINE);
        std::string warned = testing::internal::GetCapturedStderr();
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        ASSERT_NE(fb, nullptr) << FBgetError();
        EXPECT_EQ(warned, *c.printed ? std::string(c.printed) + "\n" : "");
        EXPECT_EQ(fb->channels, c.channels);
        EXPECT_EQ(FBget_BitsPerChannel(fb), c.bits);
        Bytes all = readScanlines(fb, 1, 0xEE);
        EXPECT_EQ(Bytes(all.begin(), all.begin() + 8), c.cells);
        EXPECT_EQ(Bytes(all.begin() + 8, all.end()), c.cells) << "second row";
        FBclose(fb);
    }
}

struct LayoutCase {
    const char *what;
    uint16_t compression, bits, spp, planar;
    uint32_t tileWidth, tileLength, rowsPerStrip;
    uint16_t photometric;
    // Largest difference allowed in one byte: 0 for the lossless schemes, more for JPEG.
    int tolerance;
};

// Every layout gives the same picture: strips or tiles, planes, schemes.
TEST_F(TiffRead, CompressionSchemesAndLayouts) {
    const LayoutCase cases[] = {
        {"none", COMPRESSION_NONE, 8, 4, 1, 0, 0, 3, PHOTOMETRIC_RGB, 0},
        {"LZW", COMPRESSION_LZW, 8, 3, 1, 0, 0, 5, PHOTOMETRIC_RGB, 0},
        {"deflate", COMPRESSION_ADOBE_DEFLATE, 8, 4, 1, 0, 0, 0, PHOTOMETRIC_RGB, 0},
        {"PackBits", COMPRESSION_PACKBITS, 8, 3, 1, 0, 0, 1, PHOTOMETRIC_RGB, 0},
        {"JPEG, YCbCr", COMPRESSION_JPEG, 8, 3, 1, 0, 0, 16, PHOTOMETRIC_YCBCR, 12},
        {"JPEG, RGB", COMPRESSION_JPEG, 8, 3, 1, 0, 0, 16, PHOTOMETRIC_RGB, 12},
        {"LZW, 16 bits", COMPRESSION_LZW, 16, 4, 1, 0, 0, 2, PHOTOMETRIC_RGB, 0},
        {"separate planes", COMPRESSION_LZW, 8, 4, 2, 0, 0, 4, PHOTOMETRIC_RGB, 0},
        {"separate planes, 16 bits", COMPRESSION_NONE, 16, 3, 2, 0, 0, 0, PHOTOMETRIC_RGB, 0},
        {"tiles", COMPRESSION_LZW, 8, 4, 1, 16, 16, 0, PHOTOMETRIC_RGB, 0},
        {"tiles, 16 bits", COMPRESSION_ADOBE_DEFLATE, 16, 3, 1, 32, 16, 0, PHOTOMETRIC_RGB, 0},
        {"tiles and separate planes", COMPRESSION_PACKBITS, 8, 3, 2, 16, 32, 0, PHOTOMETRIC_RGB, 0},
        {"JPEG tiles, YCbCr", COMPRESSION_JPEG, 8, 3, 1, 16, 16, 0, PHOTOMETRIC_YCBCR, 24},
    };
    // Smooth, so that JPEG stays close; 37 columns split tiles unevenly.
    auto sample = [](uint32_t x, uint32_t y, int s) {
        // The sum peaks at 36 * 2 + 34 * 2 + 3 * 30 = 230 and so fits a byte. Times 257 it repeats
        // in both bytes of a 16-bit sample, so the high byte equals the 8-bit value and both
        // depths share one expected picture.
        uint32_t v = x * 2 + y * 2 + uint32_t(s) * 30;
        return v * 257;
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Layout sp;
        sp.width = 37;
        // 35 rows leave a short last strip wherever strips have 2, 3, 4 or 16 rows.
        sp.height = 35;
        sp.compression = c.compression;
        sp.bits = c.bits;
        sp.spp = c.spp;
        sp.planar = c.planar;
        sp.tileWidth = c.tileWidth;
        sp.tileLength = c.tileLength;
        sp.rowsPerStrip = c.rowsPerStrip;
        sp.photometric = c.photometric;
        if (c.spp == 4) sp.extraSamples = 1;
        std::string path = make(sp, [&](uint32_t x, uint32_t y, int s) {
            return c.bits == 16 ? sample(x, y, s) : sample(x, y, s) >> 8;
        });
        for (int mode : {FB_READ_SCANLINE, FB_READ_IMAGE}) {
            FB *fb = FBopen(path.c_str(), mode);
            ASSERT_NE(fb, nullptr) << FBgetError();
            Bytes all(37 * 35 * 4);
            if (mode == FB_READ_SCANLINE) {
                all = readScanlines(fb);
            } else {
                Bytes whole(all.size());
                EXPECT_EQ(FBread(fb, whole.data()), 37 * 35) << FBgetError();
                // Turns the whole image into scanline order, buffer row 34 becoming row 0, so that
                // one comparison serves both modes.
                for (int y = 0; y < 35; ++y)
                    memcpy(&all[size_t(y) * 37 * 4], &whole[size_t(34 - y) * 37 * 4], 37 * 4);
            }
            // Keeping the largest error gives one failure a mode instead of up to 5180, one for
            // each byte.
            int worst = 0;
            for (uint32_t y = 0; y < 35; ++y)
                for (uint32_t x = 0; x < 37; ++x)
                    for (int s = 0; s < 4; ++s) {
                        // A picture with three samples has no fourth to compare; its alpha must be
                        // 255.
                        int want = s < c.spp ? int(sample(x, y, s) >> 8) : 255;
                        int got = all[(y * 37 + x) * 4 + size_t(s)];
                        worst = std::max(worst, std::abs(want - got));
                    }
            EXPECT_LE(worst, c.tolerance) << "mode " << mode;
            FBclose(fb);
        }
    }
}

TEST_F(TiffRead, ThroughADescriptorTheCallerKeeps) {
    std::string path = make(Layout{});
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    // A file named like the handle must not be what is read.
    fbtest::writeFile(dir.file("filedescriptor"), Bytes{'x'});
    FB *fb = FBopenfd(fd, FB_READ_SCANLINE);
    ASSERT_NE(fb, nullptr) << FBgetError();
    EXPECT_STREQ(fb->name, "filedescriptor");
    Bytes all = readScanlines(fb);
    EXPECT_EQ(all[4], positionSample(1, 0, 0));
    FBclose(fb);
    // F_GETFD fails on a closed descriptor, so this has to run after FBclose and before the test's
    // own close.
    EXPECT_GE(fcntl(fd, F_GETFD), 0) << "the caller's descriptor stays open";
    close(fd);
}

TEST_F(TiffRead, FromStandardInput) {
    std::string path = make(Layout{});
    fbtest::StdinFrom in(path);
    // A null name selects standard input, as the name checked below confirms.
    FB *fb = FBopen(nullptr, FB_READ_IMAGE);
    ASSERT_NE(fb, nullptr) << FBgetError();
    EXPECT_STREQ(fb->name, "stdin");
    uint8_t px[32];
    EXPECT_EQ(FBread(fb, px), 8);
    EXPECT_EQ(px[16], positionSample(0, 0, 0));
    FBclose(fb);
    // Descriptor 0 must survive FBclose, as a descriptor passed in by the caller does.
    EXPECT_GE(fcntl(0, F_GETFD), 0);
}

TEST_F(TiffRead, PipesAreRefused) {
    Bytes file = fbtest::readFile(make(Layout{}));
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The whole file goes in before anyone reads. That works because this tiny picture fits the
    // pipe's buffer; a file larger than the buffer would block here for good.
    ASSERT_EQ(write(fds[1], file.data(), file.size()), ssize_t(file.size()));
    close(fds[1]);
    // Descriptor 0 is shared by the whole process, so it is saved here and put back before the
    // checks; later tests still find their standard input.
    int saved = dup(0);
    dup2(fds[0], 0);
    close(fds[0]);
    FB *fb = FBopen("", FB_READ_SCANLINE);
    dup2(saved, 0);
    close(saved);
    EXPECT_EQ(fb, nullptr);
    EXPECT_STREQ(FBgetError(), "FBopen: (stdin) Can't read TIFF format from a pipe.");
}

TEST_F(TiffRead, CompressedFile) {
    std::string path = make(Layout{});
    std::string z = dir.file("t.tif.Z");
    if (fbtest::runProgram({"compress", "-c", "-f"}, path, z) != 0) GTEST_SKIP() << "compress(1) is not installed";
    // TIFF must seek: by name as on standard input, zcat's output is stored
    // in a temporary file first, which has no name in the directory.
    for (bool byName : {true, false}) {
        SCOPED_TRACE(byName ? "by name" : "standard input");
        std::unique_ptr<fbtest::StdinFrom> in;
        // The pointer outlives this line, so the redirection covers the reads as well as the open
        // and ends with the pass.
        if (!byName) in = std::make_unique<fbtest::StdinFrom>(z);
        FB *fb = FBopen(byName ? z.c_str() : nullptr, FB_READ_SCANLINE);
        ASSERT_NE(fb, nullptr) << FBgetError();
        // Counted while the picture is still open: by then the temporary file must already have
        // lost its name.
        EXPECT_EQ(fbtest::countFiles(dir.path(), "FBZ"), 0);
        Bytes all = readScanlines(fb);
        // Offset 30 is byte 2 of cell 7, the last pixel of the second row, so both rows must have
        // come through.
        EXPECT_EQ(all[8 * 4 - 2], positionSample(3, 1, 2));
        FBclose(fb);
        EXPECT_EQ(fbtest::countFiles(dir.path(), "FBZ"), 0);
        // The program that unpacked the input runs as a child process; none may be left over after
        // the close.
        EXPECT_TRUE(fbtest::noChildren());
    }
}

TEST_F(TiffRead, PictureTooLargeForTheHandle) {
    Layout sp;
    sp.width = 40000;
    // One row of one-byte samples is 40000 bytes, so the refusal is about the width and not about
    // memory. Pictures 32767 wide do open in a later test.
    sp.height = 1;
    sp.spp = 1;
    sp.compression = COMPRESSION_LZW;
    std::string path = make(sp, [](uint32_t, uint32_t, int) { return 0u; });
    EXPECT_EQ(FBopen(path.c_str(), FB_READ_SCANLINE), nullptr);
    EXPECT_EQ(std::string(FBgetError()), "FBopen: (" + path +
                                             ") TIFF image of 40000 x 1 pixels, 1 samples of 8 bits, is not supported.");
}

// A hand-made little-endian TIFF: one 8-bit grey strip of w x h (its pixels
// at offset 8 unless said otherwise), then the directory; `extra` tags are
// appended in tag order.
Bytes tinyTiff(uint16_t w, uint16_t h, Bytes pixels, std::vector<std::array<uint32_t, 2>> extra = {},
               uint32_t stripOffset = 8) {
    // Bytes 4 to 7 are the directory's offset, filled in once the pixels are placed: 12 pixels put
    // it at 8 + 12 = 20. An odd length gets a pad byte first, because a TIFF directory starts at
    // an even offset.
    Bytes b = {'I', 'I', 42, 0, 0, 0, 0, 0};
    b.insert(b.end(), pixels.begin(), pixels.end());
    while (b.size() % 2) b.push_back(0);
    uint32_t ifd = uint32_t(b.size());
    for (int i = 0; i < 4; ++i) b[4 + size_t(i)] = uint8_t(ifd >> (8 * i));
    // Eight tags in ascending order, as TIFF requires. The extra ones follow, so theirs must be
    // above 279. The byte count in tag 279 is w * h, however many pixels were passed in.
    std::vector<std::array<uint32_t, 2>> tags = {
        {256, w}, {257, h}, {258, 8}, {259, 1}, {262, 1}, {273, stripOffset}, {278, h}, {279, uint32_t(w) * h}};
    tags.insert(tags.end(), extra.begin(), extra.end());
    auto put16 = [&](uint32_t v) { b.push_back(uint8_t(v)); b.push_back(uint8_t(v >> 8)); };
    auto put32 = [&](uint32_t v) { put16(v & 0xFFFF); put16(v >> 16); };
    put16(uint32_t(tags.size()));
    for (const auto &t : tags) {
        put16(t[0]);
        put16(4);  // LONG
        put32(1);
        put32(t[1]);
    }
    // A next-directory offset of 0 ends the chain. With 12 pixels and no extra tags the file is 20
    // + 2 + 8 * 12 + 4 = 122 bytes long.
    put32(0);
    return b;
}

// A file whose header claims more than its blocks' bytes can decode to: a
// scanline read is refused with a message, and nothing of that size is
// held, measured as the peak resident size of a child that reads it.
struct Claim {
    const char *what;
    std::vector<std::array<uint32_t, 2>> tags;
    // Which block the message must name; the test compares the text up to the number of bytes
    // after it.
    const char *block;  // "strip 0" or "tile 0"
};

// A 257 KB little-endian file with the tags given (SHORT or LONG, one
// value each) and 12 bytes of block data at offset 200.
Bytes claimTiff(std::vector<std::array<uint32_t, 2>> tags) {
    // Here the directory comes first, at offset 8. It takes 6 bytes plus 12 a tag, so at most 15
    // tags fit ahead of the block data at 200; with more, the resize below would cut the directory
    // off.
    Bytes b = {'I', 'I', 42, 0, 8, 0, 0, 0};
    auto put16 = [&](uint32_t v) { b.push_back(uint8_t(v)); b.push_back(uint8_t(v >> 8)); };
    auto put32 = [&](uint32_t v) { put16(v & 0xFFFF); put16(v >> 16); };
    // Arrays compare by their first element first, so this orders the entries by tag number and
    // callers may list them in any order.
    std::sort(tags.begin(), tags.end());
    put16(uint32_t(tags.size()));
    for (const auto &t : tags) {
        put16(t[0]);
        put16(t[1] > 0xFFFF ? 4 : 3);
        put32(1);
        // A SHORT occupies the first two bytes of the four-byte value field in a little-endian
        // file; two zero bytes fill the rest, so each entry stays 12 bytes long.
        if (t[1] > 0xFFFF) put32(t[1]); else { put16(t[1]); put16(0); }
    }
    put32(0);
    b.resize(200, 0);
    b.insert(b.end(), {0x80, 0, 0x20, 0x10, 0x04, 0x01, 0, 0x40, 0x10, 0x04, 0x01, 0});
    b.resize(257 * 1024, 0);
    return b;
}

// Runs the work in a child and returns that child's peak resident size, which Linux gives in
// kilobytes. It is a high-water mark, so memory the work has already freed still counts.
long childPeakKilobytes(const std::function<void()> &work) {
    // Output still in stdio buffers would be copied into the child and could then appear twice.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        work();
        // Leaves at once, without running the test program's exit handlers and static destructors
        // a second time.
        _exit(0);
    }
    int status = 0;
    struct rusage ru = {};
    EXPECT_EQ(wait4(pid, &status, 0, &ru), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the child did not end normally";
    return ru.ru_maxrss;
}

TEST_F(TiffRead, BlocksClaimingMoreThanTheirBytesAreRefused) {
    // 32767 * 32767 samples of one byte are 1073676289 bytes. There is no rows-per-strip tag, and
    // its default puts the whole picture into one strip.
    const std::vector<std::array<uint32_t, 2>> big = {{256, 32767}, {257, 32767}, {277, 1}, {258, 8}, {262, 1}};
    auto with = [&](std::vector<std::array<uint32_t, 2>> more) {
        // A tag already in the base list is replaced and a new one appended, so no tag occurs
        // twice: {262, 5} turns the grey picture into CMYK.
        std::vector<std::array<uint32_t, 2>> t = big;
        for (const auto &m : more) {
            auto at = std::find_if(t.begin(), t.end(), [&](const auto &x) { return x[0] == m[0]; });
            if (at != t.end()) *at = m; else t.push_back(m);
        }
        return t;
    };
    const Claim cases[] = {
        {"one LZW strip of 1 GB, read bottom-up", with({{259, 5}, {274, 4}, {273, 200}, {279, 12}}), "strip 0"},
        {"a deflate tile of 256 MB", with({{259, 8}, {322, 16384}, {323, 16384}, {324, 200}, {325, 12}}), "tile 0"},
        {"a PackBits strip, read top-down", with({{259, 32773}, {273, 200}, {279, 12}}), "strip 0"},
        {"a CMYK strip for libtiff's RGBA conversion", with({{259, 5}, {262, 5}, {277, 4}, {256, 8192}, {257, 8192},
                                                            {273, 200}, {279, 12}}), "strip 0"},
    };
    const std::string path = dir.file("claim.tif");
    // What a child costs that does nothing, chiefly pages it shares with the test process; it is
    // taken off every peak below.
    const long baseline = childPeakKilobytes([] {});
    for (const Claim &c : cases) {
        SCOPED_TRACE(c.what);
        fbtest::writeFile(path, claimTiff(c.tags));
        testing::internal::CaptureStderr();
        FB *fb = FBopen(path.c_str(), FB_READ_SCANLINE);
        ASSERT_NE(fb, nullptr) << FBgetError();
        Bytes row(size_t(fb->width) * 4);
        EXPECT_EQ(FBread(fb, row.data()), 0);
        testing::internal::GetCapturedStderr();
        std::string err = FBgetError();
        EXPECT_EQ(err.rfind("FB: (" + path + ") TIFF " + c.block + " can hold ", 0), 0u) << err;
        FBclose(fb);
        long peak = childPeakKilobytes([&] {
            // For the whole image the child just opens and closes: a buffer for 32767 x 32767
            // pixels would itself take 4 GB. The scanline pass goes on after a refused row, so
            // repeated attempts are measured too.
            for (int mode : {FB_READ_SCANLINE, FB_READ_IMAGE}) {
                FB *f = FBopen(path.c_str(), mode);
                if (!f) continue;
                std::vector<uint8_t> px(size_t(f->width) * 8);
                if (mode == FB_READ_SCANLINE)
                    for (int y = 0; y < 4; ++y) FBread(f, px.data());
                FBclose(f);
            }
        });
        // 32 MB is far below the smallest claim, 256 MB, so filling a buffer of the claimed size
        // would show.
        EXPECT_LT(peak - baseline, 32 * 1024) << "kilobytes held beyond a child that does nothing";
    }
}

// A strip that is not in the file is a read that fails; one with fewer
// bytes in the file than its samples need is a claim refused as such.
TEST_F(TiffRead, StripsPastTheEndOfTheFile) {
    const Bytes samples = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // The length, 122 bytes, does not depend on the strip offset, so one measurement serves every
    // case. The pixels stay at 8 and just the tag moves: at 122 nothing is left to read, at 117
    // five bytes of the 12 needed.
    const size_t size = tinyTiff(12, 1, samples).size();
    const std::string path = dir.file("cut.tif");
    const struct {
        const char *what;
        uint32_t stripOffset;
        std::string error;
    } cases[] = {
        {"past the end", 4096, "FB: read of runlength packet from " + path + " failed.\n"},
        {"at the end", uint32_t(size), "FB: read of runlength packet from " + path + " failed.\n"},
        {"five bytes in the file", uint32_t(size - 5),
         "FB: (" + path + ") TIFF strip 0 can hold 5 bytes of samples, not 12.\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fbtest::writeFile(path, tinyTiff(12, 1, samples, {}, c.stripOffset));
        for (int mode : {FB_READ_SCANLINE, FB_READ_IMAGE}) {
            FB *fb = FBopen(path.c_str(), mode);
            ASSERT_NE(fb, nullptr) << FBgetError();
            Bytes px(12 * 4);
            testing::internal::CaptureStderr();
            EXPECT_EQ(FBread(fb, px.data()), 0) << "mode " << mode;
            testing::internal::GetCapturedStderr();
            EXPECT_EQ(std::string(FBgetError()), c.error) << "mode " << mode;
            FBclose(fb);
        }
    }
}

// A strip of libtiff's RGBA pixels beyond any buffer this library takes is
// refused at open, and libtiff's converter is given back before its file.
TEST_F(TiffRead, RgbaBlocksTooLargeAreRefusedAtOpen) {
    const std::string path = dir.file("huge-cmyk.tif");
    // As RGBA this one strip is 32767 * 32767 * 4 = 4294705156 bytes. The CMYK strip of 8192 x
    // 8192 in the test of claims, 256 MB, still opens and is refused at the first read.
    fbtest::writeFile(path, claimTiff({{256, 32767}, {257, 32767}, {258, 8}, {259, 5}, {262, 5}, {277, 4},
                                       {273, 200}, {279, 12}}));
    EXPECT_EQ(FBopen(path.c_str(), FB_READ_SCANLINE), nullptr);
    EXPECT_EQ(std::string(FBgetError()), "FBopen: (" + path + ") TIFF blocks of 32767 x 32767 are not supported.");
}

// A block its data can fill but the host has no room for: the read is
// refused with a message, and the host goes on.
TEST_F(TiffRead, NoRoomForABlockIsAMessage) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "an address-space limit does not go with the sanitizers' shadow memory";
#else
    Layout sp;
    // 8192 * 8192 one-byte samples are the 67108864 bytes named in the expected message. Being all
    // zero they deflate to a small file that does decode to that size, so this is no false claim.
    sp.width = sp.height = sp.rowsPerStrip = 8192;
    sp.spp = 1;
    sp.photometric = PHOTOMETRIC_MINISBLACK;
    sp.compression = COMPRESSION_ADOBE_DEFLATE;
    sp.orientation = ORIENTATION_BOTLEFT;  // one 64 MB strip, decoded whole
    std::string path = make(sp, [](uint32_t, uint32_t, int) { return 0u; });
    fflush(nullptr);
    // The limit on address space is set in a child, since lowering it here would starve the tests
    // that follow.
    pid_t pid = fork();
    if (pid == 0) {
        long pages = 0;
        if (FILE *f = fopen("/proc/self/statm", "r")) {
            if (fscanf(f, "%ld", &pages) != 1) pages = 0;
            fclose(f);
        }
        // The first field of statm is the address space in use, in pages. Adding 32 MB leaves room
        // for the open and for one row of 32768 bytes, but not for the 64 MB strip.
        const rlim_t limit = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (rlim_t(32) << 20);
        struct rlimit rl = {limit, limit};
        if (pages == 0 || setrlimit(RLIMIT_AS, &rl) != 0) _exit(3);
        FB *fb = FBopen(path.c_str(), FB_READ_SCANLINE);
        if (!fb) _exit(4);
        std::vector<uint8_t> row(8192 * 4);
        const int n = FBread(fb, row.data());
        const std::string want = "FB: (" + path + ") Can't allocate 67108864 bytes for TIFF rows.\n";
        const bool refused = n == 0 && want == FBgetError();
        FBclose(fb);
        _exit(refused ? 0 : 5);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // An allocation failure that escaped as an exception would abort the child, which shows here
    // as an end by signal instead of an exit code.
    ASSERT_TRUE(WIFEXITED(status)) << "the reader ended the process";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "3: no limit set, 4: not opened, 5: not refused with the message";
#endif
}

TEST_F(TiffRead, LibtiffErrorsReachStandardErrorWarningsDoNot) {
    // Tag 65000 is unknown to libtiff: a warning only.
    std::string warned = dir.file("w.tif");
    fbtest::writeFile(warned, tinyTiff(2, 1, {7, 9}, {{65000, 1}}));
    testing::internal::CaptureStderr();
    FB *fb = FBopen(warned.c_str(), FB_READ_SCANLINE);
    ASSERT_NE(fb, nullptr) << FBgetError();
    uint8_t row[8] = {};
    EXPECT_EQ(FBread(fb, row), 2);
    // A one-channel cell carries its grey in byte 3, so pixel 1 is found at 4 + 3.
    EXPECT_EQ(row[7], 9);
    FBclose(fb);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");

    // An LZW strip of nonsense: libtiff's decoder reports it.
    std::string cut = dir.file("cut.tif");
    Layout sp;
    sp.compression = COMPRESSION_LZW;
    writeTiff(cut, sp, positionSample);
    Bytes file = fbtest::readFile(cut);
    // This counts on the strip's codes starting right after the 8-byte header. The directory is
    // left alone, so the open still succeeds and the failure comes with the first row.
    std::fill(file.begin() + 8, file.begin() + 16, 0xFF);
    fbtest::writeFile(cut, file);
    testing::internal::CaptureStderr();
    fb = FBopen(cut.c_str(), FB_READ_SCANLINE);
    ASSERT_NE(fb, nullptr) << FBgetError();
    int n = FBread(fb, row);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(n, 0);
    EXPECT_EQ(std::string(FBgetError()), "FB: read of runlength packet from " + cut + " failed.\n");
    EXPECT_EQ(fb->row, 0) << "a failed read changes nothing";
    // The default host's rptError writes to standard error: the report
    // comes once, with a newline after it.
    size_t nl = err.find('\n');
    ASSERT_NE(nl, std::string::npos) << err;
    // The wording is libtiff's own and is not fixed here. The first line is taken as the message,
    // and the whole output must equal it plus one newline, so a second report would fail the
    // check.
    std::string text = err.substr(0, nl);
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(err, text + "\n");
    FBclose(fb);

    // A program that takes the default host's reports gets each once, and
    // standard error none: where they go is its choice.
    static std::string taken;
    taken.clear();
    // The string is static so that the lambda can reach it without a capture. It also keeps its
    // contents if the test is repeated in one process, hence the clear before this.
    HOST_setReportHandler([](const char *report) { taken += report; });
    testing::internal::CaptureStderr();
    fb = FBopen(cut.c_str(), FB_READ_SCANLINE);
    ASSERT_NE(fb, nullptr) << FBgetError();
    EXPECT_EQ(FBread(fb, row), 0);
    err = testing::internal::GetCapturedStderr();
    // Taken out before the checks, so that later tests get the default reporting back.
    HOST_setReportHandler(nullptr);
    EXPECT_EQ(taken, text + "\n");
    EXPECT_EQ(err, "");
    FBclose(fb);
}

// Every prefix of a valid file, and a few damaged bytes, fail cleanly.
TEST_F(TiffRead, DamagedFilesFailCleanly) {
    Layout sp;
    sp.width = 24;
    sp.height = 9;
    sp.spp = 4;
    sp.compression = COMPRESSION_LZW;
    sp.rowsPerStrip = 2;
    Bytes good = fbtest::readFile(make(sp));
    std::string path = dir.file("bad.tif");
    testing::internal::CaptureStderr();
    std::vector<Bytes> bad;
    for (size_t len = 10; len < good.size(); len += 7) bad.emplace_back(good.begin(), good.begin() + long(len));
    for (size_t at = 8; at < good.size(); at += 13) {
        Bytes b = good;
        // The mask is nonzero, so the byte is sure to change; each copy is damaged in a single
        // place.
        b[at] ^= 0xA5;
        bad.push_back(b);
    }
    for (const Bytes &b : bad) {
        fbtest::writeFile(path, b);
        FB *fb = FBopen(path.c_str(), FB_READ_IMAGE);
        // A refused open is a good outcome here. What is tested is that files which do open can be
        // read without a crash or an overrun, so the answer of FBread is ignored.
        if (!fb) continue;
        // Damage can hit the size tags. These are ASSERTs because the buffer below is sized from
        // the same fields: within 192 x 72 it needs at most 110592 bytes.
        ASSERT_LE(fb->width, 24 * 8);
        ASSERT_LE(fb->height, 9 * 8);
        // Negative sizes are raised to 0 first; converted to size_t as they stand, they would turn
        // into enormous numbers. Eight bytes a pixel is twice what an unsplit read fills.
        Bytes whole(size_t(std::max<int>(fb->width, 0)) * size_t(std::max<int>(fb->height, 0)) * 8);
        FBread(fb, whole.data());
        FBclose(fb);
    }
    testing::internal::GetCapturedStderr();
    // Twelve bytes hold the header and four more, too few for a complete directory. The open must
    // fail with its general message, while the details go to standard error.
    fbtest::writeFile(path, Bytes(good.begin(), good.begin() + 12));
    testing::internal::CaptureStderr();
    EXPECT_EQ(FBopen(path.c_str(), FB_READ_SCANLINE), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr(), "");
    EXPECT_STREQ(FBgetError(), "FBopen : Error");
}

TEST_F(TiffRead, FileThatPillowWrote) {
    std::string py = pillowPython();
    if (py.empty()) GTEST_SKIP() << "Pillow is not installed";
    std::string path = dir.file("pil.tif");
    const char *script =
        "import sys\n"
        "from PIL import Image\n"
        "im = Image.new('RGBA', (5, 3))\n"
        "im.putdata([(x * 50, y * 100, x + y, 255 - x * 10) for y in range(3) for x in range(5)])\n"
        "im.save(sys.argv[1], compression='tiff_lzw')\n";
    // The script's putdata takes pixels row by row with x running fastest, the same order in which
    // the loops below walk the cells.
    ASSERT_EQ(fbtest::runProgram({py, "-c", script, path}), 0);
    FB *fb = FBopen(path.c_str(), FB_READ_SCANLINE);
    ASSERT_NE(fb, nullptr) << FBgetError();
    EXPECT_EQ(fb->channels, 4);
    Bytes all = readScanlines(fb);
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 5; ++x) {
            const uint8_t *p = &all[size_t(y * 5 + x) * 4];
            // Repeats the script's formula: x = 2, y = 1 gives 100, 100, 3, 235. The alpha varies
            // with x, which shows that it is read from the file and not filled in as 255.
            EXPECT_EQ(Bytes(p, p + 4), (Bytes{uint8_t(x * 50), uint8_t(y * 100), uint8_t(x + y), uint8_t(255 - x * 10)}));
        }
    FBclose(fb);
}

}  // namespace
