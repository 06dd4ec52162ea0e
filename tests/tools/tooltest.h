// Helpers for driving the built tools as child processes, and for making
// and checking the files they read and write without going through them.
#ifndef FB_TOOLTEST_H
#define FB_TOOLTEST_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <variant>
#include <vector>

#include "testutil.h"

// Runs the built tools as child processes and encodes or decodes image files in memory, so that a
// test can judge a tool by pixels worked out apart from it. The usual path starts with
// testPicture, whose pixels pamFile, pngOf or tiffFile turn into file bytes; runTool then runs a
// tool on them, and readBack has fbconvert turn the result into a PAM that parsePam decodes for
// comparison. The premultiplied helpers compute what a lossy alpha round trip should leave.
// JsonParser turns a tool's printed text into a Json tree. The helpers share no state in memory,
// but readBack reuses one file name inside the directory it is given.
extern char **environ;

namespace tooltest {

using fbtest::Bytes;

struct ToolRun {
    // Stays -1 when the pipes or the spawn fail, which no tool that ran can produce.
    int status = -1;  // exit status, or 128 + signal
    std::string out, err;
    long peakKb = 0;  // the tool's peak resident memory (its own, not its workers')
};

// Runs FB_TOOLS_DIR/tool with `args`, stdin from `input` (default /dev/null),
// in the directory `cwd` when one is given.
inline ToolRun runTool(const std::string &tool, const std::vector<std::string> &args,
                       const std::string &input = "/dev/null", const std::string &cwd = "") {
    std::string path = std::string(FB_TOOLS_DIR) + "/" + tool;
    // The vector borrows the characters of `path` and `args`, so both must outlive the spawn. The
    // list ends with a null pointer because that is how exec finds its end.
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(path.c_str()));
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    int outp[2], errp[2];
    ToolRun r;
    if (pipe(outp) != 0 || pipe(errp) != 0) return r;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // File actions run in the order they are added: a relative `input` is opened from the test's
    // own directory, before the move to `cwd` below.
    posix_spawn_file_actions_addopen(&fa, 0, input.c_str(), O_RDONLY, 0);
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    posix_spawn_file_actions_adddup2(&fa, outp[1], 1);
    posix_spawn_file_actions_adddup2(&fa, errp[1], 2);
    posix_spawn_file_actions_addclose(&fa, outp[0]);
    posix_spawn_file_actions_addclose(&fa, errp[0]);
    pid_t pid;
    // The error comes back as the return value, not through errno. On failure `pid` is not set, so
    // the wait below must stay inside the check of `rc`.
    int rc = posix_spawn(&pid, path.c_str(), &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // The parent must drop its write ends. While it held one, the pipe would not report its end
    // and the loop below would wait for ever.
    close(outp[1]);
    close(errp[1]);
    if (rc == 0) {
        // Both pipes are read together. Reading one to its end first could deadlock with a tool
        // that has filled the other and is blocked writing to it.
        pollfd fds[2] = {{outp[0], POLLIN, 0}, {errp[0], POLLIN, 0}};
        std::string *sinks[2] = {&r.out, &r.err};
        int open = 2;
        while (open > 0 && poll(fds, 2, -1) > 0) {
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || !fds[i].revents) continue;
                char buf[4096];
                ssize_t n = read(fds[i].fd, buf, sizeof buf);
                if (n > 0) {
                    sinks[i]->append(buf, size_t(n));
                } else {
                    // poll skips a negative descriptor, which retires this stream while the other
                    // goes on. A read error ends it the same way as end of file; the descriptor
                    // itself is closed through outp or errp at the end.
                    fds[i].fd = -1;
                    --open;
                }
            }
        }
        int st = 0;
        rusage use{};
        wait4(pid, &st, 0, &use);
        r.peakKb = use.ru_maxrss;
        // Follows the shell's convention, so a tool ended by signal 11 gives 139.
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    close(outp[0]);
    close(errp[0]);
    return r;
}

// An RGBA picture, top row first, as the tests reason about it.
struct Rgba {
    int width = 0, height = 0;
    Bytes px;  // width * height * 4
    bool operator==(const Rgba &o) const {
        return width == o.width && height == o.height && px == o.px;
    }
};

