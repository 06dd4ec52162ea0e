// The two ways a stored row is converted, front to back and from its end
// back, give the same pixels at every width around the vector steps, and
// neither writes past the row.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "bmp_dib.h"
#include "fb_internal.h"

namespace {

DIBformat formatOf(int bits, int width) {
    unsigned char info[DIB_HEADER_SIZE] = {};
    fbPutLe32(info, DIB_HEADER_SIZE);
    fbPutLe32(info + 4, uint32_t(width));
    fbPutLe32(info + 8, 1);
    fbPutLe16(info + 12, 1);
    fbPutLe16(info + 14, uint16_t(bits));
    DIBformat f;
    EXPECT_TRUE(dibSetup(f, info, sizeof info));
    return f;
}

TEST(DibRows, FromTheEndGivesTheSamePixels) {
    for (int bits : {24, 32}) {
        for (int width = 1; width <= 40; ++width) {
            SCOPED_TRACE(testing::Message() << bits << "-bit, width " << width);
            const DIBformat f = formatOf(bits, width);
            // The row ends where the data end, as the last row of a file does.
            std::vector<unsigned char> src(f.lastRowBytes);
            for (size_t i = 0; i < src.size(); ++i) src[i] = uint8_t(i * 13 + 5);
            std::vector<unsigned char> forward(size_t(width) * 4 + 8, 0xEE), back = forward;
            dibConvertRow(f, src.data(), forward.data());
            dibConvertRowFromEnd(f, src.data(), back.data());
            EXPECT_EQ(back, forward);
            const unsigned char *px = back.data() + 4 * size_t(width - 1);
            const unsigned char *last = src.data() + size_t(bits / 8) * size_t(width - 1);
            EXPECT_EQ(px[0], last[2]);
            EXPECT_EQ(px[2], last[0]);
            EXPECT_EQ(px[3], bits == 32 ? last[3] : 255);
            for (size_t i = size_t(width) * 4; i < back.size(); ++i) EXPECT_EQ(back[i], 0xEE) << i;
        }
    }
}

}  // namespace
