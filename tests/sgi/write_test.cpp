// Writing SGI images through FBopen: round trips, periodic row tables, a
// reader following a writer, refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "fb.h"
#include "fb_internal.h"
#include "imglib.h"
#include "sgiutil.h"
#include "testutil.h"

namespace {

using fbtest::Bytes;
using fbtest::TempDir;

// Flat stretches, ramps and noise, so rows pack into runs and literals.
Bytes picture(int w, int h, unsigned seed = 1) {
    Bytes px(size_t(w) * size_t(h) * 4);
    unsigned r = seed;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t *p = &px[(size_t(y) * size_t(w) + size_t(x)) * 4];
            r = r * 1103515245u + 12345u;
            p[0] = x < w / 3 ? 200 : uint8_t(r >> 16);
            p[1] = uint8_t(x * 3 + y);
            p[2] = uint8_t(y * 17);
            p[3] = x % 7 < 3 ? 255 : uint8_t(r >> 24);
        }
    return px;
}

// Whole-picture reads and writes keep the bottom row first; scanline calls
// move the top row first.
bool writeSgi(const std::string &path, int mode, int w, int h, int channels, const Bytes &px) {
    FB *fb = FBopen(path.c_str(), mode, FB_TYPE_SGI, w, h, channels);
    if (!fb) return false;
    bool ok = true;
    const size_t row = size_t(w) * 4;
    if (mode == FB_WRITE_IMAGE) {
        ok = FBwrite(fb, const_cast<uint8_t *>(px.data())) == w * h;
    } else {
        for (int y = h - 1; ok && y >= 0; --y) ok = FBwrite(fb, const_cast<uint8_t *>(&px[size_t(y) * row])) == w;
    }
    return FBclose(fb) != 0 && ok;
}

Bytes readSgi(const std::string &path, int mode, uint8_t preset) {
    FB *fb = FBopen(path.c_str(), mode);
    if (!fb) return {};
    const size_t row = size_t(fb->width) * 4;
    Bytes px(row * size_t(fb->height), preset);
    bool ok = true;
    if (mode == FB_READ_IMAGE) {
        ok = FBread(fb, px.data()) == fb->width * fb->height;
    } else {
        for (int y = fb->height - 1; ok && y >= 0; --y) ok = FBread(fb, &px[size_t(y) * row]) == fb->width;
    }
    FBclose(fb);
    return ok ? px : Bytes{};
}

TEST(SgiWrite, RoundTrip) {
    struct Case {
        int channels;
        int kept[4];  // per byte: 1 comes back, 0 stays as preset, 255 reads as 255
    } cases[] = {
        {1, {0, 0, 0, 1}}, {2, {1, 1, 0, 255}}, {3, {1, 1, 1, 255}}, {4, {1, 1, 1, 1}},
        {5, {1, 1, 1, 1}}, {6, {1, 1, 1, 1}},
    };
    const int w = 37, h = 9;
    const Bytes px = picture(w, h);
    TempDir dir;
    for (const auto &c : cases) {
        for (int mode : {FB_WRITE_IMAGE, FB_WRITE_SCANLINE}) {
            SCOPED_TRACE(std::to_string(c.channels) + " channels, mode " + std::to_string(mode));
            const std::string path = dir.file("rt.sgi");
            ASSERT_TRUE(writeSgi(path, mode, w, h, c.channels, px)) << FBgetError();
            const Bytes back = readSgi(path, mode == FB_WRITE_IMAGE ? FB_READ_IMAGE : FB_READ_SCANLINE, 0x5A);
            ASSERT_EQ(back.size(), px.size()) << FBgetError();
            for (size_t i = 0; i < px.size(); ++i) {
                const int k = c.kept[i % 4];
                const uint8_t want = k == 1 ? px[i] : k == 0 ? 0x5A : 255;
                ASSERT_EQ(back[i], want) << "byte " << i;
            }
            // Alpha is channel 3, where readers take it, and the last channel too.
            if (c.channels < 5) continue;
            SgiImage *im = iopen(path.c_str(), "r", 0, 0, 0, 0, 0);
            ASSERT_NE(im, nullptr) << img_geterror();
            std::vector<uint16_t> row(w);
            for (int z : {3, c.channels - 1}) {
                ASSERT_EQ(getrow(im, row.data(), 0, z), w) << "channel " << z;
                for (int x = 0; x < w; ++x) ASSERT_EQ(row[size_t(x)], px[4 * size_t(x) + 3]) << "channel " << z;
            }
            sgi_close(im);
        }
    }
}

