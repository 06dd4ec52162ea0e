// Opening: detection, decompression, descriptors, the writing dispatch and
// everything an open must leave behind (or not).
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <thread>
#include <unistd.h>

#include "fb.h"
#include "testutil.h"

using fbtest::Bytes;
using fbtest::TempDir;

namespace {

// A 24-bit pix file of w x h whose pixel (x, y-from-top) is (x, y, x+y).
Bytes pixFile(int w, int h) {
    // After the 10-byte header each pixel is a packet of its own: a run of 1, then blue, green and
    // red. The file is therefore always 10 + 4 * w * h bytes long, which the tests on size and
    // pipes can count on.
    Bytes b = fbtest::pixHeader(w, h, 24);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) b.insert(b.end(), {1, uint8_t(x + y), uint8_t(y), uint8_t(x)});
    return b;
}

void expectPixPicture(FB *fb, int w, int h) {
    ASSERT_NE(fb, nullptr) << FBgetError();
    EXPECT_EQ(fb->width, w);
    EXPECT_EQ(fb->height, h);
    EXPECT_EQ(fb->channels, 3);
    EXPECT_EQ(fb->type, FB_TYPE_PIX);
    // Rows are read in the order they are stored, top first, so the green byte must equal the row
    // number. Only the last pixel is checked, as it comes out right only if the packets before it
    // were counted correctly. Values wrap at 256: in a row of 300 the last red is 299 - 256 = 43.
    std::vector<uint8_t> row(size_t(w) * 4);
    for (int y = 0; y < h; ++y) {
        ASSERT_EQ(FBread(fb, row.data()), w) << "row " << y << ": " << FBgetError();
        EXPECT_EQ(row[4 * (w - 1)], uint8_t(w - 1));
        EXPECT_EQ(row[4 * (w - 1) + 1], uint8_t(y));
    }
}

// Base of the tests here: it notes the open descriptors before each test and checks afterwards
// that descriptors, temporary files and child processes are back to where they were.
class Open : public ::testing::Test {
protected:
    void SetUp() override {
        // Temporary files of the library land in the test's own directory, where TearDown can
        // count them.
        setenv("TMPDIR", dir.path().c_str(), 1);
        // A value inherited from the environment would change which writer the tests get.
        unsetenv("ORLIX_OUTPUT_OVERRIDE");
        fds = fbtest::openDescriptors();
    }
    // Runs after the test body has returned, so its local objects, such as a redirected standard
    // input, have already been undone and do not count as leaks. The directory is a member and
    // still exists.
    void TearDown() override {
        EXPECT_EQ(fbtest::openDescriptors(), fds) << "a descriptor was left open";
        EXPECT_EQ(fbtest::countFiles(dir.path(), "FBZ"), 0) << "a temporary file was left";
        EXPECT_TRUE(fbtest::noChildren()) << "a child process was left";
    }
    // Answers the path of the compressed file, or an empty string if compress could not be run, on
    // which the callers skip. The file names are fixed, so a second call in the same test would
    // overwrite the first result.
    std::string compressed(const Bytes &plain) {
        std::string src = dir.file("plain.bin"), out = dir.file("data.Z");
        fbtest::writeFile(src, plain);
        if (fbtest::runProgram({"compress", "-c", "-f"}, src, out) != 0) return "";
        unlink(src.c_str());
        return out;
    }
    TempDir dir;
    int fds = 0;
};

TEST_F(Open, MissingFileLeavesTheErrorText) {
    FBerror("before");
    EXPECT_EQ(FBopen(dir.file("nope").c_str(), FB_READ_IMAGE), nullptr);
    EXPECT_STREQ(FBgetError(), "before");
    // Starts the values at 1, so that a sum of 0 shows the failed call cleared them.
    int w = 1, h = 1, c = 1;
    EXPECT_EQ(FBstatImage(dir.file("nope").c_str(), &w, &h, &c), 0);
    EXPECT_EQ(w + h + c, 0);
}

