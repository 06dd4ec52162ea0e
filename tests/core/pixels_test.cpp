// The shared pixel shuffles: every row length around their
// vector steps, nothing written outside the row, and each vector path equal
// to the portable one beside it (which is what other processors run).
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "bmp_dib.h"
#include "fb_internal.h"
#include "img_rle.h"
#include "testutil.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The generator is seeded, so the same n and seed give the same bytes on every run and a failure
// can be repeated.
Bytes noise(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    Bytes b(n);
    for (auto &v : b) v = uint8_t(gen());
    return b;
}

TEST(Interleave, MatchesThePlanesAtEveryLength) {
    for (size_t n : {0, 1, 2, 15, 16, 17, 31, 32, 33, 47, 300}) {
        for (bool alpha : {true, false}) {
            SCOPED_TRACE(testing::Message() << "n=" << n << " alpha=" << alpha);
            // The extra byte keeps the vector non-empty at n = 0, so data() and the plane pointers
            // made from it point at real storage.
            std::vector<uint8_t> planes(4 * n + 1);
            // The step 7 is odd, so 256 bytes in a row are all different and a swapped plane or
            // shifted pixel shows. With n = 300, r[0] is 3 and g[0] is 2103 mod 256 = 55.
            for (size_t i = 0; i < planes.size(); ++i) planes[i] = uint8_t(i * 7 + 3);
            const uint8_t *r = planes.data(), *g = r + n, *b = g + n, *a = b + n;
            // Eight bytes of 0xEE lie past the row. A vector step that stores more than its share
            // changes them, which the last loop catches.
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

TEST(Twins, InterleaveVectorEqualsPortable) {
    for (size_t n : {0, 1, 15, 16, 17, 63, 64, 65, 1000, 32767}) {
        for (bool alpha : {true, false}) {
            SCOPED_TRACE(testing::Message() << "n=" << n << " alpha=" << alpha);
            const Bytes planes = noise(4 * n + 1, unsigned(n) + alpha);
            const uint8_t *r = planes.data(), *g = r + n, *b = g + n, *a = b + n;
            // Both buffers start out equal, guard bytes included, so one comparison covers the
            // pixels and the 16 bytes after them.
            Bytes vec(4 * n + 16, 0xEE), port = vec;
            fbInterleave(vec.data(), r, g, b, alpha ? a : nullptr, n);
            fbInterleavePortable(port.data(), r, g, b, alpha ? a : nullptr, n);
            ASSERT_EQ(vec, port);
        }
    }
}

TEST(Twins, DeinterleaveVectorEqualsPortable) {
    for (size_t n : {0, 1, 15, 16, 17, 63, 64, 65, 1000, 32767}) {
        SCOPED_TRACE(testing::Message() << "n=" << n);
        Bytes px = noise(4 * n, unsigned(n) + 100);
        // A flat stretch keeps the range from being simply 0..255.
        if (n > 40)
            for (size_t i = 0; i < 4 * n; ++i) px[i] = uint8_t(px[i] % 50 + 100);
        // Each plane gets n + 16 bytes, its last 16 being guard. With n = 15 the planes start 31
        // bytes apart, and a write past one of them shows up in bytes 15..30 of its slot.
        Bytes vp(4 * (n + 16), 0xEE), pp = vp;
        uint8_t *vo[4], *po[4];
        for (int c = 0; c < 4; ++c) {
            vo[c] = vp.data() + size_t(c) * (n + 16);
            po[c] = pp.data() + size_t(c) * (n + 16);
        }
        // Left unset on purpose of the comparison below: both functions have to fill all four
        // entries, even for n = 0.
        unsigned vlo[4], vhi[4], plo[4], phi[4];
        fbDeinterleave(vo, px.data(), n, vlo, vhi);
        fbDeinterleavePortable(po, px.data(), n, plo, phi);
        ASSERT_EQ(vp, pp);
        for (int c = 0; c < 4; ++c) {
            EXPECT_EQ(vlo[c], plo[c]) << c;
            EXPECT_EQ(vhi[c], phi[c]) << c;
        }
    }
}

// The run-length coder's scans, their vector steps against plain loops.
TEST(Twins, RunLengthScansEqualPlainLoops) {
    std::mt19937 gen(3);
    for (int round = 0; round < 300; ++round) {
        const size_t n = gen() % 200;
        Bytes s(n);
        // Few values, so that runs and triples are common.
        for (auto &v : s) v = uint8_t(gen() % 3);
        // The scans may start anywhere in the row, so p is random too. An empty row takes 0, as a
        // remainder by zero is undefined.
        const size_t p = n ? gen() % n : 0;
        // n stands for "no triple". For the bytes 0 1 1 1 2 the answer is 1 from p = 0, but 5 from
        // p = 2, because only two equal bytes are left there.
        size_t triple = n;
        for (size_t i = p; i + 2 < n; ++i)
            if (s[i] == s[i + 1] && s[i + 1] == s[i + 2]) {
                triple = i;
                break;
            }
        ASSERT_EQ(imgrle::findTriple(s.data(), p, n), triple) << "round " << round;
        // The run scan is given the value s[p], which an empty row does not have.
        if (n == 0) continue;
        size_t end = p;
        while (end < n && s[end] == s[p]) ++end;
        ASSERT_EQ(imgrle::runEnd(s.data(), p, n, s[p]), end) << "round " << round;
    }
}

#ifdef FB_HAVE_SSSE3_PATHS
// Turns the SSSE3 paths off for one scope.
struct WithoutSsse3 {
    WithoutSsse3() { fbUseSsse3(false); }
    // Switches the paths on without looking at their earlier state, so these scopes must not be
    // nested, and the tests using them first skip on processors without SSSE3.
    ~WithoutSsse3() { fbUseSsse3(true); }
};

DIBformat dibFormat(int bits, int width) {
    // A bitmap info header with only size, width, height, planes and bit depth filled in; the
    // zeros elsewhere include the compression field, which means uncompressed.
    unsigned char info[DIB_HEADER_SIZE] = {};
    fbPutLe32(info, DIB_HEADER_SIZE);
    fbPutLe32(info + 4, uint32_t(width));
    fbPutLe32(info + 8, 1);
    fbPutLe16(info + 12, 1);
    fbPutLe16(info + 14, uint16_t(bits));
    DIBformat f;
    // EXPECT and not ASSERT, since ASSERT returns without a value and this function has one to
    // return.
    EXPECT_TRUE(dibSetup(f, info, sizeof info));
    return f;
}

// pix reading takes noisy rows four or eight pixels a step.
TEST(Twins, PixReadWithAndWithoutSsse3) {
    if (!fbHaveSsse3()) GTEST_SKIP() << "this processor has no SSSE3";
    fbtest::TempDir dir;
    const std::string path = dir.file("noise.pix");
    // 1003 is 125 * 8 + 3, so steps of four or eight pixels leave three over at the end of each
    // row.
    const int w = 1003, h = 9;
    Bytes pic = noise(size_t(w) * h * 4, 11);
    for (size_t i = 0; i < pic.size(); i += 4) {
        // The file is written with three channels and stores no alpha, so the picture must hold
        // 255 here to equal what is read back.
        pic[i + 3] = 255;
        // i is a multiple of four, so i % 4 is 0 and the source is the first pixel. Pixels at i =
        // 4 to 36 repeat it, those at 40 to 96 stay noise, and repeats start again at 100.
        if (i % 97 < 40) memcpy(&pic[i], &pic[i % 4], 3);  // some runs among the noise
    }
    FB *out = FBopen(path.c_str(), FB_WRITE_IMAGE, FB_TYPE_PIX, w, h, 3);
    ASSERT_NE(out, nullptr) << FBgetError();
    ASSERT_EQ(FBwrite(out, pic.data()), w * h);
    ASSERT_EQ(FBclose(out), 1);
    auto read = [&] {
        Bytes got(pic.size());
        FB *in = FBopen(path.c_str(), FB_READ_IMAGE);
        EXPECT_NE(in, nullptr) << FBgetError();
        // The zero-filled buffer goes back after a failed open, and the comparisons with pic then
        // fail as well.
        if (!in) return got;
        EXPECT_EQ(FBread(in, got.data()), w * h);
        FBclose(in);
        return got;
    };
    const Bytes fast = read();
    Bytes plain;
    {
        WithoutSsse3 off;
        plain = read();
    }
    // Each result is held against the source picture, so an error that both paths share is found
    // too.
    EXPECT_EQ(fast, pic);
    EXPECT_EQ(plain, pic);
}

TEST(Twins, DibShufflesWithAndWithoutSsse3) {
    if (!fbHaveSsse3()) GTEST_SKIP() << "this processor has no SSSE3";
    for (int width : {1, 2, 5, 6, 7, 9, 10, 17, 100, 1001}) {
        SCOPED_TRACE(testing::Message() << "width " << width);
        const DIBformat f = dibFormat(24, width);
        // The source is exactly lastRowBytes long, so a vector load beyond the last row would
        // leave the allocation.
        const Bytes src = noise(f.lastRowBytes, unsigned(width));
        // All four outputs begin as the same 0xEE bytes with eight spare at the end, so the
        // comparisons also cover writes past the row.
        Bytes fast(size_t(width) * 4 + 8, 0xEE), plain = fast, fastEnd = fast, plainEnd = fast;
        dibConvertRow(f, src.data(), fast.data());
        dibConvertRowFromEnd(f, src.data(), fastEnd.data());
        const Bytes px = noise(size_t(width) * 4, unsigned(width) + 1);
        Bytes packed(size_t(width) * 3 + 8, 0xEE), packedPlain = packed;
        dibPackBgr(px.data(), packed.data(), size_t(width));
        {
            WithoutSsse3 off;
            dibConvertRow(f, src.data(), plain.data());
            dibConvertRowFromEnd(f, src.data(), plainEnd.data());
            dibPackBgr(px.data(), packedPlain.data(), size_t(width));
        }
        EXPECT_EQ(fast, plain);
        EXPECT_EQ(fastEnd, plainEnd);
        EXPECT_EQ(packed, packedPlain);
    }
}
#endif

}  // namespace
