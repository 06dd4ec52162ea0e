// Written RLA files: header, table, records, packing, failures.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fb.h"
#include "rla_files.h"

using fbtest::Bytes;
using fbtest::TempDir;
using namespace rlatest;

namespace {

// Shorthand for the tests that write RLA. A failed open comes back as a null handle, so each
// caller checks it and takes the reason from FBgetError.
FB *openWriter(const std::string &path, int mode, int w, int h, int channels = 4) {
    return FBopen(path.c_str(), mode, FB_TYPE_RLA, w, h, channels);
}

// Pixel bytes for scanline y (0 = bottom) with runs and literals in every channel.
Bytes scanline(int w, int y) {
    // Channel 0 holds its value for five pixels, so it codes as runs. Channel 1 steps by 13 per
    // pixel, so neighbours always differ and it codes as literals. Channel 2 is constant, and
    // channel 3 changes with both x and y but is all zero on scanline 0.
    Bytes px(size_t(w) * 4);
    for (int x = 0; x < w; ++x)
        for (int c = 0; c < 4; ++c)
            px[4 * size_t(x) + c] = uint8_t(c == 0 ? (x / 5) * 7 + y : c == 1 ? x * 13 + y * 3
                                                    : c == 2 ? 200 : (x * y) & 0xF0);
    return px;
}

// The run-length packing, written as plainly as its rule reads.
Bytes referencePack(const Bytes &in) {
    // Restates the coding independently of the library, so that its output can be judged against
    // it. Each turn of the loop emits one stretch and moves p past it. Both branches consume at
    // least one byte, so the loop ends, and empty input gives empty output.
    Bytes out;
    size_t p = 0, n = in.size();
    while (p < n) {
        size_t left = n - p;
        // Three equal bytes are needed to start a run; a pair stays inside a literal. Testing left
        // >= 3 first keeps the look-ahead inside the buffer.
        if (left >= 3 && in[p] == in[p + 1] && in[p + 1] == in[p + 2]) {
            size_t run = 1;
            while (run < left && in[p + run] == in[p + run - 1] && run < 127) ++run;
            // A run is stored as its length less one, then the value. The longest, 127, gives
            // 0x7E. For 128 equal bytes the one left over is too short for a run and becomes the
            // literal 0xFF, value.
            out.push_back(uint8_t(run - 1));
            out.push_back(in[p]);
            p += run;
        } else {
            // The literal grows until three equal bytes begin at p + i or it holds 127 bytes. For
            // 1 1 2 2 2 it stops at i = 2, giving 0xFE 1 1, and the next turn codes the run as
            // 0x02 2.
            size_t i = 1;
            while (i < left && !(left - i >= 3 && in[p + i] == in[p + i + 1] &&
                                 in[p + i + 1] == in[p + i + 2]) &&
                   i < 127)
                ++i;
            // A literal's count is stored negated in one byte: 1 becomes 0xFF, 73 becomes 0xB7 and
            // 127 becomes 0x81. Run counts stop at 0x7E, so the top bit tells the two kinds apart.
            out.push_back(uint8_t(256 - i));
            out.insert(out.end(), in.begin() + long(p), in.begin() + long(p + i));
            p += i;
        }
    }
    return out;
}

// The coded red channel of a one-scanline file whose red bytes are `red`.
Bytes packedRed(const TempDir &dir, const Bytes &red) {
    // The picture is as wide as `red` is long and one scanline high, with the other channels zero.
    // The same file name is used on every call, so each call replaces the previous picture.
    std::string path = dir.file("row.rla");
    const int w = int(red.size());
    FB *fb = openWriter(path, FB_WRITE_SCANLINE, w, 1);
    EXPECT_NE(fb, nullptr) << FBgetError();
    // An empty result makes the caller's comparison fail as well, without touching the null
    // handle.
    if (!fb) return {};
    Bytes px(size_t(w) * 4, 0);
    for (int x = 0; x < w; ++x) px[4 * size_t(x)] = red[size_t(x)];
    EXPECT_EQ(FBwrite(fb, px.data()), w);
    EXPECT_EQ(FBclose(fb), 1);
    Bytes f = fbtest::readFile(path);
    // With one scanline the table is a single 4-byte entry, so the only record starts right behind
    // it. Its first channel is red: a 16-bit length, then that many coded bytes.
    size_t at = kHeader + 4;
    size_t len = size_t(be16(f, at));
    return Bytes(f.begin() + long(at + 2), f.begin() + long(at + 2 + len));
}

// "Mar  5 14:07 2002": month, day in two places, hh:mm, year.
bool looksLikeDate(const std::string &d) {
    static const std::string months = "JanFebMarAprMayJunJulAugSepOctNovDec";
    const std::string mask = "MMM _# ##:## ####";  // #: digit, _: blank or digit
    size_t month = months.find(d.substr(0, 3));
    // The size is checked before the mask is walked, which keeps d[i] and mask[i] in step. It also
    // rejects an empty string, whose empty prefix find() would report at 0. The remainder test
    // rejects matches that straddle two names, such as "anF" at 1.
    if (d.size() != mask.size() || month == std::string::npos || month % 3 != 0) return false;
    for (size_t i = 3; i < d.size(); ++i) {
        bool digit = d[i] >= '0' && d[i] <= '9';
        // Blanks and the colon in the mask stand for themselves, so every character that is
        // neither # nor _ must match exactly.
        if (mask[i] == '#' ? !digit : mask[i] == '_' ? !(digit || d[i] == ' ') : d[i] != mask[i])
            return false;
    }
    return true;
}

Bytes repeat(size_t n, uint8_t v) { return Bytes(n, v); }
// Values wrap at 256, and neighbours always differ, so the result contains no runs.
Bytes counting(size_t n, int from = 0) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(from + int(i));
    return b;
}
Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The cases sit on the edges of the rule: the 127 limit for both kinds of stretch, and what is
// left after it. 130 equal bytes split into 127 and 3, and the 3 still make a run (0x02), while
// 128 leaves a single byte that must be a literal. In "run then literal" the closing pair 9 9
// stays in the literal.
TEST(RlaWrite, PackingExamples) {
    struct Case {
        const char *what;
        Bytes in, packed;
    } cases[] = {
        {"127 equal", repeat(127, 9), {0x7E, 9}},
        {"128 equal", repeat(128, 9), {0x7E, 9, 0xFF, 9}},
        {"130 equal", repeat(130, 9), {0x7E, 9, 0x02, 9}},
        {"200 without repeats", counting(200),
         cat({{0x81}, counting(127), {0xB7}, counting(73, 127)})},
        {"run then literal", {5, 5, 5, 5, 7, 8, 9, 9}, {0x03, 5, 0xFC, 7, 8, 9, 9}},
        {"literal then run", {1, 1, 2, 2, 2}, {0xFE, 1, 1, 0x02, 2}},
        {"one pixel", {0x42}, {0xFF, 0x42}},
        {"run deep in a literal", cat({counting(40), repeat(5, 0xAA), counting(20, 100)}),
         cat({{0xD8}, counting(40), {0x04, 0xAA}, {0xEC}, counting(20, 100)})},
        {"run of 50 then a pair", cat({repeat(50, 7), {1, 2}}), {0x31, 7, 0xFE, 1, 2}},
        {"run at the very end", cat({counting(30), repeat(3, 0xEE)}),
         cat({{0xE2}, counting(30), {0x02, 0xEE}})},
    };
    TempDir dir;
    for (const Case &c : cases) EXPECT_EQ(packedRed(dir, c.in), c.packed) << c.what;
}

