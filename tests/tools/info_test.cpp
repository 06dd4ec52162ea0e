// fbinfo: JSON lines that parse back, and checksums of the delivered pixels.
#include <cstdio>
#include <sstream>

#include "tooltest.h"

using namespace tooltest;
using fbtest::TempDir;

namespace {

// The CRC-32 fbinfo reports: RGBA, top row first.
std::string crcOf(const Rgba &p) {
    char hex[16];
    // Padded to eight digits, since the tests compare the text: 0x1a2b has to read 00001a2b. Eight
    // digits and the closing zero fit the 16 bytes.
    snprintf(hex, sizeof hex, "%08x", crc32(p.px.data(), p.px.size()));
    return hex;
}

std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    // getline drops the newline, and a final one adds no empty entry, so the size is the number of
    // records.
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

TEST(Info, JsonLinesParseBackWithEveryField) {
    TempDir dir;
    const Rgba pic = testPicture();
    fbtest::writeFile(dir.file("pic.pam"), pamFile(pic));
    fbtest::writeFile(dir.file("pic.png"), pngOf(pic));
    ASSERT_EQ(runTool("fbconvert", {dir.file("pic.pam"), dir.file("pic.pix")}).status, 0);
    // A quote, a backslash, a newline, a tab, a control byte and a two-byte UTF-8 letter. If the
    // newline went out unescaped, one record would become two lines and the count below would be
    // wrong.
    const std::string odd = dir.file("we\"ird\\name\n\t\x01\xc3\xa9.pam");
    fbtest::writeFile(odd, pamFile(pic));
    // The byte 0xff can't occur in UTF-8. The table expects the replacement character, EF BF BD,
    // in its place.
    const std::string notUtf8 = dir.file("\xff.pam");
    fbtest::writeFile(notUtf8, pamFile(pic));
    Bytes png = pngOf(pic);
    // A PNG's signature and IHDR take 8 + 25 = 33 bytes, so 40 leaves the header whole and cuts
    // the next chunk before its data.
    fbtest::writeFile(dir.file("broken.png"), Bytes(png.begin(), png.begin() + 40));

    struct Case {
        // An empty shownAs means the name parses back exactly as it was given.
        std::string file, shownAs, format;
        int channels;
        std::string crc;  // empty: the file fails
    } cases[] = {
        {dir.file("pic.pam"), "", "pam", 4, crcOf(pic)},
        {dir.file("pic.png"), "", "png", 4, crcOf(pic)},
        // A pix picture brings its matte along; it holds the picture premultiplied.
        {dir.file("pic.pix"), "", "pix", 4, crcOf(premultiplied(pic))},
        {odd, "", "pam", 4, crcOf(pic)},
        {notUtf8, dir.file("\xef\xbf\xbd.pam"), "pam", 4, crcOf(pic)},
        {dir.file("broken.png"), "", "", 0, ""},
        {dir.file("missing.pam"), "", "", 0, ""},
    };
    std::vector<std::string> args = {"--json", "--checksum"};
    for (const auto &c : cases) args.push_back(c.file);
    ToolRun r = runTool("fbinfo", args);
    EXPECT_EQ(r.status, 1);  // two files fail
    auto got = lines(r.out);
    // One line for each argument, in order, failures included; the loop pairs lines with cases by
    // index.
    ASSERT_EQ(got.size(), std::size(cases)) << r.out;
    for (size_t i = 0; i < got.size(); ++i) {
        const Case &c = cases[i];
        SCOPED_TRACE(got[i]);
        Json j;
        ASSERT_TRUE(JsonParser(got[i]).parse(j));
        EXPECT_EQ(j["file"].s(), c.shownAs.empty() ? c.file : c.shownAs);
        if (c.crc.empty()) {
            EXPECT_FALSE(j["error"].s().empty());
            EXPECT_FALSE(j.has("format"));
            continue;
        }
        EXPECT_EQ(j["format"].s(), c.format);
        EXPECT_EQ(j["width"].n(), pic.width);
        EXPECT_EQ(j["height"].n(), pic.height);
        EXPECT_EQ(j["channels"].n(), c.channels);
        EXPECT_EQ(j["bits"].n(), 8);
        EXPECT_EQ(j["crc32"].s(), c.crc);
        EXPECT_EQ(j.has("offsets"), c.format == "pix");
        if (c.format == "pix") {
            EXPECT_EQ(j["offsets"].a().size(), 2u);
            EXPECT_EQ(j["matte"].s(), dir.file("pic.m"));
        }
    }
}

TEST(Info, ChecksumIsTheSameInTextAndPerScanline) {
    TempDir dir;
    const Rgba pic = testPicture(33, 17, 5);
    fbtest::writeFile(dir.file("p.pam"), pamFile(pic, false));
    ASSERT_EQ(runTool("fbconvert", {dir.file("p.pam"), dir.file("p.pix")}).status, 0);
    Rgba opaque = pic;
    // The expected checksum is of a picture with alpha 255 throughout, though testPicture's own
    // alpha may differ.
    for (size_t i = 3; i < opaque.px.size(); i += 4) opaque.px[i] = 255;
    for (const char *file : {"p.pam", "p.pix"})
        for (bool scanline : {false, true}) {
            SCOPED_TRACE(std::string(file) + (scanline ? " per scanline" : ""));
            std::vector<std::string> args = {"--checksum", dir.file(file)};
            if (scanline) args.insert(args.begin(), "--scanline");
            ToolRun r = runTool("fbinfo", args);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_NE(r.out.find("33x17"), std::string::npos) << r.out;
            // The two spaces and the newline pin the whole field, so a longer or differently
            // placed sum doesn't match by accident.
            EXPECT_NE(r.out.find("  crc32 " + crcOf(opaque) + "\n"), std::string::npos) << r.out;
        }
}

}  // namespace
