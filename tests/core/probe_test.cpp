// Detection: bytes that are no picture are claimed by no format, by name or
// through a descriptor; what each writer writes is claimed by its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "../robust/writers.h"
#include "fb.h"
#include "testutil.h"

using fbtest::Bytes;
using fbtest::TempDir;

namespace {

struct Filler {
    const char *name;
    Bytes pattern;  // repeated over the buffer; empty: random bytes
    Bytes magic{};  // the buffer's first bytes, where it is long enough
};

const std::vector<Filler> &fillers() {
    static const std::vector<Filler> table = {
        {"zeros", {0}},
        {"ones", {0xFF}},
        {"0x55", {0x55}},
        {"0xAA", {0xAA}},
        {"0x0001", {0x00, 0x01}},
        {"0x7FFF", {0x7F, 0xFF}},
        {"0x0100", {0x01, 0x00}},
        {"text", {'a', 'b', 'c', '\n'}},
        {"ramp", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
        {"random-1", {}},
        {"random-2", {}},
        {"random-3", {}},
        // A format's first bytes, then nothing a picture could be made of.
        {"bmp-zeros", {0}, {'B', 'M'}},
        {"bmp-random", {}, {'B', 'M'}},
        {"tiff-le-zeros", {0}, {'I', 'I', 42, 0}},
        {"tiff-be-random", {}, {'M', 'M', 0, 42}},
        {"sgi-zeros", {0}, {0x01, 0xDA}},
        {"sgi-random", {}, {0x01, 0xDA}},
    };
    return table;
}

const size_t kSizes[] = {0, 1, 2, 3, 4, 7, 10, 11, 16, 54, 100, 512, 740, 1000, 4096};

Bytes fill(const Filler &f, size_t size, unsigned seed) {
    Bytes b(size);
    uint32_t s = 0x9E3779B9u * (seed + 1);
    for (size_t i = 0; i < size; ++i) {
        if (f.pattern.empty()) {
            s ^= s << 13, s ^= s >> 17, s ^= s << 5;
            b[i] = uint8_t(s >> 7);
        } else {
            b[i] = f.pattern[i % f.pattern.size()];
        }
    }
    if (size >= f.magic.size()) std::copy(f.magic.begin(), f.magic.end(), b.begin());
    return b;
}

// Quiet for the length of one open: a reader's library may print warnings.
struct Quiet {
    Quiet() {
        testing::internal::CaptureStderr();
        testing::internal::CaptureStdout();
    }
    ~Quiet() {
        testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
    }
};

// Opens by name in both read modes and through a descriptor; answers the
// type of the first handle that opened, or 0 when none did.
int claimedType(const std::string &path) {
    Quiet quiet;
    for (int mode : {FB_READ_SCANLINE, FB_READ_IMAGE}) {
        FB *fb = FBopen(path.c_str(), mode);
        if (fb) {
            const int type = fb->type;
            FBclose(fb);
            return type;
        }
    }
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    FB *fb = FBopenfd(fd, FB_READ_SCANLINE);
    int type = 0;
    if (fb) {
        type = fb->type;
        FBclose(fb);
    }
    if (fcntl(fd, F_GETFD) != -1) close(fd);  // the SGI reader closes it itself
    return type;
}

TEST(Probe, NoFormatClaimsNoiseOrLowEntropyBytes) {
    TempDir dir;
    const std::string path = dir.file("noise");
    unsigned seed = 0;
    for (const Filler &f : fillers())
        for (size_t size : kSizes) {
            SCOPED_TRACE(std::string(f.name) + ", " + std::to_string(size) + " bytes");
            fbtest::writeFile(path, fill(f, size, seed++));
            FBerror("");
            EXPECT_EQ(claimedType(path), 0);
            EXPECT_STRNE(FBgetError(), "") << "refused without a reason";
        }
}

// The type a file of each writer reads back as: every BMP reads as 32 bits,
// and every SGI as SGI, as hosts have always been told.
int readType(int written) {
    return written == FB_TYPE_BMP24 ? FB_TYPE_BMP32 : written == FB_TYPE_SGI16 ? FB_TYPE_SGI : written;
}

TEST(Probe, EachWritersFileIsClaimedByItsOwnFormat) {
    TempDir dir;
    const int W = 5, H = 3;
    for (const fbtest::Writer &wr : fbtest::writers())
        for (int channels : {1, 3, 4}) {
            SCOPED_TRACE(std::string(wr.name) + ", " + std::to_string(channels) + " channels");
            const std::string path = dir.file(std::string("own-") + wr.name + std::to_string(channels) + wr.ext);
            FB *fb = FBopen(path.c_str(), FB_WRITE_IMAGE, wr.type, W, H, channels);
            ASSERT_NE(fb, nullptr) << FBgetError();
            auto cells = fbtest::cellsFor(wr.type, fbtest::picture(W, H));
            ASSERT_EQ(FBwrite(fb, cells.data()), W * H * fbtest::cellsPerPixel(wr.type)) << FBgetError();
            ASSERT_EQ(FBclose(fb), 1) << FBgetError();
            EXPECT_EQ(claimedType(path), readType(wr.type)) << FBgetError();
        }
}

}  // namespace
