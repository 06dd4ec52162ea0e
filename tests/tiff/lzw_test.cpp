// The strip coder against libtiff's own LZW codec: the same bytes for every
// input, and libtiff reads them back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <tiffio.h>
#include <vector>

#include "tiff_lzw.h"

namespace {

using Bytes = std::vector<unsigned char>;

// A TIFF file that exists only in memory.
struct MemFile {
    Bytes bytes;
    uint64_t pos = 0;
    bool capture = false;  // also keep what is written in `captured`
    Bytes captured;
};

tmsize_t memRead(thandle_t h, void *buf, tmsize_t size) {
    auto *f = static_cast<MemFile *>(h);
    if (size <= 0 || f->pos >= f->bytes.size()) return 0;
    const size_t n = std::min<size_t>(size_t(size), f->bytes.size() - size_t(f->pos));
    memcpy(buf, f->bytes.data() + f->pos, n);
    f->pos += n;
    return tmsize_t(n);
}
tmsize_t memWrite(thandle_t h, void *buf, tmsize_t size) {
    auto *f = static_cast<MemFile *>(h);
    if (size <= 0) return 0;
    const auto *p = static_cast<const unsigned char *>(buf);
    if (f->capture) f->captured.insert(f->captured.end(), p, p + size);
    if (f->bytes.size() < f->pos + uint64_t(size)) f->bytes.resize(size_t(f->pos) + size_t(size));
    memcpy(f->bytes.data() + f->pos, p, size_t(size));
    f->pos += uint64_t(size);
    return size;
}
toff_t memSeek(thandle_t h, toff_t off, int whence) {
    auto *f = static_cast<MemFile *>(h);
    f->pos = (whence == SEEK_CUR ? f->pos : whence == SEEK_END ? f->bytes.size() : 0) + off;
    return f->pos;
}
int memClose(thandle_t) { return 0; }
toff_t memSize(thandle_t h) { return static_cast<MemFile *>(h)->bytes.size(); }
int memMap(thandle_t, void **, toff_t *) { return 0; }
void memUnmap(thandle_t, void *, toff_t) {}

TIFF *openMem(MemFile &f, const char *mode) {
    f.pos = 0;
    return TIFFClientOpen("lzw test", mode, &f, memRead, memWrite, memSeek, memClose, memSize,
                          memMap, memUnmap);
}

// A one-strip grey picture of `rows` rows holding `data`, LZW-coded.
TIFF *openStrip(MemFile &f, size_t n, uint32_t rows) {
    TIFF *tif = openMem(f, "w");
    if (!tif) return nullptr;
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(n / rows));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, rows);
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rows);
    TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_LZW);
    return tif;
}

// What libtiff codes data to, fed a row at a time as TIFFWriteScanline is.
Bytes libtiffCodes(const Bytes &data, uint32_t rows) {
    MemFile f;
    TIFF *tif = openStrip(f, data.size(), rows);
    if (!tif) return {};
    const size_t width = data.size() / rows;
    f.capture = true;
    bool ok = true;
    for (uint32_t y = 0; ok && y < rows; ++y)
        ok = TIFFWriteScanline(tif, const_cast<unsigned char *>(data.data()) + y * width, y, 0) == 1;
    ok = ok && TIFFFlushData(tif);
    f.capture = false;
    TIFFCleanup(tif);
    return ok ? f.captured : Bytes{};
}

Bytes ourCodes(TiffLzw &lzw, const Bytes &data) {
    Bytes out(TiffLzw::maxBytes(data.size()));
    out.resize(lzw.code(data.data(), data.size(), out.data()));
    return out;
}

// What libtiff decodes a strip of our codes to.
Bytes libtiffDecodes(const Bytes &coded, size_t n) {
    MemFile f;
    TIFF *tif = openStrip(f, n, 1);
    if (!tif) return {};
    const bool written = TIFFWriteRawStrip(tif, 0, const_cast<unsigned char *>(coded.data()),
                                           tmsize_t(coded.size())) >= 0;
    TIFFClose(tif);
    if (!written) return {};
    tif = openMem(f, "r");
    if (!tif) return {};
    Bytes out(n);
    const tmsize_t got = TIFFReadEncodedStrip(tif, 0, out.data(), tmsize_t(n));
    TIFFClose(tif);
    if (got != tmsize_t(n)) return {};
    return out;
}

uint32_t nextRandom(uint32_t &s) {
    s ^= s << 13, s ^= s >> 17, s ^= s << 5;
    return s;
}

Bytes noise(size_t n, uint32_t seed) {
    Bytes b(n);
    for (auto &v : b) v = uint8_t(nextRandom(seed) >> 11);
    return b;
}

// A row of an 8-bit RGBA render: flat sky, a gradient and an antialiased edge.
Bytes render(size_t n, uint32_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) {
        const size_t x = i / 4, c = i % 4;
        if (x < n / 12)
            b[i] = uint8_t(c == 3 ? 255 : 30 * (c + 1));
        else if (x < n / 6)
            b[i] = uint8_t(c == 3 ? 255 : (x * (c + 1)) / 16);
        else if (x < n / 6 + 3)
            b[i] = uint8_t(nextRandom(seed));
        else
            b[i] = uint8_t(c == 0 ? (x / 8) * 8 : c == 1 ? 90 : c == 3 ? 0 : x / 300);
    }
    return b;
}

Bytes equal(size_t n, uint32_t) { return Bytes(n, 0x5a); }

