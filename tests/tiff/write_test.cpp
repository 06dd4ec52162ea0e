// Writing TIFF: tags and strips, 8- and 16-bit samples, round trips,
// descriptors, standard output and pipes, files other programs read.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "tiff_files.h"

using fbtest::Bytes;
using namespace tifftest;

namespace {

// Each test also runs TiffTest's checks, so a write that gives the right picture still fails if it
// leaves a descriptor, a memory block or a temporary file behind.
class TiffWrite : public TiffTest {};

// Cells for a w x h picture, top row first; 16 bits take two cells a pixel.
Bytes cellsFor(int w, int h, int cellsPerPixel) {
    Bytes b(size_t(w) * size_t(h) * 4 * size_t(cellsPerPixel));
    // i * 7 alone would repeat every 256 bytes, that is every 64 cells. The slow i / 13 term
    // shifts it: byte 256 is 19, where byte 0 is 0.
    for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(i * 7 + i / 13);
    return b;
}

// Writes the picture per scanline (top row first) or whole (bottom row first).
void writePicture(FB *fb, const Bytes &topFirst, int cellsPerPixel, bool perScanline) {
    const size_t rowBytes = size_t(fb->width) * 4 * size_t(cellsPerPixel);
    const int h = fb->height;
    if (perScanline) {
        // FBwrite takes a pointer to writable bytes and `topFirst` is const, so each row goes
        // through a copy.
        Bytes row(rowBytes);
        for (int y = 0; y < h; ++y) {
            memcpy(row.data(), &topFirst[size_t(y) * rowBytes], rowBytes);
            // A scanline write answers with the pixels of the row, whatever the number of cells,
            // unlike the whole-picture write below.
            ASSERT_EQ(FBwrite(fb, row.data()), fb->width);
        }
        return;
    }
    Bytes whole(topFirst.size());
    // Row y moves to h - 1 - y, so the file holds the same picture in both modes and tests can
    // compare it with `topFirst`. For 13 x 7 at 16 bits the answer is 13 * 7 * 2 = 182.
    for (int y = 0; y < h; ++y) memcpy(&whole[size_t(h - 1 - y) * rowBytes], &topFirst[size_t(y) * rowBytes], rowBytes);
    EXPECT_EQ(FBwrite(fb, whole.data()), fb->width * h * cellsPerPixel) << "the answer counts cells";
}

// The first three fields go to FBopen; the others are what the open picture and the finished file
// must show.
struct TagCase {
    int type, channels, width;
    uint16_t spp, photometric, bits;
    uint32_t rowsPerStrip;
    uint16_t extraCount;
};

// The expected strip heights fit 8192 divided by the samples in a row, rounded down and at least
// 1: 100 * 4 gives 20, 10 * 3 gives 273, and 3000 * 3 gives 0, raised to 1. They count samples,
// not bytes, so the 16-bit row of 10 * 3 also has 273.
TEST_F(TiffWrite, TagsAndStrips) {
    const TagCase cases[] = {
        {FB_TYPE_TIFF, 4, 100, 4, PHOTOMETRIC_RGB, 8, 20, 1},
        {FB_TYPE_TIFF, 3, 3000, 3, PHOTOMETRIC_RGB, 8, 1, 0},
        {FB_TYPE_TIFF, 2, 10, 3, PHOTOMETRIC_RGB, 8, 273, 0},
        {FB_TYPE_TIFF, 6, 10, 4, PHOTOMETRIC_RGB, 8, 204, 1},
        {FB_TYPE_TIFF, 1, 10, 1, PHOTOMETRIC_MINISBLACK, 8, 819, 0},
        {FB_TYPE_TIFF16, 3, 10, 3, PHOTOMETRIC_RGB, 16, 273, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.channels << " channels, width " << c.width);
        std::string path = dir.file("w.tif");
        FB *fb = FBopen(path.c_str(), FB_WRITE_SCANLINE, c.type, c.width, 2, c.channels);
        ASSERT_NE(fb, nullptr) << FBgetError();
        // The open picture reports the samples stored, not the channels asked for: 2 becomes 3 and
        // 6 becomes 4.
        EXPECT_EQ(fb->channels, c.spp);
        EXPECT_EQ(fb->type, c.type);
        EXPECT_EQ(FBget_BitsPerChannel(fb), c.bits);
        const int cells = c.bits == 16 ? 2 : 1;
        writePicture(fb, cellsFor(c.width, 2, cells), cells, true);
        // The file is complete only after FBclose, so it is read back after this.
        EXPECT_EQ(FBclose(fb), 1);
        Written w = readWritten(path);
        // Both dimensions in one comparison: 100 x 2 gives 1002.
        EXPECT_EQ(w.width * 10 + w.height, uint32_t(c.width) * 10 + 2);
        EXPECT_EQ(w.spp, c.spp);
        EXPECT_EQ(w.bits, c.bits);
        EXPECT_EQ(w.photometric, c.photometric);
        EXPECT_EQ(w.compression, COMPRESSION_LZW);
        EXPECT_EQ(w.planar, PLANARCONFIG_CONTIG);
        EXPECT_EQ(w.rowsPerStrip, c.rowsPerStrip);
        EXPECT_EQ(w.extraCount, c.extraCount);
        if (c.extraCount) {
            EXPECT_EQ(w.extraKind, EXTRASAMPLE_UNASSALPHA);
        }
        // Without the tag, readers take the first row as the top one, which is the order the rows
        // were written in.
        EXPECT_FALSE(w.hasOrientation);
    }
}

TEST_F(TiffWrite, SampleBytesFromTheCells) {
    // 8 bits: bytes 0 to 2 (and 3) of each cell; one channel takes byte 3.
    // 16 bits: cell 2i gives the high bytes, cell 2i + 1 the low bytes.
    struct Case {
        // The picture is a single pixel, so `samples` is everything the file holds. The last case
        // takes byte 3 of both cells, 0xC0 and 0x03, and makes 0xC003.
        int type, channels;
        Bytes cells;
        std::vector<uint32_t> samples;
    } cases[] = {
        {FB_TYPE_TIFF, 3, {1, 2, 3, 4}, {1, 2, 3}},
        {FB_TYPE_TIFF, 4, {1, 2, 3, 4}, {1, 2, 3, 4}},
        {FB_TYPE_TIFF, 1, {1, 2, 3, 4}, {4}},
        {FB_TYPE_TIFF16, 3, {0x12, 0xA0, 0xB0, 0xC0, 0x34, 0x01, 0x02, 0x03}, {0x1234, 0xA001, 0xB002}},
        {FB_TYPE_TIFF16, 4, {0x12, 0xA0, 0xB0, 0xC0, 0x34, 0x01, 0x02, 0x03}, {0x1234, 0xA001, 0xB002, 0xC003}},
        {FB_TYPE_TIFF16, 1, {0x12, 0xA0, 0xB0, 0xC0, 0x34, 0x01, 0x02, 0x03}, {0xC003}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << ", " << c.channels << " channels");
        std::string path = dir.file("s.tif");
        FB *fb = FBopen(path.c_str(), FB_WRITE_SCANLINE, c.type, 1, 1, c.channels);
        ASSERT_NE(fb, nullptr) << FBgetError();
        // The answer is one pixel, also for the 16-bit cases that pass two cells.
        EXPECT_EQ(FBwrite(fb, c.cells.data()), 1);
        FBclose(fb);
        EXPECT_EQ(readWritten(path).samples, c.samples);
    }
}

// Rows are packed several pixels at a time: every width up to a few blocks
// and its last pixels come out as the cells say.
TEST_F(TiffWrite, SixteenBitSamplesAtEveryWidth) {
    for (int channels : {3, 4})
        for (int w = 1; w <= 9; ++w) {
            SCOPED_TRACE(testing::Message() << channels << " channels, width " << w);
            const Bytes cells = cellsFor(w, 2, 2);
            std::string path = dir.file("wide16.tif");
            FB *fb = FBopen(path.c_str(), FB_WRITE_SCANLINE, FB_TYPE_TIFF16, w, 2, channels);
            ASSERT_NE(fb, nullptr) << FBgetError();
            writePicture(fb, cells, 2, true);
            ASSERT_EQ(FBclose(fb), 1) << FBgetError();
            const Written got = readWritten(path);
            // Fatal, because Written::at below indexes without a range check.
            ASSERT_EQ(got.samples.size(), size_t(w) * 2 * size_t(channels));
            for (uint32_t y = 0; y < 2; ++y)
                for (uint32_t x = 0; x < uint32_t(w); ++x)
                    for (int c = 0; c < channels; ++c) {
                        // A pixel is 8 bytes: four high bytes, then the four low bytes that go
                        // with them. For the first pixel, sample 1 joins bytes 1 and 5 of the
                        // pattern, 7 and 35, into 0x0723.
                        const unsigned char *px = &cells[(size_t(y) * size_t(w) + x) * 8];
                        EXPECT_EQ(got.at(x, y, c), uint32_t(px[c] << 8 | px[4 + c])) << x << "," << y;
                    }
        }
}

// Rows past the picture's last make it taller, as libtiff's own scanline
// writer makes it, whether they join the last strip or start new ones; a
// picture closed before its last row keeps the rows it was given, in a
// strip cut short as libtiff would cut it.
TEST_F(TiffWrite, RowsPastTheLastAndBeforeIt) {
    struct Case {
        int type, width;  // 10 pixels: 204 rows a strip; 1024: 2 rows
    } const cases[] = {{FB_TYPE_TIFF, 10}, {FB_TYPE_TIFF, 1024}, {FB_TYPE_TIFF16, 1024}};
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << ", width " << c.width);
        const int m = c.type == FB_TYPE_TIFF16 ? 2 : 1;
        const Bytes cells = cellsFor(c.width, 6, m);
        const size_t rowBytes = size_t(c.width) * 4 * size_t(m);
        // FBwrite's parameter is not const, hence the cast; the pointer leads straight into the
        // shared `cells`.
        auto row = [&](int y) { return const_cast<unsigned char *>(&cells[size_t(y) * rowBytes]); };
        std::string path = dir.file("rows.tif");
        // Three rows are declared and six are written. At width 10 they all fit the first strip.
        // At width 1024 the strips hold rows 0-1, 2-3 and 4-5, so row 3 joins the last declared
        // strip and row 4 starts a new one.
        FB *fb = FBopen(path.c_str(), FB_WRITE_SCANLINE, c.type, c.width, 3, 4);
        ASSERT_NE(fb, nullptr) << FBgetError();
        for (int y = 0; y < 6; ++y) ASSERT_EQ(FBwrite(fb, row(y)), c.width) << "row " << y;
        ASSERT_EQ(FBclose(fb), 1) << FBgetError();
        const Written got = readWritten(path);
        EXPECT_EQ(got.height, 6u);
        ASSERT_EQ(got.samples.size(), 6 * size_t(c.width) * 4);
        // Compared byte for byte, so tags, strip offsets and the compressed data must all agree.
        // libtiff gets the same declared height of 3, so that its file grows in the same way, and
        // writes to a second path because it reads from the first.
        EXPECT_EQ(fbtest::readFile(path), libtiffRewrite(path, 3, dir.file("libtiff.tif")));

