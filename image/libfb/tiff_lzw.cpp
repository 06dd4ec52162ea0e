// LZW strip coding.  The parse and every reset point follow libtiff's codec
// exactly, since the bytes must match what it writes; only the way to the
// longest match differs: a small linear-probed table of packed words that
// stays in the first-level cache and is cleared by the codes it holds, not
// wholesale, and jumps over strings that repeat a recent one.
#include "tiff_lzw.h"

#include <bit>
#include <cstdlib>
#include <cstring>

namespace {

constexpr unsigned kClear = 256, kEoi = 257, kFirst = 258;
constexpr unsigned kBitsMin = 9;
// libtiff starts over when the next code would be 4094: codes stay below 4096.
constexpr unsigned kFullAt = 4094;
constexpr int64_t kCheckGap = 10000;
constexpr unsigned kSlotBits = 14;  // 16384 slots for at most 3836 entries
constexpr uint32_t kSlots = 1u << kSlotBits;
constexpr size_t kMinJump = 6;

inline uint32_t slotFor(uint32_t key) { return (key * 0x9E3779B1u) >> (32 - kSlotBits); }

// MSB-first codes into bytes, four at a time.
struct BitSink {
    unsigned char *op;
    uint64_t acc = 0;
    unsigned bits = 0;  // pending in the low bits of acc, below 32

    void put(unsigned code, unsigned width) {
        acc = (acc << width) | code;
        bits += width;
        if (bits >= 32) {
            bits -= 32;
            const uint32_t w = uint32_t(acc >> bits);
            op[0] = uint8_t(w >> 24);
            op[1] = uint8_t(w >> 16);
            op[2] = uint8_t(w >> 8);
            op[3] = uint8_t(w);
            op += 4;
        }
    }
    // The last partial byte is padded with zeros.
    void finish() {
        while (bits >= 8) {
            bits -= 8;
            *op++ = uint8_t(acc >> bits);
        }
        if (bits) *op++ = uint8_t(acc << (8 - bits));
        bits = 0;
    }
};

// Whether a[0, len) == b[0, len), b before a in the same buffer, `room`
// bytes readable from a.  Short strings, the most, in one word.
inline bool sameBytes(const unsigned char *a, const unsigned char *b, size_t len, size_t room) {
    if (len <= 8 && room >= 8) {
        uint64_t x, y;
        memcpy(&x, a, 8);
        memcpy(&y, b, 8);
        const uint64_t d = x ^ y;
        // Only the first len bytes in memory order count, whichever the byte order.
        const unsigned drop = 8 * unsigned(8 - len);
        uint64_t mask = ~uint64_t(0);
        if (drop) mask = std::endian::native == std::endian::little ? mask >> drop : mask << drop;
        return (d & mask) == 0;
    }
    return memcmp(a, b, len) == 0;
}

// The compression ratio as libtiff reckons it: input bytes over output bits,
// 24.8 fixed point.
inline int64_t ratio(int64_t incount, int64_t outcount) {
    if (incount > 0x007fffff) {
        const int64_t r = outcount >> 8;
        return r == 0 ? 0x7fffffff : incount / r;
    }
    return (incount << 8) / outcount;
}

}  // namespace

// Besides the lookup, every code knows where its string first stood in the
// strip and how long it is, and every byte the longest string starting with
// it that a phrase made last.  A phrase whose start repeats that string's
// bytes jumps over them in one comparison instead of a lookup a byte: all
// of a string's prefixes are codes too, so the parse ends where the walk
// would have.
struct TiffLzw::Tables {
    uint32_t slots[kSlots];  // (prefix << 8 | byte) + 1 above 12 bits, code below; 0 free
    uint16_t slotOf[kFullAt];
    uint32_t start[kFullAt];
    uint16_t length[kFullAt];
    uint16_t recent[256];  // 0: none
};

size_t TiffLzw::tableBytes() { return sizeof(Tables); }

TiffLzw::TiffLzw() : t_(static_cast<Tables *>(calloc(1, sizeof(Tables)))) {}

TiffLzw::~TiffLzw() { free(t_); }

