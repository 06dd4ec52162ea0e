// Many handles at once: 16 threads each writing and reading back 200 files
// of every format, by name and by descriptor, whole and per scanline, with
// failures of their own along the way.  Each thread must get its own
// pixels back and its own error texts; the ThreadSanitizer build checks
// that nothing is shared unguarded.
#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "fb.h"
#include "imglib.h"
#include "testutil.h"

using fbtest::Bytes;

namespace {

constexpr int kThreads = 16;
constexpr int kFiles = 200;
constexpr int kWidth = 40, kHeight = 120;  // TIFF: 3 strips, so its threads run too

struct Format {
    const char *name;
    int type, channels;
    bool byDescriptor;  // BMP is read and written by name only
    bool closesDescriptor;  // SGI's close takes the caller's descriptor
};

const Format kFormats[] = {
    {"pix", FB_TYPE_PIX, 3, true, false},     {"rgb", FB_TYPE_SGI, 4, true, true},
    {"tif", FB_TYPE_TIFF, 4, true, false},    {"t16", FB_TYPE_TIFF16, 3, true, false},
    {"rla", FB_TYPE_RLA, 4, true, false},     {"bmp", FB_TYPE_BMP32, 4, false, false},
    {"b24", FB_TYPE_BMP24, 3, false, false},
};
constexpr int kFormatCount = int(sizeof kFormats / sizeof kFormats[0]);

int cellsOf(const Format &f) { return f.type == FB_TYPE_TIFF16 ? 2 : 1; }

Bytes picture(const Format &f, int seed) {
    Bytes b(size_t(kWidth) * kHeight * 4 * size_t(cellsOf(f)));
    for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t((i * 131 + size_t(seed) * 7) >> 3);
    return b;
}

// Writes px as one whole picture; false with the reason in `why`.
bool writeOne(const Format &f, const std::string &path, bool byFd, Bytes px, std::string &why) {
    FB *fb;
    int fd = -1;
    if (byFd) {
        fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return why = "open", false;
        fb = FBopenfd(fd, FB_WRITE_IMAGE, f.type, kWidth, kHeight, f.channels);
    } else {
        fb = FBopen(path.c_str(), FB_WRITE_IMAGE, f.type, kWidth, kHeight, f.channels);
    }
    bool ok = fb && FBwrite(fb, px.data()) == kWidth * kHeight * cellsOf(f);
    if (fb && !FBclose(fb)) ok = false;
    if (!ok) why = std::string("write: ") + FBgetError();
    if (fd >= 0 && !(fb && f.closesDescriptor)) close(fd);
    return ok;
}

// Reads the picture back whole or per scanline (top row first, turned into
// the whole-picture layout); empty on failure.
Bytes readOne(const Format &f, const std::string &path, bool byFd, bool perScanline) {
    int fd = -1;
    FB *fb;
    const int mode = perScanline ? FB_READ_SCANLINE : FB_READ_IMAGE;
    if (byFd) {
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        fb = fd >= 0 ? FBopenfd(fd, mode) : nullptr;
    } else {
        fb = FBopen(path.c_str(), mode);
    }
    Bytes out;
    if (fb) {
        const int m = f.type == FB_TYPE_TIFF16 ? 2 : 1;
        if (m == 2) FBtiff16_set(fb, 1);
        out.assign(size_t(kWidth) * kHeight * 4 * size_t(m), 0);
        const size_t rowBytes = size_t(kWidth) * 4 * size_t(m);
        bool ok = true;
        if (perScanline) {
            for (int y = 0; y < kHeight && ok; ++y)
                ok = FBread(fb, &out[size_t(kHeight - 1 - y) * rowBytes]) == kWidth;
        } else {
            ok = FBread(fb, out.data()) == kWidth * kHeight * m;
        }
        if (!ok) out.clear();
        FBclose(fb);
    }
    if (fd >= 0 && !(fb && f.closesDescriptor)) close(fd);
    return out;
}

class Threads : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TMPDIR", dir.path().c_str(), 1);
        unsetenv("ORLIX_OUTPUT_OVERRIDE");
    }
    fbtest::TempDir dir;
};

TEST_F(Threads, HandlesOnManyThreadsAtOnce) {
    // What each format gives back of each picture, found on one thread.
    std::vector<std::vector<Bytes>> expected(kFormatCount);
    for (int k = 0; k < kFormatCount; ++k) {
        for (int seed = 0; seed < kThreads; ++seed) {
            std::string path = dir.file(std::string("ref.") + kFormats[k].name), why;
            ASSERT_TRUE(writeOne(kFormats[k], path, false, picture(kFormats[k], seed), why)) << why;
            expected[size_t(k)].push_back(readOne(kFormats[k], path, false, false));
            ASSERT_FALSE(expected[size_t(k)].back().empty()) << kFormats[k].name;
        }
    }
    std::vector<std::string> failures(kThreads);
    auto run = [&](int t) {
        std::string &fail = failures[size_t(t)];
        const std::string mine = "thread " + std::to_string(t) + " was here";
        const std::string junk = dir.file("junk" + std::to_string(t) + ".img");
        fbtest::writeFile(junk, Bytes(64, uint8_t(0x11 * (t % 8))));
        FBerror(mine.c_str());
        for (int i = 0; i < kFiles && fail.empty(); ++i) {
            const Format &f = kFormats[i % kFormatCount];
            char leaf[64];
            snprintf(leaf, sizeof leaf, "t%d-%d.%s", t, i, f.name);
            const std::string path = dir.file(leaf);
            const bool byFd = f.byDescriptor && (i / kFormatCount) % 2 == 1;
            std::string why;
            if (!writeOne(f, path, byFd, picture(f, t), why)) {
                fail = path + ": " + why;
                break;
            }
            const Bytes got = readOne(f, path, byFd, (i / kFormatCount) % 3 == 2);
            if (got != expected[size_t(i % kFormatCount)][size_t(t)]) fail = path + ": other pixels read back";
            // A success leaves the text of this thread's last failure alone.
            else if (FBgetError() != mine) fail = path + ": error text \"" + FBgetError() + "\"";
            if (i % 10 == 9 && fail.empty()) {
                if (FB *fb = FBopen(junk.c_str(), FB_READ_IMAGE)) {
                    FBclose(fb);
                    fail = junk + " was opened";
                } else if (std::string(FBgetError()).find(junk) == std::string::npos) {
                    fail = junk + ": error text \"" + FBgetError() + "\"";
                }
                const std::string missing = dir.file("missing" + std::to_string(t) + ".rgb");
                if (iopen(missing.c_str(), "r", 0, 0, 0, 0, 0) ||
                    std::string(img_geterror()).find(missing) == std::string::npos)
                    fail = missing + ": imglib text \"" + img_geterror() + "\"";
                FBerror(mine.c_str());
            }
            unlink(path.c_str());
            if (f.type == FB_TYPE_PIX) unlink((path + ".m").c_str());
        }
    };
    std::vector<std::thread> pool;
    for (int t = 0; t < kThreads; ++t) pool.emplace_back(run, t);
    for (auto &th : pool) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[size_t(t)], "") << "thread " << t;
}

}  // namespace
