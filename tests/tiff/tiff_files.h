// Building TIFF fixtures with libtiff, reading written files back with it,
// and the checks every TIFF test shares.
#ifndef FB_TESTS_TIFF_FILES_H
#define FB_TESTS_TIFF_FILES_H

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tiffio.h>
#include <vector>

#include "fb.h"
#include "host.h"
#include "testutil.h"

namespace tifftest {

using fbtest::Bytes;

// What a fixture file holds.  Samples come from `sample(x, y, s)`, 8, 16 and
// 32 bits stored as such, 64 bits as the double of the float whose bits
// `sample` gives, other depths packed most significant bit first.
struct Layout {
    uint32_t width = 4, height = 2;
    uint16_t spp = 3, bits = 8;
    uint16_t photometric = PHOTOMETRIC_RGB;
    uint16_t orientation = 0;  // 0: no tag
    uint16_t planar = PLANARCONFIG_CONTIG;
    uint16_t compression = COMPRESSION_NONE;
    uint32_t tileWidth = 0, tileLength = 0;  // 0: strips
    uint32_t rowsPerStrip = 0;               // 0: libtiff's default
    int maxSampleValue = -1;                 // -1: no tag
    uint16_t extraSamples = 0;               // count of unassociated alpha samples
    uint16_t sampleFormat = 0;               // 0: no tag
    std::vector<uint16_t> colormap;          // 3 * 2^bits entries
};

// An LZW picture of `spp` samples (4: RGBA with unassociated alpha; 1 or
// 2: grey) of `rps` rows a strip.
inline Layout lzwLayout(uint32_t w, uint32_t h, uint16_t spp, uint16_t bits, uint32_t rps = 3) {
    Layout sp;
    sp.width = w;
    sp.height = h;
    sp.spp = spp;
    sp.bits = bits;
    sp.compression = COMPRESSION_LZW;
    sp.rowsPerStrip = rps;
    // RGB photometric accounts for three samples only, so the fourth has to be declared as an
    // extra one.
    if (spp == 4) sp.extraSamples = 1;
    if (spp < 3) sp.photometric = PHOTOMETRIC_MINISBLACK;
    return sp;
}

using SampleFn = std::function<uint32_t(uint32_t x, uint32_t y, int s)>;

// One row in libtiff's interleaved layout.
inline Bytes packedRow(const Layout &sp, uint32_t y, const SampleFn &sample, int onlyPlane = -1) {
    // With `onlyPlane` at 0 or above the row holds that one sample for each pixel, as separate
    // planes need; -1 interleaves all samples.
    const int spp = onlyPlane >= 0 ? 1 : sp.spp;
    const size_t n = size_t(sp.width) * size_t(spp);
    // Rounded up to whole bytes: 5 pixels of 3 one-bit samples are 15 bits and take 2 bytes. The
    // zero fill matters, because the bit packing below only sets bits and never clears them.
    Bytes out((n * sp.bits + 7) / 8, 0);
    for (size_t i = 0; i < n; ++i) {
        // Sample i of the row belongs to pixel i / spp: with 3 samples, i = 7 is sample 1 of pixel
        // 2.
        uint32_t x = uint32_t(i / size_t(spp));
        int s = onlyPlane >= 0 ? onlyPlane : int(i % size_t(spp));
        uint32_t v = sample(x, y, s);
        if (sp.bits == 8) {
            out[i] = uint8_t(v);
        } else if (sp.bits == 16) {
            // Copied in the host's byte order, which is how libtiff takes samples in memory; it
            // does any swapping itself.
            uint16_t w = uint16_t(v);
            memcpy(&out[2 * i], &w, 2);
        } else if (sp.bits == 32) {
            memcpy(&out[4 * i], &v, 4);
        } else if (sp.bits == 64) {  // the float whose bits v holds, widened
            float f;
            memcpy(&f, &v, 4);
            double d = f;
            memcpy(&out[8 * i], &d, 8);
        } else {
            // Depths that are not whole bytes run on without gaps. At 4 bits, the top bit of
            // sample 1 is bit 4 of the row, so it sets 0x08 in byte 0.
            for (int b = 0; b < sp.bits; ++b) {
                if ((v >> (sp.bits - 1 - b)) & 1) {
                    size_t bit = i * sp.bits + size_t(b);
                    out[bit / 8] |= uint8_t(0x80 >> (bit % 8));
                }
            }
        }
    }
    return out;
}

// Writes a whole fixture: all tags first, then tiles or scanlines made by packedRow. It returns
// void because the ASSERT macros need that; a failed one leaves only this function, so the calling
// test goes on unless it checks for it.
inline void writeTiff(const std::string &path, const Layout &sp, const SampleFn &sample) {
    TIFF *t = TIFFOpen(path.c_str(), "w");
    ASSERT_NE(t, nullptr);
    TIFFSetField(t, TIFFTAG_IMAGEWIDTH, sp.width);
    TIFFSetField(t, TIFFTAG_IMAGELENGTH, sp.height);
    TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, sp.spp);
    TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, sp.bits);
    TIFFSetField(t, TIFFTAG_PHOTOMETRIC, sp.photometric);
    TIFFSetField(t, TIFFTAG_PLANARCONFIG, sp.planar);
    TIFFSetField(t, TIFFTAG_COMPRESSION, sp.compression);
    if (sp.orientation) TIFFSetField(t, TIFFTAG_ORIENTATION, sp.orientation);
    if (sp.sampleFormat) TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, sp.sampleFormat);
    if (sp.maxSampleValue >= 0) TIFFSetField(t, TIFFTAG_MAXSAMPLEVALUE, uint16_t(sp.maxSampleValue));
    if (sp.extraSamples) {
        // One kind for each extra sample. libtiff copies the array, so the vector may end with
        // this block.
        std::vector<uint16_t> kinds(sp.extraSamples, EXTRASAMPLE_UNASSALPHA);
        TIFFSetField(t, TIFFTAG_EXTRASAMPLES, sp.extraSamples, kinds.data());
    }
    if (!sp.colormap.empty()) {
        // The tag takes three tables, red, green and blue, stored here one after another: at 8
        // bits, 768 entries give n = 256.
        size_t n = sp.colormap.size() / 3;
        TIFFSetField(t, TIFFTAG_COLORMAP, sp.colormap.data(), sp.colormap.data() + n,
                     sp.colormap.data() + 2 * n);
    }
    // These tags belong to the JPEG codec, so libtiff knows them only once the compression has
    // been set above. JPEGCOLORMODE_RGB lets the rows be handed over as RGB while the file stores
    // YCbCr.
    if (sp.compression == COMPRESSION_JPEG) {
        TIFFSetField(t, TIFFTAG_JPEGQUALITY, 100);
        if (sp.photometric == PHOTOMETRIC_YCBCR) TIFFSetField(t, TIFFTAG_JPEGCOLORMODE, JPEGCOLORMODE_RGB);
    }
    const bool planar = sp.planar == PLANARCONFIG_SEPARATE;
    // Separate planes are written one after another, each complete, with s as libtiff's sample
    // argument; interleaved data takes a single pass with s = 0.
    const int planes = planar ? sp.spp : 1;
    if (sp.tileWidth) {
        TIFFSetField(t, TIFFTAG_TILEWIDTH, sp.tileWidth);
        TIFFSetField(t, TIFFTAG_TILELENGTH, sp.tileLength);
        // 8- and 16-bit only: a tile row is whole samples.
        const size_t px = size_t(planar ? 1 : sp.spp) * sp.bits / 8;
        // Here px is the bytes one pixel takes within a tile: 3 samples of 16 bits give 6
        // interleaved, or 2 in a separate plane.
        for (int s = 0; s < planes; ++s)
            for (uint32_t ty = 0; ty < sp.height; ty += sp.tileLength)
                for (uint32_t tx = 0; tx < sp.width; tx += sp.tileWidth) {
                    // libtiff takes full-size tiles even where they overhang the picture, so what
                    // lies past the right and bottom edges stays zero.
                    Bytes tile(size_t(sp.tileWidth) * sp.tileLength * px, 0);
                    for (uint32_t y = ty; y < ty + sp.tileLength && y < sp.height; ++y) {
                        Bytes row = packedRow(sp, y, sample, planar ? s : -1);
                        // The last tile of a row may be only partly covered: width 20 with tiles
                        // of 16 copies 16 pixels at tx = 0 and 4 at tx = 16. Copying a full tile
                        // width there would read past the end of `row`.
                        size_t n = std::min<size_t>(sp.tileWidth, sp.width - tx) * px;
                        memcpy(&tile[(y - ty) * sp.tileWidth * px], &row[tx * px], n);
                    }
                    ASSERT_GE(TIFFWriteTile(t, tile.data(), tx, ty, 0, uint16_t(s)), 0);
                }
    } else {
        if (sp.rowsPerStrip) TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, sp.rowsPerStrip);
        for (int s = 0; s < planes; ++s)
            for (uint32_t y = 0; y < sp.height; ++y) {
                Bytes row = packedRow(sp, y, sample, planar ? s : -1);
                // Rows go out in rising order within each plane, as a compressed strip can't be
                // written at random.
                ASSERT_EQ(TIFFWriteScanline(t, row.data(), y, uint16_t(s)), 1);
            }
    }
    TIFFClose(t);
}

