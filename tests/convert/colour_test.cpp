// Named colour spaces: the built-in configuration's matrices against the
// published ones, every pair of its spaces against oiiotool's
// --colorconvert with the same configuration, in the transform and in the
// conversions --colorspace makes, and $OCIO.
#include <gtest/gtest.h>

#include <ImfChannelList.h>
#include <ImfFrameBuffer.h>
#include <ImfHeader.h>
#include <ImfInputFile.h>
#include <ImfOutputFile.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <tiffio.h>

#include "colour.h"
#include "convert.h"
#include "exr.h"
#include "testutil.h"

using fbtest::TempDir;

namespace {

// Checks the colour code from its matrices up to whole file conversions. The spaces listed here
// are crossed with themselves, giving 25 pairs including each space to itself. One test runs the
// pairs through ColourTransform in memory, another through convertFile for each Route, with
// oiiotool's output as the reference. The EXR and TIFF helpers write small one-row pictures and
// read both results back as float RGB. The order matters, since the list is also compared with
// what colourSpaceNames returns. $OCIO is process-wide, so each test that builds a transform sets
// or clears it first.
const std::vector<std::string> kSpaces = {"linear", "srgb", "acescg", "aces2065-1", "raw"};

// Width x 1 pixels of float RGB.
void writeFloatExr(const std::string &path, const std::vector<float> &rgb, int width) {
    Imf::Header h(width, 1);
    for (const char *c : {"R", "G", "B"}) h.channels().insert(c, Imf::Channel(Imf::FLOAT));
    Imf::OutputFile out(path.c_str(), h);
    Imf::FrameBuffer fbuf;
    const char *names[] = {"R", "G", "B"};
    // The three slices share one interleaved buffer: each starts c floats in and steps 12 bytes,
    // which is three floats, to the next pixel. Green of pixel 2 is therefore float 7.
    for (int c = 0; c < 3; ++c)
        fbuf.insert(names[c], Imf::Slice(Imf::FLOAT, (char *)(rgb.data() + c), 12, 12 * size_t(width)));
    out.setFrameBuffer(fbuf);
    out.writePixels(1);
}

// Asks for FLOAT slices whatever the file stores, so OpenEXR widens half samples while reading.
// The width must match the file's, because it alone sizes the buffer and the row stride.
std::vector<float> readFloatExr(const std::string &path, int width) {
    Imf::InputFile in(path.c_str());
    std::vector<float> rgb(size_t(width) * 3);
    Imf::FrameBuffer fbuf;
    const char *names[] = {"R", "G", "B"};
    for (int c = 0; c < 3; ++c)
        fbuf.insert(names[c], Imf::Slice(Imf::FLOAT, (char *)(rgb.data() + c), 12, 12 * size_t(width)));
    in.setFrameBuffer(fbuf);
    in.readPixels(0, 0);
    return rgb;
}

// Runs the program rather than searching for it, so a copy that is present but fails to start also
// makes the comparisons skip.
bool haveOiiotool() { return fbtest::runProgram({"oiiotool", "--version"}, "/dev/null", "/dev/null") == 0; }

TEST(Colour, BuiltInMatricesAreThePublishedOnes) {
    // ACES AP0 and AP1 to linear Rec.709, Bradford-adapted, as published to five places.
    const std::vector<double> ap0 = {2.52169, -1.13413, -0.38756, -0.27648, 1.37272, -0.09624, -0.01538, -0.15298, 1.16835};
    // Both tables are row by row, one row per output channel. Each row sums to 1 within rounding,
    // as in 1.70505 - 0.62179 - 0.08326 = 1, so neutral greys stay neutral.
    const std::vector<double> ap1 = {1.70505, -0.62179, -0.08326, -0.13026, 1.14081, -0.01055, -0.02400, -0.12897, 1.15297};
    const auto m0 = fbconv::primariesMatrix("ap0", "rec709"), m1 = fbconv::primariesMatrix("ap1", "rec709");
    // The size checks must be fatal: the loop below indexes nine entries, and primariesMatrix
    // answers a name it doesn't know with an empty vector.
    ASSERT_EQ(m0.size(), 9u);
    ASSERT_EQ(m1.size(), 9u);
    for (size_t i = 0; i < 9; ++i) {
        EXPECT_NEAR(m0[i], ap0[i], 1e-4) << i;
        EXPECT_NEAR(m1[i], ap1[i], 1e-4) << i;
    }
    EXPECT_TRUE(fbconv::primariesMatrix("ap0", "p3").empty());
}

TEST(Colour, TheBuiltInSpacesAndTheirOtherNames) {
    // With $OCIO set in the caller's environment, the names and the error text below would come
    // from that configuration instead of the built-in one.
    unsetenv("OCIO");
    std::vector<std::string> names;
    std::string error;
    ASSERT_TRUE(fbconv::colourSpaceNames(names, error)) << error;
    EXPECT_EQ(names, kSpaces);
    fbconv::ColourTransform t;
    // The capitals are deliberate: the listed names are lower case, so this passes only if the
    // lookup ignores case.
    EXPECT_TRUE(t.make("sRGB", "Linear", error)) << error;
    EXPECT_FALSE(t.identity());
    EXPECT_TRUE(t.make("raw", "srgb", error)) << error;
    // Raw marks data without a colour meaning, so pairing it with srgb must leave samples alone
    // instead of applying a curve.
    EXPECT_TRUE(t.identity());
    EXPECT_FALSE(t.make("linear", "rec2020", error));
    EXPECT_EQ(error, "no colour space \"rec2020\" in the built-in configuration");
    // sRGB 0.5 is 0.214041 in linear light; alpha stays.
    float px[4] = {0.5f, 1.0f, 0.0f, 0.25f};
    ASSERT_TRUE(t.make("srgb", "linear", error)) << error;
    // The count is in pixels of four floats, not in samples. For 0.5 the sRGB curve gives ((0.5 +
    // 0.055) / 1.055)^2.4, about 0.21404.
    ASSERT_TRUE(t.apply(px, 1));
    EXPECT_NEAR(px[0], 0.214041f, 1e-5);
    EXPECT_NEAR(px[1], 1.0f, 1e-6);
    EXPECT_EQ(px[3], 0.25f);
}

TEST(Colour, EveryPairAgreesWithOiiotool) {
    if (!haveOiiotool()) GTEST_SKIP() << "oiiotool is not installed";
    unsetenv("OCIO");
    TempDir dir;
    const std::string config = dir.file("builtin.ocio"), in = dir.file("in.exr");
    // The stream is a temporary, closed at the end of this statement, so the whole configuration
    // is on disk before oiiotool opens it.
    std::ofstream(config) << fbconv::builtinColourConfig();
    // Light above 1, negative values, darks near the sRGB curve's linear part.
    std::vector<float> rgb;
    for (float v : {-0.25f, -0.001f, 0.0f, 0.002f, 0.0031308f, 0.04f, 0.18f, 0.5f, 0.9f, 1.0f, 2.5f, 16.0f})
        rgb.insert(rgb.end(), {v, v * 0.5f, 1.0f - v});
    // Twelve levels make twelve pixels. Blue is 1 - v, so the level 16 becomes (16, 8, -15) and a
    // single pixel mixes bright and negative light.
    const int width = int(rgb.size() / 3);
    writeFloatExr(in, rgb, width);
    for (const std::string &from : kSpaces)
        for (const std::string &to : kSpaces) {
            SCOPED_TRACE(from + " -> " + to);
            const std::string out = dir.file("out.exr");
            // A failure here has to end the test, because out.exr is reused and the previous
            // pair's picture would otherwise be compared.
            ASSERT_EQ(fbtest::runProgram({"oiiotool", "--colorconfig", config, in, "--colorconvert", from, to, "-d",
                                          "float", "-o", out},
                                         "/dev/null", "/dev/null"),
                      0);
            const std::vector<float> peer = readFloatExr(out, width);
            std::vector<float> ours(size_t(width) * 4);
            // Widens RGB to the RGBA layout that apply works on, with opaque alpha. Only the three
            // colours are compared afterwards.
            for (int i = 0; i < width; ++i)
                for (int c = 0; c < 4; ++c) ours[size_t(4 * i + c)] = c < 3 ? rgb[size_t(3 * i + c)] : 1.0f;
            fbconv::ColourTransform t;
            std::string error;
            ASSERT_TRUE(t.make(from, to, error)) << error;
            ASSERT_TRUE(t.apply(ours.data(), size_t(width)));
            for (int i = 0; i < width; ++i)
                for (int c = 0; c < 3; ++c)
                    EXPECT_NEAR(ours[size_t(4 * i + c)], peer[size_t(3 * i + c)], 1.0 / 4096) << "pixel " << i;
        }
}

TEST(Colour, OcioNamesTheConfigurationInUse) {
    TempDir dir;
    const std::string path = dir.file("studio.ocio");
    // The new entry is appended as plain text, so it joins the colour space list only while the
    // built-in configuration ends with that list and keeps its indentation.
    std::string text = fbconv::builtinColourConfig();
    // A studio's own space: linear light at twice the level.
    text += "  - !<ColorSpace>\n"
            "    name: doubled\n"
            "    isdata: false\n"
            "    to_scene_reference: !<MatrixTransform> {matrix: [0.5, 0, 0, 0, 0, 0.5, 0, 0, 0, 0, 0.5, 0, 0, 0, 0, 1]}\n";
    std::ofstream(path) << text;
    setenv("OCIO", path.c_str(), 1);
    fbconv::ColourTransform t;
    std::string error;
    // The matrix leads from doubled to the reference and halves. Going to doubled uses its
    // inverse, so 0.25 becomes 0.5 and 4 becomes 8.
    EXPECT_TRUE(t.make("linear", "doubled", error)) << error;
    float px[4] = {0.25f, 1.0f, 4.0f, 1.0f};
    EXPECT_TRUE(t.apply(px, 1));
    EXPECT_FLOAT_EQ(px[0], 0.5f);
    EXPECT_FLOAT_EQ(px[2], 8.0f);
    // Changing the variable between calls must take effect on the next make, even on a transform
    // that has already been built. A missing file is an error, not a silent return to the built-in
    // configuration.
    setenv("OCIO", dir.file("missing.ocio").c_str(), 1);
    EXPECT_FALSE(t.make("linear", "srgb", error));
    EXPECT_NE(error.find("cannot read the OpenColorIO configuration " + dir.file("missing.ocio")), std::string::npos)
        << error;
    // The checks above are non-fatal, so a failed one still reaches this line and the variable
    // doesn't leak into later tests.
    unsetenv("OCIO");
    EXPECT_TRUE(t.make("linear", "srgb", error)) << error;
}

}  // namespace

