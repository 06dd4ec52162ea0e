// Reading TIFF files that other programs wrote, in photometrics and sample
// formats this module does not take as they are: the pixels must match
// libtiff's own RGBA conversion (tiff2rgba), or a stated rule.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "tiff_files.h"

using fbtest::Bytes;
using namespace tifftest;

namespace {

// "command -v" is built into the shell, so it has to run through sh; exit status 0 means the
// program was found. The name goes into the command text as it is, so it must be a single plain
// word.
bool haveProgram(const std::string &name) {
    return fbtest::runProgram({"sh", "-c", "command -v " + name + " >/dev/null"}) == 0;
}

// The picture top row first, read in mode 5 and in mode 1 (rows put back in
// top-first order); both must agree.
Bytes readBothModes(const std::string &path, int *channels = nullptr) {
    FB *fb = FBopen(path.c_str(), FB_READ_SCANLINE);
    // EXPECT with an early return stands in for ASSERT, which gtest allows only in functions that
    // return void. A caller sees an empty result when an open fails.
    EXPECT_NE(fb, nullptr) << FBgetError();
    if (!fb) return {};
    // The channel count comes from the mode 5 handle only; the second open is compared by its
    // pixels, not by its channels.
    if (channels) *channels = fb->channels;
    Bytes rows = readScanlines(fb);
    const int w = fb->width, h = fb->height;
    FBclose(fb);
    fb = FBopen(path.c_str(), FB_READ_IMAGE);
    EXPECT_NE(fb, nullptr) << FBgetError();
    if (!fb) return {};
    // The buffer takes its size from the first open, so both modes have to report the same width
    // and height.
    Bytes whole(size_t(w) * size_t(h) * 4);
    EXPECT_EQ(FBread(fb, whole.data()), w * h) << FBgetError();
    FBclose(fb);
    Bytes topFirst(whole.size());
    // Row h - 1 - y of the whole picture goes to row y: with 19 rows, the last one delivered
    // becomes row 0.
    for (int y = 0; y < h; ++y)
        memcpy(&topFirst[size_t(y) * size_t(w) * 4], &whole[size_t(h - 1 - y) * size_t(w) * 4], size_t(w) * 4);
    EXPECT_EQ(rows, topFirst) << "mode 1 and mode 5 differ";
    // Where the modes differ, the failure is already recorded and the mode 5 rows are still
    // returned for the caller's own comparison.
    return rows;
}

// libtiff's RGBA conversion of a file, top row first, 4 bytes a pixel.
Bytes libtiffRgba(const std::string &path, const std::string &scratch) {
    // The scratch file is written uncompressed and read back at once, so callers can reuse one
    // scratch name for many references.
    EXPECT_EQ(fbtest::runProgram({"tiff2rgba", "-c", "none", path, scratch}), 0) << path;
    Written w = readWritten(scratch);
    EXPECT_EQ(w.spp, 4);
    // Each sample is narrowed to one byte, which loses nothing as long as tiff2rgba writes 8-bit
    // samples.
    Bytes out(w.samples.begin(), w.samples.end());
    return out;
}

// Gives the tests below a suite name of their own; the directory dir that they write into comes
// from TiffTest.
class TiffConvert : public TiffTest {};

// One way to make a TIFF file with an outside program. Besides "IN" and "OUT", a command may name
// "IN_CMYK" and "IN_LAB", the two Pillow files that tiffcp copies. The orientation is the number
// of the TIFF tag value, as text.
struct ToolCase {
    const char *what;
    std::vector<std::string> command;  // "IN" and "OUT" stand for the files
    const char *orientation;           // tiffset afterwards, or ""
};

// One small RGB picture goes through each program's conversion, and the resulting file is read
// twice: by tiff2rgba for the reference and by this module in both modes. The bytes must be equal,
// with no tolerance.
TEST_F(TiffConvert, OtherProgramsFilesMatchLibtiffsRgba) {
    std::string py = pillowPython();
    if (py.empty() || !haveProgram("tiff2rgba")) GTEST_SKIP() << "Pillow or libtiff-tools is not installed";
    const std::string src = dir.file("src.png");
    // The sides 37 and 19 are no multiples of 16, so the tiled cases get partly filled tiles at
    // the right and bottom edges. The largest values, 36 * 7 = 252 and 18 * 13 = 234, still fit a
    // byte.
    const char *script =
        "import sys\n"
        "from PIL import Image\n"
        "im = Image.new('RGB', (37, 19))\n"
        "im.putdata([(x * 7, y * 13, (x * y * 5) % 256) for y in range(19) for x in range(37)])\n"
        "im.save(sys.argv[1])\n";
    ASSERT_EQ(fbtest::runProgram({py, "-c", script, src}), 0);
    // Arguments are the input, the output and the Pillow mode to convert to; with -c, Python
    // counts them from sys.argv[1].
    const std::string pil = "import sys\nfrom PIL import Image\nImage.open(sys.argv[1]).convert(sys.argv[3]).save(sys.argv[2])\n";
    const ToolCase cases[] = {
        {"Pillow CMYK", {py, "-c", pil, "IN", "OUT", "CMYK"}, ""},
        {"Pillow CIE L*a*b*", {py, "-c", pil, "IN", "OUT", "LAB"}, ""},
        {"Pillow YCbCr", {py, "-c", pil, "IN", "OUT", "YCbCr"}, ""},
        {"ImageMagick CMYK", {"convert", "IN", "-colorspace", "CMYK", "OUT"}, ""},
        {"ImageMagick CIE L*a*b*", {"convert", "IN", "-colorspace", "Lab", "OUT"}, ""},
        {"GraphicsMagick CMYK", {"gm", "convert", "IN", "-colorspace", "CMYK", "OUT"}, ""},
        {"CMYK, separate planes", {"convert", "IN", "-colorspace", "CMYK", "-define", "tiff:planar-configuration=separate", "OUT"}, ""},
        {"CMYK, LZW tiles", {"convert", "IN", "-colorspace", "CMYK", "-compress", "lzw", "-define", "tiff:tile-geometry=16x16", "OUT"}, ""},
        {"CMYK, bottom right", {"convert", "IN", "-colorspace", "CMYK", "OUT"}, "3"},
        {"CMYK, top right", {"convert", "IN", "-colorspace", "CMYK", "OUT"}, "2"},
        {"CIE L*a*b*, bottom left", {"convert", "IN", "-colorspace", "Lab", "OUT"}, "4"},
        {"ImageMagick 16-bit CIE L*a*b*", {"convert", "IN", "-depth", "16", "-colorspace", "Lab", "OUT"}, ""},
        {"ImageMagick YCbCr, LZW", {"convert", "IN", "-colorspace", "YCbCr", "-compress", "lzw", "OUT"}, ""},
        {"ImageMagick CMYK with alpha", {"convert", "IN", "-colorspace", "CMYK", "-alpha", "set", "-channel", "A",
                                         "-fx", "i/w", "OUT"}, ""},
    };
    // tiffcp re-lays Pillow's CMYK and L*a*b* files: codecs, predictors, tiles, planes.
    const std::string cmyk = dir.file("pil-cmyk.tif"), lab = dir.file("pil-lab.tif");
    // These two have to exist before the loop runs, since the copies read them as their input.
    ASSERT_EQ(fbtest::runProgram({py, "-c", pil, src, cmyk, "CMYK"}), 0);
    ASSERT_EQ(fbtest::runProgram({py, "-c", pil, src, lab, "LAB"}), 0);
    const ToolCase copies[] = {
        {"tiffcp CMYK, JPEG", {"tiffcp", "-c", "jpeg", "-r", "16", "IN_CMYK", "OUT"}, ""},
        {"tiffcp CMYK, LZW with a predictor", {"tiffcp", "-c", "lzw:2", "IN_CMYK", "OUT"}, ""},
        {"tiffcp CMYK, PackBits tiles", {"tiffcp", "-c", "packbits", "-t", "-w", "16", "-l", "16", "IN_CMYK", "OUT"}, ""},
        {"tiffcp CMYK, deflate, separate planes", {"tiffcp", "-c", "zip", "-p", "separate", "IN_CMYK", "OUT"}, ""},
        {"tiffcp L*a*b*, deflate tiles", {"tiffcp", "-c", "zip", "-t", "-w", "16", "-l", "16", "IN_LAB", "OUT"}, ""},
        {"tiffcp L*a*b*, strips of 3 rows, bottom right", {"tiffcp", "-c", "lzw", "-r", "3", "IN_LAB", "OUT"}, "3"},
    };
    std::vector<ToolCase> all(std::begin(cases), std::end(cases));
    all.insert(all.end(), std::begin(copies), std::end(copies));
    int ran = 0;
    for (const auto &c : all) {
        SCOPED_TRACE(c.what);
        // Each case writes over the file of the one before it, so nothing of it may be needed
        // later.
        const std::string out = dir.file("made.tif");
        // Placeholders become real paths here; other arguments pass through unchanged.
        std::vector<std::string> argv;
        for (const auto &a : c.command)
            argv.push_back(a == "IN" ? src : a == "OUT" ? out : a == "IN_CMYK" ? cmyk : a == "IN_LAB" ? lab : a);
        // A missing program leaves out its own cases only; the rest still run.
        if (!haveProgram(argv[0])) continue;  // ImageMagick or GraphicsMagick absent
        ASSERT_EQ(fbtest::runProgram(argv), 0);
        // tiffset changes only the Orientation tag (274), not the stored rows. It runs before the
        // reference is made, so that both readers meet the same tag.
        if (*c.orientation) {
            ASSERT_EQ(fbtest::runProgram({"tiffset", "-s", "274", c.orientation, out}), 0);
        }
        Bytes want = libtiffRgba(out, dir.file("ref.tif"));
        int channels = 0;
        Bytes got = readBothModes(out, &channels);
        // The sample count decides which rule applies: 5 means four inks and an alpha. It is read
        // from the file, since the program that wrote it chose the layout.
        uint16_t spp = 0;
        if (TIFF *t = TIFFOpen(out.c_str(), "r")) {
            TIFFGetField(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
            TIFFClose(t);
        }
        if (spp == 5) {
            Written file = readWritten(out);
            // libtiff's conversion drops the alpha of inks: it comes from the file.
            EXPECT_EQ(channels, 4);
            // Only byte 3 of each reference pixel is replaced, the colours stay libtiff's. Pixel 2
            // takes file sample 5 * 2 + 4 = 14 into want[11].
            for (size_t i = 0; i < want.size() / 4; ++i) want[4 * i + 3] = uint8_t(file.samples[5 * i + 4]);
        } else {
            EXPECT_EQ(channels, 3);
        }
        ASSERT_EQ(got.size(), want.size());
        EXPECT_EQ(got, want);
        ++ran;
        RecordProperty(c.what, "read");
    }
    // If every case was left out, nothing was compared, and the test reports a skip instead of a
    // pass.
    if (ran == 0) GTEST_SKIP() << "no program to make the files";
}

// Subsampled YCbCr without JPEG, LogLuv and LogL: written here through libtiff.
TEST_F(TiffConvert, SubsampledYCbCrAndLogLuvMatchLibtiffsRgba) {
    if (!haveProgram("tiff2rgba")) GTEST_SKIP() << "libtiff-tools is not installed";
    // With 2 x 2 subsampling, 6 x 4 pixels make three data units across and two down, with none
    // cut off at an edge.
    const uint32_t w = 6, h = 4;
    {
        TIFF *t = TIFFOpen(dir.file("ycc.tif").c_str(), "w");
        ASSERT_NE(t, nullptr);
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_YCBCR);
        TIFFSetField(t, TIFFTAG_YCBCRSUBSAMPLING, 2, 2);
        TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        // Two rows a strip is exactly one row of data units, so the picture has two strips.
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, 2);
        // Data units of 2 x 2 luma samples, then Cb and Cr.
        for (uint32_t strip = 0; strip < 2; ++strip) {
            // A unit is four luma bytes, Cb and Cr, so a strip is 3 * 6 = 18 bytes. Unit 1 of
            // strip 1 is 70, 90, 130, 150, 110, 130. The strip is written as one block because a
            // row of units covers two rows of pixels.
            Bytes units;
            for (uint32_t u = 0; u < 3; ++u)
                for (uint32_t b : {40 + 30 * u, 60 + 30 * u, 80 + strip * 50, 100 + strip * 50, 90 + 20 * u,
                                   160 - 30 * strip})
                    units.push_back(uint8_t(b));
            // The call returns the number of bytes written, or -1 on failure.
            ASSERT_GE(TIFFWriteEncodedStrip(t, strip, units.data(), tmsize_t(units.size())), 0);
        }
        TIFFClose(t);
    }
    {
        TIFF *t = TIFFOpen(dir.file("luv.tif").c_str(), "w");
        ASSERT_NE(t, nullptr);
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 3);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 32);
        TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_LOGLUV);
        TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_SGILOG);
        // Comes after Compression, as the tag exists only for the SGILog codec. It lets the rows
        // be handed over as floats, which the codec packs into its log encoding itself.
        TIFFSetField(t, TIFFTAG_SGILOGDATAFMT, SGILOGDATAFMT_FLOAT);
        TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        std::vector<float> row(size_t(w) * 3);
        for (uint32_t y = 0; y < h; ++y) {
            for (uint32_t x = 0; x < w; ++x) {
                // Three floats are one XYZ colour: X grows to the right from 0.1 to 0.6, Y
                // downwards from 0.1 to 0.55, and Z stays put, so both brightness and hue vary
                // over the picture.
                row[3 * x] = 0.1f + 0.1f * float(x);
                row[3 * x + 1] = 0.1f + 0.15f * float(y);
                row[3 * x + 2] = 0.3f;
            }
            ASSERT_EQ(TIFFWriteScanline(t, row.data(), y, 0), 1);
        }
        TIFFClose(t);
    }
    {
        TIFF *t = TIFFOpen(dir.file("logl.tif").c_str(), "w");
        ASSERT_NE(t, nullptr);
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, w);
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, h);
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, 32);
        TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP);
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_LOGL);
        TIFFSetField(t, TIFFTAG_COMPRESSION, COMPRESSION_SGILOG);
        TIFFSetField(t, TIFFTAG_SGILOGDATAFMT, SGILOGDATAFMT_FLOAT);
        std::vector<float> row(w);
        for (uint32_t y = 0; y < h; ++y) {
            // LogL holds luminance alone, one float a pixel. It runs from 0.05 at the top left to
            // 0.05 + 0.08 * 8 = 0.69 at the bottom right.
            for (uint32_t x = 0; x < w; ++x) row[x] = 0.05f + 0.08f * float(x + y);
            ASSERT_EQ(TIFFWriteScanline(t, row.data(), y, 0), 1);
        }
        TIFFClose(t);
    }
    for (const char *name : {"ycc.tif", "luv.tif", "logl.tif"}) {
        SCOPED_TRACE(name);
        const std::string path = dir.file(name);
        Bytes want = libtiffRgba(path, dir.file("ref.tif"));
        Bytes got = readBothModes(path);
        ASSERT_EQ(got.size(), want.size());
        EXPECT_EQ(got, want);
        // readBothModes has closed its handles, so the file is opened again to ask for the depth.
        // It is 8 even for the two files that were written from 32-bit floats.
        FB *fb = FBopen(path.c_str(), FB_READ_SCANLINE);
        ASSERT_NE(fb, nullptr);
        EXPECT_EQ(FBget_BitsPerChannel(fb), 8) << "delivered as 8-bit RGBA";
        FBclose(fb);
    }
}

