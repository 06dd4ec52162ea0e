// Reading compressed 32-bit pix: the packet kinds, scanline ends, malformed
// and short input, and every way of opening a file.
#include <gtest/gtest.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "fb.h"
#include "pix32enc.h"
#include "testutil.h"

extern char **environ;

namespace {

using fbtest::Bytes;
using fbtest::TempDir;

// Buffers are filled with this value before a read, so a byte the reader did not store stands
// apart from decoded ones. The expected pixels of the hand-written cases must not use 0xEE, or the
// two could not be told apart.
constexpr uint8_t kUntouched = 0xEE;

Bytes concat(const Bytes &a, const Bytes &b) {
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// A one-plane-per-channel scanline body as bytes.
Bytes body(std::initializer_list<Bytes> planes) {
    Bytes out;
    // The planes are joined with no length or separator between them. A reader can find where one
    // plane ends only by counting pixels up to the width, so a wrong packet length shifts all the
    // planes after it.
    for (const Bytes &p : planes) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The message becomes a std::string so that EXPECT_EQ compares the text and not two pointers.
std::string lastError() { return FBgetError(); }

std::string eofText(const std::string &name) { return "FB: End of file on: \"" + name + "\"\n"; }

// One hand-made line and its decoded form. The text in what also becomes part of the test name,
// where punctuation and spaces turn into underscores, so two cases must still differ after that
// change.
struct ScanlineCase {
    const char *what;
    int width;
    Bytes body;      // exactly one scanline
    Bytes expected;  // 4 bytes per pixel
};

class Pix32Scanline : public ::testing::TestWithParam<ScanlineCase> {};

// Every case holds exactly one scanline, so a reader that takes a byte too
// many or too few misreads the following plane, or does not meet the end.
TEST_P(Pix32Scanline, DecodesAndMeetsTheEnd) {
    const ScanlineCase &c = GetParam();
    TempDir dir;
    std::string path = dir.file("a.pix");
    fbtest::writeFile(path, concat(fbtest::pixHeader(c.width, 1, 32), c.body));
    FB *fb = FBopen(path.c_str(), FB_READ_SCANLINE);
    ASSERT_NE(fb, nullptr) << lastError();
    EXPECT_EQ(fb->width, c.width);
    EXPECT_EQ(fb->height, 1);
    EXPECT_EQ(fb->channels, 4);
    EXPECT_EQ(fb->type, FB_TYPE_PIX);
    EXPECT_EQ(FBget_BitsPerChannel(fb), 8);
    // One read must overwrite the whole line: a pixel that is skipped keeps the fill value and
    // fails the comparison with the expected bytes.
    std::vector<uint8_t> line(size_t(c.width) * 4, kUntouched);
    EXPECT_EQ(FBread(fb, line.data()), c.width) << lastError();
    EXPECT_EQ(Bytes(line.begin(), line.end()), c.expected);
    // The row counts down from height - 1, so after the single scanline of a file of height 1 it
    // goes from 0 to -1.
    EXPECT_EQ(fb->row, -1);
    EXPECT_EQ(FBread(fb, line.data()), 0);
    EXPECT_EQ(lastError(), eofText(path));
    EXPECT_EQ(FBclose(fb), 1);
}

// Planes 1..3 of a width-w line whose channel bytes are g, b, a everywhere.
Bytes flat(int w, uint8_t v) {
    Bytes p;
    // A repeat packet covers at most 64 pixels, because its low six bits hold the count less one.
    // A width of 3 gives 0x42 and v; a width of 100 gives 0x7F and v for 64 pixels, then 0x63 and
    // v for the other 36.
    for (int left = w; left > 0; left -= 64) {
        int n = left < 64 ? left : 64;
        p.push_back(uint8_t(0x40 | (n - 1)));
        p.push_back(v);
    }
    return p;
}

Bytes pixels(std::initializer_list<std::array<uint8_t, 4>> px) {
    Bytes out;
    for (const auto &p : px) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The top two bits of a code choose the packet: 0x00 literal, 0x40 repeat, 0x80 delta, 0xC0 copy
// from the plane before. The low six bits are the count for literals and deltas, and the count
// less one for repeats and copies. Delta bytes hold two signed 4-bit steps, high half first, added
// modulo 256. After 100, the bytes 0x83 0x1F 0x20 give +1, -1 and +2, so 101, 100, 102, and the
// last half is ignored. With 0x30, 254 + 3 wraps to 1; with 0x80, 3 - 8 wraps to 251.
const ScanlineCase kScanlines[] = {
    {"four single repeat packets", 5,
     body({{0x44, 10}, {0x44, 20}, {0x44, 30}, {0x44, 40}}),
     pixels({{10, 20, 30, 40}, {10, 20, 30, 40}, {10, 20, 30, 40}, {10, 20, 30, 40},
             {10, 20, 30, 40}})},
    {"literal n 0 takes width bytes", 3, body({{0x00, 1, 2, 3}, flat(3, 7), flat(3, 8), flat(3, 9)}),
     pixels({{1, 7, 8, 9}, {2, 7, 8, 9}, {3, 7, 8, 9}})},
    {"literal of two then a repeat of one", 3,
     body({{0x02, 5, 6, 0x40, 9}, flat(3, 0), flat(3, 0), flat(3, 0)}),
     pixels({{5, 0, 0, 0}, {6, 0, 0, 0}, {9, 0, 0, 0}})},
    {"delta after 100", 4, body({{0x40, 100, 0x83, 0x1F, 0x20}, flat(4, 0), flat(4, 0), flat(4, 0)}),
     pixels({{100, 0, 0, 0}, {101, 0, 0, 0}, {100, 0, 0, 0}, {102, 0, 0, 0}})},
    {"delta wraps past 255", 2, body({{0x40, 254, 0x81, 0x30}, flat(2, 0), flat(2, 0), flat(2, 0)}),
     pixels({{254, 0, 0, 0}, {1, 0, 0, 0}})},
    {"delta wraps below 0", 2, body({{0x40, 3, 0x81, 0x80}, flat(2, 0), flat(2, 0), flat(2, 0)}),
     pixels({{3, 0, 0, 0}, {251, 0, 0, 0}})},
    {"copy in plane 2 takes green", 4,
     body({flat(4, 1), {0x04, 11, 12, 13, 14}, {0x40, 50, 0xC2}, flat(4, 2)}),
     pixels({{1, 11, 50, 2}, {1, 12, 12, 2}, {1, 13, 13, 2}, {1, 14, 14, 2}})},
    {"copy in planes 1 and 3", 2, body({{0x02, 1, 2}, {0xC1}, {0x02, 3, 4}, {0xC1}}),
     pixels({{1, 1, 3, 3}, {2, 2, 4, 4}})},
    // The packets below claim more than the line holds: the extra data
    // bytes are not in the file, and the next plane follows at once.
    {"repeat past the last pixel", 3, body({{0x7F, 5}, flat(3, 6), flat(3, 7), flat(3, 8)}),
     pixels({{5, 6, 7, 8}, {5, 6, 7, 8}, {5, 6, 7, 8}})},
    {"literal past the last pixel", 3, body({{0x3F, 1, 2, 3}, flat(3, 0), flat(3, 0), flat(3, 0)}),
     pixels({{1, 0, 0, 0}, {2, 0, 0, 0}, {3, 0, 0, 0}})},
    {"delta past the last pixel", 3, body({{0x40, 10, 0xBF, 0x12}, flat(3, 0), flat(3, 0), flat(3, 0)}),
     pixels({{10, 0, 0, 0}, {11, 0, 0, 0}, {13, 0, 0, 0}})},
    {"odd delta ignores the last low half", 3,
     body({{0x40, 10, 0x81, 0x2F, 0x81, 0x1F}, flat(3, 0), flat(3, 0), flat(3, 0)}),
     pixels({{10, 0, 0, 0}, {12, 0, 0, 0}, {13, 0, 0, 0}})},
    {"copy past the last pixel", 2, body({flat(2, 1), {0xFF}, {0xFF}, {0xFF}}),
     pixels({{1, 1, 1, 1}, {1, 1, 1, 1}})},
    {"empty delta after a value", 2, body({{0x40, 4, 0x80, 0x40, 5}, flat(2, 0), flat(2, 0), flat(2, 0)}),
     pixels({{4, 0, 0, 0}, {5, 0, 0, 0}})},
};

INSTANTIATE_TEST_SUITE_P(Packets, Pix32Scanline, ::testing::ValuesIn(kScanlines),
                         [](const auto &info) {
                             std::string n = info.param.what;
                             // Test names in gtest may hold letters, digits and underscores, so
                             // the rest is replaced: "delta after 100" becomes delta_after_100.
                             // The cast matters because isalnum is undefined for a negative char.
                             for (char &ch : n)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

// A literal plane wider than one refill of the read buffer.
TEST(Pix32, LiteralAcrossRefills) {
    const int w = 12000;
    // A literal code with count 0 takes the whole width, so this one byte introduces all 12000
    // values that follow.
    Bytes plane0 = {0x00};
    // x * 7 alone would repeat every 256 pixels. Adding x / 256 shifts each block by one, so data
    // taken from a place that is off by a multiple of 256 bytes does not match by chance.
    for (int x = 0; x < w; ++x) plane0.push_back(uint8_t(x * 7 + x / 256));
    Bytes copies;
    // 0xFF copies 64 pixels. 187 packets cover 11968 of them, and the 188th claims 64 where 32 are
    // left, so the plane end is also met inside a packet.
    for (int left = w; left > 0; left -= 64) copies.push_back(0xFF);
    TempDir dir;
    std::string path = dir.file("wide.pix");
    fbtest::writeFile(path, concat(fbtest::pixHeader(w, 1, 32), body({plane0, copies, copies, copies})));
    FB *fb = FBopen(path.c_str(), FB_READ_IMAGE);
    ASSERT_NE(fb, nullptr) << lastError();
    std::vector<uint8_t> line(size_t(w) * 4);
    ASSERT_EQ(FBread(fb, line.data()), w) << lastError();
    // Planes 1 to 3 are copies of plane 0, so all four channels must equal the literal. The index
    // starts at 1 to step over the packet code.
    for (int x = 0; x < w; ++x)
        for (int c = 0; c < 4; ++c) ASSERT_EQ(line[4 * x + c], plane0[1 + x]) << x << " " << c;
    FBclose(fb);
}

struct BadCase {
    const char *what;
    Bytes body;
    Bytes expected;  // what the failed scanline leaves in the buffer
};

// Malformed and short input fail the scanline as an end of input: 0, the
// end-of-file text, atEnd set for good; what was decoded stays.
TEST(Pix32, MalformedAndShortInputFailTheScanline) {
    const uint8_t u = kUntouched;
    // A copy needs an earlier plane and a delta needs an earlier value in the same plane. The last
    // value of plane 0 does not serve plane 1, and an empty delta at the first pixel fails too,
    // although it would produce no pixel. In the expected buffers, a channel filled in all three
    // pixels belongs to a plane that was finished before the failure.
    const BadCase cases[] = {
        {"copy in plane 0", {0xC0}, pixels({{u, u, u, u}, {u, u, u, u}, {u, u, u, u}})},
        {"copy in plane 0 after a value", {0x40, 9, 0xC1},
         pixels({{9, u, u, u}, {u, u, u, u}, {u, u, u, u}})},
        {"delta at the first pixel of plane 0", {0x82, 0x11, 0x40, 1},
         pixels({{u, u, u, u}, {u, u, u, u}, {u, u, u, u}})},
        {"delta at the first pixel of plane 1", body({{0x42, 7}, {0x83, 0x11, 0x10}}),
         pixels({{7, u, u, u}, {7, u, u, u}, {7, u, u, u}})},
        {"empty delta at the first pixel", body({{0x80, 0x42, 7}}),
         pixels({{u, u, u, u}, {u, u, u, u}, {u, u, u, u}})},
        {"end after two planes", body({{0x03, 1, 2, 3}, {0x42, 4}}),
         pixels({{1, 4, u, u}, {2, 4, u, u}, {3, 4, u, u}})},
        {"end inside a literal", {0x03, 1, 2}, pixels({{1, u, u, u}, {2, u, u, u}, {u, u, u, u}})},
        {"end before repeat data", {0x42}, pixels({{u, u, u, u}, {u, u, u, u}, {u, u, u, u}})},
        {"end inside a delta", {0x40, 1, 0x82}, pixels({{1, u, u, u}, {u, u, u, u}, {u, u, u, u}})},
        {"no scanline at all", {}, pixels({{u, u, u, u}, {u, u, u, u}, {u, u, u, u}})},
    };
    for (const BadCase &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        std::string path = dir.file("bad.pix");
        // The header promises two scanlines, so the row starts at 1. It must still be 1 after the
        // failure, which shows that a failed scanline is not counted as read.
        fbtest::writeFile(path, concat(fbtest::pixHeader(3, 2, 32), c.body));
        FB *fb = FBopen(path.c_str(), FB_READ_SCANLINE);
        ASSERT_NE(fb, nullptr) << lastError();
        std::vector<uint8_t> line(12, kUntouched);
        // Clearing the message first makes sure that the text checked below comes from this read
        // and not from an earlier call.
        FBerror("");
        EXPECT_EQ(FBread(fb, line.data()), 0);
        EXPECT_EQ(lastError(), eofText(path));
        EXPECT_EQ(Bytes(line.begin(), line.end()), c.expected);
        EXPECT_EQ(fb->row, 1);
        // Not resumed, even once the file holds two good scanlines more.
        fbtest::appendFile(path, body({flat(3, 1), flat(3, 1), flat(3, 1), flat(3, 1)}));
        fbtest::appendFile(path, body({flat(3, 1), flat(3, 1), flat(3, 1), flat(3, 1)}));
        FBerror("");
        // A fresh buffer shows that the second call stores nothing, while the first call may leave
        // a partly decoded line.
        std::vector<uint8_t> again(12, kUntouched);
        EXPECT_EQ(FBread(fb, again.data()), 0);
        EXPECT_EQ(lastError(), eofText(path));
        EXPECT_EQ(again, std::vector<uint8_t>(12, kUntouched));
        FBclose(fb);
    }
}

// A picture that gives the encoder every packet kind: flat areas, steps,
// gentle gradients, channels equal to their neighbour, and noise.
std::vector<uint8_t> testPicture(int w, int h) {
    std::vector<uint8_t> px(size_t(w) * h * 4);
    // The seed is fixed, so each call with the same size gives the same picture and the same
    // encoded file. The unsigned arithmetic below wraps by definition.
    uint32_t seed = 12345;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t *p = &px[(size_t(y) * w + x) * 4];
            seed = seed * 1103515245u + 12345u;
            uint8_t noise = uint8_t(seed >> 16);
            // Red is constant over the left third of a row, which suits repeats, and then climbs
            // by 3 a pixel, which fits the 4-bit steps of a delta.
            p[0] = x < w / 3 ? uint8_t(y * 9) : uint8_t(x * 3 + y);
            // Green equals red in 9 of every 17 columns, so copies of the plane before start and
            // stop many times along a row.
            p[1] = x % 17 < 9 ? p[0] : uint8_t(x / 5);
            // Blue falls by one every two pixels up to two thirds of the width. Beyond that it is
            // noise, which leaves little but literals.
            p[2] = x > 2 * w / 3 ? noise : uint8_t(200 - x / 2);
            // Every third row has alpha equal to blue for its full length. In the other rows alpha
            // is a flat 255 on the left half and noise on the right.
            p[3] = y % 3 == 0 ? p[2] : uint8_t(x < w / 2 ? 255 : noise);
        }
    return px;
}


// The two compressed ways share their opening calls with Name and Descriptor and differ in the
// file that is handed over.
enum class Way { Name, Descriptor, Stdin, CompressedName, CompressedDescriptor };

struct OpenCase {
    const char *what;
    Way way;
    int mode;
};

class Pix32Open : public ::testing::TestWithParam<OpenCase> {};

// The encoded picture comes back whole (bottom row in row 0) and per
// scanline (top row first), whichever way the file was opened.
TEST_P(Pix32Open, ReadsThePicture) {
    const OpenCase &c = GetParam();
    const int w = 301, h = 50;  // > 10 KiB of packets: several refills
    std::vector<uint8_t> picture = testPicture(w, h);
    TempDir dir;
    std::string path = dir.file("pic.pix");
    Bytes file = fbtest::pix32Encode(picture.data(), w, h);
    // Guards the purpose of the test: if a change to the picture or the encoder made the file
    // small, the reads would no longer cross several refills.
    ASSERT_GT(file.size(), 2 * 10240u);
    fbtest::writeFile(path, file);
    std::string opened = path;
    if (c.way == Way::CompressedName || c.way == Way::CompressedDescriptor) {
        opened = dir.file("pic.pix.Z");
        // With -c, compress writes to standard output and leaves the plain file in place. A
        // nonzero result skips the case, since the tool may not be installed.
        int rc = fbtest::runProgram({"compress", "-c", path}, "", opened);
        if (rc != 0) GTEST_SKIP() << "compress(1) is not available";
        Bytes z = fbtest::readFile(opened);
        // 0x1F 0x9D opens the format of compress(1). Without this check, a plain file under the .Z
        // name could pass as a test of decompression.
        ASSERT_TRUE(z.size() > 2 && z[0] == 0x1F && z[1] == 0x9D);
    }

    // -1 marks a descriptor that this case does not use; the cleanup at the end goes by it.
    int fd = -1, savedStdin = -1;
    FB *fb = nullptr;
    switch (c.way) {
    case Way::Name:
    case Way::CompressedName:
        fb = FBopen(opened.c_str(), c.mode);
        break;
    case Way::Descriptor:
    case Way::CompressedDescriptor:
        // The close-on-exec flag is set on purpose, so that the check after FBclose has a known
        // flag to find again.
        fd = open(opened.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        fb = FBopenfd(fd, c.mode);
        break;
    case Way::Stdin:
        fd = open(opened.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        // The real standard input must be saved before dup2 replaces it, or it could not be put
        // back for the tests that run later in this process.
        savedStdin = dup(0);
        ASSERT_EQ(dup2(fd, 0), 0);
        fb = FBopen(nullptr, c.mode);
        break;
    }
    ASSERT_NE(fb, nullptr) << lastError();
    EXPECT_EQ(fb->width, w);
    EXPECT_EQ(fb->height, h);
    EXPECT_EQ(fb->channels, 4);
    EXPECT_EQ(fb->type, FB_TYPE_PIX);
    EXPECT_EQ(FBget_BitsPerChannel(fb), 8);

    const size_t rowBytes = size_t(w) * 4;
    std::vector<uint8_t> got(picture.size(), kUntouched);
    if (c.mode == FB_READ_IMAGE) {
        EXPECT_EQ(FBread(fb, got.data()), w * h) << lastError();
        // A whole image is stored bottom row first, so file row 0 is compared with buffer row 49
        // and file row 49 with buffer row 0.
        for (int y = 0; y < h; ++y)
            ASSERT_EQ(0, memcmp(&got[size_t(h - 1 - y) * rowBytes], &picture[size_t(y) * rowBytes],
                                rowBytes))
                << "file row " << y;
    } else {
        // Scanlines come top row first, the order of the picture itself, so here the rows are
        // stored without turning them over.
        for (int y = 0; y < h; ++y) ASSERT_EQ(FBread(fb, &got[size_t(y) * rowBytes]), w) << y;
        EXPECT_EQ(got, picture);
        EXPECT_EQ(FBread(fb, got.data()), 0);
    }
    EXPECT_EQ(FBclose(fb), 1);

    if (savedStdin >= 0) {
        dup2(savedStdin, 0);
        close(savedStdin);
    }
    if (fd >= 0) {
        // A caller's descriptor stays the caller's.
        EXPECT_EQ(fcntl(fd, F_GETFD), FD_CLOEXEC);
        close(fd);
    }
}

// The names go into the test names unchanged, so they must be unique and made of letters and
// digits.
const OpenCase kOpenCases[] = {
    {"ByName", Way::Name, FB_READ_IMAGE},
    {"ByNamePerScanline", Way::Name, FB_READ_SCANLINE},
    {"Descriptor", Way::Descriptor, FB_READ_IMAGE},
    {"DescriptorPerScanline", Way::Descriptor, FB_READ_SCANLINE},
    {"Stdin", Way::Stdin, FB_READ_SCANLINE},
    {"CompressedByName", Way::CompressedName, FB_READ_IMAGE},
    {"CompressedByNamePerScanline", Way::CompressedName, FB_READ_SCANLINE},
    {"CompressedDescriptor", Way::CompressedDescriptor, FB_READ_IMAGE},
};

INSTANTIATE_TEST_SUITE_P(Ways, Pix32Open, ::testing::ValuesIn(kOpenCases),
                         [](const auto &info) { return std::string(info.param.what); });

// Whole-image reading stops at the first scanline that fails; the rows
// before it are in place at the top of the buffer.
TEST(Pix32, WholeImageStopsAtAShortScanline) {
    const int w = 4, h = 3;
    Bytes line = body({flat(w, 1), flat(w, 2), flat(w, 3), flat(w, 4)});
    TempDir dir;
    std::string path = dir.file("short.pix");
    Bytes file = concat(fbtest::pixHeader(w, h, 32), concat(line, line));
    file.push_back(0x44);  // a third scanline that ends after its first code
    fbtest::writeFile(path, file);
    FB *fb = FBopen(path.c_str(), FB_READ_IMAGE);
    ASSERT_NE(fb, nullptr) << lastError();
    std::vector<uint8_t> got(size_t(w) * h * 4, kUntouched);
    // The count covers complete scanlines only: two rows of 4 pixels give 8, and the unfinished
    // third adds nothing.
    EXPECT_EQ(FBread(fb, got.data()), 2 * w);
    EXPECT_EQ(lastError(), eofText(path));
    for (int x = 0; x < w; ++x) {
        EXPECT_EQ(got[4 * x], kUntouched);  // row 0, the bottom, never came
        // Row 2 of the buffer is the top of the picture, filled by the first scanline; its alpha
        // plane is 4 throughout.
        EXPECT_EQ(got[(2 * w + x) * 4 + 3], 4);
    }
    FBclose(fb);
}

}  // namespace
