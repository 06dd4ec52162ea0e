// Reading SGI images through FBopen: pixel mapping, colormaps, order, refusals.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "fb.h"
#include "sgiutil.h"
#include "testutil.h"

namespace {

using fbtest::Bytes;
using fbtest::SgiHeader;
using fbtest::TempDir;
using Samples = std::vector<std::vector<std::vector<uint16_t>>>;

// One scanline of a 2-pixel, 1-row file, read over pixels preset to 0xAB.
Bytes readOneRow(const std::string &path) {
    // Gives back the pixels only when a full row arrived. A failed open or a short read yields an
    // empty vector, which matches none of the expected rows.
    FB *fb = FBopen(path.c_str(), FB_READ_SCANLINE);
    if (!fb) return {};
    Bytes px(4 * size_t(fb->width), 0xAB);
    int n = FBread(fb, px.data());
    FBclose(fb);
    return n == int(px.size() / 4) ? px : Bytes{};
}

// The table fixes which byte each channel fills: grey goes to byte 3, the others go to bytes 0 to
// 3 in order. Where two or three channels leave no alpha, byte 3 becomes 255.
TEST(SgiRead, PixelMapping) {
    struct Case {
        const char *what;
        int channels, bpc;
        Samples s;
        Bytes want;
    } cases[] = {
        {"grey fills byte 3 only", 1, 1, {{{10, 20}}}, {0xAB, 0xAB, 0xAB, 10, 0xAB, 0xAB, 0xAB, 20}},
        {"two channels", 2, 1, {{{1, 2}}, {{3, 4}}}, {1, 3, 0xAB, 255, 2, 4, 0xAB, 255}},
        {"16-bit RGB gives high bytes", 3, 2, {{{0x1234, 0xFF01}}, {{0x5600, 0x0001}}, {{0x9A9A, 0x8000}}},
         {0x12, 0x56, 0x9A, 255, 0xFF, 0x00, 0x80, 255}},
        {"RGBA", 4, 1, {{{1, 2}}, {{3, 4}}, {{5, 6}}, {{7, 8}}}, {1, 3, 5, 7, 2, 4, 6, 8}},
        {"fifth channel unread", 5, 1, {{{1, 2}}, {{3, 4}}, {{5, 6}}, {{7, 8}}, {{9, 9}}}, {1, 3, 5, 7, 2, 4, 6, 8}},
    };
    TempDir dir;
    for (const auto &c : cases) {
        // Storage 0 and 1 share one expected row, so a difference between the two readers shows at
        // once.
        for (int storage : {0, 1}) {
            SCOPED_TRACE(std::string(c.what) + (storage ? " run-length" : " verbatim"));
            SgiHeader h;
            h.storage = storage;
            h.bpc = c.bpc;
            h.columns = 2;
            h.channels = c.channels;
            const std::string path = dir.file("m.rgb");
            fbtest::writeFile(path, fbtest::sgiFile(h, c.s));
            EXPECT_EQ(readOneRow(path), c.want) << FBgetError();
        }
    }
}

TEST(SgiRead, DefaultColourMap) {
    struct Case {
        int bpc;
        uint32_t kind;
    } cases[] = {{1, 1}, {1, 2}, {2, 1}};
    TempDir dir;
    for (const auto &c : cases) {
        SgiHeader h;
        h.bpc = c.bpc;
        h.columns = 5;
        h.colormap = c.kind;
        // 2-byte indices take their low byte.
        const uint16_t high = c.bpc == 2 ? 0x0100 : 0;
        // For 2-byte samples 0x0100 is added to the first and last index, giving 0x0105 and
        // 0x01FF. The colours expected are still those of 5 and 255.
        const Samples s = {{{uint16_t(high | 5), 9, 40, 56, uint16_t(high | 255)}}};
        const std::string path = dir.file("c.rgb");
        fbtest::writeFile(path, fbtest::sgiFile(h, s));
        FB *fb = FBopen(path.c_str(), FB_READ_SCANLINE);
        ASSERT_NE(fb, nullptr) << FBgetError();
        EXPECT_EQ(fb->channels, 3);
        // Five pixels of 4 bytes. The map sets three bytes of each, and the 0xAB left in byte 3
        // proves that alpha is not touched.
        Bytes px(20, 0xAB);
        ASSERT_EQ(FBread(fb, px.data()), 5);
        EXPECT_EQ(px, (Bytes{255, 0, 255, 0xAB, 198, 113, 113, 0xAB, 91, 91, 91, 0xAB, 0, 0, 0, 0xAB,
                             255, 255, 255, 0xAB}));
        FBclose(fb);
    }
}

TEST(SgiRead, UnknownColormapKindDeliversNothing) {
    SgiHeader h;
    h.columns = 2;
    h.rows = 2;
    h.colormap = 3;
    TempDir dir;
    const std::string path = dir.file("k.rgb");
    fbtest::writeFile(path, fbtest::sgiFile(h, {{{1, 2}, {3, 4}}}));
    FB *fb = FBopen(path.c_str(), FB_READ_SCANLINE);
    // An unknown kind does not stop the open; the two reads below must both answer 0.
    ASSERT_NE(fb, nullptr);
    Bytes px(8);
    EXPECT_EQ(FBread(fb, px.data()), 0);
    EXPECT_EQ(FBread(fb, px.data()), 0);
    FBclose(fb);
}

// Scanlines come top row first; a whole picture puts the bottom row first.
TEST(SgiRead, RowOrder) {
    SgiHeader h;
    h.storage = 1;
    h.columns = 1;
    h.rows = 2;
    TempDir dir;
    const std::string path = dir.file("o.rgb");
    // The first row listed is the bottom one, so scanline reads meet 20 before 10 and the whole
    // picture holds 10 before 20.
    fbtest::writeFile(path, fbtest::sgiFile(h, {{{10}, {20}}}));
    FB *fb = FBopen(path.c_str(), FB_READ_SCANLINE);
    ASSERT_NE(fb, nullptr);
    EXPECT_EQ(FBget_BitsPerChannel(fb), 8);
    Bytes px(4);
    ASSERT_EQ(FBread(fb, px.data()), 1);
    EXPECT_EQ(px[3], 20);
    ASSERT_EQ(FBread(fb, px.data()), 1);
    EXPECT_EQ(px[3], 10);
    EXPECT_EQ(FBread(fb, px.data()), 0);
    FBclose(fb);

    // Opened again because the scanline reads above have used up the first handle, and because the
    // mode is chosen at the open.
    fb = FBopen(path.c_str(), FB_READ_IMAGE);
    ASSERT_NE(fb, nullptr);
    Bytes whole(8);
    ASSERT_EQ(FBread(fb, whole.data()), 2);
    EXPECT_EQ(whole[3], 10);
    EXPECT_EQ(whole[7], 20);
    FBclose(fb);
}

TEST(SgiRead, Refusals) {
    TempDir dir;
    SgiHeader wide;
    wide.columns = 40000;
    wide.dim = 1;
    fbtest::writeFile(dir.file("wide.rgb"), fbtest::sgiHeader(wide));
    SgiHeader tables;
    tables.storage = 1;
    tables.rows = 1000;
    Bytes shortTables = fbtest::sgiHeader(tables);
    // Of the 4000 bytes that 1000 row starts take for each channel, only 700 - 512 = 188 are
    // there, so the open fails inside the first table.
    shortTables.resize(700);
    fbtest::writeFile(dir.file("tables.rgb"), shortTables);
    struct Case {
        std::string name, text;
    } cases[] = {
        {"wide.rgb", "FBopen: (" + dir.file("wide.rgb") + ") SGI image of 40000 x 1 is too large."},
        {"tables.rgb", "iopen: Format error (reading rowstart)"},
    };
    const int fds = fbtest::openDescriptors();
    for (const auto &c : cases) {
        EXPECT_EQ(FBopen(dir.file(c.name).c_str(), FB_READ_SCANLINE), nullptr);
        EXPECT_EQ(FBgetError(), c.text);
    }
    // A refused open must give its descriptor back, so the count is the same as before the loop.
    EXPECT_EQ(fbtest::openDescriptors(), fds);

    // Through a pipe the rows cannot be sought.
    SgiHeader h;
    Bytes file = fbtest::sgiFile(h, {{{1}}});
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // The write finishes without a reader because so small a file fits into the pipe's buffer.
    ASSERT_EQ(write(p[1], file.data(), file.size()), ssize_t(file.size()));
    close(p[1]);
    EXPECT_EQ(FBopenfd(p[0], FB_READ_SCANLINE), nullptr);
    EXPECT_STREQ(FBgetError(), "FBopen: (filedescriptor) Can't read SGI format from a pipe.");
    close(p[0]);
}

// A damaged row fails its scanline and delivers nothing.
TEST(SgiRead, CorruptRowFailsItsScanline) {
    SgiHeader h;
    h.storage = 1;
    h.columns = 2;
    h.rows = 2;
    Bytes b = fbtest::sgiFile(h, {{{1, 2}, {3, 4}}});
    // Row 1 (read first) gets a run longer than the row.
    const size_t start = size_t(b[512 + 4] << 24 | b[512 + 5] << 16 | b[512 + 6] << 8 | b[512 + 7]);
    // The count 5 has its high bit clear and so means a run, which would write 5 pixels into a row
    // of 2.
    b[start] = 0x05;
    TempDir dir;
    fbtest::writeFile(dir.file("bad.rgb"), b);
    FB *fb = FBopen(dir.file("bad.rgb").c_str(), FB_READ_SCANLINE);
    ASSERT_NE(fb, nullptr);
    Bytes px(8, 0xAB);
    EXPECT_EQ(FBread(fb, px.data()), 0);
    EXPECT_STREQ(FBgetError(), "corrupt run-length row");
    // The buffer must come back as it was: the bad run is noticed before any pixel reaches the
    // caller.
    EXPECT_EQ(px, Bytes(8, 0xAB));
    FBclose(fb);
}

}  // namespace