// Old-style JPEG: a JPEG stream that the directory points at as a whole.
TEST_F(TiffConvert, OldStyleJpegMatchesLibtiffsRgba) {
    std::string py = pillowPython();
    if (py.empty() || !haveProgram("tiff2rgba")) GTEST_SKIP() << "Pillow or libtiff-tools is not installed";
    const std::string path = dir.file("ojpeg.tif");
    // Builds the file by hand. The header takes 8 bytes and the directory 2 + 13 * 12 + 4, so
    // BitsPerSample lies at 170 and the JPEG stream at 176. The strip offset (273) and the JPEG
    // offset (513) both point there. Adding a tag means raising n and keeping the tags in
    // ascending order. Tag 530 packs two shorts, 1 and 1, to match the stream saved without
    // subsampling.
    const char *script =
        "import io, struct, sys\n"
        "from PIL import Image\n"
        "w, h = 24, 16\n"
        "im = Image.new('RGB', (w, h))\n"
        "im.putdata([(x * 10, y * 15, 128) for y in range(h) for x in range(w)])\n"
        "buf = io.BytesIO()\n"
        "im.save(buf, 'JPEG', quality=95, subsampling=0)\n"
        "jpg = buf.getvalue()\n"
        "n = 13\n"
        "bps = 8 + 2 + n * 12 + 4\n"
        "data = bps + 6\n"
        "tags = [(256, 3, 1, w), (257, 3, 1, h), (258, 3, 3, bps), (259, 3, 1, 6), (262, 3, 1, 6),\n"
        "        (273, 4, 1, data), (277, 3, 1, 3), (278, 3, 1, h), (279, 4, 1, len(jpg)), (512, 3, 1, 1),\n"
        "        (513, 4, 1, data), (514, 4, 1, len(jpg)), (530, 3, 2, 1 | 1 << 16)]\n"
        "b = b'II*\\0' + struct.pack('<IH', 8, n)\n"
        "for tag, kind, count, value in tags:\n"
        "    if kind == 3 and count == 1: b += struct.pack('<HHIHH', tag, kind, count, value, 0)\n"
        "    else: b += struct.pack('<HHII', tag, kind, count, value)\n"
        "b += struct.pack('<IHHH', 0, 8, 8, 8) + jpg\n"
        "open(sys.argv[1], 'wb').write(b)\n";
    ASSERT_EQ(fbtest::runProgram({py, "-c", script, path}), 0);
    // Keeps messages printed during both readings out of the test log. Each capture must be ended
    // before another starts, as gtest allows only one at a time.
    testing::internal::CaptureStderr();
    Bytes want = libtiffRgba(path, dir.file("ref.tif"));
    int channels = 0;
    Bytes got = readBothModes(path, &channels);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(channels, 3);
    // Checked against the known size, 1536 bytes, and not against the reference: two empty results
    // would compare equal.
    ASSERT_EQ(got.size(), size_t(24 * 16 * 4));
    EXPECT_EQ(got, want);
}

