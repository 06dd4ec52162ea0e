// SGI image records: headers, opening and closing, rows and the pixel buffer.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "imglib.h"
#include "sgiutil.h"
#include "testutil.h"

namespace {

using fbtest::Bytes;
using fbtest::TempDir;

// Puts four bytes together in big-endian order whatever the host's own order. The index is not
// checked, so at + 3 must lie inside b; callers test the file size first.
uint32_t be32(const Bytes &b, size_t at) {
    return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

TEST(ImgCreate, RunLengthHeaderAndFirstRow) {
    TempDir dir;
    const std::string path = dir.file("a.rgb");
    SgiImage *im = iopen(path.c_str(), "w", IMG_RLE(1), 3, 640, 480, 3);
    ASSERT_NE(im, nullptr) << img_geterror();
    // The first packed row goes behind the 512 header bytes and two tables of 480 * 3 = 1440
    // four-byte entries: 512 + 2 * 5760 = 12032.
    EXPECT_EQ(im->appendPos, 12032u);
    std::vector<uint16_t> row(640, 7);
    ASSERT_EQ(putrow(im, row.data(), 0, 0), 640);
    EXPECT_EQ(im->rowstart[0], 12032u);
    ASSERT_EQ(sgi_close(im), 0);
    Bytes b = fbtest::readFile(path);
    ASSERT_GE(b.size(), 12032u + 12);
    // Big-endian fields in order: the magic number, storage 1 with 1 byte a sample, dim 3, then
    // 640 (0x0280), 480 (0x01E0) and 3 channels.
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 12),
              (Bytes{0x01, 0xDA, 0x01, 0x01, 0x00, 0x03, 0x02, 0x80, 0x01, 0xE0, 0x00, 0x03}));
    EXPECT_EQ(be32(b, 512), 12032u);
    // 640 sevens: five runs of 126 and one of 10, then the end byte.
    EXPECT_EQ(Bytes(b.begin() + 12032, b.begin() + 12032 + 4), (Bytes{126, 7, 126, 7}));
    // The size table starts right after the 1440 row starts. Six packets of two bytes and the end
    // byte make 13.
    EXPECT_EQ(be32(b, 512 + 4 * 1440), 13u);
}

TEST(ImgCreate, ClosedWithoutRows) {
    // size is the whole file after closing. A verbatim file without rows holds only 152 header
    // bytes, while a run-length file has its full 512-byte header and 8 table bytes for each row
    // of each channel: 4 rows of 3 channels give 512 + 96 = 608.
    struct Case {
        unsigned type;
        unsigned rows, channels;
        size_t size;
    } cases[] = {
        {IMG_VERBATIM(1), 4, 3, 152},
        {IMG_VERBATIM(2), 4, 3, 152},
        {IMG_RLE(1), 4, 3, 512 + 8 * 12},
        {IMG_RLE(2), 5, 1, 512 + 8 * 5},
    };
    TempDir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type);
        const std::string path = dir.file("e.rgb");
        SgiImage *im = iopen(path.c_str(), "w", c.type, 3, 8, c.rows, c.channels);
        ASSERT_NE(im, nullptr);
        ASSERT_EQ(sgi_close(im), 0);
        Bytes b = fbtest::readFile(path);
        ASSERT_EQ(b.size(), c.size);
        // With no row stored, the minimum (offset 12) and maximum (offset 16) keep their starting
        // values, so the minimum is above the maximum.
        EXPECT_EQ(be32(b, 12), 10000000u);
        EXPECT_EQ(be32(b, 16), 0u);
        // The default name, kept because isetname was not called.
        EXPECT_EQ(std::string(reinterpret_cast<const char *>(&b[24])), "no name");
        const size_t n = size_t(c.rows) * c.channels;
        // The size test skips verbatim files, which have no tables. In the others an unwritten row
        // has start 0 and size -1, seen here as 0xFFFFFFFF.
        for (size_t i = 0; c.size > 152 && i < n; ++i) {
            EXPECT_EQ(be32(b, 512 + 4 * i), 0u);
            EXPECT_EQ(be32(b, 512 + 4 * n + 4 * i), 0xFFFFFFFFu);
        }
    }
}

