// Alpha that ExtraSamples names past the fourth sample, and the 16-bit
// answers of images libtiff converts to 8-bit RGBA.
#include "tiff_files.h"

namespace {

using fbtest::TempDir;
using tifftest::Bytes;

// Five or six samples of `bits` bits, ExtraSamples `kinds`, with planes
// interleaved (`separate` false) or one after another.
void extraFile(const std::string &path, uint16_t spp, uint16_t bits,
               const std::vector<uint16_t> &kinds, bool separate) {
    // packedRow takes its geometry from this Layout, while the file takes it from the tags set
    // below, so width, height, spp and bits have to agree in both.
    tifftest::Layout sp;
    sp.width = 5;
    sp.height = 3;
    sp.spp = spp;
    sp.bits = bits;
    TIFF *t = TIFFOpen(path.c_str(), "w");
    // A failed ASSERT leaves this helper only; the calling test goes on and stops at its own check
    // of FBopen.
    ASSERT_NE(t, nullptr);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, sp.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, sp.height);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, spp);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, separate ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
    // Has to follow SamplesPerPixel, since libtiff refuses more extra samples than the file has
    // samples. The kinds start after the three colours, so kinds[1] describes sample 4.
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, uint16_t(kinds.size()), kinds.data());
    // Adding s at 16 bits makes the two bytes differ for samples past the first: v = 10 in sample
    // 4 gives 10 * 257 + 4 = 0x0A0E, so swapped or doubled bytes would show.
    const auto sample = [bits](uint32_t x, uint32_t y, int s) {
        const uint32_t v = tifftest::positionSample(x, y, s);
        return bits == 16 ? v * 257 + uint32_t(s) : v;
    };
    // Separate planes are written whole, one after another. Interleaved rows need a single pass,
    // where packedRow gets -1 for the plane.
    for (int s = 0; s < (separate ? spp : 1); ++s)
        for (uint32_t y = 0; y < sp.height; ++y) {
            Bytes row = tifftest::packedRow(sp, y, sample, separate ? s : -1);
            ASSERT_EQ(TIFFWriteScanline(t, row.data(), y, uint16_t(s)), 1);
        }
    TIFFClose(t);
}

// One sample layout and what the info should say of it. alphaSample counts from 0, so 4 is the
// fifth sample; the expected channel count and cell kind follow from its sign.
struct AlphaCase {
    const char *name;
    uint16_t spp;
    std::vector<uint16_t> kinds;
    int alphaSample;  // -1: none delivered
    int alpha;
};

class ExtraAlpha : public ::testing::TestWithParam<std::tuple<AlphaCase, int, bool>> {};

