// Files checked against Pillow: what this library writes Pillow reads, and
// what Pillow writes this library reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fb.h"
#include "imglib.h"
#include "sgiutil.h"
#include "testutil.h"

namespace {

using fbtest::Bytes;
using fbtest::TempDir;

// argv: image, output; writes the mode, a newline and the pixels, top row first.
const char *kDecode =
    "import sys\n"
    "from PIL import Image\n"
    "im = Image.open(sys.argv[1]); im.load()\n"
    "open(sys.argv[2], 'wb').write(im.mode.encode() + b'\\n' + im.tobytes())\n";

// argv: raw pixels, mode, width, height, bytes per sample, output.
const char *kEncode =
    "import sys\n"
    "from PIL import Image\n"
    "w, h, bpc = int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])\n"
    "im = Image.frombytes(sys.argv[2], (w, h), open(sys.argv[1], 'rb').read())\n"
    "im.save(sys.argv[6], format='SGI', bpc=bpc)\n";

// Both directions run a short Python script in a child process and pass files through dir_. gtest
// builds a new fixture object for each test, so python_ and dir_ are set up afresh every time.
class SgiPillow : public ::testing::Test {
protected:
    void SetUp() override {
        python_ = fbtest::pillowPython();
        // Skipping in SetUp keeps the test body from running, so decode and encode can count on
        // python_ naming an interpreter.
        if (python_.empty()) GTEST_SKIP() << "python3-pil is not installed";
    }

    // Pillow's mode and pixels of an SGI file.
    bool decode(const std::string &file, std::string *mode, Bytes *pixels) {
        const std::string out = dir_.file("decoded");
        if (fbtest::runProgram({python_, "-c", kDecode, file, out}) != 0) return false;
        Bytes b = fbtest::readFile(out);
        // A Pillow mode holds no newline, but the pixels after it may contain byte 10, so the
        // first newline is the separator. The outputs stay untouched when the script fails or no
        // newline is found.
        auto nl = std::find(b.begin(), b.end(), uint8_t('\n'));
        if (nl == b.end()) return false;
        *mode = std::string(b.begin(), nl);
        *pixels = Bytes(nl + 1, b.end());
        return true;
    }

    // Saves raw as an SGI file through Pillow. Raw must hold exactly w * h pixels of the mode's
    // size, otherwise frombytes raises, the script exits non-zero and the answer is false.
    bool encode(const Bytes &raw, const char *mode, int w, int h, int bpc, const std::string &out) {
        const std::string in = dir_.file("raw");
        fbtest::writeFile(in, raw);
        return fbtest::runProgram({python_, "-c", kEncode, in, mode, std::to_string(w), std::to_string(h),
                                   std::to_string(bpc), out}) == 0;
    }

    std::string python_;
    TempDir dir_;
};

// Top row first, 4 bytes a pixel: flat areas, a ramp and noise.
Bytes picture(int w, int h) {
    Bytes px(size_t(w) * size_t(h) * 4);
    unsigned r = 9;
    for (size_t i = 0; i < px.size(); ++i) {
        // The fixed seed and wrapping unsigned arithmetic give the same picture on each call with
        // the same size, so a failure can be repeated.
        r = r * 1103515245u + 12345u;
        const size_t x = (i / 4) % size_t(w);
        // The left half repeats the pixel 0, 40, 80, 255; the right half takes bits 16 to 23 of
        // the generator. With w = 41 the flat part is x 0 to 19, since 41 / 2 is 20.
        px[i] = x < size_t(w) / 2 ? uint8_t(i % 4 == 3 ? 255 : 40 * (i % 4)) : uint8_t(r >> 16);
    }
    return px;
}

// Keeps `channels` of the 4 bytes of every pixel.
Bytes channelsOf(const Bytes &px, std::vector<int> keep) {
    // The order in keep is the order in the output: {0, 1, 2} drops alpha, and {3} reduces each
    // pixel to its byte 3, where this library keeps grey.
    Bytes out;
    for (size_t i = 0; i < px.size(); i += 4)
        for (int c : keep) out.push_back(px[i + size_t(c)]);
    return out;
}

TEST_F(SgiPillow, PillowReadsWhatWeWrite) {
    struct Case {
        int channels;
        const char *mode;
        std::vector<int> bytes;
    } cases[] = {{4, "RGBA", {0, 1, 2, 3}}, {3, "RGB", {0, 1, 2}}, {1, "L", {3}}};
    // The flat half is 150 pixels, more than the 127 that one SGI run-length count can hold, so a
    // single run cannot cover it.
    const int w = 300, h = 7;
    const Bytes px = picture(w, h);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mode);
        const std::string path = dir_.file("ours.sgi");
        FB *fb = FBopen(path.c_str(), FB_WRITE_SCANLINE, FB_TYPE_SGI, w, h, c.channels);
        ASSERT_NE(fb, nullptr);
        for (int y = 0; y < h; ++y) ASSERT_EQ(FBwrite(fb, const_cast<uint8_t *>(&px[size_t(y) * w * 4])), w);
        // The close comes before the decode, so that Pillow does not open a file the library is
        // still holding open for writing.
        ASSERT_EQ(FBclose(fb), 1);
        std::string mode;
        Bytes got;
        ASSERT_TRUE(decode(path, &mode, &got));
        EXPECT_EQ(mode, c.mode);
        EXPECT_EQ(got, channelsOf(px, c.bytes));
    }
}

