// Pictures come out as they went in: alpha of opaque inputs, 16-bit
// samples, the format an extension picks, what fbinfo names and sums.
#include <array>
#include <sys/stat.h>
#include <thread>
#include <sstream>

#include "tooltest.h"

using namespace tooltest;
using fbtest::TempDir;

namespace {

// Each inner array is one pixel as R, G, B, A, in row order. The number of pixels isn't compared
// with w * h, so the caller must list exactly that many.
Rgba pixels(int w, int h, std::vector<std::array<int, 4>> px) {
    Rgba p{w, h, {}};
    for (auto q : px) p.px.insert(p.px.end(), {uint8_t(q[0]), uint8_t(q[1]), uint8_t(q[2]), uint8_t(q[3])});
    return p;
}

// `file` read back by the tool as PAM: 8-bit pixels, and 16-bit samples.
Bytes cat(Bytes a, const Bytes &b) {
    // `a` is the function's own copy, so it can grow in place. The tests use this to put binary
    // samples behind a text header such as "P5 2 1 255\n".
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Low byte first, the order the 16-bit TIFF inputs are built in: 0x1234 becomes 34 12.
std::vector<uint8_t> le16(const std::vector<uint16_t> &v) {
    std::vector<uint8_t> out;
    for (uint16_t s : v) out.insert(out.end(), {uint8_t(s), uint8_t(s >> 8)});
    return out;
}

// High byte first: 0x1234 becomes 12 34. The PNG, PGM and SGI inputs need this order, and so does
// the expected checksum of 16-bit pictures.
std::vector<uint8_t> be16(const std::vector<uint16_t> &v) {
    std::vector<uint8_t> out;
    for (uint16_t s : v) out.insert(out.end(), {uint8_t(s >> 8), uint8_t(s)});
    return out;
}

TEST(Faithful, OpaqueInputsStayOpaqueAndGreyAlphaKeepsItsAlpha) {
    // The colour map holds 256 reds, then 256 greens, then 256 blues, so entry 1 is spread over
    // the indexes 1, 257 and 513. Its expected colour 16, 128, 255 is the high byte of each value;
    // rounding as for 16-bit samples would turn 0xff00 into 254.
    std::vector<uint16_t> map(3 * 256, 0);
    map[1] = 0x1000;        // red of entry 1
    map[256 + 1] = 0x8000;  // green
    map[512 + 1] = 0xff00;  // blue
    // Raw samples of a file beside the RGBA they must turn into. In bilevel.tif the byte 0xa0
    // starts with the bits 1010, one per pixel from the high end: white, black, white, black. The
    // samples 1 and 0 of palette.tif are indexes into `map`.
    struct Case {
        const char *name;
        Bytes file;
        Rgba expected;
    } cases[] = {
        {"grey.tif", tiffFile(2, 1, 1, 8, 1, {51, 200}), pixels(2, 1, {{51, 51, 51, 255}, {200, 200, 200, 255}})},
        {"bilevel.tif", tiffFile(4, 1, 1, 1, 1, {0xa0}),
         pixels(4, 1, {{255, 255, 255, 255}, {0, 0, 0, 255}, {255, 255, 255, 255}, {0, 0, 0, 255}})},
        {"palette.tif", tiffFile(2, 1, 1, 8, 3, {1, 0}, map), pixels(2, 1, {{16, 128, 255, 255}, {0, 0, 0, 255}})},
        {"greyalpha.tif", tiffFile(2, 1, 2, 8, 1, {51, 100, 200, 7}),
         pixels(2, 1, {{51, 51, 51, 100}, {200, 200, 200, 7}})},
        {"grey.pgm", cat(bytes("P5 2 1 255\n"), {51, 200}), pixels(2, 1, {{51, 51, 51, 255}, {200, 200, 200, 255}})},
    };
    TempDir dir;
    for (const auto &c : cases)
        for (const char *via : {"rla", "pix", "sgi", "tiff", "png"}) {
            SCOPED_TRACE(std::string(c.name) + " via " + via);
            // The name of the intermediate file depends on the format alone, so each case
            // overwrites what the case before it wrote.
            std::string in = dir.file(c.name), mid = dir.file(std::string("mid.") + via);
            fbtest::writeFile(in, c.file);
            ToolRun r = runTool("fbconvert", {"--type", via, in, mid});
            ASSERT_EQ(r.status, 0) << r.err;
            // RLA, pix and SGI hold grey+alpha premultiplied.
            const bool held = strcmp(via, "tiff") != 0 && strcmp(via, "png") != 0;
            // Premultiplying by full alpha changes nothing, so the choice between the two
            // expectations matters only for greyalpha.tif, with its alphas of 100 and 7.
            EXPECT_EQ(readBack(dir, mid), held ? heldPremultiplied(c.expected) : c.expected);
            // A pix file keeps its alpha in a matte file beside it. If the one written for
            // greyalpha.tif stayed, it could be taken for the matte of the opaque mid.pix that
            // grey.pgm makes next. Removing a file that doesn't exist is no error here.
            std::filesystem::remove(dir.file("mid.m"));
        }
}

TEST(Faithful, BmpFromItsExtensionIs32BitOnlyWithAlpha) {
    TempDir dir;
    const Rgba pic = testPicture();
    Rgba opaque = pic;
    // Alpha is every fourth byte, starting at index 3. This is how the picture must read back once
    // it has been stored without alpha.
    for (size_t i = 3; i < opaque.px.size(); i += 4) opaque.px[i] = 255;
    fbtest::writeFile(dir.file("rgba.png"), pngOf(pic));
    fbtest::writeFile(dir.file("rgb.pam"), pamFile(pic, false));
    // `format` is the name fbinfo gives the file and `said` is what fbconvert reports. `back` is a
    // reference, so the pictures must outlive the table; both are locals declared above it.
    struct Case {
        const char *in, *out, *format, *said;
        const Rgba &back;
    } cases[] = {{"rgba.png", "a.bmp", "bmp32", "32-bit BMP", pic}, {"rgb.pam", "b.bmp", "bmp24", "24-bit BMP", opaque}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        ToolRun r = runTool("fbconvert", {dir.file(c.in), dir.file(c.out)});
        ASSERT_EQ(r.status, 0) << r.err;
        // The report on the chosen format belongs on standard error. Standard output has to stay
        // empty because it can carry the picture itself when the output is "-".
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        ToolRun i = runTool("fbinfo", {dir.file(c.out)});
        // The leading ": " ties the match to the text right after the file name, so a format name
        // within the path can't satisfy it.
        EXPECT_NE(i.out.find(std::string(": ") + c.format + " 7x5"), std::string::npos) << i.out;
        EXPECT_EQ(readBack(dir, dir.file(c.out)), c.back);
        // With -q the same conversion, now over an existing output file, must print no report.
        EXPECT_TRUE(runTool("fbconvert", {"-q", dir.file(c.in), dir.file(c.out)}).err.empty());
    }
}

// Two RGBA pixels whose low bytes differ from their high bytes.
const std::vector<uint16_t> kDeep = {0x1234, 0x5678, 0x9abc, 0xdef0, 0x0001, 0xfffe, 0x8000, 0x7fff};

TEST(Faithful, SixteenBitsSurviveTiffPngAndNetpbm) {
    TempDir dir;
    fbtest::writeFile(dir.file("src.tif"), tiffFile(2, 1, 4, 16, 2, le16(kDeep)));
    fbtest::writeFile(dir.file("src.pam"), pam16File(2, 1, kDeep));
    // A PNG row starts with a filter byte, and 0 means unfiltered. The picture has one row, so a
    // single 0 in front of the big-endian samples is enough.
    Bytes raw = {0};
    Bytes b = be16(kDeep);
    raw.insert(raw.end(), b.begin(), b.end());
    fbtest::writeFile(dir.file("src.png"), pngFile(2, 1, 16, 6, raw));
    for (const char *src : {"src.tif", "src.pam", "src.png"}) {
        // `at` is the newest file in the chain: each output becomes the next input, so a bit lost
        // in one step also shows in the steps after it.
        std::string at = dir.file(src);
        // Every deep format in turn, the .tif extension choosing 16 bits itself.
        for (const char *next : {"a.tif", "b.png", "c.pam", "d.tif", "e.ppm"}) {
            SCOPED_TRACE(std::string(src) + " -> " + next);
            ToolRun r = runTool("fbconvert", {at, dir.file(next)});
            ASSERT_EQ(r.status, 0) << r.err;
            at = dir.file(next);
            // `at` already points to e.ppm when the loop ends, and the check below the loop reads
            // that file.
            if (std::string(next) == "e.ppm") break;  // no alpha from here on
            std::vector<uint16_t> deep;
            readBack(dir, at, &deep);
            EXPECT_EQ(deep, kDeep);
        }
        // PPM holds the picture over black: colour premultiplied, 16 bits.
        std::vector<uint16_t> deep;
        readBack(dir, at, &deep);
        for (size_t i = 0; i < kDeep.size(); ++i) {
            // i | 3 is the index of the alpha in the same pixel: 0 to 3 give 3, and 4 to 7 give 7.
            const uint32_t a = kDeep[i | 3];
            // Adding 32767 before the division rounds to the nearest value. For i = 4 that is (1 *
            // 32767 + 32767) / 65535 = 0. The largest possible sum, 65535 * 65535 + 32767, still
            // fits in 32 unsigned bits. Alpha is expected to be full because PPM stores none.
            EXPECT_EQ(deep[i], i % 4 == 3 ? 65535 : (kDeep[i] * a + 32767) / 65535) << i;
        }
    }
    // A 16-bit grey TIFF written as 16-bit TIFF: "34 12 78 56" stays so.
    fbtest::writeFile(dir.file("grey.tif"), tiffFile(2, 1, 1, 16, 1, {0x34, 0x12, 0x78, 0x56}));
    ASSERT_EQ(runTool("fbconvert", {"--type", "tiff16", dir.file("grey.tif"), dir.file("grey2.tif")}).status, 0);
    std::vector<uint16_t> deep;
    readBack(dir, dir.file("grey2.tif"), &deep);
    // Each grey sample comes back as three equal colours with full alpha. Swapped bytes would show
    // up as 0x3412 instead of 0x1234.
    EXPECT_EQ(deep, (std::vector<uint16_t>{0x1234, 0x1234, 0x1234, 0xffff, 0x5678, 0x5678, 0x5678, 0xffff}));
}

// .sgi keeps 16 bits where the picture has them, in a file peers read the same.
TEST(Faithful, SixteenBitSgiKeepsEveryBitAndPeersReadIt) {
    TempDir dir;
    std::vector<uint16_t> opaque = kDeep;
    // SGI holds colour premultiplied, so a partial alpha would change the samples. With full alpha
    // they must come back bit for bit.
    for (size_t i = 3; i < opaque.size(); i += 4) opaque[i] = 65535;
    fbtest::writeFile(dir.file("src.pam"), pam16File(2, 1, opaque));
    ToolRun r = runTool("fbconvert", {dir.file("src.pam"), dir.file("a.sgi")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("16-bit SGI"), std::string::npos) << r.err;
    std::vector<uint16_t> deep;
    readBack(dir, dir.file("a.sgi"), &deep);
    EXPECT_EQ(deep, opaque);
    NEED_OIIOTOOL();
    // oiiotool converts the SGI file to a 16-bit TIFF, which is then read back like any other
    // input. This catches a mistake that the tool's own SGI reader and writer might share.
    ASSERT_EQ(fbtest::runProgram({"oiiotool", dir.file("a.sgi"), "-d", "uint16", "-o", dir.file("peer.tif")},
                                 "/dev/null", "/dev/null"),
              0);
    // Emptied so that samples from the first read can't take part in the second comparison.
    deep.clear();
    readBack(dir, dir.file("peer.tif"), &deep);
    EXPECT_EQ(deep, opaque);
}

// A verbatim one-channel SGI image of 2-byte samples, one row.
Bytes sgi16File(const std::vector<uint16_t> &row) {
    Bytes b(512, 0);
    // Writes the low n bytes of v at offset `at`, highest byte first: be(0, 474, 2) stores 01 da.
    // The caller must keep at + n within the 512-byte header, since nothing checks it.
    auto be = [&](size_t at, uint32_t v, int n) {
        for (int k = 0; k < n; ++k) b[at + size_t(k)] = uint8_t(v >> (8 * (n - 1 - k)));
    };
    be(0, 474, 2);
    b[3] = 2;  // bytes per sample
    // Two dimensions, followed by the width, a height of 1 and one channel. With a single row, the
    // bottom-up row order of SGI makes no difference.
    be(4, 2, 2);
    be(6, uint32_t(row.size()), 2);
    be(8, 1, 2);
    be(10, 1, 2);
    be(16, 65535, 4);
    Bytes samples = be16(row);
    b.insert(b.end(), samples.begin(), samples.end());
    return b;
}

TEST(Faithful, SixteenToEightBitsRoundsTheSameForEveryInput) {
    // 0x00ff and 0x01ff round up, where taking the high byte would not.
    const std::vector<uint16_t> grey = {0x00ff, 0x01ff, 0x7f7f, 0x8080, 0xff7f, 0xffff};
    std::vector<uint16_t> rgba;
    // pam16File is given RGBA samples, so each grey value is repeated for the three colours and
    // gets full alpha.
    for (uint16_t v : grey) rgba.insert(rgba.end(), {v, v, v, 65535});
    Bytes raw = {0};
    Bytes b = be16(grey);
    raw.insert(raw.end(), b.begin(), b.end());
    TempDir dir;
    fbtest::writeFile(dir.file("g.tif"), tiffFile(6, 1, 1, 16, 1, le16(grey)));
    fbtest::writeFile(dir.file("g.png"), pngFile(6, 1, 16, 0, raw));
    fbtest::writeFile(dir.file("g.pam"), pam16File(6, 1, rgba));
    fbtest::writeFile(dir.file("g.pgm"), cat(bytes("P5 6 1 65535\n"), be16(grey)));
    fbtest::writeFile(dir.file("g.sgi"), sgi16File(grey));
    Rgba expected{6, 1, {}};
    for (uint16_t v : grey) {
        // Rounds to nearest: 0x00ff gives (255 * 255 + 32767) / 65535 = 1, while its high byte is
        // 0. 0x7f7f and 0x8080 are exact multiples and give 127 and 128.
        uint8_t e = uint8_t((v * 255 + 32767) / 65535);
        expected.px.insert(expected.px.end(), {e, e, e, 255});
    }
    for (const char *src : {"g.tif", "g.png", "g.pam", "g.pgm", "g.sgi"})
        for (const char *eight : {"rla", "tiff", "bmp24"}) {
            SCOPED_TRACE(std::string(src) + " to " + eight);
            std::string out = dir.file(std::string("out.") + eight);
            ASSERT_EQ(runTool("fbconvert", {"--type", eight, dir.file(src), out}).status, 0);
            // One expectation serves the three outputs because the picture is opaque:
            // premultiplying in RLA changes nothing, and bmp24 has no alpha to lose.
            EXPECT_EQ(readBack(dir, out), expected);
        }
}

std::string crcHex(const Bytes &b) {
    char hex[16];
    // Padded with zeros to eight lower-case digits, because the result is compared as text with
    // the crc32 field of fbinfo: 0x1a2b becomes "00001a2b".
    snprintf(hex, sizeof hex, "%08x", crc32(b.data(), b.size()));
    return hex;
}

TEST(Info, ASixteenBitChecksumCoversEveryBit) {
    TempDir dir;
    std::vector<uint16_t> other = kDeep;
    // 0x1234 becomes 0x1235. Both round to 18 in 8 bits, so a checksum taken over reduced samples
    // would miss the change.
    other[0] ^= 1;  // the lowest bit of one sample
    fbtest::writeFile(dir.file("a.tif"), tiffFile(2, 1, 4, 16, 2, le16(kDeep)));
    fbtest::writeFile(dir.file("b.tif"), tiffFile(2, 1, 4, 16, 2, le16(other)));
    fbtest::writeFile(dir.file("a.pam"), pam16File(2, 1, kDeep));
    ToolRun r = runTool("fbinfo", {"--json", "--checksum", dir.file("a.tif"), dir.file("b.tif"), dir.file("a.pam")});
    ASSERT_EQ(r.status, 0) << r.err;
    std::istringstream lines(r.out);
    std::string crc[3];
    // fbinfo prints one JSON object per line in the order of its arguments, so crc[0], crc[1] and
    // crc[2] belong to a.tif, b.tif and a.pam. A missing line is read as empty text and fails to
    // parse.
    for (auto &c : crc) {
        std::string line;
        std::getline(lines, line);
        Json j;
        ASSERT_TRUE(JsonParser(line).parse(j)) << line;
        EXPECT_EQ(j["bits"].n(), 16);
        c = j["crc32"].s();
    }
    EXPECT_EQ(crc[0], crcHex(be16(kDeep)));  // two bytes a sample, high byte first
    EXPECT_NE(crc[1], crc[0]);
    EXPECT_EQ(crc[2], crc[0]);  // the same samples in another format
}

TEST(Info, NamesWhatTheFileIs) {
    TempDir dir;
    // The single row of each file is packed without gaps: eight 1-bit, four 2-bit or two 4-bit
    // samples fill one byte, and two 12-bit samples fill three.
    fbtest::writeFile(dir.file("t1.tif"), tiffFile(8, 1, 1, 1, 1, {0x5a}));
    fbtest::writeFile(dir.file("t2.tif"), tiffFile(4, 1, 1, 2, 1, {0x1b}));
    fbtest::writeFile(dir.file("t4.tif"), tiffFile(2, 1, 1, 4, 1, {0x3c}));
    fbtest::writeFile(dir.file("t12.tif"), tiffFile(2, 1, 1, 12, 1, {1, 2, 3}));
    fbtest::writeFile(dir.file("t32.tif"), tiffFile(1, 1, 1, 32, 1, {1, 2, 3, 4}));
    fbtest::writeFile(dir.file("ga.tif"), tiffFile(1, 1, 2, 8, 1, {1, 2}));
    fbtest::writeFile(dir.file("rgba.pam"), pamFile(testPicture()));
    fbtest::writeFile(dir.file("rgb.pam"), pamFile(testPicture(), false));
    for (const char *t : {"bmp24", "bmp32"})
        ASSERT_EQ(runTool("fbconvert", {"--type", t, dir.file("rgba.pam"), dir.file(std::string(t) + ".bmp")}).status, 0);
    // The input's alpha goes into matted.m beside the pix file, which fbinfo must then count as a
    // fourth channel. plain.pix comes from an input without alpha and must show three.
    ASSERT_EQ(runTool("fbconvert", {dir.file("rgba.pam"), dir.file("matted.pix")}).status, 0);
    ASSERT_EQ(runTool("fbconvert", {dir.file("rgb.pam"), dir.file("plain.pix")}).status, 0);
    struct Case {
        const char *file, *line;
    } cases[] = {
        {"t1.tif", "tiff 8x1, 1 channel, 1 bits"},     {"t2.tif", "tiff 4x1, 1 channel, 2 bits"},
        {"t4.tif", "tiff 2x1, 1 channel, 4 bits"},     {"t12.tif", "tiff 2x1, 1 channel, 12 bits"},
        {"t32.tif", "tiff 1x1, 1 channel, 32 bits"},   {"ga.tif", "tiff 1x1, 2 channels, 8 bits"},
        {"bmp24.bmp", "bmp24 7x5, 3 channels, 8 bits"}, {"bmp32.bmp", "bmp32 7x5, 4 channels, 8 bits"},
        {"plain.pix", "pix 7x5, 3 channels, 8 bits, offsets"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        ToolRun r = runTool("fbinfo", {dir.file(c.file)});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(dir.file(c.file) + ": " + c.line), std::string::npos) << r.out;
    }
    // Checked apart from the table because the expected text contains the path of the matte, which
    // is known only at run time.
    ToolRun m = runTool("fbinfo", {dir.file("matted.pix")});
    EXPECT_NE(m.out.find("pix 7x5, 4 channels, 8 bits (matte " + dir.file("matted.m") + ")"), std::string::npos)
        << m.out;
}

TEST(Convert, PixOnStandardOutputLeavesItsMatteOut) {
    TempDir dir;
    fbtest::writeFile(dir.file("rgba.pam"), pamFile(testPicture()));
    // The tool runs inside the temporary folder, so a matte file named after standard output would
    // land there and be found by the checks below.
    ToolRun r = runTool("fbconvert", {"--type", "pix", dir.file("rgba.pam"), "-"}, "/dev/null", dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("matte"), std::string::npos) << r.err;
    // The output starts with the width 7 and the height 5 as big-endian 16-bit numbers. The
    // explicit length 4 is needed because the literal starts with a zero byte, where a plain C
    // string would end.
    EXPECT_EQ(r.out.substr(0, 4), std::string("\0\7\0\5", 4));
    EXPECT_FALSE(fbtest::fileExists(dir.file("stdout.m")));
    EXPECT_EQ(fbtest::countFiles(dir.path(), ""), 3);  // ".", ".." and the input
}

TEST(Convert, SeekingFormatsGoToStandardOutputToo) {
    TempDir dir;
    const Rgba pic = testPicture();
    fbtest::writeFile(dir.file("rgba.pam"), pamFile(pic));
    for (const char *type : {"sgi", "rla", "tiff", "bmp32"}) {
        SCOPED_TRACE(type);
        ToolRun r = runTool("fbconvert", {"--type", type, dir.file("rgba.pam"), "-"});
        ASSERT_EQ(r.status, 0) << r.err;
        // Saved under a name without an extension, so the name gives no hint of the format when
        // the file is read back.
        fbtest::writeFile(dir.file("piped"), bytes(r.out));
        const bool held = strcmp(type, "sgi") == 0 || strcmp(type, "rla") == 0;  // premultiplied
        EXPECT_EQ(readBack(dir, dir.file("piped")), held ? heldPremultiplied(pic) : pic);
    }
}

TEST(Convert, SeekingFormatsGoIntoANamedPipe) {
    TempDir dir;
    const Rgba pic = testPicture();
    fbtest::writeFile(dir.file("rgba.pam"), pamFile(pic));
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const char *type : {"sgi", "tiff"}) {
        SCOPED_TRACE(type);
        Bytes got;
        // Opening a FIFO for reading blocks until a writer opens it, so the reader needs its own
        // thread, started before fbconvert. `got` belongs to that thread until join() returns.
        std::thread reader([&] { got = fbtest::readFile(fifo); });
        ToolRun r = runTool("fbconvert", {"--type", type, dir.file("rgba.pam"), fifo});
        // If fbconvert failed before opening the FIFO, the reader would still be waiting and
        // join() would hang. Opening the write end and closing it again gives the reader an end of
        // file.
        if (r.status != 0) {  // let the reader go
            int fd = open(fifo.c_str(), O_WRONLY);
            if (fd >= 0) close(fd);
        }
        reader.join();
        // Comes after join() because a failed ASSERT returns from the test, and destroying a
        // thread that hasn't been joined ends the whole program.
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find("seek"), std::string::npos) << r.err;
        fbtest::writeFile(dir.file("got"), got);
        EXPECT_EQ(readBack(dir, dir.file("got")), strcmp(type, "sgi") == 0 ? heldPremultiplied(pic) : pic);
    }
}

TEST(Pipeline, FbinfoJsonOfAPictureOnAPipe) {
    TempDir dir;
    const Rgba pic = testPicture(9, 4, 3);
    fbtest::writeFile(dir.file("src.tif"), tiffFile(9, 4, 4, 8, 2, pic.px));
    // fbconvert --type sgi src.tif - | fbinfo --json --checksum -
    ToolRun conv = runTool("fbconvert", {"--type", "sgi", dir.file("src.tif"), "-"});
    ASSERT_EQ(conv.status, 0) << conv.err;
    // The output of the first tool is saved and then given to fbinfo as its standard input, so the
    // two run one after the other.
    fbtest::writeFile(dir.file("pipe"), bytes(conv.out));
    ToolRun info = runTool("fbinfo", {"--json", "--checksum", "-"}, dir.file("pipe"));
    ASSERT_EQ(info.status, 0) << info.err;
    Json j;
    ASSERT_TRUE(JsonParser(info.out).parse(j)) << info.out;
    EXPECT_EQ(j["format"].s(), "sgi");
    EXPECT_EQ(j["width"].n(), 9);
    EXPECT_EQ(j["height"].n(), 4);
    EXPECT_EQ(j["channels"].n(), 4);
    EXPECT_EQ(j["crc32"].s(), crcHex(premultiplied(pic).px));  // as the SGI holds it
}

// The RLA header's date, which follows the clock.
constexpr size_t kRlaDate = 528, kRlaDateSize = 20, kRlaName = 144;

TEST(Batch, RlaFilesRecordTheirFinalNameWhateverTheWorkers) {
    TempDir dir;
    std::vector<std::string> inputs;
    for (int i = 0; i < 6; ++i) {
        inputs.push_back(dir.file("f" + std::to_string(i) + ".pam"));
        fbtest::writeFile(inputs.back(), pamFile(testPicture(4 + i, 3, i)));
    }
    // Holds the files from the run with one worker, dates blanked. The run with four workers must
    // produce the same bytes.
    std::map<std::string, Bytes> first;
    for (const char *jobs : {"1", "4"}) {
        std::string out = dir.file("out");
        // Without this, files left by the first run could hide that the second one wrote nothing.
        // The path stays the same for both runs because it is recorded in each file.
        std::filesystem::remove_all(out);
        std::vector<std::string> args = {"-q", "--type", "rla", "-j", jobs, "-o", out};
        args.insert(args.end(), inputs.begin(), inputs.end());
        ToolRun r = runTool("fbconvert", args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "");  // -q: no summary
        for (int i = 0; i < 6; ++i) {
            std::string name = "f" + std::to_string(i) + ".rla";
            Bytes b = fbtest::readFile(out + "/" + name);
            // Guards the fixed offsets used below, which would reach past the end of a shorter
            // file.
            ASSERT_GT(b.size(), kRlaDate + kRlaDateSize);
            // Reads up to the first zero byte. The recorded name must be the full path of the
            // finished file, whichever worker wrote it.
            EXPECT_EQ(std::string(reinterpret_cast<const char *>(&b[kRlaName])), out + "/" + name);
            // The two runs can fall in different seconds, so the date is blanked before the files
            // are compared.
            std::fill(b.begin() + kRlaDate, b.begin() + kRlaDate + kRlaDateSize, 0);
            if (first.count(name))
                EXPECT_EQ(b, first[name]) << name;
            else
                first[name] = b;
        }
    }
}

}  // namespace