TEST_P(ExtraAlpha, DeliveredInByteThreeWhereTheFileSays) {
    const auto &[c, bits, separate] = GetParam();
    TempDir dir;
    const std::string path = dir.file("extra.tif");
    extraFile(path, c.spp, uint16_t(bits), c.kinds, separate);
    // The file is opened anew for each mode and split setting, so no read position or switch
    // carries over.
    for (int mode : {FB_READ_SCANLINE, FB_READ_IMAGE}) {
        for (int wide : {0, 1}) {
            FB *fb = FBopen(path.c_str(), mode);
            ASSERT_NE(fb, nullptr) << FBgetError();
            FBimageInfo info{};
            info.size = sizeof info;
            ASSERT_EQ(FBgetImageInfo(fb, &info), 1);
            EXPECT_EQ(info.alphaSample, c.alphaSample);
            EXPECT_EQ(info.alpha, c.alpha);
            EXPECT_EQ(info.cells, c.alphaSample < 0 ? FB_CELLS_RGB : FB_CELLS_RGBA);
            EXPECT_EQ(fb->channels, c.alphaSample < 0 ? 3 : 4);
            const int cells = wide && bits == 16 ? 2 : 1;
            // The return value is the state reached, not the one asked for: asking for the split
            // on an 8-bit file gives 0.
            EXPECT_EQ(FBread16_set(fb, wide), cells == 2 ? 1 : 0);
            const size_t rowBytes = size_t(fb->width) * 4 * size_t(cells);
            Bytes px;
            if (mode == FB_READ_SCANLINE) {
                px = tifftest::readScanlines(fb, cells);
            } else {
                Bytes bottomUp(rowBytes * size_t(fb->height));
                ASSERT_EQ(FBread(fb, bottomUp.data()), fb->width * fb->height * cells);
                // Whole-picture mode delivers the bottom row first. With 3 rows, y = 0 copies
                // stored row 2, so both modes can share the checks below.
                for (int y = 0; y < fb->height; ++y)
                    px.insert(px.end(), bottomUp.begin() + ptrdiff_t(rowBytes) * (fb->height - 1 - y),
                              bottomUp.begin() + ptrdiff_t(rowBytes) * (fb->height - y));
            }
            for (uint32_t y = 0; y < uint32_t(fb->height); ++y)
                for (uint32_t x = 0; x < uint32_t(fb->width); ++x) {
                    const uint8_t *p = &px[y * rowBytes + x * 4 * size_t(cells)];
                    // Without a named alpha, byte 3 must read as opaque: 0xFFFF in two cells, 0xFF
                    // in one.
                    uint32_t want = 0xFFFF;
                    if (c.alphaSample >= 0) {
                        want = tifftest::positionSample(x, y, c.alphaSample);
                        if (bits == 16) want = want * 257 + uint32_t(c.alphaSample);
                    }
                    // A split pixel is a cell of low bytes followed by a cell of high bytes, so
                    // alpha 0x0A0E arrives as p[3] = 0x0E and p[7] = 0x0A.
                    const uint32_t got = cells == 2 ? p[3] | uint32_t(p[7]) << 8 : p[3];
                    // The split gives the full 16 bits and an 8-bit file its own value; a 16-bit
                    // file read without the split gives the high byte, 0x0A of 0x0A0E.
                    const uint32_t expect = cells == 2 || bits == 8 ? want & (cells == 2 ? 0xFFFF : 0xFF)
                                                                    : want >> 8;
                    ASSERT_EQ(got, expect) << x << "," << y;
                    // The colour is the first three samples all the same.
                    const uint32_t red = tifftest::positionSample(x, y, 0) * (bits == 16 ? 257 : 1);
                    // Sample 0 adds nothing to v * 257, so both of its bytes equal v.
                    const uint32_t gotRed = cells == 2 ? p[0] | uint32_t(p[4]) << 8 : p[0];
                    ASSERT_EQ(gotRed, cells == 2 || bits == 8 ? red : red >> 8);
                }
            FBclose(fb);
        }
    }
}

// The second row puts the alpha ahead of an unspecified sample, which must not displace it; the
// last has extra samples but no alpha, so the file reads as plain RGB.
const AlphaCase kAlphaCases[] = {
    {"fifth_unassociated", 5, {EXTRASAMPLE_UNSPECIFIED, EXTRASAMPLE_UNASSALPHA}, 4,
     FB_ALPHA_UNASSOCIATED},
    {"fourth_of_five_associated", 5, {EXTRASAMPLE_ASSOCALPHA, EXTRASAMPLE_UNSPECIFIED}, 3,
     FB_ALPHA_ASSOCIATED},
    {"sixth_associated", 6,
     {EXTRASAMPLE_UNSPECIFIED, EXTRASAMPLE_UNSPECIFIED, EXTRASAMPLE_ASSOCALPHA}, 5,
     FB_ALPHA_ASSOCIATED},
    {"none_named", 5, {EXTRASAMPLE_UNSPECIFIED, EXTRASAMPLE_UNSPECIFIED}, -1, FB_ALPHA_NONE},
};

INSTANTIATE_TEST_SUITE_P(
    Tiff, ExtraAlpha,
    ::testing::Combine(::testing::ValuesIn(kAlphaCases), ::testing::Values(8, 16), ::testing::Bool()),
    [](const auto &info) {
        // Test names may hold only letters, digits and underscores, and must differ:
        // "sixth_associated_16_planes" is one.
        return std::string(std::get<0>(info.param).name) + "_" +
               std::to_string(std::get<1>(info.param)) +
               (std::get<2>(info.param) ? "_planes" : "");
    });

