// OpenEXR to OpenEXR through the conversion every front makes: values
// beyond 0..1, negative ones, NaN with their payloads, infinities and
// denormals kept bit for bit in half, float and uint channels; both windows
// and the header's attributes kept; checked by reading the output back with
// OpenEXR and against oiiotool's reading of input and output.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include <OpenEXR/ImfChannelList.h>
#include <OpenEXR/ImfChromaticitiesAttribute.h>
#include <OpenEXR/ImfFrameBuffer.h>
#include <OpenEXR/ImfHeader.h>
#include <OpenEXR/ImfInputFile.h>
#include <OpenEXR/ImfIntAttribute.h>
#include <OpenEXR/ImfOutputFile.h>
#include <OpenEXR/ImfRationalAttribute.h>
#include <OpenEXR/ImfStandardAttributes.h>
#include <OpenEXR/ImfStringAttribute.h>
#include <OpenEXR/ImfTileDescriptionAttribute.h>
#include <OpenEXR/ImfTiledOutputFile.h>
#include <OpenEXR/ImfTimeCodeAttribute.h>
#include <Imath/half.h>

#include "colour.h"
#include "convert.h"
#include "exr.h"
#include "testutil.h"

using fbtest::TempDir;

namespace {

// The samples that clamping or a trip through integers would lose.
const uint16_t kHalves[] = {0x4400 /* 4 */, 0xbe00 /* -1.5 */, 0x7c00 /* +inf */, 0xfc00 /* -inf */,
                            0x7e5a /* NaN, payload */, 0xfd01 /* signalling NaN */, 0x0001, 0x83ff /* denormals */,
                            0x3c00, 0x0000, 0x8000, 0x7bff /* 65504 */};
// The same twelve cases in the same order as kHalves, since planeFor picks from either table with
// one index taken modulo 12; a change to the length of one has to be made to the other and to that
// 12.
const uint32_t kFloats[] = {0x40800000 /* 4 */, 0xbfc00000 /* -1.5 */, 0x7f800000, 0xff800000, 0x7fc12345,
                            0xff812345, 0x00000001, 0x807fffff, 0x3f800000, 0x00000000, 0x80000000, 0x7f7fffff};

struct Channel {
    const char *name;
    Imf::PixelType type;
};
// Position counts here: it is the k that planeFor uses to shift each channel's pattern. The plain
// R, G and B are half while the diffuse ones are float, so the layer test can tell by type which
// set it got.
const Channel kChannels[] = {{"R", Imf::HALF},        {"G", Imf::HALF},         {"B", Imf::HALF},
                             {"A", Imf::HALF},        {"Z", Imf::FLOAT},        {"id", Imf::UINT},
                             {"diffuse.R", Imf::FLOAT}, {"diffuse.G", Imf::FLOAT}, {"diffuse.B", Imf::FLOAT}};

// Box2i includes both corners, so this window is 41 by 31 pixels, and the data window below is 29
// by 24.
const Imath::Box2i kDisplay({0, 0}, {40, 30});
const Imath::Box2i kData({5, 3}, {33, 26});  // smaller, inside and off the display window's corner

// Raw samples of one channel over the data window, row by row.
using Plane = std::vector<uint8_t>;
size_t sampleBytes(Imf::PixelType t) { return t == Imf::HALF ? 2 : 4; }
int dataW(const Imath::Box2i &d) { return d.max.x - d.min.x + 1; }
int dataH(const Imath::Box2i &d) { return d.max.y - d.min.y + 1; }

// A plane's slice, addressed as the library addresses it; `xs`, `ys` its
// sampling (the window's origin a multiple of it).
Imf::Slice sliceOf(Plane &p, Imf::PixelType t, const Imath::Box2i &d, int xs = 1, int ys = 1) {
    const ptrdiff_t s = ptrdiff_t(sampleBytes(t)), w = dataW(d) / xs;
    // OpenEXR finds pixel (x, y) at origin + x / xs * s + y / ys * w * s, with x and y counted in
    // the window's own coordinates, so the origin is pulled back until the window's first pixel
    // falls on the plane's first byte. For a half channel over kData that is (5 + 3 * 29) * 2 =
    // 184 bytes before the buffer.
    char *origin = reinterpret_cast<char *>(p.data()) - (ptrdiff_t(d.min.x / xs) + ptrdiff_t(d.min.y / ys) * w) * s;
    return Imf::Slice(t, origin, size_t(s), size_t(s * w), xs, ys);
}

// Builds the channel's samples over kData as raw bytes; the bit patterns go in by memcpy, never
// through a floating-point variable, so NaN payloads and signalling bits reach the plane as the
// tables spell them.
Plane planeFor(const Channel &c, int k) {
    const size_t n = size_t(dataW(kData) * dataH(kData));
    Plane p(n * sampleBytes(c.type));
    for (size_t i = 0; i < n; ++i) {
        // Seven shares no factor with 12, so twelve samples in a row take every table entry once;
        // k starts each channel elsewhere. Channel 0 picks 0, 7, 2, 9 and so on, channel 1 begins
        // at 5.
        const size_t pick = (i * 7 + size_t(k) * 5) % 12;
        if (c.type == Imf::HALF) {
            const uint16_t v = kHalves[pick];
            memcpy(&p[i * 2], &v, 2);
        } else if (c.type == Imf::FLOAT) {
            const uint32_t v = kFloats[pick];
            memcpy(&p[i * 4], &v, 4);
        } else {
            // The product is cut to 32 bits and spreads over the whole range: i = 1 gives
            // 2654435761, an odd number past 2^24 that a float cannot hold, so a trip through
            // float would show.
            const uint32_t v = uint32_t(i * 2654435761u);
            memcpy(&p[i * 4], &v, 4);
        }
    }
    return p;
}

// A picture render-like in its header: every kind of attribute a pipeline puts there.
Imf::Header fixtureHeader(Imf::Compression compression) {
    // The aspect ratio, screen window centre and width differ from OpenEXR's defaults of 1, (0, 0)
    // and 1, so a copy that dropped them would be noticed.
    Imf::Header h(kDisplay, kData, 2.0f, Imath::V2f(0.5f, -0.25f), 1.5f, Imf::INCREASING_Y, compression);
    Imf::addChromaticities(h, Imf::Chromaticities({0.713f, 0.293f}, {0.165f, 0.830f}, {0.128f, 0.044f},
                                                  {0.32168f, 0.33767f}));
    Imf::addTimeCode(h, Imf::TimeCode(1, 2, 3, 4));
    Imf::addFramesPerSecond(h, Imf::Rational(24000, 1001));
    Imf::addOwner(h, "the lighting department");
    Imf::addComments(h, "take 3, \"final\"");
    h.insert("studio:shot", Imf::StringAttribute("sh010"));
    h.insert("studio:take", Imf::IntAttribute(3));
    return h;
}

void writeFixture(const std::string &path, Imf::Compression compression, bool tiled) {
    Imf::Header h = fixtureHeader(compression);
    std::vector<Plane> planes;
    for (const Channel &c : kChannels) h.channels().insert(c.name, Imf::Channel(c.type));
    Imf::FrameBuffer fb;
    // Slices keep raw addresses into these buffers, so every plane is filled and in place before
    // the first slice is made, and planes outlives the write.
    for (size_t k = 0; k < std::size(kChannels); ++k) planes.push_back(planeFor(kChannels[k], int(k)));
    for (size_t k = 0; k < std::size(kChannels); ++k)
        fb.insert(kChannels[k].name, sliceOf(planes[k], kChannels[k].type, kData));
    if (tiled) {
        // The tile size has to be in the header before the file is opened. Tiles of 8 by 4 over 29
        // by 24 pixels make 4 columns and 6 rows of tiles, the last column only 5 pixels wide.
        h.setTileDescription(Imf::TileDescription(8, 4, Imf::ONE_LEVEL));
        Imf::TiledOutputFile out(path.c_str(), h);
        out.setFrameBuffer(fb);
        out.writeTiles(0, out.numXTiles() - 1, 0, out.numYTiles() - 1);
    } else {
        Imf::OutputFile out(path.c_str(), h);
        out.setFrameBuffer(fb);
        out.writePixels(dataH(kData));
    }
}

// Every channel of `path` by name, as the file holds it.
std::map<std::string, std::pair<Imf::PixelType, Plane>> readAll(const std::string &path, Imf::Header *header = nullptr) {
    Imf::InputFile in(path.c_str());
    const Imath::Box2i d = in.header().dataWindow();
    std::map<std::string, std::pair<Imf::PixelType, Plane>> out;
    Imf::FrameBuffer fb;
    for (auto it = in.header().channels().begin(); it != in.header().channels().end(); ++it) {
        const Imf::Channel &c = it.channel();
        // A subsampled channel has fewer samples: 3000 by 1100 at sampling 2 gives 1500 * 550. The
        // slice made from p stays valid as more channels are added, because a std::map does not
        // move its elements.
        auto &p = out[it.name()] = {c.type, Plane(size_t(dataW(d) / c.xSampling * (dataH(d) / c.ySampling)) *
                                                  sampleBytes(c.type))};
        // Asking for the type the file holds means OpenEXR converts nothing, and the bytes can be
        // compared as stored.
        fb.insert(it.name(), sliceOf(p.second, c.type, d, c.xSampling, c.ySampling));
    }
    in.setFrameBuffer(fb);
    in.readPixels(d.min.y, d.max.y);
    if (header) *header = in.header();
    return out;
}

// ExrOptions are not passed here: a test that needs some keeps a ThreadExrOptions alive around the
// call, and the others run with default settings.
fbconv::ConvertResult convert(const std::string &in, const std::string &out) {
    return fbconv::convertFile(in, out, *fbconv::formatByName("exr"), true, fbconv::ConvertSettings());
}

bool haveOiiotool() { return fbtest::runProgram({"oiiotool", "--version"}, "/dev/null", "/dev/null") == 0; }

// oiiotool's words on `args`, each line but those naming the file or saying
// what `skip` names (how the file is stored, not what it holds).
std::string oiio(const TempDir &dir, const std::vector<std::string> &args, const std::string &file,
                 const std::vector<std::string> &skip = {}) {
    const std::string text = dir.file("oiio.txt");
    std::vector<std::string> all = {"oiiotool"};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back(file);
    EXPECT_EQ(fbtest::runProgram(all, "/dev/null", text), 0);
    std::ifstream f(text);
    std::string kept;
    for (std::string line; std::getline(f, line);) {
        // The input and output paths differ, so lines naming the file would never match between
        // the two. Matching is by substring: a skip word drops every line holding it anywhere.
        bool drop = line.find(file) != std::string::npos;
        for (const std::string &s : skip) drop = drop || line.find(s) != std::string::npos;
        if (!drop) kept += line + "\n";
    }
    return kept;
}

TEST(ExrCopy, KeepsEverySampleBothWindowsAndTheAttributes) {
    // An empty asked leaves the input's compression in force; the last case asks for zips over an
    // rle file. The tiled case also shows that a tiled input comes out in scanlines.
    const struct {
        const char *name;
        Imf::Compression in;
        bool tiled;
        const char *asked;  // ExrOptions::compression
        Imf::Compression out;
    } cases[] = {
        {"scanline zip, kept", Imf::ZIP_COMPRESSION, false, "", Imf::ZIP_COMPRESSION},
        {"tiled piz, kept", Imf::PIZ_COMPRESSION, true, "", Imf::PIZ_COMPRESSION},
        {"scanline rle, as asked", Imf::RLE_COMPRESSION, false, "zips", Imf::ZIPS_COMPRESSION},
    };
    const bool peer = haveOiiotool();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string in = dir.file("in.exr"), out = dir.file("out.exr");
        writeFixture(in, c.in, c.tiled);
        // Built inside the loop so that each case has options of its own, in place before convert
        // runs and gone before the next case.
        fbconv::ThreadExrOptions opt;
        opt.options().compression = c.asked;
        const fbconv::ConvertResult r = convert(in, out);
        ASSERT_EQ(r.outcome, fbconv::Outcome::Converted) << r.message;

        Imf::Header hi, ho;
        const auto want = readAll(in, &hi), got = readAll(out, &ho);
        EXPECT_EQ(got.size(), want.size());
        for (const auto &[name, p] : want) {
            SCOPED_TRACE(name);
            ASSERT_EQ(got.count(name), 1u);
            EXPECT_EQ(got.at(name).first, p.first);
            // Bytes are compared rather than numbers: a NaN is unequal even to itself, and 0
            // equals -0, so a comparison of values would fail on good copies and pass on bad ones.
            EXPECT_TRUE(got.at(name).second == p.second) << "samples differ";
        }
        EXPECT_EQ(ho.dataWindow(), kData);
        EXPECT_EQ(ho.displayWindow(), kDisplay);
        EXPECT_EQ(ho.compression(), c.out);
        EXPECT_FALSE(ho.hasTileDescription());
        EXPECT_EQ(ho.pixelAspectRatio(), 2.0f);
        EXPECT_EQ(ho.screenWindowCenter(), Imath::V2f(0.5f, -0.25f));
        EXPECT_EQ(ho.screenWindowWidth(), 1.5f);
        ASSERT_TRUE(Imf::hasChromaticities(ho));
        EXPECT_EQ(Imf::chromaticities(ho).red, Imath::V2f(0.713f, 0.293f));
        EXPECT_EQ(Imf::chromaticities(ho).white, Imath::V2f(0.32168f, 0.33767f));
        ASSERT_TRUE(Imf::hasTimeCode(ho));
        EXPECT_EQ(Imf::timeCode(ho).timeAndFlags(), Imf::TimeCode(1, 2, 3, 4).timeAndFlags());
        ASSERT_TRUE(Imf::hasFramesPerSecond(ho));
        EXPECT_EQ(Imf::framesPerSecond(ho).n, 24000);
        EXPECT_EQ(Imf::framesPerSecond(ho).d, 1001u);
        ASSERT_TRUE(Imf::hasOwner(ho) && Imf::hasComments(ho));
        EXPECT_EQ(Imf::owner(ho), "the lighting department");
        EXPECT_EQ(Imf::comments(ho), "take 3, \"final\"");
        const auto *shot = ho.findTypedAttribute<Imf::StringAttribute>("studio:shot");
        const auto *take = ho.findTypedAttribute<Imf::IntAttribute>("studio:take");
        ASSERT_TRUE(shot && take);
        EXPECT_EQ(shot->value(), "sh010");
        EXPECT_EQ(take->value(), 3);

        // Without oiiotool the remaining cases still get the OpenEXR checks; the test is marked
        // skipped only after the loop.
        if (!peer) continue;
        // The peer reads the same windows, attributes and values in both.
        const std::vector<std::string> storage = {"compression", "tile", "lineOrder", "oiio:subimages"};
        EXPECT_EQ(oiio(dir, {"--info", "-v"}, out, storage), oiio(dir, {"--info", "-v"}, in, storage));
        const std::string values = oiio(dir, {"--dumpdata"}, out);
        // Two empty or clamped dumps would also be equal, so the text must first show that the
        // special values are in it.
        EXPECT_NE(values.find("nan"), std::string::npos);
        EXPECT_NE(values.find("inf"), std::string::npos);
        EXPECT_EQ(values, oiio(dir, {"--dumpdata"}, in));
    }
    if (!peer) GTEST_SKIP() << "oiiotool is not installed: checked with OpenEXR alone";
}

