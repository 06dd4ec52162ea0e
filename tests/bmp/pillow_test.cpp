// Against Pillow (python3-pil): files it writes read back exactly, and files
// this module writes read the same in Pillow; files ImageMagick writes
// (version 5 headers, alpha masks) read as Pillow reads them, or within a
// step of their own precision of the picture they were made from.
#include <gtest/gtest.h>

#include <cstdlib>

#include "bmp_build.h"
#include "fb.h"
#include "testutil.h"

using bmptest::Bytes;
using bmptest::Picture;
using fbtest::TempDir;

namespace {

// "write DIR": pictures of several modes saved as BMP, each beside the
// RGBA bytes it should read as.  "read DIR NAME...": each file's RGB bytes.
constexpr const char *kScript = R"(
import sys
from PIL import Image
cmd, d = sys.argv[1], sys.argv[2]
if cmd == "write":
    w, h = 37, 19
    src = Image.new("RGBA", (w, h))
    src.putdata([((x * 7) % 256, (y * 13) % 256, (x * y) % 256, (x + 3 * y) % 256)
                 for y in range(h) for x in range(w)])
    pics = {"rgba32": src, "rgb24": src.convert("RGB"), "grey8": src.convert("L"),
            "bw1": src.convert("1"), "pal8": src.convert("RGB").quantize(colors=16)}
    for name, im in pics.items():
        im.save(d + "/" + name + ".bmp")
        with open(d + "/" + name + ".rgba", "wb") as f:
            f.write(im.convert("RGBA").tobytes())
else:
    for name in sys.argv[3:]:
        im = Image.open(d + "/" + name)
        im.load()
        with open(d + "/" + name + ".rgb", "wb") as f:
            f.write(im.convert("RGB").tobytes())
)";

// A python3 that has Pillow, or "".
std::string pillowPython() {
    // The import exits nonzero where Pillow is absent, which moves the search on. The full path is
    // tried first, so a different python3 earlier on PATH cannot hide a system one that has
    // Pillow.
    for (const char *py : {"/usr/bin/python3", "python3"})
        if (fbtest::runProgram({py, "-c", "import PIL.BmpImagePlugin"}) == 0) return py;
    return "";
}

// Pillow writes each picture twice, as a BMP and as raw RGBA bytes, and the raw copy is the
// reference. Without Pillow there is nothing to compare with, so the test is skipped instead of
// failing.
TEST(Pillow, ItsFilesReadBackExactly) {
    std::string py = pillowPython();
    if (py.empty()) GTEST_SKIP() << "python3-pil is not installed";
    TempDir dir;
    // With -c, Python sets sys.argv[0] to "-c", so the script finds "write" in argv[1] and the
    // directory in argv[2].
    ASSERT_EQ(fbtest::runProgram({py, "-c", kScript, "write", dir.path()}), 0);
    // These names must match the keys of pics in the script, which become the file names.
    for (const char *name : {"rgba32", "rgb24", "grey8", "bw1", "pal8"}) {
        SCOPED_TRACE(name);
        std::string path = dir.file(std::string(name) + ".bmp");
        Bytes want = fbtest::readFile(dir.file(std::string(name) + ".rgba"));
        // 37 * 19 pixels of 4 bytes make 2812. Checking this first keeps the indexing of want
        // below within bounds.
        ASSERT_EQ(want.size(), 37u * 19u * 4u);
        for (int mode : {FB_READ_SCANLINE, FB_READ_IMAGE}) {
            Picture got;
            ASSERT_TRUE(bmptest::readPicture(path, mode, got)) << bmptest::takeReports();
            // A Picture holds one 32-bit word per pixel, the reference four bytes, hence the
            // factor of 4.
            ASSERT_EQ(got.size() * 4, want.size());
            for (size_t i = 0; i < got.size(); ++i)
                ASSERT_EQ(got[i], bmptest::wordAt(&want[4 * i])) << "mode " << mode << " pixel " << i;
        }
    }
}

