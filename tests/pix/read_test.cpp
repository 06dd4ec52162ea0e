// Reading pix: whole-image order, counts that overrun a scanline, files cut
// short or still growing, the matte companion's carried pixels.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fb.h"
#include "pix_files.h"
#include "testutil.h"

using fbtest::Bytes;
using fbtest::TempDir;
using pixtest::Pixels;
using pixtest::referenceBody;
using pixtest::rgba;
using pixtest::runPicture;

namespace {

TEST(Pix, WholeImageStoresTheLastBufferRowFirst) {
    TempDir dir;
    std::string path = dir.file("w.pix");
    fbtest::Bytes file = fbtest::pixHeader(3, 2, 24);
    // Row A (the top), then row B.
    for (uint8_t v : {uint8_t('A'), uint8_t('B')}) {
        Bytes packet = {3, v, v, v};
        file.insert(file.end(), packet.begin(), packet.end());
    }
    fbtest::writeFile(path, file);
    FB *r = FBopen(path.c_str(), FB_READ_IMAGE);
    ASSERT_NE(r, nullptr);
    Pixels buf(24, 0);
    EXPECT_EQ(FBread(r, buf.data()), 6);
    EXPECT_EQ(buf[3 * 4], 'A');
    EXPECT_EQ(buf[0], 'B');
    FBclose(r);
}

// A matte row cut short and finished by a later call: the carried pixels
// restore byte 3 alone, so colour read into the buffer meanwhile stays.
TEST(Pix, MatteCarryRestoresOnlyAlpha) {
    TempDir dir;
    std::string path = dir.file("c.m");
    Bytes file = fbtest::pixHeader(4, 1, 8);
    file.insert(file.end(), {2, 50, 1});  // second packet cut after its count
    fbtest::writeFile(path, file);
    FB *r = FBopen(path.c_str(), FB_READ_SCANLINE);
    ASSERT_NE(r, nullptr);
    Pixels row = rgba({{1, 2, 3, 0}, {1, 2, 3, 0}, {1, 2, 3, 0}, {1, 2, 3, 0}});
    EXPECT_EQ(FBread(r, row.data()), 2);
    // The colour picture read into the same buffer between the calls.
    Pixels colour = rgba({{10, 11, 12, 255}, {20, 21, 22, 255}, {30, 31, 32, 255}, {40, 41, 42, 255}});
    row = colour;
    fbtest::appendFile(path, {60, 1, 70});
    EXPECT_EQ(FBread(r, row.data()), 4);
    EXPECT_EQ(row, rgba({{10, 11, 12, 50}, {20, 21, 22, 50}, {30, 31, 32, 60}, {40, 41, 42, 70}}));
    FBclose(r);
}

TEST(Pix, ReadingPastTheEnd) {
    TempDir dir;
    std::string path = dir.file("e.pix");
    Bytes file = fbtest::pixHeader(2, 1, 24);
    file.insert(file.end(), {2, 1, 2, 3});
    fbtest::writeFile(path, file);
    FB *r = FBopen(path.c_str(), FB_READ_SCANLINE);
    ASSERT_NE(r, nullptr);
    Pixels row(8);
    EXPECT_EQ(FBread(r, row.data()), 2);
    EXPECT_EQ(FBread(r, row.data()), 0);
    EXPECT_EQ(FBread(r, row.data()), -1);
    EXPECT_EQ(std::string(FBgetError()), "FB: attempt to read past EOF on " + path + ".\n");
    FBclose(r);
}

TEST(Pix, OverlongAndZeroCountsStayInsideTheScanline) {
    TempDir dir;
    std::string path = dir.file("c.pix");
    Bytes file = fbtest::pixHeader(3, 2, 24);
    // Row 1: a zero count, then 200 pixels where 3 fit; row 2 starts fresh.
    file.insert(file.end(), {0, 9, 9, 9, 200, 1, 2, 3, 3, 4, 5, 6});
    fbtest::writeFile(path, file);
    FB *r = FBopen(path.c_str(), FB_READ_SCANLINE);
    ASSERT_NE(r, nullptr);
    Pixels row(12);
    EXPECT_EQ(FBread(r, row.data()), 3);
    EXPECT_EQ(row[0], 3);
    EXPECT_EQ(FBread(r, row.data()), 3);
    EXPECT_EQ(row[0], 6);
    FBclose(r);
}

TEST(Pix, FollowsAFileThatGrowsInsideAPacket) {
    TempDir dir;
    std::string path = dir.file("g.pix");
    Bytes file = fbtest::pixHeader(4, 1, 24);
    file.insert(file.end(), {2, 10, 20, 30, 2, 40});  // second packet cut after 2 bytes
    fbtest::writeFile(path, file);
    FB *r = FBopen(path.c_str(), FB_READ_SCANLINE);
    ASSERT_NE(r, nullptr);
    Pixels row(16, 0);
    EXPECT_EQ(FBread(r, row.data()), 2);
    EXPECT_EQ(std::string(FBgetError()), "FB: read of runlength packet from " + path + " failed.\n");
    fbtest::appendFile(path, {50, 60});
    Pixels again(16, 0);
    EXPECT_EQ(FBread(r, again.data()), 4);
    EXPECT_EQ(again, rgba({{30, 20, 10, 255}, {30, 20, 10, 255}, {60, 50, 40, 255}, {60, 50, 40, 255}}));
    FBclose(r);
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