// libtiff converts CMYK at 8 bits only; wider inks take its rule here, and
// keep their 16 bits.
TEST_F(TiffConvert, SixteenBitCmyk) {
    std::string py = pillowPython();
    if (py.empty() || !haveProgram("convert")) GTEST_SKIP() << "Pillow or ImageMagick is not installed";
    const std::string src = dir.file("src.png"), path = dir.file("cmyk16.tif");
    const char *script =
        "import sys\n"
        "from PIL import Image\n"
        "im = Image.new('RGB', (11, 5))\n"
        "im.putdata([(x * 23, y * 60, 200 - x * 9) for y in range(5) for x in range(11)])\n"
        "im.save(sys.argv[1])\n";
    ASSERT_EQ(fbtest::runProgram({py, "-c", script, src}), 0);
    for (bool alpha : {false, true}) {
        SCOPED_TRACE(alpha ? "with alpha" : "without alpha");
        std::vector<std::string> argv = {"convert", src, "-depth", "16", "-colorspace", "CMYK", "-compress", "none"};
        // The alpha options go in before the output path, which has to stay last. The expression
        // i/w makes alpha rise from 0 in column 0 to 10/11 in the last, so it differs from column
        // to column.
        if (alpha) argv.insert(argv.end(), {"-alpha", "set", "-channel", "A", "-fx", "i/w"});
        argv.push_back(path);
        ASSERT_EQ(fbtest::runProgram(argv), 0);
        Written w = readWritten(path);
        // The arithmetic below holds for 16-bit samples only, so a file written at another depth
        // stops the test here.
        ASSERT_EQ(w.bits, 16);
        ASSERT_EQ(w.spp, alpha ? 5 : 4);
        FB *fb = FBopen(path.c_str(), FB_READ_SCANLINE);
        ASSERT_NE(fb, nullptr) << FBgetError();
        EXPECT_EQ(fb->channels, alpha ? 4 : 3);
        EXPECT_EQ(FBget_BitsPerChannel(fb), 16);
        // The split must be on before the rows are read: readScanlines is told to expect two cells
        // a pixel.
        FBtiff16_set(fb, 1);
        Bytes all = readScanlines(fb, 2);
        FBclose(fb);
        for (uint32_t y = 0; y < w.height; ++y)
            for (uint32_t x = 0; x < w.width; ++x) {
                // Each colour is the light left by its ink times the light left by black. With
                // black 13107 and ink 32768, k is 52428 and the result 32767 * 52428 / 65535 =
                // 26213, rounded down. The largest product, 65535 * 65535, still fits 32 bits.
                const uint32_t k = 65535 - w.at(x, y, 3);
                // A pixel takes 8 bytes: four low bytes, then the four high bytes in the same
                // order.
                const uint8_t *cells = &all[(size_t(y) * w.width + x) * 8];
                for (int s = 0; s < 3; ++s) {
                    const uint32_t want = k * (65535 - w.at(x, y, s)) / 65535;
                    EXPECT_EQ(cells[s] | cells[4 + s] << 8, int(want)) << x << "," << y << " sample " << s;
                }
                // Alpha is the fifth sample as stored, neither inverted nor multiplied by black;
                // without one the pixel is opaque.
                EXPECT_EQ(cells[3] | cells[7] << 8, alpha ? int(w.at(x, y, 4)) : 65535);
            }
    }
}