// The header's smallest and largest sample are those of the bytes written,
// for widths inside, at and past a block of 16 pixels.
TEST(SgiWrite, HeaderRangeOfWrittenBytes) {
    struct Case {
        int channels;
        unsigned lanes;  // pixel bytes the file takes
    } cases[] = {{1, 0x8}, {2, 0x3}, {3, 0x7}, {4, 0xF}};
    TempDir dir;
    for (int w : {5, 16, 37}) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::to_string(w) + " wide, " + std::to_string(c.channels) + " channels");
            Bytes px = picture(w, 3);
            // The extremes sit in the last pixel, outside every block of 16.
            for (int k = 0; k < 4; ++k) px[size_t(4 * (w - 1) + k)] = uint8_t(k == 0 ? 1 : k == 2 ? 254 : 128);
            unsigned lo = 255, hi = 0;
            for (size_t i = 0; i < px.size(); ++i)
                if (c.lanes & (1u << (i % 4))) {
                    lo = std::min<unsigned>(lo, px[i]);
                    hi = std::max<unsigned>(hi, px[i]);
                }
            const std::string path = dir.file("r.sgi");
            ASSERT_TRUE(writeSgi(path, FB_WRITE_IMAGE, w, 3, c.channels, px)) << FBgetError();
            const Bytes b = fbtest::readFile(path);
            ASSERT_GE(b.size(), 20u);
            EXPECT_EQ(fbBe32(&b[12]), lo);
            EXPECT_EQ(fbBe32(&b[16]), hi);
        }
    }
}

TEST(SgiWrite, OverrideNamesAndHeader) {
    TempDir dir;
    const Bytes px = picture(4, 2);
    for (const char *name : {"SGI", "RGB"}) {
        setenv("ORLIX_OUTPUT_OVERRIDE", name, 1);
        FB *fb = FBopen(dir.file("o.pix").c_str(), FB_WRITE_IMAGE, FB_TYPE_PIX, 4, 2, 3);
        unsetenv("ORLIX_OUTPUT_OVERRIDE");
        ASSERT_NE(fb, nullptr);
        EXPECT_EQ(fb->type, FB_TYPE_SGI);
        EXPECT_EQ(FBget_BitsPerChannel(fb), 8);
        ASSERT_EQ(FBwrite(fb, const_cast<uint8_t *>(px.data())), 8);
        ASSERT_EQ(FBclose(fb), 1);
        const Bytes b = fbtest::readFile(dir.file("o.pix"));
        // Run-length, 1 byte, dim 3, 4 x 2 x 3.
        EXPECT_EQ(Bytes(b.begin(), b.begin() + 12),
                  (Bytes{0x01, 0xDA, 0x01, 0x01, 0x00, 0x03, 0x00, 0x04, 0x00, 0x02, 0x00, 0x03}));
    }
}

TEST(SgiWrite, Refusals) {
    TempDir dir;
    EXPECT_EQ(FBopen("stdout", FB_WRITE_IMAGE, FB_TYPE_SGI, 2, 2, 3), nullptr);
    EXPECT_STREQ(FBgetError(), "FBopen: (stdout) Can't write SGI format into a pipe.");
    const std::string bad = dir.file("no/such.sgi");
    EXPECT_EQ(FBopen(bad.c_str(), FB_WRITE_IMAGE, FB_TYPE_SGI, 2, 2, 3), nullptr);
    EXPECT_EQ(FBgetError(), "FB: Can't open frame \"" + bad + "\" for writing. No such file or directory");
}