TEST(ImgCreate, DimFollowsTheSizes) {
    // A dim of 2 drops the channels to 1, a dim of 1 drops the rows as well, and a dim whose
    // remaining sizes are 1 falls to 1: dim 2 with 1 row and 3 channels becomes 1, 1, 1.
    struct Case {
        unsigned dim, rows, channels;
        uint16_t wantDim, wantRows, wantChannels;
    } cases[] = {
        {2, 5, 3, 2, 5, 1}, {2, 1, 3, 1, 1, 1}, {3, 1, 1, 1, 1, 1}, {3, 4, 2, 3, 4, 2}, {1, 9, 9, 1, 1, 1},
    };
    TempDir dir;
    for (const auto &c : cases) {
        SgiImage *im = iopen(dir.file("d.rgb").c_str(), "w", IMG_VERBATIM(1), c.dim, 4, c.rows, c.channels);
        ASSERT_NE(im, nullptr);
        EXPECT_EQ(im->dim, c.wantDim);
        EXPECT_EQ(im->rows, c.wantRows);
        EXPECT_EQ(im->channels, c.wantChannels);
        sgi_close(im);
    }
}

TEST(ImgCreate, NameOfEightyCharacters) {
    TempDir dir;
    const std::string path = dir.file("n.rgb");
    SgiImage *im = iopen(path.c_str(), "w", IMG_VERBATIM(1), 1, 4, 1, 1);
    ASSERT_NE(im, nullptr);
    const std::string longName(90, 'x');
    isetname(im, longName.c_str());
    // The name fills its 80 bytes with no room for a terminator, so both comparisons give the
    // length explicitly instead of reading a C string.
    EXPECT_EQ(std::string(im->name, 80), std::string(80, 'x'));
    isetcolormap(im, 2);
    sgi_close(im);
    Bytes b = fbtest::readFile(path);
    EXPECT_EQ(std::string(b.begin() + 24, b.begin() + 104), std::string(80, 'x'));
    // The colormap word starts at 104, directly behind the name, so a name stored longer than 80
    // bytes would run into it.
    EXPECT_EQ(be32(b, 104), 2u);
}

// The largest and smallest sample: stored bytes for verbatim rows, whole
// samples for run-length rows.
TEST(ImgRows, MinimumAndMaximum) {
    // Both samples are 0x0105, which is 261; its low byte, the only part a one-byte verbatim row
    // keeps, is 5.
    struct Case {
        unsigned type;
        uint32_t max, min;
    } cases[] = {{IMG_VERBATIM(1), 5, 5}, {IMG_RLE(1), 261, 261}};
    TempDir dir;
    for (const auto &c : cases) {
        const std::string path = dir.file("m.rgb");
        SgiImage *im = iopen(path.c_str(), "w", c.type, 2, 2, 2, 1);
        ASSERT_NE(im, nullptr);
        const uint16_t row[2] = {0x0105, 0x0105};
        ASSERT_EQ(putrow(im, row, 0, 0), 2);
        // A refused row does not count.
        const uint16_t big[2] = {900, 900};
        // Row 2 is one past the last of the two rows. Counting its samples before checking the row
        // number would raise the maximum in the header.
        EXPECT_EQ(putrow(im, big, 2, 0), -1);
        EXPECT_STREQ(img_geterror(), "imglib: row number out of range");
        ASSERT_EQ(sgi_close(im), 0);
        Bytes b = fbtest::readFile(path);
        EXPECT_EQ(be32(b, 16), c.max);
        EXPECT_EQ(be32(b, 12), c.min);
    }
}