TEST_F(Open, StatImage) {
    std::string path = dir.file("s.pix");
    fbtest::writeFile(path, pixFile(4, 3));
    int w = 0, h = 0, c = 0;
    EXPECT_EQ(FBstatImage(path.c_str(), &w, &h, &c), 1);
    // Packs three checks into one number: width 4, height 3 and 3 channels give 400 + 30 + 3.
    EXPECT_EQ(w * 100 + h * 10 + c, 433);
}

// A file that must be refused and the error expected for it. The message is a printf format with a
// single %s for the path, which is not known until the test runs.
struct DetectCase {
    const char *what;
    Bytes bytes;
    const char *message;  // %s is the name
};

// Without this, gtest would print the raw bytes of the struct for a failing case.
void PrintTo(const DetectCase &c, std::ostream *os) { *os << c.what; }

class Detection : public Open, public ::testing::WithParamInterface<DetectCase> {};

TEST_P(Detection, RefusedWithMessage) {
    std::string path = dir.file("d.bin");
    fbtest::writeFile(path, GetParam().bytes);
    EXPECT_EQ(FBopen(path.c_str(), FB_READ_SCANLINE), nullptr);
    char want[512];
    snprintf(want, sizeof want, GetParam().message, path.c_str());
    EXPECT_STREQ(FBgetError(), want);
}

// The pix headers hold 16-bit numbers, high byte first: 0, 4, 0, 3 is 4 x 3, and the last two
// bytes are the bits per pixel. Each refused pix header has one value wrong, and all but the first
// case are long enough to pass the length check.
INSTANTIATE_TEST_SUITE_P(
    Cases, Detection,
    ::testing::Values(
        DetectCase{"five bytes", {0, 4, 0, 3, 0}, "FBopen: only read 5 bytes from \"%s\" - needed 10"},
        DetectCase{"pix with 16 bits", {0, 4, 0, 3, 0, 0, 0, 2, 0, 16},
                   "FBopen: \"%s\" is not a recognized image format."},
        DetectCase{"pix with width 0", {0, 0, 0, 3, 0, 0, 0, 2, 0, 24},
                   "FBopen: \"%s\" is not a recognized image format."},
        DetectCase{"BM with reserved words", {'B', 'M', 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0},
                   "FBopen: \"%s\" is not a recognized image format."}),
    [](const auto &info) {
        // gtest accepts only letters, digits and underscores in a test name, so the blanks are
        // replaced.
        std::string n = info.param.what;
        for (char &ch : n)
            if (!isalnum(uint8_t(ch))) ch = '_';
        return n;
    });

TEST_F(Open, PixByNameDescriptorAndStdin) {
    std::string path = dir.file("p.pix");
    fbtest::writeFile(path, pixFile(4, 3));
    {
        FB *fb = FBopen(path.c_str(), FB_READ_SCANLINE);
        expectPixPicture(fb, 4, 3);
        EXPECT_EQ(FBget_BitsPerChannel(fb), 8);
        EXPECT_EQ(FBclose(fb), 1);
    }
    {
        int fd = open(path.c_str(), O_RDONLY);
        FB *fb = FBopenfd(fd, FB_READ_SCANLINE);
        EXPECT_STREQ(fb ? fb->name : "", "filedescriptor");
        expectPixPicture(fb, 4, 3);
        FBclose(fb);
        // F_GETFD answers -1 for a closed descriptor, so 0 shows that FBclose left the caller's
        // own one alone.
        EXPECT_EQ(fcntl(fd, F_GETFD), 0) << "the caller's descriptor stays open";
        close(fd);
    }
    // A null name and an empty one both mean standard input. The redirection is made anew in each
    // pass, because the first read has used up the file.
    for (const char *name : {static_cast<const char *>(nullptr), ""}) {
        fbtest::StdinFrom in(path);
        FB *fb = FBopen(name, FB_READ_SCANLINE);
        EXPECT_STREQ(fb ? fb->name : "", "stdin");
        expectPixPicture(fb, 4, 3);
        FBclose(fb);
        EXPECT_EQ(fcntl(0, F_GETFD), 0);
    }
}

