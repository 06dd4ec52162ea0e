// Whole-picture TIFF on several threads: the same files, pixels, answers
// and messages as the serial path gives.
#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>

#include "tiff_files.h"

using fbtest::Bytes;
using namespace tifftest;

namespace {

// Writes and reads whole pictures under several values of the FB_THREADS environment variable and
// demands the result that one thread gives. For reads, readWhole packs answer, message and buffer
// into a WholeRead, whose equality compares them in one step; for writes, the finished files are
// compared byte by byte. The comparing tests set the count before opening the picture, take the
// run with one thread as reference, then repeat it with more. The environment belongs to the whole
// process, so TearDown removes the variable before the next test starts.
class TiffThreads : public TiffTest {
protected:
    void TearDown() override {
        unsetenv("FB_THREADS");
        TiffTest::TearDown();
    }
    // The final 1 lets setenv replace an earlier value; without it the second count in a loop
    // would leave the first in force.
    static void threads(int n) { setenv("FB_THREADS", std::to_string(n).c_str(), 1); }
};

// What one whole-picture read gives: its answer, error text and buffer.
struct WholeRead {
    // Two calls in one number: the first FBread answer times 1000, plus the second. A 37 x 50
    // picture gives 1850 and then -1, so 1849999. A failed open leaves 0.
    int answer = 0;
    std::string error;
    Bytes pixels;
    bool operator==(const WholeRead &) const = default;
};

// GoogleTest calls this on a mismatch; a hash replaces a dump of the buffer. Unsigned arithmetic
// wraps, so equal buffers always print equal sums.
void PrintTo(const WholeRead &r, std::ostream *os) {
    size_t sum = 0;
    for (size_t i = 0; i < r.pixels.size(); ++i) sum = sum * 31 + r.pixels[i];
    *os << "answers " << r.answer << ", \"" << r.error << "\", pixels hashed " << sum;
}

WholeRead readWhole(const std::string &path, bool split16) {
    WholeRead r;
    FBerror("");
    FB *fb = FBopen(path.c_str(), FB_READ_IMAGE);
    if (!fb) {
        r.error = FBgetError();
        return r;
    }
    if (split16) FBtiff16_set(fb, 1);
    // Eight bytes a pixel is room for the split form, two cells of four bytes. Without the split
    // the second half should stay 0xEE, so a write beyond the picture shows up when two results
    // are compared.
    r.pixels.assign(size_t(fb->width) * size_t(fb->height) * 8, 0xEE);
    r.answer = FBread(fb, r.pixels.data());
    // Taken before the second call, whose own message could replace it.
    r.error = FBgetError();
    // The call leaves the handle where the serial reader leaves it.
    r.answer = r.answer * 1000 + FBread(fb, r.pixels.data());
    FBclose(fb);
    return r;
}

// Repeatable filler that looks random: byte 0 is 0, and byte 1 is 2654435761 >> 13 = 324027, cut
// to 187.
Bytes cells(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t((i * 2654435761u) >> 13);
    return b;
}

// Every thread count writes the bytes libtiff's own scanline writer gives.
TEST_F(TiffThreads, WritesTheSerialBytes) {
    struct Case {
        int type, channels, width, height;
    } const cases[] = {
        {FB_TYPE_TIFF, 4, 100, 203},   // 20 rows a strip, the last one short
        {FB_TYPE_TIFF, 3, 3000, 17},   // a row a strip
        {FB_TYPE_TIFF, 1, 600, 95},
        {FB_TYPE_TIFF16, 3, 50, 300},
        {FB_TYPE_TIFF16, 4, 2100, 9},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << ", " << c.channels << " channels, " << c.width
                                        << " x " << c.height);
        // A 16-bit picture takes two cells a pixel, so m scales both the buffer and the expected
        // answer: 50 x 300 needs 120000 bytes and FBwrite answers 30000.
        const int m = c.type == FB_TYPE_TIFF16 ? 2 : 1;
        const Bytes px = cells(size_t(c.width) * size_t(c.height) * 4 * size_t(m));
        std::vector<Bytes> files;
        // One thread comes first because files[0] is the reference and w1.tif is what libtiff
        // rewrites below.
        for (int n : {1, 8, 3}) {
            threads(n);
            std::string path = dir.file("w" + std::to_string(n) + ".tif");
            FB *fb = FBopen(path.c_str(), FB_WRITE_IMAGE, c.type, c.width, c.height, c.channels);
            ASSERT_NE(fb, nullptr) << FBgetError();
            Bytes copy = px;
            EXPECT_EQ(FBwrite(fb, copy.data()), c.width * c.height * m);
            EXPECT_EQ(FBclose(fb), 1);
            files.push_back(fbtest::readFile(path));
        }
        // Just the serial file is held against libtiff; the two checks after it carry that
        // equality over to 8 and 3 threads.
        EXPECT_EQ(files[0], libtiffRewrite(dir.file("w1.tif"), uint32_t(c.height), dir.file("libtiff.tif")));
        EXPECT_EQ(files[1], files[0]);
        EXPECT_EQ(files[2], files[0]);
        threads(8);
        // A failed open would leave the buffer empty, so the size proves that the file from 8
        // threads opens with the expected number of pixels.
        EXPECT_EQ(readWhole(dir.file("w8.tif"), m == 2).pixels.size(), px.size() * 2 / size_t(m));
    }
}