// A picture with every kind of value: extremes, ramps, varying alpha, and
// runs, so that run-length coders see both repeats and literals.
inline Rgba testPicture(int w = 7, int h = 5, int seed = 0) {
    // The cast makes the whole product a size_t, so large sizes do not overflow int.
    Rgba p{w, h, Bytes(size_t(w) * h * 4)};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t *q = &p.px[(size_t(y) * w + x) * 4];
            // With the default width of 7, w / 3 is 2, so columns 0 and 1 are flat. A width below
            // 3 has no flat stretch.
            bool run = x < w / 3;  // a flat stretch at the start of each row
            // Values wrap modulo 256 on purpose of the cast: with seed 0, x = 6 and y = 4 give red
            // 222 + 44 = 266, stored as 10, and alpha 240 + 68 = 308, stored as 52. Outside the
            // flat stretch, row 0 has alpha 0 with colour still in it.
            q[0] = uint8_t(run ? 200 + seed : x * 37 + y * 11 + seed);
            q[1] = uint8_t(run ? 10 : 255 - x * 23 - seed);
            q[2] = uint8_t(run ? 0 : (x * y * 29 + seed) ^ 0x5a);
            q[3] = uint8_t(run ? 255 : (y == 0 ? 0 : 40 * x + 17 * y));
        }
    return p;
}

// Alpha kinds as the tests reason about them, 8 bits a sample, rounded to
// the nearest value: `p` held premultiplied (what SGI, RLA and pix files
// store, and a format without alpha with alpha then 255), and that read back
// straight again (colour 0 where alpha is 0, else c * 255 / a clamped).
inline Rgba premultiplied(Rgba p, bool dropAlpha = false) {
    // Adding 127 before the division rounds to nearest: colour 200 at alpha 128 is 25727 / 255,
    // stored as 100. Colour has to be scaled before dropAlpha overwrites the alpha it depends on.
    // The picture came by value, so the caller's copy keeps its pixels.
    for (size_t i = 0; i < p.px.size(); i += 4) {
        for (size_t c = 0; c < 3; ++c) p.px[i + c] = uint8_t((p.px[i + c] * p.px[i + 3] + 127) / 255);
        if (dropAlpha) p.px[i + 3] = 255;
    }
    return p;
}
inline Rgba heldPremultiplied(const Rgba &straight) {
    Rgba p = premultiplied(straight);
    for (size_t i = 0; i < p.px.size(); i += 4) {
        const int a = p.px[i + 3];
        // Alpha 0 would divide by zero, and its colour is already 0 from the multiplication; alpha
        // 255 changed nothing. Between them precision is lost: colour 200 at alpha 3 is held as 2
        // and comes back as (510 + 1) / 3 = 170, not 200.
        if (a == 0 || a == 255) continue;
        for (size_t c = 0; c < 3; ++c) p.px[i + c] = uint8_t(std::min(255, (p.px[i + c] * 255 + a / 2) / a));
    }
    return p;
}

inline std::string str(const Bytes &b) { return std::string(b.begin(), b.end()); }
inline Bytes bytes(const std::string &s) { return Bytes(s.begin(), s.end()); }

// Without `alpha` the fourth byte of each pixel is left out and the colour is written as it
// stands, not blended or scaled.
inline Bytes pamFile(const Rgba &p, bool alpha = true) {
    std::ostringstream h;
    h << "P7\nWIDTH " << p.width << "\nHEIGHT " << p.height << "\nDEPTH " << (alpha ? 4 : 3)
      << "\nMAXVAL 255\nTUPLTYPE " << (alpha ? "RGB_ALPHA" : "RGB") << "\nENDHDR\n";
    Bytes out = bytes(h.str());
    for (size_t i = 0; i < p.px.size(); i += 4)
        out.insert(out.end(), p.px.begin() + long(i), p.px.begin() + long(i) + (alpha ? 4 : 3));
    return out;
}