TEST_F(Open, CompressedByNameGoesThroughAPipe) {
    std::string z = compressed(pixFile(300, 40));
    if (z.empty()) GTEST_SKIP() << "compress(1) is not installed";
    FB *fb = FBopen(z.c_str(), FB_READ_SCANLINE);
    EXPECT_EQ(fbtest::countFiles(dir.path(), "FBZ"), 0);
    expectPixPicture(fb, 300, 40);
    EXPECT_EQ(FBclose(fb), 1);
}

TEST_F(Open, CompressedClosedHalfwayEndsTheDecompressor) {
    // The plain file is 10 + 4 * 2000 * 200 = 1600010 bytes, far more than a pipe holds. The
    // decompressor is still writing when the handle is closed after one row, and TearDown checks
    // that no child remains.
    std::string z = compressed(pixFile(2000, 200));
    if (z.empty()) GTEST_SKIP() << "compress(1) is not installed";
    FB *fb = FBopen(z.c_str(), FB_READ_SCANLINE);
    ASSERT_NE(fb, nullptr);
    std::vector<uint8_t> row(2000 * 4);
    EXPECT_EQ(FBread(fb, row.data()), 2000);
    EXPECT_EQ(FBclose(fb), 1);
}

// The temporary file has no name from its creation on: nothing is left in
// the directory even while the handle reads it.
TEST_F(Open, CompressedOnStdinAndDescriptorUseATemporaryFile) {
    std::string z = compressed(pixFile(5, 4));
    if (z.empty()) GTEST_SKIP() << "compress(1) is not installed";
    {
        fbtest::StdinFrom in(z);
        FB *fb = FBopen(nullptr, FB_READ_SCANLINE);
        EXPECT_EQ(fbtest::countFiles(dir.path(), "FBZ"), 0);
        EXPECT_STREQ(fb ? fb->name : "", "stdin");
        expectPixPicture(fb, 5, 4);
        FBclose(fb);
        EXPECT_EQ(fbtest::countFiles(dir.path(), "FBZ"), 0);
    }
    // The second route takes a descriptor the test opened itself, so the test closes it after
    // FBclose.
    int fd = open(z.c_str(), O_RDONLY);
    FB *fb = FBopenfd(fd, FB_READ_IMAGE);
    ASSERT_NE(fb, nullptr);
    EXPECT_EQ(fbtest::countFiles(dir.path(), "FBZ"), 0);
    std::vector<uint8_t> pic(5 * 4 * 4);
    EXPECT_EQ(FBread(fb, pic.data()), 20);
    FBclose(fb);
    close(fd);
}

