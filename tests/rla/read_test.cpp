// Reading RLA files: the probe, windows, hostile headers and records, and
// following a file that is still being written.
#include <gtest/gtest.h>

#include <chrono>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "fb.h"
#include "rla_files.h"

using fbtest::Bytes;
using fbtest::TempDir;
using namespace rlatest;

namespace {

// A 4 x 2 picture with a matte: entry 0 (bottom) and entry 1 (top).
Layout small() { return Layout{{0, 3, 0, 1}, {0, 3, 0, 1}}; }
// Byte x of channel c in entry y is 10 * c + y + x, so each value shows where it came from:
// channel 2 of entry 1 holds 21, 22, 23, 24. Tests derive their expected pixels from this formula.
// With seven channels the largest value is 64, well inside a byte.
std::vector<Bytes> smallRecords(int channels = 4) {
    std::vector<Bytes> recs;
    for (int y = 0; y < 2; ++y) {
        std::vector<Bytes> ch;
        for (int c = 0; c < channels; ++c)
            ch.push_back(literal({uint8_t(10 * c + y), uint8_t(10 * c + y + 1),
                                  uint8_t(10 * c + y + 2), uint8_t(10 * c + y + 3)}));
        recs.push_back(record(ch));
    }
    return recs;
}

// The whole text is compared, so a probe that declined for a more specific reason and said so
// would fail the test.
std::string notRecognized(const std::string &path) {
    return "FBopen: \"" + path + "\" is not a recognized image format.";
}

TEST(RlaRead, ProbeDeclinesQuietly) {
    struct Case {
        const char *what;
        size_t at;   // byte to change, or SIZE_MAX to cut the file there
        int value;
        // Only used when at is SIZE_MAX. 739 is one byte less than the 740-byte header, the
        // longest file that is still too short.
        size_t cut;
    } cases[] = {
        {"shorter than the header", SIZE_MAX, 0, 739},
        {"storage type -1", 18, -1, 0},
        {"storage type 16", 18, 16, 0},
        {"a negative colour channel count", 20, -1, 0},
        {"a negative auxiliary channel count", 24, -1, 0},
        {"channel format not rgb", 581, 'x', 0},
    };
    TempDir dir;
    for (const Case &c : cases) {
        // Each case starts from a fresh valid file, so the one changed field is the only possible
        // reason for the refusal.
        Bytes f = file(small(), smallRecords());
        if (c.at == SIZE_MAX) {
            f.resize(c.cut);
        } else if (c.at == 581) {
            // Offset 581 is the g of "rgb" at 580. Only that byte is set, because a 16-bit store
            // would also overwrite the b at 582.
            f[c.at] = uint8_t(c.value);
        } else {
            setBe16(f, c.at, c.value);
        }
        std::string path = dir.file("p.rla");
        fbtest::writeFile(path, f);
        // Clears the text of the previous case, so the message checked below must come from this
        // open.
        FBerror("");
        EXPECT_EQ(FBopen(path.c_str(), FB_READ_SCANLINE), nullptr) << c.what;
        EXPECT_EQ(std::string(FBgetError()), notRecognized(path)) << c.what;
    }
}

// A pipe cannot be probed: the file is declined instead of half consumed.
TEST(RlaRead, PipeIsDeclined) {
    Bytes f = file(small(), smallRecords());
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The file is 804 bytes: 740 of header, 8 of table and two records of 28. That fits in a
    // pipe's buffer, so the write returns although nobody is reading yet.
    ASSERT_EQ(write(fds[1], f.data(), f.size()), ssize_t(f.size()));
    // With the last write end closed, a reader that drains the pipe meets end of file instead of
    // blocking the test.
    close(fds[1]);
    EXPECT_EQ(FBopenfd(fds[0], FB_READ_SCANLINE), nullptr);
    EXPECT_STREQ(FBgetError(), "FBopen: \"filedescriptor\" is not a recognized image format.");
    close(fds[0]);
}

TEST(RlaRead, ChannelBits) {
    TempDir dir;
    std::string path = dir.file("b.rla");
    Layout l = small();
    // A header with 0 bits per channel still opens, and the query hands back the header's 0 rather
    // than a substituted 8.
    l.channelBits = 0;
    fbtest::writeFile(path, file(l, smallRecords()));
    FB *fb = FBopen(path.c_str(), FB_READ_SCANLINE);
    ASSERT_NE(fb, nullptr) << FBgetError();
    EXPECT_EQ(FBget_BitsPerChannel(fb), 0);
    FBclose(fb);

}

// RLA headers that no reader here takes are refused with what they hold.
TEST(RlaRead, LayoutsItCannotReadSayWhatTheHeaderHolds) {
    // These headers get past the probe and are refused later, with a message that describes them.
    // Compare storage type 3 here with 16 in the probe test: both are set at offset 18, but only
    // 16 makes the file unrecognized.
    struct Case {
        const char *what;
        size_t at;  // 16-bit field to set
        int value;
        const char *holds;
    } cases[] = {
        {"8-bit storage of 12 bits", 658, 12, "3 colour, 1 matte and 0 auxiliary channels, colour storage type 0 of 12 bits, matte storage type 0 of 8 bits"},
        {"two colour channels", 20, 2, "2 colour, 1 matte and 0 auxiliary channels, colour storage type 0 of 8 bits, matte storage type 0 of 8 bits"},
        {"four colour channels", 20, 4, "4 colour, 1 matte and 0 auxiliary channels, colour storage type 0 of 8 bits, matte storage type 0 of 8 bits"},
        {"storage type 3", 18, 3, "3 colour, 1 matte and 0 auxiliary channels, colour storage type 3 of 8 bits, matte storage type 0 of 8 bits"},
        {"a matte of storage type 7", 660, 7, "3 colour, 1 matte and 0 auxiliary channels, colour storage type 0 of 8 bits, matte storage type 7 of 8 bits"},
    };
    TempDir dir;
    const std::string path = dir.file("l.rla");
    for (const Case &c : cases) {
        Bytes f = file(small(), smallRecords());
        setBe16(f, c.at, c.value);
        fbtest::writeFile(path, f);
        EXPECT_EQ(FBopen(path.c_str(), FB_READ_SCANLINE), nullptr) << c.what;
        EXPECT_EQ(std::string(FBgetError()), "FBopen: (" + path + ") RLA image of " + c.holds + ", is not supported.")
            << c.what;
    }
}

// Matte channels after the first and auxiliary channels are skipped.
TEST(RlaRead, ExtraChannelsAreSkipped) {
    TempDir dir;
    const std::string path = dir.file("x.rla");
    Layout l = small();
    l.matte = 2;
    // Seven coded channels per record match the header: three colour, two matte and the two
    // auxiliary ones set next. Values from 40 upwards belong to the channels to be skipped, so one
    // leaking into a pixel would show.
    Bytes f = file(l, smallRecords(7));
    setBe16(f, 24, 2);  // and two auxiliary channels
    fbtest::writeFile(path, f);
    for (int mode : {FB_READ_SCANLINE, FB_READ_IMAGE}) {
        FB *fb = FBopen(path.c_str(), mode);
        ASSERT_NE(fb, nullptr) << FBgetError();
        EXPECT_EQ(fb->channels, 4);
        FBimageInfo info{};
        // The caller states the size of its structure before the call.
        info.size = sizeof info;
        ASSERT_EQ(FBgetImageInfo(fb, &info), 1);
        // samples counts what the file stores, while fb->channels counts what is delivered.
        // alphaSample is zero-based: sample 3 is the first matte, after the three colours.
        EXPECT_EQ(info.samples, 7);
        EXPECT_EQ(info.alphaSample, 3);
        Bytes px(32, 0xAA);
        // The answer counts pixels: 4 for one scanline, 8 for the whole 4 x 2 picture.
        ASSERT_EQ(FBread(fb, px.data()), mode == FB_READ_IMAGE ? 8 : 4);
        // The top scanline (entry 1) first, or in the buffer's last row.
        const Bytes top = {1, 11, 21, 31, 2, 12, 22, 32, 3, 13, 23, 33, 4, 14, 24, 34};
        // A whole picture is stored bottom row first, so the top scanline occupies bytes 16 to 31.
        // A scanline read delivers it first, at byte 0.
        EXPECT_EQ(Bytes(px.begin() + (mode == FB_READ_IMAGE ? 16 : 0), px.begin() + (mode == FB_READ_IMAGE ? 32 : 16)), top);
        FBclose(fb);
    }
}

TEST(RlaRead, WithoutMatteAlphaIsZero) {
    TempDir dir;
    std::string path = dir.file("m.rla");
    Layout l = small();
    l.matte = 0;
    fbtest::writeFile(path, file(l, smallRecords(3)));
    FB *fb = FBopen(path.c_str(), FB_READ_SCANLINE);
    ASSERT_NE(fb, nullptr) << FBgetError();
    EXPECT_EQ(fb->channels, 3);
    // Pixels take four bytes even when three channels are reported. The 0xAA fill proves that the
    // zero alpha is written by the read and not left over from the buffer.
    Bytes px(16, 0xAA);
    ASSERT_EQ(FBread(fb, px.data()), 4);  // the top scanline: entry 1
    EXPECT_EQ(px, (Bytes{1, 11, 21, 0, 2, 12, 22, 0, 3, 13, 23, 0, 4, 14, 24, 0}));
    FBclose(fb);
}

// Window 6 x 4 from (10, 20); active window columns 11..13, rows 21..22.
TEST(RlaRead, ActiveWindowInsideWindow) {
    // Edges are inclusive: 15 - 10 + 1 = 6 columns and 23 - 20 + 1 = 4 rows. The records hold only
    // the 3 active columns, and table entry 0 is scanline 21, the active bottom, not the window's
    // bottom 20.
    Layout l{{10, 15, 20, 23}, {11, 13, 21, 22}};
    std::vector<Bytes> recs;
    for (int y = 0; y < 2; ++y) {
        std::vector<Bytes> ch;
        for (int c = 0; c < 4; ++c)
            ch.push_back(literal({uint8_t(y * 100 + c * 10 + 1), uint8_t(y * 100 + c * 10 + 2),
                                  uint8_t(y * 100 + c * 10 + 3)}));
        recs.push_back(record(ch));
    }
    TempDir dir;
    std::string path = dir.file("a.rla");
    fbtest::writeFile(path, file(l, recs));
    // Builds the full-width row expected for a table entry. Active column 11 is pixel 1 of the
    // window, hence x + 1; for entry 1 that pixel is 101, 111, 121, 131. Pixels 0, 4 and 5 stay
    // zero.
    auto activeRow = [](int entry) {
        Bytes row(24, 0);
        for (int x = 0; x < 3; ++x)
            for (int c = 0; c < 4; ++c) row[4 * size_t(x + 1) + c] = uint8_t(entry * 100 + c * 10 + x + 1);
        return row;
    };

    FB *fb = FBopen(path.c_str(), FB_READ_SCANLINE);
    ASSERT_NE(fb, nullptr) << FBgetError();
    EXPECT_EQ(fb->width, 6);
    EXPECT_EQ(fb->height, 4);
    const Bytes cleared(24, 0);
    // Scanlines come top down: 23 is outside the active window, 22 is entry 1, 21 is entry 0 and
    // 20 is outside again. The last two reads go past the bottom and still answer a full cleared
    // row.
    const Bytes want[] = {cleared, activeRow(1), activeRow(0), cleared, cleared, cleared};
    for (const Bytes &w : want) {
        Bytes px(24, 0xAA);
        EXPECT_EQ(FBread(fb, px.data()), 6);
        EXPECT_EQ(px, w);
    }
    FBclose(fb);

    // Whole picture: rows outside the active window are left alone.
    fb = FBopen(path.c_str(), FB_READ_IMAGE);
    ASSERT_NE(fb, nullptr);
    Bytes pic(24 * 4, 0xAA);
    // The count covers all 6 x 4 pixels, including the rows that were not touched. Callers who
    // need those rows cleared must clear the buffer themselves.
    EXPECT_EQ(FBread(fb, pic.data()), 24);
    const Bytes untouched(24, 0xAA);
    // In the active rows the columns outside the active window are zeroed; only whole rows outside
    // it keep the 0xAA.
    const Bytes rows[] = {untouched, activeRow(0), activeRow(1), untouched};  // bottom first
    for (int r = 0; r < 4; ++r)
        EXPECT_EQ(Bytes(pic.begin() + 24 * r, pic.begin() + 24 * (r + 1)), rows[r]) << "row " << r;
    FBclose(fb);
}

TEST(RlaRead, CorruptHeaderRefused) {
    struct Case {
        const char *what;
        Layout layout;
    } cases[] = {
        {"active left of the window", {{0, 3, 0, 1}, {-1, 3, 0, 1}}},
        {"active above the window", {{0, 3, 0, 1}, {0, 3, 0, 2}}},
        {"active right of the window", {{0, 3, 0, 1}, {0, 4, 0, 1}}},
        {"empty table", {{0, 3, 0, 1}, {0, 3, 1, 0}}},
        {"empty active width", {{0, 3, 0, 1}, {2, 1, 0, 1}}},
        {"empty window", {{0, 3, 5, 1}, {0, 3, 5, 1}}},
        {"window too wide", {{-20000, 20000, 0, 1}, {0, 3, 0, 1}}},
        {"window too tall", {{0, 3, -20000, 20000}, {0, 3, 0, 1}}},
    };
    TempDir dir;
    std::string path = dir.file("c.rla");
    for (const Case &c : cases) {
        fbtest::writeFile(path, file(c.layout, {}));
        // Extra zeros behind the table keep the file from ending right there, so a refusal is due
        // to the window values and not to missing data.
        fbtest::appendFile(path, Bytes(64, 0));
        EXPECT_EQ(FBopen(path.c_str(), FB_READ_SCANLINE), nullptr) << c.what;
        EXPECT_EQ(std::string(FBgetError()), "FBopen: (" + path + ") corrupt RLA header.") << c.what;
    }

    // The table runs past the end of the file.
    Bytes f = header(Layout{{0, 3, 0, 99}, {0, 3, 0, 99}});
    // The window is valid and asks for 100 table entries, 400 bytes, but only 40 bytes follow the
    // header. This gives a read failure rather than the corrupt header message.
    f.resize(kHeader + 40, 0);
    fbtest::writeFile(path, f);
    EXPECT_EQ(FBopen(path.c_str(), FB_READ_SCANLINE), nullptr);
    EXPECT_EQ(std::string(FBgetError()),
              "offset table read failed for RLA file '" + path + "': unexpected end of file");
}

// Hostile records fail the scanline, never reading or writing outside a
// buffer; the picture is 4 wide, so coded lengths above 8 are refused.
TEST(RlaRead, CorruptRecordRefused) {
    // A coded stretch starts with a control byte: 0x04 repeats the next byte 5 times, and 0xFB
    // copies 256 - 251 = 5 bytes, both one more than the 4-pixel plane holds. In "literal past the
    // coded bytes", 0xFC asks for 4 bytes, but a length of 3 leaves only 2 after the control byte.
    const Bytes good = literal({1, 2, 3, 4});
    struct Case {
        const char *what;
        Bytes red;       // the top scanline's red channel, length included
        bool truncate;   // the file ends inside the record
        std::string reason;
    } cases[] = {
        {"length 32768", {0x80, 0x00}, false, "corrupt scanline record"},
        {"length above 2 x width", {0x00, 0x09, 0x08, 1, 0, 0, 0, 0, 0, 0, 0}, false,
         "corrupt scanline record"},
        {"run past the plane", {0x00, 0x02, 0x04, 7}, false, "corrupt scanline record"},
        {"literal past the plane", {0x00, 0x06, 0xFB, 1, 2, 3, 4, 5}, false,
         "corrupt scanline record"},
        {"literal past the coded bytes", {0x00, 0x03, 0xFC, 1, 2}, false,
         "corrupt scanline record"},
        {"run without its byte", {0x00, 0x01, 0x03}, false, "corrupt scanline record"},
        {"record cut short", {0x00, 0x05, 0xFC, 1, 2, 3, 4}, true, "unexpected end of file"},
    };
    TempDir dir;
    std::string path = dir.file("r.rla");
    for (const Case &c : cases) {
        Bytes top = c.red;
        // The other three channels are intact, so red alone must make the scanline fail. The
        // truncated case needs none, as the file ends within red.
        if (!c.truncate) {
            Bytes rest = record({good, good, good});
            top.insert(top.end(), rest.begin(), rest.end());
        }
        Bytes f = file(small(), {record({good, good, good, good}), top});
        // Entry 1 points to 748 and the record is 7 bytes long, so the cut at 753 leaves 3 of the
        // 5 coded bytes that its length announces.
        if (c.truncate) {
            // The top record comes first: cut the file inside it.
            f.resize(size_t(be32(f, kHeader + 4)) + top.size() - 2);
            // The bottom record lay behind the cut, so its entry is set to 0, which stands for a
            // scanline not yet written.
            setBe32(f, kHeader, 0);
        }
        fbtest::writeFile(path, f);
        FB *fb = FBopen(path.c_str(), FB_READ_SCANLINE);
        // The open must succeed: records are not checked until a scanline is read.
        ASSERT_NE(fb, nullptr) << c.what << ": " << FBgetError();
        Bytes px(16, 0xAA);
        EXPECT_EQ(FBread(fb, px.data()), 0) << c.what;
        // Read errors end in a newline, unlike the texts that a failed open leaves.
        EXPECT_EQ(std::string(FBgetError()),
                  "problem reading RLA file '" + path + "': " + c.reason + "\n")
            << c.what;
        FBclose(fb);
    }

    // An entry far beyond the end of the file, and a channel that unpacks short.
    Bytes f = file(small(), {record({literal({1}), good, good, good}), record({good, good, good, good})});
    // The largest offsets still positive as a signed 32-bit number, so the entry cannot be
    // dismissed as zero or negative; the read has to notice that the file ends long before.
    setBe32(f, kHeader + 4, 0x7FFFFFF0);
    fbtest::writeFile(path, f);
    FB *fb = FBopen(path.c_str(), FB_READ_SCANLINE);
    ASSERT_NE(fb, nullptr);
    Bytes px(16, 0xAA);
    EXPECT_EQ(FBread(fb, px.data()), 0);
    EXPECT_EQ(std::string(FBgetError()),
              "problem reading RLA file '" + path + "': unexpected end of file\n");
    FBclose(fb);
    // Offset 0 means the top scanline is absent. That is not a corrupt file: the same bytes open,
    // and the read answers 0.
    setBe32(f, kHeader + 4, 0);
    fbtest::writeFile(path, f);
    fb = FBopen(path.c_str(), FB_READ_IMAGE);
    ASSERT_NE(fb, nullptr);
    Bytes pic(32, 0xAA);
    // The top scanline is missing: nothing is read, the buffer row is cleared.
    EXPECT_EQ(FBread(fb, pic.data()), 0);
    FBclose(fb);
    fb = FBopen(path.c_str(), FB_READ_SCANLINE);
    ASSERT_NE(fb, nullptr);
    EXPECT_EQ(FBread(fb, px.data()), 0);
    EXPECT_EQ(px, Bytes(16, 0));
    FBclose(fb);
}

// The bottom scanline's red unpacks to one byte: the rest reads as zeros.
TEST(RlaRead, ShortChannelReadsAsZeros) {
    const Bytes good = literal({1, 2, 3, 4});
    TempDir dir;
    std::string path = dir.file("s.rla");
    // The short red channel is coded as 0xFF, 9: one literal byte for a plane of four.
    fbtest::writeFile(path, file(small(), {record({literal({9}), good, good, good}),
                                           record({good, good, good, good})}));
    FB *fb = FBopen(path.c_str(), FB_READ_SCANLINE);
    ASSERT_NE(fb, nullptr);
    Bytes px(16);
    ASSERT_EQ(FBread(fb, px.data()), 4);
    // The first read left reds 1, 2, 3, 4 in the same buffer. The zeros expected after this one
    // therefore show that missing pixels are cleared, not kept from the scanline before.
    ASSERT_EQ(FBread(fb, px.data()), 4);
    EXPECT_EQ(px, (Bytes{9, 1, 1, 1, 0, 2, 2, 2, 0, 3, 3, 3, 0, 4, 4, 4}));
    FBclose(fb);
}

// The pattern differs between neighbouring bytes, channels and rows, modulo 256. For y = 7 it
// begins 217, 18. As 31 is odd, no two rows less than 256 apart are equal, so a scanline delivered
// in the wrong place is noticed.
Bytes row(int w, int y) {
    Bytes px(size_t(w) * 4);
    for (size_t i = 0; i < px.size(); ++i) px[i] = uint8_t(i * 7 + size_t(y) * 31 + (i % 4) * 50);
    return px;
}

// Writer and reader in one process: a scanline not yet in the table reads
// as 0 with a cleared buffer and comes on a later call.
TEST(RlaRead, FollowsAWriter) {
    TempDir dir;
    std::string path = dir.file("f.rla");
    const int w = 5, h = 8;
    FB *out = FBopen(path.c_str(), FB_WRITE_SCANLINE, FB_TYPE_RLA, w, h, 4);
    ASSERT_NE(out, nullptr);
    // The reader opens before any scanline is written, so the header and an empty table must
    // already be in the file at this point.
    FB *in = FBopen(path.c_str(), FB_READ_SCANLINE);
    ASSERT_NE(in, nullptr) << FBgetError();
    ASSERT_EQ(in->height, h);
    Bytes px(size_t(w) * 4, 0xAA);
    EXPECT_EQ(FBread(in, px.data()), 0);
    EXPECT_EQ(px, Bytes(px.size(), 0));
    // y = 7 and 6 are written, but the table follows only after y = 5.
    for (int y = 7; y >= 6; --y) ASSERT_EQ(FBwrite(out, row(w, y).data()), w);
    // The answer depends on the table in the file, not on how many scanlines the writer has
    // accepted.
    EXPECT_EQ(FBread(in, px.data()), 0);
    ASSERT_EQ(FBwrite(out, row(w, 5).data()), w);
    // The earlier answers of 0 did not move the reader on: it still begins with y = 7.
    for (int y = 7; y >= 5; --y) {
        ASSERT_EQ(FBread(in, px.data()), w) << y;
        EXPECT_EQ(px, row(w, y));
    }
    EXPECT_EQ(FBread(in, px.data()), 0);
    for (int y = 4; y >= 0; --y) ASSERT_EQ(FBwrite(out, row(w, y).data()), w);
    // y = 0 reaches the table only at close.
    for (int y = 4; y >= 1; --y) ASSERT_EQ(FBread(in, px.data()), w) << y;
    EXPECT_EQ(FBread(in, px.data()), 0);
    ASSERT_EQ(FBclose(out), 1);
    ASSERT_EQ(FBread(in, px.data()), w);
    EXPECT_EQ(px, row(w, 0));
    // 0 means "not there yet, ask again", whereas a read past the bottom answers the full width. A
    // caller that loops until 0 would not stop at the end of the picture, so it has to count
    // scanlines.
    EXPECT_EQ(FBread(in, px.data()), w);  // past the bottom: cleared
    EXPECT_EQ(px, Bytes(px.size(), 0));
    FBclose(in);
}

// The same with the writer in another process, going at its own pace.
TEST(RlaRead, FollowsAWriterInAnotherProcess) {
    TempDir dir;
    std::string path = dir.file("p.rla");
    const int w = 300, h = 203;
    // Two one-byte signals set the order: ready says the child has created the file, go says the
    // parent has opened it and seen it empty.
    int ready[2], go[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(go), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Each process closes the ends it does not use. If the parent dies, the child's read of go
        // then meets end of file and the child exits instead of waiting forever.
        close(ready[0]);
        close(go[1]);
        FB *out = FBopen(path.c_str(), FB_WRITE_SCANLINE, FB_TYPE_RLA, w, h, 4);
        // _exit leaves without running the test program's exit handlers or flushing its copied
        // output buffers. The statuses 1 to 4 tell which step failed.
        if (!out) _exit(1);
        char c = 1;
        if (write(ready[1], &c, 1) != 1 || read(go[0], &c, 1) != 1) _exit(2);
        for (int y = h - 1; y >= 0; --y) {
            if (FBwrite(out, row(w, y).data()) != w) _exit(3);
            // A pause of 2 ms every 16 scanlines lets the reader catch up, so it meets scanlines
            // that are not yet there.
            if (y % 16 == 0) usleep(2000);
        }
        _exit(FBclose(out) == 1 ? 0 : 4);
    }
    // Without this the parent would hold a write end itself, and its read of ready would block if
    // the child failed before signalling.
    close(ready[1]);
    close(go[0]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    FB *in = FBopen(path.c_str(), FB_READ_SCANLINE);
    ASSERT_NE(in, nullptr) << FBgetError();
    ASSERT_EQ(in->width, w);
    ASSERT_EQ(in->height, h);
    Bytes px(size_t(w) * 4);
    // Nothing is written yet.
    EXPECT_EQ(FBread(in, px.data()), 0);
    ASSERT_EQ(write(go[1], &c, 1), 1);
    // One deadline for the whole picture. A failed read also answers 0, so the loop cannot tell it
    // from a scanline still to come; the deadline ends both, and the assertion below then reports
    // the last error text.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int y = h - 1; y >= 0; --y) {
        int n;
        while ((n = FBread(in, px.data())) == 0 && std::chrono::steady_clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        ASSERT_EQ(n, w) << "scanline " << y << ": " << FBgetError();
        ASSERT_EQ(px, row(w, y)) << "scanline " << y;
    }
    FBclose(in);
    close(ready[0]);
    close(go[1]);
    // The pixels alone are not enough: the child must also have ended normally with status 0,
    // which includes a successful close. Waiting for it also leaves no zombie behind.
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace
