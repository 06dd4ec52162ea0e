// FBgetImageInfo and FBread16_set over small files of every read format and
// channel layout, plain and through compress(1).
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tiffio.h>
#include <vector>

#include "../bmp/bmp_build.h"
#include "../rla/rla_files.h"
#include "fb.h"
#include "pix32enc.h"
#include "sgiutil.h"
#include "testutil.h"

namespace {

using fbtest::Bytes;
using fbtest::TempDir;

// A TIFF of 2 x 2 pixels; `extras` are the ExtraSamples kinds (none: no tag).
void tiffFile(const std::string &path, uint16_t spp, uint16_t bits, uint16_t photometric,
              std::vector<uint16_t> extras = {}, uint16_t orientation = 0) {
    TIFF *t = TIFFOpen(path.c_str(), "w");
    // A fatal check in a helper ends only the helper. The calling test goes on and fails at its
    // own open.
    ASSERT_NE(t, nullptr);
    // The value travels through C varargs, so it is passed as unsigned to match the 32-bit type
    // libtiff reads back for the dimensions.
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 2u);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, 2u);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, spp);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, photometric);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // Zero means that no tag is written. The cases that leave it so expect the reader to report
    // orientation 1.
    if (orientation) TIFFSetField(t, TIFFTAG_ORIENTATION, orientation);
    if (!extras.empty()) TIFFSetField(t, TIFFTAG_EXTRASAMPLES, uint16_t(extras.size()), extras.data());
    std::vector<uint16_t> map;
    if (photometric == PHOTOMETRIC_PALETTE) {
        // A colour map has 2^bits entries for each of three colours: 48 values in all for 4 bits,
        // 196608 for 16 bits.
        map.assign(3u << bits, 0);
        // The products are cut to 16 bits, so they wrap from entry 66 on: 66 * 997 = 65802 becomes
        // 266.
        for (size_t i = 0; i < map.size(); ++i) map[i] = uint16_t(i * 997);
        const size_t n = map.size() / 3;
        // libtiff takes red, green and blue as three separate arrays, so the one vector is handed
        // over as three thirds.
        TIFFSetField(t, TIFFTAG_COLORMAP, map.data(), map.data() + n, map.data() + 2 * n);
    }
    // Rounded up to whole bytes: two 4-bit palette pixels give (8 + 7) / 8 = 1, and two pixels of
    // five 8-bit samples give (80 + 7) / 8 = 10.
    const size_t rowBytes = (size_t(2) * spp * bits + 7) / 8;
    for (uint32_t y = 0; y < 2; ++y) {
        Bytes row(rowBytes);
        // Gives the bytes of a row different values and shifts the second row by 3, so byte 2 of
        // row 1 is 32 + 3 + 1 = 36.
        for (size_t i = 0; i < row.size(); ++i) row[i] = uint8_t(16 * i + 3 * y + 1);
        ASSERT_EQ(TIFFWriteScanline(t, row.data(), y, 0), 1);
    }
    TIFFClose(t);
}

// libtiff's own coders for the colour spaces it converts to 8-bit RGBA.
void logFile(const std::string &path, uint16_t photometric, uint16_t spp) {
    TIFF *t = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(t, nullptr);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, 2u);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, 2u);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, spp);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 16);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, photometric);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_SGILOG);
    // This pseudo-tag belongs to the SGILOG codec and is known only once the compression has been
    // set, so the two calls cannot be swapped. It makes the codec take 16-bit samples from the
    // rows below.
    TIFFSetField(t, TIFFTAG_SGILOGDATAFMT, SGILOGDATAFMT_16BIT);
    for (uint32_t y = 0; y < 2; ++y) {
        // One value fills a whole row, 1000 in the first and 1500 in the second. A row holds 2 *
        // spp samples: six for LogLuv, two for LogL.
        std::vector<int16_t> row(size_t(2) * spp, int16_t(1000 + 500 * y));
        ASSERT_EQ(TIFFWriteScanline(t, row.data(), y, 0), 1);
    }
    TIFFClose(t);
}

void bytesFile(const std::string &path, const Bytes &b) { fbtest::writeFile(path, b); }