// ICC and ITU L*a*b* read as the CIE L*a*b* file of the same colours.
TEST_F(TiffConvert, IccAndItuLabReadAsCieLab) {
    if (!haveProgram("tiff2rgba")) GTEST_SKIP() << "libtiff-tools is not installed";
    // a* = -85 + 2i and b* = -75 + 40j: exact in ITU's default ranges.
    auto cie = [](uint32_t x, uint32_t y, int s) -> uint32_t {
        if (s == 0) return 40 + 20 * y;
        // a* and b* are signed bytes in this encoding: x = 1 gives a* = -85 + 18 = -67, stored as
        // 0xBD. The ranges reached, -85 to 77 and -75 to 125, stay within a signed byte.
        return s == 1 ? uint8_t(int8_t(-85 + 2 * int(x * 9))) : uint8_t(int8_t(-75 + 40 * int((x + y) % 6)));
    };
    // Flipping the top bit adds 128 to a signed byte: -67, stored as 0xBD, becomes 0x3D = 61. L*
    // is the same in both encodings.
    auto icc = [&](uint32_t x, uint32_t y, int s) { return s == 0 ? cie(x, y, s) : cie(x, y, s) ^ 0x80; };
    auto itu = [&](uint32_t x, uint32_t y, int s) -> uint32_t {
        if (s == 0) return cie(x, y, s);
        // The default ITU ranges, -85 to 85 for a* and -75 to 125 for b*, are spread over 0 to
        // 255. A step of 2 in a* is then 3 codes and a step of 40 in b* is 51, so no rounding
        // enters.
        return s == 1 ? 3 * x * 9 : 51 * ((x + y) % 6);
    };
    Layout sp;
    sp.width = 10;
    sp.height = 4;
    sp.photometric = PHOTOMETRIC_CIELAB;
    writeTiff(dir.file("cie.tif"), sp, cie);
    // Only the CIE file goes through tiff2rgba. The other two must give these same bytes, which
    // ties their decoding to the CIE one.
    Bytes want = libtiffRgba(dir.file("cie.tif"), dir.file("ref.tif"));
    sp.photometric = PHOTOMETRIC_ICCLAB;
    writeTiff(dir.file("icc.tif"), sp, icc);
    sp.photometric = PHOTOMETRIC_ITULAB;
    writeTiff(dir.file("itu.tif"), sp, itu);
    EXPECT_EQ(readBothModes(dir.file("icc.tif")), want);
    EXPECT_EQ(readBothModes(dir.file("itu.tif")), want);

    // 16 bits: ICC offsets a* and b* by half of 65536.
    sp.bits = 16;
    sp.photometric = PHOTOMETRIC_CIELAB;
    auto cie16 = [&](uint32_t x, uint32_t y, int s) -> uint32_t {
        uint32_t v = cie(x, y, s);
        // The low byte gets 3 * x, so it is not just a copy of the high one: a* = -67 at x = 1
        // becomes -67 * 256 + 3, stored as 0xBD03. The largest value, 125 * 256 + 27, fits a
        // signed 16-bit number.
        return s == 0 ? v * 257 : uint16_t(int16_t(int8_t(v)) * 256 + int16_t(x * 3));
    };
    writeTiff(dir.file("cie16.tif"), sp, cie16);
    want = libtiffRgba(dir.file("cie16.tif"), dir.file("ref.tif"));
    sp.photometric = PHOTOMETRIC_ICCLAB;
    // Flipping the top bit is the 16-bit form of the same shift: 0xBD03 becomes 0x3D03.
    writeTiff(dir.file("icc16.tif"), sp, [&](uint32_t x, uint32_t y, int s) {
        return s == 0 ? cie16(x, y, s) : cie16(x, y, s) ^ 0x8000;
    });
    EXPECT_EQ(readBothModes(dir.file("icc16.tif")), want);
}

