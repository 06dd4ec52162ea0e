// Float samples through the tools: float TIFF of every layout libtiff
// writes, to float TIFF and OpenEXR without narrowing (NaN, infinities,
// values beyond 0..1 and below 0 as they were), against oiiotool both ways,
// and the integers made from floats through the one transfer.
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>

#include <Imath/half.h>
#include <tiffio.h>

#include "tooltest.h"

using namespace tooltest;
using fbtest::TempDir;

namespace {

const float kInf = std::numeric_limits<float>::infinity();
const float kNan = std::numeric_limits<float>::quiet_NaN();

// Compares floats more strictly than == can. A NaN never equals itself, and -0 equals 0, but their
// bits tell a changed payload or a lost sign. memcpy is the defined way to reach them.
uint32_t bitsOf(float f) {
    uint32_t b;
    memcpy(&b, &f, 4);
    return b;
}

// The test tables fill this by position, as in {4, 32, true, true, COMPRESSION_LZW,
// PREDICTOR_NONE}, so the order of the fields is part of its use. Fields left out keep the
// defaults: RGBA, 32-bit, interleaved strips, deflate with the floating-point predictor.
struct Layout {
    int spp = 4;  // 1 grey, 3 RGB, 4 RGBA
    int bits = 32;
    bool separate = false, tiled = false;
    uint16_t compression = COMPRESSION_ADOBE_DEFLATE;
    // Written only when there is a compression to go with it; ignored for COMPRESSION_NONE.
    uint16_t predictor = PREDICTOR_FLOATINGPOINT;
    // Matters only for 2 and 4 samples a pixel, the two counts that carry an alpha.
    uint16_t extra = EXTRASAMPLE_ASSOCALPHA;
    uint16_t orientation = ORIENTATION_TOPLEFT;
};

// A float TIFF of w x h pixels, `values` interleaved spp a pixel, top row first.
void writeTiff(const std::string &path, int w, int h, const Layout &l, const std::vector<float> &values) {
    TIFF *t = TIFFOpen(path.c_str(), "w");
    // gtest's ASSERT macros return without a value, so this helper and the other comparing one
    // must stay void.
    ASSERT_NE(t, nullptr);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, uint32_t(w));
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, uint32_t(h));
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, uint16_t(l.bits));
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, uint16_t(l.spp));
    TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, uint16_t(SAMPLEFORMAT_IEEEFP));
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, uint16_t(l.spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK));
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, uint16_t(l.separate ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG));
    TIFFSetField(t, TIFFTAG_COMPRESSION, l.compression);
    // The predictor tag belongs to the LZW and deflate codecs. libtiff knows it only once the
    // compression is set, so this has to come after that line and be left out for uncompressed
    // files.
    if (l.compression != COMPRESSION_NONE) TIFFSetField(t, TIFFTAG_PREDICTOR, l.predictor);
    TIFFSetField(t, TIFFTAG_ORIENTATION, l.orientation);
    // The photometric accounts for one sample (grey) or three (RGB). With 2 or 4 samples one is
    // left over, and this tag says whether it is associated or straight alpha.
    if (l.spp == 4 || l.spp == 2) {
        const uint16_t extra[1] = {l.extra};
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, uint16_t(1), extra);
    }
    // Four separate samples make 4 planes of 1 sample a pixel; interleaved they make 1 plane of 4.
    // The loops below are written once for both by way of these two numbers.
    const int planes = l.separate ? l.spp : 1, per = l.separate ? 1 : l.spp;
    const size_t bytes = size_t(l.bits / 8);
    // The samples of plane p, rows y0..y1 and columns x0..x1 (padded to bw x bh).
    auto block = [&](int p, int x0, int y0, int bw, int bh) {
        // Starts as zeros so that the part of a tile beyond the picture has defined content. At 37
        // pixels wide the third tile begins at column 32 and holds 5 real columns and 11 of
        // padding.
        std::vector<uint8_t> out(size_t(bw) * size_t(bh) * size_t(per) * bytes, 0);
        for (int y = 0; y < bh && y0 + y < h; ++y)
            for (int x = 0; x < bw && x0 + x < w; ++x)
                for (int s = 0; s < per; ++s) {
                    // `values` stays interleaved whatever the file's layout. For plane 2 of a
                    // 37-wide RGBA picture, the pixel at x 1, y 1 is found at (1 * 37 + 1) * 4 + 2
                    // = 154. In an interleaved file s takes the place of p.
                    const float v = values[(size_t(y0 + y) * size_t(w) + size_t(x0 + x)) * size_t(l.spp) +
                                           size_t(l.separate ? p : s)];
                    uint8_t *q = &out[((size_t(y) * size_t(bw) + size_t(x)) * size_t(per) + size_t(s)) * bytes];
                    if (l.bits == 16) {
                        // The conversion to half rounds, so a test that expects these samples back
                        // has to round its own values the same way first.
                        const uint16_t hb = half(v).bits();
                        memcpy(q, &hb, 2);
                    } else {
                        memcpy(q, &v, 4);
                    }
                }
        return out;
    };
    if (l.tiled) {
        // TIFF wants tile sides in multiples of 16. The loops below step by the same number, so
        // the two must change together.
        TIFFSetField(t, TIFFTAG_TILEWIDTH, uint32_t(16));
        TIFFSetField(t, TIFFTAG_TILELENGTH, uint32_t(16));
        for (int p = 0; p < planes; ++p)
            for (int y = 0; y < h; y += 16)
                for (int x = 0; x < w; x += 16) {
                    auto b = block(p, x, y, 16, 16);
                    // libtiff works out the tile's number from its top left pixel and its plane.
                    // The tile is handed over at its full 16 x 16 even at the right and bottom
                    // edges, where block() has padded it.
                    ASSERT_GE(TIFFWriteEncodedTile(t, TIFFComputeTile(t, uint32_t(x), uint32_t(y), 0, uint16_t(p)),
                                                   b.data(), tmsize_t(b.size())),
                              0);
                }
    } else {
        // Few rows a strip give even small pictures several strips. A height of 20 makes (20 + 2)
        // / 3 = 7 of them, the last with 2 rows.
        const int rows = 3;
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, uint32_t(rows));
        const int strips = (h + rows - 1) / rows;
        for (int p = 0; p < planes; ++p)
            for (int s = 0; s < strips; ++s) {
                // Unlike a tile, the last strip is not padded: it holds just the rows that remain.
                const int n = std::min(rows, h - s * rows);
                auto b = block(p, 0, s * rows, w, n);
                // Strips are numbered plane after plane. With 7 strips a plane, plane 2 starts at
                // strip 14; interleaved files have p at 0 and count straight on.
                ASSERT_GE(TIFFWriteEncodedStrip(t, uint32_t(p * strips + s), b.data(), tmsize_t(b.size())), 0);
            }
    }
    // Closing writes the directory with the tags set above. Before that the file can't be read
    // back, so a test must not convert it earlier.
    TIFFClose(t);
}