// Mixed runs and noise of many lengths: every channel of every record must
// be what the plain rule gives.
TEST(RlaWrite, PackingMatchesRuleOnMixedData) {
    TempDir dir;
    std::string path = dir.file("mixed.rla");
    const int w = 1000, h = 12;
    FB *fb = openWriter(path, FB_WRITE_SCANLINE, w, h);
    ASSERT_NE(fb, nullptr) << FBgetError();
    std::vector<Bytes> rows;
    // A fixed seed gives the same data on every run, so a failure can be repeated.
    uint32_t seed = 12345;
    for (int y = h - 1; y >= 0; --y) {
        Bytes px(size_t(w) * 4);
        size_t i = 0;
        while (i < px.size()) {
            seed = seed * 1103515245u + 12345u;
            // Stretches shrink from at most 223 bytes on the top scanline (y = 11) to at most 3 on
            // the bottom one.
            size_t len = 1 + (seed >> 16) % (y * 20 + 3);
            uint8_t v = uint8_t(seed >> 8);
            bool run = (seed >> 30) & 1;
            // Stretches are laid over the interleaved bytes, so each channel sees about a quarter
            // of one: 223 equal bytes are 55 or 56 in a row per channel. In a noise stretch,
            // neighbours within a channel differ by 4 * 31 = 124 and never repeat.
            for (size_t k = 0; k < len && i < px.size(); ++k, ++i)
                px[i] = run ? v : uint8_t(v + k * 31);
        }
        ASSERT_EQ(FBwrite(fb, px.data()), w);
        rows.push_back(px);
    }
    ASSERT_EQ(FBclose(fb), 1);
    Bytes f = fbtest::readFile(path);
    // Records are found by walking from the end of the table, not through its offsets. This works
    // because rows were kept in the order written, top scanline first, which is also the order in
    // the file.
    size_t at = kHeader + 4 * size_t(h);
    for (const Bytes &px : rows) {
        for (int c = 0; c < 4; ++c) {
            Bytes plane(static_cast<size_t>(w));
            for (int x = 0; x < w; ++x) plane[size_t(x)] = px[4 * size_t(x) + c];
            Bytes want = referencePack(plane);
            // A wrong length has to stop the test here, since the position of every later channel
            // depends on it.
            ASSERT_EQ(be16(f, at), int(want.size()));
            EXPECT_TRUE(std::equal(want.begin(), want.end(), f.begin() + long(at + 2)))
                << "channel " << c;
            at += 2 + want.size();
        }
    }
    // Nothing may follow the last record.
    EXPECT_EQ(at, f.size());
}