TEST_F(Open, CorruptCompressedInputFailsCleanly) {
    // The first two bytes are the magic number of compress, so the file passes detection and fails
    // only in decompression. It is tried by name and then on standard input, and TearDown checks
    // both for leftovers.
    Bytes junk = {0x1F, 0x9D, 0x90, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    std::string path = dir.file("bad.Z");
    fbtest::writeFile(path, junk);
    EXPECT_EQ(FBopen(path.c_str(), FB_READ_SCANLINE), nullptr);
    fbtest::StdinFrom in(path);
    EXPECT_EQ(FBopen(nullptr, FB_READ_SCANLINE), nullptr);
}

TEST_F(Open, MissingDecompressorIsReported) {
    // Has to come before PATH is changed, since compress itself is found through it.
    std::string z = compressed(pixFile(2, 2));
    if (z.empty()) GTEST_SKIP() << "compress(1) is not installed";
    std::string path = getenv("PATH") ? getenv("PATH") : "";
    // The test directory holds no programs, so zcat cannot be found. PATH is put back right after
    // the open, before any check can end the test.
    setenv("PATH", dir.path().c_str(), 1);
    FB *fb = FBopen(z.c_str(), FB_READ_SCANLINE);
    setenv("PATH", path.c_str(), 1);
    EXPECT_EQ(fb, nullptr);
    // rfind with position 0 matches only at the start, which leaves the rest of the message free.
    EXPECT_EQ(std::string(FBgetError()).rfind("FBopen: popen(\"zcat\") failed while uncompressing", 0), 0u);
}

// ---- pix pictures that begin with another format's magic number ----

struct LookalikeCase {
    // A pix file starts with its width, high byte first, so the width alone forges the magic: 474
    // is 0x01DA, 8093 is 0x1F9D, 18761 is 0x4949 and 19789 is 0x4D4D.
    int width;  // 474: SGI, 8093: compress(1), 18761: TIFF "II", 19789: TIFF "MM"
    // The height fills the next two bytes. With 42 after width 19789 the file begins 4D 4D 00 2A,
    // the complete start of a big-endian TIFF.
    int height;
};

void PrintTo(const LookalikeCase &c, std::ostream *os) { *os << c.width << "x" << c.height; }

class PixLookalike : public Open, public ::testing::WithParamInterface<LookalikeCase> {
protected:
    // Writes the picture with the library; answers what a read gives back.
    std::vector<uint8_t> writePix(const std::string &path) {
        const int w = GetParam().width, h = GetParam().height;
        std::vector<uint8_t> pic(size_t(w) * size_t(h) * 4);
        // Every fourth byte is alpha and must be 255: the file is written with three channels, and
        // the picture is later compared with what a read gives back, alpha included.
        for (size_t i = 0; i < pic.size(); ++i) pic[i] = uint8_t(i % 4 == 3 ? 255 : i * 13 / 4);
        FB *fb = FBopen(path.c_str(), FB_WRITE_IMAGE, FB_TYPE_PIX, w, h, 3);
        EXPECT_NE(fb, nullptr) << FBgetError();
        EXPECT_EQ(FBwrite(fb, pic.data()), w * h);
        EXPECT_EQ(FBclose(fb), 1);
        return pic;
    }
    // Takes over the handle and closes it, so callers can pass the result of an open directly.
    void expectPicture(FB *fb, const std::vector<uint8_t> &want) {
        ASSERT_NE(fb, nullptr) << FBgetError();
        EXPECT_EQ(fb->type, FB_TYPE_PIX);
        EXPECT_EQ(fb->width, GetParam().width);
        EXPECT_EQ(fb->height, GetParam().height);
        std::vector<uint8_t> got(want.size());
        EXPECT_EQ(FBread(fb, got.data()), GetParam().width * GetParam().height) << FBgetError();
        // Compared as a bool so that a failure does not print two whole pictures.
        EXPECT_TRUE(got == want);
        EXPECT_EQ(FBclose(fb), 1);
    }
};

TEST_P(PixLookalike, ReadsBackByNameDescriptorAndStdin) {
    std::string path = dir.file("look.pix");
    const auto pic = writePix(path);
    {
        SCOPED_TRACE("by name");
        expectPicture(FBopen(path.c_str(), FB_READ_IMAGE), pic);
    }
    {
        SCOPED_TRACE("by descriptor");
        int fd = open(path.c_str(), O_RDONLY);
        expectPicture(FBopenfd(fd, FB_READ_IMAGE), pic);
        EXPECT_EQ(fcntl(fd, F_GETFD), 0) << "the caller's descriptor stays open";
        close(fd);
    }
    SCOPED_TRACE("standard input");
    fbtest::StdinFrom in(path);
    expectPicture(FBopen(nullptr, FB_READ_IMAGE), pic);
}

// From a pipe, TIFF and SGI refuse before reading on, so pix can go on; what
// zcat has swallowed cannot be read again.
TEST_P(PixLookalike, FromAPipeUnlessZcatTookIt) {
    std::string path = dir.file("look.pix");
    const auto pic = writePix(path);
    const Bytes bytes = fbtest::readFile(path);
    int p[2];
    ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);  // zcat must not hold the write end open
    // A pipe holds only a limited amount, so writing a larger file from this thread would block
    // before anyone reads. SIGPIPE is blocked in the feeder, so that writing to a closed pipe
    // returns an error and ends its loop instead of ending the process.
    std::thread feeder([&] {
        sigset_t pipeSet;
        sigemptyset(&pipeSet);
        sigaddset(&pipeSet, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSet, nullptr);
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = write(p[1], bytes.data() + done, bytes.size() - done);
            if (n <= 0) break;
            done += size_t(n);
        }
        // Closing the write end is what lets the reader see the end of the file.
        close(p[1]);
    });
    const int saved = dup(0);
    dup2(p[0], 0);
    // After this, standard input is the only read end held here. Restoring it below therefore
    // closes the pipe, and a feeder still blocked in write gets its error. Were the join to come
    // first, it could wait forever.
    close(p[0]);
    FB *fb = FBopen(nullptr, FB_READ_IMAGE);
    // This width looks like compressed data, so zcat has consumed the bytes by the time the guess
    // proves wrong, and the open must fail.
    if (GetParam().width == 8093) {
        EXPECT_EQ(fb, nullptr);
        FBclose(fb);
    } else {
        expectPicture(fb, pic);
    }
    dup2(saved, 0);  // the feeder sees the pipe closed
    close(saved);
    feeder.join();
}