// A float TIFF's samples as stored (any layout), top row first, and its facts.
struct Stored {
    int width = 0, height = 0, spp = 0, bits = 0;
    // `extra` stays 0 when the file names no extra sample.
    uint16_t extra = 0, predictor = 0, compression = 0;
    std::vector<float> values;
};
// Reads by scanline and asks for plane 0 alone, so it expects strips with interleaved samples.
// Half samples are widened to float, which is exact, so callers compare one type for both depths.
Stored readTiff(const std::string &path) {
    Stored s;
    TIFF *t = TIFFOpen(path.c_str(), "r");
    EXPECT_NE(t, nullptr) << path;
    // A function that returns a value can't use ASSERT. The failure is already recorded, and the
    // empty result then fails the callers' comparison of sizes too.
    if (!t) return s;
    uint32_t w = 0, h = 0;
    uint16_t spp = 0, bits = 0, format = 0, count = 0, *types = nullptr;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &h);
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetFieldDefaulted(t, TIFFTAG_BITSPERSAMPLE, &bits);
    // The default for a missing tag is unsigned integer, so a file that forgets to declare its
    // samples as floats fails the check below instead of passing by its bytes.
    TIFFGetFieldDefaulted(t, TIFFTAG_SAMPLEFORMAT, &format);
    TIFFGetFieldDefaulted(t, TIFFTAG_PREDICTOR, &s.predictor);
    TIFFGetFieldDefaulted(t, TIFFTAG_COMPRESSION, &s.compression);
    // `types` points into libtiff's own memory, which goes away with TIFFClose, so the one value
    // of interest is copied out here.
    if (TIFFGetField(t, TIFFTAG_EXTRASAMPLES, &count, &types) && count) s.extra = types[0];
    EXPECT_EQ(format, SAMPLEFORMAT_IEEEFP);
    s.width = int(w), s.height = int(h), s.spp = spp, s.bits = bits;
    std::vector<uint8_t> row(size_t(TIFFScanlineSize(t)));
    for (uint32_t y = 0; y < h; ++y) {
        // Rows are taken in rising order because a compressed strip is decoded from its start
        // onwards.
        EXPECT_EQ(TIFFReadScanline(t, row.data(), y, 0), 1);
        for (size_t i = 0; i < size_t(w) * spp; ++i) {
            if (bits == 16) {
                uint16_t hb;
                memcpy(&hb, &row[i * 2], 2);
                half v;
                // setBits takes the stored pattern as it is. Assigning the number to a half would
                // convert it as a value instead.
                v.setBits(hb);
                s.values.push_back(float(v));
            } else {
                float v;
                memcpy(&v, &row[i * 4], 4);
                s.values.push_back(v);
            }
        }
    }
    TIFFClose(t);
    return s;
}