// Parses the raw PAM the tools write (depth 3 gets alpha 255); 16-bit
// samples come back rounded to 8 bits, or whole into `deep` when given.
inline bool parsePam(const Bytes &file, Rgba &p, std::vector<uint16_t> *deep = nullptr) {
    std::string s = str(file);
    // The search takes the first match, so the same bytes occurring later among the samples do no
    // harm. Checking for the leading P7 line also guarantees that `end` is at least 3 for the
    // substr below.
    size_t end = s.find("ENDHDR\n");
    if (s.rfind("P7\n", 0) != 0 || end == std::string::npos) return false;
    std::map<std::string, int> v;
    std::istringstream head(s.substr(3, end - 3));
    std::string key;
    while (head >> key) {
        // This field's value is a word. Read as an int it would put the stream into a failed state
        // and the loop would stop before later fields.
        if (key == "TUPLTYPE") {
            head >> key;
            continue;
        }
        head >> v[key];
    }
    // A field that is absent reads as 0 from the map, and a missing DEPTH or MAXVAL is then
    // refused by the check below.
    int depth = v["DEPTH"];
    p.width = v["WIDTH"];
    p.height = v["HEIGHT"];
    size_t n = size_t(p.width) * p.height;
    // Samples start right after the 7 characters of the ENDHDR line.
    size_t at = end + 7;
    const size_t bytes = v["MAXVAL"] == 65535 ? 2 : 1;
    // The length must match exactly, with nothing cut off and nothing trailing: 7 x 5 pixels of
    // four 16-bit samples need 280 bytes. This is what keeps the indexing in the loop below within
    // the file.
    if ((v["MAXVAL"] != 255 && bytes == 1) || (depth != 3 && depth != 4) ||
        file.size() - at != n * depth * bytes)
        return false;
    // Filling with the maximum first gives a depth 3 file its opaque alpha, since the loop then
    // writes three samples a pixel.
    p.px.assign(n * 4, 255);
    if (deep) deep->assign(n * 4, 65535);
    for (size_t i = 0; i < n; ++i)
        for (int c = 0; c < depth; ++c) {
            size_t k = at + (i * depth + c) * bytes;
            // PAM stores 16-bit samples high byte first.
            unsigned sample = bytes == 2 ? unsigned(file[k]) << 8 | file[k + 1] : file[k];
            p.px[i * 4 + c] = uint8_t(bytes == 2 ? (sample * 255 + 32767) / 65535 : sample);
            // Multiplying by 257 maps 0..255 exactly onto 0..65535: 255 becomes 65535 and 128
            // becomes 32896.
            if (deep) (*deep)[i * 4 + c] = uint16_t(bytes == 2 ? sample : sample * 257);
        }
    return true;
}

// The picture `file` holds, as fbconvert reads it (with `options`) into PAM;
// 16-bit samples also whole into `deep` when given.
inline Rgba readBack(const fbtest::TempDir &dir, const std::string &file,
                     const std::vector<std::string> &options = {}, std::vector<uint16_t> *deep = nullptr) {
    // A second call with the same directory writes to the same name, so two read-backs there must
    // not run at once.
    std::string pam = dir.file("readback.pam");
    std::vector<std::string> args = options;
    args.insert(args.end(), {file, pam});
    ToolRun r = runTool("fbconvert", args);
    // EXPECT rather than ASSERT, which cannot be used in a function returning a value. A failure
    // is recorded and the caller still gets a picture, 0 x 0 if the header was refused.
    EXPECT_EQ(r.status, 0) << r.err;
    Rgba got;
    EXPECT_TRUE(parsePam(fbtest::readFile(pam), got, deep)) << file;
    return got;
}
// Lets a caller ask for the 16-bit samples without spelling out empty options.
inline Rgba readBack(const fbtest::TempDir &dir, const std::string &file, std::vector<uint16_t> *deep) {
    return readBack(dir, file, {}, deep);
}

// Works one bit at a time on the reflected polynomial; the mask is all ones when the low bit is
// set, else zero. Inverting on entry and on exit lets an earlier result be passed as `crc` to
// continue over more bytes. The text "123456789" gives 0xCBF43926.
inline uint32_t crc32(const uint8_t *p, size_t n, uint32_t crc = 0) {
    crc = ~crc;
    while (n--) {
        crc ^= *p++;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

inline void putBe32(Bytes &b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back(uint8_t(v >> s));
}

inline void pngChunk(Bytes &png, const char *type, const Bytes &data) {
    putBe32(png, uint32_t(data.size()));
    // The checksum covers the type and the data but not the length, so the start is marked after
    // the length has been written.
    size_t start = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), data.begin(), data.end());
    putBe32(png, crc32(png.data() + start, png.size() - start));
}