// A file size limit stands in for a full disk: the strips that find no room
// fail the call, and the close.
TEST_F(TiffThreads, AFullDiskFailsTheCallAndTheClose) {
    threads(8);
    const Bytes px = cells(size_t(64) * 4000 * 4);
    std::string path = dir.file("full.tif");
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // Passing the limit raises SIGXFSZ, whose default action ends the process; ignored, the write
    // fails with an error instead.
    auto previous = signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old;
    // The soft limit alone drops, to 60000 bytes against 1024000 of pixels; with the hard limit
    // untouched, the old value can be set again without privileges.
    small.rlim_cur = 60000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    testing::internal::CaptureStderr();
    FB *fb = FBopen(path.c_str(), FB_WRITE_IMAGE, FB_TYPE_TIFF, 64, 4000, 4);
    Bytes copy = px;
    const int wrote = fb ? FBwrite(fb, copy.data()) : -1;
    const std::string text = FBgetError();
    const int closed = fb ? FBclose(fb) : -1;
    // Limit and signal are put back before the results are asserted, since a failing ASSERT leaves
    // the function at once.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, previous);
    testing::internal::GetCapturedStderr();
    ASSERT_NE(fb, nullptr);
    EXPECT_GE(wrote, 0);
    EXPECT_LT(wrote, 64 * 4000);
    EXPECT_NE(text, "");
    EXPECT_EQ(closed, 0);
}

struct ReadCase {
    const char *what;
    Layout sp;
    bool split16;
};

std::vector<ReadCase> readCases() {
    std::vector<ReadCase> v;
    v.push_back({"RGBA strips", lzwLayout(37, 50, 4, 8), false});
    v.push_back({"16-bit RGB whole", lzwLayout(29, 41, 3, 16), true});
    v.push_back({"16-bit RGB high bytes", lzwLayout(29, 41, 3, 16), false});
    Layout grey = lzwLayout(40, 33, 1, 8);
    grey.photometric = PHOTOMETRIC_MINISWHITE;
    v.push_back({"min-is-white grey", grey, false});
    Layout tiles = lzwLayout(70, 45, 3, 8);
    // 70 x 45 in tiles of 16 needs 5 across and 3 down, so the right and bottom tiles reach past
    // the picture.
    tiles.tileWidth = tiles.tileLength = 16;
    v.push_back({"tiles", tiles, false});
    Layout planes = lzwLayout(30, 20, 3, 16);
    planes.planar = PLANARCONFIG_SEPARATE;
    v.push_back({"separate planes", planes, true});
    for (uint16_t o : {ORIENTATION_BOTLEFT, ORIENTATION_TOPRIGHT, ORIENTATION_BOTRIGHT}) {
        Layout f = lzwLayout(23, 31, 4, 8);
        f.orientation = o;
        v.push_back({"flipped", f, false});
    }
    Layout one = lzwLayout(12, 7, 3, 8);
    one.rowsPerStrip = 0;
    v.push_back({"one strip", one, false});
    return v;
}

TEST_F(TiffThreads, ReadsWhatTheSerialReaderReads) {
    for (const ReadCase &c : readCases()) {
        SCOPED_TRACE(testing::Message() << c.what << ", orientation " << c.sp.orientation);
        std::string path = dir.file("r.tif");
        writeTiff(path, c.sp, positionSample);
        threads(1);
        const WholeRead serial = readWhole(path, c.split16);
        const int m = c.split16 ? 2 : 1;
        // With the split, 29 x 41 pixels give 2378 cells and then -2 past the end: 2378 * 1000 - 2
        // = 2377998.
        EXPECT_EQ(serial.answer, int(c.sp.width * c.sp.height) * m * 1000 - m) << "and past the end -1 a cell";
        for (int n : {2, 8, 16}) {
            threads(n);
            EXPECT_EQ(readWhole(path, c.split16), serial) << n << " threads";
        }
    }
}

// Only the rows an answer counts are the reader's to fill: the bottom of the buffer.
WholeRead answered(WholeRead r, const Layout &sp) {
    const size_t rowBytes = size_t(sp.width) * 4, whole = rowBytes * sp.height;
    const size_t rows = r.answer > 0 ? size_t(r.answer / 1000) / sp.width : 0;
    // The top row is last in the buffer, so 10 delivered rows of 24 pixels are bytes 4800 to 5759
    // of 5760. A damaged header can give a smaller buffer, which is then compared entire.
    if (r.pixels.size() >= whole) r.pixels.assign(r.pixels.begin() + long(whole - rows * rowBytes), r.pixels.begin() + long(whole));
    return r;
}

// A damaged strip anywhere: the rows before it, then what the serial reader answers.
TEST_F(TiffThreads, DamagedFilesAnswerAsTheSerialReader) {
    Layout sp = lzwLayout(24, 60, 4, 8);
    sp.rowsPerStrip = 2;
    std::string good = dir.file("good.tif");
    writeTiff(good, sp, positionSample);
    const Bytes bytes = fbtest::readFile(good);
    std::vector<Bytes> bad;
    for (size_t len = 200; len < bytes.size(); len += 331) bad.emplace_back(bytes.begin(), bytes.begin() + long(len));
    for (size_t at = 20; at < bytes.size(); at += 97) {
        Bytes b = bytes;
        // XOR with a nonzero mask changes the byte whatever it held, so each copy differs from the
        // good file in one place.
        b[at] ^= 0x5A;
        bad.push_back(b);
    }
    std::string path = dir.file("bad.tif");
    testing::internal::CaptureStderr();
    for (size_t i = 0; i < bad.size(); ++i) {
        SCOPED_TRACE(i);
        fbtest::writeFile(path, bad[i]);
        threads(1);
        const WholeRead serial = answered(readWhole(path, false), sp);
        threads(8);
        EXPECT_EQ(answered(readWhole(path, false), sp), serial);
    }
    testing::internal::GetCapturedStderr();
}

}  // namespace