namespace {

// Width x 1 pixels of RGB, 16-bit integers or 32-bit floats.
template <typename T> void writeTiff(const std::string &path, const std::vector<T> &rgb, int width) {
    TIFF *t = TIFFOpen(path.c_str(), "w");
    // A fatal check in a helper returns only from the helper; the calling test carries on and
    // fails later, when it converts the file.
    ASSERT_NE(t, nullptr);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, uint32_t(width));
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, uint32_t(1));
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, uint16_t(3));
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, uint16_t(sizeof(T) * 8));
    // The sample format is inferred from size alone: any four-byte T is tagged as float, so this
    // template can't write 32-bit integers.
    TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, uint16_t(sizeof(T) == 4 ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT));
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_RGB);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    // TIFFWriteScanline takes a non-const pointer, hence a copy of the caller's samples.
    std::vector<T> row = rgb;
    TIFFWriteScanline(t, row.data(), 0, 0);
    TIFFClose(t);
}

// The RGB of a width x 1 TIFF of 16-bit integers (as 0..1) or 32-bit floats.
std::vector<float> readTiff(const std::string &path, int width) {
    // An empty result stands for every failure: a file that won't open, an unsupported sample
    // type, fewer than three samples or a failed read. Callers must check the size before
    // indexing.
    std::vector<float> rgb;
    TIFF *t = TIFFOpen(path.c_str(), "r");
    if (!t) return rgb;
    // TIFFGetField leaves its argument untouched when a tag is absent, so these starting values
    // are what a missing tag yields.
    uint16_t spp = 0, bits = 0, format = SAMPLEFORMAT_UINT;
    TIFFGetField(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetField(t, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetField(t, TIFFTAG_SAMPLEFORMAT, &format);
    // Four bytes a sample is enough for both accepted depths; 16-bit rows fill only half of it.
    std::vector<uint8_t> row(size_t(width) * spp * 4);
    if ((bits == 16 || (bits == 32 && format == SAMPLEFORMAT_IEEEFP)) && spp >= 3 &&
        TIFFReadScanline(t, row.data(), 0, 0) == 1)
        for (int i = 0; i < width; ++i)
            for (int c = 0; c < 3; ++c) {
                // Stepping by the file's own sample count skips any extra channel: with four
                // samples, green of pixel 2 is at 2 * 4 + 1 = 9.
                const size_t at = size_t(i) * spp + size_t(c);
                rgb.push_back(bits == 16 ? float(reinterpret_cast<const uint16_t *>(row.data())[at]) / 65535.0f
                                         : reinterpret_cast<const float *>(row.data())[at]);
            }
    TIFFClose(t);
    return rgb;
}

// The routes --colorspace takes: between integer formats, from light to
// integers and back, from light to light in floats.
struct Route {
    // The name becomes the test's suffix, in is both the file name and the choice of its contents,
    // format goes to formatByName, and peerType is oiiotool's -d argument.
    const char *name, *in, *format, *peerType;
};

class ColourConversion : public ::testing::TestWithParam<Route> {};

TEST_P(ColourConversion, EveryPairAgreesWithOiiotool) {
    if (!haveOiiotool()) GTEST_SKIP() << "oiiotool is not installed";
    unsetenv("OCIO");
    const Route &route = GetParam();
    TempDir dir;
    const std::string config = dir.file("builtin.ocio"), in = dir.file(route.in);
    std::ofstream(config) << fbconv::builtinColourConfig();
    const std::string input = route.in;
    int width = 0;
    // The file name decides the sample type: int16.tif gets integers, and the other inputs get
    // float light with negative values and values above 1.
    if (input != "int16.tif") {
        std::vector<float> rgb;
        for (float v : {-0.25f, 0.0f, 0.002f, 0.04f, 0.18f, 0.5f, 0.9f, 1.0f, 2.5f})
            rgb.insert(rgb.end(), {v, v * 0.5f, 1.0f - v});
        width = int(rgb.size() / 3);
        if (input == "in.exr") writeFloatExr(in, rgb, width);
        else writeTiff(in, rgb, width);
    } else {
        std::vector<uint16_t> rgb;
        // Red and green run in opposite directions and blue is half of red, so 200 gives (200,
        // 65335, 100). Both ends of the range are included.
        for (int v : {0, 1, 200, 2570, 13107, 32768, 50000, 65000, 65535})
            rgb.insert(rgb.end(), {uint16_t(v), uint16_t(65535 - v), uint16_t(v / 2)});
        width = int(rgb.size() / 3);
        writeTiff(in, rgb, width);
    }
    const fbconv::OutputFormat *fmt = fbconv::formatByName(route.format);
    ASSERT_NE(fmt, nullptr);
    // Tolerance follows the peer's type, not the extension: the float TIFF to EXR route is written
    // as float and gets no allowance for half rounding.
    const bool exrOut = std::string(route.format) == "exr", half = std::string(route.peerType) == "half";
    const std::string ext = exrOut ? ".exr" : ".tif";
    for (const std::string &from : kSpaces)
        for (const std::string &to : kSpaces) {
            SCOPED_TRACE(from + " -> " + to);
            const std::string ours = dir.file("out" + ext), peer = dir.file("peer" + ext);
            {
                // convertFile has no colour arguments; the spaces reach it through this thread's
                // options. The enclosing block ends the override before the next pair.
                fbconv::ThreadExrOptions opt(fbconv::exrOptions());
                opt.options().colourFrom = from;
                opt.options().colourTo = to;
                const fbconv::ConvertResult r = fbconv::convertFile(in, ours, *fmt, false, fbconv::ConvertSettings());
                ASSERT_EQ(r.outcome, fbconv::Outcome::Converted) << r.message;
            }
            ASSERT_EQ(fbtest::runProgram({"oiiotool", "--colorconfig", config, in, "--colorconvert", from, to, "-d",
                                          route.peerType, "-o", peer},
                                         "/dev/null", "/dev/null"),
                      0);
            const std::vector<float> a = exrOut ? readFloatExr(ours, width) : readTiff(ours, width);
            const std::vector<float> b = exrOut ? readFloatExr(peer, width) : readTiff(peer, width);
            // Catches a TIFF that couldn't be read, which comes back empty, before the loop
            // indexes both vectors.
            ASSERT_EQ(a.size(), size_t(width) * 3);
            ASSERT_EQ(b.size(), a.size());
            for (size_t i = 0; i < a.size(); ++i) {
                // Half samples: a half's own step besides.
                const double slack = 1.0 / 4096 + (half ? std::fabs(double(b[i])) / 1024 : 0);
                // For a half sample of 2.5 the slack is 1/4096 + 2.5/1024, about 0.0027. For
                // 16-bit integers 1/4096 is about 16 steps of 1/65535.
                EXPECT_NEAR(a[i], b[i], slack) << "sample " << i;
            }
        }
}

// The output the extension chooses converts as the one named: .tif of
// light is float TIFF, converted in floats, exposure too.
TEST(ColourConversion, AnExtensionsChoiceConvertsAsTheFormatNamed) {
    unsetenv("OCIO");
    TempDir dir;
    std::vector<float> rgb;
    for (float v : {0.0f, 0.18f, 0.9f, 2.5f}) rgb.insert(rgb.end(), {v, v * 0.5f, 1.0f - v});
    writeFloatExr(dir.file("in.exr"), rgb, int(rgb.size() / 3));
    for (const double stops : {0.0, 1.0}) {
        SCOPED_TRACE(stops);
        fbtest::Bytes bytes[2];
        // The first pass asks for plain tiff and lets the extension decide, the second names
        // tiff32f. Both use the same spaces and exposure.
        for (int named = 0; named < 2; ++named) {
            fbconv::ThreadExrOptions opt(fbconv::exrOptions());
            opt.options().colourFrom = "linear";
            opt.options().colourTo = "acescg";
            opt.options().exposure = stops;
            const std::string out = dir.file(named ? "named.tif" : "chosen.tif");
            const fbconv::OutputFormat *fmt = fbconv::formatByName(named ? "tiff32f" : "tiff");
            ASSERT_NE(fmt, nullptr);
            // The fourth argument is true when the format was not named, which leaves convertFile
            // to settle the kind of TIFF from the extension and the input.
            const fbconv::ConvertResult r = fbconv::convertFile(dir.file("in.exr"), out, *fmt, !named,
                                                                fbconv::ConvertSettings());
            ASSERT_EQ(r.outcome, fbconv::Outcome::Converted) << r.message;
            bytes[named] = fbtest::readFile(out);
        }
        // Compares whole files, so a difference in sample type or tags fails as well as one in the
        // pixels.
        EXPECT_EQ(bytes[0], bytes[1]);
        const std::vector<float> got = readTiff(dir.file("chosen.tif"), int(rgb.size() / 3));
        ASSERT_EQ(got.size(), rgb.size());
        // 2.5 of linear Rec.709 red, doubled by a stop, is more than 1 in ACEScg too.
        EXPECT_GT(got[9], stops > 0 ? 3.0f : 1.5f);
        // Sample 9 is red of the fourth pixel, (2.5, 1.25, -1.5), about 1.89 in ACEScg. Exposure
        // alone would leave exactly 2.5, or 5 with one stop, so this shows that the colour matrix
        // was applied too.
        EXPECT_NE(got[9], float(2.5 * std::exp2(stops)));
    }
}

// Each route runs all 25 pairs within one test. Route names must be unique and use only letters,
// digits or underscores, because googletest builds the test names from them.
INSTANTIATE_TEST_SUITE_P(Routes, ColourConversion,
                         ::testing::Values(Route{"integers", "int16.tif", "tiff16", "uint16"},
                                           Route{"lightToIntegers", "in.exr", "tiff16", "uint16"},
                                           Route{"floatTiffToIntegers", "float.tif", "tiff16", "uint16"},
                                           Route{"integersToLight", "int16.tif", "exr", "half"},
                                           Route{"integersToFloatTiff", "int16.tif", "tiff32f", "float"},
                                           Route{"floatTiffToLight", "float.tif", "exr", "float"},
                                           Route{"lightToFloatTiff", "in.exr", "tiff32f", "float"}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
