// Buffered byte I/O: whole-buffer writes, refills, push-back, header offsets.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "fb.h"
#include "fb_internal.h"
#include "testutil.h"

using fbtest::Bytes;
using fbtest::TempDir;

namespace {

// Tests the library's buffered byte layer on descriptors the tests open themselves, mostly with no
// picture format in between. ByteState joins a bare FB to an FBstate and has FBinitBuffer set up
// its buffer; a test then moves bytes with FBputBytes and FBflush, or with FBgetBytes and
// FBungetBytes. What the file holds, or where the descriptor stands, shows when the buffer was
// really written or refilled. ByteState frees the buffer but neither flushes nor closes, so each
// test does that itself. The last test goes through FBopen, to show that looking up header offsets
// does not disturb reading.
struct ByteState {
    FB fb{};
    FBstate st{};
    ByteState(int fd, int mode) {
        // This name comes back in the write error text that WriteErrorsNameTheFile compares.
        fb.name = const_cast<char *>("bytes");
        fb.mode = uint8_t(mode);
        st.fb = &fb;
        st.fd = fd;
        FBinitBuffer(&st, mode & 2);
    }
    ~ByteState() { free(st.buffer); }
};

TEST(ByteIO, FullBufferIsWrittenOnlyWhenMoreArrives) {
    TempDir dir;
    std::string path = dir.file("out");
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ByteState b(fd, FB_WRITE_SCANLINE);
    // One byte more than 10240, the amount the buffer takes without touching the file. Byte 10241
    // forces those 10240 out and stays behind in the buffer, so the first flush answers 1 and the
    // second finds nothing and answers 0.
    Bytes data(10241);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);

    EXPECT_EQ(FBputBytes(&b.st, data.data(), 10240), 10240);
    EXPECT_EQ(fbtest::readFile(path).size(), 0u);
    EXPECT_EQ(FBputBytes(&b.st, data.data() + 10240, 1), 1);
    EXPECT_EQ(fbtest::readFile(path).size(), 10240u);
    EXPECT_EQ(FBflush(&b.st), 1);
    EXPECT_EQ(FBflush(&b.st), 0);
    EXPECT_EQ(fbtest::readFile(path), data);
    close(fd);
}

TEST(ByteIO, WriteErrorsNameTheFile) {
    // Every write to /dev/full fails with ENOSPC, so the error paths run without filling a disk.
    int fd = open("/dev/full", O_WRONLY);
    ASSERT_GE(fd, 0);
    ByteState b(fd, FB_WRITE_SCANLINE);
    Bytes data(10241, 1);
    // The answer counts the bytes accepted before the buffer had to be emptied: 10240 of 10241.
    EXPECT_EQ(FBputBytes(&b.st, data.data(), 10241), 10240);
    EXPECT_STREQ(FBgetError(), "FB: write error on \"bytes\": No space left on device");
    // Gives the flush something to write. Its message carries no file name, unlike the one
    // FBputBytes leaves.
    FBputBytes(&b.st, data.data(), 5);
    EXPECT_LT(FBflush(&b.st), 0);
    EXPECT_STREQ(FBgetError(), "FB: write error: No space left on device");
    close(fd);
}

TEST(ByteIO, FlushOnReaderIsNothing) {
    ByteState b(0, FB_READ_SCANLINE);
    // Moves the position as if ten bytes had been used; on a reader the flush must still answer 0
    // and not take them for pending output.
    b.st.bufferPos = b.st.buffer + 10;
    EXPECT_EQ(FBflush(&b.st), 0);
}

TEST(ByteIO, ShortReadThenPushBackThenGrowth) {
    TempDir dir;
    std::string path = dir.file("in");
    fbtest::writeFile(path, {1, 2, 3, 4, 5, 6});
    int fd = open(path.c_str(), O_RDONLY);
    ByteState b(fd, FB_READ_SCANLINE);
    unsigned char got[4];
    EXPECT_EQ(FBgetBytes(&b.st, got, 4), 4);
    EXPECT_EQ(FBgetBytes(&b.st, got, 4), 2);
    // Puts 5 and 6 back after the short read. With 7 and 8 appended to the file, the next call
    // must join both sources, so having met the end of the file once must not stop later reads.
    EXPECT_EQ(FBungetBytes(&b.st, got, 2), 2);
    fbtest::appendFile(path, {7, 8});
    EXPECT_EQ(FBgetBytes(&b.st, got, 4), 4);
    EXPECT_EQ(Bytes(got, got + 4), (Bytes{5, 6, 7, 8}));
    close(fd);
}

