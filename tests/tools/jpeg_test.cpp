// JPEG through the tools, against what Pillow writes and decodes: baseline,
// progressive, grey, CMYK with Adobe's inverted samples, every EXIF
// orientation; and files cut short or declaring more than they hold.
#include <sstream>

#include "tooltest.h"

using namespace tooltest;
using fbtest::TempDir;

namespace {

// Pillow writes each case as NAME.jpg and its own decoding, turned upright
// and as RGBA, as NAME.ref ("W H\n" and the bytes, top row first).
const char *kPillowScript = R"(
import sys
from PIL import Image, ImageOps
d = sys.argv[1]
w, h = 37, 23
im = Image.new("RGB", (w, h))
im.putdata([((x * 7 + y * 3) % 256, (x * y) % 256, (255 - x * 5) % 256) for y in range(h) for x in range(w)])
cases = {
    "baseline": (im, dict(quality=90)),
    "baseline444": (im, dict(quality=95, subsampling=0)),
    "progressive": (im, dict(quality=85, progressive=True)),
    "grey": (im.convert("L"), dict(quality=90)),
    "cmyk": (im.convert("CMYK"), dict(quality=92)),
}
for o in range(2, 9):
    exif = Image.Exif()
    exif[0x0112] = o
    cases["orient%d" % o] = (im, dict(quality=90, exif=exif.tobytes()))
for name, (pic, opts) in cases.items():
    pic.save("%s/%s.jpg" % (d, name), **opts)
    got = ImageOps.exif_transpose(Image.open("%s/%s.jpg" % (d, name))).convert("RGBA")
    with open("%s/%s.ref" % (d, name), "wb") as f:
        f.write(b"%d %d\n" % got.size + got.tobytes())
)";

// Must match the keys of `cases` in the Python script, or a test looks for a file that was never
// written. Orientation 1 changes nothing, so the numbered ones start at 2.
std::vector<std::string> caseNames() {
    std::vector<std::string> names = {"baseline", "baseline444", "progressive", "grey", "cmyk"};
    for (int o = 2; o <= 8; ++o) names.push_back("orient" + std::to_string(o));
    return names;
}

// The script gets the directory as its argument and writes into it. False covers any exit status
// but 0, a failing Pillow included.
bool pillowCases(const TempDir &dir, const std::string &python) {
    fbtest::writeFile(dir.file("make.py"), bytes(kPillowScript));
    return fbtest::runProgram({python, dir.file("make.py"), dir.path()}) == 0;
}

Rgba readRef(const std::string &path) {
    Bytes b = fbtest::readFile(path);
    std::string s = str(b);
    Rgba p;
    std::istringstream head(s.substr(0, s.find('\n')));
    head >> p.width >> p.height;
    // Pixels begin after the first newline. Only the first counts, because a pixel byte may have
    // the value of a newline too.
    p.px.assign(b.begin() + long(s.find('\n') + 1), b.end());
    return p;
}

TEST(Jpeg, DecodesAsPillowDoesAndStandsUpright) {
    const std::string python = fbtest::pillowPython();
    if (python.empty()) GTEST_SKIP() << "no Python with Pillow";
    TempDir dir;
    ASSERT_TRUE(pillowCases(dir, python));
    for (const auto &name : caseNames()) {
        SCOPED_TRACE(name);
        const std::string jpg = dir.file(name + ".jpg"), pam = dir.file(name + ".pam");
        ToolRun r = runTool("fbconvert", {jpg, pam});
        ASSERT_EQ(r.status, 0) << r.err;
        Rgba got, want = readRef(dir.file(name + ".ref"));
        ASSERT_TRUE(parsePam(fbtest::readFile(pam), got));
        EXPECT_EQ(got.width, want.width);
        EXPECT_EQ(got.height, want.height);
        // The match is exact, with no tolerance. Comparing inside EXPECT_TRUE keeps a failure from
        // printing thousands of bytes.
        EXPECT_TRUE(got.px == want.px);
    }
}