        // Now the other way round: six rows declared, three given, over the same path. FBclose
        // must still succeed.
        fb = FBopen(path.c_str(), FB_WRITE_SCANLINE, c.type, c.width, 6, 4);
        ASSERT_NE(fb, nullptr) << FBgetError();
        for (int y = 0; y < 3; ++y) ASSERT_EQ(FBwrite(fb, row(y)), c.width);
        EXPECT_EQ(FBclose(fb), 1) << FBgetError();
        TIFF *t = TIFFOpen(path.c_str(), "r");
        ASSERT_NE(t, nullptr);
        // Room for just the three rows given. The strips are decoded one by one, so the check does
        // not depend on the height in the header.
        Bytes strips(3 * size_t(c.width) * 4 * size_t(m));
        for (uint32_t s = 0, at = 0; at < strips.size(); ++s) {
            // The space left limits each read. At width 1024 and 8 bits, strip 0 gives 8192 bytes
            // and strip 1 the remaining 4096.
            const tmsize_t n = TIFFReadEncodedStrip(t, s, strips.data() + at, tmsize_t(strips.size() - at));
            // This also keeps the loop from running for ever, since `at` would not move on an
            // empty or failed read.
            ASSERT_GT(n, 0) << "strip " << s;
            at += uint32_t(n);
        }
        TIFFClose(t);
        // The rows as samples, to set beside the taller file's first three.
        std::vector<uint32_t> samples(strips.size() / size_t(m));
        for (size_t i = 0; i < samples.size(); ++i) {
            uint16_t w = strips[i];
            if (m == 2) memcpy(&w, &strips[2 * i], 2);
            samples[i] = w;
        }
        // `got` still holds the six-row file read earlier; its size was asserted there, so it has
        // enough samples for this range.
        EXPECT_TRUE(std::equal(samples.begin(), samples.end(), got.samples.begin()));
    }
}