// A PNG made by hand: `raw` is the filtered scanline data (each row led by
// its filter byte), stored uncompressed in the zlib stream.
inline Bytes pngFile(int w, int h, int depth, int colourType, const Bytes &raw,
                     const Bytes &plte = {}, const Bytes &trns = {}, bool interlaced = false) {
    Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    Bytes ihdr;
    putBe32(ihdr, uint32_t(w));
    putBe32(ihdr, uint32_t(h));
    // After depth and colour type come the compression method, the filter method and the interlace
    // flag.
    ihdr.insert(ihdr.end(), {uint8_t(depth), uint8_t(colourType), 0, 0, uint8_t(interlaced)});
    pngChunk(png, "IHDR", ihdr);
    // PNG wants the palette before the transparency and both before the image data. An empty
    // argument leaves its chunk out.
    if (!plte.empty()) pngChunk(png, "PLTE", plte);
    if (!trns.empty()) pngChunk(png, "tRNS", trns);
    Bytes z = {0x78, 0x01};
    size_t pos = 0;
    // The body runs at least once, so empty data still gets the final block the stream needs.
    do {
        // A stored block's length has 16 bits. 70000 bytes become a block of 65535 with first byte
        // 0 and a last one of 4465 with first byte 1.
        size_t n = std::min<size_t>(raw.size() - pos, 65535);
        z.push_back(pos + n == raw.size() ? 1 : 0);
        // The length goes low byte first, followed by its complement, which decoders compare with
        // it.
        z.insert(z.end(), {uint8_t(n), uint8_t(n >> 8), uint8_t(~n), uint8_t(~n >> 8)});
        z.insert(z.end(), raw.begin() + long(pos), raw.begin() + long(pos + n));
        pos += n;
    } while (pos < raw.size());
    // Adler-32 of the uncompressed bytes, reduced at each step so that the sums cannot overflow.
    // It is stored big-endian, unlike the block lengths above.
    uint32_t a = 1, b = 0;
    for (uint8_t c : raw) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    putBe32(z, (b << 16) | a);
    pngChunk(png, "IDAT", z);
    pngChunk(png, "IEND", {});
    return png;
}