Bytes sgi(int channels, int bpc, uint32_t colormap = 0) {
    fbtest::SgiHeader h;
    h.columns = 2;
    h.rows = 2;
    h.channels = channels;
    h.bpc = bpc;
    h.colormap = colormap;
    // The samples are indexed by channel, then row, then column, and all are 7. Only the layout
    // matters to these tests, not the picture.
    std::vector<std::vector<std::vector<uint16_t>>> s(
        size_t(channels), std::vector<std::vector<uint16_t>>(2, std::vector<uint16_t>(2, 7)));
    return fbtest::sgiFile(h, s);
}

Bytes bmp(int bits, std::vector<uint32_t> masks = {}, int header = 40, uint32_t compression = 0,
          uint8_t fourth = 0) {
    bmptest::Dib d;
    d.header = header;
    d.width = 2;
    d.height = 2;
    d.bits = bits;
    d.compression = compression;
    d.masks = std::move(masks);
    // Two palette entries are enough even at 8 bits, since the pixel bytes stay zero and so point
    // at entry 0.
    if (bits <= 8) {
        d.palette = {0x102030, 0x405060};
        d.colorsUsed = 2;
    }
    // BMP rows are padded to a multiple of four bytes. Two pixels take (2 + 31) / 32 * 4 = 4 bytes
    // at 1 bit and (48 + 31) / 32 * 4 = 8 at 24 bits.
    const size_t row = (size_t(2) * size_t(bits) + 31) / 32 * 4;
    d.pixels.assign(row * 2, 0);
    // Sets the last byte of each 32-bit pixel. It decides between two cases of the table: 128
    // makes the picture RGBA, while zero throughout is expected to read as RGB without alpha.
    if (bits == 32)
        for (size_t i = 3; i < d.pixels.size(); i += 4) d.pixels[i] = fourth;
    return bmptest::bmpBytes(d);
}

Bytes rla(int matte) {
    // The bounds 0 to 1 include both ends, which makes two columns and two rows. Hence the planes
    // of two bytes and the two records below.
    rlatest::Layout l{{0, 1, 0, 1}, {0, 1, 0, 1}, matte, 8};
    const Bytes plane = {9, 9};
    std::vector<Bytes> channels(size_t(3 + matte), rlatest::literal(plane));
    return rlatest::file(l, {rlatest::record(channels), rlatest::record(channels)});
}

Bytes pix(int bits) {
    Bytes b = fbtest::pixHeader(2, 2, bits);
    // A packet is a run length followed by one pixel, one byte for a matte and three for colour. A
    // run of 2 covers a whole row, so one packet a row is enough.
    const Bytes packet = bits == 8 ? Bytes{2, 50} : Bytes{2, 1, 2, 3};
    for (int y = 0; y < 2; ++y) b.insert(b.end(), packet.begin(), packet.end());
    return b;
}

