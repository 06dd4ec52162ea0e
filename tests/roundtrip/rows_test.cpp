// Bands of scanlines for every format: FBwriteRows writes the file that as
// many FBwrite calls write, and FBreadRows reads what as many FBread calls
// read, one cell a pixel and two.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "fb.h"
#include "sgiutil.h"
#include "testutil.h"
#include "../robust/writers.h"

using fbtest::Bytes;
using fbtest::TempDir;

namespace {

// Fixture that pins down the two environment variables these tests depend on. A test sets the
// thread count through threads() before it opens a file, and TearDown drops it so that it cannot
// leak into the next test.
class Rows : public ::testing::Test {
protected:
    // With this variable set, FBopen can write another format than the type it is given.
    void SetUp() override { unsetenv("ORLIX_OUTPUT_OVERRIDE"); }
    void TearDown() override { unsetenv("FB_THREADS"); }
    static void threads(int n) { setenv("FB_THREADS", std::to_string(n).c_str(), 1); }
    TempDir dir;
};

// Writes the picture's rows in the order scanline calls take them, in bands
// of the given sizes (0: one FBwrite), repeating the last.
bool writeBands(const std::string &path, int type, int channels, int w, int h,
                const std::vector<int> &bands) {
    const int m = fbtest::cellsPerPixel(type);
    const size_t rowBytes = size_t(w) * 4 * size_t(m);
    const Bytes bottomUp = fbtest::cellsFor(type, fbtest::picture(w, h, 7));
    // Call order, one row after another.
    Bytes rows(bottomUp.size());
    // The picture is stored bottom row first, while formats differ in the row their first scanline
    // call takes. rowOfCall gives the picture row for call i, so a band is simply a contiguous
    // slice of `rows`.
    for (int i = 0; i < h; ++i)
        std::copy_n(bottomUp.begin() + long(size_t(fbtest::rowOfCall(type, i, h)) * rowBytes),
                    rowBytes, rows.begin() + long(size_t(i) * rowBytes));
    FB *fb = FBopen(path.c_str(), FB_WRITE_SCANLINE, type, w, h, channels);
    if (!fb) return false;
    // This copy is compared after the last write, to catch a writer that changes the caller's
    // buffer.
    const Bytes before = rows;
    bool ok = true;
    int at = 0;
    for (size_t i = 0; ok && at < h; ++i) {
        // The last band size repeats and the final band is cut to the rows left. With 29 rows,
        // {11, 0, 5, 0, 0, 64} writes 11, 1, 5, 1, 1 and then min(64, 10) = 10 rows.
        const int want = std::min(bands[std::min(i, bands.size() - 1)], h - at);
        unsigned char *p = rows.data() + size_t(at) * rowBytes;
        // FBwrite answers in pixels and FBwriteRows in rows, so each has its own success value.
        ok = want == 0 ? FBwrite(fb, p) == w : FBwriteRows(fb, p, want) == want;
        // A band of 0 still wrote one row, so the position moves by at least one.
        at += std::max(want, 1);
    }
    EXPECT_EQ(rows, before) << "the caller's rows are left as they were";
    // FBclose stands first so that the handle is closed even when a write failed.
    return FBclose(fb) == 1 && ok;
}

// All that a caller can observe of one reading: rows delivered, the error text after the last
// counted call, the answer to one further request, and the pixels. Equality covers all four
// fields.
struct Outcome {
    int rows = 0;
    std::string text;
    int next = 0;
    Bytes pixels;
    bool operator==(const Outcome &) const = default;
};

// GoogleTest finds this by argument lookup when a comparison fails; the hash keeps the message
// short in place of thousands of bytes.
void PrintTo(const Outcome &o, std::ostream *os) {
    size_t sum = 0;
    for (unsigned char b : o.pixels) sum = sum * 31 + b;
    *os << o.rows << " rows, \"" << o.text << "\", then " << o.next << ", pixels hashed " << sum;
}

// Reads in bands (0: one FBread) until the file answers short, then asks
// for one more row.  The buffer starts with bytes a matte-only image keeps.
Outcome readBands(const std::string &path, bool wide, const std::vector<int> &bands) {
    Outcome o;
    // A successful call leaves older error text standing, so the text is set to a known value
    // before each reading.
    FBerror("");
    FB *fb = FBopen(path.c_str(), FB_READ_SCANLINE);
    if (!fb) {
        o.text = FBgetError();
        return o;
    }
    // The cell count must be settled before any buffer is sized. Where wide reading is refused,
    // the read goes on with one cell a pixel.
    const int m = wide && FBread16_set(fb, 1) ? 2 : 1;
    const size_t rowBytes = size_t(fb->width) * 4 * size_t(m);
    // The extra row gives the request past the last row a valid place to point at.
    Bytes buffer(rowBytes * (size_t(fb->height) + 1));
    // A fixed, varying pattern makes bytes that a reader leaves alone compare equal between two
    // readings.
    for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = uint8_t(i * 7 + 1);
    for (size_t i = 0; o.rows < fb->height; ++i) {
        const int want = std::min(bands[std::min(i, bands.size() - 1)], fb->height - o.rows);
        unsigned char *p = buffer.data() + size_t(o.rows) * rowBytes;
        // Both calls are brought to a count of rows: a full FBread counts as 1, anything else as
        // 0.
        const int n = want == 0 ? (FBread(fb, p) == fb->width ? 1 : 0) : FBreadRows(fb, p, want);
        // A negative answer must not move the row count back.
        o.rows += std::max(n, 0);
        o.text = FBgetError();
        if (n < std::max(want, 1)) break;
    }
    o.next = FBreadRows(fb, buffer.data() + size_t(o.rows) * rowBytes, 1);
    // Only delivered rows are kept, so what a failed call left in the buffer does not enter the
    // comparison.
    o.pixels.assign(buffer.begin(), buffer.begin() + long(size_t(o.rows) * rowBytes));
    FBclose(fb);
    return o;
}

// Single rows, a size that leaves one row over from 29 (4 x 7 + 1), bands mixed with FBread or
// FBwrite calls, and one larger than the picture, which becomes a single band.
const std::vector<std::vector<int>> &bandings() {
    static const std::vector<std::vector<int>> b = {{1}, {7}, {11, 0, 5, 0, 0, 64}, {1000}};
    return b;
}

TEST_F(Rows, EveryWriterWritesAndReadsInBands) {
    constexpr int w = 37, h = 29;
    for (const fbtest::Writer &wr : fbtest::writers()) {
        for (int channels : {3, 4}) {
            SCOPED_TRACE(testing::Message() << wr.name << ", " << channels << " channels");
            const std::string lines = dir.file(std::string("lines") + wr.ext);
            threads(1);
            ASSERT_TRUE(writeBands(lines, wr.type, channels, w, h, {0})) << FBgetError();
            const Outcome scanlines = readBands(lines, false, {0});
            // Every later check compares with this reading, so a short one must end the test here.
            ASSERT_EQ(scanlines.rows, h) << scanlines.text;
            for (int n : {1, 4}) {
                threads(n);
                for (const auto &bands : bandings()) {
                    SCOPED_TRACE(testing::Message() << n << " threads, first band " << bands[0]);
                    const std::string banded = dir.file(std::string("bands") + wr.ext);
                    ASSERT_TRUE(writeBands(banded, wr.type, channels, w, h, bands)) << FBgetError();
                    // RLA records the time of writing: its pixels must agree.
                    if (wr.type != FB_TYPE_RLA) {
                        EXPECT_EQ(fbtest::readFile(banded), fbtest::readFile(lines));
                    }
                    // Writing and reading are crossed: the banded file is read by scanlines, then
                    // the scanline file in bands, so a fault in one direction is not hidden by the
                    // same fault in the other.
                    EXPECT_EQ(readBands(banded, false, {0}), scanlines);
                    EXPECT_EQ(readBands(lines, false, bands), scanlines);
                    EXPECT_EQ(readBands(lines, true, bands), readBands(lines, true, {0}));
                }
            }
        }
    }
}

// Two cells a pixel step the band by two cells: 16-bit SGI, verbatim and
// run-length, one channel and three.
TEST_F(Rows, WideSgiBandsStepTwoCells) {
    for (int storage : {0, 1}) {
        for (int channels : {1, 3}) {
            SCOPED_TRACE(testing::Message() << "storage " << storage << ", " << channels << " channels");
            fbtest::SgiHeader hd;
            hd.storage = storage;
            hd.bpc = 2;
            hd.columns = 13;
            hd.rows = 21;
            hd.channels = channels;
            std::vector<std::vector<std::vector<uint16_t>>> s(static_cast<size_t>(channels));
            for (int z = 0; z < channels; ++z)
                for (int y = 0; y < hd.rows; ++y) {
                    s[size_t(z)].emplace_back();
                    // The largest sample is 12 * 4099 + 20 * 257 + 2 * 31 = 54390, so the cast
                    // does not wrap.
                    for (int x = 0; x < hd.columns; ++x)
                        s[size_t(z)].back().push_back(uint16_t(x * 4099 + y * 257 + z * 31));
                }
            const std::string path = dir.file("wide.rgb");
            fbtest::writeFile(path, fbtest::sgiFile(hd, s));
            const Outcome scanlines = readBands(path, true, {0});
            ASSERT_EQ(scanlines.rows, hd.rows) << scanlines.text;
            // With 21 rows the mixed banding ends in a band of 64 cut to 2, after 11, 1, 5, 1 and
            // 1.
            for (const auto &bands : bandings())
                EXPECT_EQ(readBands(path, true, bands), scanlines) << "first band " << bands[0];
        }
    }
}

}  // namespace
