// Bit-field BMPs with an alpha mask deliver their alpha, and say so.
#include <gtest/gtest.h>

#include "bmp_build.h"

namespace {

using bmptest::Bytes;
using fbtest::TempDir;

// Each case is written to a file and opened in both read modes, so whole-image and scanline
// handles must report and deliver the alpha alike.
TEST(BmpInfo, AlphaMaskIsDeliveredAndReported) {
    struct {
        const char *name;
        int header, bits;
        uint32_t compression;
        std::vector<uint32_t> masks;
        Bytes stored;  // two pixels: alpha on, then off
        // Bits per colour field as the file stores them: mask 0x7C00 covers bits 10 to 14, so 5,
        // although that case's alpha mask 0x8000 is a single bit.
        int fileBits;
    } cases[] = {
        {"16_v3", 56, 16, 3u, {0x7C00, 0x03E0, 0x001F, 0x8000},
         {0xFF, 0xFF, 0x1F, 0x00}, 5},
        {"16_alphabitfields", 40, 16, 6, {0x0F00, 0x00F0, 0x000F, 0xF000}, {0xFF, 0xFF, 0x0F, 0x00}, 4},
        {"32_v4", 108, 32, 3u, {0xFF0000, 0xFF00, 0xFF, 0xFF000000},
         {0x10, 0x20, 0x30, 0xFF, 0x10, 0x20, 0x30, 0x00}, 8},
    };
    TempDir dir;
    for (const auto &c : cases) {
        bmptest::Dib d;
        d.header = c.header;
        d.width = 2;
        d.bits = c.bits;
        d.compression = c.compression;
        d.masks = c.masks;
        d.pixels = bmptest::rows({c.stored});
        const std::string path = dir.file(std::string(c.name) + ".bmp");
        fbtest::writeFile(path, bmptest::bmpBytes(d));
        for (int mode : {FB_READ_IMAGE, FB_READ_SCANLINE}) {
            FB *fb = FBopen(path.c_str(), mode);
            ASSERT_NE(fb, nullptr) << c.name << ": " << FBgetError();
            FBimageInfo info{};
            info.size = sizeof info;
            ASSERT_EQ(FBgetImageInfo(fb, &info), 1);
            EXPECT_EQ(info.cells, FB_CELLS_RGBA) << c.name;
            EXPECT_EQ(info.alphaSample, 3) << c.name;
            EXPECT_EQ(info.alpha, FB_ALPHA_UNSPECIFIED) << c.name;
            EXPECT_EQ(info.pixelBits, c.bits) << c.name;
            EXPECT_EQ(info.fileBits, c.fileBits) << c.name;
            // Both pixels lie in one row, so eight RGBA bytes hold the picture in either mode.
            uint8_t px[8] = {};
            ASSERT_GT(FBread(fb, px), 0) << FBgetError();
            // 16_v3 stores 0xFFFF and then 0x001F, low byte first. Under mask 0x8000 the first
            // pixel's alpha bit is set and widens to 255; the second's is clear and gives 0.
            EXPECT_EQ(px[3], 255) << c.name;
            EXPECT_EQ(px[7], 0) << c.name;
            FBclose(fb);
        }
    }
}

}  // namespace