TEST(ByteIO, PushBackIntoAFullBufferSlidesTheData) {
    TempDir dir;
    std::string path = dir.file("in");
    Bytes data(20000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i);
    fbtest::writeFile(path, data);
    int fd = open(path.c_str(), O_RDONLY);
    ByteState b(fd, FB_READ_SCANLINE);
    unsigned char one;
    // Delivers the value 0 and so frees a single byte in front of the remaining data. Three bytes
    // pushed back need more room than that, and the rest must follow them unharmed, from 1 on.
    ASSERT_EQ(FBgetBytes(&b.st, &one, 1), 1);
    // Take back more than was delivered: the bytes go in front of the rest.
    unsigned char extra[3] = {0xAA, 0xBB, 0xCC};
    EXPECT_EQ(FBungetBytes(&b.st, extra, 3), 3);
    unsigned char got[5];
    EXPECT_EQ(FBgetBytes(&b.st, got, 5), 5);
    EXPECT_EQ(Bytes(got, got + 5), (Bytes{0xAA, 0xBB, 0xCC, 1, 2}));
    close(fd);
}

// Each refill asks for exactly 10176 bytes: the file position after each one
// shows what the read calls took.
TEST(ByteIO, RefillsReadTenThousandOneHundredSeventySixBytes) {
    TempDir dir;
    std::string path = dir.file("in");
    Bytes data(30000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 5);
    fbtest::writeFile(path, data);
    int fd = open(path.c_str(), O_RDONLY);
    ByteState b(fd, FB_READ_SCANLINE);
    Bytes got(30000);
    size_t at = 0;
    // The calls end on either side of each refill: 4 + 10172 uses up the first 10176 bytes without
    // moving the descriptor, and one byte more takes it to 20352. After 10175 more, the next
    // single byte fetches the last 9648, ending at 30000.
    const struct {
        size_t take;   // bytes delivered by this call
        off_t filePos; // where the descriptor stands after it
    } steps[] = {{4, 10176}, {10172, 10176}, {1, 20352}, {10175, 20352}, {1, 30000}, {9647, 30000}};
    for (const auto &step : steps) {
        ASSERT_EQ(FBgetBytes(&b.st, got.data() + at, int(step.take)), int(step.take));
        at += step.take;
        EXPECT_EQ(lseek(fd, 0, SEEK_CUR), step.filePos) << "after " << at << " bytes";
    }
    // At the end of the file the answer is 0 and nothing may be stored, for the target already
    // points past the end of `got`.
    EXPECT_EQ(FBgetBytes(&b.st, got.data() + at, 1), 0);
    EXPECT_EQ(got, data);
    close(fd);
}

TEST(ByteIO, Reverse4) {
    unsigned char w[4] = {1, 2, 3, 4};
    FBreverse4(w);
    EXPECT_EQ(Bytes(w, w + 4), (Bytes{4, 3, 2, 1}));
}

TEST(Offsets, ReadFromHeaderAndDescriptorLeftInPlace) {
    TempDir dir;
    std::string path = dir.file("o.pix");
    FB *w = FBopen(path.c_str(), FB_WRITE_SCANLINE, FB_TYPE_PIX, 2, 5, 3);
    ASSERT_NE(w, nullptr);
    unsigned char row[8] = {};
    for (int i = 0; i < 5; ++i) FBwrite(w, row);
    FBclose(w);

    FB *r = FBopen(path.c_str(), FB_READ_SCANLINE);
    ASSERT_NE(r, nullptr);
    // One row is read first, so that the offsets are asked for in mid-picture; the other four rows
    // must still follow.
    ASSERT_EQ(FBread(r, row), 2);
    int16_t x = -1, y = -1;
    EXPECT_EQ(FBgetORLIXoffsets(r, &x, &y), 1);
    EXPECT_EQ(x, 0);
    // The fourth header field, height - 1, for a height of 5.
    EXPECT_EQ(y, 4);
    for (int i = 1; i < 5; ++i) EXPECT_EQ(FBread(r, row), 2) << "row " << i;
    FBclose(r);
    EXPECT_EQ(FBgetORLIXoffsets(nullptr, &x, &y), 0);
}

}  // namespace