// oiiotool's values of each pixel, top row first, as it prints them.
std::vector<float> oiioValues(const TempDir &dir, const std::string &file) {
    // Each call overwrites the same dump file. That works because the values are read out before
    // returning, so two calls in one expression don't disturb each other.
    const std::string text = dir.file("dump.txt");
    EXPECT_EQ(fbtest::runProgram({"oiiotool", "--dumpdata", file}, "/dev/null", text), 0);
    std::ifstream in(text);
    std::vector<float> out;
    for (std::string line; std::getline(in, line);) {
        // A pixel's line has its position and then its values, like "(1, 0): 4 -1.5 inf 0.5".
        // Lines without "):" are headings and are passed over; the + 2 steps past the mark itself.
        const size_t colon = line.find("):");
        if (colon == std::string::npos) continue;
        std::istringstream words(line.substr(colon + 2));
        // strtof understands "inf" and "nan", which reading a float from the stream would not.
        for (std::string w; words >> w;) out.push_back(strtof(w.c_str(), nullptr));
    }
    return out;
}

// Values as oiiotool prints them, which shows -inf as "inf".
std::vector<float> asPrinted(std::vector<float> v) {
    // Only the sign of infinities is given up here; NaN and finite values pass unchanged. The
    // expected values go through this, not the ones oiiotool printed.
    for (float &f : v)
        if (std::isinf(f)) f = kInf;
    return v;
}

// Equal as floats, NaN to NaN.
void expectSameValues(const std::vector<float> &got, const std::vector<float> &want, float tolerance = 0) {
    // Stops before the loop, which indexes `got` by the length of `want`.
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        if (std::isnan(want[i])) {
            EXPECT_TRUE(std::isnan(got[i])) << i;
        } else if (tolerance == 0) {
            EXPECT_EQ(got[i], want[i]) << i;
        } else {
            // The tolerance is relative above 1 and absolute below. With 1/1024, a wanted 4 may be
            // off by 4/1024, and a wanted 0.1 by 1/1024.
            EXPECT_NEAR(got[i], want[i], tolerance * std::max(1.0f, std::fabs(want[i]))) << i;
        }
    }
}