Bytes pix32() {
    // Sixteen bytes are the 2 x 2 pixels at four bytes each.
    const Bytes rgba(16, 77);
    Bytes b = fbtest::pixHeader(2, 2, 32);
    const Bytes body = fbtest::pix32Encode(rgba.data(), 2, 2);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// What FBgetImageInfo must answer for one file. An alphaSample of -1 means no alpha; fileBits is
// for a sample and pixelBits for a whole stored pixel, unused samples included, so five 16-bit
// channels give 80. wideBits is the depth reads can be switched to. The two defaulted fields suit
// upright pictures without a colour map.
struct Expect {
    int cells, samples, alphaSample, alpha, fileBits, pixelBits, wideBits;
    int orientation = 1, colormapped = 0;
};

struct Case {
    const char *name;
    std::function<void(const std::string &)> make;
    Expect want;
};

constexpr int kMatte = FB_CELLS_MATTE, kRgb = FB_CELLS_RGB, kRgba = FB_CELLS_RGBA;
constexpr int kNone = FB_ALPHA_NONE, kSaid = FB_ALPHA_UNSPECIFIED;

// The table is built at the first call and shared by the test range, the test names and the test
// body. A test carries only its index, so all three must see the same order.
const std::vector<Case> &cases() {
    static const std::vector<Case> table = {
        {"pix_matte", [](auto &p) { bytesFile(p, pix(8)); }, {kMatte, 1, -1, kNone, 8, 8, 8}},
        {"pix_rgb", [](auto &p) { bytesFile(p, pix(24)); }, {kRgb, 3, -1, kNone, 8, 24, 8}},
        {"pix32", [](auto &p) { bytesFile(p, pix32()); }, {kRgba, 4, 3, kSaid, 8, 32, 8}},
        {"rla_rgb", [](auto &p) { bytesFile(p, rla(0)); }, {kRgb, 3, -1, kNone, 8, 24, 8}},
        {"rla_matte", [](auto &p) { bytesFile(p, rla(1)); }, {kRgba, 4, 3, kSaid, 8, 32, 8}},
        {"sgi_1", [](auto &p) { bytesFile(p, sgi(1, 1)); }, {kMatte, 1, -1, kNone, 8, 8, 8}},
        {"sgi_2", [](auto &p) { bytesFile(p, sgi(2, 1)); },
         {FB_CELLS_GREY_LOW, 2, 1, kSaid, 8, 16, 8}},
        {"sgi_3", [](auto &p) { bytesFile(p, sgi(3, 1)); }, {kRgb, 3, -1, kNone, 8, 24, 8}},
        {"sgi_4", [](auto &p) { bytesFile(p, sgi(4, 1)); }, {kRgba, 4, 3, kSaid, 8, 32, 8}},
        {"sgi_5_wide", [](auto &p) { bytesFile(p, sgi(5, 2)); }, {kRgba, 5, 3, kSaid, 16, 80, 16}},
        {"sgi_1_wide", [](auto &p) { bytesFile(p, sgi(1, 2)); }, {kMatte, 1, -1, kNone, 16, 16, 16}},
        {"sgi_colormap_wide", [](auto &p) { bytesFile(p, sgi(1, 2, 1)); },
         {kRgb, 1, -1, kNone, 16, 16, 8, 1, 1}},
        {"tiff_grey", [](auto &p) { tiffFile(p, 1, 8, PHOTOMETRIC_MINISBLACK); },
         {kMatte, 1, -1, kNone, 8, 8, 8}},
        {"tiff_grey_alpha", [](auto &p) {
             tiffFile(p, 2, 8, PHOTOMETRIC_MINISBLACK, {EXTRASAMPLE_ASSOCALPHA});
         },
         {FB_CELLS_GREY_ALPHA, 2, 1, FB_ALPHA_ASSOCIATED, 8, 16, 8}},
        {"tiff_rgb16", [](auto &p) { tiffFile(p, 3, 16, PHOTOMETRIC_RGB, {}, 6); },
         {kRgb, 3, -1, kNone, 16, 48, 16, 6}},
        {"tiff_rgba_assoc", [](auto &p) {
             tiffFile(p, 4, 8, PHOTOMETRIC_RGB, {EXTRASAMPLE_ASSOCALPHA});
         },
         {kRgba, 4, 3, FB_ALPHA_ASSOCIATED, 8, 32, 8}},
        {"tiff_rgba_unassoc", [](auto &p) {
             tiffFile(p, 4, 16, PHOTOMETRIC_RGB, {EXTRASAMPLE_UNASSALPHA});
         },
         {kRgba, 4, 3, FB_ALPHA_UNASSOCIATED, 16, 64, 16}},
        {"tiff_rgba_unspecified", [](auto &p) {
             tiffFile(p, 4, 8, PHOTOMETRIC_RGB, {EXTRASAMPLE_UNSPECIFIED});
         },
         {kRgba, 4, 3, kSaid, 8, 32, 8}},
        {"tiff_alpha_fifth", [](auto &p) {
             // Extra samples start after the three colours, so the second extra is sample 4. A
             // declared alpha wins over the unspecified extra in front of it.
             tiffFile(p, 5, 8, PHOTOMETRIC_RGB, {EXTRASAMPLE_UNSPECIFIED, EXTRASAMPLE_UNASSALPHA});
         },
         {kRgba, 5, 4, FB_ALPHA_UNASSOCIATED, 8, 40, 8}},
        {"tiff_five_no_alpha", [](auto &p) {
             // Two unspecified extras leave no way to tell which would be alpha, so none is
             // reported. A single one, as in the case of four samples, does count as alpha.
             tiffFile(p, 5, 8, PHOTOMETRIC_RGB, {EXTRASAMPLE_UNSPECIFIED, EXTRASAMPLE_UNSPECIFIED});
         },
         {kRgb, 5, -1, kNone, 8, 40, 8}},
        {"tiff_palette", [](auto &p) { tiffFile(p, 1, 4, PHOTOMETRIC_PALETTE); },
         {kRgb, 1, -1, kNone, 4, 4, 8, 1, 1}},
        {"tiff_palette16", [](auto &p) { tiffFile(p, 1, 16, PHOTOMETRIC_PALETTE); },
         {kRgb, 1, -1, kNone, 16, 16, 8, 1, 1}},
        {"tiff_lab16", [](auto &p) { tiffFile(p, 3, 16, PHOTOMETRIC_CIELAB); },
         {kRgb, 3, -1, kNone, 16, 48, 8}},
        {"tiff_logluv16", [](auto &p) { logFile(p, PHOTOMETRIC_LOGLUV, 3); },
         {kRgb, 3, -1, kNone, 16, 48, 8}},
        {"tiff_logl16", [](auto &p) { logFile(p, PHOTOMETRIC_LOGL, 1); },
         {kRgb, 1, -1, kNone, 16, 16, 8}},
        {"bmp1", [](auto &p) { bytesFile(p, bmp(1)); }, {kRgb, 1, -1, kNone, 1, 1, 8, 1, 1}},
        {"bmp8", [](auto &p) { bytesFile(p, bmp(8)); }, {kRgb, 1, -1, kNone, 8, 8, 8, 1, 1}},
        {"bmp16", [](auto &p) { bytesFile(p, bmp(16)); }, {kRgb, 3, -1, kNone, 5, 16, 8}},
        {"bmp16_alpha_mask", [](auto &p) {
             // The masks give five bits to each colour and one to alpha. The expected fileBits is
             // 5, the width of the colours, and pixelBits is the stored 16, not four times five.
             bytesFile(p, bmp(16, {0x7C00, 0x03E0, 0x001F, 0x8000}, 56, 3));
         },
         {kRgba, 4, 3, kSaid, 5, 16, 8}},
        {"bmp24", [](auto &p) { bytesFile(p, bmp(24)); }, {kRgb, 3, -1, kNone, 8, 24, 8}},
        {"bmp32_alpha", [](auto &p) { bytesFile(p, bmp(32, {}, 40, 0, 128)); },
         {kRgba, 4, 3, kSaid, 8, 32, 8}},
        {"bmp32_no_alpha", [](auto &p) { bytesFile(p, bmp(32)); },
         {kRgb, 3, -1, kNone, 8, 32, 8}},
    };
    return table;
}

// The parameters are an index into cases() and whether the file is first put through compress.
class ImageInfo : public ::testing::TestWithParam<std::tuple<size_t, bool>> {};

TEST_P(ImageInfo, TellsWhatTheReaderDelivers) {
    const Case &c = cases()[std::get<0>(GetParam())];
    const bool compressed = std::get<1>(GetParam());
    TempDir dir;
    std::string path = dir.file("image");
    c.make(path);
    if (compressed) {
        // The -f makes compress write its output even when it is no smaller than the input, as can
        // happen with files of a few bytes.
        ASSERT_EQ(fbtest::runProgram({"compress", "-f", "-c"}, path, path + ".Z"), 0);
        path += ".Z";
    }
    // Each mode opens the file anew, since the reads at the end use up the handle.
    for (int mode : {FB_READ_IMAGE, FB_READ_SCANLINE}) {
        FB *fb = FBopen(path.c_str(), mode);
        ASSERT_NE(fb, nullptr) << FBgetError();
        FBimageInfo info;
        // The filler makes a field that the call forgets to set show up as a wrong value. The size
        // must be stored after the fill and before the call, which reads it to learn how much it
        // may write.
        memset(&info, 0x5A, sizeof info);
        info.size = sizeof info;
        ASSERT_EQ(FBgetImageInfo(fb, &info), 1) << FBgetError();
        const Expect &w = c.want;
        EXPECT_EQ(info.cells, w.cells);
        EXPECT_EQ(info.samples, w.samples);
        EXPECT_EQ(info.alphaSample, w.alphaSample);
        EXPECT_EQ(info.alpha, w.alpha);
        EXPECT_EQ(info.fileBits, w.fileBits);
        EXPECT_EQ(info.pixelBits, w.pixelBits);
        // Reads start out at 8 bits even for a 16-bit file, until FBread16_set switches the
        // handle.
        EXPECT_EQ(info.readBits, 8);
        EXPECT_EQ(info.wideBits, w.wideBits);
        EXPECT_EQ(info.orientation, w.orientation);
        EXPECT_EQ(info.colormapped, w.colormapped);

        // 16 bits exactly where the info promised them, and the reads then
        // deliver two cells a pixel: whole pictures answer cells.
        const int wide = FBread16_set(fb, 1);
        EXPECT_EQ(wide, w.wideBits == 16 ? 1 : 0);
        ASSERT_EQ(FBgetImageInfo(fb, &info), 1);
        EXPECT_EQ(info.readBits, wide ? 16 : 8);
        // Eight bytes a pixel leave room for two cells of four bytes, so the buffer fits either
        // depth.
        std::vector<uint8_t> px(size_t(fb->width) * fb->height * 8, 0);
        const int cells = wide ? 2 : 1;
        // The two modes count differently: a whole picture of 2 x 2 answers 8 when wide, but a
        // scanline answers its width of 2 at either depth, although it fills twice the bytes.
        if (mode == FB_READ_IMAGE)
            EXPECT_EQ(FBread(fb, px.data()), fb->width * fb->height * cells) << FBgetError();
        else
            for (int y = 0; y < fb->height; ++y)
                ASSERT_EQ(FBread(fb, px.data() + size_t(y) * fb->width * 4 * cells), fb->width)
                    << FBgetError();
        FBclose(fb);
    }
}

// Test names may hold only letters, digits and underscores and must be unique, so the compressed
// variant gets a suffix.
std::string caseName(const ::testing::TestParamInfo<std::tuple<size_t, bool>> &info) {
    return std::string(cases()[std::get<0>(info.param)].name) +
           (std::get<1>(info.param) ? "_Z" : "");
}

INSTANTIATE_TEST_SUITE_P(Formats, ImageInfo,
                         ::testing::Combine(::testing::Range(size_t(0), cases().size()),
                                            ::testing::Bool()),
                         caseName);

TEST(ImageInfoCalls, RefusesWhatItCannotDescribe) {
    TempDir dir;
    const std::string path = dir.file("a.pix");
    FB *out = FBopen(path.c_str(), FB_WRITE_IMAGE, FB_TYPE_PIX, 2, 2, 3);
    ASSERT_NE(out, nullptr);
    FBimageInfo info{};
    info.size = sizeof info;
    // The handle is open for writing, and both reading calls must refuse it. The write and close
    // that follow show that the refusals did it no harm.
    EXPECT_EQ(FBgetImageInfo(out, &info), 0);
    EXPECT_EQ(FBread16_set(out, 1), 0);
    std::vector<uint8_t> px(16, 0);
    ASSERT_EQ(FBwrite(out, px.data()), 4);
    ASSERT_EQ(FBclose(out), 1);
    EXPECT_EQ(FBgetImageInfo(nullptr, &info), 0);
    EXPECT_EQ(FBread16_set(nullptr, 1), 0);

    FB *in = FBopen(path.c_str(), FB_READ_IMAGE);
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(FBgetImageInfo(in, nullptr), 0);
    // A caller that knows only the first fields gets those, the rest untouched.
    FBimageInfo shorter;
    memset(&shorter, 0x5A, sizeof shorter);
    // Ends the struct just before alphaSample, so the call may fill cells and samples but nothing
    // from there on.
    shorter.size = int32_t(offsetof(FBimageInfo, alphaSample));
    ASSERT_EQ(FBgetImageInfo(in, &shorter), 1);
    EXPECT_EQ(shorter.cells, FB_CELLS_RGB);
    EXPECT_EQ(shorter.samples, 3);
    // The four filler bytes read as one int, which proves that the call stopped at the given size.
    EXPECT_EQ(shorter.alphaSample, 0x5A5A5A5A);
    // Too small to take in even the first fields, so the call must fail and not fill in a part.
    shorter.size = 2;
    EXPECT_EQ(FBgetImageInfo(in, &shorter), 0);
    FBclose(in);
}

}  // namespace
