// Reading BMP files of every kind, refusing the ones that cannot be trusted,
// and what a handle does around its rows.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "bmp_build.h"
#include "fb.h"
#include "testutil.h"

using bmptest::Bytes;
using bmptest::Dib;
using bmptest::Picture;
using bmptest::rows;
using fbtest::TempDir;

namespace {
std::string g_reports;
}  // namespace

// The host's report function: the module's messages land here.
extern "C" void rptError(const char *format, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    g_reports += text;
}

std::string bmptest::takeReports() {
    std::string r;
    r.swap(g_reports);
    return r;
}

namespace {

std::vector<uint32_t> ramp(int n) {
    std::vector<uint32_t> p;
    for (int i = 0; i < n; ++i) p.push_back(uint32_t(i) << 16 | uint32_t(255 - i) << 8 | uint32_t(i ^ 0x5A));
    return p;
}

uint32_t opaque(uint32_t rgb) { return rgb << 8 | 0xFF; }

Bytes le16s(std::initializer_list<int> v) {
    Bytes b;
    for (int x : v) {
        b.push_back(uint8_t(x));
        b.push_back(uint8_t(x >> 8));
    }
    return b;
}

Bytes le32s(std::initializer_list<uint32_t> v) {
    Bytes b;
    for (uint32_t x : v)
        for (int i = 0; i < 4; ++i) b.push_back(uint8_t(x >> (8 * i)));
    return b;
}

struct ReadCase {
    const char *name;
    Dib dib;
    Picture expected;  // top row first
};

std::vector<ReadCase> readCases() {
    const auto p256 = ramp(256);
    const uint32_t c0 = 0x102030, c1 = 0xA0B0C0, c2 = 0x0000FF, c3 = 0xFF0000;
    std::vector<ReadCase> cases;

    Dib d;
    d.bits = 8, d.width = 2, d.height = 2, d.palette = p256;
    d.pixels = rows({{7, 200}, {0, 255}});  // bottom row first
    cases.push_back({"pal8_all_colours", d,
                     {opaque(p256[0]), opaque(p256[255]), opaque(p256[7]), opaque(p256[200])}});

    // Five colours: the pixels follow a five-entry table; index 9 has no entry.
    d = {};
    d.bits = 8, d.width = 3, d.height = 1, d.colorsUsed = 5, d.palette = {c0, c1, c2, c3, 0x445566};
    d.pixels = rows({{4, 9, 1}});
    cases.push_back({"pal8_five_colours", d, {opaque(0x445566), 0x000000FF, opaque(c1)}});

    d = {};
    d.bits = 1, d.width = 10, d.height = 2, d.palette = {c0, c1};
    d.pixels = rows({{0x00, 0x40}, {0xA5, 0x80}});
    cases.push_back({"pal1", d,
                     {opaque(c1), opaque(c0), opaque(c1), opaque(c0), opaque(c0), opaque(c1),
                      opaque(c0), opaque(c1), opaque(c1), opaque(c0),  //
                      opaque(c0), opaque(c0), opaque(c0), opaque(c0), opaque(c0), opaque(c0),
                      opaque(c0), opaque(c0), opaque(c0), opaque(c1)}});

    d = {};
    d.bits = 4, d.width = 4, d.height = 1, d.colorsUsed = 4, d.palette = {c0, c1, c2, c3};
    d.pixels = rows({{0x31, 0x2F}});  // index 15 lies past the four-entry table
    cases.push_back({"pal4", d, {opaque(c3), opaque(c1), opaque(c2), 0x000000FF}});

    // Width 3: 9 bytes of pixels stored as 12.
    d = {};
    d.bits = 24, d.width = 3, d.height = 2;
    d.pixels = rows({{1, 2, 3, 4, 5, 6, 7, 8, 9}, {10, 20, 30, 40, 50, 60, 70, 80, 90}});
    cases.push_back({"rgb24_width3", d,
                     {0x1E140AFF, 0x3C3228FF, 0x5A5046FF, 0x030201FF, 0x060504FF, 0x090807FF}});

    d.height = -2;  // the same bytes, stored top row first
    cases.push_back({"rgb24_top_down", d,
                     {0x030201FF, 0x060504FF, 0x090807FF, 0x1E140AFF, 0x3C3228FF, 0x5A5046FF}});

    // The last row may end without its fill.
    d.height = 2;
    d.pixels.resize(d.pixels.size() - 3);
    cases.push_back({"rgb24_last_fill_missing", d,
                     {0x1E140AFF, 0x3C3228FF, 0x5A5046FF, 0x030201FF, 0x060504FF, 0x090807FF}});

    // 5-5-5: v widens to (v << 3) | (v >> 2); the top bit is not colour.
    d = {};
    d.bits = 16, d.width = 4, d.height = 1;
    d.pixels = rows({le16s({0x7FFF, 0x4210, 0x0421, 0x8000 | 0x7C00})});
    cases.push_back({"rgb16_555", d, {0xFFFFFFFF, 0x848484FF, 0x080808FF, 0xFF0000FF}});

    d = {};
    d.bits = 16, d.compression = 3, d.width = 4, d.height = 1, d.masks = {0xF800, 0x07E0, 0x001F};
    d.pixels = rows({le16s({0xFFFF, 0x07E0, 0x0020, 0x0801})});
    cases.push_back({"bitfields_565", d, {0xFFFFFFFF, 0x00FF00FF, 0x000400FF, 0x080008FF}});

    d = {};
    d.bits = 32, d.width = 2, d.height = 1;
    d.pixels = rows({{10, 20, 30, 40, 0xFF, 0x80, 0x00, 0x00}});
    cases.push_back({"bgra32_keeps_alpha", d, {0x1E140A28, 0x0080FF00}});

    // Bit fields carry no alpha; 10-bit fields keep their top 8 bits.
    d = {};
    d.bits = 32, d.compression = 3, d.width = 2, d.height = 1;
    d.masks = {0x3FF00000, 0x000FFC00, 0x000003FF};
    d.pixels = rows({le32s({0xC0000000 | 0x3FF00000, (0x155u << 20) | (0x0AAu << 10) | 0x004u})});
    cases.push_back({"bitfields32_wide", d, {0xFF0000FF, 0x552A01FF}});

    // Core header: 3-byte colours; with a data offset of 0 (or one outside
    // the file) the pixels sit at 14 + 12 + 768.
    d = {};
    d.header = 12, d.bits = 8, d.width = 2, d.height = 1, d.palette = p256, d.dataOffset = 0;
    d.pixels = rows({{3, 250}});
    cases.push_back({"core_pal8", d, {opaque(p256[3]), opaque(p256[250])}});
    d.dataOffset = 1 << 20;
    cases.push_back({"core_pal8_offset_past_end", d, {opaque(p256[3]), opaque(p256[250])}});

    // A shorter table ends where the data offset says the pixels begin;
    // indices past it read black.
    d = {};
    d.header = 12, d.bits = 8, d.width = 3, d.height = 1, d.palette = {c0, c1, c2, c3};
    d.pixels = rows({{3, 1, 9}});
    cases.push_back({"core_pal8_short_table", d, {opaque(c3), opaque(c1), 0x000000FF}});

    // An offset past the end of the table: the gap is not pixels.
    d.dataOffset = 14 + 12 + 4 * 3 + 4;
    d.pixels = rows({{0xEE, 0xEE, 0xEE, 0xEE}, {2, 0, 1}});
    cases.push_back({"core_pal8_gap_before_pixels", d, {opaque(c2), opaque(c0), opaque(c1)}});

    d = {};
    d.header = 12, d.bits = 24, d.width = 1, d.height = 2;
    d.pixels = rows({{1, 2, 3}, {4, 5, 6}});
    cases.push_back({"core_rgb24", d, {0x060504FF, 0x030201FF}});

    d = {};
    d.header = 108, d.bits = 8, d.width = 2, d.height = 1, d.colorsUsed = 4, d.palette = {c0, c1, c2, c3};
    d.pixels = rows({{2, 1}});
    cases.push_back({"v4_pal8", d, {opaque(c2), opaque(c1)}});

    d = {};
    d.header = 108, d.bits = 16, d.compression = 3, d.width = 2, d.height = 1;
    d.masks = {0xF800, 0x07E0, 0x001F};
    d.pixels = rows({le16s({0xF800, 0x001F})});
    cases.push_back({"v4_bitfields_565", d, {0xFF0000FF, 0x0000FFFF}});

    // Version 5: the first 40 bytes as ever; a profile said to lie far past
    // the end of the file is never looked at.
    d = {};
    d.header = 124, d.bits = 8, d.width = 2, d.height = 1, d.colorsUsed = 4, d.palette = {c0, c1, c2, c3};
    d.profileOffset = 0xFFFFFF00, d.profileSize = 0x7FFFFFFF;
    d.pixels = rows({{3, 0}});
    cases.push_back({"v5_pal8_profile_past_end", d, {opaque(c3), opaque(c0)}});

    // Alpha masks deliver their alpha, 0 included; without one, 255.
    d = {};
    d.header = 124, d.bits = 32, d.compression = 3, d.width = 3, d.height = 1;
    d.masks = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};
    d.pixels = rows({le32s({0x80102030, 0x00405060, 0xFFA0B0C0})});
    cases.push_back({"v5_bitfields32_alpha", d, {0x10203080, 0x40506000, 0xA0B0C0FF}});