TEST(ImgRows, RewrittenRowIsAppended) {
    TempDir dir;
    const std::string path = dir.file("w.rgb");
    SgiImage *im = iopen(path.c_str(), "w", IMG_RLE(1), 2, 4, 2, 1);
    ASSERT_NE(im, nullptr);
    const uint16_t a[4] = {1, 2, 3, 4}, b[4] = {9, 9, 9, 9};
    ASSERT_EQ(putrow(im, a, 0, 0), 4);
    // Start and size must be taken now, because the second putrow of the same row replaces both
    // table entries.
    const uint32_t first = im->rowstart[0];
    const int32_t firstSize = im->rowsize[0];
    ASSERT_EQ(putrow(im, b, 0, 0), 4);
    // The new copy begins where the old one ended. The old bytes stay in the file as dead space,
    // and their number is added to wasted.
    EXPECT_EQ(im->rowstart[0], first + uint32_t(firstSize));
    EXPECT_EQ(im->wasted, uint32_t(firstSize));
    ASSERT_EQ(sgi_close(im), 0);

    // For reading, the type and sizes are passed as zeros, since the header supplies them.
    im = iopen(path.c_str(), "r", 0, 0, 0, 0, 0);
    ASSERT_NE(im, nullptr);
    uint16_t back[4];
    ASSERT_EQ(getrow(im, back, 0, 0), 4);
    EXPECT_EQ(back[0], 9);
    // The count of dead bytes is kept in the header and so survives closing and reopening.
    EXPECT_EQ(im->wasted, uint32_t(firstSize));
    // Row 1 was never written: -1, and the error text stays.
    EXPECT_EQ(img_seek(im, 5, 0), -1);
    EXPECT_EQ(getrow(im, back, 1, 0), -1);
    EXPECT_STREQ(img_geterror(), "imglib: row number out of range");
    sgi_close(im);
}

// Every storage and sample width, written and read back in any row order;
// 2-byte run-length rows of 1 to 3 samples pack larger than 4 bytes a sample.
TEST(ImgRows, RoundTrip) {
    struct Case {
        unsigned type;
        unsigned columns;
    } cases[] = {{IMG_VERBATIM(1), 37}, {IMG_VERBATIM(2), 37}, {IMG_RLE(1), 300}, {IMG_RLE(2), 300},
                 {IMG_RLE(2), 1},       {IMG_RLE(2), 2},       {IMG_RLE(2), 3},   {IMG_RLE(1), 1}};
    TempDir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.type) + " x" + std::to_string(c.columns));
        const std::string path = dir.file("r.rgb");
        const unsigned rows = 3, chans = 2;
        // One-byte storage keeps the low byte only, so the expected samples must be cut the same
        // way or the comparison would fail.
        const uint16_t mask = IMG_BPP(c.type) == 1 ? 0xFF : 0xFFFF;
        // Five neighbours share a value, which gives the packer runs, while row and channel shift
        // the value so that a mixed-up row shows. Column 5 of row 1, channel 0 is 977 + 31 = 1008,
        // or 240 with one-byte samples.
        auto sample = [&](unsigned x, unsigned y, unsigned z) {
            return uint16_t(((x / 5) * 977 + y * 31 + z * 7) & mask);
        };
        SgiImage *im = iopen(path.c_str(), "w", c.type, 3, c.columns, rows, chans);
        ASSERT_NE(im, nullptr);
        std::vector<uint16_t> row(c.columns);
        // Rows are written from the last channel's last row down to row 0 of channel 0 but read in
        // rising order, so run-length rows lie in the file opposite to the reading order and
        // getrow has to follow the tables.
        for (int k = int(rows * chans) - 1; k >= 0; --k) {
            unsigned y = unsigned(k) % rows, z = unsigned(k) / rows;
            for (unsigned x = 0; x < c.columns; ++x) row[x] = sample(x, y, z);
            ASSERT_EQ(putrow(im, row.data(), int(y), int(z)), int(c.columns));
        }
        ASSERT_EQ(sgi_close(im), 0);
        im = iopen(path.c_str(), "r", 0, 0, 0, 0, 0);
        ASSERT_NE(im, nullptr) << img_geterror();
        for (unsigned k = 0; k < rows * chans; ++k) {
            unsigned y = k % rows, z = k / rows;
            ASSERT_EQ(getrow(im, row.data(), int(y), int(z)), int(c.columns));
            for (unsigned x = 0; x < c.columns; ++x) ASSERT_EQ(row[x], sample(x, y, z)) << x;
        }
        sgi_close(im);
    }
}