// Two pixels as raw sample bits and the exact bytes they should read as. The samples run pixel by
// pixel, so sample s of pixel x is samples[x * spp + s]. An empty split leaves the two-cell read
// out.
struct SampleCase {
    const char *what;
    uint16_t spp, bits, photometric, sampleFormat;
    std::vector<uint32_t> samples;  // of pixel 0, then pixel 1
    int channels;
    std::vector<uint8_t> cells;     // over a buffer of 0xEE
    std::vector<uint8_t> split;     // the two pixels' cells with the 16-bit split, or none
};

// Gives the bit pattern of a float, not its value converted to an integer, as the sample tables
// hold raw bits.
uint32_t bitsOf(float f) { uint32_t v; memcpy(&v, &f, 4); return v; }

TEST_F(TiffConvert, SampleFormatsAndMinIsWhite) {
    // One-channel files fill byte 3 of a cell only, so bytes 0 to 2 keep 0xEE. Inverting 0x1234
    // gives 0xEDCB: 0xED in one cell, or 0xCB then 0xED when split. Floats scale to 65535 and
    // round: 0.5 gives 32768, whose low byte is 0x00 and high byte 0x80, and 0.75 gives 0xBFFF.
    // NaN reads as 0.
    const SampleCase cases[] = {
        {"8-bit min-is-white", 1, 8, PHOTOMETRIC_MINISWHITE, 0, {0, 200}, 1,
         {0xEE, 0xEE, 0xEE, 255, 0xEE, 0xEE, 0xEE, 55}, {}},
        {"16-bit min-is-white", 1, 16, PHOTOMETRIC_MINISWHITE, 0, {0x1234, 0xFFFF}, 1,
         {0xEE, 0xEE, 0xEE, 0xED, 0xEE, 0xEE, 0xEE, 0},
         {0xEE, 0xEE, 0xEE, 0xCB, 0xEE, 0xEE, 0xEE, 0xED, 0xEE, 0xEE, 0xEE, 0, 0xEE, 0xEE, 0xEE, 0}},
        {"min-is-white with alpha: the alpha is not inverted", 2, 8, PHOTOMETRIC_MINISWHITE, 0, {10, 20, 255, 0}, 4,
         {245, 245, 245, 20, 0, 0, 0, 0}, {}},
        {"signed 8-bit: offset by 128", 3, 8, PHOTOMETRIC_RGB, SAMPLEFORMAT_INT, {0x80, 0x7F, 0, 0xFF, 1, 0x81}, 3,
         {0, 255, 128, 255, 127, 129, 1, 255}, {}},
        {"signed 16-bit: offset by 32768", 1, 16, PHOTOMETRIC_MINISBLACK, SAMPLEFORMAT_INT, {0x8000, 0x1234}, 1,
         {0xEE, 0xEE, 0xEE, 0, 0xEE, 0xEE, 0xEE, 0x92},
         {0xEE, 0xEE, 0xEE, 0, 0xEE, 0xEE, 0xEE, 0, 0xEE, 0xEE, 0xEE, 0x34, 0xEE, 0xEE, 0xEE, 0x92}},
        {"32-bit float: 0..1 to 0..65535, clamped", 3, 32, PHOTOMETRIC_RGB, SAMPLEFORMAT_IEEEFP,
         {bitsOf(0.5f), bitsOf(1.0f), bitsOf(-3.0f), bitsOf(2.0f), bitsOf(NAN), bitsOf(0.25f)}, 3,
         {128, 255, 0, 255, 255, 0, 64, 255},
         {0x00, 0xFF, 0, 255, 0x80, 0xFF, 0, 255, 0xFF, 0, 0x00, 255, 0xFF, 0, 0x40, 255}},
        {"16-bit float", 1, 16, PHOTOMETRIC_MINISBLACK, SAMPLEFORMAT_IEEEFP, {0x3800, 0x3C00}, 1,
         {0xEE, 0xEE, 0xEE, 128, 0xEE, 0xEE, 0xEE, 255}, {}},
        {"64-bit float", 2, 64, PHOTOMETRIC_MINISBLACK, SAMPLEFORMAT_IEEEFP,
         {bitsOf(0.75f), bitsOf(1.5f), bitsOf(-0.5f), bitsOf(0.5f)}, 4, {191, 191, 191, 255, 0, 0, 0, 128},
         {0xFF, 0xFF, 0xFF, 0xFF, 0xBF, 0xBF, 0xBF, 0xFF, 0, 0, 0, 0x00, 0, 0, 0, 0x80}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Layout sp;
        sp.width = 2;
        sp.spp = c.spp;
        sp.bits = c.bits;
        sp.photometric = c.photometric;
        sp.sampleFormat = c.sampleFormat;
        // Where a case has two samples, the second is an extra one and serves as the alpha.
        if (c.spp == 2) sp.extraSamples = 1;
        std::string path = dir.file("s.tif");
        // The row number is ignored, so the rows are all alike. The second read below can
        // therefore be checked against the same two pixels, whichever row it delivers.
        writeTiff(path, sp, [&](uint32_t x, uint32_t, int s) { return c.samples[x * c.spp + s]; });
        testing::internal::CaptureStderr();
        FB *fb = FBopen(path.c_str(), FB_READ_SCANLINE);
        testing::internal::GetCapturedStderr();
        ASSERT_NE(fb, nullptr) << FBgetError();
        EXPECT_EQ(fb->channels, c.channels);
        // The 0xEE filling shows which bytes a read leaves alone. A plain read fills 8 of the 16
        // bytes, and a split one can fill them all.
        Bytes row(16, 0xEE);
        ASSERT_EQ(FBread(fb, row.data()), 2);
        EXPECT_EQ(Bytes(row.begin(), row.begin() + 8), c.cells);
        if (!c.split.empty()) {
            Bytes split(16, 0xEE);
            // The split is turned on with a row already read, so this also covers switching in the
            // middle of a file.
            FBtiff16_set(fb, 1);
            ASSERT_EQ(FBread(fb, split.data()), 2);
            EXPECT_EQ(split, c.split) << "cell 2k the low bytes, 2k + 1 the high bytes";
        }
        FBclose(fb);
    }
}

// The refusal comes from FBopen itself, before any row is read, and the message must name the
// file, the sample format and the depth.
TEST_F(TiffConvert, ComplexSamplesAreRefusedByName) {
    Layout sp;
    sp.spp = 1;
    sp.bits = 32;
    sp.photometric = PHOTOMETRIC_MINISBLACK;
    sp.sampleFormat = SAMPLEFORMAT_COMPLEXINT;
    std::string path = dir.file("c.tif");
    writeTiff(path, sp, positionSample);
    testing::internal::CaptureStderr();
    EXPECT_EQ(FBopen(path.c_str(), FB_READ_SCANLINE), nullptr);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::string(FBgetError()),
              "FBopen: (" + path + ") TIFF samples in sample format 5 (complex integer) of 32 bits are not supported.");
}