    d.masks[3] = 0;
    cases.push_back({"v5_bitfields32_no_alpha_mask", d, {0x102030FF, 0x405060FF, 0xA0B0C0FF}});

    d.header = 108, d.masks = {0x0000FF00, 0x00FF0000, 0xFF000000, 0x000000FF};  // BGRA order
    d.pixels = rows({le32s({0x30201080, 0x60504000, 0xC0B0A0FF})});
    cases.push_back({"v4_bitfields32_alpha_low_byte", d, {0x10203080, 0x40506000, 0xA0B0C0FF}});

    // A 56-byte header holds all four masks; 4-bit fields widen v to v * 17.
    d = {};
    d.header = 56, d.bits = 16, d.compression = 3, d.width = 2, d.height = 1;
    d.masks = {0x0F00, 0x00F0, 0x000F, 0xF000};
    d.pixels = rows({le16s({0xF123, 0x0ABC})});
    cases.push_back({"v3_argb4444", d, {0x112233FF, 0xAABBCC00}});

    // A 52-byte header holds three masks and no alpha.
    d = {};
    d.header = 52, d.bits = 16, d.compression = 3, d.width = 2, d.height = 1;
    d.masks = {0xF800, 0x07E0, 0x001F};
    d.pixels = rows({le16s({0xF800, 0x07E0})});
    cases.push_back({"v2_bitfields565", d, {0xFF0000FF, 0x00FF00FF}});

