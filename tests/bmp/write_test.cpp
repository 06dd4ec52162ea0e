// Writing 32- and 24-bit BMP files: exact bytes, round trips, failures.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bmp_build.h"
#include "fb.h"
#include "testutil.h"

using bmptest::Bytes;
using bmptest::Picture;
using bmptest::pattern;
using fbtest::TempDir;

namespace {

// What the file must hold, built straight from the layout.
Bytes expectedFile(int type, int w, int h, const Bytes &pic) {
    const bool alpha = type == FB_TYPE_BMP32;
    // A 24-bit row is rounded up to a multiple of 4: 5 pixels take 15 bytes, and (15 + 3) / 4 * 4
    // gives 16. Rows of 32 bits are multiples already.
    const size_t row = alpha ? size_t(w) * 4 : (size_t(w) * 3 + 3) / 4 * 4;
    // Header bytes not set below stay zero, so the comparison also demands zeros there.
    Bytes b(54, 0);
    b[0] = 'B';
    b[1] = 'M';
    bmptest::putLe(b, 2, uint32_t(54 + row * size_t(h)), 4);
    bmptest::putLe(b, 10, 54, 4);
    bmptest::putLe(b, 14, 40, 4);
    bmptest::putLe(b, 18, uint32_t(w), 4);
    bmptest::putLe(b, 22, uint32_t(h), 4);
    bmptest::putLe(b, 26, 1, 2);
    bmptest::putLe(b, 28, alpha ? 32 : 24, 2);
    for (int y = 0; y < h; ++y) {
        size_t start = b.size();
        for (int x = 0; x < w; ++x) {
            // `pic` holds red, green, blue, alpha, while the file stores blue first. Both have the
            // bottom row first, so only the bytes within a pixel change places.
            const uint8_t *px = &pic[(size_t(y) * size_t(w) + size_t(x)) * 4];
            b.insert(b.end(), {px[2], px[1], px[0]});
            if (alpha) b.push_back(px[3]);
        }
        // Fills the row up to its stored length with zeros, so padding bytes are compared too.
        b.resize(start + row, 0);
    }
    return b;
}

// Writes `pic` (bottom row first) whole or one row per call, bottom row first.
FB *writePicture(const std::string &path, int type, int mode, int w, int h, Bytes &pic) {
    // Answers the open file, which the caller must close before reading it back, or null with the
    // error text left for the caller to show.
    FB *fb = FBopen(path.c_str(), mode, type, w, h, 4);
    if (!fb) return nullptr;
    if (mode == FB_WRITE_IMAGE) {
        EXPECT_EQ(FBwrite(fb, pic.data()), w * h) << FBgetError();
    } else {
        for (int y = 0; y < h; ++y) EXPECT_EQ(FBwrite(fb, &pic[size_t(y) * size_t(w) * 4]), w);
    }
    return fb;
}

// `size` is the file's length worked out by hand, a check that does not lean on expectedFile.
struct Layout {
    int type, w, h;
    size_t size;
};

class WrittenFile : public ::testing::TestWithParam<Layout> {};

// Exact bytes in both modes; the caller's buffer comes back as it was.
TEST_P(WrittenFile, HoldsTheLayoutAndReadsBack) {
    const Layout &c = GetParam();
    TempDir dir;
    const Bytes original = pattern(c.w, c.h);
    for (int mode : {FB_WRITE_IMAGE, FB_WRITE_SCANLINE}) {
        SCOPED_TRACE(mode);
        std::string path = dir.file("w" + std::to_string(mode) + ".bmp");
        // A fresh copy for each mode, so a change made by the first can't carry over into the
        // second.
        Bytes pic = original;
        FB *fb = writePicture(path, c.type, mode, c.w, c.h, pic);
        ASSERT_NE(fb, nullptr) << FBgetError();
        EXPECT_EQ(fb->type, c.type);
        EXPECT_EQ(FBget_BitsPerChannel(fb), 0);
        EXPECT_EQ(FBclose(fb), 1) << FBgetError();
        EXPECT_EQ(pic, original) << "the caller's buffer changed";
        Bytes file = fbtest::readFile(path);
        EXPECT_EQ(file.size(), c.size);
        EXPECT_EQ(file, expectedFile(c.type, c.w, c.h, original));

        for (int readMode : {FB_READ_IMAGE, FB_READ_SCANLINE}) {
            Picture got;
            ASSERT_TRUE(bmptest::readPicture(path, readMode, got));
            for (int y = 0; y < c.h; ++y)
                for (int x = 0; x < c.w; ++x) {
                    // readPicture gives the top row first; the source is bottom first.
                    const uint8_t *px = &original[(size_t(c.h - 1 - y) * size_t(c.w) + size_t(x)) * 4];
                    // Alpha is the low byte of the word. A 24-bit file has none to give back, so
                    // its pixels must read as opaque, whatever the source held.
                    uint32_t want = bmptest::wordAt(px);
                    if (c.type == FB_TYPE_BMP24) want |= 0xFF;
                    EXPECT_EQ(got[size_t(y) * size_t(c.w) + size_t(x)], want) << x << "," << y;
                }
        }
    }
}

// Sizes follow from the rounded rows: 5 x 2 at 24 bits is 54 + 2 * 16 = 86, and 333 pixels take
// 999 bytes, stored as 1000.
INSTANTIATE_TEST_SUITE_P(Bmp, WrittenFile,
                         ::testing::Values(Layout{FB_TYPE_BMP32, 2, 2, 70}, Layout{FB_TYPE_BMP24, 5, 2, 86},
                                           Layout{FB_TYPE_BMP24, 4, 3, 90}, Layout{FB_TYPE_BMP24, 1, 1, 58},
                                           // Where the 4-pixel steps of the row converters begin.
                                           Layout{FB_TYPE_BMP24, 6, 3, 114}, Layout{FB_TYPE_BMP24, 7, 2, 102},
                                           Layout{FB_TYPE_BMP32, 7, 3, 138},
                                           Layout{FB_TYPE_BMP32, 301, 250, 54 + 301 * 4 * 250},
                                           Layout{FB_TYPE_BMP24, 333, 260, 54 + 1000 * 260}),
                         [](const auto &info) {
                             // Names such as bmp24_5x2 keep to letters, digits and underscores, as
                             // googletest requires, and must differ for each entry.
                             return std::string(info.param.type == FB_TYPE_BMP32 ? "bmp32_" : "bmp24_") +
                                    std::to_string(info.param.w) + "x" + std::to_string(info.param.h);
                         });

// Stored rows longer than the writer's 64 KiB row block, up to the widest
// picture: every byte lands where the layout says, in both modes.
TEST(BmpWriter, RowsWiderThanTheBlock) {
    TempDir dir;
    const int H = 2;
    // 16385 * 4 = 65540 and 21846 * 3 = 65538 are the first widths past 65536 bytes at 32 and 24
    // bits. At 24 bits the width 16385 still fits in the block.
    for (int type : {FB_TYPE_BMP24, FB_TYPE_BMP32})
        for (int w : {16385, 21846, 32767})
            for (int mode : {FB_WRITE_IMAGE, FB_WRITE_SCANLINE}) {
                SCOPED_TRACE(std::to_string(type) + " width " + std::to_string(w) + " mode " +
                             std::to_string(mode));
                std::string path = dir.file("wide.bmp");
                Bytes pic = pattern(w, H);
                FB *fb = writePicture(path, type, mode, w, H, pic);
                ASSERT_NE(fb, nullptr) << FBgetError();
                EXPECT_EQ(FBclose(fb), 1) << FBgetError();
                // Compared inside EXPECT_TRUE, so a failure doesn't print the two long byte
                // vectors.
                EXPECT_TRUE(fbtest::readFile(path) == expectedFile(type, w, H, pic));
            }
}

TEST(BmpWriter, FlushedRowsAreInTheFile) {
    TempDir dir;
    std::string path = dir.file("f.bmp");
    FB *fb = FBopen(path.c_str(), FB_WRITE_SCANLINE, FB_TYPE_BMP24, 5, 3, 4);
    ASSERT_NE(fb, nullptr);
    Bytes pic = pattern(5, 3);
    for (int y = 0; y < 3; ++y) {
        // The step is 20 bytes in memory, 5 pixels of 4, but each row is 16 bytes in the file: 15
        // and one of padding.
        EXPECT_EQ(FBwrite_and_flush(fb, &pic[size_t(y) * 20]), 5);
        struct stat sb;
        ASSERT_EQ(stat(path.c_str(), &sb), 0);
        // Measured while the file is still open, so the flush alone must have put the header and
        // rows there: 70, 86, then 102 bytes.
        EXPECT_EQ(sb.st_size, 54 + 16 * (y + 1));
    }
    EXPECT_EQ(FBclose(fb), 1);
}

TEST(BmpWriter, StreamsAndDescriptorsAreRefused) {
    TempDir dir;
    EXPECT_EQ(FBopen("stdout", FB_WRITE_IMAGE, FB_TYPE_BMP32, 2, 2, 4), nullptr);
    EXPECT_STREQ(FBgetError(), "FBopen: (stdout) Can't write BMP format from a pipe.");

    std::string path = dir.file("fd.bmp");
    int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // Counted after the test's own open, so `fd` is in both counts and a difference comes from
    // FBopenfd.
    int fds = fbtest::openDescriptors();
    EXPECT_EQ(FBopenfd(fd, FB_WRITE_SCANLINE, FB_TYPE_BMP24, 2, 2, 3), nullptr);
    EXPECT_STREQ(FBgetError(), "FBopen: (filedescriptor) Can't write BMP format to a descriptor.");
    EXPECT_EQ(fbtest::openDescriptors(), fds);
    // F_GETFD fails on a closed descriptor. After a refusal the caller still owns `fd`, and closes
    // it below.
    EXPECT_GE(fcntl(fd, F_GETFD), 0) << "the caller's descriptor was closed";
    close(fd);
    // The refusal must come before any header byte is written.
    EXPECT_TRUE(fbtest::readFile(path).empty());
}

TEST(BmpWriter, HeaderWriteFailureFailsTheOpen) {
    TempDir dir;
    std::string path = dir.file("full.bmp");
    // Writes to /dev/full fail with ENOSPC. The link gives it a name in the scratch directory, and
    // the error text must show that name.
    ASSERT_EQ(symlink("/dev/full", path.c_str()), 0);
    int fds = fbtest::openDescriptors();
    // The header has to reach the file during the open; if it stayed in a buffer, the failure
    // would show only at a later write or the close.
    EXPECT_EQ(FBopen(path.c_str(), FB_WRITE_IMAGE, FB_TYPE_BMP32, 2, 2, 4), nullptr);
    EXPECT_EQ(std::string(FBgetError()), "FB: write error on \"" + path + "\": No space left on device");
    EXPECT_EQ(fbtest::openDescriptors(), fds);
}

// Files may grow to `limit` bytes; writes beyond fail with EFBIG.
class SizeLimit {
public:
    explicit SizeLimit(rlim_t limit) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        // Ignored before the limit is lowered: by default SIGXFSZ ends the process, and only when
        // it is ignored does the write return EFBIG.
        oldHandler_ = signal(SIGXFSZ, SIG_IGN);
        rlimit r = saved_;
        // Only the soft limit goes down. The hard one stays, so the destructor may raise the soft
        // limit again without privileges.
        r.rlim_cur = limit;
        setrlimit(RLIMIT_FSIZE, &r);
    }
    ~SizeLimit() {
        // The limit goes back first, so no write meets it with the old handler in place.
        setrlimit(RLIMIT_FSIZE, &saved_);
        signal(SIGXFSZ, oldHandler_);
    }

private:
    rlimit saved_;
    void (*oldHandler_)(int);
};

