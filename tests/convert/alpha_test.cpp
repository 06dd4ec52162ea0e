// Alpha kinds: the conversions between straight and premultiplied colour at
// 8 and 16 bits, and where a picture takes the kind of its output.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "convert.h"

namespace {

using fbconv::Alpha;

// One pixel's colour and alpha, and its colour of the other kind.
struct Case {
    uint32_t colour, alpha, premultiplied;
};

// 8 bits: c * a / 255 rounded, colour 0 where alpha is 0.
const Case k8[] = {
    {0, 0, 0},     {200, 0, 0},     {255, 255, 255}, {17, 255, 17},   {255, 1, 1},   {127, 1, 0},
    {128, 1, 1},   {255, 128, 128}, {188, 128, 94},  {100, 51, 20},   {1, 127, 0},   {1, 128, 1},
    {255, 254, 254}, {254, 254, 253},
};

// 16 bits: the same rule, with 65535.
const Case k16[] = {
    {0, 0, 0},           {40000, 0, 0},           {65535, 65535, 65535}, {1234, 65535, 1234},
    {65535, 1, 1},       {32767, 1, 0},           {32768, 1, 1},         {65535, 32768, 32768},
    {48192, 32768, 24096}, {4660, 57072, 4058},   {65534, 65534, 65533},
};

template <typename T> std::vector<T> pixel(uint32_t c, uint32_t a) { return {T(c), T(c), T(c), T(a)}; }

TEST(Alpha, PremultiplyingRoundsToTheNearest) {
    for (const auto &c : k8) {
        auto p = pixel<uint8_t>(c.colour, c.alpha);
        fbconv::premultiplyPixels(p.data(), 1);
        EXPECT_EQ(p, pixel<uint8_t>(c.premultiplied, c.alpha)) << c.colour << " " << c.alpha;
    }
    for (const auto &c : k16) {
        auto p = pixel<uint16_t>(c.colour, c.alpha);
        fbconv::premultiplyPixels(p.data(), 1);
        EXPECT_EQ(p, pixel<uint16_t>(c.premultiplied, c.alpha)) << c.colour << " " << c.alpha;
    }
}

// Straightening: c * max / a rounded and clamped where 0 < a < max; alpha 0
// and max leave colour as it is.
TEST(Alpha, StraighteningRoundsAndClamps) {
    const Case k8s[] = {
        // premultiplied colour, alpha, straight
        {94, 128, 187}, {0, 0, 0},     {9, 0, 9},     {77, 255, 77}, {1, 1, 255},
        {1, 2, 128},    {1, 3, 85},    {200, 100, 255}, {20, 51, 100}, {127, 254, 128},
    };
    for (const auto &c : k8s) {
        auto p = pixel<uint8_t>(c.colour, c.alpha);
        fbconv::straightenPixels(p.data(), 1);
        EXPECT_EQ(p, pixel<uint8_t>(c.premultiplied, c.alpha)) << c.colour << " " << c.alpha;
    }
    const Case k16s[] = {
        {24097, 32768, 48193}, {5, 0, 5},         {1, 1, 65535}, {1, 2, 32768},
        {60000, 30000, 65535}, {4058, 57072, 4660}, {65535, 65535, 65535},
    };
    for (const auto &c : k16s) {
        auto p = pixel<uint16_t>(c.colour, c.alpha);
        fbconv::straightenPixels(p.data(), 1);
        EXPECT_EQ(p, pixel<uint16_t>(c.premultiplied, c.alpha)) << c.colour << " " << c.alpha;
    }
}

// Every straight 8-bit colour held premultiplied comes back within the
// rounding its alpha allows: half a step times 255 / alpha.
TEST(Alpha, ARoundTripStaysWithinTheRoundingOfItsAlpha) {
    for (uint32_t a = 1; a < 255; ++a)
        for (uint32_t c = 0; c < 256; ++c) {
            auto p = pixel<uint8_t>(c, a);
            fbconv::premultiplyPixels(p.data(), 1);
            fbconv::straightenPixels(p.data(), 1);
            ASSERT_LE(std::abs(int(p[0]) - int(c)), int(255 / (2 * a)) + 1) << c << " " << a;
            ASSERT_EQ(p[3], a);
        }
}

fbconv::Picture picture(std::vector<uint8_t> px, Alpha kind) {
    fbconv::Picture pic;
    pic.width = int(px.size() / 4);
    pic.height = 1;
    pic.channels = 4;
    pic.bits = 8;
    pic.alpha = kind;
    pic.pixels.assign(px.begin(), px.end());
    return pic;
}

TEST(Alpha, APictureTakesTheKindOfItsOutput) {
    const std::vector<uint8_t> straight = {188, 188, 188, 128, 200, 10, 0, 0};
    struct Out {
        const char *format;
        std::vector<uint8_t> want;
        Alpha kind;
    } outs[] = {
        {"sgi", {94, 94, 94, 128, 0, 0, 0, 0}, Alpha::Premultiplied},
        {"ppm", {94, 94, 94, 128, 0, 0, 0, 0}, Alpha::Premultiplied},  // over black
        {"png", straight, Alpha::Straight},
        {"exr", straight, Alpha::Straight},  // the writer associates in floating point
    };
    for (const auto &o : outs) {
        SCOPED_TRACE(o.format);
        fbconv::Picture pic = picture(straight, Alpha::Straight);
        const fbconv::OutputFormat &fmt = *fbconv::formatByName(o.format);
        fbconv::matchAlpha(pic, fmt);
        EXPECT_EQ(std::vector<uint8_t>(pic.pixels.begin(), pic.pixels.end()), o.want);
        EXPECT_EQ(pic.alpha, o.kind);
        EXPECT_TRUE(fbconv::alphaMatches(pic, fmt));
    }
    // An opaque picture is left alone.
    fbconv::Picture opaque = picture({1, 2, 3, 255}, Alpha::None);
    opaque.channels = 3;
    fbconv::matchAlpha(opaque, *fbconv::formatByName("sgi"));
    EXPECT_EQ(opaque.alpha, Alpha::None);
}

TEST(Alpha, ADeepPictureIsConvertedAt16Bits) {
    fbconv::Picture pic = picture({0, 0, 0, 0}, Alpha::Premultiplied);
    pic.deep.assign({24097, 24097, 24097, 32768});
    pic.bits = 16;
    fbconv::convertAlpha(pic, Alpha::Straight);
    EXPECT_EQ(std::vector<uint16_t>(pic.deep.begin(), pic.deep.end()),
              (std::vector<uint16_t>{48193, 48193, 48193, 32768}));
    // The 8-bit pixels are rounded from the result when asked for.
    EXPECT_TRUE(pic.pixels.empty());
    fbconv::fillEightBit(pic);
    EXPECT_EQ(pic.pixels[0], 188);
    EXPECT_EQ(pic.pixels[3], 128);
}

// Rows still to come are converted as they come.
class TwoRows : public fbconv::RowSource {
public:
    bool next(uint8_t *bytes, uint16_t *) override {
        if (left == 0) {
            error = "no more rows";
            return false;
        }
        --left;
        const uint8_t px[4] = {188, 100, 0, 128};
        memcpy(bytes, px, 4);
        return true;
    }
    int left = 2;
};

TEST(Alpha, RowsAreConvertedAsTheyCome) {
    fbconv::Picture pic;
    pic.width = 1;
    pic.height = 2;
    pic.channels = 4;
    pic.alpha = Alpha::Straight;
    pic.rows = std::make_shared<TwoRows>();
    fbconv::convertAlpha(pic, Alpha::Premultiplied);
    uint8_t row[4];
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(pic.rows->next(row, nullptr));
        EXPECT_EQ(std::vector<uint8_t>(row, row + 4), (std::vector<uint8_t>{94, 50, 0, 128}));
    }
    EXPECT_FALSE(pic.rows->next(row, nullptr));
    EXPECT_EQ(pic.rows->error, "no more rows");  // the source's own reason
}

}  // namespace