// RGBA values of w x h pixels with the hard cases first: beyond 1, below 0,
// infinities, NaN, alpha 0 with light; then a ramp.
std::vector<float> hardValues(int w, int h) {
    // Twelve numbers, so three RGBA pixels: the picture must have at least that many, or the
    // result is longer than w * h * 4.
    std::vector<float> v = {4.0f, -1.5f, kInf, 0.5f, kNan, 0.25f, -kInf, 1.0f, 3.0f, 2.0f, 1.0f, 0.0f};
    // The ramp runs from -0.5 to about 2.6 and repeats every 97 numbers. As 97 is no multiple of
    // 4, a value comes round in another channel each time, so swapped channels show.
    for (size_t i = v.size(); i < size_t(w) * size_t(h) * 4; ++i) v.push_back(float(i % 97) / 31.0f - 0.5f);
    return v;
}

// `rgba` reduced to the samples a layout of `spp` holds.
std::vector<float> samplesOf(const std::vector<float> &rgba, int spp) {
    std::vector<float> out;
    // Takes the first `spp` numbers of each pixel. For grey with alpha that means red as the grey
    // and green as the alpha: the first hard pixel becomes 4, -1.5.
    for (size_t i = 0; i < rgba.size(); i += 4)
        for (int s = 0; s < spp; ++s) out.push_back(rgba[i + size_t(spp == 1 ? 0 : s)]);
    return out;
}

TEST(Floats, EveryFloatTiffLayoutGoesToFloatTiffAsItWas) {
    const int w = 37, h = 20;  // strips and tiles cut short at the edges
    const std::vector<float> rgba = hardValues(w, h);
    struct Case {
        const char *name;
        Layout l;
    } cases[] = {
        {"rgba32 deflate fp-predictor strips", {}},
        {"rgba32 lzw separate tiles", {4, 32, true, true, COMPRESSION_LZW, PREDICTOR_NONE}},
        {"rgb32 none", {3, 32, false, false, COMPRESSION_NONE}},
        {"grey32 deflate separate", {1, 32, true, false}},
        {"grey+alpha32 lzw fp-predictor", {2, 32, false, false, COMPRESSION_LZW, PREDICTOR_FLOATINGPOINT,
                                       EXTRASAMPLE_ASSOCALPHA}},
        {"rgba16 deflate fp-predictor tiles", {4, 16, false, true}},
        {"rgb16 lzw horizontal predictor separate", {3, 16, true, false, COMPRESSION_LZW, PREDICTOR_HORIZONTAL}},
    };
    TempDir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> in = samplesOf(rgba, c.l.spp);
        writeTiff(dir.file("in.tif"), w, h, c.l, in);
        ToolRun r = runTool("fbconvert", {dir.file("in.tif"), dir.file("out.tif")});
        ASSERT_EQ(r.status, 0) << r.err;
        // The chosen depth is announced on stderr even when the conversion succeeds.
        EXPECT_NE(r.err.find(c.l.bits == 16 ? "16-bit float TIFF" : "32-bit float TIFF"), std::string::npos) << r.err;
        const Stored out = readTiff(dir.file("out.tif"));
        EXPECT_EQ(out.bits, c.l.bits);
        // These don't depend on the case: whatever the input's compression and predictor, the
        // output is expected as deflate with the floating-point predictor.
        EXPECT_EQ(out.predictor, PREDICTOR_FLOATINGPOINT);
        EXPECT_EQ(out.compression, COMPRESSION_ADOBE_DEFLATE);
        const bool alpha = c.l.spp == 2 || c.l.spp == 4, grey = c.l.spp < 3;
        // The output has no grey form here. Grey becomes RGB, and grey with alpha becomes RGBA.
        const int outSpp = alpha ? 4 : 3;
        ASSERT_EQ(out.spp, outSpp);
        if (alpha) {
            EXPECT_EQ(out.extra, EXTRASAMPLE_ASSOCALPHA);
        }
        // What the file held, in half where it was half; grey in all three colours.
        std::vector<float> want;
        for (size_t i = 0; i < in.size(); i += size_t(c.l.spp))
            for (int s = 0; s < outSpp; ++s) {
                // Output sample 3 is alpha, the last sample of the input pixel. For grey with
                // alpha, samples 0 to 2 all read in[i] and sample 3 reads in[i + 1].
                const float v = in[i + size_t(s == 3 ? c.l.spp - 1 : grey ? 0 : s)];
                want.push_back(c.l.bits == 16 ? float(half(v)) : v);
            }
        expectSameValues(out.values, want);
        // 32-bit samples keep their bits, NaN's payload and signs included.
        if (c.l.bits == 32) {
            for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(bitsOf(out.values[i]), bitsOf(want[i])) << i;
        }
    }
}

