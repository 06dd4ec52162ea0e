// Reading SGI images through FBopen: pixel mapping, colormaps, order, refusals.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "fb.h"
#include "sgiutil.h"
#include "testutil.h"

namespace {

using fbtest::Bytes;
using fbtest::SgiHeader;
using fbtest::TempDir;
using Samples = std::vector<std::vector<std::vector<uint16_t>>>;

// One scanline of a 2-pixel, 1-row file, read over pixels preset to 0xAB.
Bytes readOneRow(const std::string &path) {
    // Answers the row's pixels, or an empty vector when the open or the read fails. As the
    // expected rows are not empty, either failure shows up as a mismatch in the caller.
    FB *fb = FBopen(path.c_str(), FB_READ_SCANLINE);
    if (!fb) return {};
    // The preset makes untouched bytes visible: a byte still 0xAB after the read was not written,
    // which a zero-filled buffer could not tell from a sample of 0.
    Bytes px(4 * size_t(fb->width), 0xAB);
    int n = FBread(fb, px.data());
    FBclose(fb);
    return n == int(px.size() / 4) ? px : Bytes{};
}

// Each case gives samples by channel, then row, then column, and the 4-byte pixels they must
// become. With two or three channels byte 3 is set to 255, while a missing blue keeps the preset.
TEST(SgiRead, PixelMapping) {
    struct Case {
        const char *what;
        int channels, bpc;
        Samples s;
        Bytes want;
    } cases[] = {
        {"grey fills byte 3 only", 1, 1, {{{10, 20}}}, {0xAB, 0xAB, 0xAB, 10, 0xAB, 0xAB, 0xAB, 20}},
        {"two channels", 2, 1, {{{1, 2}}, {{3, 4}}}, {1, 3, 0xAB, 255, 2, 4, 0xAB, 255}},
        {"16-bit RGB gives high bytes", 3, 2, {{{0x1234, 0xFF01}}, {{0x5600, 0x0001}}, {{0x9A9A, 0x8000}}},
         {0x12, 0x56, 0x9A, 255, 0xFF, 0x00, 0x80, 255}},
        {"RGBA", 4, 1, {{{1, 2}}, {{3, 4}}, {{5, 6}}, {{7, 8}}}, {1, 3, 5, 7, 2, 4, 6, 8}},
        {"fifth channel unread", 5, 1, {{{1, 2}}, {{3, 4}}, {{5, 6}}, {{7, 8}}, {{9, 9}}}, {1, 3, 5, 7, 2, 4, 6, 8}},
    };
    TempDir dir;
    for (const auto &c : cases) {
        // The same samples are stored both ways and must give the same pixels, so the mapping may
        // not depend on the storage.
        for (int storage : {0, 1}) {
            SCOPED_TRACE(std::string(c.what) + (storage ? " run-length" : " verbatim"));
            SgiHeader h;
            h.storage = storage;
            h.bpc = c.bpc;
            h.columns = 2;
            h.channels = c.channels;
            const std::string path = dir.file("m.rgb");
            fbtest::writeFile(path, fbtest::sgiFile(h, c.s));
            EXPECT_EQ(readOneRow(path), c.want) << FBgetError();
        }
    }
}

// A one-channel file with colormap kind 1 or 2 has its samples looked up as indices into a
// built-in map. The read fills three colour bytes and leaves byte 3 as the caller had it.
TEST(SgiRead, DefaultColourMap) {
    struct Case {
        int bpc;
        uint32_t kind;
    } cases[] = {{1, 1}, {1, 2}, {2, 1}};
    TempDir dir;
    for (const auto &c : cases) {
        SgiHeader h;
        h.bpc = c.bpc;
        h.columns = 5;
        h.colormap = c.kind;
        // 2-byte indices take their low byte.
        const uint16_t high = c.bpc == 2 ? 0x0100 : 0;
        // With 2-byte samples the first index is stored as 0x0105 and the last as 0x01FF; they
        // must still select entries 5 and 255. Taking the high byte, as for ordinary 16-bit
        // pixels, would select entry 1 for both.
        const Samples s = {{{uint16_t(high | 5), 9, 40, 56, uint16_t(high | 255)}}};
        const std::string path = dir.file("c.rgb");
        fbtest::writeFile(path, fbtest::sgiFile(h, s));
        FB *fb = FBopen(path.c_str(), FB_READ_SCANLINE);
        ASSERT_NE(fb, nullptr) << FBgetError();
        // The file has one channel, but the picture reports the three that the map produces.
        EXPECT_EQ(fb->channels, 3);
        Bytes px(20, 0xAB);
        ASSERT_EQ(FBread(fb, px.data()), 5);
        // Four bytes for each index in turn: 5 is 255, 0, 255; 9 is 198, 113, 113; 40 is the grey
        // 91; 56 is black and 255 is white.
        EXPECT_EQ(px, (Bytes{255, 0, 255, 0xAB, 198, 113, 113, 0xAB, 91, 91, 91, 0xAB, 0, 0, 0, 0xAB,
                             255, 255, 255, 0xAB}));
        FBclose(fb);
    }
}

// The open succeeds for kind 3 and the failure appears at the reads, so a caller has to check what
// FBread returns. The second read shows that the next row is no better.
TEST(SgiRead, UnknownColormapKindDeliversNothing) {
    SgiHeader h;
    h.columns = 2;
    h.rows = 2;
    h.colormap = 3;
    TempDir dir;
    const std::string path = dir.file("k.rgb");
    fbtest::writeFile(path, fbtest::sgiFile(h, {{{1, 2}, {3, 4}}}));
    FB *fb = FBopen(path.c_str(), FB_READ_SCANLINE);
    ASSERT_NE(fb, nullptr);
    Bytes px(8);
    EXPECT_EQ(FBread(fb, px.data()), 0);
    EXPECT_EQ(FBread(fb, px.data()), 0);
    FBclose(fb);
}

// Scanlines come top row first; a whole picture puts the bottom row first.
TEST(SgiRead, RowOrder) {
    SgiHeader h;
    h.storage = 1;
    h.columns = 1;
    h.rows = 2;
    TempDir dir;
    const std::string path = dir.file("o.rgb");
    // Samples are listed from the bottom row up, so 10 is the bottom row and 20 the top one.
    fbtest::writeFile(path, fbtest::sgiFile(h, {{{10}, {20}}}));
    FB *fb = FBopen(path.c_str(), FB_READ_SCANLINE);
    ASSERT_NE(fb, nullptr);
    EXPECT_EQ(FBget_BitsPerChannel(fb), 8);
    Bytes px(4);
    ASSERT_EQ(FBread(fb, px.data()), 1);
    EXPECT_EQ(px[3], 20);
    ASSERT_EQ(FBread(fb, px.data()), 1);
    EXPECT_EQ(px[3], 10);
    // Both rows are used up, so a further read answers 0 instead of starting over.
    EXPECT_EQ(FBread(fb, px.data()), 0);
    FBclose(fb);

    fb = FBopen(path.c_str(), FB_READ_IMAGE);
    ASSERT_NE(fb, nullptr);
    Bytes whole(8);
    // A whole-picture read answers the number of pixels, 1 x 2 here, and needs room for 4 bytes
    // each. Grey sits in byte 3 of each pixel, hence the indices 3 and 7.
    ASSERT_EQ(FBread(fb, whole.data()), 2);
    EXPECT_EQ(whole[3], 10);
    EXPECT_EQ(whole[7], 20);
    FBclose(fb);
}

TEST(SgiRead, Refusals) {
    TempDir dir;
    SgiHeader wide;
    wide.columns = 40000;
    wide.dim = 1;
    // The file is a bare header, so the refusal has to come from the sizes alone, before a pixel
    // is read.
    fbtest::writeFile(dir.file("wide.rgb"), fbtest::sgiHeader(wide));
    SgiHeader tables;
    tables.storage = 1;
    tables.rows = 1000;
    Bytes shortTables = fbtest::sgiHeader(tables);
    // A start table for 1000 rows takes 4000 bytes for each channel. Cut to 700 bytes, the file
    // has 188 left after the 512-byte header, so reading the table fails.
    shortTables.resize(700);
    fbtest::writeFile(dir.file("tables.rgb"), shortTables);
    struct Case {
        std::string name, text;
    } cases[] = {
        {"wide.rgb", "FBopen: (" + dir.file("wide.rgb") + ") SGI image of 40000 x 1 is too large."},
        {"tables.rgb", "iopen: Format error (reading rowstart)"},
    };
    // Counted before the failing opens and compared after them, since each refusal must close the
    // descriptor it opened.
    const int fds = fbtest::openDescriptors();
    for (const auto &c : cases) {
        EXPECT_EQ(FBopen(dir.file(c.name).c_str(), FB_READ_SCANLINE), nullptr);
        EXPECT_EQ(FBgetError(), c.text);
    }
    EXPECT_EQ(fbtest::openDescriptors(), fds);

    // Through a pipe the rows cannot be sought.
    SgiHeader h;
    Bytes file = fbtest::sgiFile(h, {{{1}}});
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    // Nothing reads the pipe yet, so the whole file has to fit into its buffer; a picture of one
    // pixel does.
    ASSERT_EQ(write(p[1], file.data(), file.size()), ssize_t(file.size()));
    // With the write end closed, a reader that wants more than the file holds meets the end of the
    // data instead of waiting forever.
    close(p[1]);
    EXPECT_EQ(FBopenfd(p[0], FB_READ_SCANLINE), nullptr);
    EXPECT_STREQ(FBgetError(), "FBopen: (filedescriptor) Can't read SGI format from a pipe.");
    close(p[0]);
}

// A damaged row fails its scanline and delivers nothing.
TEST(SgiRead, CorruptRowFailsItsScanline) {
    SgiHeader h;
    h.storage = 1;
    h.columns = 2;
    h.rows = 2;
    Bytes b = fbtest::sgiFile(h, {{{1, 2}, {3, 4}}});
    // Row 1 (read first) gets a run longer than the row.
    const size_t start = size_t(b[512 + 4] << 24 | b[512 + 5] << 16 | b[512 + 6] << 8 | b[512 + 7]);
    // A count byte without its high bit repeats the next byte that many times: 5 pixels for a row
    // of 2.
    b[start] = 0x05;
    TempDir dir;
    fbtest::writeFile(dir.file("bad.rgb"), b);
    FB *fb = FBopen(dir.file("bad.rgb").c_str(), FB_READ_SCANLINE);
    ASSERT_NE(fb, nullptr);
    Bytes px(8, 0xAB);
    EXPECT_EQ(FBread(fb, px.data()), 0);
    EXPECT_STREQ(FBgetError(), "corrupt run-length row");
    EXPECT_EQ(px, Bytes(8, 0xAB));
    FBclose(fb);
}

}  // namespace

