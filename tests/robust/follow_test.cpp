// A reader follows a writer in another process, scanline by scanline.
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "fb.h"
#include "testutil.h"
#include "writers.h"

using fbtest::TempDir;
using fbtest::Writer;
using namespace std::chrono_literals;

namespace {

constexpr int W = 61, H = 23, kPictures = 50;

// Writes `pictures` files one after the other, pausing inside each.
[[noreturn]] void writerProcess(const TempDir &dir, const Writer &wr, int channels) {
    for (int n = 0; n < kPictures; ++n) {
        std::string path = dir.file(std::string("f") + std::to_string(n) + wr.ext);
        std::string part = path + ".part";
        FB *fb = FBopen(part.c_str(), FB_WRITE_SCANLINE, wr.type, W, H, channels);
        if (!fb) _exit(3);
        // The reader starts once the name appears; the file is then being written.
        if (rename(part.c_str(), path.c_str()) != 0) _exit(4);
        auto pic = fbtest::picture(W, H, unsigned(n + 1));
        for (int y = H - 1; y >= 0; --y) {
            if (FBwrite_and_flush(fb, &pic[size_t(y) * W * 4]) != W) _exit(5);
            if (y % 5 == 0) std::this_thread::sleep_for(300us);
        }
        FBclose(fb);
    }
    _exit(0);
}

class Follow : public ::testing::TestWithParam<Writer> {};

TEST_P(Follow, ReaderGetsEveryScanlineOnce) {
    const Writer &wr = GetParam();
    TempDir dir;
    const int channels = wr.type == FB_TYPE_PIX ? 3 : 4;
    {
        FB *probe = FBopen(dir.file(std::string("probe") + wr.ext).c_str(), FB_WRITE_SCANLINE,
                           wr.type, 1, 1, channels);
        ASSERT_NE(probe, nullptr) << FBgetError();
        unsigned char px[4] = {};
        FBwrite(probe, px);
        FBclose(probe);
    }
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) writerProcess(dir, wr, channels);

    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::vector<uint8_t> row(W * 4);
    for (int n = 0; n < kPictures; ++n) {
        std::string path = dir.file("f" + std::to_string(n) + wr.ext);
        FB *fb = nullptr;
        while (!(fb = FBopen(path.c_str(), FB_READ_SCANLINE))) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "picture " << n << " never opened";
            std::this_thread::sleep_for(200us);
        }
        auto pic = fbtest::picture(W, H, unsigned(n + 1));
        for (int y = H - 1; y >= 0; --y) {
            while (FBread(fb, row.data()) != W) {
                ASSERT_LT(std::chrono::steady_clock::now(), deadline)
                    << "picture " << n << " row " << y << ": " << FBgetError();
                std::this_thread::sleep_for(200us);
            }
            for (int x = 0; x < W; ++x)
                for (int c = 0; c < channels; ++c)
                    ASSERT_EQ(row[4 * x + c], pic[(size_t(y) * W + x) * 4 + c])
                        << "picture " << n << " row " << y << " x " << x << " channel " << c;
        }
        FBclose(fb);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer status " << status;
}

// Formats whose readers wait for scanlines by their offset tables.
class FollowTables : public ::testing::TestWithParam<Writer> {};

std::vector<uint8_t> flat(uint8_t v) { return std::vector<uint8_t>(size_t(W) * 4, v); }

// Writes scanlines y = from .. to (top first) of a picture whose bytes are all v.
void writeRows(FB *fb, int from, int to, uint8_t v) {
    auto row = flat(v);
    for (int y = from; y >= to; --y) ASSERT_EQ(FBwrite(fb, row.data()), W) << "row " << y;
}

void expectRows(FB *fb, int from, int to, uint8_t v) {
    std::vector<uint8_t> row(size_t(W) * 4);
    for (int y = from; y >= to; --y) {
        ASSERT_EQ(FBread(fb, row.data()), W) << "row " << y << ": " << FBgetError();
        ASSERT_TRUE(row == flat(v)) << "row " << y << " begins with " << int(row[0]) << ", not " << int(v);
    }
}

// A reader can open the file as soon as FBopen for writing has returned; the
// scanlines then come as they are written.
TEST_P(FollowTables, OpensOnceTheWriterHasOpened) {
    const Writer &wr = GetParam();
    TempDir dir;
    const std::string path = dir.file(std::string("early") + wr.ext);
    FB *out = FBopen(path.c_str(), FB_WRITE_SCANLINE, wr.type, W, H, 4);
    ASSERT_NE(out, nullptr) << FBgetError();
    FB *in = FBopen(path.c_str(), FB_READ_SCANLINE);
    ASSERT_NE(in, nullptr) << FBgetError();
    EXPECT_EQ(in->width, W);
    EXPECT_EQ(in->height, H);
    std::vector<uint8_t> row(size_t(W) * 4);
    EXPECT_EQ(FBread(in, row.data()), 0) << "nothing is written yet";
    writeRows(out, H - 1, 0, 77);
    ASSERT_EQ(FBclose(out), 1) << FBgetError();
    expectRows(in, H - 1, 0, 77);
    FBclose(in);
}

// A file written again in place (a descriptor opened without truncation)
// while a reader follows: the reader never takes the bytes of the picture
// before for the new one's, although the new rows land where the old ones lay.
TEST_P(FollowTables, FileRewrittenInPlace) {
    const Writer &wr = GetParam();
    constexpr int h = 9;
    TempDir dir;
    const std::string path = dir.file(std::string("again") + wr.ext);
    FB *out = FBopen(path.c_str(), FB_WRITE_SCANLINE, wr.type, W, h, 4);
    ASSERT_NE(out, nullptr) << FBgetError();
    writeRows(out, h - 1, 0, 10);
    ASSERT_EQ(FBclose(out), 1);

    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    out = FBopenfd(fd, FB_WRITE_SCANLINE, wr.type, W, h, 4);
    ASSERT_NE(out, nullptr) << FBgetError();
    FB *in = FBopen(path.c_str(), FB_READ_SCANLINE);
    ASSERT_NE(in, nullptr) << FBgetError();
    // Both writers put their offset tables after the fourth scanline and the eighth.
    writeRows(out, h - 1, h - 4, 200);
    expectRows(in, h - 1, h - 4, 200);
    std::vector<uint8_t> row(size_t(W) * 4);
    EXPECT_EQ(FBread(in, row.data()), 0) << "row " << h - 5 << " is not in the file yet";
    writeRows(out, h - 5, 1, 200);
    expectRows(in, h - 5, 1, 200);
    writeRows(out, 0, 0, 200);
    ASSERT_EQ(FBclose(out), 1) << FBgetError();
    expectRows(in, 0, 0, 200);
    FBclose(in);
    // SGI's close takes the descriptor along; RLA leaves it to its owner.
    if (fcntl(fd, F_GETFD) != -1) close(fd);
}

INSTANTIATE_TEST_SUITE_P(Formats, FollowTables,
                         ::testing::Values(Writer{"sgi", FB_TYPE_SGI, ".sgi", true},
                                           Writer{"rla", FB_TYPE_RLA, ".rla", true}),
                         [](const auto &info) { return std::string(info.param.name); });

std::vector<Writer> followed() {
    std::vector<Writer> out;
    for (const auto &w : fbtest::writers())
        if (w.type == FB_TYPE_PIX || w.type == FB_TYPE_RLA || w.type == FB_TYPE_SGI) out.push_back(w);
    return out;
}

INSTANTIATE_TEST_SUITE_P(Formats, Follow, ::testing::ValuesIn(followed()),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