// A file written in the other byte order reads the same as a big-endian one.
TEST(ImgOpen, BothByteOrders) {
    TempDir dir;
    for (int storage : {0, 1}) {
        for (bool big : {true, false}) {
            SCOPED_TRACE(std::to_string(storage) + (big ? " big" : " little"));
            fbtest::SgiHeader h;
            h.big = big;
            h.storage = storage;
            h.bpc = 2;
            h.columns = 3;
            h.rows = 2;
            h.channels = 2;
            // Indexed by channel, row, column. The two bytes of a sample differ, so a missing or
            // doubled swap would show: 0x0102 would read as 0x0201.
            const std::vector<std::vector<std::vector<uint16_t>>> s = {
                {{0x0102, 0x0304, 0x0506}, {0x1112, 0x1314, 0x1516}},
                {{0x2122, 0x2324, 0x2526}, {0xF1F2, 0xF3F4, 0xF5F6}}};
            const std::string path = dir.file("o.rgb");
            fbtest::writeFile(path, fbtest::sgiFile(h, s));
            SgiImage *im = iopen(path.c_str(), "r", 0, 0, 0, 0, 0);
            ASSERT_NE(im, nullptr) << img_geterror();
            EXPECT_EQ(im->swapped, big ? 1 : 0);  // this host is little-endian
            // The type holds the storage in its high byte and the bytes per sample in its low
            // byte.
            EXPECT_EQ(im->type, storage ? 0x0102 : 0x0002);
            EXPECT_EQ(im->columns, 3);
            // Samples go up to 0xF5F6, so this value is the one the header carries, not one worked
            // out from the pixels.
            EXPECT_EQ(im->maximum, 255u);
            uint16_t row[3];
            for (int z = 0; z < 2; ++z)
                for (int y = 0; y < 2; ++y) {
                    ASSERT_EQ(getrow(im, row, y, z), 3);
                    EXPECT_EQ(std::vector<uint16_t>(row, row + 3), s[size_t(z)][size_t(y)]);
                }
            sgi_close(im);
        }
    }
}

TEST(ImgOpen, Refusals) {
    TempDir dir;
    const std::string shortFile = dir.file("short"), other = dir.file("other");
    // One byte less than the 152 header bytes a file needs.
    fbtest::writeFile(shortFile, Bytes(151, 0));
    // Two equal bytes read as the same wrong magic number in either byte order, so swapping cannot
    // rescue the file.
    fbtest::writeFile(other, Bytes(600, 0x41));
    struct Case {
        std::string path;
        const char *mode;
        std::string text;
    } cases[] = {
        {shortFile, "r", "iopen: error on read of image header."},
        {other, "r", "iopen: \"" + other + "\" is not an SGI format file"},
        {other, "r+", "iopen: read/write mode not supported."},
        {dir.file("none"), "r", "iopen: can't open input file \"" + dir.file("none") + "\" No such file or directory"},
        {dir.file("no/dir"), "w", "iopen: can't open output file \"" + dir.file("no/dir") + "\" No such file or directory"},
    };
    // Counted before the refused opens and again at the end: a refusal must close whatever
    // descriptor iopen itself opened.
    const int fds = fbtest::openDescriptors();
    for (const auto &c : cases) {
        EXPECT_EQ(iopen(c.path.c_str(), c.mode, 0, 0, 0, 0, 0), nullptr);
        EXPECT_EQ(img_geterror(), c.text);
    }
    // fiopen leaves a descriptor it could not use to its owner.
    int fd = open(other.c_str(), O_RDONLY);
    EXPECT_EQ(fiopen(fd, "r", 0, 0, 0, 0, 0), nullptr);
    // F_GETFD answers -1 on a closed descriptor, so any other answer shows that fiopen left it
    // open.
    EXPECT_NE(fcntl(fd, F_GETFD), -1);
    close(fd);
    EXPECT_EQ(fbtest::openDescriptors(), fds);
}