// 16-bit rows of both storages, written through imglib: Pillow keeps the high bytes.
TEST_F(SgiPillow, PillowReadsSixteenBitRows) {
    const int w = 260, h = 3;
    for (unsigned type : {IMG_VERBATIM(2), IMG_RLE(2)}) {
        SCOPED_TRACE(type);
        const std::string path = dir_.file("wide.sgi");
        SgiImage *im = iopen(path.c_str(), "w", type, 3, w, h, 3);
        ASSERT_NE(im, nullptr);
        std::vector<uint16_t> row(w);
        Bytes want(size_t(w) * h * 3);
        for (int z = 0; z < 3; ++z)
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; ++x) {
                    // The first 100 samples are equal and the rest vary, cut to 16 bits. For x =
                    // 100, y = 0, z = 0 the product 2434700 becomes 0x268C, so Pillow should show
                    // 0x26.
                    row[size_t(x)] = uint16_t(x < 100 ? 0x8000 + z : (x * 251 + y * 13 + z) * 97);
                    // imglib counts rows from the bottom and takes one channel at a time, while
                    // Pillow gives the top row first with channels interleaved. Sample x = 0, y =
                    // 0, z = 1 therefore lands at (2 * 260 + 0) * 3 + 1 = 1561.
                    want[(size_t(h - 1 - y) * w + size_t(x)) * 3 + size_t(z)] = uint8_t(row[size_t(x)] >> 8);
                }
                ASSERT_EQ(putrow(im, row.data(), y, z), w);
            }
        ASSERT_EQ(sgi_close(im), 0);
        std::string mode;
        Bytes got;
        ASSERT_TRUE(decode(path, &mode, &got));
        EXPECT_EQ(mode, "RGB");
        EXPECT_EQ(got, want);
    }
}

TEST_F(SgiPillow, WeReadWhatPillowWrites) {
    struct Case {
        const char *mode;
        std::vector<int> bytes;
        int bpc;
    } cases[] = {{"L", {3}, 1}, {"RGB", {0, 1, 2}, 1}, {"RGBA", {0, 1, 2, 3}, 1}, {"RGB", {0, 1, 2}, 2},
                 {"RGBA", {0, 1, 2, 3}, 2}, {"L", {3}, 2}};
    const int w = 41, h = 5;
    const Bytes px = picture(w, h);
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + std::to_string(c.bpc));
        const std::string path = dir_.file("theirs.sgi");
        ASSERT_TRUE(encode(channelsOf(px, c.bytes), c.mode, w, h, c.bpc, path));
        FB *fb = FBopen(path.c_str(), FB_READ_SCANLINE);
        ASSERT_NE(fb, nullptr) << FBgetError();
        // A bpc of 2 is reported as 16 bits, although FBread still hands out one byte a channel.
        EXPECT_EQ(FBget_BitsPerChannel(fb), 8 * c.bpc);
        Bytes row(size_t(w) * 4);
        for (int y = 0; y < h; ++y) {
            // Zeroed before each read, so that bytes without a channel in the file show a known 0:
            // an L file fills byte 3 and leaves the other three.
            std::fill(row.begin(), row.end(), 0);
            ASSERT_EQ(FBread(fb, row.data()), w);
            const Bytes want(px.begin() + long(y) * w * 4, px.begin() + long(y + 1) * w * 4);
            for (size_t i = 0; i < row.size(); ++i) {
                const bool stored = std::find(c.bytes.begin(), c.bytes.end(), int(i % 4)) != c.bytes.end();
                // Channels in the file must return the byte handed to Pillow, for 2-byte samples
                // too. A missing alpha reads as 255, as for RGB, and missing colours keep the 0
                // set above.
                const uint8_t expected = stored ? want[i] : (i % 4 == 3 ? 255 : 0);
                ASSERT_EQ(row[i], expected) << "row " << y << " byte " << i;
            }
        }
        FBclose(fb);
    }
}

}  // namespace