    // Compression 6: four masks, after a 40-byte header ...
    d = {};
    d.bits = 32, d.compression = 6, d.width = 2, d.height = 1;
    d.masks = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};
    d.pixels = rows({le32s({0x7F112233, 0x00445566})});
    cases.push_back({"alphabitfields32", d, {0x1122337F, 0x44556600}});

    // ... and the one a 52-byte header has no room for after it: 1-5-5-5.
    d = {};
    d.header = 52, d.bits = 16, d.compression = 6, d.width = 2, d.height = 1;
    d.masks = {0x7C00, 0x03E0, 0x001F, 0x8000};
    d.pixels = rows({le16s({0x8000 | 0x7C00, 0x001F})});
    cases.push_back({"v2_alphabitfields1555", d, {0xFF0000FF, 0x0000FF00}});

    // An alpha mask outside a 16-bit pixel cannot make the picture clear.
    d = {};
    d.header = 124, d.bits = 16, d.compression = 3, d.width = 1, d.height = 1;
    d.masks = {0xF800, 0x07E0, 0x001F, 0xFF000000};
    d.pixels = rows({le16s({0x001F})});
    cases.push_back({"v5_bitfields16_alpha_outside", d, {0x0000FFFF}});

    // 32-bit files whose fourth byte is 0 everywhere are plain RGB.
    d = {};
    d.bits = 32, d.width = 2, d.height = 2;
    d.pixels = rows({{10, 20, 30, 0, 40, 50, 60, 0}, {1, 2, 3, 0, 4, 5, 6, 0}});
    cases.push_back({"bgra32_fourth_byte_all_0", d, {0x030201FF, 0x060504FF, 0x1E140AFF, 0x3C3228FF}});

    d.header = 124, d.height = -2;
    cases.push_back({"v5_bgra32_top_down_all_0", d, {0x1E140AFF, 0x3C3228FF, 0x030201FF, 0x060504FF}});

    // One nonzero fourth byte anywhere keeps all of them as alpha.
    d.header = 40, d.height = 2;
    d.pixels[15] = 1;
    cases.push_back({"bgra32_one_alpha", d, {0x03020100, 0x06050401, 0x1E140A00, 0x3C322800}});

    // RLE8: a run, a literal of 3 (padded), end of line, a delta over one
    // row and two pixels, a run too long for the row, end of bitmap.
    // What the stream never sets is black.
    const uint32_t k = 0x000000FF;
    d = {};
    d.bits = 8, d.compression = 1, d.width = 4, d.height = 3, d.palette = p256;
    d.pixels = {2, 5, 0, 3, 7, 8, 9, 0, 0, 0, 0, 2, 2, 1, 9, 6, 0, 1};
    cases.push_back({"rle8_delta", d,
                     {k, k, opaque(p256[6]), opaque(p256[6]),  //
                      k, k, k, k,                             //
                      opaque(p256[5]), opaque(p256[5]), opaque(p256[7]), opaque(p256[8])}});

    // Top row stored first; the delta now moves down the picture.
    d.height = -3;
    cases.push_back({"rle8_top_down", d,
                     {opaque(p256[5]), opaque(p256[5]), opaque(p256[7]), opaque(p256[8]),  //
                      k, k, k, k,                                                       //
                      k, k, opaque(p256[6]), opaque(p256[6])}});
    d.height = 3;

    // The stream may end without its end mark once every row is done.
    d.pixels = {4, 1, 0, 0, 4, 2, 0, 0, 4, 3, 0, 0};
    cases.push_back({"rle8_rows_complete",
                     d,
                     {opaque(p256[3]), opaque(p256[3]), opaque(p256[3]), opaque(p256[3]),
                      opaque(p256[2]), opaque(p256[2]), opaque(p256[2]), opaque(p256[2]),
                      opaque(p256[1]), opaque(p256[1]), opaque(p256[1]), opaque(p256[1])}});

    // RLE4: a run of alternating nibbles, end of line, a delta, a literal
    // of 3 (2 bytes).
    d = {};
    d.bits = 4, d.compression = 2, d.width = 5, d.height = 2, d.colorsUsed = 4;
    d.palette = {c0, c1, c2, c3};
    d.pixels = {3, 0x12, 0, 0, 0, 2, 1, 0, 0, 3, 0x30, 0x10, 0, 1};
    cases.push_back({"rle4_delta", d,
                     {k, opaque(c3), opaque(c0), opaque(c1), k,  //
                      opaque(c1), opaque(c2), opaque(c1), k, k}});
    return cases;
}