Bytes ramp(size_t n, uint32_t) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i);
    return b;
}

// Noise over a few values: long matches and table resets both.
Bytes fewValues(size_t n, uint32_t seed) {
    Bytes b(n);
    for (auto &v : b) v = uint8_t(nextRandom(seed) % 3);
    return b;
}

// Halves of unlike data: the ratio falls at a checkpoint after a good start.
Bytes flatThenNoise(size_t n, uint32_t seed) {
    Bytes b = noise(n, seed);
    std::fill(b.begin(), b.begin() + long(n / 2), 7);
    return b;
}

// Stretches of 12000 bytes, a short pattern then random bits in turn: the
// ratio slips at checkpoints while the table is far from full.
Bytes patternThenBits(size_t n, uint32_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = (i / 12000) % 2 ? uint8_t(nextRandom(seed) % 2) : uint8_t((i / 7) & 1 ? 1 : 2);
    return b;
}

struct Case {
    const char *name;
    Bytes (*make)(size_t, uint32_t);
    size_t size;
    uint32_t rows = 1;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name << " " << c.size; }

class LzwStrip : public ::testing::TestWithParam<Case> {};

TEST_P(LzwStrip, CodesAsLibtiffAndDecodes) {
    const Case &c = GetParam();
    const Bytes data = c.make(c.size, 0x9e3779b9u + uint32_t(c.size));
    TiffLzw lzw;
    ASSERT_TRUE(lzw.ready());
    const Bytes reference = libtiffCodes(data, c.rows);
    ASSERT_FALSE(reference.empty());
    const Bytes ours = ourCodes(lzw, data);
    ASSERT_EQ(ours, reference);
    EXPECT_LE(ours.size(), TiffLzw::maxBytes(data.size()));
    EXPECT_EQ(libtiffDecodes(ours, data.size()), data);
    // The coder keeps no state from one strip to the next.
    EXPECT_EQ(ourCodes(lzw, data), reference);
}

// 10000 bytes apart libtiff weighs the ratio; near 4096 codes the table is
// full; 32767 pixels of 16-bit RGBA are the widest row.
const Case kCases[] = {
    {"one", noise, 1},
    {"two", equal, 2},
    {"three", ramp, 3},
    {"equal", equal, 5000},
    {"equal", equal, 100000},
    {"ramp", ramp, 70000},
    {"noise", noise, 255},
    {"noise", noise, 9999},
    {"noise", noise, 10000},
    {"noise", noise, 10001},
    {"noise", noise, 20001},
    {"noise", noise, 32767 * 4 * 2},
    {"render", render, 4096 * 4},
    {"render", render, 32767 * 4},
    {"render rows", render, 8192, 8},
    {"few values", fewValues, 9999},
    {"few values", fewValues, 10001},
    {"few values", fewValues, 200000},
    {"flat then noise", flatThenNoise, 60000},
    {"flat then noise rows", flatThenNoise, 60000, 6},
    {"pattern then bits", patternThenBits, 120000},
};

INSTANTIATE_TEST_SUITE_P(Table, LzwStrip, ::testing::ValuesIn(kCases));

// Every short length of noise puts the last code at every width step.
TEST(LzwStripSweep, EveryShortLengthCodesAsLibtiff) {
    TiffLzw lzw;
    ASSERT_TRUE(lzw.ready());
    for (size_t n = 1; n <= 1100; ++n) {
        const Bytes data = noise(n, 12345);
        ASSERT_EQ(ourCodes(lzw, data), libtiffCodes(data, 1)) << n << " bytes";
    }
}

// Seeded random strips: a random mix of runs and noise at random lengths.
TEST(LzwStripSweep, RandomStripsCodeAsLibtiff) {
    TiffLzw lzw;
    ASSERT_TRUE(lzw.ready());
    uint32_t s = 2024;
    for (int k = 0; k < 40; ++k) {
        const size_t n = 1 + nextRandom(s) % 60000;
        Bytes data(n);
        for (size_t i = 0; i < n;) {
            const size_t run = std::min<size_t>(n - i, 1 + nextRandom(s) % 300);
            const bool flat = nextRandom(s) & 1;
            const uint8_t v = uint8_t(nextRandom(s));
            for (size_t j = 0; j < run; ++j) data[i + j] = flat ? v : uint8_t(nextRandom(s) >> 7);
            i += run;
        }
        ASSERT_EQ(ourCodes(lzw, data), libtiffCodes(data, 1)) << "strip " << k << ", " << n << " bytes";
    }
}

// The worst case is an upper bound that real data comes near: input whose
// every byte pair is new grows by almost half.
TEST(LzwStripSweep, WorstCaseBoundsTheLeastCompressible) {
    TiffLzw lzw;
    ASSERT_TRUE(lzw.ready());
    Bytes pairs;  // every byte pair once: no string longer than one byte repeats
    for (int a = 0; a < 256; ++a)
        for (int b = 0; b < 256; ++b) pairs.push_back(uint8_t(a)), pairs.push_back(uint8_t(b));
    for (const Bytes &data : {pairs, noise(300000, 7)}) {
        const size_t coded = ourCodes(lzw, data).size();
        EXPECT_LE(coded, TiffLzw::maxBytes(data.size()));
        EXPECT_GT(coded * 10, TiffLzw::maxBytes(data.size()) * 9);
    }
    EXPECT_EQ(TiffLzw::maxBytes(SIZE_MAX / 2), SIZE_MAX);
}

}  // namespace
