// OpenEXR through the tools, against files oiiotool writes and reads: every
// channel type, tiling and compression, layers and windows, the transfer
// and alpha conventions, values beyond 0..1, and damaged files.
#include <array>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "tooltest.h"

using namespace tooltest;
using fbtest::TempDir;

namespace {


// oiiotool with `args`; its standard output into `out` when given.
void oiio(const std::vector<std::string> &args, const std::string &out = "/dev/null") {
    std::vector<std::string> all = {"oiiotool"};
    all.insert(all.end(), args.begin(), args.end());
    // A failure ends this helper but not its caller, which then stops at its own checks on the
    // files or samples.
    ASSERT_EQ(fbtest::runProgram(all, "/dev/null", out), 0) << args[0];
}

// (x, y) of the display window -> the samples there, as oiiotool reads them.
using Samples = std::map<std::pair<int, int>, std::vector<double>>;

// oiiotool's pixel dump of each file in `files`, in that order.
std::vector<Samples> dump(const TempDir &dir, const std::vector<std::string> &files) {
    std::vector<std::string> args = {"--dumpdata"};
    args.insert(args.end(), files.begin(), files.end());
    std::string text = dir.file("dump.txt");
    // One run dumps all files to one text, and the headings between the pixel lines tell where the
    // next file begins.
    oiio(args, text);
    std::vector<Samples> out;
    std::ifstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // A line that is not a pixel opens a new entry, so the result pairs up with the file list
        // only while oiiotool prints one such line per file. The tests with long lists compare the
        // two sizes before they use an index.
        if (line.find("Pixel (") == std::string::npos) {
            out.emplace_back();
            continue;
        }
        int x = 0, y = 0;
        sscanf(line.c_str(), " Pixel (%d, %d):", &x, &y);
        // uint samples come with their 0..1 values in parentheses.
        size_t from = line.find('(', line.find(':'));
        // The search for a parenthesis started at the colon, since the coordinates have
        // parentheses of their own. From "Pixel (3, 1): 4294967295 0 (1.0 0.0)" this keeps "1.0
        // 0.0"; without a second pair, all that follows the colon is taken.
        std::string values = from == std::string::npos ? line.substr(line.find(':') + 1)
                                                       : line.substr(from + 1, line.rfind(')') - from - 1);
        std::istringstream vs(values);
        std::vector<double> v;
        // Words go through strtod because it also understands inf and nan, which reading a double
        // straight from a stream need not.
        std::string word;
        while (vs >> word) v.push_back(strtod(word.c_str(), nullptr));
        if (!out.empty()) out.back()[{x, y}] = v;
    }
    return out;
}

// The sRGB curve: a straight piece near black, a power above it. 0.25 gives 0.5371 and 0.5 gives
// 0.7354, which are 137 and 188 of 255.
double srgb(double x) { return x <= 0.0031308 ? 12.92 * x : 1.055 * std::pow(x, 1 / 2.4) - 0.055; }
// Undoes srgb piece by piece; 0.04045 is about where the straight piece ends on the encoded side.
double srgbInverse(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }

// The integer of `levels` a linear value becomes: 0..1 clamped, sRGB-encoded
// unless linear.  Nothing but where the exact value sits next to a rounding
// boundary may go either way (oiiotool prints its values rounded).
// A colour kept premultiplied at some point on its way (`alpha` below 1) may
// be off by the rounding of that: half a step times the maximum over alpha.
void expectSample(double linear, bool lin, double levels, int got, const std::string &where, double alpha = 1) {
    double x = std::isnan(linear) ? 0 : std::clamp(linear, 0.0, 1.0);
    double exact = (lin ? x : srgb(x)) * levels;
    double frac = exact - std::floor(exact);
    const double a = std::lround(std::clamp(alpha, 0.0, 1.0) * levels);
    if (a < levels)
        EXPECT_NEAR(got, exact, a > 0 ? 0.5 * levels / a + 1 : levels) << where;
    else if (std::fabs(frac - 0.5) < 0.02)
        EXPECT_NEAR(got, exact, 0.6) << where;
    else
        EXPECT_EQ(got, std::lround(exact)) << where;
}

// `file` converted to PAM (straight alpha, 16 bits) and through SGI
// (premultiplied, 8 bits) back to PAM (straight), each checked against
// oiiotool's reading.
void checkAgainst(const TempDir &dir, const std::string &file, const Samples &ref, int width, int height,
                  const std::vector<std::string> &options, bool linear, double gain) {
    std::string pam = dir.file("out.pam"), sgi = dir.file("out.sgi"), sgiPam = dir.file("sgi.pam");
    std::vector<std::string> a = options, b = options;
    a.insert(a.end(), {file, pam});
    b.insert(b.end(), {file, sgi});
    ToolRun r = runTool("fbconvert", a);
    ASSERT_EQ(r.status, 0) << r.err;
    r = runTool("fbconvert", b);
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(runTool("fbconvert", {sgi, sgiPam}).status, 0);
    Rgba straight, viaSgi;
    std::vector<uint16_t> deep;
    ASSERT_TRUE(parsePam(fbtest::readFile(pam), straight, &deep));
    ASSERT_TRUE(parsePam(fbtest::readFile(sgiPam), viaSgi));
    ASSERT_EQ(straight.width, width);
    ASSERT_EQ(straight.height, height);
    for (const auto &[xy, v] : ref) {
        const size_t i = (size_t(xy.second) * size_t(width) + size_t(xy.first)) * 4;
        const std::string where = file + " at " + std::to_string(xy.first) + "," + std::to_string(xy.second);
        const bool grey = v.size() <= 2;
        const double alpha = v.size() == 4 ? v[3] : v.size() == 2 ? v[1] : 1;
        for (int c = 0; c < 3; ++c) {
            const double value = v[grey ? 0 : size_t(c)] * gain;
            const double straightValue = alpha > 0 && alpha < 1 ? value / alpha : value;
            expectSample(straightValue, linear, 65535, deep[i + size_t(c)], where + " straight", alpha);
            expectSample(straightValue, linear, 255, viaSgi.px[i + size_t(c)], where + " through SGI", alpha);
        }
        expectSample(alpha, true, 65535, deep[i + 3], where + " alpha");
        expectSample(alpha, true, 255, viaSgi.px[i + 3], where + " alpha");
    }
}