class ReadKinds : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadKinds, BothModesGiveThePicture) {
    const ReadCase &c = GetParam();
    TempDir dir;
    std::string path = dir.file("t.bmp");
    fbtest::writeFile(path, bmptest::bmpBytes(c.dib));
    int fds = fbtest::openDescriptors();
    for (int mode : {FB_READ_SCANLINE, FB_READ_IMAGE}) {
        SCOPED_TRACE(mode);
        Picture got;
        ASSERT_TRUE(bmptest::readPicture(path, mode, got)) << bmptest::takeReports();
        ASSERT_EQ(got.size(), c.expected.size());
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(got[i], c.expected[i]) << "pixel " << i << std::hex << " got " << got[i]
                                             << " want " << c.expected[i];
    }
    EXPECT_EQ(bmptest::takeReports(), "");
    EXPECT_EQ(fbtest::openDescriptors(), fds);
}

INSTANTIATE_TEST_SUITE_P(Bmp, ReadKinds, ::testing::ValuesIn(readCases()),
                         [](const auto &info) { return std::string(info.param.name); });

// Files the reader must refuse at open, with the box text and nothing left open.
struct BadCase {
    const char *name;
    Dib dib;
    size_t cut;  // bytes dropped from the end
};

std::vector<BadCase> badCases() {
    Dib ok;
    ok.bits = 24, ok.width = 3, ok.height = 2, ok.pixels = Bytes(24, 1);
    Dib rle;
    rle.bits = 8, rle.compression = 1, rle.width = 4, rle.height = 2;
    rle.colorsUsed = 2, rle.palette = ramp(2);
    std::vector<BadCase> cases;
    auto add = [&](const char *name, Dib d, size_t cut = 0) { cases.push_back({name, d, cut}); };
    Dib d = ok;
    d.header = 64, add("os2_v2_header", d);
    d.header = 16, add("os2_short_header", d);
    d = ok, d.width = 0, add("width_0", d);
    d = ok, d.width = 32768, add("width_32768", d);
    d = ok, d.height = 0, add("height_0", d);
    d = ok, d.height = -32768, add("height_minus_32768", d);
    d = ok, d.header = 12, d.width = 40000, add("core_width_40000", d);
    d = ok, d.bits = 2, add("bits_2", d);
    d = ok, d.bits = 0, add("bits_0", d);
    d = ok, d.compression = 4, add("jpeg_compression", d);
    d = ok, d.compression = 3, d.masks = {0xFF0000, 0xFF00, 0xFF}, add("bitfields_24", d);
    d = ok, d.bits = 4, d.compression = 1, add("rle8_with_4_bits", d);
    d = ok, d.bits = 8, d.palette = ramp(4), d.colorsUsed = 1000, add("table_past_end", d);
    d = ok, d.dataOffset = 1 << 20, add("data_offset_past_end", d);
    d = ok, add("pixels_cut_in_last_row", d, 4);
    d = ok, add("header_cut", d, 24 + 30);
    d = rle, d.pixels = {4, 1, 0, 0, 2, 1}, add("rle_stream_stops", d);
    d = rle, d.pixels = {0, 5, 1, 1, 1}, add("rle_literal_past_end", d);
    d = rle, d.pixels = {0, 2, 1}, add("rle_delta_past_end", d);
    d = ok, d.header = 124, d.compression = 4, add("v5_jpeg", d);
    d = ok, d.header = 124, d.compression = 5, add("v5_png", d);
    d = ok, d.header = 124, add("v5_header_cut", d, 24 + 70);
    d = ok, d.compression = 6, d.masks = {0xFF0000, 0xFF00, 0xFF, 0}, add("alphabitfields_24", d);
    d = ok, d.bits = 32, d.compression = 6, d.masks = {0xFF0000, 0xFF00, 0xFF, 0xFF000000};
    d.pixels = Bytes(4, 0), d.width = 1, d.height = 1, add("alphabitfields_masks_cut", d, 4 + 6);
    return cases;
}

