// TIFF orientations through the tools: every one stands upright as
// ImageMagick's -auto-orient stands it (5 to 8 turned, so 67 x 45 becomes
// 45 x 67), at 8 and 16 bits, whole, per scanline and a row at a time.
#include "tooltest.h"

using namespace tooltest;
using fbtest::TempDir;

namespace {

bool havePeers() {
    return fbtest::runProgram({"convert", "-version"}, "/dev/null", "/dev/null") == 0 &&
           fbtest::runProgram({"tiffset"}, "/dev/null", "/dev/null") >= 0 &&
           fbtest::runProgram({"tiffinfo", "-h"}, "/dev/null", "/dev/null") >= 0;
}

// A 67 x 45 PPM whose every pixel differs from its mirror images.
Bytes pattern(int bits) {
    const int w = 67, h = 45;
    const std::string head = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n" +
                             (bits == 16 ? "65535" : "255") + "\n";
    Bytes b(head.begin(), head.end());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int v : {x * 3 + 1, y * 5 + 2, (x * y) % 251}) {
                if (bits == 16) b.push_back(uint8_t(v));
                b.push_back(uint8_t(v * 7 % 256));
            }
    return b;
}

std::string sumOf(const ToolRun &r) {
    const size_t at = r.out.find("crc32");
    return at == std::string::npos ? "(none) " + r.err : r.out.substr(at);
}

TEST(TiffOrientation, StandsUprightAsImageMagickDoes) {
    if (!havePeers()) GTEST_SKIP() << "ImageMagick or libtiff-tools are not installed";
    TempDir dir;
    for (int bits : {8, 16}) {
        const std::string source = dir.file("p" + std::to_string(bits) + ".ppm"),
                          base = dir.file("b" + std::to_string(bits) + ".tif");
        fbtest::writeFile(source, pattern(bits));
        ASSERT_EQ(fbtest::runProgram({"convert", source, "-compress", "none", base}), 0);
        for (int o = 1; o <= 8; ++o) {
            const std::string name = std::to_string(bits) + "-o" + std::to_string(o);
            SCOPED_TRACE(name);
            const std::string tif = dir.file(name + ".tif"), ref = dir.file(name + ".ppm"),
                              rows = dir.file(name + "-rows.ppm");
            fbtest::writeFile(tif, fbtest::readFile(base));
            ASSERT_EQ(fbtest::runProgram({"tiffset", "-s", "274", std::to_string(o), tif}, "/dev/null", "/dev/null"),
                      0);
            ASSERT_EQ(fbtest::runProgram({"convert", tif, "-auto-orient", ref}, "/dev/null", "/dev/null"), 0);
            const std::string want = sumOf(runTool("fbinfo", {"--checksum", ref}));
            ToolRun whole = runTool("fbinfo", {"--checksum", tif});
            EXPECT_EQ(sumOf(whole), want);
            EXPECT_NE(whole.out.find(o >= 5 ? "tiff 45x67" : "tiff 67x45"), std::string::npos) << whole.out;
            EXPECT_EQ(sumOf(runTool("fbinfo", {"--checksum", "--scanline", tif})), want);
            // fbconvert --scanline moves the picture a row at a time where it can.
            ASSERT_EQ(runTool("fbconvert", {"-q", "--scanline", tif, rows}).status, 0);
            EXPECT_EQ(sumOf(runTool("fbinfo", {"--checksum", rows})), want);
        }
    }
}

}  // namespace