TEST(Jpeg, InfoShowsItAndSumsWhatItDelivers) {
    const std::string python = fbtest::pillowPython();
    if (python.empty()) GTEST_SKIP() << "no Python with Pillow";
    TempDir dir;
    ASSERT_TRUE(pillowCases(dir, python));
    // Width is the upright one, so orient6 shows 23 for a picture coded as 37 x 23. Channels are
    // those coded in the file: 1 for grey and 4 for CMYK, though RGBA is delivered.
    const struct {
        const char *name, *coding, *colour;
        int width, channels, orientation;
    } cases[] = {
        {"baseline", "baseline", "colour", 37, 3, 1},
        {"progressive", "progressive", "colour", 37, 3, 1},
        {"grey", "baseline", "grey", 37, 1, 1},
        {"cmyk", "baseline", "cmyk", 37, 4, 1},
        {"orient6", "baseline", "colour", 23, 3, 6},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string jpg = dir.file(std::string(c.name) + ".jpg"), png = dir.file(std::string(c.name) + ".png");
        ToolRun r = runTool("fbinfo", {"--json", "--checksum", jpg});
        ASSERT_EQ(r.status, 0) << r.err;
        Json j;
        ASSERT_TRUE(JsonParser(r.out).parse(j)) << r.out;
        EXPECT_EQ(j["format"].s(), "jpeg");
        EXPECT_EQ(j["coding"].s(), c.coding);
        EXPECT_EQ(j["colour"].s(), c.colour);
        EXPECT_EQ(j["width"].n(), c.width);
        EXPECT_EQ(j["channels"].n(), c.channels);
        EXPECT_EQ(j["bits"].n(), 8);
        EXPECT_EQ(j["orientation"].n(), c.orientation);
        ASSERT_EQ(runTool("fbconvert", {jpg, png}).status, 0);
        ToolRun p = runTool("fbinfo", {"--json", "--checksum", png});
        Json jp;
        ASSERT_TRUE(JsonParser(p.out).parse(jp)) << p.out;
        // The sum fbinfo takes from the JPEG must equal that of the PNG fbconvert made from it,
        // which ties both tools to the same upright pixels.
        EXPECT_EQ(j["crc32"].s(), jp["crc32"].s());
    }
    ToolRun text = runTool("fbinfo", {dir.file("cmyk.jpg"), dir.file("orient6.jpg")});
    EXPECT_NE(text.out.find("jpeg 37x23, 4 channels, 8 bits, baseline, cmyk (Adobe, inverted)"), std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("jpeg 23x37, 3 channels, 8 bits, baseline, colour, orientation 6 applied"),
              std::string::npos)
        << text.out;
}

// The SOF0 segment's height and width, big-endian after its precision byte.
Bytes withSize(Bytes jpg, int w, int h) {
    // Starts after the two-byte SOI and looks for the frame header, FF C0 for baseline or FF C2
    // for progressive. The bound keeps the last byte written, i + 8, inside the file. With no such
    // header the bytes come back unchanged.
    for (size_t i = 2; i + 9 < jpg.size(); ++i)
        if (jpg[i] == 0xff && (jpg[i + 1] == 0xc0 || jpg[i + 1] == 0xc2)) {
            // After the marker come two bytes of length and one of precision, which puts the
            // height at i + 5 and the width at i + 7. A side of 65000 is 0xFDE8, stored as FD E8.
            jpg[i + 5] = uint8_t(h >> 8);
            jpg[i + 6] = uint8_t(h);
            jpg[i + 7] = uint8_t(w >> 8);
            jpg[i + 8] = uint8_t(w);
            break;
        }
    return jpg;
}