// The corners hold a fully transparent black, values above 1 and alphas of 1, 0.5 and 0.25, so the
// pixels in between cover fractional alpha together with colours that need clamping.
const char *kGradient =
    "fill:topleft=0,0,0,0:topright=2,0.5,0.1,1:bottomleft=0.01,1,0.3,0.5:bottomright=0.5,0.2,1.5,0.25";

TEST(Exr, ReadsEveryKindOfFileOiiotoolWrites) {
    NEED_OIIOTOOL();
    struct Case {
        const char *name;
        std::vector<std::string> write;     // oiiotool's settings for this output
        std::vector<std::string> options;   // fbconvert's
        // Must agree with the options of the same case, as must gain: they tell checkAgainst what
        // those options should do. An exposure of -1.5 is a factor of 2^-1.5, about 0.354.
        bool linear = false;
        double gain = 1;
    };
    // Lossy compressions can stand beside the others because the reference is what oiiotool reads
    // back from each file, not the gradient it was made from.
    const std::vector<Case> cases = {
        {"half-piz.exr", {"-d", "half", "--compression", "piz"}, {}},
        {"float-zip.exr", {"-d", "float", "--compression", "zip"}, {}},
        {"uint.exr", {"-d", "uint32", "--compression", "zips"}, {}},
        {"half-none.exr", {"-d", "half", "--compression", "none"}, {}},
        {"half-b44.exr", {"-d", "half", "--compression", "b44a"}, {}},
        {"half-dwaa.exr", {"-d", "half", "--compression", "dwaa"}, {}},
        {"float-pxr24.exr", {"-d", "float", "--compression", "pxr24"}, {}},
        {"linear.exr", {"-d", "half", "--compression", "rle"}, {"--linear"}, true},
        {"exposure.exr", {"-d", "half", "--compression", "piz"}, {"--exposure", "-1.5"}, false, std::exp2(-1.5)},
        {"half-tiled-rle.exr", {"-d", "half", "--compression", "rle", "--tile", "8", "8"}, {}},
        {"float-tiled-dwab.exr", {"-d", "float", "--compression", "dwab", "--tile", "8", "4"}, {}},
    };
    TempDir dir;
    // A single oiiotool command paints the gradient once and writes it out for each case. Settings
    // such as --tile hold for the outputs that follow, which is why the tiled cases come last; a
    // scanline case added after them would be tiled too.
    std::vector<std::string> make = {"--pattern", kGradient, "19x13", "4"}, files;
    for (const auto &c : cases) {
        make.insert(make.end(), c.write.begin(), c.write.end());
        make.insert(make.end(), {"-o", dir.file(c.name)});
        files.push_back(dir.file(c.name));
    }
    oiio(make);
    std::vector<Samples> refs = dump(dir, files);
    ASSERT_EQ(refs.size(), cases.size());
    for (size_t k = 0; k < cases.size(); ++k) {
        SCOPED_TRACE(cases[k].name);
        // All 247 pixels must be in the dump, as checkAgainst would silently pass over a missing
        // one.
        ASSERT_EQ(refs[k].size(), 19u * 13u);
        checkAgainst(dir, files[k], refs[k], 19, 13, cases[k].options, cases[k].linear, cases[k].gain);
    }
}