// A failed row write sets the text and leaves the caller's buffer alone;
// whole pictures answer only the rows that reached the file.
TEST(BmpWriter, RowWriteFailures) {
    TempDir dir;
    const int W = 300, H = 400;  // 360000 bytes a picture at 24 bits
    const Bytes original = pattern(W, H);
    for (int mode : {FB_WRITE_IMAGE, FB_WRITE_SCANLINE}) {
        SCOPED_TRACE(mode);
        std::string path = dir.file("limit" + std::to_string(mode) + ".bmp");
        Bytes pic = original;
        FBerror("");
        int result = 0, closed = 0;
        {
            // Lives until the end of this block, so it covers open, writes and close. A failed
            // ASSERT leaves through the destructor too, and later tests get the old limit back.
            SizeLimit limit(100000);
            FB *fb = FBopen(path.c_str(), mode, FB_TYPE_BMP24, W, H, 4);
            ASSERT_NE(fb, nullptr) << FBgetError();
            if (mode == FB_WRITE_IMAGE) {
                result = FBwrite(fb, pic.data());
            } else {
                // Goes on after the first failure and adds up the answers; a full picture would
                // give 120000.
                for (int y = 0; y < H; ++y) result += FBwrite(fb, &pic[size_t(y) * W * 4]);
            }
            // Closed while the limit still holds, so rows kept back until the close meet it as
            // well.
            closed = FBclose(fb);
        }
        const std::string text = "FB: write error on \"" + path + "\": File too large";
        EXPECT_EQ(std::string(FBgetError()), text);
        if (mode == FB_WRITE_IMAGE) {
            EXPECT_LT(result, W * H);
            // Only whole rows may be answered, never part of one.
            EXPECT_EQ(result % W, 0);
            // At 900 bytes a row, 111 rows end at 99954 and 112 would end at 100854, so at most
            // 33300 pixels may be answered.
            EXPECT_LE(54 + size_t(result / W) * 900, 100000u) << "rows answered that are not in the file";
        } else {
            EXPECT_LT(result, W * H);
        }
        // With rows written one by one the close must answer 0. For a whole picture either answer
        // will do, since FBwrite has already told of the loss.
        EXPECT_TRUE(closed == 0 || mode == FB_WRITE_IMAGE);
        EXPECT_EQ(pic, original);
        EXPECT_LE(fbtest::readFile(path).size(), 100000u);
    }
}

}  // namespace
