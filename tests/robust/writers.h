// The library's writers as a table, and pictures to feed them.
#ifndef FB_TEST_WRITERS_H
#define FB_TEST_WRITERS_H

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "fb.h"
#include "formats.h"

namespace fbtest {

struct Writer {
    const char *name;
    int type;
    const char *ext;
    bool takesDescriptor;  // writes through a caller's descriptor from FBopenfd
    unsigned flags = 0;    // the library's FB_WRITER_* flags
};

inline void PrintTo(const Writer &w, std::ostream *os) { *os << w.name; }

// Every writer the library has, from its own format table: a new one is in
// the full-disk, leak and round-trip tests without an edit here.
inline const std::vector<Writer> &writers() {
    static const std::vector<Writer> table = [] {
        std::vector<Writer> t;
        for (const FBformat *f : fbWriteOrder())
            for (const FBwriter &w : f->writers)
                t.push_back({w.name, w.type, f->extension, (w.flags & FB_WRITER_BY_NAME) == 0, w.flags});
        return t;
    }();
    return table;
}

inline unsigned writerFlags(int type) {
    const FBwriter *w = fbFindWriter(type, nullptr);
    return w ? w->flags : 0;
}

// Flat areas, gradients and a little noise, bottom row first.
inline std::vector<uint8_t> picture(int w, int h, unsigned seed = 1) {
    std::vector<uint8_t> p(size_t(w) * size_t(h) * 4);
    unsigned s = seed;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t *px = &p[(size_t(y) * size_t(w) + size_t(x)) * 4];
            s = s * 1103515245u + 12345u;
            px[0] = uint8_t(x < w / 2 ? 40 : x * 255 / (w > 1 ? w - 1 : 1));
            px[1] = uint8_t(y * 255 / (h > 1 ? h - 1 : 1));
            px[2] = uint8_t((x + y) % 7 == 0 ? (s >> 16) : 128);
            px[3] = uint8_t(x > w / 3 ? 255 : 90);
        }
    return p;
}

// 16-bit TIFF takes two cells a pixel (high bytes, then low bytes); a whole
// write then answers cells, not pixels.
inline int cellsPerPixel(int type) { return writerFlags(type) & FB_WRITER_TWO_CELLS ? 2 : 1; }
inline std::vector<uint8_t> cellsFor(int type, const std::vector<uint8_t> &pic) {
    if (cellsPerPixel(type) == 1) return pic;
    std::vector<uint8_t> out(pic.size() * 2);
    for (size_t i = 0; i < pic.size() / 4; ++i)
        for (int b = 0; b < 8; ++b) out[8 * i + size_t(b)] = pic[4 * i + size_t(b % 4)];
    return out;
}

// The ways a picture goes out: one whole-picture FBwrite, FBwrite per
// scanline, FBwrite_and_flush per scanline.
enum class WriteMode { Whole, Lines, FlushedLines };

struct WriteModeCase {
    const char *name;
    WriteMode mode;
};

inline const std::vector<WriteModeCase> &writeModes() {
    static const std::vector<WriteModeCase> table = {
        {"whole", WriteMode::Whole}, {"lines", WriteMode::Lines}, {"flushed", WriteMode::FlushedLines}};
    return table;
}

inline int openMode(WriteMode m) { return m == WriteMode::Whole ? FB_WRITE_IMAGE : FB_WRITE_SCANLINE; }

// Buffer row (0 = bottom) that the i-th scanline call takes: BMP stores the
// bottom row first, the others the top row.
inline int rowOfCall(int type, int i, int h) {
    return writerFlags(type) & FB_WRITER_BOTTOM_FIRST ? i : h - 1 - i;
}

}  // namespace fbtest

#endif