// Many bands, each of whole rows of a channel sampled every other row and
// column, from a file stored bottom row first.
TEST(ExrCopy, BandsOfSubsampledChannelsFromTheBottomUp) {
    TempDir dir;
    const std::string in = dir.file("in.exr"), out = dir.file("out.exr");
    // 3000 by 1100 pixels from a negative corner. Both minimums are multiples of 2, so the
    // divisions in sliceOf are exact, -4 / 2 = -2 and -2 / 2 = -1, and rounding toward zero cannot
    // shift a row.
    const Imath::Box2i data({-4, -2}, {2995, 1097});
    {
        // The enclosing block ends the writer's life before convert opens the file, as OutputFile
        // completes the file in its destructor.
        Imf::Header h(data, data, 1, Imath::V2f(0, 0), 1, Imf::DECREASING_Y, Imf::ZIPS_COMPRESSION);
        const struct {
            const char *name;
            Imf::PixelType type;
            int sampling;
        } channels[] = {{"Y", Imf::HALF, 1}, {"RY", Imf::HALF, 2}, {"BY", Imf::HALF, 2}, {"Z", Imf::FLOAT, 1}};
        std::vector<Plane> planes;
        Imf::FrameBuffer fb;
        for (const auto &c : channels) {
            h.channels().insert(c.name, Imf::Channel(c.type, c.sampling, c.sampling));
            const size_t n = size_t(dataW(data) / c.sampling * (dataH(data) / c.sampling));
            Plane p(n * sampleBytes(c.type));
            // i * 131 >> 3 alone repeats every 2048 bytes; the i / 4099 term makes the pattern
            // drift, which helps a band put in the wrong place to show.
            for (size_t i = 0; i < p.size(); ++i) p[i] = uint8_t((i * 131 + i / 4099) >> 3);
            planes.push_back(std::move(p));
        }
        for (size_t k = 0; k < std::size(channels); ++k)
            fb.insert(channels[k].name, sliceOf(planes[k], channels[k].type, data, channels[k].sampling,
                                                channels[k].sampling));
        Imf::OutputFile f(in.c_str(), h);
        f.setFrameBuffer(fb);
        f.writePixels(dataH(data));
    }
    const fbconv::ConvertResult r = convert(in, out);
    ASSERT_EQ(r.outcome, fbconv::Outcome::Converted) << r.message;
    Imf::Header ho;
    const auto want = readAll(in), got = readAll(out, &ho);
    // The input's bottom-up order is not carried over, though its compression is.
    EXPECT_EQ(ho.lineOrder(), Imf::INCREASING_Y);
    EXPECT_EQ(ho.compression(), Imf::ZIPS_COMPRESSION);
    EXPECT_EQ(ho.channels().findChannel("RY")->ySampling, 2);
    ASSERT_EQ(got.size(), want.size());
    for (const auto &[name, p] : want) EXPECT_TRUE(got.at(name).second == p.second) << name;
}

