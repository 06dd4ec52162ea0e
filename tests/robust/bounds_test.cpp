// Small files whose headers claim the largest pictures: every reader must
// open them (or refuse them with a message) and read scanlines without
// asking for more memory than the file and the picture can justify.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fb.h"
#include "imglib.h"
#include "testutil.h"

using fbtest::Bytes;

namespace {

constexpr size_t kFileBytes = 600;  // RLA: its 740-byte header and a little
// Far above what a 32767-pixel scanline needs, far below a whole picture.
constexpr long kHeadroom = 128L << 20;

void put16(Bytes &b, size_t at, unsigned v, bool big = true) {
    b[at] = uint8_t(big ? v >> 8 : v);
    b[at + 1] = uint8_t(big ? v : v >> 8);
}
void put32(Bytes &b, size_t at, uint32_t v, bool big = true) {
    put16(b, at, big ? v >> 16 : v & 0xFFFF, big);
    put16(b, at + 2, big ? v & 0xFFFF : v >> 16, big);
}

Bytes padded(Bytes b, uint8_t fill = 0) {
    b.resize(kFileBytes, fill);
    return b;
}

Bytes pix(int bits) {
    Bytes b = fbtest::pixHeader(32767, 32767, bits);
    return padded(b, 0x01);  // runs of one pixel
}

Bytes rla() {
    Bytes b(740, 0);
    put16(b, 2, 32766);  // window right
    put16(b, 6, 32766);  // window top
    put16(b, 10, 32766);
    put16(b, 14, 32766);
    put16(b, 20, 3);  // colour channels
    put16(b, 22, 1);  // matte channel
    memcpy(&b[580], "rgb", 3);
    put16(b, 658, 8);
    b.resize(740 + 16, 0);  // the table is cut short
    return b;
}

Bytes sgi(bool runLength, int bpp, unsigned size) {
    Bytes b(512, 0);
    put16(b, 0, 474);
    put16(b, 2, (runLength ? 0x100 : 0) | unsigned(bpp));
    put16(b, 4, 3);
    put16(b, 6, size);
    put16(b, 8, size);
    put16(b, 10, 4);
    return padded(b, 0x11);
}

Bytes bmp(int bits, int compression) {
    Bytes b(54, 0);
    b[0] = 'B';
    b[1] = 'M';
    put32(b, 2, kFileBytes, false);
    const bool palette = bits <= 8;
    put32(b, 10, palette ? 54 + 8 : 54, false);
    put32(b, 14, 40, false);
    put32(b, 18, 32767, false);
    put32(b, 22, 32767, false);
    put16(b, 26, 1, false);
    put16(b, 28, unsigned(bits), false);
    put32(b, 30, uint32_t(compression), false);
    if (palette) put32(b, 46, 2, false);  // a table of two entries
    return padded(b, 0);  // run-length: end-of-line codes over and over
}

// Little-endian TIFF: the given tags (one SHORT or LONG value each) and one
// strip of zeros at 200.
Bytes tiff(std::vector<std::array<uint32_t, 2>> tags) {
    Bytes b = {'I', 'I', 42, 0, 8, 0, 0, 0};
    tags.push_back({273, 200});
    tags.push_back({279, 400});
    std::sort(tags.begin(), tags.end());
    b.resize(10 + 12 * tags.size() + 4, 0);
    put16(b, 8, unsigned(tags.size()), false);
    for (size_t i = 0; i < tags.size(); ++i) {
        const size_t at = 10 + 12 * i;
        const bool wide = tags[i][1] > 0xFFFF;
        put16(b, at, tags[i][0], false);
        put16(b, at + 2, wide ? 4 : 3, false);
        put32(b, at + 4, 1, false);
        if (wide)
            put32(b, at + 8, tags[i][1], false);
        else
            put16(b, at + 8, tags[i][1], false);
    }
    return padded(b);
}

Bytes tiffRows(unsigned spp, unsigned bits, unsigned orientation, unsigned planar, unsigned compression,
               unsigned rowsPerStrip = 32767) {
    return tiff({{256, 32767}, {257, 32767}, {258, bits}, {259, compression}, {262, spp >= 3 ? 2u : 1u},
                 {274, orientation}, {277, spp}, {278, rowsPerStrip}, {284, planar}});
}

long dataBytesInUse() {
    FILE *f = fopen("/proc/self/status", "r");
    long kb = -1;
    char line[256];
    while (f && fgets(line, sizeof line, f))
        if (sscanf(line, "VmData: %ld kB", &kb) == 1) break;
    if (f) fclose(f);
    return kb * 1024;
}

// Runs `body` in a child whose data segment may grow by kHeadroom only: an
// allocation beyond it ends the child (the library treats a failed
// allocation as fatal).  Answers the child's exit status.
int underDataLimit(const std::function<void()> &body) {
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        const long used = dataBytesInUse();
        if (used < 0) _exit(3);
        rlimit lim{rlim_t(used + kHeadroom), rlim_t(used + kHeadroom)};
        if (setrlimit(RLIMIT_DATA, &lim) != 0) _exit(4);
        body();
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

struct Hostile {
    const char *name;
    Bytes bytes;
};

std::vector<Hostile> hostileFiles() {
    return {
        {"pix", pix(24)},
        {"pix-matte", pix(8)},
        {"pix32", pix(32)},
        {"rla", rla()},
        {"sgi-runlength", sgi(true, 1, 32767)},
        {"sgi-verbatim-16", sgi(false, 2, 32767)},
        {"sgi-beyond-a-handle", sgi(true, 2, 65535)},
        {"bmp-rle8", bmp(8, 1)},
        {"bmp-rle4", bmp(4, 2)},
        {"bmp-24", bmp(24, 0)},
        {"tiff-5000-samples", tiffRows(5000, 32, 1, 1, 1)},
        {"tiff-1-bit-samples", tiffRows(6000, 1, 1, 1, 1)},
        {"tiff-bottom-up-strip", tiffRows(4, 16, 4, 1, 8)},
        {"tiff-bottom-up-planes", tiffRows(20, 8, 4, 2, 5, 1000)},
    };
}

TEST(Bounds, HugeHeadersInSmallFilesAskForLittleMemory) {
    fbtest::TempDir dir;
    for (const Hostile &h : hostileFiles()) {
        SCOPED_TRACE(h.name);
        ASSERT_LE(h.bytes.size(), 1024u);
        const std::string path = dir.file(h.name);
        fbtest::writeFile(path, h.bytes);
        EXPECT_EQ(underDataLimit([&] {
                      FB *fb = FBopen(path.c_str(), FB_READ_SCANLINE);
                      if (!fb) return;
                      std::vector<uint8_t> row(size_t(std::max<int>(fb->width, 1)) * 8);
                      for (int y = 0; y < 3; ++y) FBread(fb, row.data());
                      FBclose(fb);
                  }),
                  0);
        if (h.bytes[0] != 0x01 || h.bytes[1] != 0xDA) continue;
        // imglib on its own, and as a colormap.
        EXPECT_EQ(underDataLimit([&] {
                      SgiImage *im = iopen(path.c_str(), "r", 0, 0, 0, 0, 0);
                      if (!im) _exit(*img_geterror() ? 0 : 6);  // refused, with a reason
                      std::vector<uint16_t> row(size_t(im->columns) + 1);
                      for (int y = 0; y < 3; ++y) getrow(im, row.data(), y, 0);
                      sgi_close(im);
                      freecmap(readcmap(path.c_str()));
                  }),
                  0);
    }
}

}  // namespace