// libtiff's RGBA conversion hands over 8 bits whatever the file holds: the
// 16-bit split is refused, and the picture reads as one cell a pixel.
TEST(TiffConverted, SixteenBitLabAndLogLuvStayEightBits) {
    TempDir dir;
    struct {
        uint16_t photometric, spp, compression;
    } kinds[] = {{PHOTOMETRIC_CIELAB, 3, COMPRESSION_NONE},
                 {PHOTOMETRIC_LOGLUV, 3, COMPRESSION_SGILOG},
                 {PHOTOMETRIC_LOGL, 1, COMPRESSION_SGILOG}};
    for (const auto &k : kinds) {
        const std::string path = dir.file("conv" + std::to_string(k.photometric) + ".tif");
        TIFF *t = TIFFOpen(path.c_str(), "w");
        ASSERT_NE(t, nullptr);
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 3u);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, 2u);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, k.spp);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, k.photometric);
        TIFFSetField(t, TIFFTAG_COMPRESSION, k.compression);
        // This pseudo-tag belongs to the SGILog codec, so libtiff knows it only once Compression
        // is set. It declares the rows below to be 16-bit integers.
        if (k.compression == COMPRESSION_SGILOG)
            TIFFSetField(t, TIFFTAG_SGILOGDATAFMT, SGILOGDATAFMT_16BIT);
        for (uint32_t y = 0; y < 2; ++y) {
            std::vector<uint16_t> row(3u * k.spp, uint16_t(3000 + 100 * y));
            ASSERT_EQ(TIFFWriteScanline(t, row.data(), y, 0), 1);
        }
        TIFFClose(t);
        for (int mode : {FB_READ_IMAGE, FB_READ_SCANLINE}) {
            FB *fb = FBopen(path.c_str(), mode);
            ASSERT_NE(fb, nullptr) << FBgetError();
            FBimageInfo info{};
            info.size = sizeof info;
            ASSERT_EQ(FBgetImageInfo(fb, &info), 1);
            // fileBits tells what is stored, readBits what a read delivers now. The second query
            // below checks that the refused split left readBits alone.
            EXPECT_EQ(info.fileBits, 16);
            EXPECT_EQ(info.readBits, 8);
            EXPECT_EQ(info.wideBits, 8);
            EXPECT_EQ(FBread16_set(fb, 1), 0);
            ASSERT_EQ(FBgetImageInfo(fb, &info), 1);
            EXPECT_EQ(info.readBits, 8);
            // The old call does not make such a file two cells a pixel either.
            FBtiff16_set(fb, 1);
            // Room for 3 x 2 pixels at one cell each, 24 bytes; a split picture would need 48.
            // FBread counts cells, so 6 is the whole picture and 3 one row.
            std::vector<uint8_t> px(3 * 2 * 4);
            if (mode == FB_READ_IMAGE)
                EXPECT_EQ(FBread(fb, px.data()), 6) << FBgetError();
            else
                EXPECT_EQ(FBread(fb, px.data()), 3) << FBgetError();
            FBclose(fb);
        }
    }
}

// FBtiff16_set turns the same split on, and the info tells it.
TEST(TiffConverted, OldSplitCallShowsInReadBits) {
    TempDir dir;
    const std::string path = dir.file("rgb16.tif");
    tifftest::Layout sp;
    sp.bits = 16;
    tifftest::writeTiff(path, sp, tifftest::positionSample);
    FB *fb = FBopen(path.c_str(), FB_READ_IMAGE);
    ASSERT_NE(fb, nullptr);
    FBimageInfo info{};
    info.size = sizeof info;
    FBtiff16_set(fb, 1);
    ASSERT_EQ(FBgetImageInfo(fb, &info), 1);
    EXPECT_EQ(info.readBits, 16);
    // Both calls work on one switch: this one turns off what FBtiff16_set turned on, and returns 0
    // for the state reached.
    EXPECT_EQ(FBread16_set(fb, 0), 0);
    ASSERT_EQ(FBgetImageInfo(fb, &info), 1);
    EXPECT_EQ(info.readBits, 8);
    FBclose(fb);
}

}  // namespace