// A sample that tells its position: distinct in every column, row and sample.
inline uint32_t positionSample(uint32_t x, uint32_t y, int s) {
    // Only the low byte is kept: (1, 2, 1) gives 37 + 22 + 64 + 5 = 128. Steps in x or y alone
    // repeat after 256, steps in s after 4. Two positions that differ in both x and y can agree:
    // (11, 0) and (0, 37) both give 156.
    return (x * 37 + y * 11 + uint32_t(s) * 64 + 5) & 0xFF;
}

// Every scanline of an image, top first, read in mode 5 into cells of 4 bytes.
inline Bytes readScanlines(FB *fb, int cellsPerPixel = 1, uint8_t fill = 0) {
    // `fill` shows through wherever FBread stores nothing, including every row after a failed one.
    // The answer is checked against the width in pixels, even with two cells a pixel.
    const size_t rowBytes = size_t(fb->width) * 4 * size_t(cellsPerPixel);
    Bytes all(rowBytes * size_t(fb->height), fill);
    for (int y = 0; y < fb->height; ++y) {
        int n = FBread(fb, all.data() + size_t(y) * rowBytes);
        EXPECT_EQ(n, fb->width) << "row " << y << ": " << FBgetError();
        if (n != fb->width) break;
    }
    return all;
}