TEST(Floats, StraightAlphaIsAssociatedInFloat) {
    TempDir dir;
    Layout l;
    l.extra = EXTRASAMPLE_UNASSALPHA;
    // Colour is multiplied by alpha and alpha kept: 4 * 0.5 = 2, -1.5 * 0.5 = -0.75, 0.5 * 0.5 =
    // 0.25. The second pixel has alpha 0, so its colour goes to 0. Infinities are kept out, since
    // 0 times infinity is NaN.
    writeTiff(dir.file("in.tif"), 2, 1, l, {4.0f, -1.5f, 0.5f, 0.5f, 1.0f, 2.0f, 3.0f, 0.0f});
    ASSERT_EQ(runTool("fbconvert", {dir.file("in.tif"), dir.file("out.tif")}).status, 0);
    expectSameValues(readTiff(dir.file("out.tif")).values, {2.0f, -0.75f, 0.25f, 0.5f, 0.0f, 0.0f, 0.0f, 0.0f});
}

TEST(Floats, FloatTiffAndOpenExrCarryTheSameValuesBothWays) {
    NEED_OIIOTOOL();
    TempDir dir;
    // Fifteen pixels: the three hard ones and twelve of the ramp, small enough for oiiotool to
    // print as text.
    const int w = 5, h = 3;
    const std::vector<float> rgba = hardValues(w, h);
    for (int bits : {32, 16}) {
        SCOPED_TRACE(bits);
        Layout l;
        l.bits = bits;
        writeTiff(dir.file("in.tif"), w, h, l, rgba);
        std::vector<float> want = rgba;
        if (bits == 16)
            for (float &v : want) v = float(half(v));
        // To OpenEXR: FLOAT channels from 32-bit samples, HALF from half, as oiiotool reads them.
        ASSERT_EQ(runTool("fbconvert", {dir.file("in.tif"), dir.file("mid.exr")}).status, 0);
        const std::string desc = dir.file("desc.txt");
        ASSERT_EQ(fbtest::runProgram({"oiiotool", "--info", dir.file("mid.exr")}, "/dev/null", desc), 0);
        EXPECT_NE(fbtest::readFile(desc).size(), 0u);
        // The depth is checked by name as well as by value, since 16-bit samples widened to FLOAT
        // channels would still show the same numbers.
        EXPECT_NE(str(fbtest::readFile(desc)).find(bits == 16 ? "half openexr" : "float openexr"),
                  std::string::npos);
        expectSameValues(oiioValues(dir, dir.file("mid.exr")), asPrinted(want));
        // And back to float TIFF, as oiiotool reads it.
        ASSERT_EQ(runTool("fbconvert", {dir.file("mid.exr"), dir.file("back.tif")}).status, 0);
        EXPECT_EQ(readTiff(dir.file("back.tif")).bits, bits);
        // Compared with `want` itself, not asPrinted(want), so the signs of the infinities that
        // oiiotool's text hides are checked after the full round trip.
        expectSameValues(readTiff(dir.file("back.tif")).values, want);
    }
}

