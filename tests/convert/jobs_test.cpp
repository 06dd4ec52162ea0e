// The jobs fbconvert hands to fb.dask: names byte for byte through JSON,
// and settings that come back as they went or fail by name.
#include <gtest/gtest.h>

#include <string>

#include "jobs.h"

namespace {

TEST(Jobs, NamesOfAnyBytesComeBackWhole) {
    std::string every;
    for (int b = 1; b < 256; ++b) every += char(b);
    // Beside every byte but zero: valid UTF-8 followed by stray Latin-1 bytes, a four-byte
    // character with quotes, a backslash and a control byte, and the empty name.
    const std::string names[] = {every, "caf\xc3\xa9/\xe9t\xe9.####.exr", "\xf0\x9f\x8e\x9e \"q\" \\ \x7f", ""};
    for (const std::string &name : names) {
        std::map<std::string, fbconv::JsonValue> m;
        std::string error;
        // jsonBytes brings its own quotes, which is why none are added round it here.
        ASSERT_TRUE(fbconv::parseFlatJson("{\"in\":" + fbconv::jsonBytes(name) + "}", m, error)) << error;
        EXPECT_EQ(m["in"].text, name);
    }
    // As Python's json.dumps writes them: escaped pairs and lone surrogates.
    std::map<std::string, fbconv::JsonValue> m;
    std::string error;
    // The pair d83c df9e is U+1F39E, four bytes in UTF-8, and 00e9 becomes c3 a9; the lone dce9 is
    // Python's way of carrying an undecodable byte, and comes back as dce9 - dc00 = e9.
    ASSERT_TRUE(fbconv::parseFlatJson(R"({"a": "\ud83c\udf9e\u00e9\udce9", "n": 3, "t": true, "z": null})", m, error));
    EXPECT_EQ(m["a"].text, "\xf0\x9f\x8e\x9e\xc3\xa9\xe9");
    EXPECT_EQ(m["n"].number, 3);
    EXPECT_TRUE(m["t"].flag);
    EXPECT_EQ(m["z"].kind, fbconv::JsonValue::Null);
    // Nothing, an unclosed object, a key without a value, a trailing comma, a nested array, an
    // unclosed string, and text after the end.
    for (const char *bad : {"", "{", "{\"a\"}", "{\"a\":1,}", "{\"a\":[1]}", "{\"a\":\"x}", "{} x"})
        EXPECT_FALSE(fbconv::parseFlatJson(bad, m, error)) << bad;
}

TEST(Jobs, SettingsComeBackAsTheyWent) {
    fbconv::ConvertSettings set, back;
    fbconv::ExrOptions exr, exrBack;
    std::string error;
    ASSERT_TRUE(fbconv::decodeSettings(fbconv::encodeSettings(set, exr), back, exrBack, error)) << error;
    set.alphaIn = fbconv::Alpha::Premultiplied;
    set.perScanline = set.noClobber = true;
    // The byte ff never occurs in UTF-8, so the layer name has to travel as bytes.
    exr.layer = "diffuse \xff";
    exr.part = 2;
    exr.linear = true;
    // A third has no finite decimal or binary form, so the exact comparison below holds only if
    // the encoder writes enough digits.
    exr.exposure = -1.0 / 3;
    exr.compression = "zip";
    exr.colourFrom = "acescg";
    exr.colourTo = "srgb";
    ASSERT_TRUE(fbconv::parseCrop("64x32+3+4", set.reshape, error)) << error;
    ASSERT_TRUE(fbconv::parseSize("x48", true, set.reshape, error)) << error;
    ASSERT_TRUE(fbconv::parseFilter("bspline", set.reshape, error)) << error;
    set.reshape.flop = true;
    ASSERT_TRUE(fbconv::decodeSettings(fbconv::encodeSettings(set, exr), back, exrBack, error)) << error;
    const fbconv::Reshape &r = back.reshape;
    EXPECT_TRUE(r.crop && r.cropWidth == 64 && r.cropHeight == 32 && r.cropX == 3 && r.cropY == 4);
    EXPECT_TRUE(r.size == fbconv::Reshape::Size::Fit && r.width == 0 && r.height == 48);
    EXPECT_TRUE(r.filter == fbconv::Filter::BSpline && r.flop && !r.flip);
    EXPECT_EQ(back.alphaIn, set.alphaIn);
    EXPECT_TRUE(back.perScanline && back.noClobber && exrBack.linear);
    EXPECT_EQ(exrBack.layer, exr.layer);
    EXPECT_EQ(exrBack.part, 2);
    EXPECT_EQ(exrBack.exposure, exr.exposure);
    EXPECT_EQ(exrBack.compression, "zip");
    EXPECT_EQ(exrBack.colourFrom, "acescg");
    EXPECT_EQ(exrBack.colourTo, "srgb");
    const std::pair<const char *, const char *> wrong[] = {
        {R"({"zoom": 2})", "unknown setting zoom"},
        {R"({"resize": "12"})", "setting resize: "},
        {R"({"part": 1.5})", "setting part takes a part number from 0"},
        {R"({"compression": "lzma"})", "setting compression takes"},
        {R"({"no_clobber": 1})", "setting no_clobber takes true or false"},
        {R"({"colorspace_in": ""})", "setting colorspace_in takes a colour space name"},
    };
    for (const auto &[json, said] : wrong) {
        EXPECT_FALSE(fbconv::decodeSettings(json, back, exrBack, error)) << json;
        // rfind from position 0 asks whether the message starts with said; the rest may vary.
        EXPECT_EQ(error.rfind(said, 0), 0u) << error;
    }
}

}  // namespace