TEST(Exr, GreyLayersAndTheDataWindow) {
    NEED_OIIOTOOL();
    TempDir dir;
    const std::string y = dir.file("y.exr"), ya = dir.file("ya.exr"), layers = dir.file("layers.exr"),
                      window = dir.file("window.exr");
    oiio({"--pattern", "fill:top=0.02:bottom=0.9", "5x4", "1", "--chnames", "Y", "-d", "half", "-o", y});
    oiio({"--pattern", "fill:top=0.02,1:bottom=0.3,0.5", "5x4", "2", "--chnames", "Y,A", "-o", ya});
    oiio({"--pattern", "constant:color=0.1,0.2,0.3,1,0.9,0.8,0.7,0.25", "4x3", "8", "--chnames",
          "R,G,B,A,diffuse.R,diffuse.G,diffuse.B,Z", "-d", "half", "-o", layers});
    // A data window smaller than the display window and moved inside it. This file is left out of
    // the dump below; its expected pixels are built by hand.
    oiio({"--pattern", "constant:color=0.25,0.5,0.75", "4x3", "3", "--origin", "+2+1", "--fullsize", "8x6+0+0",
          "-o", window});
    std::vector<Samples> refs = dump(dir, {y, ya, layers});
    checkAgainst(dir, y, refs[0], 5, 4, {}, false, 1);
    checkAgainst(dir, ya, refs[1], 5, 4, {}, false, 1);

    // oiiotool lists R, G, B, A, Z, diffuse.R, diffuse.G, diffuse.B.
    Samples top, diffuse, z;
    for (const auto &[xy, v] : refs[2]) {
        ASSERT_EQ(v.size(), 8u);
        top[xy] = {v[0], v[1], v[2], v[3]};
        // Three samples, so checkAgainst expects opaque pixels: a layer without an alpha of its
        // own must not borrow the A of the top layer.
        diffuse[xy] = {v[5], v[6], v[7]};
        z[xy] = {v[4]};
    }
    checkAgainst(dir, layers, top, 4, 3, {}, false, 1);
    checkAgainst(dir, layers, diffuse, 4, 3, {"--layer", "diffuse"}, false, 1);
    // Z is a single channel and not a layer, yet --layer takes its name and shows it as grey.
    checkAgainst(dir, layers, z, 4, 3, {"--layer", "Z"}, false, 1);
    ToolRun r = runTool("fbconvert", {"--layer", "specular", layers, dir.file("no.png")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("no layer or channel \"specular\"; layers: diffuse"), std::string::npos) << r.err;

    // The data window sits at 2,1 in an 8 x 6 picture; around it all is transparent.
    Samples placed;
    // A 4 x 3 window at 2,1 covers columns 2 to 5 and rows 1 to 3. The file has no alpha, so the
    // pixels inside are expected opaque and those outside 0.
    for (int yy = 0; yy < 6; ++yy)
        for (int xx = 0; xx < 8; ++xx)
            placed[{xx, yy}] = xx >= 2 && xx < 6 && yy >= 1 && yy < 4 ? std::vector<double>{0.25, 0.5, 0.75, 1}
                                                                      : std::vector<double>{0, 0, 0, 0};
    checkAgainst(dir, window, placed, 8, 6, {}, false, 1);
}

// ---- OpenEXR files made byte by byte ----

void le(Bytes &b, uint64_t v, int n) {
    // Low byte first, as OpenEXR stores its numbers: le(b, 0x200, 4) appends 00 02 00 00. Of a
    // wider value only the lowest n bytes go in.
    for (int k = 0; k < n; ++k) b.push_back(uint8_t(v >> (8 * k)));
}

// A header entry is the name and the type, each ended by a zero byte, then the length of the value
// in 4 bytes and the value. The length is taken from the value, so it cannot disagree with it.
void attribute(Bytes &b, const std::string &name, const std::string &type, const Bytes &value) {
    b.insert(b.end(), name.begin(), name.end());
    b.push_back(0);
    b.insert(b.end(), type.begin(), type.end());
    b.push_back(0);
    le(b, value.size(), 4);
    b.insert(b.end(), value.begin(), value.end());
}

Bytes box(int x0, int y0, int x1, int y1) {
    Bytes b;
    // Negative corners go through uint32_t and come out as two's complement: -5 is written fb ff
    // ff ff.
    for (int v : {x0, y0, x1, y1}) le(b, uint32_t(v), 4);
    return b;
}

// The defaults describe one half-float pixel with four channels, and a test changes only what it
// is about. Both corners of the window are inside it, so x1 = 4 from x0 = 0 means five columns.
// Samples are raw bit patterns, width x height x channels of them, or none at all for a file that
// stops after its header.
struct HandExr {
    std::vector<std::string> channels = {"A", "B", "G", "R"};  // in file order
    int pixelType = 1;  // 1 half, 2 float
    int x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // data window = display window
    std::vector<uint32_t> samples;  // per line: each channel's row of samples
    uint32_t flags = 2;  // version 2, single-part scanline
    bool tiled = false;  // one-pixel tiles
};

// An uncompressed scanline file, one line a chunk.
Bytes exrFile(const HandExr &e) {
    Bytes b = {0x76, 0x2f, 0x31, 0x01};
    // Bit 0x200 of the version field announces tiles, and the tiles attribute further down has to
    // go with it.
    le(b, e.flags | (e.tiled ? 0x200 : 0), 4);
    Bytes chlist;
    for (const auto &c : e.channels) {
        chlist.insert(chlist.end(), c.begin(), c.end());
        chlist.push_back(0);
        le(chlist, uint32_t(e.pixelType), 4);
        le(chlist, 0, 4);  // pLinear, reserved
        le(chlist, 1, 4);
        le(chlist, 1, 4);
    }
    // An empty name ends the channel list, just as the single zero after the last attribute ends
    // the header.
    chlist.push_back(0);
    attribute(b, "channels", "chlist", chlist);
    attribute(b, "compression", "compression", {0});
    attribute(b, "dataWindow", "box2i", box(e.x0, e.y0, e.x1, e.y1));
    attribute(b, "displayWindow", "box2i", box(e.x0, e.y0, e.x1, e.y1));
    attribute(b, "lineOrder", "lineOrder", {0});
    attribute(b, "pixelAspectRatio", "float", {0, 0, 0x80, 0x3f});
    attribute(b, "screenWindowCenter", "v2f", Bytes(8, 0));
    attribute(b, "screenWindowWidth", "float", {0, 0, 0x80, 0x3f});
    if (e.tiled) attribute(b, "tiles", "tiledesc", {1, 0, 0, 0, 1, 0, 0, 0, 0});
    b.push_back(0);
    // Widened to 64 bits before subtracting, since a test may set the corners anywhere in the
    // range of int. The 1 is there because both corners are inside the window.
    const int64_t w = int64_t(e.x1) - e.x0 + 1, h = int64_t(e.y1) - e.y0 + 1;
    const size_t size = e.pixelType == 1 ? 2 : 4;
    const size_t line = size_t(w) * e.channels.size() * size;
    if (e.samples.empty()) return b;  // no table and no data: a header alone
    // The offset table, 8 bytes a line, sits between the header and the first chunk, so the first
    // offset has to step over the whole table.
    size_t at = b.size() + size_t(h) * 8;
    // Each chunk has 8 bytes of its own, the line number and the data size, before the samples.
    // Five pixels of four half channels are 40 bytes, so the chunks start 48 bytes apart.
    for (int64_t y = 0; y < h; ++y) le(b, at + size_t(y) * (8 + line), 8);
    for (int64_t y = 0; y < h; ++y) {
        // The line number counts in window coordinates, so it starts at y0 and not at 0.
        le(b, uint32_t(e.y0 + y), 4);
        le(b, line, 4);
        // Samples are stored channel by channel within a line, the order in which HandExr holds
        // them; half samples use the low 16 bits of their entry.
        for (size_t k = 0; k < line / size; ++k) le(b, e.samples[size_t(y) * line / size + k], int(size));
    }
    return b;
}

uint32_t bitsOf(float f) {
    uint32_t u;
    // Copies the bits themselves; a conversion to uint32_t would turn 0.5 into 0 and has no
    // defined result for NaN or infinity.
    memcpy(&u, &f, 4);
    return u;
}

TEST(Exr, NotANumberAndInfinitiesBecomeZeroOrOne) {
    const uint16_t nan16 = 0x7e00, inf16 = 0x7c00, minusInf16 = 0xfc00, one16 = 0x3c00, two16 = 0x4000,
                   half16 = 0x3800, minusOne16 = 0xbc00;
    const float nan = std::nanf(""), inf = INFINITY;
    // Five pixels; rows of A, B, G, R.
    HandExr h;
    h.x1 = 4;
    h.samples = {one16, nan16, inf16, half16, minusInf16,             // A
                 nan16, one16, two16, minusOne16, inf16,              // B
                 inf16, minusInf16, nan16, one16, 0,                  // G
                 minusInf16, two16, half16, nan16, one16};            // R
    // The float file shares the window and channels of the half one; only the pixel type and the
    // sample bits are replaced. The rows below must list the same values in the same order,
    // because both files are held to one expected result.
    HandExr f = h;
    f.pixelType = 2;
    const float fa[4][5] = {{1, nan, inf, 0.5f, -inf}, {nan, 1, 2, -1, inf}, {inf, -inf, nan, 1, 0},
                            {-inf, 2, 0.5f, nan, 1}};
    f.samples.clear();
    for (const auto &row : fa)
        for (float v : row) f.samples.push_back(bitsOf(v));
    // R G B A after the transfer; alpha 0.5 divides the colour for PAM.
    const std::vector<uint16_t> expected = {0,     65535, 0,     65535,  // -inf, inf, NaN; alpha 1
                                            65535, 0,     65535, 0,      // 2, -inf, 1; alpha NaN
                                            48192, 0,     65535, 65535,  // 0.5 encoded, NaN, 2; alpha inf
                                            0,     65535, 0,     32768,  // NaN, 1 / 0.5, -1 / 0.5; alpha 0.5
                                            65535, 0,     65535, 0};     // 1, 0, inf; alpha -inf
    TempDir dir;
    for (const auto &[name, file] : {std::pair{"half.exr", exrFile(h)}, std::pair{"float.exr", exrFile(f)}}) {
        SCOPED_TRACE(name);
        fbtest::writeFile(dir.file(name), file);
        ToolRun r = runTool("fbconvert", {dir.file(name), dir.file("out.pam")});
        ASSERT_EQ(r.status, 0) << r.err;
        Rgba got;
        std::vector<uint16_t> deep;
        ASSERT_TRUE(parsePam(fbtest::readFile(dir.file("out.pam")), got, &deep));
        // Compared in 16 bits, where an error too small for 8 bits would still show.
        EXPECT_EQ(deep, expected);
    }
}

TEST(Exr, AlphaAsEachOutputStoresIt) {
    // One pixel: colour 0.25 premultiplied by alpha 0.5, so 0.5 straight,
    // 188 sRGB-encoded; premultiplied again as integers, 188 * 128 / 255.
    HandExr h;
    h.samples = {0x3800, 0x3400, 0x3400, 0x3400};
    TempDir dir;
    const std::string exr = dir.file("in.exr");
    fbtest::writeFile(exr, exrFile(h));
    const int premultiplied = 94, straight = 188;
    const struct {
        const char *out;
        int colour, alpha;
    } cases[] = {
        {"out.sgi", premultiplied, 128}, {"out.rla", premultiplied, 128}, {"out.exr", premultiplied, 128},
        {"out.png", straight, 128},      {"out.tif", straight, 128},      {"out.pam", straight, 128},
        {"out.bmp", straight, 128},      {"out.ppm", premultiplied, 255},  // over black
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.out);
        // An integer TIFF (.tif of an OpenEXR picture is float TIFF, which holds what OpenEXR does).
        ToolRun r = std::string(c.out) == "out.tif" ? runTool("fbconvert", {"--type", "tiff", exr, dir.file(c.out)})
                                                    : runTool("fbconvert", {exr, dir.file(c.out)});
        ASSERT_EQ(r.status, 0) << r.err;
        // What the output holds: read back into PAM with its colour taken as
        // it is (--alpha-in straight); OpenEXR back through SGI.
        std::string back = dir.file(c.out);
        if (std::string(c.out) == "out.exr") {
            ASSERT_EQ(runTool("fbconvert", {back, dir.file("exr.sgi")}).status, 0);
            back = dir.file("exr.sgi");
        }
        ASSERT_EQ(runTool("fbconvert", {"--alpha-in", "straight", back, dir.file("back.pam")}).status, 0);
        Rgba got;
        ASSERT_TRUE(parsePam(fbtest::readFile(dir.file("back.pam")), got));
        EXPECT_EQ(got.px, Bytes({uint8_t(c.colour), uint8_t(c.colour), uint8_t(c.colour), uint8_t(c.alpha)}));
        // Read back as each format says, every one gives the straight colour.
        ASSERT_EQ(runTool("fbconvert", {back, dir.file("back.pam")}).status, 0);
        ASSERT_TRUE(parsePam(fbtest::readFile(dir.file("back.pam")), got));
        const int want = c.alpha == 255 ? premultiplied : straight;
        for (int k = 0; k < 3; ++k) EXPECT_NEAR(got.px[size_t(k)], want, 1);
    }
}

