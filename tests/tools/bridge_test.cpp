// The tools' own PNG and netpbm readers, fed files made byte by byte here,
// and the bad files they must refuse cleanly.
#include <array>

#include "tooltest.h"

using namespace tooltest;
using fbtest::TempDir;

namespace {

// Joins a text header and the raw sample bytes that follow it. Taking the first operand by value
// lets a freshly made header be extended and handed back.
Bytes operator+(Bytes a, const Bytes &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Each pair is a value and an alpha, spread over four samples: {10, 20} becomes 10, 10, 10, 20.
// The caller must pass w x h pairs, as nothing here checks the count.
Rgba grey(int w, int h, std::vector<std::array<int, 2>> va) {
    Rgba p{w, h, {}};
    for (auto [v, a] : va) p.px.insert(p.px.end(), {uint8_t(v), uint8_t(v), uint8_t(v), uint8_t(a)});
    return p;
}

Rgba rgba(int w, int h, std::vector<std::array<int, 4>> px) {
    Rgba p{w, h, {}};
    for (auto q : px) p.px.insert(p.px.end(), {uint8_t(q[0]), uint8_t(q[1]), uint8_t(q[2]), uint8_t(q[3])});
    return p;
}

struct ReadCase {
    const char *name;  // file name; its extension does not matter to the reader
    Bytes file;
    Rgba expected;     // top row first
};

// PNG rows are given unpacked, each led by its filter byte 0. In grey1.png 0xa0 is 1010 0000 in
// binary, so its top three bits give 255, 0, 255. In grey16.png 0x1234 is 4660, and 4660 / 257
// rounds to 18. The key {0, 128} in greykey.png is one 16-bit number: sample 128 turns
// transparent, 129 stays opaque.
std::vector<ReadCase> readCases() {
    const Rgba pic = testPicture();
    // The netpbm entries scale by the file's own maximum and round: 500 of 1000 is 127.5 and
    // becomes 128. A maximum above 255 means two bytes a sample, high byte first.
    return {
        {"grey8.png", pngFile(2, 2, 8, 0, {0, 0, 128, 0, 255, 7}),
         grey(2, 2, {{0, 255}, {128, 255}, {255, 255}, {7, 255}})},
        // 16-bit samples are scaled, not cut: 0x8080 -> 128.
        {"grey16.png", pngFile(2, 2, 16, 0, {0, 0, 0, 0xff, 0xff, 0, 0x80, 0x80, 0x12, 0x34}),
         grey(2, 2, {{0, 255}, {255, 255}, {128, 255}, {18, 255}})},
        {"grey1.png", pngFile(3, 2, 1, 0, {0, 0xa0, 0, 0x40}),
         grey(3, 2, {{255, 255}, {0, 255}, {255, 255}, {0, 255}, {255, 255}, {0, 255}})},
        {"greykey.png", pngFile(2, 1, 8, 0, {0, 128, 129}, {}, {0, 128}),
         grey(2, 1, {{128, 0}, {129, 255}})},
        {"greyalpha.png", pngFile(2, 1, 8, 4, {0, 10, 20, 30, 40}), grey(2, 1, {{10, 20}, {30, 40}})},
        {"rgb8.png", pngFile(2, 1, 8, 2, {0, 1, 2, 3, 250, 251, 252}),
         rgba(2, 1, {{1, 2, 3, 255}, {250, 251, 252, 255}})},
        {"rgb16.png", pngFile(1, 1, 16, 2, {0, 0xff, 0xff, 0x80, 0x80, 0, 0}), rgba(1, 1, {{255, 128, 0, 255}})},
        // A transparency table shorter than the palette leaves the rest opaque.
        {"palette.png",
         pngFile(3, 1, 8, 3, {0, 2, 0, 1}, {10, 20, 30, 40, 50, 60, 70, 80, 90}, {0, 100}),
         rgba(3, 1, {{70, 80, 90, 255}, {10, 20, 30, 0}, {40, 50, 60, 100}})},
        {"rgba.png", pngOf(pic), pic},
        {"adam7.png", pngOf(pic, true), pic},
        {"raw.pgm", bytes("P5\n2 2\n255\n") + Bytes{0, 9, 200, 255},
         grey(2, 2, {{0, 255}, {9, 255}, {200, 255}, {255, 255}})},
        {"plain.pgm", bytes("P2\n# made by hand\n3 1\n1000\n0 500\n1000\n"),
         grey(3, 1, {{0, 255}, {128, 255}, {255, 255}})},
        {"wide.ppm", bytes("P6 1 1 65535\n") + Bytes{0, 0, 0xff, 0xff, 0x80, 0x80},
         rgba(1, 1, {{0, 255, 128, 255}})},
        {"plain.ppm", bytes("P3 1 2 255 1 2 3\n4 5 6\n"), rgba(1, 2, {{1, 2, 3, 255}, {4, 5, 6, 255}})},
        {"greyalpha.pam",
         bytes("P7\nWIDTH 2\nHEIGHT 1\nDEPTH 2\n# any tuple type\nMAXVAL 255\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n") +
             Bytes{10, 20, 30, 40},
         grey(2, 1, {{10, 20}, {30, 40}})},
        {"rgba.pam", pamFile(pic), pic},
    };
}

TEST(Bridges, ReadEveryKindOfPngAndNetpbmFile) {
    TempDir dir;
    for (const auto &c : readCases()) {
        SCOPED_TRACE(c.name);
        // Adding .pam to the whole input name keeps the two paths apart even for rgba.pam, which
        // becomes rgba.pam.pam.
        std::string in = dir.file(c.name), out = dir.file(std::string(c.name) + ".pam");
        fbtest::writeFile(in, c.file);
        ToolRun r = runTool("fbconvert", {in, out});
        ASSERT_EQ(r.status, 0) << r.err;
        Rgba got;
        ASSERT_TRUE(parsePam(fbtest::readFile(out), got));
        EXPECT_EQ(got.width, c.expected.width);
        EXPECT_EQ(got.height, c.expected.height);
        EXPECT_EQ(got.px, c.expected.px);
    }
}

TEST(Bridges, BadFilesFailNamedAndLeaveNoOutput) {
    const Rgba pic = testPicture();
    Bytes png = pngOf(pic), badCrc = png, pam = pamFile(pic);
    // Byte 20 follows 8 bytes of signature, 4 of length, 4 of type and 4 of width, so it is the
    // top byte of the height. The checksum behind it is left as it was and no longer matches.
    badCrc[20] ^= 1;  // inside the IHDR data
    Bytes hugePng = pngFile(60000, 60000, 8, 0, {0, 0});
    // The header still promises the full picture, so the data ends five bytes early.
    Bytes shortPam(pam.begin(), pam.end() - 5);
    // Each entry breaks one rule. In huge.pam 65536 x 65536 x 4 is 2^34, which is 0 in 32 bits;
    // depth5.pam does carry its five bytes, so only the depth is wrong; over.pgm has a sample 11
    // above its maximum 10.
    struct Case {
        const char *name;
        Bytes file;
    } cases[] = {
        {"short.png", Bytes(png.begin(), png.begin() + long(png.size() / 2))},
        {"badcrc.png", badCrc},
        {"huge.png", hugePng},  // asks for 14 GB: refused before any allocation
        {"short.pam", shortPam},
        {"huge.pam", bytes("P7\nWIDTH 65536\nHEIGHT 65536\nDEPTH 4\nMAXVAL 255\nENDHDR\n")},
        {"wide.pam", bytes("P7\nWIDTH 4000000000\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\nENDHDR\n")},
        {"depth5.pam", bytes("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 5\nMAXVAL 255\nENDHDR\n12345")},
        {"noend.pam", bytes("P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\n")},
        {"over.pgm", bytes("P2 1 1 10 11\n")},
        {"maxzero.pgm", bytes("P5 1 1 0\nx")},
        {"short.ppm", bytes("P6 2 2 255\n123")},
    };
    TempDir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string in = dir.file(c.name), out = dir.file("out.png");
        fbtest::writeFile(in, c.file);
        ToolRun r = runTool("fbconvert", {in, out});
        // Status 1 means that a file failed; wrong arguments give 2.
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(in), std::string::npos) << r.err;
        EXPECT_FALSE(fbtest::fileExists(out));
    }
    // The inputs are still in the folder, so this counts only names that start with a dot, where a
    // forgotten hidden scratch file would show.
    EXPECT_EQ(fbtest::countFiles(dir.path(), "."), 2);  // only "." and "..": no scratch left
}

}  // namespace
