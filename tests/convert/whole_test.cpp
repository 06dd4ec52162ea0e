// Whole pictures through the row writer (rows converted on a helper ahead
// of the writer, TIFF gathered in its cells) and loaded straight into a
// caller's buffer (rows finished by helpers behind the reader, TIFF turned
// over in bands), against the picture loaded and converted on its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "convert.h"

namespace {

using fbconv::Alpha;

TEST(Whole, WrittenWholeAndLoadedIntoABufferAsLoadedAlone) {
    char tmpl[] = "/tmp/fbwhole.XXXXXX";
    ASSERT_TRUE(mkdtemp(tmpl));
    const std::string dir = tmpl;
    const int w = 1021, h = 701;
    std::vector<uint8_t> px(size_t(w) * h * 4);
    std::mt19937 gen(7);
    for (auto &b : px) b = uint8_t(gen());
    // Opaque, clear and partly clear runs of rows, as a render has them.
    for (size_t i = 3; i < px.size(); i += 4) {
        const size_t y = i / (size_t(w) * 4);
        if (y < 300) px[i] = 255;
        else if (y < 400) px[i] = 0;
    }
    for (const char *name : {"sgi", "rla", "pix", "tiff", "tiff16", "bmp24", "bmp32"}) {
        SCOPED_TRACE(name);
        const fbconv::OutputFormat &fmt = *fbconv::formatByName(name);
        const std::string path = dir + "/p." + name;
        fbconv::RowWriter out;
        std::string error;
        ASSERT_TRUE(out.begin(path, fmt, w, h, 4, false, true, error)) << error;
        ASSERT_TRUE(out.putAll([&](int y, uint8_t *, uint16_t *) -> const void * { return px.data() + size_t(y) * w * 4; },
                               error))
            << error;
        ASSERT_TRUE(out.finish(error)) << error;
        // What the file holds, straight, top row first, at both depths.
        fbconv::Picture pic;
        ASSERT_TRUE(fbconv::loadPicture(path, false, pic, error)) << error;
        fbconv::convertAlpha(pic, Alpha::Straight);
        fbconv::Picture wide = pic;
        fbconv::fillEightBit(pic);
        fbconv::fillDeep(wide);
        for (bool deep : {false, true}) {
            std::vector<uint8_t> into(size_t(w) * h * 4 * (deep ? 2 : 1), 99);
            fbconv::Destination to;
            to.deep = deep;
            to.place = [&](int pw, int ph, std::string &why) -> void * {
                if (pw == w && ph == h) return into.data();
                why = "misfit";
                return nullptr;
            };
            fbconv::Header info;
            ASSERT_TRUE(fbconv::loadInto(path, info, to, Alpha::Straight, error)) << error;
            const size_t row = size_t(w) * 4;
            for (size_t y = 0; y < size_t(h); ++y) {
                const size_t from = (size_t(h) - 1 - y) * row;
                if (deep)
                    ASSERT_EQ(0, memcmp(into.data() + y * row * 2, wide.deep.data() + from, row * 2)) << y;
                else
                    ASSERT_EQ(0, memcmp(into.data() + y * row, pic.pixels.data() + from, row)) << y;
            }
        }
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