class Refused : public ::testing::TestWithParam<BadCase> {};

TEST_P(Refused, AtOpenWithTheBox) {
    const BadCase &c = GetParam();
    TempDir dir;
    std::string path = dir.file("bad.bmp");
    Bytes b = bmptest::bmpBytes(c.dib);
    b.resize(b.size() - c.cut);
    fbtest::writeFile(path, b);
    int fds = fbtest::openDescriptors();
    bmptest::takeReports();
    // The error text says what the header holds, as far as the file has it.
    const std::string found = "(" + std::to_string(c.dib.header) + "-byte info header";
    const bool whole = b.size() >= 14 + size_t(c.dib.header) && c.dib.header != 64 && c.dib.header != 16;
    const std::string fields = ", " + std::to_string(c.dib.bits) + " bits per pixel, compression " +
                               std::to_string(c.dib.compression) + ").";
    for (int mode : {FB_READ_SCANLINE, FB_READ_IMAGE}) {
        FBerror("");
        EXPECT_EQ(FBopen(path.c_str(), mode), nullptr);
        EXPECT_EQ(bmptest::takeReports(), "Error: Unknown DIB file format.\n");
        const std::string text = FBgetError();
        EXPECT_EQ(text.rfind("FBopen: (" + path + ") Unknown DIB file format: ", 0), 0u) << text;
        EXPECT_NE(text.find(whole ? found + fields : found), std::string::npos) << text;
    }
    EXPECT_EQ(fbtest::openDescriptors(), fds);
}