// An 8-bit RGBA PNG of `p`, interlaced (Adam7) or not.
inline Bytes pngOf(const Rgba &p, bool interlaced = false) {
    // First column, first row, column step and row step of the seven Adam7 passes, in the order
    // they are stored.
    static const int passes[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                     {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
    Bytes raw;
    for (int k = 0; k < (interlaced ? 7 : 1); ++k) {
        int x0 = interlaced ? passes[k][0] : 0, y0 = interlaced ? passes[k][1] : 0;
        int dx = interlaced ? passes[k][2] : 1, dy = interlaced ? passes[k][3] : 1;
        // Without this a narrow picture would get filter bytes for rows without pixels: at width 1
        // the second, fourth and sixth passes are skipped. A pass that starts below the last row
        // needs no check, as its row loop does not run.
        if (x0 >= p.width) continue;  // an empty pass has no rows at all
        for (int y = y0; y < p.height; y += dy) {
            // Filter type 0, so the samples follow unchanged.
            raw.push_back(0);
            for (int x = x0; x < p.width; x += dx)
                raw.insert(raw.end(), p.px.begin() + (long(y) * p.width + x) * 4,
                           p.px.begin() + (long(y) * p.width + x) * 4 + 4);
        }
    }
    return pngFile(p.width, p.height, 8, 6, raw, {}, {}, interlaced);
}

// A little-endian, uncompressed, one-strip TIFF made by hand: `data` is the
// stored rows (16-bit samples little-endian); `colormap` makes it a palette
// image.  Two or four samples carry unassociated alpha.
inline Bytes tiffFile(int w, int h, int spp, int bits, int photometric, const Bytes &data,
                      const std::vector<uint16_t> &colormap = {}) {
    struct Entry {
        uint16_t tag, type;
        uint32_t count;
        std::vector<uint32_t> values;
    };
    // TIFF wants entries in ascending tag order, which the two conditional ones below keep. Tag
    // 273, the strip's offset, holds 0 until the layout is known.
    std::vector<Entry> e = {{256, 4, 1, {uint32_t(w)}}, {257, 4, 1, {uint32_t(h)}},
                            {258, 3, uint32_t(spp), std::vector<uint32_t>(size_t(spp), uint32_t(bits))},
                            {259, 3, 1, {1}}, {262, 3, 1, {uint32_t(photometric)}},
                            {273, 4, 1, {0}}, {277, 3, 1, {uint32_t(spp)}}, {278, 4, 1, {uint32_t(h)}},
                            {279, 4, 1, {uint32_t(data.size())}}};
    if (!colormap.empty())
        e.push_back({320, 3, uint32_t(colormap.size()), std::vector<uint32_t>(colormap.begin(), colormap.end())});
    if (spp == 2 || spp == 4) e.push_back({338, 3, 1, {2}});
    auto le = [](Bytes &b, uint32_t v, int n) {
        for (int k = 0; k < n; ++k) b.push_back(uint8_t(v >> (8 * k)));
    };
    // The directory follows the 8-byte header: a 2-byte count, 12 bytes an entry and a 4-byte
    // link. RGBA has 10 entries, so 126 bytes, and the extra values start at 134; its four bit
    // depths take 8 bytes there and put the pixels at 142.
    const uint32_t ifd = 8, ifdSize = uint32_t(2 + 12 * e.size() + 4);
    Bytes extra;  // values that do not fit in an entry
    uint32_t extraAt = ifd + ifdSize;
    // Zero means the values sit in the entry itself; a real offset cannot be 0, since it lies past
    // the header.
    std::vector<uint32_t> offsets(e.size(), 0);
    for (size_t i = 0; i < e.size(); ++i) {
        int size = e[i].type == 3 ? 2 : 4;
        if (e[i].count * size > 4) {
            offsets[i] = extraAt + uint32_t(extra.size());
            for (uint32_t v : e[i].values) le(extra, v, size);
        }
    }
    const uint32_t dataAt = extraAt + uint32_t(extra.size());
    Bytes out = {'I', 'I', 42, 0};
    le(out, ifd, 4);
    le(out, uint32_t(e.size()), 2);
    for (size_t i = 0; i < e.size(); ++i) {
        le(out, e[i].tag, 2);
        le(out, e[i].type, 2);
        le(out, e[i].count, 4);
        int size = e[i].type == 3 ? 2 : 4;
        if (offsets[i]) {
            le(out, offsets[i], 4);
        } else {
            if (e[i].tag == 273) e[i].values[0] = dataAt;
            for (uint32_t v : e[i].values) le(out, v, size);
            // A value field is 4 bytes wide, so a single 16-bit value is followed by two zero
            // bytes.
            le(out, 0, 4 - size * int(e[i].count));
        }
    }
    le(out, 0, 4);
    out.insert(out.end(), extra.begin(), extra.end());
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// A PAM of 16-bit samples (maxval 65535), `samples` RGBA, top row first.
inline Bytes pam16File(int w, int h, const std::vector<uint16_t> &samples) {
    std::ostringstream head;
    head << "P7\nWIDTH " << w << "\nHEIGHT " << h << "\nDEPTH 4\nMAXVAL 65535\nTUPLTYPE RGB_ALPHA\nENDHDR\n";
    Bytes out = bytes(head.str());
    // High byte first, as parsePam reads them; the number of samples is not compared with the
    // sizes in the header.
    for (uint16_t v : samples) out.insert(out.end(), {uint8_t(v >> 8), uint8_t(v)});
    return out;
}

// Just enough JSON to check what fbinfo prints: a strict parser.
struct Json {
    // The accessors pick alternatives by position, so changing this order means changing them too.
    // A fresh Json holds null.
    std::variant<std::nullptr_t, bool, double, std::string, std::vector<Json>,
                 std::map<std::string, Json>>
        v;
    // Throws when this is not an object or lacks the key, which stops the test there; `has` asks
    // without throwing.
    const Json &operator[](const std::string &k) const { return std::get<5>(v).at(k); }
    bool has(const std::string &k) const {
        return v.index() == 5 && std::get<5>(v).count(k) != 0;
    }
    const std::string &s() const { return std::get<3>(v); }
    double n() const { return std::get<2>(v); }
    const std::vector<Json> &a() const { return std::get<4>(v); }
};

// A recursive descent parser over one position, i_, which the helpers move past what they accept.
// Once a step inside a value fails the whole parse fails, so nothing goes back to try another
// reading. An object serves for one parse, as the position is not reset.
class JsonParser {
public:
    explicit JsonParser(const std::string &t) : t_(t) {}
    // The whole text must be one value.
    bool parse(Json &out) {
        if (!value(out)) return false;
        space();
        return i_ == t_.size();
    }

private:
    // strchr also finds the terminating zero of its list, hence the extra test: a zero byte in the
    // text is not white space.
    void space() {
        while (i_ < t_.size() && strchr(" \t\r\n", t_[i_]) && t_[i_]) ++i_;
    }
    // Moves past `w` when it is next and otherwise leaves the position alone, so callers can try
    // one literal after another.
    bool lit(const char *w) {
        size_t n = strlen(w);
        if (t_.compare(i_, n, w) != 0) return false;
        i_ += n;
        return true;
    }
    // The digits are checked here because stoul by itself would also take blanks, a sign or 0x.
    bool hex4(unsigned &u) {
        if (i_ + 4 > t_.size()) return false;
        for (int k = 0; k < 4; ++k)
            if (!isxdigit(static_cast<unsigned char>(t_[i_ + k]))) return false;
        u = unsigned(std::stoul(t_.substr(i_, 4), nullptr, 16));
        i_ += 4;
        return true;
    }
    // Three bytes cover what four hex digits can name: 0xe9 becomes c3 a9 and 0x20ac becomes e2 82
    // ac.
    static void utf8(std::string &o, unsigned u) {
        if (u < 0x80) {
            o += char(u);
        } else if (u < 0x800) {
            o += char(0xc0 | (u >> 6));
            o += char(0x80 | (u & 0x3f));
        } else {
            o += char(0xe0 | (u >> 12));
            o += char(0x80 | ((u >> 6) & 0x3f));
            o += char(0x80 | (u & 0x3f));
        }
    }
    bool string(std::string &o) {
        if (!lit("\"")) return false;
        while (i_ < t_.size()) {
            unsigned char c = static_cast<unsigned char>(t_[i_++]);
            if (c == '"') return true;
            if (c < 0x20) return false;  // raw control characters are not JSON
            if (c != '\\') {
                o += char(c);
                continue;
            }
            if (i_ >= t_.size()) return false;
            char e = t_[i_++];
            // The two strings run in parallel: n is at index 5 of the first, and index 5 of the
            // second is a newline.
            const char *from = "\"\\/bfnrt", *to = "\"\\/\b\f\n\r\t";
            if (const char *p = strchr(from, e); p && e) {
                o += to[p - from];
            } else if (e == 'u') {
                unsigned u;
                // Surrogate halves are refused, paired or not, because each escape is turned into
                // UTF-8 by itself.
                if (!hex4(u) || (u >= 0xd800 && u <= 0xdfff)) return false;
                utf8(o, u);
            } else {
                return false;
            }
        }
        return false;
    }
    bool value(Json &out) {
        space();
        if (i_ >= t_.size()) return false;
        char c = t_[i_];
        if (c == '{') {
            ++i_;
            std::map<std::string, Json> m;
            space();
            // The comma operator stores the map and then returns true. The empty object is handled
            // here because the loop insists on a key, which also makes a comma before the closing
            // brace an error.
            if (lit("}")) return out.v = m, true;
            do {
                space();
                std::string k;
                Json v;
                if (!string(k)) return false;
                space();
                if (!lit(":") || !value(v)) return false;
                // When a key is repeated, the later value replaces the earlier one.
                m[k] = v;
                space();
            } while (lit(","));
            out.v = m;
            return lit("}");
        }
        if (c == '[') {
            ++i_;
            std::vector<Json> a;
            space();
            if (lit("]")) return out.v = a, true;
            do {
                Json v;
                if (!value(v)) return false;
                a.push_back(v);
                space();
            } while (lit(","));
            out.v = a;
            return lit("]");
        }
        if (c == '"') {
            std::string s;
            if (!string(s)) return false;
            out.v = s;
            return true;
        }
        if (lit("true")) return out.v = true, true;
        if (lit("false")) return out.v = false, true;
        if (lit("null")) return out.v = nullptr, true;
        size_t used = 0;
        if (!(c == '-' || isdigit(static_cast<unsigned char>(c)))) return false;
        out.v = std::stod(t_.substr(i_), &used);
        // stod reports how many characters it took: from "12,3" it takes 2 and leaves the comma to
        // the array loop.
        i_ += used;
        return true;
    }
    // A reference, so the text must outlive the parser.
    const std::string &t_;
    size_t i_ = 0;
};

// One line of --list-formats.
struct Format {
    std::string name, stores, ext;
};

// The exit status is not looked at: a run that prints nothing gives an empty list.
inline std::vector<Format> listFormats() {
    std::vector<Format> out;
    std::istringstream in(runTool("fbconvert", {"--list-formats"}).out);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        Format fmt;
        // Splitting on blanks keeps the first extension; further ones on the line are dropped.
        f >> fmt.name >> fmt.stores >> fmt.ext;
        out.push_back(fmt);
    }
    return out;
}

inline bool haveOiiotool() { return fbtest::runProgram({"oiiotool", "--version"}, "/dev/null", "/dev/null") == 0; }

}  // namespace tooltest

// The peer the tests compare with where it is installed.
#define NEED_OIIOTOOL()                                          \
    if (!tooltest::haveOiiotool()) GTEST_SKIP() << "oiiotool is not installed"

#endif
