// Bands of scanlines (FBreadRows, FBwriteRows) on TIFF: the rows, answers,
// texts and files that as many FBread and FBwrite calls give, on one thread
// and on several.
#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>

#include "tiff_files.h"

using fbtest::Bytes;
using namespace tifftest;

namespace {

class TiffRows : public TiffTest {
protected:
    void TearDown() override {
        unsetenv("FB_THREADS");
        TiffTest::TearDown();
    }
    static void threads(int n) { setenv("FB_THREADS", std::to_string(n).c_str(), 1); }
};

// What reading a file gives: every call's answer and text, and the rows.
struct Reading {
    std::vector<int> answers;
    std::vector<std::string> texts;
    Bytes pixels;
    int rows = 0;  // rows the buffer holds
    bool operator==(const Reading &) const = default;
};

// Reads a file in bands of the given sizes (0: one FBread), repeating the
// last size until the file answers short, then once more.  Rows land one
// after another; the buffer starts with bytes a one-sample image leaves.
Reading readBands(const std::string &path, bool split16, const std::vector<int> &bands) {
    Reading r;
    FBerror("");
    FB *fb = FBopen(path.c_str(), FB_READ_SCANLINE);
    if (!fb) {
        r.texts.push_back(FBgetError());
        return r;
    }
    if (split16) FBread16_set(fb, 1);
    const int m = split16 ? 2 : 1;
    const size_t rowBytes = size_t(fb->width) * 4 * size_t(m);
    r.rows = fb->height + 1;
    r.pixels.assign(rowBytes * size_t(r.rows), 0);
    for (size_t i = 0; i < r.pixels.size(); ++i) r.pixels[i] = uint8_t(i * 7 + 1);
    size_t at = 0;
    for (size_t i = 0;; ++i) {
        const int want = bands[std::min(i, bands.size() - 1)];
        const size_t room = size_t(fb->height) - at;  // the end has a test of its own
        const int n = want == 0 ? FBread(fb, r.pixels.data() + at * rowBytes)
                                : FBreadRows(fb, r.pixels.data() + at * rowBytes,
                                             int(std::min<size_t>(size_t(want), room)));
        const int rows = want == 0 ? (n == fb->width ? 1 : 0) : std::max(n, 0);
        r.answers.push_back(want == 0 && n == fb->width ? 1 : n);
        r.texts.push_back(FBgetError());
        at += size_t(rows);
        if (rows < std::max(want, 1) || at >= size_t(fb->height)) break;
    }
    // Past the end, or once more after a failure.
    r.answers.push_back(FBreadRows(fb, r.pixels.data() + std::min<size_t>(at, fb->height) * rowBytes, 1));
    r.texts.push_back(FBgetError());
    FBclose(fb);
    return r;
}

// A row count, as FBread calls one at a time would answer it: compares
// readings of different band sizes by their rows and final answers.
struct Outcome {
    int rows = 0;
    std::string text;
    int next = 0;
    Bytes pixels;
    bool operator==(const Outcome &) const = default;
};

int rowsOf(const Reading &r) { return r.rows > 0 ? r.rows : 1; }

Outcome outcome(const Reading &r) {
    Outcome o;
    for (size_t i = 0; i + 1 < r.answers.size(); ++i) o.rows += std::max(r.answers[i], 0);
    o.text = r.texts.size() >= 2 ? r.texts[r.texts.size() - 2] : "";
    o.next = r.answers.empty() ? 0 : r.answers.back();
    // Only the rows the answers count are the reader's to fill.
    const size_t rowBytes = r.pixels.size() / size_t(rowsOf(r));
    o.pixels.assign(r.pixels.begin(), r.pixels.begin() + long(rowBytes * size_t(o.rows)));
    return o;
}

void PrintTo(const Outcome &o, std::ostream *os) {
    size_t sum = 0;
    for (unsigned char b : o.pixels) sum = sum * 31 + b;
    *os << o.rows << " rows, \"" << o.text << "\", then " << o.next << ", pixels hashed " << sum;
}

struct Case {
    const char *what;
    Layout sp;
    bool split16;
    uint32_t unit;  // rows of a strip or a row of tiles
};

std::vector<Case> cases() {
    std::vector<Case> v;
    v.push_back({"RGBA strips", lzwLayout(37, 61, 4, 8, 6), false, 6});
    v.push_back({"16-bit RGB, two cells", lzwLayout(29, 45, 3, 16, 4), true, 4});
    v.push_back({"16-bit RGBA, high bytes", lzwLayout(29, 45, 4, 16, 5), false, 5});
    v.push_back({"grey, bytes 0 to 2 kept", lzwLayout(40, 33, 1, 8, 4), false, 4});
    Layout raw = lzwLayout(33, 40, 3, 8, 3);
    raw.compression = COMPRESSION_NONE;
    v.push_back({"uncompressed", raw, false, 3});
    Layout zip = lzwLayout(33, 40, 3, 8, 9);
    zip.compression = COMPRESSION_ADOBE_DEFLATE;
    v.push_back({"deflate", zip, false, 9});
    Layout tiles = lzwLayout(70, 45, 3, 8, 0);
    tiles.tileWidth = tiles.tileLength = 16;
    v.push_back({"tiles", tiles, false, 16});
    Layout planes = lzwLayout(30, 20, 3, 16, 3);
    planes.planar = PLANARCONFIG_SEPARATE;
    v.push_back({"separate planes", planes, true, 3});
    for (uint16_t o : {ORIENTATION_BOTLEFT, ORIENTATION_TOPRIGHT, ORIENTATION_BOTRIGHT}) {
        Layout f = lzwLayout(23, 31, 4, 8, 4);
        f.orientation = o;
        v.push_back({"flipped", f, false, 4});
    }
    v.push_back({"one strip", lzwLayout(12, 17, 3, 8, 0), false, 17});
    return v;
}

TEST_F(TiffRows, BandsReadWhatScanlinesRead) {
    for (const Case &c : cases()) {
        SCOPED_TRACE(testing::Message() << c.what << ", orientation " << c.sp.orientation);
        const std::string path = dir.file("r.tif");
        writeTiff(path, c.sp, positionSample);
        threads(1);
        const Reading scanlines = readBands(path, c.split16, {0});
        ASSERT_EQ(outcome(scanlines).rows, int(c.sp.height)) << scanlines.texts.back();
        EXPECT_EQ(scanlines.answers.back(), -1);
        const int unit = int(c.unit), half = unit + unit / 2;
        const std::vector<std::vector<int>> bandings = {
            {1}, {7}, {half}, {int(c.sp.height)}, {half, 7, 0, 1, 0, 3, 1000}, {2, 0, unit}};
        for (int n : {1, 4}) {
            threads(n);
            for (const auto &bands : bandings) {
                SCOPED_TRACE(testing::Message() << n << " threads, first band " << bands[0]);
                EXPECT_EQ(outcome(readBands(path, c.split16, bands)), outcome(scanlines));
            }
        }
    }
}

// A strip too large to keep across a band's end: the serial reader takes
// the band's end, the next band goes on from inside that strip, and the
// workers take the strips a band holds whole.
TEST_F(TiffRows, AStripTooLargeToKeepEndsTheBandSerially) {
    const std::string path = dir.file("big.tif");
    // 72 MiB of cells a strip, past what a band keeps beyond its own size.
    writeTiff(path, lzwLayout(16384, 2300, 1, 8, 1100), positionSample);
    threads(1);
    const Reading scanlines = readBands(path, false, {0});
    ASSERT_EQ(outcome(scanlines).rows, 2300);
    threads(4);
    EXPECT_EQ(outcome(readBands(path, false, {600, 1000})), outcome(scanlines));
}

// FBread16_set between bands: the rows kept from the last band come in the
// cells asked for now.
TEST_F(TiffRows, TheCellsMayChangeBetweenBands) {
    const std::string path = dir.file("c.tif");
    writeTiff(path, lzwLayout(29, 45, 3, 16, 4), positionSample);
    const struct {
        int rows;
        bool wide;
    } plan[] = {{6, true}, {3, false}, {5, true}, {1, false}, {30, true}};
    auto read = [&](bool bands) {
        Bytes all;
        FB *fb = FBopen(path.c_str(), FB_READ_SCANLINE);
        EXPECT_NE(fb, nullptr);
        if (!fb) return all;
        for (const auto &step : plan) {
            FBread16_set(fb, step.wide ? 1 : 0);
            const size_t rowBytes = size_t(fb->width) * 4 * (step.wide ? 2 : 1);
            Bytes rows(rowBytes * size_t(step.rows), 0x33);
            if (bands) {
                EXPECT_EQ(FBreadRows(fb, rows.data(), step.rows), step.rows) << FBgetError();
            } else {
                for (int i = 0; i < step.rows; ++i)
                    EXPECT_EQ(FBread(fb, rows.data() + size_t(i) * rowBytes), fb->width);
            }
            all.insert(all.end(), rows.begin(), rows.end());
        }
        FBclose(fb);
        return all;
    };
    threads(1);
    const Bytes scanlines = read(false);
    for (int n : {1, 4}) {
        threads(n);
        EXPECT_EQ(read(true), scanlines) << n << " threads";
    }
}

// The band asked for runs past the end: the rows there are, then -1.
TEST_F(TiffRows, BandsStopAtTheEnd) {
    const std::string path = dir.file("e.tif");
    writeTiff(path, lzwLayout(10, 20, 3, 8, 3), positionSample);
    threads(4);
    const Reading r = readBands(path, false, {14, 14});
    EXPECT_EQ(r.answers, (std::vector<int>{14, 6, -1}));
    EXPECT_NE(r.texts.back().find("attempt to read past EOF"), std::string::npos);
}

// A file cut short or damaged in mid-band: the rows before the damage, the
// text the scanline reader leaves, and the same answer for the next call.
TEST_F(TiffRows, DamageInMidBandAnswersAsScanlines) {
    Layout sp = lzwLayout(24, 60, 4, 8, 2);
    const std::string good = dir.file("good.tif");
    writeTiff(good, sp, positionSample);
    const Bytes bytes = fbtest::readFile(good);
    std::vector<Bytes> bad;
    for (size_t len = 300; len < bytes.size(); len += 467) bad.emplace_back(bytes.begin(), bytes.begin() + long(len));
    for (size_t at = 40; at < bytes.size(); at += 211) {
        Bytes b = bytes;
        b[at] ^= 0x5A;
        bad.push_back(b);
    }
    const std::string path = dir.file("bad.tif");
    testing::internal::CaptureStderr();
    for (size_t i = 0; i < bad.size(); ++i) {
        SCOPED_TRACE(i);
        fbtest::writeFile(path, bad[i]);
        threads(1);
        const Outcome scanlines = outcome(readBands(path, false, {0}));
        for (int n : {1, 8}) {
            threads(n);
            EXPECT_EQ(outcome(readBands(path, false, {60})), scanlines) << n << " threads";
            EXPECT_EQ(outcome(readBands(path, false, {5})), scanlines) << n << " threads";
        }
    }
    testing::internal::GetCapturedStderr();
}

Bytes cells(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t((i * 2654435761u) >> 13);
    return b;
}

struct WriteCase {
    int type, channels, width, height;
};

// Writes top-first rows in bands of the given sizes (0: one FBwrite),
// repeating the last; answers the file.
Bytes writeBands(const std::string &path, const WriteCase &c, const Bytes &rows,
                 const std::vector<int> &bands) {
    FB *fb = FBopen(path.c_str(), FB_WRITE_SCANLINE, c.type, c.width, c.height, c.channels);
    EXPECT_NE(fb, nullptr) << FBgetError();
    if (!fb) return {};
    const size_t rowBytes = rows.size() / size_t(c.height);
    Bytes copy = rows;
    int at = 0;
    for (size_t i = 0; at < c.height; ++i) {
        const int want = std::min(bands[std::min(i, bands.size() - 1)], c.height - at);
        unsigned char *p = copy.data() + size_t(at) * rowBytes;
        if (want == 0) {
            EXPECT_EQ(FBwrite(fb, p), c.width) << FBgetError();
            ++at;
        } else {
            EXPECT_EQ(FBwriteRows(fb, p, want), want) << FBgetError();
            at += want;
        }
    }
    EXPECT_EQ(copy, rows) << "the caller's rows are left as they were";
    EXPECT_EQ(FBclose(fb), 1) << FBgetError();
    return fbtest::readFile(path);
}

TEST_F(TiffRows, BandsWriteTheScanlinesBytes) {
    const WriteCase cases[] = {
        {FB_TYPE_TIFF, 4, 100, 203},    // 20 rows a strip, the last one short
        {FB_TYPE_TIFF, 3, 1, 6000},     // 2730 rows a strip
        {FB_TYPE_TIFF, 1, 32767, 5},    // a row a strip
        {FB_TYPE_TIFF16, 3, 50, 300},   // 54 rows a strip
        {FB_TYPE_TIFF16, 4, 32767, 4},  // a row a strip, two cells a pixel
    };
    for (const WriteCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "type " << c.type << ", " << c.channels << " channels, "
                                        << c.width << " x " << c.height);
        const int m = c.type == FB_TYPE_TIFF16 ? 2 : 1;
        const int rps = std::max(8192 / (c.channels * c.width), 1);
        const Bytes rows = cells(size_t(c.width) * size_t(c.height) * 4 * size_t(m));
        threads(1);
        const Bytes scanlines = writeBands(dir.file("s.tif"), c, rows, {0});
        ASSERT_FALSE(scanlines.empty());
        const std::vector<std::vector<int>> bandings = {
            {1}, {7}, {rps + rps / 2}, {c.height}, {3, 0, 2 * rps + 1, 0, rps}};
        for (int n : {1, 4}) {
            threads(n);
            for (const auto &bands : bandings) {
                SCOPED_TRACE(testing::Message() << n << " threads, first band " << bands[0]);
                EXPECT_EQ(writeBands(dir.file("b.tif"), c, rows, bands), scanlines);
            }
        }
    }
}

