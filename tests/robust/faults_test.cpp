// Full disks, truncated files and repeated opens: what every format must survive.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "fb.h"
#include "host.h"
#include "testutil.h"
#include "writers.h"

using fbtest::Bytes;
using fbtest::TempDir;
using fbtest::Writer;

namespace {

std::string nameOf(const ::testing::TestParamInfo<Writer> &info) { return info.param.name; }

class EveryWriter : public ::testing::TestWithParam<Writer> {
protected:
    void SetUp() override {
        setenv("TMPDIR", dir.path().c_str(), 1);
        // A pix matte of a descriptor-backed image is named after "filedescriptor".
        cwd = open(".", O_RDONLY | O_DIRECTORY);
        ASSERT_EQ(chdir(dir.path().c_str()), 0);
        fds = fbtest::openDescriptors();
    }
    void TearDown() override {
        EXPECT_EQ(fbtest::openDescriptors(), fds) << "a descriptor was left open";
        EXPECT_EQ(fchdir(cwd), 0);
        close(cwd);
        EXPECT_EQ(fbtest::countFiles(dir.path(), "FBZ"), 0);
        EXPECT_TRUE(fbtest::noChildren());
    }
    // Writes a picture with the parameter's writer; false if the writer is not built.
    bool write(const std::string &path, int w, int h, int mode = FB_WRITE_IMAGE) {
        FB *fb = FBopen(path.c_str(), mode, GetParam().type, w, h, 4);
        if (!fb && fbtest::notBuilt()) return false;
        EXPECT_NE(fb, nullptr) << FBgetError();
        if (!fb) return false;
        auto pic = fbtest::cellsFor(GetParam().type, fbtest::picture(w, h));
        EXPECT_EQ(FBwrite(fb, pic.data()), w * h * fbtest::cellsPerPixel(GetParam().type)) << FBgetError();
        EXPECT_EQ(FBclose(fb), 1) << FBgetError();
        return true;
    }
    TempDir dir;
    int cwd = -1;
    int fds = 0;
};

// Every writer to /dev/full fails with a message; the handle is still released.
TEST_P(EveryWriter, FullDiskIsReported) {
    const Writer &wr = GetParam();
    std::string path = dir.file(std::string("full") + wr.ext);
    ASSERT_EQ(symlink("/dev/full", path.c_str()), 0);
    ASSERT_EQ(symlink("/dev/full", dir.file("full.m").c_str()), 0);
    const int W = 300, H = 200;
    auto pic = fbtest::cellsFor(wr.type, fbtest::picture(W, H));

    for (int byDescriptor = 0; byDescriptor < 2; ++byDescriptor) {
        if (byDescriptor && !wr.takesDescriptor) continue;
        SCOPED_TRACE(byDescriptor ? "FBopenfd" : "FBopen");
        FBerror("");
        int fd = byDescriptor ? open("/dev/full", O_WRONLY) : -1;
        FB *fb = byDescriptor ? FBopenfd(fd, FB_WRITE_IMAGE, wr.type, W, H, 4)
                              : FBopen(path.c_str(), FB_WRITE_IMAGE, wr.type, W, H, 4);
        if (!fb && fbtest::notBuilt()) GTEST_SKIP() << wr.name << " writer not built";
        bool failed = !fb;
        int slot = fb ? fb->slot : -1;
        if (fb) {
            failed |= FBwrite(fb, pic.data()) != W * H * fbtest::cellsPerPixel(wr.type);
            failed |= FBclose(fb) == 0;
        }
        EXPECT_TRUE(failed) << "a write to a full disk was reported as success";
        EXPECT_STRNE(FBgetError(), "") << "no error text";
        if (slot >= 0) {
            // The slot is free again: the next open takes it.
            FB *again = FBopen(dir.file("next.pix").c_str(), FB_WRITE_SCANLINE, FB_TYPE_PIX, 1, 1, 3);
            ASSERT_NE(again, nullptr);
            EXPECT_LE(again->slot, slot);
            FBclose(again);
        }
        if (fd >= 0) close(fd);
    }
}

// Every prefix of a small file: no crash, no read outside a buffer, short answers.
TEST_P(EveryWriter, EveryTruncationIsSafe) {
    std::string full = dir.file(std::string("t") + GetParam().ext);
    const int W = 7, H = 5;
    if (!write(full, W, H)) GTEST_SKIP() << "writer not built";
    Bytes bytes = fbtest::readFile(full);
    std::string cut = dir.file(std::string("cut") + GetParam().ext);
    std::vector<uint8_t> pic(W * H * 4 * 2), row(W * 4 * 2);
    for (size_t n = 0; n < bytes.size(); ++n) {
        fbtest::writeFile(cut, Bytes(bytes.begin(), bytes.begin() + long(n)));
        FB *whole = FBopen(cut.c_str(), FB_READ_IMAGE);
        if (whole) {
            EXPECT_TRUE(whole->width == W && whole->height == H) << "cut at " << n;
            EXPECT_LE(FBread(whole, pic.data()), W * H);
            FBclose(whole);
        }
        FB *lines = FBopen(cut.c_str(), FB_READ_SCANLINE);
        if (lines) {
            for (int y = 0; y < H + 1; ++y) EXPECT_LE(FBread(lines, row.data()), W);
            FBclose(lines);
        }
    }
}

// Opening and closing, and failing to open, many times leaves nothing behind.
TEST_P(EveryWriter, RepeatedOpensLeakNothing) {
    std::string path = dir.file(std::string("l") + GetParam().ext);
    if (!write(path, 9, 4)) GTEST_SKIP() << "writer not built";
    std::string junk = dir.file("junk.bin");
    Bytes bad = fbtest::readFile(path);
    bad.resize(bad.size() / 2);
    for (size_t i = 12; i < bad.size(); i += 3) bad[i] ^= 0x5A;
    fbtest::writeFile(junk, bad);
    long blocks = MA_outstanding();
    std::vector<uint8_t> pic(9 * 4 * 4 * 2);
    for (int i = 0; i < 1000; ++i) {
        FB *fb = FBopen(path.c_str(), i % 2 ? FB_READ_IMAGE : FB_READ_SCANLINE);
        ASSERT_NE(fb, nullptr) << FBgetError();
        FBread(fb, pic.data());
        FBclose(fb);
        FB *j = FBopen(junk.c_str(), FB_READ_IMAGE);
        if (j) {
            FBread(j, pic.data());
            FBclose(j);
        }
        ASSERT_EQ(FBopen(dir.file("missing").c_str(), FB_READ_IMAGE), nullptr);
    }
    EXPECT_EQ(MA_outstanding(), blocks);
}

INSTANTIATE_TEST_SUITE_P(Formats, EveryWriter, ::testing::ValuesIn(fbtest::writers()), nameOf);

TEST(Leaks, CompressedInputManyTimes) {
    TempDir dir;
    setenv("TMPDIR", dir.path().c_str(), 1);
    std::string plain = dir.file("p.pix"), z = dir.file("p.Z");
    FB *w = FBopen(plain.c_str(), FB_WRITE_IMAGE, FB_TYPE_PIX, 16, 8, 3);
    ASSERT_NE(w, nullptr);
    auto pic = fbtest::picture(16, 8);
    FBwrite(w, pic.data());
    FBclose(w);
    if (fbtest::runProgram({"compress", "-c", "-f"}, plain, z) != 0) GTEST_SKIP() << "no compress(1)";
    int fds = fbtest::openDescriptors();
    for (int i = 0; i < 100; ++i) {
        FB *fb = FBopen(z.c_str(), FB_READ_IMAGE);
        ASSERT_NE(fb, nullptr) << FBgetError();
        FBclose(fb);
        fbtest::StdinFrom in(z);
        fb = FBopen(nullptr, FB_READ_SCANLINE);
        ASSERT_NE(fb, nullptr) << FBgetError();
        FBclose(fb);
    }
    EXPECT_EQ(fbtest::openDescriptors(), fds);
    EXPECT_EQ(fbtest::countFiles(dir.path(), "FBZ"), 0);
    EXPECT_TRUE(fbtest::noChildren());
}

}  // namespace