TEST(Jpeg, DamagedFilesFailByName) {
    const std::string python = fbtest::pillowPython();
    if (python.empty()) GTEST_SKIP() << "no Python with Pillow";
    TempDir dir;
    ASSERT_TRUE(pillowCases(dir, python));
    const Bytes base = fbtest::readFile(dir.file("baseline.jpg")),
                prog = fbtest::readFile(dir.file("progressive.jpg"));
    Bytes garbage = base;
    // The last two bytes are left alone, so the file still ends in its EOI marker and only the
    // coded data is spoilt.
    for (size_t i = base.size() / 2; i < base.size() - 2; ++i) garbage[i] = 0xff;
    // The cuts fall at different depths: after the first byte of the second marker, inside the
    // headers, and inside the coded data of each kind. The last two keep all their data but claim
    // a far larger picture.
    const struct Case {
        const char *name;
        Bytes bytes;
        const char *says;
    } cases[] = {
        {"soi.jpg", Bytes(base.begin(), base.begin() + 3), "JPEG: "},
        {"cut-header.jpg", Bytes(base.begin(), base.begin() + 100), "JPEG: "},
        {"cut-data.jpg", Bytes(base.begin(), base.end() - long(base.size() / 3)), "JPEG: "},
        {"cut-progressive.jpg", Bytes(prog.begin(), prog.end() - long(prog.size() / 4)), "JPEG: "},
        {"garbage.jpg", garbage, "JPEG: "},
        // By bands the size is no limit: the data the file lacks are.
        {"huge.jpg", withSize(base, 65000, 65000), "too short for its 65000 x 65000"},
        {"big-in-little.jpg", withSize(base, 16000, 16000), "too short for its 16000 x 16000"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = dir.file(c.name), out = dir.file(std::string(c.name) + ".png");
        fbtest::writeFile(in, c.bytes);
        ToolRun r = runTool("fbconvert", {in, out});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(in + ": "), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        // A failed conversion must leave no output behind, not even a partial one.
        EXPECT_FALSE(fbtest::fileExists(out));
    }
}

// An APP1 segment holding only an EXIF orientation of the given TIFF type
// (1 BYTE, 3 SHORT, 4 LONG), in either byte order, put after the SOI.
Bytes withOrientation(const Bytes &jpg, int type, uint32_t value, bool little) {
    // Appends the low n bytes of v in the chosen order. 0x0112 over two bytes gives 01 12
    // big-endian and 12 01 little-endian.
    auto put = [&](Bytes &b, uint32_t v, int n) {
        for (int k = 0; k < n; ++k) b.push_back(uint8_t(v >> (8 * (little ? k : n - 1 - k))));
    };
    Bytes tiff = {uint8_t(little ? 'I' : 'M'), uint8_t(little ? 'I' : 'M')};
    put(tiff, 42, 2);
    // The offset of the directory, counted from the byte-order mark: it follows this 8-byte header
    // at once.
    put(tiff, 8, 4);
    put(tiff, 1, 2);  // one entry
    put(tiff, 0x0112, 2);
    put(tiff, uint32_t(type), 2);
    put(tiff, 1, 4);
    // A value shorter than four bytes sits at the front of the entry's four-byte field, and the
    // loop below fills the rest. A big-endian SHORT of 7 is stored as 00 07 00 00.
    const int bytes = type == 1 ? 1 : type == 3 ? 2 : 4;
    put(tiff, value, bytes);
    for (int k = bytes; k < 4; ++k) tiff.push_back(0);
    put(tiff, 0, 4);  // no next IFD
    Bytes app1 = {0xff, 0xe1, 0, 0, 'E', 'x', 'i', 'f', 0, 0};
    app1.insert(app1.end(), tiff.begin(), tiff.end());
    // The length counts itself but not the marker. The TIFF part is 8 + 2 + 12 + 4 = 26 bytes and
    // the segment 36, so 34 is stored. It has to be set after the insert, and is big-endian
    // whatever `little` says.
    app1[2] = uint8_t((app1.size() - 2) >> 8);
    app1[3] = uint8_t(app1.size() - 2);
    Bytes out(jpg.begin(), jpg.begin() + 2);
    out.insert(out.end(), app1.begin(), app1.end());
    out.insert(out.end(), jpg.begin() + 2, jpg.end());
    return out;
}

TEST(Jpeg, AnOrientationOfAnyIntegerTypeIsApplied) {
    const std::string python = fbtest::pillowPython();
    if (python.empty()) GTEST_SKIP() << "no Python with Pillow";
    TempDir dir;
    ASSERT_TRUE(pillowCases(dir, python));
    const Bytes base = fbtest::readFile(dir.file("baseline.jpg"));
    const struct {
        int type, orientation;
        bool little;
    } cases[] = {{4, 6, false}, {4, 8, true}, {1, 5, true}, {3, 7, false}};
    for (const auto &c : cases) {
        const std::string name = "t" + std::to_string(c.type) + "o" + std::to_string(c.orientation);
        SCOPED_TRACE(name);
        const std::string jpg = dir.file(name + ".jpg"), pam = dir.file(name + ".pam");
        fbtest::writeFile(jpg, withOrientation(base, c.type, uint32_t(c.orientation), c.little));
        ASSERT_EQ(runTool("fbconvert", {jpg, pam}).status, 0);
        // Pillow's own file of that orientation holds the same coded data.
        Rgba got, want = readRef(dir.file("orient" + std::to_string(c.orientation) + ".ref"));
        ASSERT_TRUE(parsePam(fbtest::readFile(pam), got));
        EXPECT_EQ(got.width, want.width);
        EXPECT_EQ(got.height, want.height);
        EXPECT_TRUE(got.px == want.px);
    }
}

// Any exit status from 0 up counts as installed, so a program that answers -version with an error
// code doesn't skip the test.
bool haveCjpeg() {
    return fbtest::runProgram({"cjpeg", "-version"}, "/dev/null", "/dev/null") >= 0 &&
           fbtest::runProgram({"djpeg", "-version"}, "/dev/null", "/dev/null") >= 0;
}

// A PPM of w x h pixels: a flat grey, or a pattern with detail in every channel.
Bytes ppm(int w, int h, bool flat) {
    const std::string head = "P6\n" + std::to_string(w) + " " + std::to_string(h) + "\n255\n";
    Bytes b(head.begin(), head.end());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // The sums wrap modulo 256, negative ones included. At x 60, y 42 red is 546, stored
            // as 34, and blue is -3, stored as 253.
            b.push_back(flat ? 128 : uint8_t(x * 7 + y * 3));
            b.push_back(flat ? 128 : uint8_t(x * y));
            b.push_back(flat ? 128 : uint8_t(255 - x * 5 + y));
        }
    return b;
}