TEST(ExrCopy, ALayerComesAtTheTopAndAPartAlone) {
    TempDir dir;
    const std::string in = dir.file("in.exr"), out = dir.file("out.exr");
    writeFixture(in, Imf::PIZ_COMPRESSION, false);
    const auto want = readAll(in);
    {
        fbconv::ThreadExrOptions opt;
        opt.options().layer = "diffuse";
        const fbconv::ConvertResult r = convert(in, out);
        ASSERT_EQ(r.outcome, fbconv::Outcome::Converted) << r.message;
        Imf::Header ho;
        const auto got = readAll(out, &ho);
        ASSERT_EQ(got.size(), 3u);
        for (const char *k : {"R", "G", "B"}) {
            ASSERT_EQ(got.count(k), 1u) << k;
            // The input's top-level R, G and B are half, so float shows these came from the layer.
            EXPECT_EQ(got.at(k).first, Imf::FLOAT);
            EXPECT_TRUE(got.at(k).second == want.at(std::string("diffuse.") + k).second) << k;
        }
        EXPECT_EQ(ho.dataWindow(), kData);
        EXPECT_TRUE(Imf::hasTimeCode(ho));
    }
    {
        fbconv::ThreadExrOptions opt;
        opt.options().layer = "nothing";
        const fbconv::ConvertResult r = convert(in, dir.file("none.exr"));
        EXPECT_EQ(r.outcome, fbconv::Outcome::Failed);
        EXPECT_EQ(r.about, in);
        EXPECT_NE(r.message.find("no layer or channel \"nothing\""), std::string::npos) << r.message;
    }
}