TEST(Floats, WhatOiiotoolWritesComesThroughWithItsValues) {
    NEED_OIIOTOOL();
    TempDir dir;
    // oiiotool's float TIFF (associated alpha) and half OpenEXR of the same light.
    for (const auto &[file, type] : {std::pair{"theirs.tif", "float"}, std::pair{"theirs.exr", "half"}}) {
        SCOPED_TRACE(file);
        // Areas are WIDTHxHEIGHT+X+Y, so the first fill covers one column of two rows at x 2, y 1.
        // The rest of the 6x4 picture stays black.
        ASSERT_EQ(fbtest::runProgram({"oiiotool", "--create", "6x4", "4", "--fill:color=4.0,-1.5,0.25,0.5", "1x2+2+1",
                                      "--fill:color=0.1,0.2,100,1", "2x1+0+3", "-d", type, "-o", dir.file(file)},
                                     "/dev/null", "/dev/null"),
                  0);
        // The reference is what oiiotool reads back from its own file, not the numbers given
        // above: 0.1 and 0.2 have no exact half and are already rounded in the .exr.
        const std::vector<float> theirs = oiioValues(dir, dir.file(file));
        // Without this, two dumps that both failed to parse would compare equal as empty lists.
        ASSERT_EQ(theirs.size(), 6u * 4 * 4);
        for (const char *out : {"ours.exr", "ours.tif"}) {
            SCOPED_TRACE(out);
            ASSERT_EQ(runTool("fbconvert", {dir.file(file), dir.file(out)}).status, 0);
            expectSameValues(oiioValues(dir, dir.file(out)), theirs);
        }
    }
}

TEST(Floats, IntegersComeFromFloatsThroughTheTransferTheUserChose) {
    NEED_OIIOTOOL();
    TempDir dir;
    // The same light as OpenEXR (oiiotool's) and float TIFF (ours): the
    // same integers under each choice of transfer.
    ASSERT_EQ(fbtest::runProgram({"oiiotool", "--create", "4x2", "4", "--fill:color=0.2,0.5,4.0,0.5", "2x2+0+0",
                                  "--fill:color=0.01,-1,0.18,1", "2x2+2+0", "-d", "float", "-o", dir.file("in.exr")},
                                 "/dev/null", "/dev/null"),
              0);
    ASSERT_EQ(runTool("fbconvert", {dir.file("in.exr"), dir.file("in.tif")}).status, 0);
    for (const std::vector<std::string> &opts :
         {std::vector<std::string>{}, {"--linear"}, {"--exposure", "1.5"}}) {
        SCOPED_TRACE(opts.empty() ? "srgb" : opts[0]);
        std::vector<uint16_t> fromExr, fromTiff;
        for (const char *in : {"in.exr", "in.tif"}) {
            std::vector<std::string> args = opts;
            args.push_back(dir.file(in));
            args.push_back(dir.file(std::string(in) + ".pam"));
            ASSERT_EQ(runTool("fbconvert", args).status, 0);
            Rgba got;
            // `in` is a plain char pointer, so one side is made a string to compare the text and
            // not the addresses.
            ASSERT_TRUE(parsePam(fbtest::readFile(dir.file(std::string(in) + ".pam")), got,
                                 in == std::string("in.exr") ? &fromExr : &fromTiff));
        }
        // Two empty lists would be equal too, so one is shown to hold samples first.
        ASSERT_FALSE(fromExr.empty());
        EXPECT_EQ(fromTiff, fromExr);
    }
    // Float to float takes no transfer; exposure scales colour, not alpha,
    // from float TIFF and from OpenEXR alike (which then is no copy).
    std::vector<float> scaled = oiioValues(dir, dir.file("in.exr"));
    // An exposure of 2 is two stops, a factor of 2 * 2 = 4: 0.2 becomes 0.8 and -1 becomes -4.
    // Multiplying by a power of two loses no precision, which allows the exact comparison below.
    // Every fourth value is alpha and stays.
    for (size_t i = 0; i < scaled.size(); ++i)
        if (i % 4 != 3) scaled[i] *= 4;
    for (const char *in : {"in.tif", "in.exr"}) {
        SCOPED_TRACE(in);
        ASSERT_EQ(runTool("fbconvert", {"--exposure", "2", dir.file(in), dir.file("lit.exr")}).status, 0);
        expectSameValues(oiioValues(dir, dir.file("lit.exr")), scaled);
    }
}

