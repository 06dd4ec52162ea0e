// Loads that a front asks to stop (Ctrl-C in the Python package): they stop
// between rows on the threads that opted in, and leave nothing open.
#include <gtest/gtest.h>

#include <dirent.h>
#include <string>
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

}  // namespace