// cjpeg's files that TurboJPEG's shortcut refuses or that its size rule
// took for cut ones decode as djpeg decodes them, pixel for pixel; an
// arithmetic-coded file cut short still fails.
TEST(Jpeg, ArithmeticAndEverySamplingDecodeAsDjpegDoes) {
    if (!haveCjpeg()) GTEST_SKIP() << "cjpeg and djpeg are not installed";
    TempDir dir;
    fbtest::writeFile(dir.file("flat.ppm"), ppm(1920, 1080, true));
    // Neither side is a multiple of 8 (61 = 7 * 8 + 5, 43 = 5 * 8 + 3), so the blocks at the right
    // and bottom edges are only partly picture.
    fbtest::writeFile(dir.file("pattern.ppm"), ppm(61, 43, false));
    const struct {
        const char *name, *source;
        std::vector<std::string> options;
    } cases[] = {
        {"flat-arithmetic", "flat.ppm", {"-arithmetic"}},
        {"arithmetic-progressive", "pattern.ppm", {"-arithmetic", "-progressive"}},
        {"sample4x2", "pattern.ppm", {"-sample", "4x2"}},
        {"sample3x1", "pattern.ppm", {"-sample", "3x1"}},
        {"chroma-finer", "pattern.ppm", {"-sample", "1x1,2x2,2x2"}},
        {"sample4x2-progressive", "pattern.ppm", {"-sample", "4x2", "-progressive"}},
        {"grey-arithmetic", "pattern.ppm", {"-grayscale", "-arithmetic"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string jpg = dir.file(std::string(c.name) + ".jpg"), ref = dir.file(std::string(c.name) + ".pnm");
        std::vector<std::string> args = {"cjpeg"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        // cjpeg reads the PPM from its standard input and writes the JPEG to its standard output;
        // djpeg below takes the file by name.
        ASSERT_EQ(fbtest::runProgram(args, dir.file(c.source), jpg), 0);
        ASSERT_EQ(fbtest::runProgram({"djpeg", "-pnm", jpg}, "", ref), 0);
        ToolRun a = runTool("fbinfo", {"--checksum", jpg}), b = runTool("fbinfo", {"--checksum", ref});
        ASSERT_EQ(a.status, 0) << a.err;
        ASSERT_EQ(b.status, 0) << b.err;
        // Only the text from "crc32" on is compared, since what comes before describes two
        // different files.
        EXPECT_EQ(a.out.substr(a.out.find("crc32")), b.out.substr(b.out.find("crc32")));
    }
    // Shows that the case is what it is meant to be: over two million pixels in fewer than 300
    // bytes. A rule judging by size alone would take such a file for a cut one.
    EXPECT_LT(fbtest::readFile(dir.file("flat-arithmetic.jpg")).size(), 300u);
    const Bytes flat = fbtest::readFile(dir.file("flat-arithmetic.jpg")),
                prog = fbtest::readFile(dir.file("arithmetic-progressive.jpg")),
                odd = fbtest::readFile(dir.file("sample4x2.jpg"));
    const struct {
        const char *name;
        Bytes bytes;
    } cut[] = {
        {"cut-flat.jpg", Bytes(flat.begin(), flat.end() - 20)},
        {"cut-progressive.jpg", Bytes(prog.begin(), prog.end() - long(prog.size() / 3))},
        {"cut-4x2.jpg", Bytes(odd.begin(), odd.end() - long(odd.size() / 3))},
    };
    for (const auto &c : cut) {
        SCOPED_TRACE(c.name);
        fbtest::writeFile(dir.file(c.name), c.bytes);
        ToolRun r = runTool("fbinfo", {"--checksum", dir.file(c.name)});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("JPEG: "), std::string::npos) << r.err;
    }
}

}  // namespace