// The row tables a file would hold once the rows of calls 1 to `calls`
// (the top rows, a per-scanline writer's first) are in, big-endian: those
// rows' entries as the finished file has them, the others still empty
// (start 0, length all ones, as the header step lays them down).
Bytes tablesAfter(const SgiImage *done, int calls) {
    const size_t rows = done->rows, n = rows * done->channels;
    Bytes b(8 * n);
    for (size_t i = 0; i < n; ++i) {
        const bool in = i % rows >= rows - size_t(calls);
        fbPutBe32(&b[4 * i], in ? done->rowstart[i] : 0);
        fbPutBe32(&b[4 * (n + i)], in ? uint32_t(done->rowsize[i]) : 0xFFFFFFFFu);
    }
    return b;
}

// Empty tables reach the file at the header step, current ones when the row
// counter comes down to 4 and 0, and the file then holds exactly the whole
// tables; in between it holds the last ones.
TEST(SgiWrite, PeriodicTableWrites) {
    const int w = 20, h = 9;
    const Bytes px = picture(w, h);
    TempDir dir;
    for (int channels : {1, 4, 5}) {
        SCOPED_TRACE(std::to_string(channels) + " channels");
        const size_t tableBytes = 8 * size_t(h) * size_t(channels);
        // The finished file's tables, from a first run; the second shows
        // what reaches the file call by call.
        const std::string first = dir.file("first.sgi");
        FB *fb = FBopen(first.c_str(), FB_WRITE_SCANLINE, FB_TYPE_SGI, w, h, channels);
        ASSERT_NE(fb, nullptr);
        for (int call = 1; call <= h; ++call)
            ASSERT_EQ(FBwrite(fb, const_cast<uint8_t *>(&px[size_t(h - call) * w * 4])), w);
        ASSERT_EQ(FBclose(fb), 1);
        SgiImage *done = iopen(first.c_str(), "r", 0, 0, 0, 0, 0);
        ASSERT_NE(done, nullptr);
        const std::string path = dir.file("p.sgi");
        fb = FBopen(path.c_str(), FB_WRITE_SCANLINE, FB_TYPE_SGI, w, h, channels);
        ASSERT_NE(fb, nullptr);
        // The header step lays down the empty tables.
        Bytes lastWritten = tablesAfter(done, 0);
        {
            const Bytes file = fbtest::readFile(path);
            ASSERT_EQ(file.size(), 512 + tableBytes);
            EXPECT_EQ(Bytes(file.begin() + 512, file.end()), lastWritten);
        }
        for (int call = 1; call <= h; ++call) {
            ASSERT_EQ(FBwrite(fb, const_cast<uint8_t *>(&px[size_t(h - call) * w * 4])), w);
            const Bytes file = fbtest::readFile(path);
            // Each row is appended as it comes: the file ends where the
            // last of the rows written so far ends.
            size_t end = 512 + tableBytes;
            for (size_t i = 0; i < size_t(h) * size_t(channels); ++i)
                if (i % size_t(h) >= size_t(h - call))
                    end = std::max<size_t>(end, done->rowstart[i] + uint32_t(done->rowsize[i]));
            ASSERT_EQ(file.size(), end);
            const Bytes onDisk(file.begin() + 512, file.begin() + 512 + long(tableBytes));
            if (call == 4 || call == 8) lastWritten = tablesAfter(done, call);
            EXPECT_EQ(onDisk, lastWritten) << "after call " << call;
        }
        sgi_close(done);
        ASSERT_EQ(FBclose(fb), 1);
        const Bytes file = fbtest::readFile(path);
        SgiImage *back = iopen(path.c_str(), "r", 0, 0, 0, 0, 0);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(Bytes(file.begin() + 512, file.begin() + 512 + long(tableBytes)), tablesAfter(back, h));
        sgi_close(back);
    }
}