TEST_P(PixLookalike, CompressedReadsBack) {
    std::string path = dir.file("look.pix");
    const auto pic = writePix(path);
    // The outer magic number is now genuine and the misleading one appears only after
    // decompression, so detection has to cope with it a second time.
    std::string z = compressed(fbtest::readFile(path));
    if (z.empty()) GTEST_SKIP() << "compress(1) is not installed";
    {
        SCOPED_TRACE("through zcat's pipe");
        expectPicture(FBopen(z.c_str(), FB_READ_IMAGE), pic);
    }
    SCOPED_TRACE("through a temporary file");
    fbtest::StdinFrom in(z);
    expectPicture(FBopen(nullptr, FB_READ_IMAGE), pic);
}

INSTANTIATE_TEST_SUITE_P(Widths, PixLookalike,
                         ::testing::Values(LookalikeCase{474, 2}, LookalikeCase{474, 3},
                                           LookalikeCase{8093, 2}, LookalikeCase{18761, 2},
                                           LookalikeCase{19789, 2},
                                           // "MM" and 42: libtiff takes the header and reads on
                                           LookalikeCase{19789, 42}));

// ---- writing ----

Bytes headerOf(const std::string &path, size_t n) {
    Bytes b = fbtest::readFile(path);
    // Shrinks but never pads: a file shorter than n gives a shorter result, which then differs
    // from the expected header.
    b.resize(std::min(b.size(), n));
    return b;
}

struct OverrideCase {
    const char *value;  // null: unset
    int type;
    int writes;  // the type code that ends up written
};

void PrintTo(const OverrideCase &c, std::ostream *os) {
    *os << (c.value ? c.value : "(unset)") << " type " << c.type;
}

class Override : public Open, public ::testing::WithParamInterface<OverrideCase> {};

TEST_P(Override, ChoosesTheWriter) {
    const OverrideCase &c = GetParam();
    // A null value relies on SetUp having removed the variable. It is removed again right after
    // the open, before a fatal check could leave the test early.
    if (c.value) setenv("ORLIX_OUTPUT_OVERRIDE", c.value, 1);
    std::string path = dir.file("o.img");
    FB *fb = FBopen(path.c_str(), FB_WRITE_SCANLINE, c.type, 2, 2, 3);
    unsetenv("ORLIX_OUTPUT_OVERRIDE");
    ASSERT_NE(fb, nullptr) << FBgetError();
    EXPECT_EQ(fb->type, c.writes);
    FBclose(fb);
    // No row has been written, so this also shows that the 10-byte pix header is in the file
    // without any picture data.
    if (c.writes == FB_TYPE_PIX) {
        EXPECT_EQ(headerOf(path, 10), fbtest::pixHeader(2, 2, 24));
    }
}