// The opposite direction: this module writes both BMP types through both write modes, and Pillow's
// decoding is compared with the source buffer. Only RGB is compared, since the script converts to
// RGB before saving.
TEST(Pillow, ReadsOurFiles) {
    std::string py = pillowPython();
    if (py.empty()) GTEST_SKIP() << "python3-pil is not installed";
    TempDir dir;
    const int W = 37, H = 19;
    Bytes pic(W * H * 4);
    // The byte pattern wraps at 256 and makes misplaced data visible: neighbouring channels differ
    // by 29 or 30, and bytes one row (148) apart by 214 or 215 modulo 256, so a shifted row or
    // swapped channel does not match.
    for (size_t i = 0; i < pic.size(); ++i) pic[i] = uint8_t(i * 29 + (i >> 3));
    std::vector<std::string> names;
    for (int type : {FB_TYPE_BMP24, FB_TYPE_BMP32})
        for (int mode : {FB_WRITE_IMAGE, FB_WRITE_SCANLINE}) {
            // Type and mode are both part of the name, so the four files stand side by side until
            // Pillow reads them in a single run.
            std::string name = "t" + std::to_string(type) + "m" + std::to_string(mode) + ".bmp";
            FB *fb = FBopen(dir.file(name).c_str(), mode, type, W, H, 4);
            ASSERT_NE(fb, nullptr) << FBgetError();
            // FBwrite answers in pixels: 703 for the whole picture, 37 for each scanline. Both
            // branches hand over the same bytes in the same row order.
            if (mode == FB_WRITE_IMAGE)
                ASSERT_EQ(FBwrite(fb, pic.data()), W * H);
            else
                for (int y = 0; y < H; ++y) ASSERT_EQ(FBwrite(fb, &pic[size_t(y) * W * 4]), W);
            // The handle is closed before Pillow opens the file, and the result is checked so that
            // a failure while finishing the file is caught here.
            ASSERT_EQ(FBclose(fb), 1);
            names.push_back(name);
        }
    std::vector<std::string> args = {py, "-c", kScript, "read", dir.path()};
    // The script takes everything from argv[3] on as file names, so they must come after the
    // directory.
    args.insert(args.end(), names.begin(), names.end());
    ASSERT_EQ(fbtest::runProgram(args), 0);
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        Bytes rgb = fbtest::readFile(dir.file(name + ".rgb"));
        ASSERT_EQ(rgb.size(), size_t(W * H * 3));
        // Pillow's first pixel, rgb[0], is compared with pic[(18 * 37 + 0) * 4], which is
        // pic[2664]. The strides differ, 3 bytes against 4, and the source's alpha byte is stepped
        // over.
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                for (int c = 0; c < 3; ++c)
                    // Pillow's rows run top first; the written buffer bottom first.
                    ASSERT_EQ(rgb[(size_t(y) * W + x) * 3 + c], pic[(size_t(H - 1 - y) * W + x) * 4 + c])
                        << x << "," << y << " channel " << c;
    }
}

// "DIR": a picture saved by ImageMagick in several BMP kinds, each beside
// the RGBA bytes it should read as and the largest difference per channel
// (0 where Pillow reads the file itself).
constexpr const char *kMagickScript = R"(
import subprocess, sys
from PIL import Image
d = sys.argv[1]
w, h = 37, 19
src = Image.new("RGBA", (w, h))
src.putdata([((x * 7) % 256, (y * 13) % 256, (x * y) % 256, (x + 3 * y) * 5 % 256)
             for y in range(h) for x in range(w)])
binary = src.copy()
binary.putalpha(src.getchannel("A").point(lambda a: 255 if a >= 128 else 0))
src.save(d + "/src.png")
binary.save(d + "/binary.png")
kinds = [  # name, source, options, tolerance or None for Pillow's reading
    ("v5_argb32", "src", [], None),
    ("v5_rgb24", "src", ["-alpha", "off"], None),
    ("v3_rgb24", "src", ["-alpha", "off"], None),
    ("v5_argb4444", "src", ["-define", "bmp:subtype=ARGB4444"], (16, 16, 16, 16)),
    ("v5_argb1555", "binary", ["-define", "bmp:subtype=ARGB1555"], (8, 8, 8, 0)),
    ("v5_rgb565", "src", ["-alpha", "off", "-define", "bmp:subtype=RGB565"], (8, 4, 8, 0)),
]
for name, source, opts, tol in kinds:
    out = d + "/" + name + ".bmp"
    subprocess.run(["convert", d + "/" + source + ".png"] + opts +
                   [("BMP3:" if name.startswith("v3") else "") + out], check=True)
    if tol is None:
        want = Image.open(out).convert("RGBA")
        tol = (0, 0, 0, 0)
    else:
        want = (binary if source == "binary" else src).copy()
        if "-alpha" in opts:
            want.putalpha(255)
    with open(d + "/" + name + ".rgba", "wb") as f:
        f.write(want.tobytes())
    with open(d + "/" + name + ".tol", "wb") as f:
        f.write(bytes(tol))
)";

