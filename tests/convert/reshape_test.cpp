// Reshaping in the core: the sizes crop, resize and fit make, and rows that
// stream through the steps from a source that waits for its file to grow.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "convert.h"

namespace {

using fbconv::Reshape;

// One request and its expected result: crop and size are option texts, null when that step is not
// asked for; w and h are the picture's size, ow and oh the size wanted, not looked at when error
// is set.
struct SizeCase {
    const char *crop, *size;
    bool fit;
    int w, h, ow, oh;
    const char *error;  // null: no error
};

// Fit takes the smaller scale: 300x200 into 1000x20 is held by the height, 1/10, giving 30x20. The
// crop comes before the resize, so 10x10+99+49 of 100x50 is a single pixel made 4x4. In the last
// case the true width, 65536 * 65536, is beyond an int, and the message gives 65537 instead.
const SizeCase kSizes[] = {
    {nullptr, "64x48", false, 256, 192, 64, 48, nullptr},
    {nullptr, "100x100", true, 300, 200, 100, 67, nullptr},  // rounded, the width binds
    {nullptr, "1000x20", true, 300, 200, 30, 20, nullptr},
    {nullptr, "x7", true, 3000, 2, 10500, 7, nullptr},
    {nullptr, "5x", true, 3000, 2, 5, 1, nullptr},  // never below one pixel
    {"500x500+10+20", nullptr, false, 100, 50, 90, 30, nullptr},  // clipped to the picture
    {"10x10+99+49", "4x4", false, 100, 50, 4, 4, nullptr},
    {"10x10+100+0", nullptr, false, 100, 50, 0, 0, "the crop 10x10+100+0 lies outside the picture (100x50)"},
    {nullptr, "65536x65536", false, 2, 2, 0, 0, "a picture of 65536x65536 pixels is too large"},
    {nullptr, "x65536", true, 65536, 1, 0, 0, "a picture of 65537x65536 pixels is too large"},
};

TEST(Reshape, SizesOfCropResizeAndFit) {
    for (const auto &c : kSizes) {
        Reshape r;
        std::string error;
        if (c.crop) {
            ASSERT_TRUE(fbconv::parseCrop(c.crop, r, error)) << error;
        }
        if (c.size) {
            ASSERT_TRUE(fbconv::parseSize(c.size, c.fit, r, error)) << error;
        }
        int ow = 0, oh = 0;
        const bool ok = fbconv::reshapedSize(r, c.w, c.h, ow, oh, error);
        SCOPED_TRACE(std::string(c.crop ? c.crop : "") + " " + (c.size ? c.size : ""));
        if (c.error) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(error, c.error);
        } else {
            ASSERT_TRUE(ok) << error;
            EXPECT_EQ(ow, c.ow);
            EXPECT_EQ(oh, c.oh);
        }
    }
}

// The rows of a w x h picture, 16 bits a sample; with `stall`, every other
// call says its file ends inside the row (more), as a file being written does.
class GrowingRows : public fbconv::RowSource {
public:
    GrowingRows(const std::vector<uint16_t> &px, int w, int h, bool stall) : px_(px), w_(w), h_(h), stall_(stall) {}
    bool next(uint8_t *, uint16_t *deep) override {
        more = false;
        // Tested before the stall, so the end is never reported as a wait: false with more unset
        // is final.
        if (y_ >= h_) {
            error = "no more rows";
            return false;
        }
        // The flag flips on each call and starts false, so the first call waits and the second
        // delivers: 150 rows take 300 calls.
        if (stall_ && (waited_ = !waited_)) {
            error = "not there yet";
            more = true;
            return false;
        }
        // Four 16-bit samples make 8 bytes a pixel; y_ moves on only here, so a call that waited
        // costs no row.
        memcpy(deep, px_.data() + size_t(y_++) * size_t(w_) * 4, size_t(w_) * 8);
        return true;
    }

private:
    // Held by reference: the samples must outlive this source and any picture that reads from it.
    const std::vector<uint16_t> &px_;
    int w_, h_, y_ = 0;
    bool stall_, waited_ = false;
};