// Row tables larger than the file fail before anything of their size is taken.
TEST(ImgOpen, TablesLargerThanTheFile) {
    TempDir dir;
    struct Case {
        size_t fileSize;
        const char *text;
    } cases[] = {{600, "iopen: Format error (reading rowstart)"},
                 {512 + 4 * 4 + 4, "iopen: Format error (reading rowsize)"}};
    for (const auto &c : cases) {
        fbtest::SgiHeader h;
        h.storage = 1;
        // 65535 rows of 65535 channels would need about 17 GB for each table, from a file of 600
        // bytes. The other file has 4 entries: its start table ends at 512 + 16 = 528, and only 4
        // of the 16 size bytes follow, so the second read fails instead.
        h.rows = c.fileSize == 600 ? 65535 : 2;
        h.channels = c.fileSize == 600 ? 65535 : 2;
        Bytes b = fbtest::sgiHeader(h);
        b.resize(c.fileSize, 0);
        const std::string path = dir.file("t.rgb");
        fbtest::writeFile(path, b);
        EXPECT_EQ(iopen(path.c_str(), "r", 0, 0, 0, 0, 0), nullptr);
        EXPECT_STREQ(img_geterror(), c.text);
    }
}

// Damaged packed rows: refused without reading outside the buffers (the
// sanitizer build catches any stray access).
TEST(ImgRows, CorruptPackedRows) {
    // The low seven bits of a packet's first byte are its count, and the high bit marks a literal.
    // For the 4-column row, 0x05 is a run of five, 0x83 wants three literal bytes where two are
    // left, and 0x03 followed by 0x02 makes 3 + 2 = 5 samples.
    struct Case {
        const char *what;
        Bytes packed;
        int32_t storedSize;  // -2: the packet bytes' own length
    } cases[] = {
        {"run past the row", {0x05, 0x07, 0x00}, -2},
        {"literal past the stored size", {0x83, 0x01, 0x02}, -2},
        {"run value missing", {0x02}, -2},
        {"second packet past the row", {0x03, 0x01, 0x02, 0x01, 0x00}, -2},
        {"stored size beyond the buffer", {0x04, 0x01, 0x00}, 100000},
        {"negative stored size", {0x04, 0x01, 0x00}, -5},
    };
    TempDir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fbtest::SgiHeader h;
        h.storage = 1;
        h.dim = 2;
        h.columns = 4;
        h.rows = 1;
        Bytes b = fbtest::sgiHeader(h);
        // One row needs one start entry at 512 and one size entry at 516, so the packed bytes
        // begin at 520.
        b.resize(520, 0);
        fbtest::putField(b, 512, 520, 4, true);
        // The marker -2 is replaced by the real length, while other values go in as they are: -5
        // is stored as 0xFFFFFFFB.
        fbtest::putField(b, 516, uint32_t(c.storedSize == -2 ? int32_t(c.packed.size()) : c.storedSize), 4, true);
        b.insert(b.end(), c.packed.begin(), c.packed.end());
        const std::string path = dir.file("c.rgb");
        fbtest::writeFile(path, b);
        SgiImage *im = iopen(path.c_str(), "r", 0, 0, 0, 0, 0);
        // Opening succeeds even with an impossible size in the table; the damage is reported only
        // when the row is read.
        ASSERT_NE(im, nullptr) << img_geterror();
        uint16_t row[4];
        EXPECT_EQ(getrow(im, row, 0, 0), -1);
        EXPECT_STREQ(img_geterror(), "getrow: corrupt run-length row");
        sgi_close(im);
    }
}

// A packed row that ends early decodes what it holds and zero-fills the rest.
TEST(ImgRows, ShortPackedRowIsZeroFilled) {
    fbtest::SgiHeader h;
    h.storage = 1;
    h.dim = 1;
    h.columns = 4;
    Bytes b = fbtest::sgiHeader(h);
    b.resize(520, 0);
    fbtest::putField(b, 512, 520, 4, true);
    // A size of 2 covers just the run packet, two nines, with no end byte after it.
    fbtest::putField(b, 516, 2, 4, true);
    b.insert(b.end(), {0x02, 0x09});
    TempDir dir;
    fbtest::writeFile(dir.file("s.rgb"), b);
    SgiImage *im = iopen(dir.file("s.rgb").c_str(), "r", 0, 0, 0, 0, 0);
    ASSERT_NE(im, nullptr);
    // Filled with fives so that the zeros expected at the end can only have been written by
    // getrow.
    uint16_t row[4] = {5, 5, 5, 5};
    ASSERT_EQ(getrow(im, row, 0, 0), 4);
    EXPECT_EQ(std::vector<uint16_t>(row, row + 4), (std::vector<uint16_t>{9, 9, 0, 0}));
    sgi_close(im);
}