TEST(ExrCopy, DamagedFilesFailAsEveryReadingFails) {
    TempDir dir;
    const std::string in = dir.file("in.exr"), cut = dir.file("cut.exr"), out = dir.file("out.exr");
    writeFixture(in, Imf::ZIP_COMPRESSION, false);
    fbtest::Bytes bytes = fbtest::readFile(in);
    bytes.resize(bytes.size() * 2 / 3);
    fbtest::writeFile(cut, bytes);
    const fbconv::ConvertResult r = convert(cut, out);
    EXPECT_EQ(r.outcome, fbconv::Outcome::Failed);
    EXPECT_EQ(r.about, cut);
    EXPECT_NE(r.message.find("truncated or damaged"), std::string::npos) << r.message;
    // access returns nonzero when the path does not exist: a failed conversion must leave no
    // output file behind.
    EXPECT_NE(access(out.c_str(), F_OK), 0) << "nothing is published";
}

// linear Rec.709 to ACEScg is the primaries' matrix alone: premultiplied
// colour comes out as the matrix times it, alpha and the other channels as
// they were.
TEST(ExrCopy, AChangeOfColourSpaceKeepsEachChannelsType) {
    TempDir dir;
    const std::string in = dir.file("in.exr"), out = dir.file("out.exr");
    const Imath::Box2i box({0, 0}, {5, 0});
    // Opaque colour, values past 1 and below 0, half alpha, an empty pixel, colour with no alpha,
    // and quarter alpha. The matrix applies to the premultiplied values as they stand, so the
    // fifth pixel must keep its colour instead of being divided by a zero alpha or blanked.
    const float rgba[6][4] = {{0.25f, 0.5f, 0.75f, 1}, {4, -1.5f, 0.125f, 1}, {0.1f, 0.2f, 0.05f, 0.5f},
                              {0, 0, 0, 0},            {0.3f, 0.3f, 0.3f, 0}, {1, 0, 0, 0.25f}};
    {
        Imf::Header h(box, box);
        Imf::FrameBuffer fb;
        static std::vector<Plane> planes(5, Plane(6 * 4));
        const char *names[5] = {"R", "G", "B", "A", "Z"};
        for (int k = 0; k < 5; ++k) {
            // G and Z are float and R, B and A half, so the three colour channels mix types within
            // one pixel.
            const Imf::PixelType t = k == 1 ? Imf::FLOAT : k == 4 ? Imf::FLOAT : Imf::HALF;
            h.channels().insert(names[k], Imf::Channel(t));
            for (int x = 0; x < 6; ++x) {
                const float v = k < 4 ? rgba[x][k] : float(x) * 10;
                if (t == Imf::HALF) {
                    // half(v) rounds, 0.1 for one, so expected values are later worked out from
                    // the file as read back and not from rgba.
                    const uint16_t b = half(v).bits();
                    memcpy(&planes[size_t(k)][size_t(x) * 2], &b, 2);
                } else {
                    memcpy(&planes[size_t(k)][size_t(x) * 4], &v, 4);
                }
            }
            fb.insert(names[k], sliceOf(planes[size_t(k)], t, box));
        }
        Imf::OutputFile f(in.c_str(), h);
        f.setFrameBuffer(fb);
        f.writePixels(1);
    }
    fbconv::ThreadExrOptions opt;
    opt.options().colourFrom = "linear";
    opt.options().colourTo = "acescg";
    const fbconv::ConvertResult r = convert(in, out);
    ASSERT_EQ(r.outcome, fbconv::Outcome::Converted) << r.message;
    const auto want = readAll(in), got = readAll(out);
    // Nine numbers, used row by row: output channel k takes m[3k], m[3k + 1] and m[3k + 2] against
    // R, G and B.
    const std::vector<double> m = fbconv::primariesMatrix("rec709", "ap1");
    ASSERT_EQ(m.size(), 9u);
    auto value = [](const std::pair<Imf::PixelType, Plane> &p, int x) {
        if (p.first == Imf::HALF) {
            half h;
            uint16_t b;
            memcpy(&b, &p.second[size_t(x) * 2], 2);
            h.setBits(b);
            return double(float(h));
        }
        float f;
        memcpy(&f, &p.second[size_t(x) * 4], 4);
        return double(f);
    };
    for (const char *k : {"R", "G", "B", "A", "Z"}) EXPECT_EQ(got.at(k).first, want.at(k).first) << k;
    EXPECT_TRUE(got.at("A").second == want.at("A").second);
    EXPECT_TRUE(got.at("Z").second == want.at("Z").second);
    for (int x = 0; x < 6; ++x) {
        double c[3];
        for (int k = 0; k < 3; ++k) c[k] = value(want.at(std::string(1, "RGB"[k])), x);
        for (int k = 0; k < 3; ++k) {
            const double exact = m[size_t(k) * 3] * c[0] + m[size_t(k) * 3 + 1] * c[1] + m[size_t(k) * 3 + 2] * c[2];
            const bool isHalf = k != 1;
            // Half has ten stored mantissa bits, so one part in 1024 covers its rounding; green is
            // float and held to 1e-5. The fixed 1e-6 serves results of 0, where a relative
            // allowance vanishes. An exact 0.5 may be off by about 0.00049 in half.
            EXPECT_NEAR(value(got.at(std::string(1, "RGB"[k])), x), exact,
                        std::fabs(exact) * (isHalf ? 1.0 / 1024 : 1e-5) + 1e-6)
                << "pixel " << x << " channel " << k;
        }
    }
}

}  // namespace

