// Pictures of every size the library holds convert a band of rows at a
// time: sides of 32767 land row for row, and a picture far larger than the
// bands converts in memory that does not grow with it.
#include "fb.h"
#include "tooltest.h"

using namespace tooltest;
using fbtest::TempDir;

namespace {

// A sanitizer's shadow memory and quarantine make a tool's footprint no
// measure.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kMemoryMeasured = false;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
constexpr bool kMemoryMeasured = false;
#else
constexpr bool kMemoryMeasured = true;
#endif
#else
constexpr bool kMemoryMeasured = true;
#endif

// Opaque, so that every format keeps it exactly; each sample tells its
// row and column apart, so a row or column out of place shows.
Rgba gridPicture(int w, int h) {
    Rgba p{w, h, Bytes(size_t(w) * h * 4)};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t *q = &p.px[(size_t(y) * w + x) * 4];
            q[0] = uint8_t(x);
            q[1] = uint8_t((x >> 8) ^ y);
            q[2] = uint8_t((y >> 8) * 3 + (x >> 12));
            q[3] = 255;
        }
    return p;
}

// An SGI file of w x h written through the library a scanline at a time,
// its rows `row(y, cells)` from the top.
template <typename Row> bool writeSgi(const std::string &path, int w, int h, Row row) {
    FB *fb = FBopen(path.c_str(), FB_WRITE_SCANLINE, FB_TYPE_SGI, w, h, 4);
    if (!fb) return false;
    std::vector<uint8_t> cells(size_t(w) * 4);
    bool ok = true;
    for (int y = 0; y < h && ok; ++y) {
        row(y, cells.data());
        ok = FBwrite(fb, cells.data()) == w;
    }
    return FBclose(fb) && ok;
}

}  // namespace

// 32767 x 8 and 8 x 32767 through every libfb writer and back: each row and
// column in its place, whichever way the writer takes them (BMP whole).
TEST(Large, LongestRowsAndColumnsConvertRowForRow) {
    TempDir dir;
    for (const auto &[w, h] : {std::pair{32767, 8}, std::pair{8, 32767}}) {
        const Rgba pic = gridPicture(w, h);
        const std::string src = dir.file("src.pam");
        fbtest::writeFile(src, pamFile(pic, false));
        for (const char *type : {"sgi", "tiff", "tiff16", "rla", "pix", "bmp24", "bmp32"}) {
            SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h) + " " + type);
            const std::string mid = dir.file(std::string("mid.") + type);
            ToolRun r = runTool("fbconvert", {"--type", type, src, mid});
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(readBack(dir, mid), pic);
        }
    }
}

// 32767 x 2048 (a whole picture of 256 MiB) SGI to TIFF and TIFF to RLA:
// the converter's memory stays a small part of it.
TEST(Large, AHugePictureConvertsInBoundedMemory) {
    TempDir dir;
    const int w = 32767, h = 2048;
    const std::string sgi = dir.file("big.sgi"), tif = dir.file("big.tif"), rla = dir.file("big.rla");
    ASSERT_TRUE(writeSgi(sgi, w, h, [&](int y, uint8_t *cells) {
        for (int x = 0; x < w; ++x) {
            uint8_t *q = cells + size_t(x) * 4;
            q[0] = uint8_t(y), q[1] = uint8_t(y >> 8), q[2] = uint8_t(x >> 7), q[3] = 255;
        }
    }));
    const long wholeKb = long(size_t(w) * h * 4 / 1024);
    for (const auto &[from, to] : {std::pair{sgi, tif}, std::pair{tif, rla}}) {
        SCOPED_TRACE(from + " -> " + to);
        ToolRun r = runTool("fbconvert", {from, to});
        ASSERT_EQ(r.status, 0) << r.err;
        if (kMemoryMeasured) {
            EXPECT_LT(r.peakKb, 64 * 1024) << "the whole picture is " << wholeKb << " KiB";
        }
    }
    // Every row where it was, the last one included.
    ToolRun a = runTool("fbinfo", {"--checksum", sgi}), b = runTool("fbinfo", {"--checksum", rla});
    ASSERT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(a.out.substr(a.out.find("crc32")), b.out.substr(b.out.find("crc32")));
}