INSTANTIATE_TEST_SUITE_P(Bmp, Refused, ::testing::ValuesIn(badCases()),
                         [](const auto &info) { return std::string(info.param.name); });

Bytes small24() {
    Dib d;
    d.width = 2, d.height = 2;
    d.pixels = rows({{1, 2, 3, 4, 5, 6}, {7, 8, 9, 10, 11, 12}});
    return bmptest::bmpBytes(d);
}

TEST(BmpHandle, ReportsItsShapeAndStopsAfterTheLastRow) {
    TempDir dir;
    std::string path = dir.file("s.bmp");
    fbtest::writeFile(path, small24());
    FB *fb = FBopen(path.c_str(), FB_READ_SCANLINE);
    ASSERT_NE(fb, nullptr);
    EXPECT_EQ(fb->width, 2);
    EXPECT_EQ(fb->height, 2);
    EXPECT_EQ(fb->channels, 4);
    EXPECT_EQ(fb->type, FB_TYPE_BMP32);
    EXPECT_EQ(FBget_BitsPerChannel(fb), 0);
    uint8_t row[8];
    EXPECT_EQ(FBread(fb, row), 2);
    EXPECT_EQ(bmptest::wordAt(row), 0x090807FFu);  // the top row first
    EXPECT_EQ(FBread(fb, row), 2);
    for (int extra = 0; extra < 2; ++extra) {
        memset(row, 0xAB, sizeof row);
        EXPECT_EQ(FBread(fb, row), 2);
        for (uint8_t v : row) EXPECT_EQ(v, 0xAB);
    }
    EXPECT_EQ(FBclose(fb), 1);
}

TEST(BmpHandle, WholeReadWithoutBufferGivesEverythingBack) {
    TempDir dir;
    std::string path = dir.file("s.bmp");
    fbtest::writeFile(path, small24());
    int fds = fbtest::openDescriptors();
    FB *fb = FBopen(path.c_str(), FB_READ_IMAGE);
    ASSERT_NE(fb, nullptr);
    bmptest::takeReports();
    EXPECT_EQ(FBread(fb, nullptr), 0);
    EXPECT_EQ(bmptest::takeReports(), "Error: No buffer for bitmap file reading\n");
    EXPECT_EQ(fbtest::openDescriptors(), fds);  // the file is already released
    uint8_t buf[16];
    EXPECT_EQ(FBread(fb, buf), 0);
    EXPECT_EQ(FBclose(fb), 1);
}

// A few bytes may describe a huge picture: rows are decoded when asked for.
TEST(BmpHandle, TinyRunLengthFileOfAHugePicture) {
    TempDir dir;
    std::string path = dir.file("huge.bmp");
    Dib d;
    d.bits = 8, d.compression = 1, d.width = 32767, d.height = 32767, d.colorsUsed = 2;
    d.palette = {0x112233, 0x445566};
    d.pixels = {0, 2, 0, 255, 0, 2, 0, 255, 3, 1, 0, 1};  // 510 rows up, a run of 3, end
    fbtest::writeFile(path, bmptest::bmpBytes(d));
    FB *fb = FBopen(path.c_str(), FB_READ_SCANLINE);
    ASSERT_NE(fb, nullptr) << bmptest::takeReports();
    EXPECT_EQ(fb->width, 32767);
    EXPECT_EQ(fb->height, 32767);
    std::vector<uint8_t> row(32767 * 4, 0xAB);
    ASSERT_EQ(FBread(fb, row.data()), 32767);
    EXPECT_EQ(bmptest::wordAt(&row[0]), 0x000000FFu);
    EXPECT_EQ(bmptest::wordAt(&row[4 * 32766]), 0x000000FFu);
    EXPECT_EQ(FBclose(fb), 1);
}

