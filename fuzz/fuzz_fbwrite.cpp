// Every writer with sizes, channels, modes and pixels from the input, by name
// or through a descriptor, under the override variable or not; the file is
// closed and read back, and where every call reported success the picture
// read must be what the format keeps of the one written.
//
// Input: byte 0 the type code, byte 1 the switches below, bytes 2-3 the
// width, byte 4 the height, byte 5 the channels; the rest are the pixels,
// repeated as needed.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "fb.h"
#include "formats.h"

namespace {

// Every writer's type code from the library's own table, and two codes no
// writer has, which write pix.
const std::vector<int> &types() {
    static const std::vector<int> list = [] {
        std::vector<int> t;
        for (const FBformat *f : fbWriteOrder())
            for (const FBwriter &w : f->writers) t.push_back(w.type);
        t.push_back(3);
        t.push_back(10);
        return t;
    }();
    return list;
}

// The writer flags of what a type code writes: pix's for codes no writer has.
unsigned writerFlags(int type) {
    const FBwriter *w = fbFindWriter(type, nullptr);
    return w ? w->flags : 0;
}
// Null: unset.  "" and "rgb" change nothing.
const char *const kOverrides[] = {nullptr, "pix", "SGI", "RLA", "TIFF", "RGB", "", "rgb"};

constexpr unsigned kScanline = 1, kFlush = 2, kDescriptor = 4, kReadScanline = 8;
// Enough for the widest row and a few of the narrow ones, and fast.
constexpr long kMaxPixels = 1 << 16;
constexpr uint8_t kPrior = 0x5A;

#define CHECK(cond, ...)                                                   \
    do {                                                                   \
        if (!(cond)) {                                                     \
            fprintf(stderr, "fuzz_fbwrite: %s: ", #cond);                  \
            fprintf(stderr, __VA_ARGS__);                                  \
            fprintf(stderr, " (%s)\n", FBgetError());                      \
            abort();                                                       \
        }                                                                  \
    } while (0)

// A scratch directory for the files.  A 4-channel pix written through a
// descriptor puts "filedescriptor.m" in the working directory, so the open
// runs there; the fuzzer's own paths are relative to where it started.
char g_scratch[4096];

const char *scratch() {
    if (!g_scratch[0]) {
        const char *t = getenv("TMPDIR");
        snprintf(g_scratch, sizeof g_scratch, "%s/fuzz_fbwrite.XXXXXX", t && *t ? t : "/tmp");
        if (!mkdtemp(g_scratch)) abort();
        // Every run removes its files; the directory goes at exit.
        atexit([] { rmdir(g_scratch); });
    }
    return g_scratch;
}

int effectiveType(int type, const char *override) {
    if (!override) return type;
    static const struct {
        const char *text;
        int code;
    } table[] = {{"pix", 1}, {"RLA", 9}, {"TIFF", 4}, {"SGI", 2}, {"RGB", 2}};
    for (const auto &e : table)
        if (strcmp(override, e.text) == 0) return e.code;
    return type;
}

// What a reader gives for a written cell: the bytes the format keeps.
void kept(int type, int channels, const uint8_t *src, uint8_t *out) {
    memset(out, kPrior, 4);
    switch (type) {
    case FB_TYPE_RLA:
    case FB_TYPE_BMP32: memcpy(out, src, 4); return;
    case FB_TYPE_BMP24:
        memcpy(out, src, 3);
        out[3] = 255;
        return;
    case FB_TYPE_SGI:
    case FB_TYPE_SGI16:
        if (channels == 2) {  // bytes 0 and 1
            memcpy(out, src, 2);
            out[3] = 255;
            return;
        }
        break;
    default: break;
    }
    if (channels == 1) {
        out[3] = src[3];
    } else if (channels <= 3) {
        memcpy(out, src, 3);
        out[3] = 255;
    } else {  // pix: alpha from the matte
        memcpy(out, src, 4);
    }
}

bool isPix(int type) {
    const FBformat *f = nullptr;
    return !fbFindWriter(type, &f) || f == &fbFormatPix;
}

struct Job {
    int type;       // the caller's
    int written;    // what the file is
    int width, height, channels, cells;
    unsigned flags;
    std::string path, matte;
};

// Writes `buf`; true when every call and the close reported success.
bool writeAll(const Job &j, const std::vector<uint8_t> &buf) {
    const int mode = (j.flags & kScanline) ? FB_WRITE_SCANLINE : FB_WRITE_IMAGE;
    FB *fb;
    int fd = -1;
    if (j.flags & kDescriptor) {
        fd = open(j.path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0) abort();
        const int here = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (here < 0 || chdir(scratch()) != 0) abort();
        fb = FBopenfd(fd, mode, j.type, j.width, j.height, j.channels);
        if (fchdir(here) != 0) abort();
        close(here);
    } else {
        fb = FBopen(j.path.c_str(), mode, j.type, j.width, j.height, j.channels);
    }
    bool ok = fb != nullptr;
    if (fb) {
        const size_t rowBytes = size_t(j.width) * 4 * size_t(j.cells);
        if (mode == FB_WRITE_IMAGE) {
            ok = FBwrite(fb, const_cast<uint8_t *>(buf.data())) == j.width * j.height * j.cells;
        } else {
            const bool bottomFirst = (writerFlags(j.written) & FB_WRITER_BOTTOM_FIRST) != 0;
            for (int k = 0; k < j.height && ok; ++k) {
                const int y = bottomFirst ? k : j.height - 1 - k;
                auto *row = const_cast<uint8_t *>(buf.data() + size_t(y) * rowBytes);
                ok = ((j.flags & kFlush) ? FBwrite_and_flush(fb, row) : FBwrite(fb, row)) == j.width;
            }
        }
        ok = FBclose(fb) == 1 && ok;
    }
    // The SGI module closes the descriptor it was given, the others leave it.
    if (fd >= 0 && fcntl(fd, F_GETFD) != -1) close(fd);
    return ok;
}

void readBack(const Job &j, const std::vector<uint8_t> &hi, const std::vector<uint8_t> &lo) {
    const bool split = (writerFlags(j.written) & FB_WRITER_TWO_CELLS) != 0;
    const bool perScanline = (j.flags & kReadScanline) != 0;
    const size_t n = size_t(j.width) * size_t(j.height);
    const size_t cellsRead = split && !perScanline ? 2 : 1;
    std::vector<uint8_t> got(n * 4 * cellsRead, kPrior), want(got.size());
    const bool matte = isPix(j.written) && j.channels >= 4;

    FB *fb = FBopen(j.path.c_str(), perScanline ? FB_READ_SCANLINE : FB_READ_IMAGE);
    CHECK(fb, "a written file does not open");
    CHECK(fb->width == j.width && fb->height == j.height, "read %d x %d", fb->width, fb->height);
    FB *m = matte ? FBopen(j.matte.c_str(), perScanline ? FB_READ_SCANLINE : FB_READ_IMAGE) : nullptr;
    CHECK(!matte || m, "the matte does not open");
    if (perScanline) {
        // Top row first; buffer row k holds picture row height - 1 - k.
        for (int k = 0; k < j.height; ++k) {
            uint8_t *row = &got[size_t(k) * size_t(j.width) * 4];
            CHECK(FBread(fb, row) == j.width, "scanline %d", k);
            if (m) CHECK(FBread(m, row) == j.width, "matte scanline %d", k);
            const size_t y = size_t(j.height - 1 - k);
            for (size_t x = 0; x < size_t(j.width); ++x)
                kept(j.written, j.channels, &hi[(y * size_t(j.width) + x) * 4],
                     &want[(size_t(k) * size_t(j.width) + x) * 4]);
        }
    } else {
        if (split) FBread16_set(fb, 1);  // every two-cell writer's files read 16 bits so
        CHECK(FBread(fb, got.data()) == int(n * cellsRead), "whole picture");
        if (m) CHECK(FBread(m, got.data()) == int(n), "whole matte");
        for (size_t i = 0; i < n; ++i) {
            if (split) {  // the low bytes' cell first
                kept(j.written, j.channels, &lo[4 * i], &want[8 * i]);
                kept(j.written, j.channels, &hi[4 * i], &want[8 * i + 4]);
            } else {
                kept(j.written, j.channels, &hi[4 * i], &want[4 * i]);
            }
        }
    }
    // A 32-bit BMP whose fourth byte is 0 throughout is taken for RGB: it reads opaque.
    if (j.written == FB_TYPE_BMP32) {
        bool anyAlpha = false;
        for (size_t i = 3; i < want.size(); i += 4) anyAlpha = anyAlpha || want[i] != 0;
        if (!anyAlpha)
            for (size_t i = 3; i < want.size(); i += 4) want[i] = 255;
    }
    CHECK(FBclose(fb) == 1, "close after reading");
    if (m) FBclose(m);
    for (size_t i = 0; i < got.size(); ++i)
        CHECK(got[i] == want[i], "byte %zu of %zu: read %d, wrote to give %d", i, got.size(), got[i],
              want[i]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 6) return 0;
    const std::string dir = scratch();
    Job j;
    j.type = types()[data[0] % types().size()];
    j.flags = data[1];
    const char *override = kOverrides[(data[1] >> 4) % 8];
    j.width = 1 + int(((data[2] << 8) | data[3]) % 32767);
    const long maxHeight = std::min<long>(64, std::max<long>(1, kMaxPixels / j.width));
    j.height = 1 + int(data[4] % maxHeight);
    j.channels = 1 + data[5] % 6;
    j.written = effectiveType(j.type, override);
    // The caller's contract stays that of its type: two cells a pixel for 5.
    j.cells = (writerFlags(j.type) & FB_WRITER_TWO_CELLS) ? 2 : 1;
    const bool byName = !(j.flags & kDescriptor);
    j.path = dir + "/out.img";
    j.matte = byName ? dir + "/out.m" : dir + "/filedescriptor.m";

    // High and low cells from the input's bytes, repeated.
    const uint8_t *payload = data + 6;
    const size_t left = size - 6;
    const size_t n = size_t(j.width) * size_t(j.height) * 4;
    std::vector<uint8_t> hi(n), lo(n);
    for (size_t i = 0; i < n; ++i) {
        hi[i] = left ? payload[i % left] : 0;
        lo[i] = left ? uint8_t(payload[(i + 1) % left] ^ 0xA5) : 0xA5;
    }
    std::vector<uint8_t> buf = hi;
    if (j.cells == 2) {
        buf.resize(2 * n);
        for (size_t p = 0; p < n / 4; ++p) {
            memcpy(&buf[8 * p], &hi[4 * p], 4);
            memcpy(&buf[8 * p + 4], &lo[4 * p], 4);
        }
    }

    if (override)
        setenv("ORLIX_OUTPUT_OVERRIDE", override, 1);
    else
        unsetenv("ORLIX_OUTPUT_OVERRIDE");
    const bool ok = writeAll(j, buf);
    unsetenv("ORLIX_OUTPUT_OVERRIDE");
    if (ok) readBack(j, hi, lo);
    unlink(j.path.c_str());
    unlink(j.matte.c_str());
    return 0;
}
