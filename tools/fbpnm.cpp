// netpbm bridge: reads PGM and PPM (plain P2/P3 and raw P5/P6) and PAM (P7)
// with 1 to 4 channels and any maxval up to 65535 (above 255 kept as 16-bit
// samples); writes raw PAM (RGB or RGB_ALPHA), PPM and PGM, with maxval
// 65535 when the picture has 16 bits and 255 otherwise.  Bitmaps (P1/P4)
// are refused.
#include <cstring>
#include <string>

#include "fbexr.h"
#include "fbformats.h"

namespace fbtools {

// Decides from the first bytes alone, so describeAny can call it with no more than 32 of them.
// Kind::Pam stands for all the netpbm formats read here, and Kind::Library means that no bridge
// claims the file.
Kind sniffBridge(const uint8_t *b, size_t n) {
    static const uint8_t png[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (n >= 8 && memcmp(b, png, 8) == 0) return Kind::Png;
    if (Kind k = sniffExrJpeg(b, n); k != Kind::Library) return k;
    // strchr also finds the terminating zero of its string, so a zero byte has to be ruled out
    // separately. P1 and P4 are not in the list and therefore go to the library.
    if (n >= 3 && b[0] == 'P' && strchr("23567", b[1]) && b[1] != '\0' &&
        strchr(" \t\r\n#", b[2]) && b[2] != '\0')
        return Kind::Pam;
    return Kind::Library;
}

namespace {

// A bounded cursor over the file; every getter fails instead of running off.
struct Cursor {
    // Both pointers lead into the caller's file buffer, which must outlive the cursor.
    const uint8_t *p;
    const uint8_t *end;

    // The test for a nonzero *p is needed because strchr would match a zero byte to the end of its
    // string.
    bool atSpace() const { return p < end && strchr(" \t\r\n\v\f", *p) && *p; }
    void skipSpaceAndComments() {
        while (p < end) {
            // A comment runs up to its newline, which the next round then skips as white space.
            if (*p == '#') {
                while (p < end && *p != '\n') ++p;
            } else if (atSpace()) {
                ++p;
            } else {
                break;
            }
        }
    }
    // A decimal number of at most `limit`.
    bool number(int64_t limit, int64_t &out) {
        skipSpaceAndComments();
        // A sign or any other character that is not a digit fails here, and `out` is left as it
        // was.
        if (p >= end || *p < '0' || *p > '9') return false;
        int64_t v = 0;
        while (p < end && *p >= '0' && *p <= '9') {
            v = v * 10 + (*p++ - '0');
            // Testing after each digit keeps `v` from overflowing however long the number is: with
            // a limit of 65535 it never exceeds 655359.
            if (v > limit) return false;
        }
        out = v;
        return true;
    }
    // Skips blanks but not a newline, so at the end of a line the word is empty.
    std::string word() {
        while (p < end && (*p == ' ' || *p == '\t')) ++p;
        const uint8_t *s = p;
        while (p < end && !atSpace()) ++p;
        return std::string(s, p);
    }
    // Takes the newline as well, leaving the cursor at the start of the next line or at the end of
    // the file.
    std::string line() {
        const uint8_t *s = p;
        while (p < end && *p != '\n') ++p;
        std::string out(s, p);
        if (p < end) ++p;
        return out;
    }
};

// For PGM and PPM the depth follows from the magic digit; for PAM all four numbers come from the
// header.
struct PnmHeader {
    char magic = 0;
    int64_t width = 0, height = 0, depth = 0, maxval = 0;
};

bool parsePam(Cursor &c, PnmHeader &h, std::string &error) {
    // Each flag records that its line was read with a valid number. The lines may come in any
    // order, and a repeated one replaces the earlier value.
    bool w = false, ht = false, d = false, m = false;
    c.line();  // the rest of the "P7" line
    for (;;) {
        if (c.p >= c.end) {
            error = "PAM header has no ENDHDR";
            return false;
        }
        while (c.p < c.end && (*c.p == ' ' || *c.p == '\t')) ++c.p;
        // Comment lines and empty lines are passed over whole. Each way through the loop moves the
        // cursor or leaves, so it ends on any input.
        if (c.p < c.end && (*c.p == '#' || *c.p == '\n' || *c.p == '\r')) {
            c.line();
            continue;
        }
        std::string key = c.word();
        bool ok = true;
        if (key == "ENDHDR") {
            // Takes the newline after ENDHDR, so the cursor rests on the first sample byte.
            c.line();
            break;
        } else if (key == "WIDTH") {
            ok = w = c.number(kMaxSide, h.width);
        } else if (key == "HEIGHT") {
            ok = ht = c.number(kMaxSide, h.height);
        } else if (key == "DEPTH") {
            // Numbers up to 64 are parsed so that parseHeader can name the unsupported depth; only
            // 1 to 4 pass there.
            ok = d = c.number(64, h.depth);
        } else if (key == "MAXVAL") {
            ok = m = c.number(65535, h.maxval);
        } else if (key != "TUPLTYPE") {
            error = "PAM header has an unknown line \"" + key.substr(0, 40) + "\"";
            return false;
        }
        if (!ok) {
            error = "PAM header has a bad " + key + " value";
            return false;
        }
        // Drops the rest of the line, including the value of TUPLTYPE: the depth alone decides how
        // samples are used.
        c.line();
    }
    if (!w || !ht || !d || !m) {
        error = "PAM header lacks WIDTH, HEIGHT, DEPTH or MAXVAL";
        return false;
    }
    return true;
}

bool parseHeader(Cursor &c, PnmHeader &h, std::string &error) {
    // Needs at least two bytes, which readNetpbm ensures through sniffBridge before it calls this.
    h.magic = char(c.p[1]);
    c.p += 2;
    if (h.magic == '7') {
        if (!parsePam(c, h, error)) return false;
    } else {
        h.depth = (h.magic == '3' || h.magic == '6') ? 3 : 1;
        if (!c.number(kMaxSide, h.width) || !c.number(kMaxSide, h.height) ||
            !c.number(65535, h.maxval)) {
            error = "netpbm header is damaged or too large";
            return false;
        }
        // Raw samples start after exactly one whitespace character.
        if (!c.atSpace()) {
            error = "netpbm header is damaged";
            return false;
        }
        // Just one character is passed, because a first sample of 10 is the same byte as a newline
        // and must not be skipped as white space.
        ++c.p;
    }
    // Checks the size for both header forms, before decodeSamples allocates anything from it.
    if (h.width < 1 || h.height < 1 || h.width * h.height > kMaxPixels) {
        error = "netpbm image size " + std::to_string(h.width) + "x" + std::to_string(h.height) +
                " is not supported";
        return false;
    }
    if (h.maxval < 1) {
        error = "netpbm maxval must be 1 to 65535";
        return false;
    }
    if (h.depth < 1 || h.depth > 4) {
        error = "PAM depth " + std::to_string(h.depth) + " is not supported (1 to 4)";
        return false;
    }
    return true;
}

// Fills only `pixels` and, above maxval 255, `deep`; readNetpbm sets the other fields. The header
// must have passed parseHeader, since the scaling divides by maxval.
bool decodeSamples(Cursor &c, const PnmHeader &h, Picture &pic, std::string &error) {
    const size_t w = size_t(h.width), rows = size_t(h.height), depth = size_t(h.depth);
    const bool plain = h.magic == '2' || h.magic == '3';
    const size_t bytesPerSample = h.maxval > 255 ? 2 : 1;
    if (!plain) {
        // This one check lets the loops below read raw samples without testing the end each time.
        // A 2 x 2 RGB image with maxval 65535 needs 2 * 2 * 3 * 2 = 24 bytes; extra bytes after
        // the samples are ignored.
        uint64_t need = uint64_t(w) * rows * depth * bytesPerSample;
        if (need > uint64_t(c.end - c.p)) {
            error = "netpbm file ends early";
            return false;
        }
    }
    // Raw samples at full scale are the values themselves: no table, no checks.
    if (!plain && depth >= 3 && (h.maxval == 255 || h.maxval == 65535)) {
        const bool wide = h.maxval == 65535;
        pic.pixels.resize(w * rows * 4);
        if (wide) pic.deep.resize(w * rows * 4);
        for (size_t r = 0; r < rows; ++r) {
            const size_t first = (rows - 1 - r) * w * 4;  // top row first in the file
            uint8_t *out = pic.pixels.data() + first;
            uint16_t *deepOut = wide ? pic.deep.data() + first : nullptr;
            for (size_t x = 0; x < w; ++x, out += 4) {
                for (size_t k = 0; k < 4; ++k) {
                    // Met only with depth 3, where the fourth sample is not in the file and is
                    // made opaque. With depth 4 all samples are read.
                    if (k == depth) {
                        out[3] = 255;
                        if (wide) deepOut[4 * x + 3] = 65535;
                    } else if (wide) {
                        // Two-byte samples are stored high byte first.
                        const uint16_t v = uint16_t((c.p[0] << 8) | c.p[1]);
                        c.p += 2;
                        deepOut[4 * x + k] = v;
                        out[k] = to8(v);
                    } else {
                        out[k] = *c.p++;
                    }
                }
            }
        }
        return true;
    }
    // Values for every possible sample, rounded: 16 bits above maxval 255.
    const bool deep = h.maxval > 255;
    const size_t top = deep ? 65535 : 255;
    std::vector<uint16_t> scale(size_t(h.maxval) + 1);
    // Adding half of maxval rounds to nearest. With maxval 100, a sample of 50 gives (50 * 255 +
    // 50) / 100 = 128, and 100 gives 255. The table has at most 65536 entries.
    for (size_t v = 0; v < scale.size(); ++v)
        scale[v] = uint16_t((v * top + size_t(h.maxval) / 2) / size_t(h.maxval));
    // Filling with full scale beforehand makes the alpha opaque where the depth is 1 or 3, as the
    // loop then leaves out[3] alone.
    std::vector<uint16_t> samples(w * rows * 4, uint16_t(top));
    for (size_t r = 0; r < rows; ++r) {
        uint16_t *out = samples.data() + (rows - 1 - r) * w * 4;  // top row first in the file
        for (size_t x = 0; x < w; ++x, out += 4) {
            uint16_t s[4] = {};
            for (size_t k = 0; k < depth; ++k) {
                int64_t v;
                if (plain) {
                    // The limit is 65535 and not maxval, so that a sample above maxval reaches the
                    // check below and gets its own message.
                    if (!c.number(65535, v)) {
                        error = "netpbm file ends early or holds a bad sample";
                        return false;
                    }
                } else if (bytesPerSample == 2) {
                    v = (int64_t(c.p[0]) << 8) | c.p[1];
                    c.p += 2;
                } else {
                    v = *c.p++;
                }
                // Also guards the table lookup, which has no entry beyond maxval.
                if (v > h.maxval) {
                    error = "netpbm sample " + std::to_string(v) + " exceeds maxval " +
                            std::to_string(h.maxval);
                    return false;
                }
                s[k] = scale[size_t(v)];
            }
            // One or two channels mean grey, repeated over red, green and blue, with the second as
            // alpha.
            if (depth <= 2) {
                out[0] = out[1] = out[2] = s[0];
                if (depth == 2) out[3] = s[1];
            } else {
                out[0] = s[0];
                out[1] = s[1];
                out[2] = s[2];
                if (depth == 4) out[3] = s[3];
            }
        }
    }
    // The bytes are made before the swap below, which takes `samples` away. Up to maxval 255 the
    // scaled values already fit a byte.
    pic.pixels.resize(samples.size());
    for (size_t i = 0; i < samples.size(); ++i)
        pic.pixels[i] = deep ? to8(samples[i]) : uint8_t(samples[i]);
    if (deep) pic.deep.swap(samples);
    return true;
}

}  // namespace

// `info` keeps the depth of the file, 1 to 4, while the picture gets 3 or 4 channels. With no
// `pic` the header is enough and missing samples go unnoticed.
bool readNetpbm(const std::vector<uint8_t> &file, Header &info, Picture *pic, std::string &error) {
    Cursor c{file.data(), file.data() + file.size()};
    if (file.size() < 3 || sniffBridge(file.data(), file.size()) != Kind::Pam) {
        error = "not a PGM, PPM or PAM file";
        return false;
    }
    PnmHeader h;
    if (!parseHeader(c, h, error)) return false;
    info.format = h.magic == '7' ? "pam" : (h.depth == 3 ? "ppm" : "pgm");
    info.width = int(h.width);
    info.height = int(h.height);
    info.channels = int(h.depth);
    info.bits = h.maxval > 255 ? 16 : 8;
    if (!pic) return true;
    if (!decodeSamples(c, h, *pic, error)) return false;
    pic->width = info.width;
    pic->height = info.height;
    pic->channels = (h.depth == 2 || h.depth == 4) ? 4 : 3;
    pic->bits = info.bits;
    pic->type = 0;
    pic->format = info.format;
    return true;
}

// Kind::Pam and Kind::Pgm have their own forms, and any other kind is written as PPM. Alpha is
// kept only in PAM, and only when the picture has four channels.
bool writeNetpbm(int fd, Kind kind, const Picture &pic, std::string &error) {
    const size_t w = size_t(pic.width), h = size_t(pic.height);
    const bool alpha = kind == Kind::Pam && pic.channels == 4;
    const bool deep = !pic.deep.empty();
    const size_t depth = kind == Kind::Pgm ? 1 : (alpha ? 4 : 3);
    const char *maxval = deep ? "65535" : "255";
    std::string head;
    if (kind == Kind::Pam)
        head = "P7\nWIDTH " + std::to_string(w) + "\nHEIGHT " + std::to_string(h) + "\nDEPTH " +
               std::to_string(depth) + "\nMAXVAL " + maxval + "\nTUPLTYPE " +
               (alpha ? "RGB_ALPHA" : "RGB") + "\nENDHDR\n";
    else
        head = std::string(kind == Kind::Pgm ? "P5\n" : "P6\n") + std::to_string(w) + " " +
               std::to_string(h) + "\n" + maxval + "\n";
    if (!writeAll(fd, reinterpret_cast<const uint8_t *>(head.data()), head.size(), error))
        return false;
    const size_t bytes = deep ? 2 : 1;
    // One buffer serves all rows and has exactly the size that a row fills, so `put` needs no
    // bounds check.
    std::vector<uint8_t> row(w * depth * bytes);
    for (size_t r = 0; r < h; ++r) {
        const size_t first = (h - 1 - r) * w * 4;
        uint8_t *out = row.data();
        auto put = [&](uint32_t v) {
            // Writes the high byte first, as the format requires, so 0x1234 becomes 12 34.
            if (deep) *out++ = uint8_t(v >> 8);
            *out++ = uint8_t(v);
        };
        // Only 8-bit colour takes this path. Deep samples need their byte order set and PGM needs
        // the grey sum, so both go through `put`.
        if (!deep && depth >= 3) {  // bytes as they lie, alpha dropped for RGB
            const uint8_t *in = pic.pixels.data() + first;
            if (depth == 4) {
                memcpy(out, in, w * 4);
            } else {
                for (size_t x = 0; x < w; ++x, out += 3) memcpy(out, in + 4 * x, 3);
            }
            if (!writeAll(fd, row.data(), row.size(), error)) return false;
            continue;
        }
        for (size_t x = 0; x < w; ++x) {
            uint32_t s[4];
            for (int b = 0; b < 4; ++b)
                s[b] = deep ? pic.deep[first + 4 * x + size_t(b)] : pic.pixels[first + 4 * x + size_t(b)];
            // The weights add up to 1000, so equal samples g give (1000 * g + 500) / 1000 = g.
            // Pure red of 255 gives (76245 + 500) / 1000 = 76. Even for 65535 the sum is 65535500,
            // which fits in 32 bits.
            if (depth == 1) {
                // Rec. 601 luma; grey input comes back unchanged.
                put((299 * s[0] + 587 * s[1] + 114 * s[2] + 500) / 1000);
            } else {
                for (size_t b = 0; b < depth; ++b) put(s[b]);
            }
        }
        if (!writeAll(fd, row.data(), row.size(), error)) return false;
    }
    return true;
}

}  // namespace fbtools