TEST(ImgRows, DimOneUsesRowZero) {
    TempDir dir;
    const std::string path = dir.file("one.rgb");
    SgiImage *im = iopen(path.c_str(), "w", IMG_VERBATIM(1), 1, 3, 1, 1);
    ASSERT_NE(im, nullptr);
    const uint16_t row[3] = {4, 5, 6};
    // With dim 1, putrow and getrow ignore the row and channel they are given, so row 7 of channel
    // 3 lands in row 0.
    EXPECT_EQ(putrow(im, row, 7, 3), 3);
    // img_seek does not make that allowance: only row 0 exists, and row 1 is refused.
    EXPECT_EQ(img_seek(im, 1, 0), -1);
    EXPECT_STREQ(img_geterror(), "imglib: row number out of range");
    sgi_close(im);
    // The 512 header bytes and three one-byte samples.
    EXPECT_EQ(fbtest::readFile(path).size(), 515u);
    im = iopen(path.c_str(), "r", 0, 0, 0, 0, 0);
    uint16_t back[3] = {};
    EXPECT_EQ(getrow(im, back, 5, 9), 3);
    EXPECT_EQ(back[2], 6);
    // Not open for writing: no text.
    EXPECT_EQ(putrow(im, row, 0, 0), -1);
    sgi_close(im);
}

// The cached position spares the system call; a short read forgets it.
TEST(ImgRows, CachedPosition) {
    TempDir dir;
    const std::string path = dir.file("p.rgb");
    SgiImage *im = iopen(path.c_str(), "w", IMG_VERBATIM(1), 2, 4, 2, 1);
    const uint16_t row[4] = {1, 2, 3, 4};
    putrow(im, row, 0, 0);
    putrow(im, row, 1, 0);
    sgi_close(im);
    im = iopen(path.c_str(), "r", 0, 0, 0, 0, 0);
    ASSERT_NE(im, nullptr);
    const int fd = im->fd;
    im->fd = -1;  // any system call now fails
    // After opening, the cached position is already 512, the start of the pixels, so no seek is
    // needed; 516 differs and needs a real one, which fails on the bad descriptor.
    EXPECT_EQ(img_optseek(im, 512), 512);
    EXPECT_EQ(img_optseek(im, 516), -1);
    // The real descriptor must be back before the seek and read below, and before sgi_close, which
    // could not close it otherwise.
    im->fd = fd;
    EXPECT_EQ(img_optseek(im, 516), 516);
    char buf[16];
    // The file has 512 + 2 rows of 4 bytes = 520 bytes, so from 516 only 4 of the 16 asked for are
    // left.
    EXPECT_EQ(img_read(im, buf, 16), 4);
    EXPECT_STREQ(img_geterror(), "no name: EOF");
    // Position -1 matches no offset, so the next img_optseek has to make a real seek.
    EXPECT_EQ(im->filePos, -1);
    sgi_close(im);
}