// The module maps the file by name: standard input and a caller's descriptor
// have none, and must not be confused with a file of that name.
TEST(BmpHandle, StreamsAndDescriptorsAreRefused) {
    TempDir dir;
    std::string path = dir.file("s.bmp");
    fbtest::writeFile(path, small24());
    fbtest::writeFile(dir.file("filedescriptor"), small24());
    char here[4096];
    ASSERT_NE(getcwd(here, sizeof here), nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    {
        fbtest::StdinFrom in(path);
        EXPECT_EQ(FBopen(nullptr, FB_READ_SCANLINE), nullptr);
        EXPECT_STREQ(FBgetError(), "FBopen: (stdin) Can't read BMP format from a pipe.");
    }
    int fd = open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(FBopenfd(fd, FB_READ_IMAGE), nullptr);
    EXPECT_STREQ(FBgetError(), "FBopen: (filedescriptor) Can't read BMP format from a descriptor.");
    EXPECT_GE(fcntl(fd, F_GETFD), 0) << "the caller's descriptor was closed";
    close(fd);
    ASSERT_EQ(chdir(here), 0);
}

}  // namespace

namespace {

// 32-bit files taller than one read block: whether the fourth byte is alpha
// is decided over the whole file, before the first row is delivered.
struct AlphaScanCase {
    const char *name;
    bool topDown;
    int alphaRow;  // stored row holding the one nonzero fourth byte; -1 none
};

void PrintTo(const AlphaScanCase &c, std::ostream *os) { *os << c.name; }

class AlphaScan : public ::testing::TestWithParam<AlphaScanCase> {};

TEST_P(AlphaScan, DecidedOverTheWholeFile) {
    const AlphaScanCase &c = GetParam();
    const int W = 512, H = 400;  // 800 KiB of rows
    Dib d;
    d.bits = 32, d.width = W, d.height = c.topDown ? -H : H;
    d.pixels.resize(size_t(W) * H * 4);
    for (size_t i = 0; i < d.pixels.size(); i += 4) {
        d.pixels[i] = uint8_t(i >> 2), d.pixels[i + 1] = uint8_t(i >> 10), d.pixels[i + 2] = uint8_t(i >> 18);
        d.pixels[i + 3] = 0;
    }
    const size_t alphaAt = c.alphaRow < 0 ? 0 : (size_t(c.alphaRow) * W + 7) * 4 + 3;
    if (c.alphaRow >= 0) d.pixels[alphaAt] = 0x42;
    TempDir dir;
    std::string path = dir.file("a.bmp");
    fbtest::writeFile(path, bmptest::bmpBytes(d));
    for (int mode : {FB_READ_SCANLINE, FB_READ_IMAGE}) {
        SCOPED_TRACE(mode);
        Picture got;
        ASSERT_TRUE(bmptest::readPicture(path, mode, got)) << bmptest::takeReports();
        ASSERT_EQ(got.size(), size_t(W) * H);
        size_t wrong = 0;
        for (size_t y = 0; y < size_t(H); ++y) {
            const size_t stored = c.topDown ? y : H - 1 - y;
            for (size_t x = 0; x < size_t(W); ++x) {
                const uint8_t *p = &d.pixels[(stored * W + x) * 4];
                const uint32_t alpha = c.alphaRow < 0 ? 255 : p[3];
                const uint32_t want = uint32_t(p[2]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[0]) << 8 | alpha;
                wrong += got[y * W + x] != want;
            }
        }
        EXPECT_EQ(wrong, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Bmp, AlphaScan,
                         ::testing::Values(AlphaScanCase{"all_zero", false, -1},
                                           AlphaScanCase{"all_zero_top_down", true, -1},
                                           AlphaScanCase{"alpha_in_bottom_row", false, 0},
                                           AlphaScanCase{"alpha_in_top_row", false, 399},
                                           AlphaScanCase{"top_down_alpha_in_bottom_row", true, 399}),
                         [](const auto &info) { return std::string(info.param.name); });

// A file cut short while a handle reads it: the reading ends with a message
// (a mapped file would kill the process instead), or, for run-length files,
// which are read at open, goes on.
struct CutCase {
    const char *name;
    Dib dib;
    int mode;
    int rowsBefore;  // scanlines read before the cut
    long keep;       // bytes left; negative: half the file
    bool readsOn;
};

// Answers 0 when the handle behaved as `c` says; any other value names the step that did not.
int readWhileCut(const std::string &path, const CutCase &c) {
    FB *fb = FBopen(path.c_str(), c.mode);
    if (!fb) return 10;
    const int w = fb->width, h = fb->height;
    std::vector<uint8_t> buf(size_t(w) * size_t(h) * 4);
    int y = 0;
    for (; c.mode == FB_READ_SCANLINE && y < c.rowsBefore; ++y)
        if (FBread(fb, &buf[size_t(y) * w * 4]) != w) return 11;
    const off_t size = off_t(fbtest::readFile(path).size());
    if (truncate(path.c_str(), c.keep < 0 ? size / 2 : off_t(c.keep)) != 0) return 12;
    FBerror("");
    bool complete;
    if (c.mode == FB_READ_IMAGE) {
        complete = FBread(fb, buf.data()) == w * h;
    } else {
        while (y < h && FBread(fb, &buf[size_t(y) * w * 4]) == w) ++y;
        complete = y == h;
    }
    if (complete != c.readsOn) return 13;
    if (!c.readsOn) {
        if (FBread(fb, buf.data()) != 0) return 14;  // the reading stays ended
        if (strstr(FBgetError(), "FB: End of file on: \"") != FBgetError()) return 15;
    }
    if (FBclose(fb) != 1) return 16;
    return 0;
}

std::vector<CutCase> cutCases() {
    Dib rgb;
    rgb.bits = 24, rgb.width = 300, rgb.height = 1000;  // 900 KB: several read blocks
    rgb.pixels = Bytes(900 * 1000, 0x5A);
    Dib bgrx = rgb;
    bgrx.bits = 32, bgrx.pixels = Bytes(1200 * 1000, 0);  // fourth bytes 0: the whole file is scanned
    Dib rle;
    rle.bits = 8, rle.compression = 1, rle.width = 300, rle.height = 1000, rle.colorsUsed = 2;
    rle.palette = {0x112233, 0x445566};
    for (int i = 0; i < 1000; ++i) rle.pixels.insert(rle.pixels.end(), {255, 1, 45, 0, 0, 0});
    return {
        {"rgb24_whole_cut_to_its_header", rgb, FB_READ_IMAGE, 0, 100, false},
        {"rgb24_whole_cut_in_half", rgb, FB_READ_IMAGE, 0, -1, false},
        {"rgb24_scanline_cut_in_half", rgb, FB_READ_SCANLINE, 5, -1, false},
        {"rgb24_scanline_cut_to_its_header", rgb, FB_READ_SCANLINE, 0, 54, false},
        {"bgrx32_scanline_cut_before_the_scan", bgrx, FB_READ_SCANLINE, 0, -1, false},
        {"bgrx32_whole_cut_in_half", bgrx, FB_READ_IMAGE, 0, -1, false},
        {"rle8_scanline_reads_on", rle, FB_READ_SCANLINE, 3, 60, true},
        {"rle8_whole_reads_on", rle, FB_READ_IMAGE, 0, 60, true},
    };
}

void PrintTo(const CutCase &c, std::ostream *os) { *os << c.name; }

class CutWhileOpen : public ::testing::TestWithParam<CutCase> {};

TEST_P(CutWhileOpen, EndsTheReadingWithAMessage) {
    const CutCase &c = GetParam();
    TempDir dir;
    std::string path = dir.file("cut.bmp");
    fbtest::writeFile(path, bmptest::bmpBytes(c.dib));
    // In a child: a fault must fail this test, not end the suite.
    EXPECT_EXIT(_exit(readWhileCut(path, c)), ::testing::ExitedWithCode(0), "");
}

INSTANTIATE_TEST_SUITE_P(Bmp, CutWhileOpen, ::testing::ValuesIn(cutCases()),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