TEST(RlaWrite, Header) {
    TempDir dir;
    std::string path = dir.file("h.rla");
    const float savedGamma = Rr_gamma_value;
    // The gamma is a global that other tests share. It is set just for the open and put back
    // before the first assertion, so a failing test can't leave it changed. The header must show
    // the value in force at the open.
    Rr_gamma_value = 2.2f;
    FB *fb = openWriter(path, FB_WRITE_IMAGE, 640, 480, 3);
    Rr_gamma_value = savedGamma;
    ASSERT_NE(fb, nullptr) << FBgetError();
    EXPECT_EQ(fb->type, FB_TYPE_RLA);
    EXPECT_EQ(FBget_BitsPerChannel(fb), 8);
    // Copied because the handle is gone after the close, and the header is compared with the name
    // later.
    const std::string name = fb->name;
    ASSERT_EQ(FBclose(fb), 1);

    Bytes f = fbtest::readFile(path);
    // No scanline was written, so the file is just the header and a table of 480 four-byte
    // entries.
    ASSERT_EQ(f.size(), size_t(kHeader + 4 * 480));
    const int words[] = {0, 639, 0, 479, 0, 639, 0, 479, 1, 0, 3, 1, 0, -2};
    for (int i = 0; i < 14; ++i) EXPECT_EQ(be16(f, 2 * size_t(i)), words[i]) << "word " << i;
    EXPECT_EQ(f[26], 0xFF);
    EXPECT_EQ(f[27], 0xFE);
    EXPECT_EQ(be32(f, 140), -1);
    EXPECT_EQ(be16(f, 658), 8);
    EXPECT_EQ(be16(f, 662), 8);

    // One byte is held back from gethostname so that the zeroed array stays terminated even if a
    // long name is cut.
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    const passwd *pw = getpwuid(geteuid());
    const std::string user = pw ? pw->pw_name : getenv("USER");
    struct Field {
        size_t at, size;
        std::string want;
    } fields[] = {
        {28, 16, "2.2000"},           {44, 24, "0.6700 0.3300"}, {68, 24, "0.2100 0.7100"},
        {92, 24, "0.1400 0.0800"},    {116, 24, "0.3100 0.3160"}, {144, 128, name},
        {272, 128, "One of them spanky Orlix generated RLA images"},
        {400, 64, "Orlix"},           {464, 32, std::string(host).substr(0, 29)},
        {496, 32, user.substr(0, 29)}, {548, 24, "user defined"}, {572, 8, "1.33"},
        {580, 32, "rgb"},             {614, 12, "00:00:00"},     {626, 32, "unknown"},
    };
    for (const Field &fd : fields) EXPECT_EQ(text(f, fd.at, fd.size), fd.want) << "at " << fd.at;
    // The time of writing can't be predicted, so only the form of the date is checked.
    const std::string date = text(f, 528, 20);
    EXPECT_TRUE(looksLikeDate(date)) << date;
    // Every byte the writer does not set stays 0.
    for (size_t at : {size_t(612), size_t(613), size_t(660), size_t(661)}) EXPECT_EQ(f[at], 0);
    for (size_t at = 664; at < size_t(kHeader); ++at) ASSERT_EQ(f[at], 0) << at;
    // A date of 17 characters ends at 544, so 545 to 547 must be zero.
    for (size_t at = 528 + date.size(); at < 548; ++at) EXPECT_EQ(f[at], 0) << at;
}