TEST_F(TiffConvert, PaletteAlphaInByteThree) {
    Layout sp;
    sp.width = 3;
    sp.spp = 2;
    sp.bits = 8;
    sp.photometric = PHOTOMETRIC_PALETTE;
    sp.extraSamples = 1;
    // A TIFF colour map holds all reds, then all greens, then all blues, 256 entries of 16 bits
    // each at this depth.
    sp.colormap.assign(3 * 256, 0);
    for (int i = 0; i < 256; ++i) {
        // The values sit in the high byte, which is the one delivered. Index 11 reads as red 11,
        // green 244 and blue 0x40.
        sp.colormap[size_t(i)] = uint16_t(i << 8);
        sp.colormap[256 + size_t(i)] = uint16_t((255 - i) << 8);
        sp.colormap[512 + size_t(i)] = 0x4000;
    }
    std::string path = dir.file("pa.tif");
    // Sample 0 is the palette index, 10 to 12, and sample 1 the alpha, 0, 100 and 200. The alpha
    // must arrive as stored, without going through the colour map.
    writeTiff(path, sp, [](uint32_t x, uint32_t, int s) { return s == 0 ? 10 + x : 100 * x; });
    int channels = 0;
    Bytes all = readBothModes(path, &channels);
    EXPECT_EQ(channels, 4);
    ASSERT_EQ(all.size(), 3u * 2 * 4);
    // Only the top row is compared; the sample function ignores y, so the second row holds the
    // same pixels.
    for (uint32_t x = 0; x < 3; ++x)
        EXPECT_EQ(Bytes(&all[4 * x], &all[4 * x] + 4),
                  (Bytes{uint8_t(10 + x), uint8_t(245 - x), 0x40, uint8_t(100 * x)}));
}

}  // namespace

