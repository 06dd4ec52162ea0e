// The packet coder and decoder.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "imglib.h"
#include "testutil.h"

namespace {

using fbtest::Bytes;

// Checks the run-length coder and decoder against packets written by hand, then against each other
// on random rows. A header below 0x80 repeats the next sample that many times, one with 0x80 set
// is followed by that many literal samples, and a zero header ends the row. The same rows go
// through as bytes and as 16-bit words, which must give equal values, and buffers filled with 0xEE
// show writes past the expected end.
struct PackCase {
    const char *what;
    std::vector<uint8_t> in;
    Bytes packed;
};

// 300 equal samples split into 126 + 126 + 48. The last two samples of a literal stretch that
// reaches the row's end go out as runs of one: 1, 2, 3, 4 gives 0x82 1 2, then 0x01 3 and 0x01 4.
std::vector<PackCase> packCases() {
    return {
        {"empty row", {}, {0x00}},
        {"one sample", {5}, {0x01, 0x05, 0x00}},
        {"no repeats", {1, 2, 3, 4}, {0x82, 0x01, 0x02, 0x01, 0x03, 0x01, 0x04, 0x00}},
        {"two equal stay literal", {1, 2, 2, 3}, {0x82, 0x01, 0x02, 0x01, 0x02, 0x01, 0x03, 0x00}},
        {"five equal", {7, 7, 7, 7, 7}, {0x05, 0x07, 0x00}},
        {"300 equal", std::vector<uint8_t>(300, 9), {126, 9, 126, 9, 48, 9, 0}},
        {"literal then run", {1, 2, 3, 3, 3, 3}, {0x82, 0x01, 0x02, 0x04, 0x03, 0x00}},
    };
}

TEST(RleCompact, PacksTheExamples) {
    for (const auto &c : packCases()) {
        SCOPED_TRACE(c.what);
        Bytes out(c.in.size() * 2 + 8, 0xEE);
        int n = img_rle_compact(c.in.data(), 1, out.data(), 1, int(c.in.size()));
        ASSERT_EQ(n, int(c.packed.size()));
        EXPECT_EQ(Bytes(out.begin(), out.begin() + n), c.packed);

        // The same samples as 16-bit words give the same packets.
        std::vector<uint16_t> wide(c.in.begin(), c.in.end()), words(out.size());
        ASSERT_EQ(img_rle_compact(wide.data(), 2, words.data(), 2, int(wide.size())), n);
        for (int i = 0; i < n; ++i) EXPECT_EQ(words[size_t(i)], c.packed[size_t(i)]);

        std::vector<uint8_t> back(c.in.size() + 1, 0xEE);
        // No count is passed: the decoder stops at the zero header, so a packed row must carry
        // one.
        img_rle_expand(out.data(), 1, back.data(), 1);
        EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + long(c.in.size())), c.in);
        EXPECT_EQ(back[c.in.size()], 0xEE) << "wrote past the samples";
    }
}

TEST(RleCompact, SixteenBitSamples) {
    const uint16_t in[3] = {0x8000, 0x8000, 0x8000};
    uint16_t out[8] = {};
    ASSERT_EQ(img_rle_compact(in, 2, out, 2, 3), 3);
    EXPECT_EQ(out[0], 0x0003);
    EXPECT_EQ(out[1], 0x8000);
    EXPECT_EQ(out[2], 0x0000);

    // Into bytes a sample keeps its low byte, but samples compare whole.
    const uint16_t mixed[3] = {0x0105, 0x0205, 0x0305};
    uint8_t bytes[8] = {};
    // Comparing only the low bytes would find three equal samples and give 3, 5, 0 instead of
    // these seven values.
    ASSERT_EQ(img_rle_compact(mixed, 2, bytes, 1, 3), 7);
    EXPECT_EQ(Bytes(bytes, bytes + 7), (Bytes{0x81, 0x05, 0x01, 0x05, 0x01, 0x05, 0x00}));
}

TEST(RleCompact, BadWidthPairs) {
    uint8_t buf[8] = {};
    EXPECT_EQ(img_rle_compact(buf, 3, buf, 1, 1), 0);
    EXPECT_STREQ(img_geterror(), "rle_compact: bad bpp: 3 1");
    uint8_t out[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    const uint8_t packed[] = {0x02, 0x07, 0x00};
    img_rle_expand(packed, 1, out, 4);
    EXPECT_STREQ(img_geterror(), "rle_expand: bad bpp: 1 4");
    EXPECT_EQ(out[0], 0xEE);
}

TEST(RleExpand, FirstHeaderZeroWritesNothing) {
    const uint8_t packed[] = {0x00, 0x05, 0x07};
    uint16_t out[2] = {0xEEEE, 0xEEEE};
    img_rle_expand(packed, 1, out, 2);
    EXPECT_EQ(out[0], 0xEEEE);
}

// Random rows with runs of every length: the byte coder (which scans in
// blocks) must match the word coder, and both must decode back.
TEST(RleCompact, RandomRowsRoundTrip) {
    std::mt19937 rng(7);
    for (int trial = 0; trial < 300; ++trial) {
        std::vector<uint8_t> row;
        size_t len = rng() % 700;
        while (row.size() < len) {
            uint8_t v = uint8_t(rng() % 4);
            // One draw in three is a run of 0 to 299, which can exceed the 126 of one packet; the
            // others are 1 to 3, around the point where literals turn into runs. A draw of 0 adds
            // nothing and the loop goes on.
            size_t run = rng() % 3 == 0 ? rng() % 300 : 1 + rng() % 3;
            row.insert(row.end(), std::min(run, len - row.size()), v);
        }
        Bytes packed(row.size() * 2 + 8);
        int n = img_rle_compact(row.data(), 1, packed.data(), 1, int(row.size()));
        std::vector<uint16_t> wide(row.begin(), row.end()), words(packed.size());
        ASSERT_EQ(img_rle_compact(wide.data(), 2, words.data(), 2, int(wide.size())), n);
        for (int i = 0; i < n; ++i) ASSERT_EQ(words[size_t(i)], packed[size_t(i)]) << "trial " << trial;
        std::vector<uint8_t> back(row.size() + 1, 0xEE);
        img_rle_expand(packed.data(), 1, back.data(), 1);
        back.pop_back();
        ASSERT_EQ(back, row) << "trial " << trial;
    }
}

}  // namespace