TEST(Floats, IntegersBecomeLinearFloatsAsOpenExrWritesThem) {
    NEED_OIIOTOOL();
    TempDir dir;
    const Rgba pic = testPicture(9, 4);
    fbtest::writeFile(dir.file("in.png"), pngOf(pic));
    // A PNG to float TIFF: the light OpenEXR gets of it, within half's precision.
    ASSERT_EQ(runTool("fbconvert", {"--type", "tiff32f", dir.file("in.png"), dir.file("f.tif")}).status, 0);
    ASSERT_EQ(runTool("fbconvert", {dir.file("in.png"), dir.file("h.exr")}).status, 0);
    // Half keeps 11 significant bits, so rounding moves a normal value by at most 1/2048 of
    // itself. The tolerance allows twice that.
    expectSameValues(oiioValues(dir, dir.file("f.tif")), oiioValues(dir, dir.file("h.exr")), 1.0f / 1024);
    // An integer .tif stays integer TIFF.
    ToolRun r = runTool("fbconvert", {dir.file("in.png"), dir.file("i.tif")});
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.err.find("float"), std::string::npos) << r.err;
    ToolRun info = runTool("fbinfo", {dir.file("i.tif"), dir.file("f.tif")});
    EXPECT_NE(info.out.find("i.tif: tiff 9x4, 4 channels, 8 bits"), std::string::npos) << info.out;
    EXPECT_NE(info.out.find("f.tif: tiff 9x4, 4 channels, 32 bits"), std::string::npos) << info.out;
}

// libfb's integer TIFF stands each orientation as ImageMagick's -auto-orient
// does (orientation_test); a float one stands the same.
TEST(Floats, EveryOrientationStandsAsAnIntegerTiffStands) {
    TempDir dir;
    // The eight orientations are consecutive numbers, 1 to 8, so counting covers them all.
    for (uint16_t o = ORIENTATION_TOPLEFT; o <= ORIENTATION_LEFTBOT; ++o) {
        SCOPED_TRACE(o);
        Layout l;
        l.spp = 1;
        l.orientation = o;
        writeTiff(dir.file("in.tif"), 3, 2, l, {1, 2, 3, 4, 5, 6});
        // The integer twin has the same six numbers in the same order under the same tag, so its
        // upright bytes can serve directly as the expected floats.
        TIFF *t = TIFFOpen(dir.file("int.tif").c_str(), "w");
        ASSERT_NE(t, nullptr);
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, uint32_t(3));
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, uint32_t(2));
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, uint16_t(8));
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, uint16_t(1));
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, uint16_t(PHOTOMETRIC_MINISBLACK));
        TIFFSetField(t, TIFFTAG_ORIENTATION, o);
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, uint32_t(2));
        uint8_t samples[6] = {1, 2, 3, 4, 5, 6};
        ASSERT_GE(TIFFWriteEncodedStrip(t, 0, samples, 6), 0);
        TIFFClose(t);
        ASSERT_EQ(runTool("fbconvert", {"-q", dir.file("int.tif"), dir.file("int.pgm")}).status, 0);
        const auto pgm = fbtest::readFile(dir.file("int.pgm"));
        // Keeps size() - 6 below from wrapping round on a short file.
        ASSERT_GE(pgm.size(), 6u);
        ASSERT_EQ(runTool("fbconvert", {dir.file("in.tif"), dir.file("ours.tif")}).status, 0);
        const Stored ours = readTiff(dir.file("ours.tif"));
        // From LEFTTOP (5) on, rows and columns change places, so the 3 x 2 picture stands 2 wide.
        EXPECT_EQ(ours.width, o >= ORIENTATION_LEFTTOP ? 2 : 3);
        std::vector<float> want;  // ours is RGB
        // The six samples are the last six bytes of the PGM, which saves parsing its header. They
        // are taken as plain numbers, not divided by 255, because the floats were written as 1 to
        // 6.
        for (size_t i = pgm.size() - 6; i < pgm.size(); ++i) want.insert(want.end(), 3, float(pgm[i]));
        expectSameValues(ours.values, want);
    }
}