namespace {

// The casts come before the shifts because a byte promotes to int, where 0x80 or more shifted by
// 24 would not fit. The bytes 00 00 02 40 give 576. The caller must leave 4 bytes from at onwards.
uint32_t be32At(const Bytes &b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// Scanline results of reading a file top row first over pixels preset to
// 0xAB, and the pixels of the last scanline read.
struct Scan {
    std::vector<int> results;
    Bytes last;
    std::string error;
};

// Reads until the first scanline that falls short, so a failure is the last entry in results and
// last shows what that failed read left behind. If the open fails, results stays empty and only
// error is set.
Scan scanAll(const std::string &path) {
    Scan s;
    FB *fb = FBopen(path.c_str(), FB_READ_SCANLINE);
    if (!fb) {
        s.error = FBgetError();
        return s;
    }
    for (int y = fb->height - 1; y >= 0; --y) {
        s.last.assign(4 * size_t(fb->width), 0xAB);
        s.results.push_back(FBread(fb, s.last.data()));
        if (s.results.back() != fb->width) break;
    }
    // Taken before the close, so that the text is the one left by the reads.
    s.error = FBgetError();
    FBclose(fb);
    return s;
}

}  // namespace

// A damaged or missing row of any channel read fails its scanline and
// delivers nothing; only a row that was never written leaves its byte.
TEST(SgiRead, DamagedRowOfAnyChannelFailsItsScanline) {
    const int w = 3, rows = 2, channels = 4;
    Samples s(channels, std::vector<std::vector<uint16_t>>(rows));
    for (int z = 0; z < channels; ++z)
        for (int y = 0; y < rows; ++y)
            for (int x = 0; x < w; ++x) s[size_t(z)][size_t(y)].push_back(uint16_t(10 * z + 3 * y + x));
    TempDir dir;
    const std::string path = dir.file("d.rgb");
    for (int z = 1; z < channels; ++z) {
        SCOPED_TRACE("channel " + std::to_string(z));
        SgiHeader h;
        h.storage = 1;
        h.columns = w;
        h.rows = rows;
        h.channels = channels;
        const Bytes good = fbtest::sgiFile(h, s);
        const size_t n = size_t(rows) * channels;
        // The top row (read first) of channel z: its table entries.
        const size_t entry = size_t(rows - 1) + size_t(z) * rows;
        // Starts for all channels come first, then all sizes, both ordered by channel and then by
        // row. For z = 2 the entry is 1 + 2 * 2 = 5, and with n = 8 the start lies at byte 532 and
        // the size at 564.
        const size_t startAt = 512 + 4 * entry, sizeAt = 512 + 4 * (n + entry);

        Bytes corrupt = good;
        corrupt[be32At(good, startAt)] = 0x05;  // a run longer than the row
        Bytes pastEnd = good;
        // The row now starts 2 bytes before the end of the file while its size entry is unchanged,
        // so reading it runs past the end.
        fbtest::putField(pastEnd, startAt, uint32_t(good.size()) - 2, 4, true);
        Bytes unwritten = good;
        fbtest::putField(unwritten, startAt, 0, 4, true);
        // Start 0 with size 0xFFFFFFFF is how an empty table entry looks. It marks a row that was
        // not written, which is not an error.
        fbtest::putField(unwritten, sizeAt, 0xFFFFFFFFu, 4, true);

        fbtest::writeFile(path, corrupt);
        Scan r = scanAll(path);
        // One result of 0: the first scanline fails as a whole although its other channels are
        // intact, and the pixels checked next keep the preset.
        EXPECT_EQ(r.results, std::vector<int>{0});
        EXPECT_EQ(r.last, Bytes(4 * w, 0xAB));
        EXPECT_EQ(r.error, "corrupt run-length row");

        fbtest::writeFile(path, pastEnd);
        r = scanAll(path);
        EXPECT_EQ(r.results, std::vector<int>{0});
        EXPECT_EQ(r.last, Bytes(4 * w, 0xAB));
        EXPECT_NE(r.error.find("EOF"), std::string::npos) << r.error;

        fbtest::writeFile(path, unwritten);
        r = scanAll(path);
        ASSERT_EQ(r.results, (std::vector<int>{w, w}));
    }
    // A row never written keeps the caller's byte, the others come.
    SgiHeader h;
    h.storage = 1;
    h.columns = w;
    h.rows = 1;
    h.channels = channels;
    Samples one(channels, std::vector<std::vector<uint16_t>>{{1, 2, 3}});
    Bytes b = fbtest::sgiFile(h, one);
    // With one row and four channels the entry of channel 2 is number 2: its start is at byte 520
    // and its size at 536. Only blue goes missing, so byte 2 of each pixel keeps 0xAB.
    fbtest::putField(b, 512 + 4 * 2, 0, 4, true);
    fbtest::putField(b, 512 + 4 * (4 + 2), 0xFFFFFFFFu, 4, true);
    fbtest::writeFile(path, b);
    Scan r = scanAll(path);
    ASSERT_EQ(r.results, std::vector<int>{w});
    EXPECT_EQ(r.last, (Bytes{1, 1, 0xAB, 1, 2, 2, 0xAB, 2, 3, 3, 0xAB, 3}));
}

// Files cut short: the scanline whose rows are not all there fails, with
// every scanline before it delivered.
TEST(SgiRead, FileCutShortFailsTheScanlineItCuts) {
    const int w = 40, h = 6;
    Bytes px(size_t(w) * h * 4);
    for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t(i * 7 + i / 13);
    TempDir dir;
    // Written here: run-length, the bottom row last, its alpha row at the very end.
    const std::string written = dir.file("w.sgi");
    FB *fb = FBopen(written.c_str(), FB_WRITE_IMAGE, FB_TYPE_SGI, w, h, 4);
    ASSERT_NE(fb, nullptr) << FBgetError();
    ASSERT_EQ(FBwrite(fb, px.data()), w * h);
    ASSERT_EQ(FBclose(fb), 1);
    Bytes b = fbtest::readFile(written);
    // Two bytes less damage only the alpha row of the bottom scanline, which is read last. The
    // results are therefore five times 40 and then 0.
    b.resize(b.size() - 2);
    fbtest::writeFile(written, b);
    Scan r = scanAll(written);
    std::vector<int> want(h - 1, w);
    want.push_back(0);
    EXPECT_EQ(r.results, want);
    EXPECT_EQ(r.last, Bytes(4 * w, 0xAB));

    // Verbatim RGB without the last rows of blue: the top rows come first and fail.
    SgiHeader vh;
    vh.columns = w;
    vh.rows = h;
    vh.channels = 3;
    Samples s(3, std::vector<std::vector<uint16_t>>(h, std::vector<uint16_t>(w, 9)));
    Bytes v = fbtest::sgiFile(vh, s);
    // Verbatim rows lie channel by channel from the bottom up, so the 80 bytes removed are blue
    // rows 4 and 5. Row 5 is the top row, so the very first read fails.
    v.resize(v.size() - 2 * w);
    const std::string verbatim = dir.file("v.rgb");
    fbtest::writeFile(verbatim, v);
    r = scanAll(verbatim);
    EXPECT_EQ(r.results, std::vector<int>{0});
    EXPECT_EQ(r.last, Bytes(4 * w, 0xAB));
}

// A header with a size of 0 is no picture: refused with the reason.
TEST(SgiRead, EmptySizesRefused) {
    struct Case {
        int dim, columns, rows, channels;
        const char *what;
    } cases[] = {
        {0, 2, 2, 1, "dimension"}, {2, 0, 2, 1, "width"}, {2, 2, 0, 1, "height"},
        {3, 2, 2, 0, "channel count"},
    };
    TempDir dir;
    const std::string path = dir.file("z.rgb");
    for (const auto &c : cases) {
        for (int storage : {0, 1}) {
            SgiHeader h;
            h.storage = storage;
            h.dim = c.dim;
            h.columns = c.columns;
            h.rows = c.rows;
            h.channels = c.channels;
            Bytes b = fbtest::sgiHeader(h);
            // Zero bytes pad the file to 4096, so that the refusal is due to the empty size and
            // not to a file that is too short.
            b.resize(4096, 0);
            fbtest::writeFile(path, b);
            EXPECT_EQ(FBopen(path.c_str(), FB_READ_SCANLINE), nullptr) << c.what;
            EXPECT_EQ(FBgetError(), "FBopen: (" + path + ") corrupt SGI header: " + c.what + " of 0.");
        }
    }
    // A pix picture 474 wide begins with the magic number; it is no 1 x 24 SGI image.
    Bytes pix = fbtest::pixHeader(474, 2, 24);
    pix.resize(pix.size() + 474 * 2 * 3, 0x11);
    fbtest::writeFile(path, pix);
    FB *fb = FBopen(path.c_str(), FB_READ_SCANLINE);
    // Either outcome will do, a refusal or a picture of another type; the check is that SGI does
    // not claim the file.
    EXPECT_TRUE(fb == nullptr || fb->type != FB_TYPE_SGI);
    if (fb) FBclose(fb);
}