TEST(Exr, WritesWhatOiiotoolReads) {
    NEED_OIIOTOOL();
    TempDir dir;
    // A straight-alpha PAM and the same pixels through SGI, which holds them
    // premultiplied (as 8-bit integers).
    Rgba pic = testPicture(9, 4);
    const std::string pam = dir.file("in.pam"), sgi = dir.file("in.sgi");
    fbtest::writeFile(pam, pamFile(pic));
    ASSERT_EQ(runTool("fbconvert", {pam, sgi}).status, 0);
    const char *compressions[] = {"none", "rle", "zips", "zip", "piz", "pxr24", "b44", "b44a", "dwaa", "dwab"};
    std::vector<std::string> files;
    for (const char *c : compressions)
        for (const auto &[in, straight] : {std::pair{pam, true}, std::pair{sgi, false}}) {
            std::string out = dir.file(std::string(c) + (straight ? "-pam.exr" : "-sgi.exr"));
            std::vector<std::string> args = {in, out};
            if (strcmp(c, "piz") != 0) args.insert(args.begin(), {"--compression", c});
            ToolRun r = runTool("fbconvert", args);
            ASSERT_EQ(r.status, 0) << r.err;
            files.push_back(out);
        }
    std::vector<Samples> refs = dump(dir, files);
    ASSERT_EQ(refs.size(), files.size());
    std::vector<std::string> infoArgs = {"--info", "-v"};
    infoArgs.insert(infoArgs.end(), files.begin(), files.end());
    oiio(infoArgs, dir.file("info.txt"));
    const std::string infos = str(fbtest::readFile(dir.file("info.txt")));
    for (size_t k = 0; k < files.size(); ++k) {
        SCOPED_TRACE(files[k]);
        const bool straight = k % 2 == 0, lossy = files[k].find("/b44") != std::string::npos ||
                                                  files[k].find("/dwa") != std::string::npos;
        // This file's part of oiiotool's description.
        const size_t from = infos.find(files[k] + " ");
        ASSERT_NE(from, std::string::npos);
        const std::string text = infos.substr(from, infos.find("\n/", from) - from);
        std::string name = files[k].substr(files[k].rfind('/') + 1);
        EXPECT_NE(text.find("compression: \"" + name.substr(0, name.find('-'))), std::string::npos) << text;
        EXPECT_NE(text.find("half"), std::string::npos);
        // Lossy compressions are held to a small mean error, the others to half precision.
        double error = 0;
        for (int y = 0; y < pic.height; ++y)
            for (int x = 0; x < pic.width; ++x) {
                const uint8_t *q = &pic.px[(size_t(y) * 9 + size_t(x)) * 4];
                const std::vector<double> &v = refs[k][{x, y}];
                ASSERT_EQ(v.size(), 4u);
                const double a = q[3] / 255.0;
                for (int c = 0; c < 4; ++c) {
                    // The SGI's colour, divided by alpha again before the transfer.
                    const int held = (q[c] * q[3] + 127) / 255;
                    const double u = straight ? q[c] / 255.0 : q[3] ? double(held) / q[3] : 0;
                    double want = c == 3 ? a : srgbInverse(u) * a;
                    error += std::fabs(v[size_t(c)] - want);
                    if (!lossy) {
                        EXPECT_NEAR(v[size_t(c)], want, 0.001 * want + 1e-6) << x << "," << y;
                    }
                }
            }
        EXPECT_LT(error / (pic.width * pic.height * 4), 0.03);
    }
}

