// Loads that a front asks to stop (Ctrl-C in the Python package): they stop
// between rows on the threads that opted in, and leave nothing open.
#include <gtest/gtest.h>

#include <cstdlib>
#include <dirent.h>
#include <string>
#include <tiffio.h>
#include <vector>

#include "convert.h"
#include "fb.h"
#include "testutil.h"

namespace {

size_t openDescriptors() {
    size_t n = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d)) ++n;
        closedir(d);
    }
    return n;
}

std::string writeRla(const fbtest::TempDir &dir) {
    const std::string path = dir.file("p.rla");
    FB *fb = FBopen(path.c_str(), FB_WRITE_IMAGE, FB_TYPE_RLA, 40, 30, 4);
    EXPECT_NE(fb, nullptr);
    std::vector<unsigned char> px(40 * 30 * 4, 90);
    EXPECT_EQ(FBwrite(fb, px.data()), 40 * 30);
    EXPECT_EQ(FBclose(fb), 1);
    return path;
}

TEST(Cancel, AStoppableLoadStopsAndLeavesNothingOpen) {
    fbtest::TempDir dir;
    const std::string path = writeRla(dir);
    const size_t before = openDescriptors();
    fbconv::Header info;
    fbconv::Picture pic;
    std::string error;
    {
        fbconv::CancelScope stoppable;
        fbconv::requestCancel();
        EXPECT_FALSE(fbconv::loadPicture(path, false, pic, error));
        EXPECT_EQ(error, fbconv::kInterrupted);
        EXPECT_FALSE(fbconv::loadRows(path, pic, error) && fbconv::takeRows(pic, error));
        EXPECT_EQ(error, fbconv::kInterrupted);
    }
    pic = fbconv::Picture();
    EXPECT_EQ(openDescriptors(), before);
    // Loads outside a scope never stop; a new scope forgets the old request.
    fbconv::requestCancel();
    EXPECT_TRUE(fbconv::loadPicture(path, false, pic, error)) << error;
    fbconv::CancelScope again;
    EXPECT_TRUE(fbconv::loadPicture(path, false, pic, error)) << error;
    EXPECT_EQ(pic.width, 40);
}

// Float TIFF decodes its strips on worker threads, which stop as the
// thread that asked for the load would.
TEST(Cancel, FloatTiffStripsOnWorkersStopToo) {
    fbtest::TempDir dir;
    const std::string path = dir.file("light.tif");
    constexpr uint32_t kWidth = 4096, kHeight = 256, kStripRows = 32;  // strips of 1.5 MB: one a worker
    TIFF *t = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(t, nullptr);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, kWidth);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, kHeight);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, uint16_t(3));
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, uint16_t(32));
    TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, uint16_t(SAMPLEFORMAT_IEEEFP));
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, uint16_t(PHOTOMETRIC_RGB));
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, uint16_t(PLANARCONFIG_CONTIG));
    TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, kStripRows);
    std::vector<float> row(size_t(kWidth) * 3, 0.5f);
    for (uint32_t y = 0; y < kHeight; ++y) ASSERT_EQ(TIFFWriteScanline(t, row.data(), y, 0), 1);
    TIFFClose(t);
    setenv("FB_THREADS", "4", 1);
    fbconv::Picture pic;
    std::string error;
    {
        fbconv::CancelScope stoppable;
        fbconv::requestCancel();
        EXPECT_FALSE(fbconv::loadPicture(path, false, pic, error));
        EXPECT_EQ(error, fbconv::kInterrupted);
    }
    EXPECT_TRUE(fbconv::loadPicture(path, false, pic, error)) << error;
    unsetenv("FB_THREADS");
}

}  // namespace