size_t TiffLzw::maxBytes(size_t n) {
    // The first CLEAR, then at most one code of at most 12 bits per input
    // byte, a CLEAR per full table (3836 new codes) and per ratio checkpoint
    // (10000 bytes apart), and the end: a CLEAR after the last code and EOI.
    if (n > SIZE_MAX / 16) return SIZE_MAX;
    const size_t codes = n + n / (kFullAt - kFirst) + n / size_t(kCheckGap) + 2;
    return (9 + 12 * codes + 7) / 8;
}

void TiffLzw::clearTable(unsigned freeEnt) {
    for (unsigned c = kFirst; c < freeEnt; ++c) t_->slots[t_->slotOf[c]] = 0;
    memset(t_->recent, 0, sizeof t_->recent);
}

size_t TiffLzw::code(const unsigned char *in, size_t n, unsigned char *out) {
    BitSink sink{out};
    if (n == 0) {
        sink.put(kEoi, kBitsMin);
        sink.finish();
        return size_t(sink.op - out);
    }
    uint32_t *const table = t_->slots;
    uint16_t *const slotOf = t_->slotOf;
    uint32_t *const start = t_->start;
    uint16_t *const length = t_->length;
    uint16_t *const recent = t_->recent;
    // Offsets are 32 bits wide: a longer strip is coded a byte at a time.
    const bool jumps = n <= UINT32_MAX;
    unsigned nbits = kBitsMin, maxcode = (1u << kBitsMin) - 1, freeEnt = kFirst;
    // libtiff's counters: input bytes since the last reset (counted from
    // inBase), output bits likewise, and where the ratio is looked at next.
    size_t inBase = 0;
    int64_t outcount = 0, checkpoint = kCheckGap, lastRatio = 0;

    sink.put(kClear, nbits);
    outcount += nbits;
    unsigned ent = in[0];
    size_t phrase = 0;  // where the current string starts
    auto restart = [&](size_t at) {
        clearTable(freeEnt);
        lastRatio = 0;
        inBase = at;
        outcount = 0;
        freeEnt = kFirst;
        sink.put(kClear, nbits);
        outcount += nbits;
        nbits = kBitsMin;
        maxcode = (1u << kBitsMin) - 1;
    };
    for (size_t i = 1; i < n;) {
        const unsigned c = in[i++];
        const uint32_t key = (uint32_t(ent) << 8 | c) + 1;
        uint32_t h = slotFor(key);
        uint32_t e;
        while ((e = table[h]) != 0) {
            if ((e >> 12) == key) break;
            h = (h + 1) & (kSlots - 1);
        }
        if (e != 0) {
            ent = e & 0xfff;
            continue;
        }
        // A new string: the longest known one goes out, the new one in.
        sink.put(ent, nbits);
        outcount += nbits;
        table[h] = key << 12 | freeEnt;
        slotOf[freeEnt] = uint16_t(h);
        start[freeEnt] = uint32_t(phrase);
        length[freeEnt] = uint16_t(i - phrase);
        recent[in[phrase]] = uint16_t(freeEnt);
        ++freeEnt;
        ent = c;
        phrase = i - 1;
        if (freeEnt == kFullAt) {
            restart(i);
        } else if (freeEnt > maxcode) {
            ++nbits;
            maxcode = (1u << nbits) - 1;
        } else if (int64_t(i - inBase) >= checkpoint) {
            const int64_t incount = int64_t(i - inBase);
            checkpoint = incount + kCheckGap;
            const int64_t r = ratio(incount, outcount);
            if (r <= lastRatio)
                restart(i);
            else
                lastRatio = r;
        }
        // Short strings are left to the lookup: in noise they seldom repeat,
        // and a failed comparison costs more than the lookups it would save.
        if (const unsigned d = recent[c]; d && jumps) {
            const size_t len = length[d];
            if (len >= kMinJump && len <= n - phrase &&
                sameBytes(in + phrase, in + start[d], len, n - phrase)) {
                ent = d;
                i = phrase + len;
            }
        }
    }
    // The last string, then EOI at the width the next code would have had.
    sink.put(ent, nbits);
    ++freeEnt;
    if (freeEnt == kFullAt) {
        sink.put(kClear, nbits);
        nbits = kBitsMin;
    } else if (freeEnt > maxcode) {
        ++nbits;
    }
    sink.put(kEoi, nbits);
    sink.finish();
    clearTable(freeEnt - 1);
    return size_t(sink.op - out);
}
