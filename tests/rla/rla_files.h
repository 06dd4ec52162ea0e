// Building RLA files byte by byte and taking written ones apart.
#ifndef FB_TEST_RLA_FILES_H
#define FB_TEST_RLA_FILES_H

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "testutil.h"

namespace rlatest {

using fbtest::Bytes;

constexpr int kHeader = 740;

inline int be16(const Bytes &b, size_t at) { return int16_t((b[at] << 8) | b[at + 1]); }
inline int32_t be32(const Bytes &b, size_t at) {
    return int32_t((uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) |
                   (uint32_t(b[at + 2]) << 8) | b[at + 3]);
}
inline void setBe16(Bytes &b, size_t at, int v) {
    b[at] = uint8_t(v >> 8);
    b[at + 1] = uint8_t(v);
}
inline void setBe32(Bytes &b, size_t at, int32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(uint32_t(v) >> (24 - 8 * i));
}
inline std::string text(const Bytes &b, size_t at, size_t size) {
    std::string s(reinterpret_cast<const char *>(b.data() + at), size);
    return s.substr(0, s.find('\0'));
}

// Window and active window: left, right, bottom, top.
struct Box {
    int left, right, bottom, top;
};

struct Layout {
    Box window;
    Box active;
    int matte = 1;        // matte channel count
    int channelBits = 8;
};

inline Bytes header(const Layout &l) {
    Bytes h(kHeader, 0);
    const int words[] = {l.window.left, l.window.right, l.window.bottom, l.window.top,
                         l.active.left, l.active.right, l.active.bottom, l.active.top};
    for (int i = 0; i < 8; ++i) setBe16(h, 2 * size_t(i), words[i]);
    setBe16(h, 16, 1);          // frame
    setBe16(h, 20, 3);          // colour channels
    setBe16(h, 22, l.matte);
    memcpy(&h[580], "rgb", 3);
    setBe16(h, 658, l.channelBits);
    setBe16(h, 662, 8);         // matte bits
    return h;
}

// Coded channel: a literal stretch of all the bytes (at most 128).
inline Bytes literal(const Bytes &plane) {
    Bytes c(plane.size() + 1);
    c[0] = uint8_t(256 - plane.size());
    if (!plane.empty()) memcpy(&c[1], plane.data(), plane.size());
    return c;
}

// A record from coded channels, each behind its 16-bit length.
inline Bytes record(const std::vector<Bytes> &channels) {
    Bytes r;
    for (const Bytes &c : channels) {
        fbtest::putBe16(r, int(c.size()));
        r.insert(r.end(), c.begin(), c.end());
    }
    return r;
}

// Header, table and records; records[i] belongs to table entry i (scanline
// active bottom + i) and is stored top scanline first, as a writer does.
inline Bytes file(const Layout &l, const std::vector<Bytes> &records) {
    const Bytes h = header(l);
    const int entries = l.active.top - l.active.bottom + 1;
    const size_t n = entries > 0 ? size_t(entries) : 0;
    Bytes f(h.size() + 4 * n, 0);
    memcpy(f.data(), h.data(), h.size());
    for (size_t k = records.size(); k-- > 0;) {
        const size_t at = f.size();
        setBe32(f, kHeader + 4 * k, int32_t(at));
        f.resize(at + records[k].size());
        if (!records[k].empty()) memcpy(&f[at], records[k].data(), records[k].size());
    }
    return f;
}

// Offsets of the records of a written file, in file order: they are packed
// one after the other behind a table of `height` entries.
inline std::vector<int32_t> recordOffsets(const Bytes &f, int height) {
    std::vector<int32_t> out;
    size_t at = kHeader + 4 * size_t(height);
    while (at < f.size()) {
        out.push_back(int32_t(at));
        for (int c = 0; c < 4 && at + 2 <= f.size(); ++c) at += 2 + size_t(be16(f, at));
    }
    return out;
}

}  // namespace rlatest

#endif
