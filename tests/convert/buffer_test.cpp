// The core's sample buffers: fresh memory is left untouched, and yet every
// element a resize hands out is zero, as a plain vector's.
#include <gtest/gtest.h>

#include <algorithm>

#include "convert.h"

namespace {

template <typename V> bool allZero(const V &v) {
    return std::all_of(v.begin(), v.end(), [](auto x) { return x == 0; });
}

TEST(Buffer, ElementsRegainedWithinTheCapacityAreZero) {
    // Small blocks come from calloc, large ones are mapped: both kinds.
    for (size_t n : {size_t(64), size_t(3) << 20}) {
        SCOPED_TRACE(n);
        fbconv::Bytes b;
        b.resize(n);
        EXPECT_TRUE(allZero(b));
        std::fill(b.begin(), b.end(), uint8_t(0xab));
        b.clear();
        b.resize(n);
        EXPECT_TRUE(allZero(b));
        std::fill(b.begin(), b.end(), uint8_t(0xcd));
        b.resize(n / 2);
        b.resize(n);  // the first half kept, the second regained
        EXPECT_EQ(b[n / 2 - 1], 0xcd);
        EXPECT_TRUE(std::all_of(b.begin() + long(n / 2), b.end(), [](uint8_t x) { return x == 0; }));
        // Growing beyond the capacity keeps what was there and zeroes the rest.
        b.resize(n * 2);
        EXPECT_EQ(b[0], 0xcd);
        EXPECT_TRUE(std::all_of(b.begin() + long(n / 2), b.end(), [](uint8_t x) { return x == 0; }));
    }
    fbconv::Samples16 s(100, 7);
    s.clear();
    s.resize(100);
    EXPECT_TRUE(allZero(s));
}

}  // namespace
