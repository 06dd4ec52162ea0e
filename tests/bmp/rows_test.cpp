// BMP written top first (FBwriteTopFirst): each row in its place, the file
// the bottom-first writer gives for the same picture.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bmp_build.h"
#include "fb.h"
#include "testutil.h"

using bmptest::pattern;
using fbtest::Bytes;
using fbtest::TempDir;

namespace {

// Gives the reference file: one FBwrite in FB_WRITE_IMAGE mode takes the whole picture, `pic`
// holding the bottom row first with four bytes a pixel. The answer is empty when the open fails,
// so a caller must check for that before comparing.
Bytes wholeFile(const std::string &path, int type, int w, int h, const Bytes &pic) {
    // The write gets a copy, so `pic` stays good for the top-first writes compared later.
    Bytes copy = pic;
    FB *fb = FBopen(path.c_str(), FB_WRITE_IMAGE, type, w, h, 4);
    EXPECT_NE(fb, nullptr) << FBgetError();
    if (!fb) return {};
    EXPECT_EQ(FBwrite(fb, copy.data()), w * h);
    EXPECT_EQ(FBclose(fb), 1);
    return fbtest::readFile(path);
}

// The picture's rows top first, in bands of `band` rows (0: one FBwrite a row).
Bytes topFirstFile(const std::string &path, int type, int w, int h, const Bytes &pic, int band) {
    const size_t rowBytes = size_t(w) * 4;
    Bytes rows(pic.size());
    // Turns the picture over: row y comes from row h - 1 - y, so with h = 3 the rows are taken in
    // the order 2, 1, 0.
    for (int y = 0; y < h; ++y)
        std::copy_n(pic.begin() + long(size_t(h - 1 - y) * rowBytes), rowBytes,
                    rows.begin() + long(size_t(y) * rowBytes));
    const Bytes before = rows;
    FB *fb = FBopen(path.c_str(), FB_WRITE_SCANLINE, type, w, h, 4);
    EXPECT_NE(fb, nullptr) << FBgetError();
    if (!fb) return {};
    // Has to come before the first row is written; after one, the call answers 0.
    EXPECT_EQ(FBwriteTopFirst(fb), 1);
    for (int y = 0; y < h;) {
        // The last band is cut to the rows left: 500 rows in bands of 7 make 71 full bands and one
        // of 3. A band higher than the picture becomes one call.
        const int n = band == 0 ? 1 : std::min(band, h - y);
        unsigned char *p = rows.data() + size_t(y) * rowBytes;
        // The two calls count differently: FBwrite answers the pixels of its row, FBwriteRows the
        // number of rows.
        if (band == 0) {
            EXPECT_EQ(FBwrite(fb, p), w) << FBgetError();
        } else {
            EXPECT_EQ(FBwriteRows(fb, p, n), n) << FBgetError();
        }
        y += n;
    }
    EXPECT_EQ(rows, before) << "the caller's rows are left as they were";
    EXPECT_EQ(FBclose(fb), 1) << FBgetError();
    return fbtest::readFile(path);
}

TEST(BmpTopFirst, GivesTheFileOfTheWholePicture) {
    // At 24 bits these widths need 1, 1, 0 and 3 bytes of padding a row: 32767 pixels take 98301
    // bytes, stored as 98304.
    struct Case {
        int w, h;
    } const sizes[] = {{1, 3}, {5, 2}, {300, 500}, {32767, 3}};
    TempDir dir;
    for (int type : {FB_TYPE_BMP24, FB_TYPE_BMP32}) {
        for (const Case &c : sizes) {
            SCOPED_TRACE(testing::Message() << "type " << type << ", " << c.w << " x " << c.h);
            const Bytes pic = pattern(c.w, c.h);
            const Bytes whole = wholeFile(dir.file("whole.bmp"), type, c.w, c.h, pic);
            // Without this stop, two failed opens would give two empty vectors and pass as equal
            // files.
            ASSERT_FALSE(whole.empty());
            for (int band : {0, 1, 7, c.h})
                EXPECT_EQ(topFirstFile(dir.file("top.bmp"), type, c.w, c.h, pic, band), whole)
                    << "bands of " << band;
        }
    }
}

TEST(BmpTopFirst, OnlyBeforeTheFirstRowAndIntoARegularFile) {
    TempDir dir;
    Bytes row = pattern(4, 1);
    // Two rows high, so after one row there is still room and the refusal can only come from the
    // row already written.
    FB *fb = FBopen(dir.file("a.bmp").c_str(), FB_WRITE_SCANLINE, FB_TYPE_BMP32, 4, 2, 4);
    ASSERT_NE(fb, nullptr);
    ASSERT_EQ(FBwrite(fb, row.data()), 4);
    EXPECT_EQ(FBwriteTopFirst(fb), 0) << "a row already went to the bottom";
    EXPECT_EQ(FBclose(fb), 1);

    fb = FBopen("/dev/null", FB_WRITE_SCANLINE, FB_TYPE_BMP24, 4, 2, 3);
    ASSERT_NE(fb, nullptr) << FBgetError();
    EXPECT_EQ(FBwriteTopFirst(fb), 0) << "a device has no places for rows";
    EXPECT_EQ(FBclose(fb), 1);

    fb = FBopen(dir.file("a.bmp").c_str(), FB_WRITE_IMAGE, FB_TYPE_BMP24, 4, 2, 3);
    ASSERT_NE(fb, nullptr);
    EXPECT_EQ(FBwriteTopFirst(fb), 0) << "whole pictures have their own order";
    EXPECT_EQ(FBclose(fb), 1);

    // Writers that take the top row first already.
    fb = FBopen(dir.file("a.tif").c_str(), FB_WRITE_SCANLINE, FB_TYPE_TIFF, 4, 2, 3);
    ASSERT_NE(fb, nullptr);
    // Answers 1 although nothing has to change, so a caller can ask for this order without knowing
    // the type.
    EXPECT_EQ(FBwriteTopFirst(fb), 1);
    EXPECT_EQ(FBclose(fb), 1);
    EXPECT_EQ(FBwriteTopFirst(nullptr), 0);
}

// A row past the last has no place; a file closed early has zeros at the
// bottom, where its missing rows go.
TEST(BmpTopFirst, RowsPastTheLastAndFilesClosedEarly) {
    TempDir dir;
    const std::string path = dir.file("short.bmp");
    Bytes rows = pattern(2, 3);
    FB *fb = FBopen(path.c_str(), FB_WRITE_SCANLINE, FB_TYPE_BMP32, 2, 3, 4);
    ASSERT_NE(fb, nullptr);
    ASSERT_EQ(FBwriteTopFirst(fb), 1);
    EXPECT_EQ(FBwriteRows(fb, rows.data(), 3), 3);
    EXPECT_EQ(FBwrite(fb, rows.data()), 0);
    EXPECT_NE(std::string(FBgetError()).find("no room for another"), std::string::npos);
    EXPECT_EQ(FBclose(fb), 1) << "the picture was whole";

    fb = FBopen(path.c_str(), FB_WRITE_SCANLINE, FB_TYPE_BMP32, 2, 3, 4);
    ASSERT_NE(fb, nullptr);
    ASSERT_EQ(FBwriteTopFirst(fb), 1);
    EXPECT_EQ(FBwriteRows(fb, rows.data(), 2), 2);
    FBclose(fb);
    const Bytes file = fbtest::readFile(path);
    // The missing row still takes its place: 54 header bytes and three rows of 2 * 4 bytes make
    // 78. Bytes 54 to 61 are the bottom row, and the top row starts at 70.
    ASSERT_EQ(file.size(), size_t(54 + 3 * 8));
    EXPECT_EQ(Bytes(file.begin() + 54, file.begin() + 62), Bytes(8, 0)) << "the bottom row";
    // The top row, stored last: blue, green, red, alpha of the first row written.
    EXPECT_EQ(file[54 + 16], rows[2]);
    EXPECT_EQ(file[54 + 18], rows[0]);
}

}  // namespace