// Texts too long for their fields are cut, never written past them.
TEST(RlaWrite, LongTextsCutToTheirFields) {
    TempDir dir;
    std::string path = dir.file("cut.rla");
    const float savedGamma = Rr_gamma_value;
    Rr_gamma_value = 1e20f;
    FB *fb = openWriter(path, FB_WRITE_IMAGE, 32767, 1);
    Rr_gamma_value = savedGamma;
    ASSERT_NE(fb, nullptr) << FBgetError();
    ASSERT_EQ(FBclose(fb), 1);
    Bytes f = fbtest::readFile(path);
    EXPECT_EQ(text(f, 28, 16), "100000002004087");  // 1e20 with "%.4f", cut to 15
    EXPECT_EQ(f[43], 0);
    // The ratio 32767 / 1 with two decimals is "32767.00", eight characters. The field has eight
    // bytes and its last must stay 0, so one digit is lost.
    EXPECT_EQ(text(f, 572, 8), "32767.0");
    EXPECT_EQ(f[579], 0);
}

// After every scanline the table holds exactly what a rewrite of the whole
// table after every fourth scanline (y = 1, 5, 9, ...) would have left, and
// the bottom scanline's entry arrives at close, also on a caller's
// descriptor, which stays open.
TEST(RlaWrite, TableAfterEveryScanline) {
    for (bool callerFd : {false, true}) {
        for (int h : {1, 2, 3, 4, 5, 8, 9}) {
            SCOPED_TRACE("height " + std::to_string(h) + (callerFd ? " caller fd" : ""));
            TempDir dir;
            std::string path = dir.file("t.rla");
            const int w = 37;
            int fd = -1;
            FB *fb;
            if (callerFd) {
                fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                ASSERT_GE(fd, 0);
                fb = FBopenfd(fd, FB_WRITE_SCANLINE, FB_TYPE_RLA, w, h, 4);
            } else {
                fb = openWriter(path, FB_WRITE_SCANLINE, w, h);
            }
            ASSERT_NE(fb, nullptr) << FBgetError();
            // Starting at h means that no entry is due yet.
            int storedDownTo = h;  // entries from here up are due in the file
            for (int y = h - 1; y >= 0; --y) {
                Bytes px = scanline(w, y);
                ASSERT_EQ(FBwrite(fb, px.data()), w);
                // For h = 5 the table stays zero after y = 4, 3 and 2. At y = 1 entries 1 to 4
                // become due, and entry 0 waits for the close.
                if (y >= 1 && (y - 1) % 4 == 0) storedDownTo = y;
                Bytes f = fbtest::readFile(path);
                // The expected offsets come from walking the records themselves, so the table is
                // checked against something it didn't supply. Reading the file after each write
                // also requires every scanline to have reached it by then.
                std::vector<int32_t> recs = recordOffsets(f, h);
                ASSERT_EQ(recs.size(), size_t(h - y));
                for (int i = 0; i < h; ++i) {
                    // Records lie top scanline first while entry 0 is the bottom one, hence the
                    // reversed index.
                    int32_t want = i >= storedDownTo ? recs[size_t(h - 1 - i)] : 0;
                    ASSERT_EQ(be32(f, kHeader + 4 * size_t(i)), want) << "entry " << i;
                }
            }
            EXPECT_EQ(FBclose(fb), 1);
            Bytes f = fbtest::readFile(path);
            std::vector<int32_t> recs = recordOffsets(f, h);
            ASSERT_EQ(recs.size(), size_t(h));
            EXPECT_EQ(recs.front(), kHeader + 4 * h);  // the top scanline's record first
            for (int i = 0; i < h; ++i) EXPECT_EQ(be32(f, kHeader + 4 * size_t(i)), recs[size_t(h - 1 - i)]);
            if (callerFd) {
                // F_GETFD fails on a closed descriptor, which makes it a cheap test that FBclose
                // left this one open. The test then closes it itself.
                EXPECT_NE(fcntl(fd, F_GETFD), -1) << "the caller's descriptor was closed";
                close(fd);
            }
            // The bottom scanline reads back too.
            FB *in = FBopen(path.c_str(), FB_READ_IMAGE);
            ASSERT_NE(in, nullptr) << FBgetError();
            Bytes back(size_t(w) * size_t(h) * 4);
            EXPECT_EQ(FBread(in, back.data()), w * h) << FBgetError();
            EXPECT_EQ(Bytes(back.begin(), back.begin() + w * 4), scanline(w, 0));
            FBclose(in);
        }
    }
}