// The script runs convert with check=True, so a BMP kind that ImageMagick cannot write raises an
// exception, and the nonzero exit fails the test instead of leaving a file out.
TEST(ImageMagick, ItsFilesReadAsMeant) {
    std::string py = pillowPython();
    if (py.empty()) GTEST_SKIP() << "python3-pil is not installed";
    if (fbtest::runProgram({"convert", "-version"}) != 0) GTEST_SKIP() << "ImageMagick is not installed";
    TempDir dir;
    ASSERT_EQ(fbtest::runProgram({py, "-c", kMagickScript, dir.path()}), 0);
    // The names must match those in the script's kinds table, since each selects a .bmp, .rgba and
    // .tol file.
    for (const char *name : {"v5_argb32", "v5_rgb24", "v3_rgb24", "v5_argb4444", "v5_argb1555", "v5_rgb565"}) {
        SCOPED_TRACE(name);
        const std::string base = dir.file(name);
        Bytes want = fbtest::readFile(base + ".rgba");
        // One allowed difference for each of R, G, B and A. Five-bit fields get 8: a value of 100
        // rounds to 12 of 31 and widens to 99, well within it. Where Pillow's own reading is the
        // reference all four are 0, which demands equality.
        Bytes tol = fbtest::readFile(base + ".tol");
        ASSERT_EQ(want.size(), 37u * 19u * 4u);
        ASSERT_EQ(tol.size(), 4u);
        for (int mode : {FB_READ_SCANLINE, FB_READ_IMAGE}) {
            Picture got;
            ASSERT_TRUE(bmptest::readPicture(base + ".bmp", mode, got)) << bmptest::takeReports();
            ASSERT_EQ(got.size() * 4, want.size());
            for (size_t i = 0; i < got.size(); ++i)
                for (int c = 0; c < 4; ++c) {
                    // Red is the top byte of the word and alpha the lowest: for 0x11223344,
                    // channel 1 shifts by 16 and gives 0x22. Both values are held as int so that
                    // their difference can go negative before abs.
                    const int g = int(got[i] >> (24 - 8 * c)) & 0xFF, w = want[4 * i + size_t(c)];
                    ASSERT_LE(std::abs(g - w), tol[size_t(c)])
                        << "mode " << mode << " pixel " << i << " channel " << c << ": " << g << " for " << w;
                }
        }
    }
}

// "DIR": an OS/2 1.x file (12-byte header) of 8 bits whose colour table
// holds 12 entries, not 256, and whose data offset says where the pixels
// start, beside ImageMagick's and Pillow's readings of it.
constexpr const char *kOs2Script = R"(
import struct, subprocess, sys
from PIL import Image
d = sys.argv[1]
w, h, n = 40, 24, 12
table = b"".join(bytes([(255 - 13 * i) % 256, (91 * i + 5) % 256, (37 * i) % 256]) for i in range(n))
pixels = b"".join(bytes((3 * x + 5 * y) % n for x in range(w)) for y in range(h))
offset = 14 + 12 + len(table)
with open(d + "/os2.bmp", "wb") as f:
    f.write(b"BM" + struct.pack("<IHHI", offset + len(pixels), 0, 0, offset) +
            struct.pack("<IHHHH", 12, w, h, 1, 8) + table + pixels)
subprocess.run(["convert", d + "/os2.bmp", "RGBA:" + d + "/os2.magick"], check=True)
with open(d + "/os2.pillow", "wb") as f:
    f.write(Image.open(d + "/os2.bmp").convert("RGBA").tobytes())
)";

// The table takes 12 * 3 = 36 bytes, so the pixels start at 14 + 12 + 36 = 62. A reader that
// assumed 256 entries would look at 794 and take pixels for colours. Rows are 40 bytes, already a
// multiple of 4, so the script adds no fill.
TEST(ImageMagick, Os2ShortColourTableReadsAsOthersDo) {
    std::string py = pillowPython();
    if (py.empty()) GTEST_SKIP() << "python3-pil is not installed";
    if (fbtest::runProgram({"convert", "-version"}) != 0) GTEST_SKIP() << "ImageMagick is not installed";
    TempDir dir;
    ASSERT_EQ(fbtest::runProgram({py, "-c", kOs2Script, dir.path()}), 0);
    const Bytes magick = fbtest::readFile(dir.file("os2.magick"));
    // The two outside readers must agree with each other before either can serve as the reference.
    ASSERT_EQ(magick, fbtest::readFile(dir.file("os2.pillow")));
    // Two empty outputs would also compare equal, so the size is checked as well.
    ASSERT_EQ(magick.size(), 40u * 24u * 4u);
    for (int mode : {FB_READ_SCANLINE, FB_READ_IMAGE}) {
        Picture got;
        ASSERT_TRUE(bmptest::readPicture(dir.file("os2.bmp"), mode, got))
            << FBgetError() << bmptest::takeReports();
        // wordAt packs four reference bytes into the form of a Picture's pixel, so one comparison
        // covers colour and alpha together.
        for (size_t i = 0; i < got.size(); ++i)
            ASSERT_EQ(got[i], bmptest::wordAt(&magick[4 * i])) << "mode " << mode << " pixel " << i;
    }
}

}  // namespace
