// SGI images of 2-byte samples read whole with FBread16_set, in every
// channel layout, per scanline and whole.
#include <gtest/gtest.h>

#include "fb.h"
#include "sgiutil.h"

namespace {

using fbtest::Bytes;
using fbtest::TempDir;

using Samples = std::vector<std::vector<std::vector<uint16_t>>>;  // [z][y][x], bottom row first

// Every sample differs in both bytes from every other.
uint16_t value(int z, int y, int x) { return uint16_t(0x1234 + 0x0F01 * z + 0x0110 * y + 0x2003 * x); }

// Where channel z lands in a cell (-1 nowhere), as the 8-bit reader puts it.
int byteOf(int channels, int z) {
    // A lone channel lands in byte 3; bytes 0 to 2 then have no channel.
    if (channels == 1) return z == 0 ? 3 : -1;
    // A fifth channel has no byte in the cell, so its samples must not show up in the pixels.
    return z < 4 ? z : -1;
}

// One file layout to test; storage 0 is verbatim and 1 is run-length.
struct WideCase {
    int channels;
    int storage;
};

class SgiWide : public ::testing::TestWithParam<WideCase> {};

// Writes one file per layout and reads it four times, each with a fresh handle: by scanline and
// whole, wide and 8-bit. One expected 16-bit value serves both widths.
TEST_P(SgiWide, DeliversAllSixteenBits) {
    const WideCase c = GetParam();
    fbtest::SgiHeader h;
    h.bpc = 2;
    h.storage = c.storage;
    h.columns = 5;
    h.rows = 3;
    h.channels = c.channels;
    // A single channel is stored as a two-dimensional image, more channels as a three-dimensional
    // one.
    h.dim = c.channels == 1 ? 2 : 3;
    Samples s(size_t(c.channels), std::vector<std::vector<uint16_t>>(3, std::vector<uint16_t>(5)));
    for (int z = 0; z < c.channels; ++z)
        for (int y = 0; y < 3; ++y)
            for (int x = 0; x < 5; ++x) s[size_t(z)][size_t(y)][size_t(x)] = value(z, y, x);
    TempDir dir;
    const std::string path = dir.file("wide.sgi");
    fbtest::writeFile(path, fbtest::sgiFile(h, s));

    for (int mode : {FB_READ_SCANLINE, FB_READ_IMAGE}) {
        for (int wide : {1, 0}) {
            FB *fb = FBopen(path.c_str(), mode);
            ASSERT_NE(fb, nullptr) << FBgetError();
            // The call answers the setting now in force, so switching wide reading off must answer
            // 0.
            ASSERT_EQ(FBread16_set(fb, wide), wide);
            FBimageInfo info{};
            // The caller fills in the struct's size before asking for the information.
            info.size = sizeof info;
            ASSERT_EQ(FBgetImageInfo(fb, &info), 1);
            EXPECT_EQ(info.readBits, wide ? 16 : 8);
            const int cells = wide ? 2 : 1;
            const size_t rowBytes = 5 * 4 * size_t(cells);
            // 0xEE marks bytes the reader must leave alone.
            Bytes px(rowBytes * 3, 0xEE);
            if (mode == FB_READ_IMAGE) {
                // A whole read counts cells, 30 for 15 wide pixels, while a scanline read below
                // counts pixels, 5 at either width.
                ASSERT_EQ(FBread(fb, px.data()), 15 * cells) << FBgetError();
            } else {
                for (int row = 0; row < 3; ++row)  // top first: buffer row 2 - row
                    ASSERT_EQ(FBread(fb, px.data() + size_t(2 - row) * rowBytes), 5);
            }
            FBclose(fb);
            for (int y = 0; y < 3; ++y)
                for (int x = 0; x < 5; ++x) {
                    const uint8_t *p = &px[size_t(y) * rowBytes + size_t(x) * 4 * size_t(cells)];
                    for (int b = 0; b < 4; ++b) {
                        // Searches for the channel that lands in byte b; z stays -1 when there is
                        // none, as for byte 2 of a two-channel file.
                        int z = -1;
                        for (int k = 0; k < c.channels; ++k)
                            if (byteOf(c.channels, k) == b) z = k;
                        // No channel there: byte 3 opaque, the others left alone.
                        const uint32_t want = z >= 0 ? value(z, y, x) : b == 3 ? 0xFFFF : 0xEEEE;
                        if (wide) {
                            // The first cell holds the low bytes and the second the high bytes.
                            // Sample value(0, 0, 1) = 0x3237 gives p[b] = 0x37 and p[4 + b] =
                            // 0x32.
                            EXPECT_EQ(p[b] | p[4 + b] << 8, int(want)) << x << "," << y << " byte " << b;
                        } else {
                            // The 8-bit reader keeps the high byte: 0x3237 reads as 0x32. The fill
                            // values work the same way, 0xFFFF giving 0xFF and 0xEEEE giving 0xEE.
                            EXPECT_EQ(p[b], want >> 8) << x << "," << y << " byte " << b;
                        }
                    }
                }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, SgiWide,
                         ::testing::Values(WideCase{1, 0}, WideCase{1, 1}, WideCase{2, 0},
                                           WideCase{2, 1}, WideCase{3, 0}, WideCase{3, 1},
                                           WideCase{4, 0}, WideCase{4, 1}, WideCase{5, 1}),
                         [](const auto &info) {
                             // Each channel and storage pair must yield its own name, such as
                             // "3_rle", since GoogleTest rejects duplicates.
                             return std::to_string(info.param.channels) +
                                    (info.param.storage ? "_rle" : "_verbatim");
                         });

// One-byte samples and colour maps stay 8 bits.
TEST(SgiWide, RefusedWhereThereAreNoWideSamples) {
    TempDir dir;
    // The first pair has 1-byte samples without a colour map, the second 2-byte samples with one;
    // either condition alone must be enough for a refusal.
    for (auto [bpc, colormap] : {std::pair{1, 0u}, std::pair{2, 1u}}) {
        fbtest::SgiHeader h;
        h.bpc = bpc;
        h.colormap = colormap;
        h.columns = 2;
        Samples s(1, std::vector<std::vector<uint16_t>>(1, std::vector<uint16_t>(2, 3)));
        const std::string path = dir.file("narrow.sgi");
        fbtest::writeFile(path, fbtest::sgiFile(h, s));
        FB *fb = FBopen(path.c_str(), FB_READ_IMAGE);
        ASSERT_NE(fb, nullptr) << FBgetError();
        // A refusal answers 0 and leaves the handle usable, as the read after it shows.
        EXPECT_EQ(FBread16_set(fb, 1), 0);
        // Two pixels of one 4-byte cell each: the buffer has room for an 8-bit read only.
        uint8_t px[8] = {};
        EXPECT_EQ(FBread(fb, px), 2);
        FBclose(fb);
    }
}

}  // namespace