// Written in either mode, read back in either mode, the picture is the same.
TEST_F(TiffWrite, RoundTrip) {
    for (int type : {FB_TYPE_TIFF, FB_TYPE_TIFF16})
        for (int channels : {1, 3, 4})
            for (bool perScanline : {true, false}) {
                SCOPED_TRACE(testing::Message() << "type " << type << ", " << channels << " channels, "
                                                << (perScanline ? "per scanline" : "whole"));
                const int w = 13, h = 7, cells = type == FB_TYPE_TIFF16 ? 2 : 1;
                std::string path = dir.file("r.tif");
                FB *fb = FBopen(path.c_str(), perScanline ? FB_WRITE_SCANLINE : FB_WRITE_IMAGE, type, w, h, channels);
                ASSERT_NE(fb, nullptr) << FBgetError();
                Bytes picture = cellsFor(w, h, cells);
                writePicture(fb, picture, cells, perScanline);
                ASSERT_EQ(FBclose(fb), 1);

                // The reading mode is the opposite of the writing one, so every pass combines a
                // top-first side with a bottom-first one.
                fb = FBopen(path.c_str(), perScanline ? FB_READ_IMAGE : FB_READ_SCANLINE);
                ASSERT_NE(fb, nullptr) << FBgetError();
                EXPECT_EQ(fb->channels, channels);
                // Set before the first read: the 16-bit comparison below expects two cells a
                // pixel.
                FBtiff16_set(fb, 1);
                Bytes back;
                if (perScanline) {
                    back.resize(picture.size());
                    EXPECT_EQ(FBread(fb, back.data()), w * h * cells);
                    // A whole read gives the bottom row first, so it is turned over to match
                    // `picture`.
                    Bytes flipped(back.size());
                    const size_t rowBytes = size_t(w) * 4 * cells;
                    for (int y = 0; y < h; ++y)
                        memcpy(&flipped[size_t(y) * rowBytes], &back[size_t(h - 1 - y) * rowBytes], rowBytes);
                    back = flipped;
                } else {
                    back = readScanlines(fb, cells);
                }
                FBclose(fb);
                for (size_t p = 0; p < size_t(w) * h; ++p)
                    for (int b = 0; b < 4; ++b) {
                        if (channels == 1 && b < 3) continue;  // a matte only
                        uint32_t want, got;
                        if (cells == 1) {
                            // At 16 bits a sample of 0x1234 goes in as 0x12 in the first cell and
                            // 0x34 in the second, and comes back as 0x34 then 0x12; each side is
                            // put together in its own order.
                            want = picture[4 * p + b];
                            got = back[4 * p + b];
                        } else {  // the reader's split has the bytes the other way round
                            want = picture[8 * p + b] << 8 | picture[8 * p + 4 + b];
                            got = back[8 * p + 4 + b] << 8 | back[8 * p + b];
                        }
                        // Three channels store no alpha, so whatever the cells held in byte 3 is
                        // lost and the reader gives the full value instead.
                        if (channels == 3 && b == 3) want = cells == 1 ? 255 : 0xFFFF;
                        ASSERT_EQ(got, want) << "pixel " << p << " byte " << b;
                    }
            }
}