namespace {

// The vector paths against their portable twins: every colour and alpha,
// from one buffer into another and in place, at lengths that leave a tail.
TEST(Alpha, VectorPathsGiveWhatThePortableOnesGive) {
    std::vector<uint8_t> px;
    for (uint32_t a = 0; a < 256; ++a)
        for (uint32_t c = 0; c < 256; ++c) px.insert(px.end(), {uint8_t(c), uint8_t(255 - c), uint8_t(c ^ a), uint8_t(a)});
    for (size_t n : {size_t(1), size_t(3), size_t(5), size_t(7), size_t(19), size_t(37), px.size() / 4}) {
        using Convert = void (*)(const uint8_t *, uint8_t *, size_t);
        const Convert both[] = {&fbconv::premultiplyPixels, &fbconv::straightenPixels};
        for (Convert convert : both) {
            std::vector<uint8_t> portable(n * 4), vector(n * 4), inPlace(px.begin(), px.begin() + long(n * 4));
            const bool was = fbconv::useAlphaVectors(false);
            convert(px.data(), portable.data(), n);
            fbconv::useAlphaVectors(true);
            convert(px.data(), vector.data(), n);
            convert(inPlace.data(), inPlace.data(), n);
            fbconv::useAlphaVectors(was);
            ASSERT_EQ(vector, portable) << n;
            ASSERT_EQ(inPlace, portable) << n;
        }
    }
    // 16-bit cells to 8 bits: every value in every channel, rounded as the
    // scaling's rule says, by both paths, at lengths that leave a tail; to8
    // keeps the rule for every 16-bit value.
    std::vector<uint8_t> cells;
    for (uint32_t v = 0; v < 65536; ++v) {
        const uint32_t s[4] = {v, 65535 - v, v ^ 0x5a5a, (v * 7) & 0xffff};
        for (int k = 0; k < 4; ++k) cells.push_back(uint8_t(s[k]));
        for (int k = 0; k < 4; ++k) cells.push_back(uint8_t(s[k] >> 8));
    }
    std::vector<uint8_t> rounded;
    for (size_t p = 0; p < cells.size() / 8; ++p)
        for (int k = 0; k < 4; ++k)
            rounded.push_back(uint8_t(((cells[8 * p + size_t(k)] | cells[8 * p + 4 + size_t(k)] << 8) * 255 + 32767) / 65535));
    for (uint32_t v = 0; v < 65536; ++v) ASSERT_EQ(fbconv::to8(v), (v * 255 + 32767) / 65535) << v;
    for (size_t n : {size_t(1), size_t(3), size_t(5), size_t(7), size_t(37), cells.size() / 8}) {
        for (bool vectors : {false, true}) {
            std::vector<uint8_t> out(n * 4);
            const bool was = fbconv::useAlphaVectors(vectors);
            fbconv::cellsTo8(cells.data(), out.data(), n);
            fbconv::useAlphaVectors(was);
            ASSERT_TRUE(std::equal(out.begin(), out.end(), rounded.begin())) << n << (vectors ? " vectors" : "");
        }
    }
    // The portable premultiply is the rule the cases above pin.
    for (uint32_t a = 0; a < 256; ++a)
        for (uint32_t c = 0; c < 256; ++c) {
            uint8_t p[4] = {uint8_t(c), 0, 0, uint8_t(a)};
            fbconv::premultiplyPixels(p, p, 1);
            ASSERT_EQ(p[0], (c * a + 127) / 255) << c << " " << a;
        }
}

}  // namespace