// A file that cannot grow past `limit` bytes (as on a full disk): the row
// that does not fit fails with imglib's text, and so does the close.
// Answers the child's exit status: 0 when every check held.
int writeUnderLimit(const std::string &path, rlim_t limit) {
    pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        rlimit lim{limit, limit};
        setrlimit(RLIMIT_FSIZE, &lim);
        const int w = 200, h = 40;
        const Bytes px = picture(w, h, 9);
        FB *fb = FBopen(path.c_str(), FB_WRITE_SCANLINE, FB_TYPE_SGI, w, h, 4);
        if (!fb) _exit(std::string(FBgetError()) == "FBopen: (" + path + ") File write failed: File too large." ? 0 : 10);
        const std::string want = "img_write (no name): write failed. File too large";
        int failed = 0;
        for (int y = h - 1; y >= 0; --y)
            if (FBwrite(fb, const_cast<uint8_t *>(&px[size_t(y) * w * 4])) != w && !failed++ &&
                FBgetError() != want)
                _exit(11);
        if (!failed) _exit(12);
        if (FBclose(fb) != 0) _exit(13);
        _exit(FBgetError() == want ? 0 : 14);
    }
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

TEST(SgiWrite, FullDiskFailsTheRowAndTheClose) {
    TempDir dir;
    // Past the tables the rows fail; inside them the header step does.
    for (rlim_t limit : {rlim_t(4096), rlim_t(9000), rlim_t(1000)}) {
        EXPECT_EQ(writeUnderLimit(dir.file("full.sgi"), limit), 0) << "limit " << limit;
    }
}

bool sendByte(int fd) {
    char c = 1;
    return write(fd, &c, 1) == 1;
}

bool waitByte(int fd) {
    char c;
    return read(fd, &c, 1) == 1;
}

// A writer in another process stops after each table write until the reader
// has taken every row that reached the file, and has found the next one missing.
TEST(SgiWrite, ReaderFollowsWriter) {
    const int w = 50, h = 12, channels = 4;
    const Bytes px = picture(w, h, 3);
    TempDir dir;
    const std::string path = dir.file("follow.sgi");
    int toParent[2], toChild[2];
    ASSERT_EQ(pipe(toParent), 0);
    ASSERT_EQ(pipe(toChild), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(toParent[0]);
        close(toChild[1]);
        FB *fb = FBopen(path.c_str(), FB_WRITE_SCANLINE, FB_TYPE_SGI, w, h, channels);
        if (!fb) _exit(2);
        for (int y = h - 1; y >= 0; --y) {
            if (FBwrite(fb, const_cast<uint8_t *>(&px[size_t(y) * w * 4])) != w) _exit(3);
            if (y > 0 && fb->row % 4 == 0) {
                if (!sendByte(toParent[1]) || !waitByte(toChild[0])) _exit(4);
            }
        }
        _exit(FBclose(fb) == 1 ? 0 : 5);
    }
    close(toParent[1]);
    close(toChild[0]);
    // On an early return the writer must not wait for the reader forever.
    struct Cleanup {
        int fds[2];
        pid_t pid;
        ~Cleanup() {
            close(fds[0]);
            close(fds[1]);
            if (pid > 0) {
                kill(pid, SIGKILL);
                waitpid(pid, nullptr, 0);
            }
        }
    } cleanup{{toParent[0], toChild[1]}, pid};
    ASSERT_TRUE(waitByte(toParent[0]));
    FB *fb = FBopen(path.c_str(), FB_READ_SCANLINE);
    ASSERT_NE(fb, nullptr) << FBgetError();
    Bytes row(size_t(w) * 4);
    int y = h - 1;
    for (int batch = 0; batch < 3; ++batch) {
        if (batch > 0) {
            ASSERT_TRUE(waitByte(toParent[0]));
        }
        const int available = batch == 0 ? 3 : 4;
        for (int k = 0; k < available; ++k, --y) {
            ASSERT_EQ(FBread(fb, row.data()), w) << "row " << y;
            ASSERT_EQ(row, Bytes(px.begin() + long(y) * w * 4, px.begin() + long(y + 1) * w * 4)) << y;
        }
        EXPECT_EQ(FBread(fb, row.data()), 0) << "row " << y << " is not in the file yet";
        ASSERT_TRUE(sendByte(toChild[1]));
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    cleanup.pid = 0;
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    ASSERT_EQ(y, 0);
    ASSERT_EQ(FBread(fb, row.data()), w);
    EXPECT_EQ(row, Bytes(px.begin(), px.begin() + w * 4));
    FBclose(fb);
}

}  // namespace