TEST(Exr, SgiThroughExrKeepsEvery8BitValue) {
    TempDir dir;
    Rgba pic{256, 2, Bytes(256 * 2 * 4)};
    for (int x = 0; x < 256; ++x)
        for (int y = 0; y < 2; ++y) {
            uint8_t *q = &pic.px[(size_t(y) * 256 + size_t(x)) * 4];
            q[0] = uint8_t(x);
            q[1] = uint8_t(255 - x);
            q[2] = uint8_t(x * 7 + y);
            q[3] = uint8_t(y ? x : 255 - x);
        }
    const std::string pam = dir.file("in.pam"), sgi = dir.file("in.sgi");
    fbtest::writeFile(pam, pamFile(pic));
    ASSERT_EQ(runTool("fbconvert", {pam, sgi}).status, 0);
    for (const std::vector<std::string> &options : {std::vector<std::string>{}, {"--linear"}}) {
        SCOPED_TRACE(options.empty() ? "sRGB" : "linear");
        std::vector<std::string> there = options, back = options;
        there.insert(there.end(), {sgi, dir.file("mid.exr")});
        // 8-bit SGI named: a deep picture would take 16-bit SGI by the extension.
        back.insert(back.end(), {"--type", "sgi", dir.file("mid.exr"), dir.file("back.sgi")});
        ToolRun r = runTool("fbconvert", there);
        ASSERT_EQ(r.status, 0) << r.err;
        r = runTool("fbconvert", back);
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(runTool("fbconvert", {dir.file("back.sgi"), dir.file("back.pam")}).status, 0);
        ASSERT_EQ(runTool("fbconvert", {sgi, dir.file("sgi.pam")}).status, 0);
        EXPECT_EQ(fbtest::readFile(dir.file("back.pam")), fbtest::readFile(dir.file("sgi.pam")));
    }
}