TEST(Floats, CropAndFlipKeepTheFloats) {
    TempDir dir;
    Layout l;
    l.spp = 1;
    writeTiff(dir.file("in.tif"), 3, 2, l, {1, 2, 3, 4, 5, 6});
    ASSERT_EQ(runTool("fbconvert", {"--crop", "2x2+1+0", "--flip", dir.file("in.tif"), dir.file("out.tif")}).status,
              0);
    // The rows 1 2 3 and 4 5 6 lose their first column, leaving 2 3 and 5 6. Flipping puts 5 6 on
    // top, and each grey is written three times.
    expectSameValues(readTiff(dir.file("out.tif")).values, {5, 5, 5, 6, 6, 6, 2, 2, 2, 3, 3, 3});
}

TEST(Floats, DamagedFloatTiffsFailCleanly) {
    TempDir dir;
    // A header claiming 16000 x 16000 samples over 64 bytes of deflate:
    // refused before its samples are allocated.
    {
        TIFF *t = TIFFOpen(dir.file("claims.tif").c_str(), "w");
        ASSERT_NE(t, nullptr);
        TIFFSetField(t, TIFFTAG_IMAGEWIDTH, uint32_t(16000));
        TIFFSetField(t, TIFFTAG_IMAGELENGTH, uint32_t(16000));
        TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, uint16_t(32));
        TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, uint16_t(1));
        TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, uint16_t(SAMPLEFORMAT_IEEEFP));
        TIFFSetField(t, TIFFTAG_PHOTOMETRIC, uint16_t(PHOTOMETRIC_MINISBLACK));
        // One strip spans the whole height, so strip 0 alone stands for all the samples the header
        // claims.
        TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, uint32_t(16000));
        TIFFSetField(t, TIFFTAG_COMPRESSION, uint16_t(COMPRESSION_ADOBE_DEFLATE));
        std::vector<uint8_t> few(64, 0);
        // The raw call stores the bytes as given, without the encoder, so the file really holds
        // these 64 bytes and the message below can name that number.
        ASSERT_GE(TIFFWriteRawStrip(t, 0, few.data(), tmsize_t(few.size())), 0);
        TIFFClose(t);
    }
    ToolRun r = runTool("fbconvert", {dir.file("claims.tif"), dir.file("out.exr")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("holds only 64 bytes of samples"), std::string::npos) << r.err;
    // The claimed samples would take 16000 * 16000 * 4 bytes, about 1 GB. A peak under 200 MB
    // shows they were never held.
    EXPECT_LT(r.peakKb, 200 * 1024);
    // A file cut inside its strips: the reason, and no output.
    Layout l;
    writeTiff(dir.file("whole.tif"), 64, 48, l, hardValues(64, 48));
    const auto bytes = fbtest::readFile(dir.file("whole.tif"));
    fbtest::writeFile(dir.file("cut.tif"), Bytes(bytes.begin(), bytes.begin() + long(bytes.size() / 2)));
    r = runTool("fbconvert", {dir.file("cut.tif"), dir.file("out.exr")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cut.tif"), std::string::npos) << r.err;
    // The run on claims.tif was given the same output name, so this covers both failures.
    EXPECT_NE(access(dir.file("out.exr").c_str(), F_OK), 0);
}

}  // namespace