namespace {

// fbinfo's and fb.info's words on the header: each attribute by name, its
// value readable.
TEST(ExrCopy, TheDescriptionGivesEveryAttribute) {
    TempDir dir;
    const std::string in = dir.file("in.exr");
    writeFixture(in, Imf::ZIP_COMPRESSION, true);
    fbconv::Header info;
    std::string error;
    ASSERT_TRUE(fbconv::describeImage(in, false, info, nullptr, error)) << error;
    // Each piece is looked for anywhere in the JSON, so their order is free but their spelling is
    // not: numbers come in a short form, 0.83 for 0.830f and 2 for 2.0f, and windows as min x, min
    // y, max x, max y.
    for (const char *want : {
             R"("attributes":{)",
             R"("chromaticities":{"red":[0.713,0.293],"green":[0.165,0.83],"blue":[0.128,0.044],"white":[0.32168,0.33767]})",
             R"("timeCode":"01:02:03:04")", R"("framesPerSecond":[24000,1001])",
             R"("owner":"the lighting department")", R"("comments":"take 3, \"final\"")", R"("studio:shot":"sh010")",
             R"("studio:take":3)", R"("pixelAspectRatio":2)", R"("screenWindowCenter":[0.5,-0.25])",
             R"("dataWindow":[5,3,33,26])", R"("displayWindow":[0,0,40,30])", R"("lineOrder":"increasingY")",
             R"("tiles":{"xSize":8,"ySize":4,"mode":"one","roundingMode":"down"})",
             R"("diffuse","channels":{"B":"float","G":"float","R":"float"})", R"("id":"uint")"})
        EXPECT_NE(info.json.find(want), std::string::npos) << want << "\n" << info.json;
    EXPECT_EQ(info.json.find(R"("channels":"chlist")"), std::string::npos) << "the layers list them";
    EXPECT_NE(info.details.find("; attributes: chromaticities {"), std::string::npos) << info.details;
    EXPECT_NE(info.details.find("studio:take 3"), std::string::npos) << info.details;
}

}  // namespace