TEST_F(TiffWrite, OverrideWritesEightBitTiff) {
    setenv("ORLIX_OUTPUT_OVERRIDE", "TIFF", 1);
    std::string path = dir.file("o.out");
    FB *fb = FBopen(path.c_str(), FB_WRITE_IMAGE, FB_TYPE_PIX, 2, 2, 3);
    // Cleared before the first assertion that could leave the test, so the setting can't stay
    // behind.
    unsetenv("ORLIX_OUTPUT_OVERRIDE");
    ASSERT_NE(fb, nullptr) << FBgetError();
    EXPECT_EQ(fb->type, FB_TYPE_TIFF);
    Bytes px(16, 9);
    // Four cells of 4 bytes, one for each pixel of the 2 x 2 picture.
    EXPECT_EQ(FBwrite(fb, px.data()), 4);
    FBclose(fb);
    EXPECT_EQ(readWritten(path).bits, 8);
}

TEST_F(TiffWrite, ThroughADescriptorTheCallerKeeps) {
    std::string path = dir.file("d.tif");
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    FB *fb = FBopenfd(fd, FB_WRITE_SCANLINE, FB_TYPE_TIFF, 3, 1, 4);
    ASSERT_NE(fb, nullptr) << FBgetError();
    Bytes px = cellsFor(3, 1, 1);
    EXPECT_EQ(FBwrite(fb, px.data()), 3);
    EXPECT_EQ(FBclose(fb), 1);
    // fcntl gives -1 for a closed descriptor, so this shows that FBclose left it alone. The test
    // then has to close it itself, or TearDown would count it.
    EXPECT_GE(fcntl(fd, F_GETFD), 0) << "the caller's descriptor stays open";
    close(fd);
    // With four 8-bit channels the samples are the cell bytes in their order, 12 values for 3
    // pixels.
    EXPECT_EQ(readWritten(path).samples, std::vector<uint32_t>(px.begin(), px.end()));
}

