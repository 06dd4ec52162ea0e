// The handle registry, the error text and the entry points on bad handles.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fb.h"
#include "fb_internal.h"
#include "testutil.h"

using fbtest::TempDir;

namespace {

FB *openPix(const std::string &path, int w = 2, int h = 2, int channels = 3) {
    return FBopen(path.c_str(), FB_WRITE_SCANLINE, FB_TYPE_PIX, w, h, channels);
}

TEST(ErrorText, EmptyBeforeAnyFailure) {
    // A re-executed test program starts with the library's initial state.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The check runs in a child process and comes back as its exit status, 0 when the first
    // character is the terminator.
    EXPECT_EXIT(exit(FBgetError()[0] == '\0' ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

TEST(ErrorText, CutAt255) {
    std::string longText(300, 'x');
    // Index 254 is the last character that fits in 255, so finding 'y' at the end proves the cut
    // keeps the front of the text.
    longText[254] = 'y';
    FBerror(longText.c_str());
    std::string got = FBgetError();
    EXPECT_EQ(got.size(), 255u);
    EXPECT_EQ(got.back(), 'y');
}

TEST(ErrorText, SuccessDoesNotClearIt) {
    TempDir dir;
    FBerror("earlier failure");
    FB *fb = openPix(dir.file("a.pix"));
    ASSERT_NE(fb, nullptr);
    EXPECT_EQ(FBclose(fb), 1);
    EXPECT_STREQ(FBgetError(), "earlier failure");
}

TEST(Registry, LowestFreeSlotAndFullTable) {
    TempDir dir;
    std::vector<FB *> open;
    // All 256 handles stay open together, so each open must take the next slot, 0 to 255.
    for (int i = 0; i < 256; ++i) {
        char name[16];
        snprintf(name, sizeof name, "f%d.pix", i);
        FB *fb = openPix(dir.file(name));
        ASSERT_NE(fb, nullptr) << i << ": " << FBgetError();
        EXPECT_EQ(fb->slot, i);
        open.push_back(fb);
    }
    // Counted before the refused open, to show that it leaves no descriptor behind.
    int fds = fbtest::openDescriptors();
    EXPECT_EQ(openPix(dir.file("extra.pix")), nullptr);
    EXPECT_STREQ(FBgetError(), "FBopen: too many open images.");
    EXPECT_EQ(fbtest::openDescriptors(), fds);

    // Slot 7 is now the only free one, so the next open has to land there.
    EXPECT_EQ(FBclose(open[7]), 1);
    FB *again = openPix(dir.file("again.pix"));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->slot, 7);
    // Replaces the closed handle, so that the loop below closes each live handle once.
    open[7] = again;
    for (FB *fb : open) EXPECT_EQ(FBclose(fb), 1);
}

TEST(Registry, NullAndStaleHandles) {
    // A marker text: the calls on a null handle must answer 0 and leave it alone.
    FBerror("untouched");
    unsigned char px[16];
    EXPECT_EQ(FBread(nullptr, px), 0);
    EXPECT_EQ(FBwrite(nullptr, px), 0);
    EXPECT_EQ(FBclose(nullptr), 0);
    EXPECT_EQ(FBget_BitsPerChannel(nullptr), 0);
    EXPECT_STREQ(FBgetError(), "untouched");

    // Nonzero at the start, so the sum reaches 0 only if FBgetStats writes the outputs for a null
    // handle as well.
    int w = 9, h = 9, c = 9;
    FBgetStats(nullptr, &w, &h, &c);
    EXPECT_EQ(w + h + c, 0);

    // Unlike null, a structure whose slot has no open handle sets an error text.
    FB stale{};
    stale.slot = 200;  // nothing open there
    EXPECT_EQ(FBread(&stale, px), 0);
    EXPECT_STREQ(FBgetError(), "FBlookup: Invalid FB structure.");

    // This call reports a null handle through the error text, where plain FBwrite stays silent.
    EXPECT_EQ(FBwrite_and_flush(nullptr, px), 0);
    EXPECT_STREQ(FBgetError(), "Error in writing");
}

TEST(Registry, ReadOnWriterAndWriteOnReaderAnswerZero) {
    TempDir dir;
    std::string path = dir.file("rw.pix");
    FB *w = openPix(path, 1, 1);
    ASSERT_NE(w, nullptr);
    unsigned char px[4] = {1, 2, 3, 4};
    // The refused read must not disturb the writer: the write after it still delivers its one
    // pixel.
    EXPECT_EQ(FBread(w, px), 0);
    EXPECT_EQ(FBwrite(w, px), 1);
    FBclose(w);
    FB *r = FBopen(path.c_str(), FB_READ_SCANLINE);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(FBwrite(r, px), 0);
    EXPECT_EQ(FBread(r, px), 1);
    FBclose(r);
}

TEST(Settings, ExportedDefaults) {
    EXPECT_FLOAT_EQ(Rr_gamma_value, 1.0f);
    EXPECT_EQ(Rr_gamma_correction_on, 0);
}

// A per-scanline function that hands out rows of one value per call.
int g_calls;
// The number of the call that returns a single pixel; -1 matches no call.
int g_shortAt;
int countingScanline(FBstate *st, unsigned char *p) {
    int n = g_calls == g_shortAt ? 1 : st->fb->width;
    // Four bytes a pixel, 'A' on the first call and 'B' on the second, so a byte in the picture
    // tells which call filled it.
    for (int i = 0; i < n * 4; ++i) p[i] = uint8_t('A' + g_calls);
    ++g_calls;
    return n;
}

TEST(WholeImage, FirstScanlineLandsInLastRowAndShortStops) {
    // Built by hand with no file behind it; the size and the link from the state are what the
    // scanline function and the expected counts need.
    FB fb{};
    fb.width = 3;
    fb.height = 2;
    FBstate st{};
    st.fb = &fb;
    unsigned char buf[24] = {};
    g_calls = 0;
    g_shortAt = -1;
    // Two rows of three pixels make 6, and the second row in memory starts at byte 12.
    EXPECT_EQ(FBwholeImage(&st, buf, countingScanline), 6);
    EXPECT_EQ(buf[12], 'A');  // row A, the file's first, in pixels 3..5
    EXPECT_EQ(buf[0], 'B');

    g_calls = 0;
    g_shortAt = 0;
    unsigned char buf2[24] = {};
    // The first call gives one pixel instead of three, so the total is 1 and no second row is
    // requested.
    EXPECT_EQ(FBwholeImage(&st, buf2, countingScanline), 1);
    EXPECT_EQ(g_calls, 1);
}

}  // namespace