// An empty value acts like an unset one and keeps the caller's type. A name such as HARRY does
// not: it turns even a TIFF caller's output into pix. Without an override, types 3, 10, 11 and -4
// are also written as pix.
INSTANTIATE_TEST_SUITE_P(
    Table, Override,
    ::testing::Values(OverrideCase{nullptr, 3, FB_TYPE_PIX}, OverrideCase{nullptr, 10, FB_TYPE_PIX},
                      OverrideCase{nullptr, 11, FB_TYPE_PIX}, OverrideCase{nullptr, -4, FB_TYPE_PIX},
                      OverrideCase{"pix", FB_TYPE_RLA, FB_TYPE_PIX},
                      OverrideCase{"RGB", FB_TYPE_RLA, FB_TYPE_SGI},
                      OverrideCase{"rgb", FB_TYPE_PIX, FB_TYPE_PIX},
                      OverrideCase{"", FB_TYPE_PIX, FB_TYPE_PIX},
                      OverrideCase{"", FB_TYPE_RLA, FB_TYPE_RLA},
                      OverrideCase{"", FB_TYPE_TIFF, FB_TYPE_TIFF},
                      OverrideCase{"HARRY", FB_TYPE_TIFF, FB_TYPE_PIX},
                      OverrideCase{"FIDO", FB_TYPE_SGI, FB_TYPE_PIX},
                      OverrideCase{"YUV", FB_TYPE_SGI, FB_TYPE_PIX},
                      OverrideCase{"RLA", FB_TYPE_PIX, FB_TYPE_RLA},
                      OverrideCase{"TIFF", FB_TYPE_PIX, FB_TYPE_TIFF},
                      OverrideCase{"SGI", FB_TYPE_PIX, FB_TYPE_SGI}),
    [](const auto &info) {
        const OverrideCase &c = info.param;
        // Null and empty need different words to keep the names unique. A minus sign is not
        // allowed in a test name, so type -4 without an override becomes unset_type4neg.
        std::string v = !c.value ? "unset" : *c.value ? c.value : "empty";
        return v + "_type" + std::to_string(c.type < 0 ? -c.type : c.type) + (c.type < 0 ? "neg" : "");
    });

TEST_F(Open, OverrideAppliesToTheMatteToo) {
    setenv("ORLIX_OUTPUT_OVERRIDE", "pix", 1);
    FB *fb = FBopen(dir.file("a.pix").c_str(), FB_WRITE_SCANLINE, FB_TYPE_PIX, 1, 1, 4);
    unsetenv("ORLIX_OUTPUT_OVERRIDE");
    ASSERT_NE(fb, nullptr);
    FBclose(fb);
    // With four channels pix puts the matte in a second file of 8 bits, a.m beside a.pix, and the
    // override must produce that one too.
    EXPECT_EQ(headerOf(dir.file("a.m"), 10), fbtest::pixHeader(1, 1, 8));
}

// A caller of type 5 hands over two cells a pixel (high bytes, then low);
// whatever the override writes instead must be the caller's picture.
struct NarrowCase {
    const char *value;
    int mode;
};

void PrintTo(const NarrowCase &c, std::ostream *os) { *os << c.value << " mode " << c.mode; }

class OverrideOfSixteenBits : public Open, public ::testing::WithParamInterface<NarrowCase> {};