TEST_F(TiffWrite, StandardOutput) {
    std::string path = dir.file("stdout.tif");
    // Text still in stdio's buffer would otherwise be flushed into the TIFF once descriptor 1
    // points there.
    fflush(stdout);
    int saved = dup(1);
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 1);
    close(fd);
    FB *fb = FBopen("stdout", FB_WRITE_IMAGE, FB_TYPE_TIFF, 2, 1, 3);
    // No assertion runs while descriptor 1 is the file: its message would go into the picture, and
    // a fatal one would leave standard output redirected. The results are kept for later, with -9
    // standing for a step that did not run.
    int n = fb ? FBwrite(fb, cellsFor(2, 1, 1).data()) : -9;
    int closed = fb ? FBclose(fb) : -9;
    // dup2 puts standard output back whether or not FBclose closed descriptor 1.
    dup2(saved, 1);
    close(saved);
    ASSERT_NE(fb, nullptr) << FBgetError();
    EXPECT_EQ(n, 2);
    EXPECT_EQ(closed, 1);
    EXPECT_EQ(readWritten(path).samples.size(), 6u);
}

TEST_F(TiffWrite, PipesAreRefused) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // A TIFF writer has to seek back to fill in offsets, which a pipe can't do, so the open itself
    // must fail.
    EXPECT_EQ(FBopenfd(fds[1], FB_WRITE_IMAGE, FB_TYPE_TIFF16, 2, 2, 3), nullptr);
    EXPECT_STREQ(FBgetError(), "FBopen: (filedescriptor) Can't write TIFF format into a pipe.");
    int saved = dup(1);
    dup2(fds[1], 1);
    // As in StandardOutput, the result is checked only after descriptor 1 is restored.
    FB *fb = FBopen("stdout", FB_WRITE_IMAGE, FB_TYPE_TIFF, 2, 2, 3);
    dup2(saved, 1);
    close(saved);
    EXPECT_EQ(fb, nullptr);
    EXPECT_STREQ(FBgetError(), "FBopen: (stdout) Can't write TIFF format into a pipe.");
    // The refused open leaves both ends to the test, and TearDown counts any that stay open.
    close(fds[0]);
    close(fds[1]);
}