namespace {

// Sets the ImageLength of a little-endian classic TIFF that libtiff wrote.
void setImageLength(const std::string &path, uint32_t length) {
    Bytes b = fbtest::readFile(path);
    ASSERT_GE(b.size(), 8u);
    // Reads n bytes as a little-endian number, starting from the highest: the bytes 0x10 0x00 give
    // 16.
    auto le = [&](size_t at, int n) {
        uint32_t v = 0;
        for (int i = n - 1; i >= 0; --i) v = v << 8 | b[at + size_t(i)];
        return v;
    };
    // Bytes 4 to 7 of a classic TIFF header hold the offset of the first directory, the only one
    // changed here.
    const size_t ifd = le(4, 4);
    const uint32_t count = le(ifd, 2);
    for (uint32_t i = 0; i < count; ++i) {
        // After the 2-byte entry count come entries of 12 bytes: tag, type, count and value. With
        // the directory at 8, entry 1 starts at 22 and its value at 30.
        const size_t e = ifd + 2 + 12 * size_t(i);
        if (le(e, 2) != TIFFTAG_IMAGELENGTH) continue;
        // The value is held in the entry itself, in 2 or 4 bytes by its type. Overwriting it in
        // place keeps the file size, so the other offsets stay valid. A length for a SHORT entry
        // must fit 16 bits.
        const int n = le(e + 2, 2) == TIFF_SHORT ? 2 : 4;
        for (int k = 0; k < n; ++k) b[e + 8 + size_t(k)] = uint8_t(length >> (8 * k));
        fbtest::writeFile(path, b);
        return;
    }
    FAIL() << "no ImageLength in " << path;
}

}  // namespace