// A file size limit stands in for a full disk: a band answers the rows the
// scanline writer would have written, with its text, and so does the close.
TEST_F(TiffRows, AFullDiskStopsTheBandWhereScanlinesStop) {
    const int width = 64, height = 4000;
    const Bytes rows = cells(size_t(width) * height * 4);
    struct Result {
        int rows = 0;
        std::string text;
        int next = 0, closed = 0;
        bool operator==(const Result &) const = default;
    };
    auto write = [&](bool bands) {
        Result r;
        const std::string path = dir.file("full.tif");
        struct rlimit old;
        EXPECT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
        auto previous = signal(SIGXFSZ, SIG_IGN);
        struct rlimit small = old;
        small.rlim_cur = 60000;
        EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        testing::internal::CaptureStderr();
        FB *fb = FBopen(path.c_str(), FB_WRITE_SCANLINE, FB_TYPE_TIFF, width, height, 4);
        Bytes copy = rows;
        if (fb && bands) {
            r.rows = FBwriteRows(fb, copy.data(), height);
        } else if (fb) {
            while (r.rows < height && FBwrite(fb, copy.data() + size_t(r.rows) * width * 4) == width)
                ++r.rows;
        }
        r.text = FBgetError();
        r.next = fb ? FBwriteRows(fb, copy.data(), 1) : -1;
        r.closed = fb ? FBclose(fb) : -1;
        setrlimit(RLIMIT_FSIZE, &old);
        signal(SIGXFSZ, previous);
        testing::internal::GetCapturedStderr();
        return r;
    };
    threads(1);
    const Result scanlines = write(false);
    EXPECT_GT(scanlines.rows, 0);
    EXPECT_LT(scanlines.rows, height);
    EXPECT_EQ(scanlines.closed, 0);
    for (int n : {1, 8}) {
        threads(n);
        const Result band = write(true);
        EXPECT_EQ(band.rows, scanlines.rows) << n << " threads";
        EXPECT_EQ(band.text, scanlines.text);
        EXPECT_EQ(band.next, scanlines.next);
        EXPECT_EQ(band.closed, scanlines.closed);
    }
}

}  // namespace
