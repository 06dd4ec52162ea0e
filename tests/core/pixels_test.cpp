// The shared plane-to-RGBA shuffle: every row length around its 16-pixel
// steps, with and without alpha, and nothing written past the row.
#include <gtest/gtest.h>

#include <vector>

#include "fb_internal.h"

namespace {

TEST(Interleave, MatchesThePlanesAtEveryLength) {
    for (size_t n : {0, 1, 2, 15, 16, 17, 31, 32, 33, 47, 300}) {
        for (bool alpha : {true, false}) {
            SCOPED_TRACE(testing::Message() << "n=" << n << " alpha=" << alpha);
            std::vector<uint8_t> planes(4 * n + 1);
            for (size_t i = 0; i < planes.size(); ++i) planes[i] = uint8_t(i * 7 + 3);
            const uint8_t *r = planes.data(), *g = r + n, *b = g + n, *a = b + n;
            std::vector<uint8_t> out(4 * n + 8, 0xEE);
            fbInterleave(out.data(), r, g, b, alpha ? a : nullptr, n);
            for (size_t i = 0; i < n; ++i) {
                ASSERT_EQ(out[4 * i], r[i]) << i;
                ASSERT_EQ(out[4 * i + 1], g[i]) << i;
                ASSERT_EQ(out[4 * i + 2], b[i]) << i;
                ASSERT_EQ(out[4 * i + 3], alpha ? a[i] : 0xFF) << i;
            }
            for (size_t i = 4 * n; i < out.size(); ++i) ASSERT_EQ(out[i], 0xEE) << "past the row at " << i;
        }
    }
}

}  // namespace