TEST_P(OverrideOfSixteenBits, WritesTheHighCells) {
    const NarrowCase &c = GetParam();
    const int W = 37, H = 3;  // past the 16-pixel steps, with a tail
    std::vector<uint8_t> hi(size_t(W) * H * 4), cells(hi.size() * 2);
    for (size_t i = 0; i < hi.size(); ++i) hi[i] = uint8_t(i * 7 + 1);
    // Each pixel takes eight bytes, four high and then four low. The low bytes are the complement
    // of the high ones, for example 1 and 254, so taking the wrong cell can never give the right
    // picture.
    for (size_t p = 0; p < hi.size() / 4; ++p)
        for (int b = 0; b < 4; ++b) {
            cells[8 * p + size_t(b)] = hi[4 * p + size_t(b)];
            cells[8 * p + 4 + size_t(b)] = uint8_t(~hi[4 * p + size_t(b)]);
        }
    std::string path = dir.file("n.img");
    setenv("ORLIX_OUTPUT_OVERRIDE", c.value, 1);
    FB *fb = FBopen(path.c_str(), c.mode, FB_TYPE_TIFF16, W, H, 4);
    unsetenv("ORLIX_OUTPUT_OVERRIDE");
    ASSERT_NE(fb, nullptr) << FBgetError();
    EXPECT_NE(fb->type, FB_TYPE_TIFF16);
    if (c.mode == FB_WRITE_IMAGE) {
        EXPECT_EQ(FBwrite(fb, cells.data()), 2 * W * H) << "a whole picture answers cells";
    } else {
        // Scanlines are written top row first, while a whole picture in memory starts with its
        // bottom row. Counting down makes both modes store the same file.
        for (int y = H - 1; y >= 0; --y)
            EXPECT_EQ(FBwrite(fb, &cells[size_t(y) * W * 8]), W) << FBgetError();
    }
    ASSERT_EQ(FBclose(fb), 1) << FBgetError();

    std::vector<uint8_t> got(hi.size(), 0);
    FB *in = FBopen(path.c_str(), FB_READ_IMAGE);
    ASSERT_NE(in, nullptr) << FBgetError();
    EXPECT_EQ(FBread(in, got.data()), W * H) << FBgetError();
    FBclose(in);
    // The colours come from n.img and the alpha from n.m. Both are read into the same buffer, so
    // the second read must leave the colour bytes of the first in place for the comparison to
    // hold.
    if (std::string(c.value) == "pix") {
        FB *m = FBopen(dir.file("n.m").c_str(), FB_READ_IMAGE);
        ASSERT_NE(m, nullptr) << FBgetError();
        EXPECT_EQ(FBread(m, got.data()), W * H);
        FBclose(m);
    }
    EXPECT_EQ(got, hi);
}

INSTANTIATE_TEST_SUITE_P(Table, OverrideOfSixteenBits,
                         ::testing::Values(NarrowCase{"pix", FB_WRITE_IMAGE}, NarrowCase{"pix", FB_WRITE_SCANLINE},
                                           NarrowCase{"SGI", FB_WRITE_IMAGE}, NarrowCase{"SGI", FB_WRITE_SCANLINE},
                                           NarrowCase{"RLA", FB_WRITE_IMAGE}, NarrowCase{"RLA", FB_WRITE_SCANLINE},
                                           NarrowCase{"TIFF", FB_WRITE_IMAGE},
                                           NarrowCase{"TIFF", FB_WRITE_SCANLINE}));

struct SizeCase {
    int w, h, c;
};

void PrintTo(const SizeCase &s, std::ostream *os) { *os << s.w << "x" << s.h << "x" << s.c; }

class BadSize : public Open, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(BadSize, RefusedBeforeAnyFileIsMade) {
    const SizeCase &s = GetParam();
    std::string path = dir.file("big.pix");
    EXPECT_EQ(FBopen(path.c_str(), FB_WRITE_IMAGE, FB_TYPE_PIX, s.w, s.h, s.c), nullptr);
    char want[512];
    snprintf(want, sizeof want, "FBopen: bad image size %d x %d x %d for \"%s\"", s.w, s.h, s.c,
             path.c_str());
    EXPECT_STREQ(FBgetError(), want);
    // The size is checked before the file is created, so a refused open leaves no empty file
    // behind.
    EXPECT_FALSE(fbtest::fileExists(path));
    // The same sizes must be refused on a descriptor. The test made this one, so it closes it
    // itself after the refusal.
    int fd = open(dir.file("fd.pix").c_str(), O_WRONLY | O_CREAT, 0600);
    EXPECT_EQ(FBopenfd(fd, FB_WRITE_IMAGE, FB_TYPE_PIX, s.w, s.h, s.c), nullptr);
    close(fd);
}