TEST(Exr, ThroughPipes) {
    TempDir dir;
    const std::string pam = dir.file("in.pam"), sgi = dir.file("in.sgi");
    fbtest::writeFile(pam, pamFile(testPicture(13, 6)));
    ASSERT_EQ(runTool("fbconvert", {pam, sgi}).status, 0);
    ToolRun out = runTool("fbconvert", {"--type", "exr", "-", "-"}, sgi);
    ASSERT_EQ(out.status, 0) << out.err;
    ASSERT_GT(out.out.size(), 4u);
    EXPECT_EQ(out.out.compare(0, 4, "\x76\x2f\x31\x01"), 0);
    fbtest::writeFile(dir.file("piped.exr"), bytes(out.out));
    ToolRun back = runTool("fbconvert", {"--type", "sgi", "-", dir.file("back.sgi")}, dir.file("piped.exr"));
    ASSERT_EQ(back.status, 0) << back.err;
    ToolRun a = runTool("fbinfo", {"--checksum", sgi}), b = runTool("fbinfo", {"--checksum", dir.file("back.sgi")});
    EXPECT_EQ(a.out.substr(a.out.find("crc32")), b.out.substr(b.out.find("crc32")));
}

TEST(Exr, TheDemoCountsPremultipliedStorageAsARoundTrip) {
    TempDir dir;
    fbtest::writeFile(dir.file("in.pam"), pamFile(testPicture(11, 7)));
    ToolRun r = runTool("fbdemo", {dir.file("in.pam"), dir.file("demo")});
    // The demo judges its own round trips, and its exr copy keeps the colour premultiplied. Status
    // 0 and the closing sentence together show that it allows for the rounding this brings.
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("demo-exr.exr"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Every round trip gave back the picture."), std::string::npos) << r.out;
}

TEST(Exr, InfoListsLayersAndSumsThePixels) {
    NEED_OIIOTOOL();
    TempDir dir;
    const std::string file = dir.file("layers.exr"), pam = dir.file("layers.pam");
    // The fourth channel belongs to a named layer and exceeds 1. It must neither pass for an alpha
    // nor count among the channels of the picture, so 3 channels are expected below.
    oiio({"--pattern", "fill:top=0.1,0.2,0.3,4:bottom=0.9,0.8,0.7,2", "6x5", "4", "--chnames",
          "R,G,B,specular.Y", "-d", "float", "--tile", "4", "4", "-o", file});
    ToolRun r = runTool("fbinfo", {"--json", "--checksum", file});
    ASSERT_EQ(r.status, 0) << r.err;
    Json j;
    ASSERT_TRUE(JsonParser(r.out).parse(j)) << r.out;
    EXPECT_EQ(j["format"].s(), "exr");
    EXPECT_EQ(j["width"].n(), 6);
    EXPECT_EQ(j["channels"].n(), 3);
    EXPECT_EQ(j["bits"].n(), 32);
    // No compression was asked for above, so this is the one oiiotool picks by itself.
    EXPECT_EQ(j["compression"].s(), "zip");
    ASSERT_EQ(j["layers"].a().size(), 2u);
    EXPECT_EQ(j["layers"].a()[0]["name"].s(), "");
    EXPECT_EQ(j["layers"].a()[0]["channels"]["G"].s(), "float");
    EXPECT_EQ(j["layers"].a()[1]["name"].s(), "specular");
    // The same pixels give the same sum in any format.
    ASSERT_EQ(runTool("fbconvert", {file, pam}).status, 0);
    ToolRun p = runTool("fbinfo", {"--json", "--checksum", pam});
    Json jp;
    ASSERT_TRUE(JsonParser(p.out).parse(jp)) << p.out;
    EXPECT_EQ(j["crc32"].s(), jp["crc32"].s());
    // Choosing a layer changes the channel count to 1 but not the list of layers. Channels are
    // listed by name, so B comes before G and R, and the window 0,0-5,4 includes both corners.
    r = runTool("fbinfo", {"--layer", "specular", file});
    EXPECT_NE(r.out.find("exr 6x5, 1 channel, 32 bits, zip, tiled, data window 0,0-5,4; layers: (top) B:float "
                         "G:float R:float; specular Y:float"),
              std::string::npos)
        << r.out;
}

TEST(Exr, DamagedAndHostileFilesFailByName) {
    TempDir dir;
    HandExr good;
    good.x1 = 3;
    good.y1 = 2;
    good.samples.assign(4 * 4 * 3, 0x3c00);
    const Bytes file = exrFile(good);
    Bytes badTable = file, intoHeader = file;
    const size_t table = file.size() - 3 * (8 + 4 * 4 * 2) - 3 * 8;
    badTable[table + 8 + 5] = 0x40;  // the second line's chunk far past the end
    intoHeader[table] = 4;            // the first line's chunk inside the header
    for (int k = 1; k < 8; ++k) intoHeader[table + size_t(k)] = 0;
    HandExr huge = good, wide = good, tiles = good, deepData = good, empty = good, chroma = good;
    chroma.channels = {"BY", "RY", "Y"};
    chroma.samples.assign(4 * 3 * 3, 0x3800);
    huge.x1 = huge.y1 = 65534;  // 4 gigapixels declared by a header
    wide.x1 = wide.y1 = 16000;  // within the tools' limit, but not this file's bytes
    tiles.tiled = true;
    tiles.x1 = tiles.y1 = 16000;  // 256 million one-pixel tiles
    deepData.flags |= 0x800;
    empty.x1 = -5;
    for (HandExr *e : {&huge, &wide, &tiles, &deepData, &empty}) e->samples.clear();
    // A 40-byte attribute name: the library reads 32 bytes of it, and would
    // take the rest for a type and a size of 1.8 GB.
    Bytes longName(file.begin(), file.begin() + 8);
    const std::string name40 = std::string(32, 'n') + "string";
    longName.insert(longName.end(), name40.begin(), name40.end());
    longName.insert(longName.end(), {0, 0, 0, 0, 0x70});
    longName.insert(longName.end(), file.begin() + 8, file.end());
    // The first line's chunk says 8 bytes: too few for 32 bytes of samples
    // stored uncompressed.
    Bytes shortChunk = file;
    shortChunk[file.size() - 3 * (8 + 4 * 4 * 2) + 4] = 8;
    const struct Case {
        const char *name;
        Bytes bytes;
    } cases[] = {
        {"long-name.exr", longName},
        {"short-chunk.exr", shortChunk},
        {"cut-in-header.exr", Bytes(file.begin(), file.begin() + 40)},
        {"cut-in-table.exr", Bytes(file.begin(), file.begin() + long(table) + 12)},
        {"cut-in-data.exr", Bytes(file.begin(), file.end() - 20)},
        {"table-into-header.exr", intoHeader},
        {"huge.exr", exrFile(huge)},
        {"wide.exr", exrFile(wide)},
        {"tiny-tiles.exr", exrFile(tiles)},
        {"deep.exr", exrFile(deepData)},
        {"empty-window.exr", exrFile(empty)},
        {"magic-only.exr", Bytes{0x76, 0x2f, 0x31, 0x01}},
        {"chroma.exr", exrFile(chroma)},  // not to be taken for grey
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string in = dir.file(c.name), out = dir.file(std::string(c.name) + ".sgi");
        fbtest::writeFile(in, c.bytes);
        for (const char *tool : {"fbconvert", "fbinfo"}) {
            ToolRun r = std::string(tool) == "fbconvert" ? runTool(tool, {in, out}) : runTool(tool, {"--checksum", in});
            EXPECT_EQ(r.status, 1) << tool;
            EXPECT_NE(r.err.find(in + ": "), std::string::npos) << r.err;
        }
        EXPECT_FALSE(fbtest::fileExists(out));
    }
    // A table entry past the end is rebuilt from the chunks themselves: the
    // same pixels as the good file.
    fbtest::writeFile(dir.file("good.exr"), file);
    fbtest::writeFile(dir.file("bad-table.exr"), badTable);
    ToolRun good1 = runTool("fbinfo", {"--checksum", dir.file("good.exr")});
    ToolRun bad1 = runTool("fbinfo", {"--checksum", dir.file("bad-table.exr")});
    EXPECT_EQ(good1.status, 0) << good1.err;
    EXPECT_EQ(bad1.status, 0) << bad1.err;
    EXPECT_EQ(good1.out.substr(good1.out.find("crc32")), bad1.out.substr(bad1.out.find("crc32")));
    ToolRun h = runTool("fbconvert", {dir.file("wide.exr"), dir.file("out.sgi")});
    EXPECT_NE(h.err.find("too short for its 16001 x 16001 data window"), std::string::npos) << h.err;
    h = runTool("fbinfo", {"--checksum", dir.file("short-chunk.exr")});
    EXPECT_NE(h.err.find("chunk 0 of 8 bytes cannot hold its samples"), std::string::npos) << h.err;
}

// Flat frames compress far beyond a thousand to one (DWA, PXR24), and a
// small data window may sit in a large display window: the chunks decide,
// and the pixels are those of the same picture stored plainly.
TEST(Exr, BlackAndSparseFramesReadAsTheirChunksAllow) {
    NEED_OIIOTOOL();
    TempDir dir;
    const std::string plain = dir.file("plain.exr");
    oiio({"--pattern", "constant:color=0,0,0", "3840x2160", "3", "-d", "half", "--compression", "zip", "-o", plain});
    const struct {
        const char *name, *type, *compression, *size;
    } cases[] = {
        {"uhd-float-dwab.exr", "float", "dwab", "3840x2160"},
        {"uhd-float-pxr24.exr", "float", "pxr24", "3840x2160"},
        {"uhd-half-dwaa.exr", "half", "dwaa", "3840x2160"},
        {"dci8k-half-dwab.exr", "half", "dwab", "8192x4320"},
    };
    const ToolRun want = runTool("fbinfo", {"--checksum", plain});
    ASSERT_EQ(want.status, 0) << want.err;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string f = dir.file(c.name);
        oiio({"--pattern", "constant:color=0,0,0", c.size, "3", "-d", c.type, "--compression", c.compression, "-o", f});
        // The 8K frame described only: decoding it takes long and shows nothing more.
        const bool sum = std::string(c.size) == "3840x2160";
        ToolRun r = runTool("fbinfo", sum ? std::vector<std::string>{"--checksum", f} : std::vector<std::string>{f});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(std::string("exr ") + c.size), std::string::npos) << r.out;
        if (sum) {  // every sample black, 16 bits
            EXPECT_EQ(r.out.substr(r.out.find("crc32")), want.out.substr(want.out.find("crc32"))) << r.out;
        }
    }
    // 64 x 64 pixels at (100, 200) of an 8192 x 4320 frame, in about a
    // kilobyte; the same with the data window widened to the frame (samples
    // 0 around the picture, as the sparse file's are read) gives the same sum.
    const std::string sparse = dir.file("sparse.exr"), full = dir.file("full.exr");
    oiio({"--pattern", "constant:color=0.5,0.2,0.1,1", "64x64", "4", "-d", "half", "--fullsize", "8192x4320+0+0",
          "--origin", "+100+200", "--compression", "zip", "-o", sparse});
    oiio({sparse, "--croptofull", "-o", full});
    ToolRun a = runTool("fbinfo", {"--checksum", sparse}), b = runTool("fbinfo", {"--checksum", full});
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_NE(a.out.find("exr 8192x4320, 4 channels, 16 bits, zip, data window 100,200-163,263"), std::string::npos)
        << a.out;
    EXPECT_EQ(a.out.substr(a.out.find("crc32")), b.out.substr(b.out.find("crc32")));
}

