// RLA files that oiiotool writes: 16-bit words, half and float channels, a
// grey channel, extra channels beyond the matte.  Each reads as oiiotool
// itself reads it (its 16-bit TIFF conversion of the same file), 16 bits
// through FBread16_set and their high bytes without, in both modes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <tiffio.h>

#include "fb.h"
#include "testutil.h"

using fbtest::Bytes;
using fbtest::TempDir;

namespace {

// A float clamped to 0..1 and scaled to 0..65535, as TIFF's floats.
uint16_t floatTo16(double v) {
    if (!(v > 0)) return 0;
    return v >= 1 ? 65535 : uint16_t(std::lround(v * 65535.0));
}

// A half sample, the same way.
uint16_t halfTo16(uint16_t h) {
    const int exponent = (h >> 10) & 0x1F, mantissa = h & 0x3FF;
    if (exponent == 31) return (h & 0x8000) || mantissa ? 0 : 65535;
    const double v = exponent == 0 ? std::ldexp(mantissa, -24) : std::ldexp(mantissa | 0x400, exponent - 25);
    return (h & 0x8000) ? 0 : floatTo16(v);
}

// The samples of a TIFF of 16-bit words or 32-bit floats, interleaved, as
// 16 bits, and how many a pixel has.
std::vector<uint16_t> tiffSamples(const std::string &path, int *perPixel) {
    std::vector<uint16_t> out;
    TIFF *t = TIFFOpen(path.c_str(), "r");
    if (!t) return out;
    uint32_t w = 0, h = 0;
    uint16_t spp = 0, bits = 0;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
    *perPixel = spp;
    const size_t n = size_t(w) * spp;
    std::vector<unsigned char> row(n * 4);
    if ((bits == 16 || bits == 32) && size_t(TIFFScanlineSize(t)) == n * bits / 8)
        for (uint32_t y = 0; y < h && TIFFReadScanline(t, row.data(), y, 0) == 1; ++y)
            for (size_t i = 0; i < n; ++i) {
                if (bits == 16) {
                    uint16_t v;
                    memcpy(&v, &row[2 * i], 2);
                    out.push_back(v);
                } else {
                    float f;
                    memcpy(&f, &row[4 * i], 4);
                    out.push_back(floatTo16(f));
                }
            }
    TIFFClose(t);
    return out;
}

bool haveOiiotool() { return fbtest::runProgram({"sh", "-c", "command -v oiiotool >/dev/null"}) == 0; }

// Gradients that leave 0..1 at the corners, so that half and float clamp.
const char *const kPattern =
    "fill:topleft=-0.25,0.1,0.9,1:topright=1.5,0.6,0.2,0.3:bottomleft=0.5,1.2,0,0.6:"
    "bottomright=0,0.45,0.7,0";

struct Case {
    const char *what;
    std::vector<std::string> options;  // between the pattern and the output
    int colours;                       // colour channels oiiotool keeps
    bool matte;
    int cells, channels, wideBits;
    // The reference: oiiotool's 16-bit words; for floats its floats; this
    // oiiotool hands out the samples of the half files it writes as the
    // 16-bit words they are stored as, which the test takes as half.
    enum { words, floats, halfWords } reference = words;
};

TEST(RlaOiio, ReadsAsOiiotoolReadsIt) {
    if (!haveOiiotool()) GTEST_SKIP() << "openimageio-tools is not installed";
    const std::string depth = "fill:top=0.1:bottom=5";
    const Case cases[] = {
        {"16-bit RGBA", {"-d", "uint16"}, 3, true, FB_CELLS_RGBA, 4, 16},
        {"16-bit RGB", {"--ch", "R,G,B", "-d", "uint16"}, 3, false, FB_CELLS_RGB, 3, 16},
        {"half RGBA", {"-d", "half"}, 3, true, FB_CELLS_RGBA, 4, 16, Case::halfWords},
        {"float RGB", {"--ch", "R,G,B", "-d", "float"}, 3, false, FB_CELLS_RGB, 3, 16, Case::floats},
        {"float RGBA", {"-d", "float"}, 3, true, FB_CELLS_RGBA, 4, 16, Case::floats},
        {"8-bit grey", {"--ch", "R", "-d", "uint8"}, 1, false, FB_CELLS_MATTE, 1, 8},
        {"16-bit grey", {"--ch", "G", "-d", "uint16"}, 1, false, FB_CELLS_MATTE, 1, 16},
        {"half grey and matte", {"--ch", "R,A", "-d", "half"}, 1, true, FB_CELLS_GREY_ALPHA, 4, 16, Case::halfWords},
        {"8-bit RGBA and a float Z",
         {"--pattern", depth, "13x7", "1", "--chnames", "Z", "--chappend", "-d", "uint8", "-d", "Z=float"},
         3, true, FB_CELLS_RGBA, 4, 8},
        {"16-bit RGB and a 16-bit Z",
         {"--ch", "R,G,B", "--pattern", depth, "13x7", "1", "--chnames", "Z", "--chappend", "-d", "uint16"},
         3, false, FB_CELLS_RGB, 3, 16},
    };
    TempDir dir;
    const std::string rla = dir.file("made.rla"), ref = dir.file("ref.tif");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> make = {"oiiotool", "--pattern", kPattern, "13x7", "4"};
        make.insert(make.end(), c.options.begin(), c.options.end());
        make.insert(make.end(), {"-o", rla});
        ASSERT_EQ(fbtest::runProgram(make), 0);
        // oiiotool's own reading of the file, as 16-bit samples.
        ASSERT_EQ(fbtest::runProgram(
                      {"oiiotool", rla, "-d", c.reference == Case::floats ? "float" : "uint16", "-o", ref}),
                  0);
        int n = 0;
        std::vector<uint16_t> want = tiffSamples(ref, &n);
        if (c.reference == Case::halfWords)
            for (uint16_t &v : want) v = halfTo16(v);
        ASSERT_GE(n, c.colours + (c.matte ? 1 : 0));
        ASSERT_EQ(want.size(), size_t(13 * 7 * n));
        // The 16-bit value each byte of a cell carries, pixel by pixel, top first.
        auto expected = [&](size_t i, int b) -> uint16_t {
            const uint16_t *p = &want[i * size_t(n)];
            const uint16_t alpha = c.matte ? p[c.colours] : 0;
            switch (c.cells) {
            case FB_CELLS_MATTE: return b == 3 ? p[0] : 0;
            case FB_CELLS_GREY_ALPHA: return b == 3 ? alpha : p[0];
            default: return b == 3 ? alpha : p[b];
            }
        };
        for (int wide = 0; wide <= 1; ++wide)
            for (int mode : {FB_READ_SCANLINE, FB_READ_IMAGE}) {
                SCOPED_TRACE(testing::Message() << "mode " << mode << (wide ? ", 16 bits" : ", 8 bits"));
                FB *fb = FBopen(rla.c_str(), mode);
                ASSERT_NE(fb, nullptr) << FBgetError();
                EXPECT_EQ(fb->width, 13);
                EXPECT_EQ(fb->height, 7);
                EXPECT_EQ(fb->channels, c.channels);
                FBimageInfo info{};
                info.size = sizeof info;
                ASSERT_EQ(FBgetImageInfo(fb, &info), 1);
                EXPECT_EQ(info.cells, c.cells);
                EXPECT_EQ(info.wideBits, c.wideBits);
                EXPECT_EQ(info.alphaSample, c.matte ? c.colours : -1);
                const bool got16 = wide && FBread16_set(fb, 1) == 1;
                EXPECT_EQ(got16, wide && c.wideBits == 16);
                ASSERT_EQ(FBgetImageInfo(fb, &info), 1);
                EXPECT_EQ(info.readBits, got16 ? 16 : 8);
                const int m = got16 ? 2 : 1;
                const size_t rowBytes = size_t(13 * 4 * m);
                Bytes px(rowBytes * 7, 0xEE);
                if (mode == FB_READ_IMAGE) {
                    ASSERT_EQ(FBread(fb, px.data()), 13 * 7 * m) << FBgetError();
                } else {
                    for (int y = 0; y < 7; ++y) ASSERT_EQ(FBread(fb, &px[size_t(y) * rowBytes]), 13) << FBgetError();
                }
                FBclose(fb);
                for (size_t y = 0; y < 7; ++y) {
                    // Whole pictures hold the bottom row first.
                    const unsigned char *row = &px[(mode == FB_READ_IMAGE ? 6 - y : y) * rowBytes];
                    for (size_t x = 0; x < 13; ++x)
                        for (int b = 0; b < 4; ++b) {
                            const uint16_t v = expected(y * 13 + x, b);
                            const int got = m == 2 ? row[8 * x + size_t(b)] | row[8 * x + 4 + size_t(b)] << 8
                                                   : row[4 * x + size_t(b)];
                            ASSERT_EQ(got, m == 2 ? v : v >> 8) << "pixel " << x << "," << y << " byte " << b;
                        }
                }
            }
    }
}

}  // namespace
