// Writing pix: packets, runs ending at every position, header, matte
// companion, flushes and their failures.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fb.h"
#include "pix_files.h"
#include "testutil.h"

using fbtest::Bytes;
using fbtest::TempDir;
using pixtest::Pixels;
using pixtest::referenceBody;
using pixtest::rgba;
using pixtest::runPicture;

namespace {

// Writes pictures through FBopen, FBwrite and FBclose and compares the resulting files byte for
// byte with packets listed by hand or made by a plain encoder, then reads many of them back. A
// packet is a count of 1 to 255 followed by blue, green and red, or by alpha alone in a
// one-channel file. With four channels the alpha goes to a second file ending in .m, and a failure
// there has to fail the picture too. The failure tests clear the error text with FBerror before a
// call, so that a text found afterwards must come from that call.
Bytes body(const std::string &path) {
    Bytes b = fbtest::readFile(path);
    // Drops the 10-byte header; a file shorter than that gives an empty body instead of an
    // iterator past its end.
    return Bytes(b.begin() + std::min<size_t>(10, b.size()), b.end());
}

// One scanline and its expected coding. The row is RGBA whatever the channel count, its size gives
// the width, and the packets leave out the file header.
struct PacketCase {
    const char *what;
    int channels;
    Pixels row;
    Bytes packets;
};

// googletest finds this overload by argument lookup and prints the label in its messages instead
// of the raw bytes of the struct.
void PrintTo(const PacketCase &c, std::ostream *os) { *os << c.what; }

class PixPackets : public ::testing::TestWithParam<PacketCase> {};

// The row is written as a picture one line high, its packets are compared with the table, and the
// file is then read into a buffer filled with 7, which shows the bytes that the reader leaves
// alone.
TEST_P(PixPackets, ScanlineIsCodedAsExpectedAndReadsBack) {
    const PacketCase &c = GetParam();
    TempDir dir;
    std::string path = dir.file("p.pix");
    int width = int(c.row.size() / 4);
    FB *w = FBopen(path.c_str(), FB_WRITE_SCANLINE, FB_TYPE_PIX, width, 1, c.channels);
    ASSERT_NE(w, nullptr) << FBgetError();
    // A copy is passed, so that the row can be compared with the table afterwards.
    Pixels row = c.row;
    EXPECT_EQ(FBwrite(w, row.data()), width);
    EXPECT_EQ(row, c.row) << "the caller's buffer must stay as it was";
    EXPECT_EQ(FBclose(w), 1);
    EXPECT_EQ(body(path), c.packets);

    FB *r = FBopen(path.c_str(), FB_READ_SCANLINE);
    ASSERT_NE(r, nullptr) << FBgetError();
    Pixels back(c.row.size(), 7);
    EXPECT_EQ(FBread(r, back.data()), width);
    for (int i = 0; i < width; ++i) {
        if (c.channels == 1) {
            EXPECT_EQ(back[4 * i], 7) << "an 8-bit file sets byte 3 only";
            EXPECT_EQ(back[4 * i + 3], c.row[4 * i + 3]);
        } else {
            for (int k = 0; k < 3; ++k) EXPECT_EQ(back[4 * i + k], c.row[4 * i + k]);
            // The alpha of the row is not in the file, so the reader supplies 255.
            EXPECT_EQ(back[4 * i + 3], 255);
        }
    }
    FBclose(r);
}

// Makes a row of n copies of one RGBA pixel, for runs longer than one packet can count.
Pixels repeated(int n, std::array<int, 4> p) {
    Pixels out;
    for (int i = 0; i < n; ++i)
        for (int v : p) out.push_back(uint8_t(v));
    return out;
}

// A count stops at 255, so 300 equal pixels become 255 + 45. In the alpha-only case the colours
// differ, yet alphas 0, 0, 255 give a run of two and a run of one, because only the stored channel
// decides where a run ends.
INSTANTIATE_TEST_SUITE_P(
    Cases, PixPackets,
    ::testing::Values(
        PacketCase{"300 equal pixels", 3, repeated(300, {10, 20, 30, 99}),
                   {255, 30, 20, 10, 45, 30, 20, 10}},
        PacketCase{"no equal neighbours", 3, rgba({{1, 2, 3, 0}, {4, 5, 6, 0}, {1, 2, 3, 0}}),
                   {1, 3, 2, 1, 1, 6, 5, 4, 1, 3, 2, 1}},
        PacketCase{"alpha only", 1, rgba({{9, 9, 9, 0}, {8, 8, 8, 0}, {7, 7, 7, 255}}),
                   {2, 0, 1, 255}},
        PacketCase{"two channels give 24 bits", 2, rgba({{5, 6, 7, 8}}), {1, 7, 6, 5}}),
    [](const auto &info) {
        // Test names may hold only letters, digits and underscores, so "300 equal pixels" becomes
        // 300_equal_pixels. Two labels that differ only in punctuation would collide.
        std::string n = info.param.what;
        for (char &ch : n)
            if (!isalnum(uint8_t(ch))) ch = '_';
        return n;
    });

// A long noisy row takes the vector paths for packets of one pixel; short
// runs inside their steps and around the reader's refill must break them
// exactly where a plain run-length coder would.
TEST(Pix, NoisyRowsMatchAPlainCoder) {
    const int width = 5000;  // 20000 bytes of packets: past one 10176-byte refill
    Pixels row(size_t(width) * 4);
    // The xorshift state must not start at 0, since it would then stay 0 and the row would be one
    // flat run. A fixed seed gives the same row in each run of the test.
    uint32_t s = 0x2468ACE1u;
    for (size_t i = 0; i < row.size(); ++i) {
        s ^= s << 13, s ^= s >> 17, s ^= s << 5;
        row[i] = uint8_t(s);
    }
    // Runs of 2 and 3 inside 4- and 8-pixel steps, and across the refill.
    for (int at : {5, 9, 17, 30, 2541, 2543, 2547, 4990})
        for (int k = 1; k <= 1 + at % 2; ++k) memcpy(&row[4 * size_t(at + k)], &row[4 * size_t(at)], 3);
    Bytes want;
    for (int x = 0; x < width;) {
        // Only the three colour bytes are compared, so noise in the alpha does not end a run.
        int n = 1;
        while (x + n < width && n < 255 && memcmp(&row[4 * size_t(x)], &row[4 * size_t(x + n)], 3) == 0) ++n;
        const uint8_t *p = &row[4 * size_t(x)];
        want.insert(want.end(), {uint8_t(n), p[2], p[1], p[0]});
        x += n;
    }
    TempDir dir;
    std::string path = dir.file("n.pix");
    FB *w = FBopen(path.c_str(), FB_WRITE_SCANLINE, FB_TYPE_PIX, width, 2, 3);
    ASSERT_NE(w, nullptr) << FBgetError();
    ASSERT_EQ(FBwrite(w, row.data()), width);
    ASSERT_EQ(FBwrite(w, row.data()), width);
    ASSERT_EQ(FBclose(w), 1);
    // Both scanlines hold the same pixels, so the body must be the same packets twice: each
    // scanline starts a new packet and nothing carries over from the one before.
    Bytes twice = want;
    twice.insert(twice.end(), want.begin(), want.end());
    EXPECT_EQ(body(path), twice);

    FB *r = FBopen(path.c_str(), FB_READ_SCANLINE);
    ASSERT_NE(r, nullptr) << FBgetError();
    for (int y = 0; y < 2; ++y) {
        Pixels back(row.size(), 7);
        ASSERT_EQ(FBread(r, back.data()), width);
        for (int i = 0; i < width; ++i) {
            ASSERT_EQ(memcmp(&back[4 * size_t(i)], &row[4 * size_t(i)], 3), 0) << "row " << y << " pixel " << i;
            ASSERT_EQ(back[4 * size_t(i) + 3], 255) << i;
        }
    }
    FBclose(r);
}

TEST(Pix, HeaderWords) {
    TempDir dir;
    std::string path = dir.file("h.pix");
    FB *w = FBopen(path.c_str(), FB_WRITE_IMAGE, FB_TYPE_PIX, 4, 3, 3);
    ASSERT_NE(w, nullptr);
    Pixels pic(4 * 3 * 4, 0);
    // A whole-image write answers with the number of pixels, 4 * 3, not with rows or bytes.
    EXPECT_EQ(FBwrite(w, pic.data()), 12);
    FBclose(w);
    Bytes b = fbtest::readFile(path);
    EXPECT_EQ(Bytes(b.begin(), b.begin() + 10), fbtest::pixHeader(4, 3, 24));
}

TEST(Pix, MatteCompanionRoundTripsIntoOneBuffer) {
    TempDir dir;
    // Only the last extension gives way to .m, so the dot in pic.v2 has to survive in the matte's
    // name.
    std::string path = dir.file("pic.v2.pix");
    const int W = 5, H = 4;
    Pixels pic(W * H * 4);
    // 37 is odd, so the values repeat only after 256 steps and these 80 bytes all differ; a
    // swapped row or channel cannot go unnoticed.
    for (size_t i = 0; i < pic.size(); ++i) pic[i] = uint8_t(i * 37 + 11);
    FB *w = FBopen(path.c_str(), FB_WRITE_IMAGE, FB_TYPE_PIX, W, H, 4);
    ASSERT_NE(w, nullptr);
    // The picture's own file takes just the colours, and the handle reports that count rather than
    // the 4 asked for.
    EXPECT_EQ(w->channels, 3);
    EXPECT_EQ(FBwrite(w, pic.data()), W * H);
    EXPECT_EQ(FBclose(w), 1);
    ASSERT_TRUE(fbtest::fileExists(dir.file("pic.v2.m")));

    Pixels back(pic.size(), 0);
    // The order matters: the colour file sets each alpha to 255 and the matte then replaces byte 3
    // alone. Read the other way round, the stored alpha would be overwritten with 255.
    for (const std::string &name : {path, dir.file("pic.v2.m")}) {
        FB *r = FBopen(name.c_str(), FB_READ_IMAGE);
        ASSERT_NE(r, nullptr) << name;
        EXPECT_EQ(FBread(r, back.data()), W * H);
        FBclose(r);
    }
    EXPECT_EQ(back, pic);
}

TEST(Pix, MatteNameWithoutExtensionAndDottedDirectory) {
    TempDir dir;
    ASSERT_EQ(mkdir(dir.file("d.v2").c_str(), 0700), 0);
    // The last dot of this path belongs to the directory. Taking it for the start of an extension
    // would put the matte at d.m, outside the directory.
    std::string path = dir.file("d.v2/pic");
    FB *w = FBopen(path.c_str(), FB_WRITE_SCANLINE, FB_TYPE_PIX, 1, 1, 4);
    ASSERT_NE(w, nullptr);
    unsigned char px[4] = {1, 2, 3, 4};
    FBwrite(w, px);
    FBclose(w);
    EXPECT_TRUE(fbtest::fileExists(dir.file("d.v2/pic.m")));
}

// Without a matte the alpha would be lost while the picture reports success:
// every write and the close fail with the matte's message.
TEST(Pix, TooLongMatteNameFailsTheWrites) {
    TempDir dir;
    std::string name = dir.path() + "/" + std::string(250, 'n') + ".pix";
    // The matte's path drops the 4 characters of .pix and gains .m; the 3 also counts an ending
    // zero. The picture's own file name is 254 characters long, so it can still be opened where
    // names may have 255.
    if (name.size() - 4 + 3 <= 256) GTEST_SKIP() << "temporary directory name too short";
    FB *w = FBopen(name.c_str(), FB_WRITE_SCANLINE, FB_TYPE_PIX, 1, 1, 4);
    // The open itself succeeds and leaves the matte's message behind; the failure shows in the
    // return values of the later calls.
    ASSERT_NE(w, nullptr);
    const std::string text = FBgetError();
    EXPECT_NE(text.find("matte"), std::string::npos);
    unsigned char px[4] = {1, 2, 3, 4};
    FBerror("");
    EXPECT_EQ(FBwrite(w, px), 0);
    EXPECT_EQ(FBgetError(), text);
    FBerror("");
    EXPECT_EQ(FBclose(w), 0);
    EXPECT_EQ(FBgetError(), text);
}

// A picture with alpha named like its own matte would be emptied by it.
TEST(Pix, MatteThatWouldBeThePictureIsRefused) {
    TempDir dir;
    const Bytes before = {1, 2, 3};
    std::string path = dir.file("pic.m"), link = dir.file("link.pix");
    for (const std::string &name : {path, link}) {
        SCOPED_TRACE(name);
        fbtest::writeFile(path, before);
        // link.pix is the file link.m under another name.
        if (name == link) {
            unlink(dir.file("link.m").c_str());
            ASSERT_EQ(symlink(path.c_str(), dir.file("link.m").c_str()), 0);
            // The names link.pix and link.m differ as text but lead to the same file, so comparing
            // names would not find the clash.
            ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
        }
        EXPECT_EQ(FBopen(name.c_str(), FB_WRITE_IMAGE, FB_TYPE_PIX, 2, 2, 4), nullptr);
        EXPECT_NE(std::string(FBgetError()).find("matte"), std::string::npos) << FBgetError();
        // The refusal has to come before the file is opened for writing, which would already have
        // emptied it.
        EXPECT_EQ(fbtest::readFile(path), before) << "the picture's file was touched";
    }
    // Three channels need no matte: pic.m is then an ordinary name.
    FB *w = FBopen(path.c_str(), FB_WRITE_IMAGE, FB_TYPE_PIX, 2, 2, 3);
    ASSERT_NE(w, nullptr) << FBgetError();
    EXPECT_EQ(FBclose(w), 1);
}

// A matte that cannot be opened or filled fails the picture: some call or
// the close answers failure, in every write mode.
TEST(Pix, MatteFailureFailsThePicture) {
    TempDir dir;
    const int W = 300, H = 100;
    Pixels noisy(size_t(W) * H * 4);
    // Neighbouring alphas lie 4 bytes apart and so differ by 148 or 149, never by 0 modulo 256.
    // Each pixel therefore needs its own 2-byte packet, about 60000 bytes in all.
    for (size_t i = 0; i < noisy.size(); ++i) noisy[i] = uint8_t(i * 37 + (i >> 5));
    // A flat alpha codes to a few bytes that the full disk refuses only at the close.
    Pixels flat = noisy;
    // Each row now codes as 255 + 45 pixels in 4 bytes, so the whole matte is 10 + 100 * 4 = 410
    // bytes.
    for (size_t i = 3; i < flat.size(); i += 4) flat[i] = 200;
    struct Matte {
        const char *what;
        bool unopenable;
        const Pixels *pic;
    };
    enum Mode { Whole, Lines, Flushed };
    for (const Matte &kind : {Matte{"unopenable", true, &noisy}, Matte{"full, noisy alpha", false, &noisy},
                              Matte{"full, flat alpha", false, &flat}})
        for (Mode mode : {Whole, Lines, Flushed}) {
            SCOPED_TRACE(std::string(kind.what) + ", mode " + std::to_string(int(mode)));
            std::string sub = dir.file(std::string(kind.what) + std::to_string(int(mode)));
            // Each combination gets its own directory, so that the matte's name is free for the
            // obstacle placed there.
            ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
            std::string path = sub + "/pic.pix", matte = sub + "/pic.m";
            // A directory under the matte's name cannot be opened for writing, while /dev/full
            // opens normally and refuses the bytes once they leave the buffer.
            ASSERT_EQ(kind.unopenable ? mkdir(matte.c_str(), 0700) : symlink("/dev/full", matte.c_str()), 0);
            FB *w = FBopen(path.c_str(), mode == Whole ? FB_WRITE_IMAGE : FB_WRITE_SCANLINE, FB_TYPE_PIX,
                           W, H, 4);
            ASSERT_NE(w, nullptr) << FBgetError();
            Pixels pic = *kind.pic;
            bool failed = false;
            if (mode == Whole) {
                failed |= FBwrite(w, pic.data()) != W * H;
            } else {
                // Scanlines go from the buffer's last row to its first, the order in which a
                // whole-image write stores them.
                for (int y = H - 1; y >= 0; --y) {
                    unsigned char *row = &pic[size_t(y) * W * 4];
                    failed |= (mode == Flushed ? FBwrite_and_flush(w, row) : FBwrite(w, row)) != W;
                }
            }
            // A flush pushes the matte's bytes out at once, so a write must already have failed.
            // In the other modes they may wait in a buffer, and the failure may first show at the
            // close.
            if (mode == Flushed) {
                EXPECT_TRUE(failed) << "a flush lost the alpha unreported";
            }
            FBerror("");
            failed |= FBclose(w) == 0;
            EXPECT_TRUE(failed) << "a picture without its alpha was reported as written";
            // The close must give a reason of its own, even when an earlier write has already
            // reported the failure.
            EXPECT_STRNE(FBgetError(), "");
        }
}

// FBwrite_and_flush brings the matte's bytes out with the colour's, so a
// follower finds the alpha of every row it can read.
TEST(Pix, WriteAndFlushFlushesTheMatte) {
    TempDir dir;
    std::string path = dir.file("f.pix");
    FB *w = FBopen(path.c_str(), FB_WRITE_SCANLINE, FB_TYPE_PIX, 3, 2, 4);
    ASSERT_NE(w, nullptr);
    Pixels row = rgba({{1, 2, 3, 7}, {4, 5, 6, 7}, {7, 8, 9, 9}});
    // Both files are read while the picture is still open, so just the flush can have brought the
    // bytes there.
    EXPECT_EQ(FBwrite_and_flush(w, row.data()), 3);
    EXPECT_EQ(fbtest::readFile(path).size(), 10u + 12u);
    Bytes matte = fbtest::pixHeader(3, 2, 8);
    // The alphas 7, 7, 9 make a run of two and a run of one. The three colours all differ, which
    // gives the 3 * 4 = 12 bytes counted above.
    matte.insert(matte.end(), {2, 7, 1, 9});
    EXPECT_EQ(fbtest::readFile(dir.file("f.m")), matte);
    // The close succeeds although one of the two announced rows was written.
    EXPECT_EQ(FBclose(w), 1);
}

// A flush that fails answers 0 with its own text, and the picture stays
// failed: the close answers 0 with the same text.
TEST(Pix, FlushFailureIsReported) {
    TempDir dir;
    std::string path = dir.file("full.pix");
    ASSERT_EQ(symlink("/dev/full", path.c_str()), 0);
    FB *w = FBopen(path.c_str(), FB_WRITE_SCANLINE, FB_TYPE_PIX, 3, 2, 3);
    ASSERT_NE(w, nullptr);
    Pixels row = rgba({{1, 2, 3, 0}, {4, 5, 6, 0}, {7, 8, 9, 0}});
    // One short row fits in the output buffer, so the full device is first noticed when the flush
    // empties it.
    EXPECT_EQ(FBwrite_and_flush(w, row.data()), 0);
    EXPECT_STREQ(FBgetError(), "Error in flushing the output");
    FBerror("");
    // This plain write fails as well and repeats the flush's text: once failed, the picture does
    // not recover.
    EXPECT_EQ(FBwrite(w, row.data()), 0);
    EXPECT_STREQ(FBgetError(), "Error in flushing the output");
    FBerror("");
    EXPECT_EQ(FBclose(w), 0);
    EXPECT_STREQ(FBgetError(), "Error in flushing the output");
}

TEST(Pix, WriteAndFlushMakesEveryByteVisible) {
    TempDir dir;
    std::string path = dir.file("f.pix");
    FB *w = FBopen(path.c_str(), FB_WRITE_SCANLINE, FB_TYPE_PIX, 3, 2, 3);
    ASSERT_NE(w, nullptr);
    Pixels row = rgba({{1, 2, 3, 0}, {4, 5, 6, 0}, {7, 8, 9, 0}});
    EXPECT_EQ(FBwrite_and_flush(w, row.data()), 3);
    EXPECT_EQ(fbtest::readFile(path).size(), 10u + 12u);
    FBclose(w);
}

TEST(Pix, HeaderStepRefusesReadBit) {
    TempDir dir;
    std::string path = dir.file("m.pix");
    // Mode 3 is mode 2 with the lowest bit added, and it is refused although the directory exists
    // and the size is valid.
    EXPECT_EQ(FBopen(path.c_str(), 3, FB_TYPE_PIX, 2, 2, 3), nullptr);
    EXPECT_EQ(FBopen(dir.file("none/x.pix").c_str(), 2, FB_TYPE_PIX, 2, 2, 3), nullptr);
    // Searching backwards from position 0 can match only at the start, so this checks the
    // beginning of the message and leaves its end open.
    EXPECT_EQ(std::string(FBgetError()).rfind("FB: Can't open frame \"" + dir.file("none/x.pix") +
                                                  "\" for writing. No such file or directory",
                                              0),
              0u);
}

// Runs up to 300 pixels, and runs of 1 or 2 (noisy pictures, where packets
// of one pixel go four at a time); the file read back gives the colours.
TEST(PixRuns, WrittenPacketsMatchAPlainEncoder) {
    for (int maxRun : {300, 2})
    for (int w : {1, 2, 15, 16, 17, 33, 255, 256, 300, 1000}) {
        for (int channels : {1, 3, 4}) {
            SCOPED_TRACE("width " + std::to_string(w) + ", channels " + std::to_string(channels) +
                         ", runs up to " + std::to_string(maxRun));
            const int h = 7;
            // The seed depends on width and channel count, so the cases get different pictures
            // that stay the same from one run to the next.
            std::vector<uint8_t> px = runPicture(w, h, uint32_t(w * 10 + channels), maxRun);
            TempDir dir;
            std::string path = dir.file("p.pix");
            FB *fb = FBopen(path.c_str(), FB_WRITE_SCANLINE, FB_TYPE_PIX, w, h, channels);
            ASSERT_NE(fb, nullptr) << FBgetError();
            for (int y = 0; y < h; ++y) ASSERT_EQ(FBwrite(fb, &px[size_t(y) * w * 4]), w);
            ASSERT_EQ(FBclose(fb), 1);
            const bool matte = channels == 1;
            Bytes expected = fbtest::pixHeader(w, h, matte ? 8 : 24);
            Bytes bodyBytes = referenceBody(px, w, h, matte);
            expected.insert(expected.end(), bodyBytes.begin(), bodyBytes.end());
            EXPECT_EQ(fbtest::readFile(path), expected);
            // With four channels the colour file is the same as with three, and the alpha of the
            // same pixels must be in the matte, coded with runs of its own.
            if (channels == 4) {
                Bytes m = fbtest::pixHeader(w, h, 8);
                Bytes mb = referenceBody(px, w, h, true);
                m.insert(m.end(), mb.begin(), mb.end());
                EXPECT_EQ(fbtest::readFile(dir.file("p.m")), m);
            }
            // A one-channel file gives back no colours, so there is nothing for the comparison
            // below to check.
            if (channels == 1) continue;
            FB *in = FBopen(path.c_str(), FB_READ_IMAGE);
            ASSERT_NE(in, nullptr) << FBgetError();
            std::vector<uint8_t> back(px.size());
            ASSERT_EQ(FBread(in, back.data()), w * h);
            FBclose(in);
            // The first scanline written is the top one, the buffer's last row.
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    ASSERT_EQ(0, memcmp(&back[(size_t(h - 1 - y) * w + x) * 4], &px[(size_t(y) * w + x) * 4], 3))
                        << "row " << y << " x " << x;
        }
    }
}

}  // namespace