// libtiff's JBIG codec decodes whole strips only: such files read through them.
TEST_F(TiffConvert, JbigMatchesLibtiffsRgba) {
    if (!haveProgram("tiff2rgba") || !haveProgram("tiffcp")) GTEST_SKIP() << "libtiff-tools is not installed";
    // This asks the libtiff linked into the test, which is the one that has to decode the file.
    if (!TIFFIsCODECConfigured(COMPRESSION_JBIG)) GTEST_SKIP() << "this libtiff has no JBIG codec";
    for (uint16_t photometric : {PHOTOMETRIC_MINISBLACK, PHOTOMETRIC_MINISWHITE}) {
        SCOPED_TRACE(photometric);
        Layout sp;
        sp.width = 37;
        sp.height = 21;
        sp.spp = 1;
        sp.bits = 1;
        sp.photometric = photometric;
        sp.rowsPerStrip = sp.height;  // JBIG codes a whole picture: tiffcp copies its strip
        // The pattern has no simple repeat in step with the rows, so a shifted or swapped row
        // would show. Both photometrics store the same bits and so show opposite pictures.
        writeTiff(dir.file("bilevel.tif"), sp, [](uint32_t x, uint32_t y, int) { return (x * x + 3 * y) % 7 < 3; });
        const std::string path = dir.file("jbig.tif");
        ASSERT_EQ(fbtest::runProgram({"tiffcp", "-c", "jbig", dir.file("bilevel.tif"), path}), 0);
        const Bytes want = libtiffRgba(path, dir.file("ref.tif"));
        for (int threads : {1, 4}) {
            // Set before readBothModes, which opens the file afresh in each mode. The environment
            // belongs to the whole process, so it is cleared after the loop for the tests that
            // follow.
            setenv("FB_THREADS", std::to_string(threads).c_str(), 1);
            int channels = 0;
            const Bytes got = readBothModes(path, &channels);
            EXPECT_EQ(channels, 1);
            ASSERT_EQ(got.size(), want.size());
            // A one-channel file puts its grey in byte 3 of the cell, while the reference repeats
            // it in the colour bytes, so byte 3 is compared with the reference's red.
            for (size_t i = 0; i < got.size() / 4; ++i)
                ASSERT_EQ(got[4 * i + 3], want[4 * i]) << "pixel " << i << ", " << threads << " threads";
        }
        unsetenv("FB_THREADS");
    }
}

// Deflate strips that hold more rows than the picture has left (libtiff
// takes them): the picture's rows, the same on every thread count and as
// libtiff's RGBA conversion gives them.  Where RowsPerStrip is larger than
// the picture, that conversion (and Pillow, which reads through libtiff)
// leaves the end of the last row 0: the written picture is the reference.
TEST_F(TiffConvert, DeflateStripsCodedLongMatchLibtiffsRgba) {
    if (!haveProgram("tiff2rgba")) GTEST_SKIP() << "libtiff-tools is not installed";
    // coded is the number of rows written, stated the ImageLength put in afterwards. Both must
    // need the same number of strips: 18 and 16 rows at 6 a strip each make 3, the last with 6
    // rows coded and 4 wanted.
    struct Case {
        const char *what;
        uint32_t coded, rowsPerStrip, stated;
        bool libtiffReadsIt;
    } const cases[] = {
        {"last strip of 6 rows, 4 in the picture", 18, 6, 16, true},
        {"one strip of 8 rows, 5 in the picture", 8, 8, 5, false},
        {"last strip of 4 rows, 1 in the picture", 12, 4, 9, true},
    };
    // Noise, but one colour from the end of each row into the start of the
    // next: deflate codes it as one match across the end of the picture.
    auto sample = [](uint32_t x, uint32_t y, int s) -> uint32_t {
        const uint32_t v = (x * 2654435761u) ^ (y * 40503u) ^ uint32_t(s * 977);
        // The plain stretch is columns 261 to 300 and then 0 to 39 of the next row: 80 pixels, or
        // 240 bytes of the repeating 77, 78, 79.
        return x < 40 || x > 260 ? 77u + uint32_t(s) : (v >> 11) & 0xFF;
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Layout sp;
        sp.width = 301;
        sp.height = c.coded;
        sp.rowsPerStrip = c.rowsPerStrip;
        sp.compression = COMPRESSION_ADOBE_DEFLATE;
        const std::string path = dir.file("long.tif");
        writeTiff(path, sp, sample);
        // Runs after the file is complete, so the strips keep their extra rows and only the stated
        // height shrinks.
        setImageLength(path, c.stated);
        // Sized for the stated rows only, and filled with 255 so that the alpha bytes, which the
        // loop below skips, are already opaque.
        Bytes want(size_t(sp.width) * c.stated * 4, 255);
        for (uint32_t y = 0; y < c.stated; ++y)
            for (uint32_t x = 0; x < sp.width; ++x)
                for (int s = 0; s < 3; ++s) want[(size_t(y) * sp.width + x) * 4 + size_t(s)] = uint8_t(sample(x, y, s));
        // Where libtiff reads the file in full, its answer has to confirm the computed picture
        // before this module is held to it.
        if (c.libtiffReadsIt) {
            EXPECT_EQ(libtiffRgba(path, dir.file("ref.tif")), want) << "libtiff's own reading";
        }
        // The same file is read with one thread and with four, and both must give the computed
        // picture.
        for (int threads : {1, 4}) {
            setenv("FB_THREADS", std::to_string(threads).c_str(), 1);
            EXPECT_EQ(readBothModes(path), want) << threads << " threads";
        }
        unsetenv("FB_THREADS");
    }
}