INSTANTIATE_TEST_SUITE_P(Cases, BadSize,
                         ::testing::Values(SizeCase{0, 5, 3}, SizeCase{5, 32768, 3},
                                           SizeCase{-1, 5, 3}, SizeCase{5, 5, 0},
                                           SizeCase{70000, 1, 3},
                                           // Stored in 16 bits these would wrap (65537: 1).
                                           SizeCase{5, 5, 32768}, SizeCase{5, 5, 65537}),
                         [](const auto &info) {
                             // Spells out the minus sign, which gtest does not accept in a name.
                             auto n = [](int v) { return v < 0 ? "minus" + std::to_string(-v) : std::to_string(v); };
                             return n(info.param.w) + "x" + n(info.param.h) + "x" + n(info.param.c);
                         });


TEST_F(Open, LargestSizeIsAccepted) {
    // 32767 is the largest dimension taken; the cases above refuse 32768. A height of 1 keeps the
    // file small.
    FB *fb = FBopen(dir.file("max.pix").c_str(), FB_WRITE_SCANLINE, FB_TYPE_PIX, 32767, 1, 1);
    ASSERT_NE(fb, nullptr) << FBgetError();
    int w, h, c;
    FBgetStats(fb, &w, &h, &c);
    EXPECT_EQ(w, 32767);
    FBclose(fb);
}

TEST_F(Open, WritesToADescriptorAndToStdout) {
    std::string path = dir.file("fd.pix");
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    FB *fb = FBopenfd(fd, FB_WRITE_SCANLINE, FB_TYPE_PIX, 1, 1, 3);
    ASSERT_NE(fb, nullptr);
    unsigned char px[4] = {1, 2, 3, 4};
    EXPECT_EQ(FBwrite(fb, px), 1);
    EXPECT_EQ(FBclose(fb), 1);
    EXPECT_EQ(fcntl(fd, F_GETFD), 0);
    close(fd);
    // Ten bytes of header and one packet of four: the run length and three colours. The fourth
    // byte of the pixel is not stored with three channels.
    EXPECT_EQ(fbtest::readFile(path).size(), 14u);

    std::string out = dir.file("stdout.pix");
    // While descriptor 1 points at the file, anything printed would end up in it. The null check
    // on fb therefore waits until the real output is back.
    int saved = dup(1);
    int ofd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(ofd, 1);
    close(ofd);
    fb = FBopen("stdout", FB_WRITE_SCANLINE, FB_TYPE_PIX, 1, 1, 3);
    if (fb) {
        FBwrite(fb, px);
        FBclose(fb);
    }
    dup2(saved, 1);
    close(saved);
    ASSERT_NE(fb, nullptr);
    EXPECT_EQ(fbtest::readFile(out).size(), 14u);
    // The name "stdout" selects standard output and must not be taken for a file name.
    EXPECT_FALSE(fbtest::fileExists(dir.file("stdout")));
}

TEST_F(Open, NegativeDescriptorIsRefused) {
    EXPECT_EQ(FBopenfd(-1, FB_READ_SCANLINE), nullptr);
    EXPECT_STREQ(FBgetError(), "FBopen: bad file descriptor -1");
}

TEST_F(Open, ManyOpensAndFailuresLeakNothing) {
    std::string good = dir.file("g.pix"), bad = dir.file("b.bin");
    fbtest::writeFile(good, pixFile(3, 2));
    // A complete 10-byte header with an unsupported 16 bits, so the open gets as far as detection
    // before it fails.
    fbtest::writeFile(bad, {0, 4, 0, 3, 0, 0, 0, 2, 0, 16});
    // Repeats a good and a failing open on the same process, so that a descriptor lost in either
    // path adds up and is caught by the count in TearDown.
    for (int i = 0; i < 200; ++i) {
        FB *fb = FBopen(good.c_str(), FB_READ_IMAGE);
        ASSERT_NE(fb, nullptr);
        FBclose(fb);
        ASSERT_EQ(FBopen(bad.c_str(), FB_READ_IMAGE), nullptr);
    }
}

}  // namespace