// A depth part first and the picture second: the picture is read by
// default, each part by --part N (the depth as grey), both listed.
TEST(Exr, EveryPartReachedAndListed) {
    NEED_OIIOTOOL();
    TempDir dir;
    const std::string depth = dir.file("depth.exr"), rgba = dir.file("rgba.exr"), two = dir.file("two.exr");
    oiio({"--pattern", "fill:top=0.1:bottom=0.9", "6x5", "1", "--chnames", "Z", "-d", "float", "-o", depth});
    oiio({"--pattern", "fill:top=0.1,0.2,0.3,1:bottom=0.9,0.8,0.7,0.5", "6x5", "4", "-d", "half", "-o", rgba});
    oiio({depth, rgba, "--siappend", "-o", two});
    auto sum = [](const std::vector<std::string> &args) {
        ToolRun r = runTool("fbinfo", args);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out.find("crc32") == std::string::npos ? r.err : r.out.substr(r.out.find("crc32"));
    };
    EXPECT_EQ(sum({"--checksum", two}), sum({"--checksum", rgba}));
    EXPECT_EQ(sum({"--checksum", "--part", "1", two}), sum({"--checksum", rgba}));
    EXPECT_EQ(sum({"--checksum", "--part", "0", two}), sum({"--checksum", "--layer", "Z", depth}));
    EXPECT_EQ(sum({"--checksum", "--part", "0", "--layer", "Z", two}), sum({"--checksum", "--layer", "Z", depth}));
    // The part's name reaches it as a layer would.
    EXPECT_EQ(sum({"--checksum", "--layer", "subimage00", two}), sum({"--checksum", "--layer", "Z", depth}));
    const std::string png = dir.file("depth.png"), pngWant = dir.file("want.png");
    ASSERT_EQ(runTool("fbconvert", {"--part", "0", two, png}).status, 0);
    ASSERT_EQ(runTool("fbconvert", {"--layer", "Z", depth, pngWant}).status, 0);
    EXPECT_EQ(sum({"--checksum", png}), sum({"--checksum", pngWant}));

    ToolRun r = runTool("fbinfo", {"--json", two});
    ASSERT_EQ(r.status, 0) << r.err;
    Json j;
    ASSERT_TRUE(JsonParser(r.out).parse(j)) << r.out;
    EXPECT_EQ(j["channels"].n(), 4);
    EXPECT_EQ(j["part"].n(), 1);
    ASSERT_EQ(j["parts"].a().size(), 2u);
    EXPECT_EQ(j["parts"].a()[0]["layers"].a()[0]["channels"]["Z"].s(), "float");
    EXPECT_EQ(j["parts"].a()[1]["layers"].a()[0]["channels"]["A"].s(), "half");
    r = runTool("fbinfo", {two});
    EXPECT_NE(r.out.find("exr 6x5, 4 channels, 16 bits, part 1 of 2, zip"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("| part 0 \"subimage00\": zip, data window 0,0-5,4; layers: (top) Z:float"),
              std::string::npos)
        << r.out;
    for (const char *tool : {"fbinfo", "fbconvert"}) {
        SCOPED_TRACE(tool);
        ToolRun bad = runTool(tool, {"--part", "2", two, dir.file("out.png")});
        EXPECT_EQ(bad.status, 1);
        EXPECT_NE(bad.err.find("no part 2 (the file has 2 parts, 0 to 1)"), std::string::npos) << bad.err;
        bad = runTool(tool, {"--part", "-1", two});
        EXPECT_EQ(bad.status, 2) << bad.err;
    }
}

}  // namespace
