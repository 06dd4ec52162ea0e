// Colormaps in memory and in SGI files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imglib.h"
#include "testutil.h"

namespace {

using fbtest::TempDir;

// Copies n components out of a raw plane so that two planes compare with one EXPECT_EQ; p must
// have at least n entries.
std::vector<int16_t> values(const int16_t *p, int n) { return std::vector<int16_t>(p, p + n); }

TEST(Cmap, FileRoundTrip) {
    TempDir dir;
    // Only red holds a value above one byte: 300 is 256 + 44, so it comes back as 44, while g and
    // b must return unchanged.
    struct Case {
        std::vector<int16_t> r, g, b, fourth;
        std::vector<int16_t> wantR;
    } cases[] = {
        {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {}, {255, 0, 0}},
        {{300, 1}, {2, 3}, {4, 5}, {6, 7}, {44, 1}},  // components keep their low byte
    };
    for (const auto &c : cases) {
        const int n = int(c.r.size());
        // The null fourth pointer is what makes a three-channel map; a non-null one, as in the
        // second case, gives four channels.
        Cmap *map = newcmap(c.r.data(), c.g.data(), c.b.data(), c.fourth.empty() ? nullptr : c.fourth.data(), n);
        ASSERT_NE(map, nullptr);
        EXPECT_EQ(map->channels, c.fourth.empty() ? 3 : 4);
        EXPECT_EQ(map->fourth == nullptr, c.fourth.empty());
        const std::string path = dir.file("map.rgb");
        ASSERT_EQ(writecmap(path.c_str(), map), 0);
        // The written map is freed before the file is read, so the values compared below can only
        // come from the file.
        freecmap(map);
        Cmap *back = readcmap(path.c_str());
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(back->count, n);
        EXPECT_EQ(back->channels, c.fourth.empty() ? 3 : 4);
        EXPECT_EQ(values(back->red, n), c.wantR);
        EXPECT_EQ(values(back->green, n), c.g);
        EXPECT_EQ(values(back->blue, n), c.b);
        if (!c.fourth.empty()) {
            EXPECT_EQ(values(back->fourth, n), c.fourth);
        }
        freecmap(back);
    }
}

TEST(Cmap, OneChannelFileIsGrey) {
    TempDir dir;
    const std::string path = dir.file("grey.bw");
    SgiImage *im = iopen(path.c_str(), "w", IMG_RLE(1), 2, 256, 1, 1);
    ASSERT_NE(im, nullptr);
    std::vector<uint16_t> ramp(256);
    // Entry i holds i, so after reading, red, green and blue must each repeat this single channel.
    for (int i = 0; i < 256; ++i) ramp[size_t(i)] = uint16_t(i);
    ASSERT_EQ(putrow(im, ramp.data(), 0, 0), 256);
    ASSERT_EQ(sgi_close(im), 0);
    Cmap *map = readcmap(path.c_str());
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->count, 256);
    EXPECT_EQ(map->channels, 1);
    EXPECT_EQ(map->fourth, nullptr);
    for (int i = 0; i < 256; ++i) {
        EXPECT_EQ(map->red[i], i);
        EXPECT_EQ(map->green[i], i);
        EXPECT_EQ(map->blue[i], i);
    }
    freecmap(map);
}

TEST(Cmap, UnreadableFiles) {
    TempDir dir;
    EXPECT_EQ(readcmap(dir.file("missing").c_str()), nullptr);
    // No channels leave nothing to pick components from.
    const std::string path = dir.file("empty.rgb");
    SgiImage *im = iopen(path.c_str(), "w", IMG_VERBATIM(1), 3, 4, 1, 0);
    ASSERT_NE(im, nullptr);
    // Makes sure iopen kept the zero channel count for dim 3, since otherwise the refusal below
    // would test something else.
    ASSERT_EQ(im->channels, 0);
    sgi_close(im);
    EXPECT_EQ(readcmap(path.c_str()), nullptr);
}

TEST(Cmap, NearestEntry) {
    const int16_t r[] = {0, 30, 30, 400}, g[] = {0, 20, 20, 400}, b[] = {0, 10, 10, 400};
    Cmap *map = newcmap(r, g, b, nullptr, 4);
    ASSERT_NE(map, nullptr);
    // The colour bytes run blue, green, red from byte 1, so this is red 30, green 20, blue 10, an
    // exact match for entry 1.
    const unsigned char exact[4] = {99, 10, 20, 30};  // byte 0 plays no part
    EXPECT_EQ(rr_cmapcolor(map, exact), 1);             // entries 1 and 2 tie: the lower wins
    // One step per component from entry 0, but 29, 19 and 9 steps from entry 1.
    const unsigned char dark[4] = {0, 1, 1, 1};
    EXPECT_EQ(rr_cmapcolor(map, dark), 0);
    freecmap(map);

    // Nothing under the starting distance, not even the nearer entry 1: 0.
    const int16_t far[] = {30000, 20000};
    map = newcmap(far, far, far, nullptr, 2);
    EXPECT_EQ(rr_cmapcolor(map, exact), 0);
    freecmap(map);
    // An empty map also answers 0, so the result alone does not tell a caller that an entry
    // exists.
    map = newcmap(nullptr, nullptr, nullptr, nullptr, 0);
    EXPECT_EQ(rr_cmapcolor(map, exact), 0);
    freecmap(map);
}

}  // namespace