// Reshapes the picture and draws out every row, returning the samples and, in ow and oh, the size
// reshapePicture left in the picture.
std::vector<uint16_t> streamed(const std::vector<uint16_t> &px, int w, int h, const Reshape &r, bool stall,
                               int &ow, int &oh) {
    fbconv::Picture pic;
    pic.width = w;
    pic.height = h;
    pic.channels = 4;
    pic.bits = 16;
    pic.alpha = fbconv::Alpha::Straight;
    pic.deepRows = true;
    pic.rows = std::make_shared<GrowingRows>(px, w, h, stall);
    std::string error;
    EXPECT_TRUE(fbconv::reshapePicture(pic, r, error)) << error;
    ow = pic.width;
    oh = pic.height;
    std::vector<uint16_t> out(size_t(ow) * size_t(oh) * 4);
    for (int y = 0; y < oh;) {
        if (pic.rows->next(nullptr, out.data() + size_t(y) * size_t(ow) * 4)) {
            ++y;
            continue;
        }
        EXPECT_TRUE(pic.rows->more) << pic.rows->error;  // only ever "not yet"
        // On a wait the same row is asked for again; a source that failed for good ends the loop
        // here instead of being asked for ever.
        if (!pic.rows->more) break;
    }
    uint16_t extra[400];
    EXPECT_FALSE(pic.rows->next(nullptr, extra));
    return out;
}

TEST(Reshape, RowsThatWaitComeOutAsRowsThatDoNot) {
    const int w = 37, h = 150;
    std::vector<uint16_t> px(size_t(w) * h * 4);
    for (size_t i = 0; i < px.size(); ++i) px[i] = uint16_t((i * 2654435761u) >> 7);
    // Sample 3 of each pixel is its alpha; every fifth pixel loses it while its colour stays, so
    // there is hidden colour that could leak into the result.
    for (size_t i = 3; i < px.size(); i += 4)
        if ((i / 4) % 5 == 0) px[i] = 0;  // some transparent pixels
    struct Steps {
        const char *crop, *size;
        bool fit;
    };
    const Steps steps[] = {{"20x100+3+7", nullptr, false}, {"20x100+3+7", "50x130", false}, {nullptr, "11x", true}};
    for (const auto &st : steps) {
        const char *s[2] = {st.crop, st.size};
        for (int turns = 0; turns < 4; ++turns) {
            Reshape r;
            std::string error;
            if (s[0]) {
                ASSERT_TRUE(fbconv::parseCrop(s[0], r, error));
            }
            if (s[1]) {
                ASSERT_TRUE(fbconv::parseSize(s[1], st.fit, r, error));
            }
            // The low bit of turns is flip and the next flop, so 0 to 3 covers the four
            // combinations.
            r.flip = turns & 1;
            r.flop = turns & 2;
            SCOPED_TRACE(std::string(s[0] ? s[0] : "") + " " + (s[1] ? s[1] : "") + " turns " +
                         std::to_string(turns));
            int ow, oh, sw, sh;
            const auto plain = streamed(px, w, h, r, false, ow, oh);
            const auto waited = streamed(px, w, h, r, true, sw, sh);
            EXPECT_EQ(ow, sw);
            EXPECT_EQ(oh, sh);
            EXPECT_EQ(plain, waited);
            if (!s[1]) {  // crop and turns alone move samples, exactly
                const int x0 = 3, y0 = 7;
                for (int y = 0; y < oh; ++y)
                    for (int x = 0; x < ow; ++x) {
                        // x0 and y0 repeat the crop's +3+7. With flip, output row 0 of 100 comes
                        // from source row 99 + 7 = 106; with flop, column 0 of 20 from 19 + 3 =
                        // 22.
                        const int sy = (r.flip ? oh - 1 - y : y) + y0, sx = (r.flop ? ow - 1 - x : x) + x0;
                        for (int c = 0; c < 4; ++c)
                            ASSERT_EQ(plain[(size_t(y) * size_t(ow) + size_t(x)) * 4 + size_t(c)],
                                      px[(size_t(sy) * w + size_t(sx)) * 4 + size_t(c)]);
                    }
            }
            // Straight colour of a fully transparent pixel is none.
            for (size_t i = 0; s[1] && i < plain.size(); i += 4) {
                if (plain[i + 3] == 0) {
                    ASSERT_EQ(plain[i] | plain[i + 1] | plain[i + 2], 0);
                }
            }
        }
    }
}

}  // namespace