// Sample s of pixel (x, y) of a file, through libtiff (8- or 16-bit, interleaved strips).
struct Written {
    uint32_t width = 0, height = 0, rowsPerStrip = 0;
    uint16_t spp = 0, bits = 0, photometric = 0, compression = 0, planar = 0;
    uint16_t extraCount = 0, extraKind = 0;
    bool hasOrientation = false;
    std::vector<uint32_t> samples;
    uint32_t at(uint32_t x, uint32_t y, int s) const {
        // For width 10 and 3 samples, (2, 1, 1) is entry (10 + 2) * 3 + 1 = 37. There is no range
        // check, so callers compare the size of `samples` first.
        return samples[(size_t(y) * width + x) * spp + size_t(s)];
    }
};

// A file that won't open records a failure and gives an empty Written, so later comparisons fail
// instead of crashing. Tags the file lacks leave their fields at zero.
inline Written readWritten(const std::string &path) {
    Written w;
    TIFF *t = TIFFOpen(path.c_str(), "r");
    EXPECT_NE(t, nullptr) << path;
    if (!t) return w;
    TIFFGetField(t, TIFFTAG_IMAGEWIDTH, &w.width);
    TIFFGetField(t, TIFFTAG_IMAGELENGTH, &w.height);
    TIFFGetField(t, TIFFTAG_ROWSPERSTRIP, &w.rowsPerStrip);
    TIFFGetField(t, TIFFTAG_SAMPLESPERPIXEL, &w.spp);
    TIFFGetField(t, TIFFTAG_BITSPERSAMPLE, &w.bits);
    TIFFGetField(t, TIFFTAG_PHOTOMETRIC, &w.photometric);
    TIFFGetField(t, TIFFTAG_COMPRESSION, &w.compression);
    TIFFGetField(t, TIFFTAG_PLANARCONFIG, &w.planar);
    uint16_t *kinds = nullptr;
    // `kinds` points into libtiff's own memory and is valid only until TIFFClose, so the first
    // kind is copied out now.
    if (TIFFGetField(t, TIFFTAG_EXTRASAMPLES, &w.extraCount, &kinds) && w.extraCount) w.extraKind = kinds[0];
    uint16_t o;
    // TIFFGetField answers for tags really present and supplies no default, so its result tells
    // whether the file has the tag; the value itself is not used.
    w.hasOrientation = TIFFGetField(t, TIFFTAG_ORIENTATION, &o);
    Bytes row(size_t(TIFFScanlineSize(t)));
    for (uint32_t y = 0; y < w.height; ++y) {
        EXPECT_EQ(TIFFReadScanline(t, row.data(), y, 0), 1);
        for (size_t i = 0; i < size_t(w.width) * w.spp; ++i) {
            // Every depth other than 16 is taken as one byte a sample.
            if (w.bits == 16) {
                uint16_t v;
                memcpy(&v, &row[2 * i], 2);
                w.samples.push_back(v);
            } else {
                w.samples.push_back(row[i]);
            }
        }
    }
    TIFFClose(t);
    return w;
}