TEST_F(TiffWrite, FileThatCannotBeCreated) {
    std::string path = dir.file("no/such/dir.tif");
    // Capturing has to begin before the open, since the report is printed during the call.
    testing::internal::CaptureStderr();
    EXPECT_EQ(FBopen(path.c_str(), FB_WRITE_IMAGE, FB_TYPE_TIFF, 2, 2, 3), nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::string(FBgetError()), "Can't open frame \"" + path + "\" for writing. No such file or directory");
    // libtiff's report, through the default rptError to standard error,
    // once, with a newline after it.
    std::string text = path + ": No such file or directory";
    // Compared as a whole, so a report printed twice or any other text fails.
    EXPECT_EQ(err, text + "\n");
}

TEST_F(TiffWrite, ReadBitInTheModeFailsTheHeader) {
    std::string path = dir.file("m.tif");
    testing::internal::CaptureStderr();
    EXPECT_EQ(FBopen(path.c_str(), 3, FB_TYPE_TIFF, 2, 2, 3), nullptr);
    // Ends the capture and drops the text; only the null result matters here. TearDown still
    // checks that the failed open gave back its descriptor and memory.
    testing::internal::GetCapturedStderr();
}

TEST_F(TiffWrite, PillowReadsTheAlpha) {
    std::string py = pillowPython();
    if (py.empty()) GTEST_SKIP() << "Pillow is not installed";
    for (int type : {FB_TYPE_TIFF, FB_TYPE_TIFF16}) {
        SCOPED_TRACE(type);
        const int w = 5, h = 3, cells = type == FB_TYPE_TIFF16 ? 2 : 1;
        std::string path = dir.file("a.tif"), dump = dir.file("a.rgba");
        FB *fb = FBopen(path.c_str(), FB_WRITE_IMAGE, type, w, h, 4);
        ASSERT_NE(fb, nullptr) << FBgetError();
        Bytes picture = cellsFor(w, h, cells);
        // Writes the bottom row first, but Pillow's bytes start with the top row, so `seen` lines
        // up with `picture` without another flip.
        writePicture(fb, picture, cells, false);
        ASSERT_EQ(FBclose(fb), 1);
        const char *script =
            "import sys\n"
            "from PIL import Image\n"
            "im = Image.open(sys.argv[1]); im.load()\n"
            "assert im.mode == 'RGBA', im.mode\n"
            "open(sys.argv[2], 'wb').write(im.tobytes())\n";
        // A failed assert in the script gives a non-zero exit, so this also checks that Pillow
        // takes the fourth sample as alpha.
        ASSERT_EQ(fbtest::runProgram({py, "-c", script, path, dump}), 0);
        Bytes seen = fbtest::readFile(dump);
        ASSERT_EQ(seen.size(), size_t(w * h * 4));
        // For 16 bits only the first cell of each pixel counts: i = 6 is blue of pixel 1, found at
        // 8 * 1 + 2 = 10.
        for (size_t i = 0; i < seen.size(); ++i)  // Pillow keeps the high byte of 16-bit samples
            EXPECT_EQ(seen[i], picture[cells == 1 ? i : 8 * (i / 4) + i % 4]) << "byte " << i;
    }
}

}  // namespace