// The cases cover all four pairings of whole-picture and scanline access for writing and reading.
// Whole-picture calls answer w * h pixels, scanline calls answer w.
TEST(RlaWrite, RoundTrip) {
    struct Case {
        int w, h, writeMode, readMode;
    } cases[] = {
        {1, 1, FB_WRITE_SCANLINE, FB_READ_SCANLINE}, {17, 6, FB_WRITE_IMAGE, FB_READ_IMAGE},
        {100, 5, FB_WRITE_SCANLINE, FB_READ_IMAGE},  {300, 9, FB_WRITE_IMAGE, FB_READ_SCANLINE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        TempDir dir;
        std::string path = dir.file("r.rla");
        // Bottom row first, as whole-picture buffers are.
        Bytes picture;
        for (int y = 0; y < c.h; ++y) {
            Bytes row = scanline(c.w, y);
            picture.insert(picture.end(), row.begin(), row.end());
        }
        const size_t rowBytes = size_t(c.w) * 4;
        FB *fb = openWriter(path, c.writeMode, c.w, c.h);
        ASSERT_NE(fb, nullptr) << FBgetError();
        if (c.writeMode == FB_WRITE_IMAGE) {
            ASSERT_EQ(FBwrite(fb, picture.data()), c.w * c.h);
        } else {
            // Scanline calls go from the top down, while the buffer starts with the bottom row, so
            // y counts backwards.
            for (int y = c.h - 1; y >= 0; --y)
                ASSERT_EQ(FBwrite(fb, picture.data() + size_t(y) * rowBytes), c.w);
        }
        ASSERT_EQ(FBclose(fb), 1);

        fb = FBopen(path.c_str(), c.readMode);
        ASSERT_NE(fb, nullptr) << FBgetError();
        EXPECT_EQ(fb->width, c.w);
        EXPECT_EQ(fb->height, c.h);
        EXPECT_EQ(fb->channels, 4);
        EXPECT_EQ(fb->type, FB_TYPE_RLA);
        // Filled with a nonzero pattern so that bytes the reader leaves untouched don't pass for
        // zeros of the picture.
        Bytes back(picture.size(), 0x55);
        if (c.readMode == FB_READ_IMAGE) {
            EXPECT_EQ(FBread(fb, back.data()), c.w * c.h);
        } else {
            for (int y = c.h - 1; y >= 0; --y)
                ASSERT_EQ(FBread(fb, back.data() + size_t(y) * rowBytes), c.w);
        }
        EXPECT_EQ(back, picture);
        FBclose(fb);
    }
}

// Rows 32767 wide whose channels code to more than 32767 bytes read back:
// the coded length is an unsigned 16-bit count.  Pairs that never make a
// run are the worst case of the coding, one count byte per 127 bytes.
TEST(RlaWrite, WidestRowsCodedLongReadBack) {
    const int w = 32767, h = 2;
    Bytes picture(size_t(w) * h * 4);
    uint32_t seed = 7;
    for (size_t i = 0; i < picture.size(); ++i) {
        seed = seed * 1103515245u + 12345u;
        const size_t x = i / 4;
        // Bottom row: noise; top row: the pairs 0 0 1 1 0 0 1 1 ... in every channel.
        picture[i] = i < size_t(w) * 4 ? uint8_t(seed >> 16) : uint8_t((x / 2) % 2);
    }
    TempDir dir;
    std::string path = dir.file("wide.rla");
    FB *fb = openWriter(path, FB_WRITE_IMAGE, w, h);
    ASSERT_NE(fb, nullptr) << FBgetError();
    ASSERT_EQ(FBwrite(fb, picture.data()), w * h);
    ASSERT_EQ(FBclose(fb), 1);
    Bytes f = fbtest::readFile(path);
    // The top scanline's record comes first; its length is the coding's worst case.
    const size_t first = kHeader + 4 * h;
    // 32767 bytes need 259 literals (258 * 127 = 32766, and one byte more), so the length is 32767
    // + 259 = 33026. be16 yields a signed value, negative here, and the cast brings the count
    // back.
    EXPECT_EQ(uint16_t(be16(f, first)), w + (w + 126) / 127);
    for (int mode : {FB_READ_IMAGE, FB_READ_SCANLINE}) {
        fb = FBopen(path.c_str(), mode);
        ASSERT_NE(fb, nullptr) << FBgetError();
        Bytes back(picture.size());
        const size_t row = size_t(w) * 4;
        if (mode == FB_READ_IMAGE) {
            EXPECT_EQ(FBread(fb, back.data()), w * h) << FBgetError();
        } else {
            for (int y = h - 1; y >= 0; --y) EXPECT_EQ(FBread(fb, &back[size_t(y) * row]), w) << FBgetError();
        }
        EXPECT_TRUE(back == picture) << "mode " << mode;
        FBclose(fb);
    }
}

TEST(RlaWrite, Refusals) {
    TempDir dir;
    // The table precedes the records but receives its offsets as they are written, so the output
    // must allow seeking back.
    FB *fb = openWriter("stdout", FB_WRITE_SCANLINE, 4, 4);
    EXPECT_EQ(fb, nullptr);
    EXPECT_STREQ(FBgetError(), "FBopen: (stdout) Can't write RLA format into a pipe.");

    std::string missing = dir.file("no/such/dir.rla");
    EXPECT_EQ(openWriter(missing, FB_WRITE_SCANLINE, 4, 4), nullptr);
    EXPECT_EQ(std::string(FBgetError()),
              "FB: Can't open frame \"" + missing + "\" for writing. No such file or directory");

    // More scanlines than the height: the extra one is refused, the file stays whole.
    std::string path = dir.file("extra.rla");
    fb = openWriter(path, FB_WRITE_SCANLINE, 3, 2);
    ASSERT_NE(fb, nullptr);
    Bytes px = scanline(3, 0);
    EXPECT_EQ(FBwrite(fb, px.data()), 3);
    EXPECT_EQ(FBwrite(fb, px.data()), 3);
    const std::string name = fb->name;
    // The refused call answers 0 pixels. The close below must still succeed, and the file must
    // hold exactly the two records that fitted.
    EXPECT_EQ(FBwrite(fb, px.data()), 0);
    EXPECT_EQ(std::string(FBgetError()),
              "could not write RLA file '" + name + "': more scanlines than the image height\n");
    EXPECT_EQ(FBclose(fb), 1);
    Bytes f = fbtest::readFile(path);
    EXPECT_EQ(recordOffsets(f, 2).size(), 2u);
}

TEST(RlaWrite, OverrideChoosesRla) {
    TempDir dir;
    std::string path = dir.file("o.pix");
    // Set around this one open only, so that later tests in the process see no override.
    setenv("ORLIX_OUTPUT_OVERRIDE", "RLA", 1);
    FB *fb = FBopen(path.c_str(), FB_WRITE_SCANLINE, FB_TYPE_PIX, 2, 1, 3);
    unsetenv("ORLIX_OUTPUT_OVERRIDE");
    ASSERT_NE(fb, nullptr);
    EXPECT_EQ(fb->type, FB_TYPE_RLA);
    FBclose(fb);
    // No type is given, and the reader must recognise RLA although the name ends in .pix.
    fb = FBopen(path.c_str(), FB_READ_SCANLINE);
    ASSERT_NE(fb, nullptr);
    EXPECT_EQ(fb->type, FB_TYPE_RLA);
    FBclose(fb);
}

// A file that cannot grow (as on a full disk): the scanline that does not
// fit fails with the system's reason instead of passing as written.
TEST(RlaWrite, FullDiskFailsTheScanline) {
    TempDir dir;
    std::string path = dir.file("full.rla");
    // The file size limit and the ignored signal belong to a child process, so they end with it
    // and can't disturb other tests.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // By default SIGXFSZ kills the process. Ignored, it lets the write fail with EFBIG, whose
        // text is "File too large".
        signal(SIGXFSZ, SIG_IGN);
        // Header and table take 740 + 4 * 40 = 900 bytes, leaving 1148 for records. Each record
        // needs at least 294 bytes before its matte data, so no more than three fit whole and the
        // failure comes long before y = 0.
        rlimit lim{2048, 2048};
        setrlimit(RLIMIT_FSIZE, &lim);
        FB *fb = openWriter(path, FB_WRITE_SCANLINE, 200, 40);
        if (!fb) _exit(10);
        int failedAt = -1;
        for (int y = 39; y >= 0 && failedAt < 0; --y) {
            Bytes px = scanline(200, y);
            if (FBwrite(fb, px.data()) == 0) failedAt = y;
        }
        const std::string want =
            "could not write RLA file '" + std::string(fb->name) + "': File too large\n";
        // Distinct exit codes tell the parent what went wrong: 10 for the open, 11 if no scanline
        // failed, 12 for a wrong message. _exit leaves without running the exit handlers inherited
        // from the test program.
        if (failedAt < 0) _exit(11);
        if (want != FBgetError()) _exit(12);
        FBclose(fb);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // The exit status has meaning only if the child exited by itself, not if a signal ended it.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