// The first interpreter on this machine that has Pillow, or "".
inline std::string pillowPython() {
    // The static is filled on the first call, so the interpreters are tried once per process. The
    // Python line exits with 0 only if the PIL module can be found.
    static const std::string found = [] {
        for (const char *py : {"python3", "/usr/bin/python3"})
            if (fbtest::runProgram({py, "-c", "import importlib.util as u, sys; sys.exit(not u.find_spec('PIL'))"}) == 0)
                return std::string(py);
        return std::string();
    }();
    return found;
}

// Leaves nothing behind: descriptors, host memory blocks, temporary files.
class TiffTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Temporary files that follow TMPDIR land in this test's own directory, where TearDown
        // counts them.
        setenv("TMPDIR", dir.path().c_str(), 1);
        // A value inherited from the environment could change the type of the files the tests
        // write.
        unsetenv("ORLIX_OUTPUT_OVERRIDE");
        fds = fbtest::openDescriptors();
        blocks = MA_outstanding();
    }
    void TearDown() override {
        // Descriptors and blocks are compared with the counts from SetUp, not with zero, so a test
        // must close whatever it opened itself before it ends. `dir` still exists here, as members
        // are destroyed after TearDown.
        EXPECT_EQ(fbtest::openDescriptors(), fds) << "a descriptor was left open";
        EXPECT_EQ(MA_outstanding(), blocks) << "a host memory block was not given back";
        EXPECT_EQ(fbtest::countFiles(dir.path(), "FBZ"), 0) << "a temporary file was left";
    }
    fbtest::TempDir dir;
    int fds = 0;
    long blocks = 0;
};

// The bytes libtiff's own scanline writer gives the picture in the file at
// `path`, with its tags set as our writer sets them and ImageLength first
// set to `declaredHeight`: rows past it grow the picture.
inline Bytes libtiffRewrite(const std::string &path, uint32_t declaredHeight,
                            const std::string &scratch) {
    TIFF *in = TIFFOpen(path.c_str(), "r");
    if (!in) return {};
    uint32_t width = 0, length = 0, rps = 0;
    uint16_t bits = 0, spp = 0, photometric = 0, minv = 0, maxv = 0, planar = 0, compression = 0;
    uint16_t extra = 0, *extraTypes = nullptr;
    TIFFGetField(in, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(in, TIFFTAG_IMAGELENGTH, &length);
    TIFFGetField(in, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetField(in, TIFFTAG_SAMPLESPERPIXEL, &spp);
    TIFFGetField(in, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFGetField(in, TIFFTAG_MINSAMPLEVALUE, &minv);
    TIFFGetField(in, TIFFTAG_MAXSAMPLEVALUE, &maxv);
    TIFFGetField(in, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetField(in, TIFFTAG_ROWSPERSTRIP, &rps);
    TIFFGetField(in, TIFFTAG_COMPRESSION, &compression);
    // `extraTypes` belongs to `in`, which therefore has to stay open until the tag has been set on
    // `out`.
    const bool hasExtra = TIFFGetField(in, TIFFTAG_EXTRASAMPLES, &extra, &extraTypes) && extra;
    TIFF *out = TIFFOpen(scratch.c_str(), "w");
    if (!out) {
        TIFFClose(in);
        return {};
    }
    // With 3 declared and 6 rows in the source, rows 3 to 5 go through libtiff's own path for
    // growing a picture.
    TIFFSetField(out, TIFFTAG_IMAGELENGTH, declaredHeight);
    TIFFSetField(out, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(out, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(out, TIFFTAG_SAMPLESPERPIXEL, spp);
    TIFFSetField(out, TIFFTAG_PHOTOMETRIC, photometric);
    TIFFSetField(out, TIFFTAG_MINSAMPLEVALUE, minv);
    TIFFSetField(out, TIFFTAG_MAXSAMPLEVALUE, maxv);
    TIFFSetField(out, TIFFTAG_PLANARCONFIG, planar);
    TIFFSetField(out, TIFFTAG_ROWSPERSTRIP, rps);
    TIFFSetField(out, TIFFTAG_COMPRESSION, compression);
    if (hasExtra) TIFFSetField(out, TIFFTAG_EXTRASAMPLES, extra, extraTypes);
    Bytes row(size_t(TIFFScanlineSize64(in)));
    bool ok = true;
    for (uint32_t y = 0; ok && y < length; ++y)
        ok = TIFFReadScanline(in, row.data(), y, 0) == 1 && TIFFWriteScanline(out, row.data(), y, 0) == 1;
    // Closing writes the last strip and the directory, so it must come before the file is read
    // back.
    TIFFClose(out);
    TIFFClose(in);
    // A row that failed gives empty bytes rather than a partial file, so a comparison with a real
    // file can't pass by accident.
    return ok ? fbtest::readFile(scratch) : Bytes{};
}

}  // namespace tifftest

#endif
