// The pix run-length reader and writer paths that work straight on the byte
// buffer: run ends at every position, mattes, and scanlines completed after
// the file grows.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fb.h"
#include "testutil.h"

namespace {

using fbtest::Bytes;
using fbtest::TempDir;

// The packets a plain pixel-by-pixel encoder makes, for comparison.
Bytes referenceBody(const std::vector<uint8_t> &rows, int w, int h, bool matte) {
    Bytes out;
    for (int y = 0; y < h; ++y) {
        const uint8_t *row = &rows[size_t(y) * w * 4];
        auto same = [&](int a, int b) {
            return matte ? row[4 * a + 3] == row[4 * b + 3]
                         : memcmp(row + 4 * a, row + 4 * b, 3) == 0;
        };
        for (int x = 0; x < w;) {
            int n = 1;
            while (n < 255 && x + n < w && same(x, x + n)) ++n;
            out.push_back(uint8_t(n));
            if (matte) {
                out.push_back(row[4 * x + 3]);
            } else {
                out.push_back(row[4 * x + 2]);
                out.push_back(row[4 * x + 1]);
                out.push_back(row[4 * x]);
            }
            x += n;
        }
    }
    return out;
}

// Runs of 1 to maxRun pixels, each ended by a change in a random byte, which
// the file may not keep (alpha in a colour file, colour in a matte).
std::vector<uint8_t> runPicture(int w, int h, uint32_t seed, int maxRun) {
    std::vector<uint8_t> px(size_t(w) * h * 4);
    int runLeft = 0, runs = 0;
    uint8_t cur[4] = {1, 2, 3, 4};
    for (size_t i = 0; i < px.size() / 4; ++i) {
        if (runLeft == 0) {
            seed = seed * 1103515245u + 12345u;
            runLeft = 1 + int(seed >> 8) % maxRun;
            cur[(seed >> 4) % 4] ^= uint8_t(1 + (runs++ % 7));
        }
        --runLeft;
        memcpy(&px[4 * i], cur, 4);
    }
    return px;
}

// Runs up to 300 pixels, and runs of 1 or 2 (noisy pictures, where packets
// of one pixel go four at a time); the file read back gives the colours.
TEST(PixRuns, WrittenPacketsMatchAPlainEncoder) {
    for (int maxRun : {300, 2})
    for (int w : {1, 2, 15, 16, 17, 33, 255, 256, 300, 1000}) {
        for (int channels : {1, 3, 4}) {
            SCOPED_TRACE("width " + std::to_string(w) + ", channels " + std::to_string(channels) +
                         ", runs up to " + std::to_string(maxRun));
            const int h = 7;
            std::vector<uint8_t> px = runPicture(w, h, uint32_t(w * 10 + channels), maxRun);
            TempDir dir;
            std::string path = dir.file("p.pix");
            FB *fb = FBopen(path.c_str(), FB_WRITE_SCANLINE, FB_TYPE_PIX, w, h, channels);
            ASSERT_NE(fb, nullptr) << FBgetError();
            for (int y = 0; y < h; ++y) ASSERT_EQ(FBwrite(fb, &px[size_t(y) * w * 4]), w);
            ASSERT_EQ(FBclose(fb), 1);
            const bool matte = channels == 1;
            Bytes expected = fbtest::pixHeader(w, h, matte ? 8 : 24);
            Bytes bodyBytes = referenceBody(px, w, h, matte);
            expected.insert(expected.end(), bodyBytes.begin(), bodyBytes.end());
            EXPECT_EQ(fbtest::readFile(path), expected);
            if (channels == 4) {
                Bytes m = fbtest::pixHeader(w, h, 8);
                Bytes mb = referenceBody(px, w, h, true);
                m.insert(m.end(), mb.begin(), mb.end());
                EXPECT_EQ(fbtest::readFile(dir.file("p.m")), m);
            }
            if (channels == 1) continue;
            FB *in = FBopen(path.c_str(), FB_READ_IMAGE);
            ASSERT_NE(in, nullptr) << FBgetError();
            std::vector<uint8_t> back(px.size());
            ASSERT_EQ(FBread(in, back.data()), w * h);
            FBclose(in);
            // The first scanline written is the top one, the buffer's last row.
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    ASSERT_EQ(0, memcmp(&back[(size_t(h - 1 - y) * w + x) * 4], &px[(size_t(y) * w + x) * 4], 3))
                        << "row " << y << " x " << x;
        }
    }
}

// Reading gives alpha 255 from a colour file and touches only byte 3 from a
// matte file; a file cut inside a packet, and then inside the same
// scanline again, completes once the rest arrives.
TEST(PixRuns, ReadsWholeAndAcrossCuts) {
    const int w = 301, h = 3;
    std::vector<uint8_t> px = runPicture(w, h, 99, 20);
    for (bool matte : {false, true}) {
        SCOPED_TRACE(matte ? "matte" : "colour");
        Bytes file = fbtest::pixHeader(w, h, matte ? 8 : 24);
        Bytes b = referenceBody(px, w, h, matte);
        file.insert(file.end(), b.begin(), b.end());
        const size_t packet = matte ? 2 : 4;
        // Cuts one byte into the second packet, then into the third: the
        // second call starts with carried pixels and ends short again.
        const size_t cuts[] = {10 + packet + 1, 10 + 2 * packet + 1, file.size()};
        TempDir dir;
        std::string path = dir.file("c.pix");
        fbtest::writeFile(path, Bytes(file.begin(), file.begin() + long(cuts[0])));
        FB *fb = FBopen(path.c_str(), FB_READ_SCANLINE);
        ASSERT_NE(fb, nullptr) << FBgetError();
        std::vector<uint8_t> got(px.size(), 0x5A);
        size_t have = cuts[0];
        int y = 0, calls = 0;
        for (size_t next = 1; y < h && calls < 10; ++calls) {
            int n = FBread(fb, &got[size_t(y) * w * 4]);
            if (n == w) {
                ++y;
                continue;
            }
            EXPECT_LT(n, w);
            EXPECT_EQ(std::string(FBgetError()),
                      "FB: read of runlength packet from " + path + " failed.\n");
            ASSERT_LT(next, 3u);
            fbtest::appendFile(path, Bytes(file.begin() + long(have), file.begin() + long(cuts[next])));
            have = cuts[next++];
        }
        ASSERT_EQ(y, h);
        for (size_t i = 0; i < px.size(); i += 4) {
            if (matte) {
                EXPECT_EQ(got[i + 3], px[i + 3]) << i;
                EXPECT_EQ(got[i], 0x5A) << i;
            } else {
                EXPECT_EQ(0, memcmp(&got[i], &px[i], 3)) << i;
                EXPECT_EQ(got[i + 3], 255) << i;
            }
        }
        std::vector<uint8_t> line(size_t(w) * 4);
        EXPECT_EQ(FBread(fb, line.data()), 0);
        EXPECT_EQ(FBread(fb, line.data()), -1);
        FBclose(fb);
    }
}

}  // namespace
