// Every writer, 1, 3 and 4 channels, whole and per-scanline writes, read
// back whole and per scanline at widths around the coders' and buffers'
// edges: the pixels read must be what the format keeps of those written.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fb.h"
#include "testutil.h"
#include "../robust/writers.h"

using fbtest::TempDir;
using fbtest::Writer;

namespace {

// Around 16-byte steps, a pix refill of 10176 bytes, BMP rows of 64 KiB
// (32-bit from 16385, 24-bit from 21846) and the largest width.
constexpr int kWidths[] = {1, 2, 3, 7, 16, 17, 4095, 16383, 16385, 21846, 32767};
constexpr uint8_t kPrior = 0x5A;  // what a read buffer holds before the read

struct Case {
    Writer writer;
    int channels;
    int writeMode;
    int width;
};

void PrintTo(const Case &c, std::ostream *os) {
    *os << c.writer.name << " c" << c.channels << " mode " << c.writeMode << " w" << c.width;
}

std::vector<Case> cases() {
    std::vector<Case> out;
    for (const Writer &w : fbtest::writers())
        for (int channels : {1, 3, 4})
            for (int mode : {FB_WRITE_IMAGE, FB_WRITE_SCANLINE})
                for (int width : kWidths) out.push_back({w, channels, mode, width});
    return out;
}

std::string caseName(const ::testing::TestParamInfo<Case> &info) {
    const Case &c = info.param;
    return std::string(c.writer.name) + "_c" + std::to_string(c.channels) + "_mode" +
           std::to_string(c.writeMode) + "_w" + std::to_string(c.width);
}

// Every byte independent, so no two neighbours repeat: run-length coders
// see nothing but literals.
std::vector<uint8_t> noise(size_t bytes, uint32_t seed) {
    std::vector<uint8_t> out(bytes);
    uint32_t s = seed;
    for (auto &b : out) {
        s = s * 1664525u + 1013904223u;
        b = uint8_t(s >> 24);
    }
    return out;
}

// One cell of what a reader gives for a written cell `src`: the bytes each
// format keeps, the rest as the format fills them or as the buffer held them.
void kept(const Case &c, const uint8_t *src, uint8_t *out) {
    const int type = c.writer.type;
    if (type == FB_TYPE_RLA || type == FB_TYPE_BMP32) {  // all four, whatever the channels
        memcpy(out, src, 4);
        return;
    }
    if (type == FB_TYPE_BMP24) {
        memcpy(out, src, 3);
        out[3] = 255;
        return;
    }
    switch (c.channels) {
    case 1:  // matte only: bytes 0 to 2 stay as the buffer had them
        memset(out, kPrior, 3);
        out[3] = src[3];
        break;
    case 3:
        memcpy(out, src, 3);
        out[3] = 255;
        break;
    default:  // pix: colour from the picture, alpha from its matte
        memcpy(out, src, 4);
        break;
    }
}

class Matrix : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        const Case &c = GetParam();
        w = c.width;
        h = w <= 17 ? 3 : 2;
        cells = fbtest::cellsPerPixel(c.writer.type);
        const size_t n = size_t(w) * size_t(h);
        hi = noise(n * 4, uint32_t(w) * 31u + uint32_t(c.channels));
        lo = noise(n * 4, uint32_t(w) * 17u + 5u);
        path = dir.file(std::string("img") + c.writer.ext);
    }

    // The caller's buffer: one cell a pixel, or high and low cells for 16 bits.
    std::vector<uint8_t> written() const {
        if (cells == 1) return hi;
        std::vector<uint8_t> out(hi.size() * 2);
        for (size_t i = 0; i < hi.size() / 4; ++i) {
            memcpy(&out[8 * i], &hi[4 * i], 4);
            memcpy(&out[8 * i + 4], &lo[4 * i], 4);
        }
        return out;
    }

    void write() {
        const Case &c = GetParam();
        FB *fb = FBopen(path.c_str(), c.writeMode, c.writer.type, w, h, c.channels);
        ASSERT_NE(fb, nullptr) << FBgetError();
        std::vector<uint8_t> buf = written();
        const size_t rowBytes = size_t(w) * 4 * size_t(cells);
        if (c.writeMode == FB_WRITE_IMAGE) {
            EXPECT_EQ(FBwrite(fb, buf.data()), w * h * cells) << FBgetError();
        } else {
            // Scanlines go top row first, except into BMP, which takes the bottom row first.
            const bool bottomFirst = c.writer.type == FB_TYPE_BMP24 || c.writer.type == FB_TYPE_BMP32;
            for (int k = 0; k < h; ++k) {
                const int y = bottomFirst ? k : h - 1 - k;
                EXPECT_EQ(FBwrite(fb, buf.data() + size_t(y) * rowBytes), w)
                    << "row " << y << ": " << FBgetError();
            }
        }
        EXPECT_EQ(FBclose(fb), 1) << FBgetError();
        // Callers hand over their pictures without a copy, trusting this.
        EXPECT_TRUE(buf == written()) << "the writer changed the caller's buffer";
    }

    // The buffer a whole read (bottom row first) should give.
    std::vector<uint8_t> expectedWhole(bool split) const {
        const Case &c = GetParam();
        const size_t n = size_t(w) * size_t(h);
        std::vector<uint8_t> out(n * 4 * (split ? 2 : 1));
        for (size_t i = 0; i < n; ++i) {
            if (split) {  // the low byte's cell first, the reverse of writing
                kept(c, &lo[4 * i], &out[8 * i]);
                kept(c, &hi[4 * i], &out[8 * i + 4]);
            } else {
                kept(c, &hi[4 * i], &out[4 * i]);
            }
        }
        return out;
    }

    std::string mattePath() const { return dir.file("img.m"); }
    bool hasMatte() const { return GetParam().writer.type == FB_TYPE_PIX && GetParam().channels == 4; }

    void readWhole() {
        FB *fb = FBopen(path.c_str(), FB_READ_IMAGE);
        ASSERT_NE(fb, nullptr) << FBgetError();
        EXPECT_EQ(fb->width, w);
        EXPECT_EQ(fb->height, h);
        // Two cells a pixel written: all 16 bits read back.
        const bool split = cells == 2;
        if (split) {
            EXPECT_EQ(FBread16_set(fb, 1), 1);
        }
        std::vector<uint8_t> got(size_t(w) * size_t(h) * 4 * (split ? 2 : 1), kPrior);
        EXPECT_EQ(FBread(fb, got.data()), w * h * (split ? 2 : 1)) << FBgetError();
        EXPECT_EQ(FBclose(fb), 1);
        if (hasMatte()) {
            FB *m = FBopen(mattePath().c_str(), FB_READ_IMAGE);
            ASSERT_NE(m, nullptr) << FBgetError();
            EXPECT_EQ(FBread(m, got.data()), w * h) << FBgetError();
            FBclose(m);
        }
        compare(got, expectedWhole(split), split ? 2 : 1, false);
    }

    void readScanlines() {
        const Case &c = GetParam();
        FB *fb = FBopen(path.c_str(), FB_READ_SCANLINE);
        ASSERT_NE(fb, nullptr) << FBgetError();
        FB *m = hasMatte() ? FBopen(mattePath().c_str(), FB_READ_SCANLINE) : nullptr;
        if (hasMatte()) {
            ASSERT_NE(m, nullptr) << FBgetError();
        }
        std::vector<uint8_t> got(size_t(w) * size_t(h) * 4, kPrior);
        std::vector<uint8_t> want(got.size());
        for (int k = 0; k < h; ++k) {
            // The top row comes first.
            const size_t y = size_t(h - 1 - k);
            uint8_t *row = &got[size_t(k) * size_t(w) * 4];
            EXPECT_EQ(FBread(fb, row), w) << "scanline " << k << ": " << FBgetError();
            if (m) {
                EXPECT_EQ(FBread(m, row), w) << "matte scanline " << k << ": " << FBgetError();
            }
            for (size_t x = 0; x < size_t(w); ++x)
                kept(c, &hi[(y * size_t(w) + x) * 4],
                     &want[(size_t(k) * size_t(w) + x) * 4]);
        }
        EXPECT_EQ(FBclose(fb), 1);
        if (m) FBclose(m);
        compare(got, want, 1, true);
    }

    // Reports the first byte that differs, by row, column and byte.
    void compare(const std::vector<uint8_t> &got, const std::vector<uint8_t> &want, int cellsRead,
                 bool topFirst) const {
        ASSERT_EQ(got.size(), want.size());
        const size_t rowBytes = size_t(w) * 4 * size_t(cellsRead);
        for (size_t i = 0; i < got.size(); ++i) {
            if (got[i] == want[i]) continue;
            const size_t r = i / rowBytes, inRow = i % rowBytes;
            ADD_FAILURE() << (topFirst ? "scanline " : "buffer row ") << r << ", pixel "
                          << inRow / (4 * size_t(cellsRead)) << ", cell byte " << inRow % (4 * size_t(cellsRead))
                          << ": read " << int(got[i]) << ", expected " << int(want[i]);
            return;
        }
    }

    TempDir dir;
    std::string path;
    int w = 0, h = 0, cells = 1;
    std::vector<uint8_t> hi, lo;
};

TEST_P(Matrix, ReadsBackWhatTheFormatKeeps) {
    ASSERT_NO_FATAL_FAILURE(write());
    {
        SCOPED_TRACE("read whole");
        readWhole();
    }
    {
        SCOPED_TRACE("read per scanline");
        readScanlines();
    }
}

INSTANTIATE_TEST_SUITE_P(Writers, Matrix, ::testing::ValuesIn(cases()), caseName);

}  // namespace