// Pixel-at-a-time writing, and a pixel past the end that must not land
// anywhere in the image.
TEST(ImgPixels, FillRowsInOrder) {
    TempDir dir;
    const std::string path = dir.file("px.rgb");
    SgiImage *im = iopen(path.c_str(), "w", IMG_RLE(1), 3, 3, 2, 2);
    ASSERT_NE(im, nullptr);
    // Stores a pixel straight into the row buffer while there is room, and otherwise hands it to
    // iflsbuf, which moves on to the next row. Both ways answer the value stored; iflsbuf answers
    // -1 when it cannot take the pixel.
    auto put = [im](unsigned v) {
        if (im->pixLeft > 0) {
            *im->pixNext++ = uint16_t(v);
            --im->pixLeft;
            return int(v);
        }
        return iflsbuf(im, v);
    };
    // 3 columns, 2 rows and 2 channels take exactly 12 pixels, so the 13th has no row to go to.
    for (unsigned v = 1; v <= 12; ++v) ASSERT_EQ(put(v), int(v));
    EXPECT_EQ(put(99), -1);
    EXPECT_TRUE(im->flags & IMG_EOF);
    // The end flag stays set, so later pixels are refused too.
    EXPECT_EQ(put(98), -1);
    ASSERT_EQ(sgi_close(im), 0);
    im = iopen(path.c_str(), "r", 0, 0, 0, 0, 0);
    ASSERT_NE(im, nullptr);
    // An image opened for reading takes no pixels.
    EXPECT_EQ(iflsbuf(im, 5), -1);
    uint16_t row[3];
    for (int z = 0; z < 2; ++z)
        for (int y = 0; y < 2; ++y) {
            ASSERT_EQ(getrow(im, row, y, z), 3);
            // The rows of one channel fill before the next channel starts: row 0 of channel 1
            // begins with 1 + 3 * 2 = 7.
            const uint16_t first = uint16_t(1 + 3 * (2 * z + y));
            EXPECT_EQ(row[0], first) << y << " " << z;
            EXPECT_EQ(row[2], first + 2);
        }
    sgi_close(im);
}

TEST(ImgCvt, ByteOrderHelpers) {
    uint16_t s[3] = {0x0102, 0x0304, 0x0506};
    // The length is in bytes, and the odd fifth byte is left alone, so the third word keeps its
    // value.
    cvtshorts(s, 5);  // two whole words
    EXPECT_EQ(s[0], 0x0201);
    EXPECT_EQ(s[1], 0x0403);
    EXPECT_EQ(s[2], 0x0506);
    uint32_t l[2] = {0x01020304, 0x05060708};
    // Four bytes are one long, so the second must stay unchanged.
    cvtlongs(l, 4);
    EXPECT_EQ(l[0], 0x04030201u);
    EXPECT_EQ(l[1], 0x05060708u);
    SgiImage im{};
    im.magic = 474;
    im.colormap = 1;
    // Each field is swapped at its own width: the 16-bit magic 474 (0x01DA) becomes 0xDA01, and
    // the 32-bit colormap 1 becomes 0x01000000.
    cvtimage(&im);
    EXPECT_EQ(im.magic, 0xDA01);
    EXPECT_EQ(im.colormap, 0x01000000u);
}

}  // namespace

// Table entries of a file whose writer has not stored the row yet: zeros, or
// a new start whose size has not arrived. The row is not there, not empty.
TEST(ImgRows, RowNotYetStoredIsNotRead) {
    struct Case {
        const char *what;
        uint32_t start;
        uint32_t size;
    } cases[] = {{"tables still zero", 0, 0}, {"start without size", 520, 0}, {"size without start", 0, 2}};
    TempDir dir;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        fbtest::SgiHeader h;
        h.storage = 1;
        h.dim = 1;
        h.columns = 4;
        Bytes b = fbtest::sgiHeader(h);
        b.resize(520, 0);
        fbtest::putField(b, 512, c.start, 4, true);
        fbtest::putField(b, 516, c.size, 4, true);
        // A complete row of four nines sits at 520, so the case with a start but no size points at
        // good data, and the refusal has to come from the table entry.
        b.insert(b.end(), {0x04, 0x09, 0x00});
        fbtest::writeFile(dir.file("n.rgb"), b);
        SgiImage *im = iopen(dir.file("n.rgb").c_str(), "r", 0, 0, 0, 0, 0);
        ASSERT_NE(im, nullptr);
        uint16_t row[4] = {5, 5, 5, 5};
        // Taking size 0 for a packed row that ends early would zero-fill the row and answer 4, and
        // the caller would mistake a row not yet written for a black one.
        EXPECT_EQ(getrow(im, row, 0, 0), -1);
        sgi_close(im);
    }
}
