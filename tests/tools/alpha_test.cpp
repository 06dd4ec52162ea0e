// Alpha kinds through the tools: colour held premultiplied by SGI, RLA, pix
// and OpenEXR and straight by PNG, PAM, TIFF and BMP comes out of each
// conversion of the kind the output stores, as oiiotool reads and writes
// them; --alpha-in for files written the other way.
#include <cmath>
#include <fstream>
#include <sstream>

#include "tooltest.h"

using namespace tooltest;
using fbtest::TempDir;

namespace {


Rgba convertAndRead(const TempDir &dir, const std::string &in, const std::string &out) {
    ToolRun r = runTool("fbconvert", {in, out});
    EXPECT_EQ(r.status, 0) << r.err;
    return readBack(dir, out);
}

// Colour within the rounding a premultiplied 8-bit file allows at each
// alpha (half a step times 255 / alpha, and a step; a file premultiplied
// by truncation, as oiiotool writes, twice that); alpha exact.
void expectWithinRounding(const Rgba &got, const Rgba &want, int slack = 1, bool truncated = false) {
    ASSERT_EQ(got.px.size(), want.px.size());
    for (size_t i = 0; i < want.px.size(); i += 4) {
        const int a = want.px[i + 3];
        EXPECT_EQ(got.px[i + 3], a) << i / 4;
        if (a == 0) continue;  // no colour to keep
        for (size_t c = 0; c < 3; ++c)
            EXPECT_LE(std::abs(got.px[i + c] - want.px[i + c]), (truncated ? 255 / a : 255 / (2 * a)) + slack)
                << "pixel " << i / 4 << " sample " << c << " alpha " << a;
    }
}

// oiiotool's integer samples of an 8-bit file, pixel by pixel (RGBA).
std::vector<int> oiioSamples(const TempDir &dir, const std::string &file, bool unassociated) {
    std::vector<std::string> args = {"oiiotool"};
    if (unassociated) args.insert(args.end(), {"--iconfig", "oiio:UnassociatedAlpha", "1"});
    args.insert(args.end(), {"--dumpdata", file});
    const std::string text = dir.file("dump.txt");
    EXPECT_EQ(fbtest::runProgram(args, "/dev/null", text), 0);
    std::ifstream in(text);
    std::vector<int> out;
    for (std::string line; std::getline(in, line);) {
        size_t colon = line.find("):");
        if (line.find("Pixel (") == std::string::npos || colon == std::string::npos) continue;
        std::istringstream values(line.substr(colon + 2, line.find('(', colon + 2) - colon - 2));
        for (int v; values >> v;) out.push_back(v);
    }
    return out;
}

TEST(Alpha, StraightColourHeldPremultipliedComesBackWithinRounding) {
    TempDir dir;
    const Rgba pic = testPicture(16, 9);
    fbtest::writeFile(dir.file("in.png"), pngOf(pic));
    for (const char *mid : {"mid.sgi", "mid.rla", "mid.pix"}) {
        SCOPED_TRACE(mid);
        ASSERT_EQ(runTool("fbconvert", {dir.file("in.png"), dir.file(mid)}).status, 0);
        // The file holds the colour premultiplied...
        EXPECT_EQ(readBack(dir, dir.file(mid), {"--alpha-in", "straight"}), premultiplied(pic));
        // ...and PNG gets it straight again.
        Rgba back = convertAndRead(dir, dir.file(mid), dir.file("back.png"));
        EXPECT_EQ(back, heldPremultiplied(pic));
        expectWithinRounding(back, pic);
    }
    // Without alpha, the picture over black.
    Rgba flat = convertAndRead(dir, dir.file("in.png"), dir.file("flat.ppm"));
    EXPECT_EQ(flat, premultiplied(pic, true));
}

TEST(Alpha, OpenExrThroughSgiAndRlaGivesThePngItGivesDirectly) {
    TempDir dir;
    const Rgba pic = testPicture(16, 9);
    fbtest::writeFile(dir.file("in.pam"), pamFile(pic));
    ASSERT_EQ(runTool("fbconvert", {dir.file("in.pam"), dir.file("in.exr")}).status, 0);
    const Rgba direct = convertAndRead(dir, dir.file("in.exr"), dir.file("direct.png"));
    expectWithinRounding(direct, pic, 1);
    for (const char *mid : {"mid.sgi", "mid.rla"}) {
        SCOPED_TRACE(mid);
        ASSERT_EQ(runTool("fbconvert", {dir.file("in.exr"), dir.file(mid)}).status, 0);
        expectWithinRounding(convertAndRead(dir, dir.file(mid), dir.file("back.png")), direct);
    }
}

TEST(Alpha, OpenExrFromSgiHoldsNoColourAboveAlpha) {
    NEED_OIIOTOOL();
    TempDir dir;
    fbtest::writeFile(dir.file("in.png"), pngOf(testPicture(16, 9)));
    ASSERT_EQ(runTool("fbconvert", {dir.file("in.png"), dir.file("mid.sgi")}).status, 0);
    ASSERT_EQ(runTool("fbconvert", {dir.file("mid.sgi"), dir.file("out.exr")}).status, 0);
    // oiiotool prints half values as floats: read every number of each pixel.
    const std::string text = dir.file("dump.txt");
    ASSERT_EQ(fbtest::runProgram({"oiiotool", "--dumpdata", dir.file("out.exr")}, "/dev/null", text), 0);
    std::ifstream in(text);
    int pixels = 0;
    for (std::string line; std::getline(in, line);) {
        size_t colon = line.find("):");
        if (colon == std::string::npos) continue;
        std::istringstream values(line.substr(colon + 2));
        double v[4];
        ASSERT_TRUE(values >> v[0] >> v[1] >> v[2] >> v[3]) << line;
        for (int c = 0; c < 3; ++c) EXPECT_LE(v[c], v[3] * 1.002 + 1e-4) << line;
        ++pixels;
    }
    EXPECT_EQ(pixels, 16 * 9);
}

TEST(Alpha, AnAssociatedAlphaTiffComesOutStraightAsOiiotoolGivesIt) {
    NEED_OIIOTOOL();
    TempDir dir;
    const Rgba pic = testPicture(16, 9);
    fbtest::writeFile(dir.file("in.png"), pngOf(pic));
    // oiiotool writes TIFF with associated alpha, colour premultiplied.
    ASSERT_EQ(fbtest::runProgram({"oiiotool", dir.file("in.png"), "-o", dir.file("assoc.tif")}, "/dev/null",
                                 "/dev/null"),
              0);
    ASSERT_EQ(fbtest::runProgram({"oiiotool", dir.file("assoc.tif"), "-o", dir.file("theirs.png")}, "/dev/null",
                                 "/dev/null"),
              0);
    const Rgba ours = convertAndRead(dir, dir.file("assoc.tif"), dir.file("ours.png"));
    expectWithinRounding(ours, pic, 1, true);
    // The same file straightened by oiiotool: the same but for rounding.
    const Rgba theirs = readBack(dir, dir.file("theirs.png"));
    ASSERT_EQ(ours.px.size(), theirs.px.size());
    for (size_t i = 0; i < ours.px.size(); ++i)
        if (ours.px[i | 3]) {
            EXPECT_NEAR(ours.px[i], theirs.px[i], 1) << i;
        }
    // Into SGI it goes as the file holds it: both read as they are alike.
    ASSERT_EQ(runTool("fbconvert", {dir.file("assoc.tif"), dir.file("assoc.sgi")}).status, 0);
    EXPECT_EQ(readBack(dir, dir.file("assoc.tif"), {"--alpha-in", "straight"}),
              readBack(dir, dir.file("assoc.sgi"), {"--alpha-in", "straight"}));
}

TEST(Alpha, ATiffFromSgiReadsInOiiotoolAsInTheTools) {
    NEED_OIIOTOOL();
    TempDir dir;
    const Rgba pic = testPicture(16, 9);
    fbtest::writeFile(dir.file("in.pam"), pamFile(pic));
    ASSERT_EQ(runTool("fbconvert", {dir.file("in.pam"), dir.file("in.sgi")}).status, 0);
    ASSERT_EQ(runTool("fbconvert", {dir.file("in.sgi"), dir.file("out.tif")}).status, 0);
    const Rgba ours = readBack(dir, dir.file("out.tif"));
    EXPECT_EQ(ours, heldPremultiplied(pic));
    // The file's own samples, as oiiotool reads them unconverted, are the
    // straight colour the tools read; its default reading associates them
    // again, giving what the SGI holds.
    const std::vector<int> raw = oiioSamples(dir, dir.file("out.tif"), true);
    ASSERT_EQ(raw.size(), ours.px.size());
    for (size_t i = 0; i < raw.size(); ++i) EXPECT_EQ(raw[i], ours.px[i]) << i;
    const std::vector<int> associated = oiioSamples(dir, dir.file("out.tif"), false);
    const Rgba sgiHolds = premultiplied(pic);
    ASSERT_EQ(associated.size(), sgiHolds.px.size());
    for (size_t i = 0; i < associated.size(); ++i) EXPECT_NEAR(associated[i], sgiHolds.px[i], 1) << i;
}

TEST(Alpha, AlphaInTakesAFileWrittenTheOtherWay) {
    TempDir dir;
    const Rgba pic = testPicture(16, 9);
    // A PNG whose colour was premultiplied by the program that wrote it.
    fbtest::writeFile(dir.file("wrong.png"), pngOf(premultiplied(pic)));
    ToolRun r = runTool("fbconvert", {"--alpha-in", "premultiplied", dir.file("wrong.png"), dir.file("fixed.png")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readBack(dir, dir.file("fixed.png")), heldPremultiplied(pic));
    // Into SGI it goes as it is; --alpha-in=straight reads that back unchanged.
    r = runTool("fbconvert", {"--alpha-in=premultiplied", dir.file("wrong.png"), dir.file("as.sgi")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(readBack(dir, dir.file("as.sgi"), {"--alpha-in", "straight"}), premultiplied(pic));
    // Per scanline, the rows are converted as they come.
    r = runTool("fbconvert", {"--scanline", "--alpha-in", "straight", dir.file("as.sgi"), dir.file("rows.pam")});
    ASSERT_EQ(r.status, 0) << r.err;
    Rgba rows;
    ASSERT_TRUE(parsePam(fbtest::readFile(dir.file("rows.pam")), rows));
    EXPECT_EQ(rows, premultiplied(pic));

    r = runTool("fbconvert", {"--alpha-in", "associated", dir.file("wrong.png"), dir.file("x.png")});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("--alpha-in takes straight or premultiplied"), std::string::npos) << r.err;
    EXPECT_NE(runTool("fbconvert", {"--help"}).out.find("--alpha-in"), std::string::npos);
}

}  // namespace

namespace {

// What the library can deliver decides the depth: a 16-bit CIE L*a*b* TIFF
// goes through libtiff's RGBA conversion, which hands over 8 bits.
TEST(LibraryFacts, ASixteenBitLabTiffConverts) {
    TempDir dir;
    fbtest::writeFile(dir.file("lab.tif"), tiffFile(2, 1, 3, 16, 8, Bytes{0xff, 0xff, 0, 0, 0, 0, 0, 0x80, 0, 0, 0, 0}));
    ToolRun r = runTool("fbconvert", {dir.file("lab.tif"), dir.file("lab.png")});
    ASSERT_EQ(r.status, 0) << r.err;
    const Rgba got = readBack(dir, dir.file("lab.png"));
    ASSERT_EQ(got.px.size(), 8u);
    EXPECT_EQ(got.px[0], 255);  // L* 100: white
    EXPECT_EQ(got.px[3], 255);
    EXPECT_LT(got.px[4], got.px[0]);
}

}  // namespace
