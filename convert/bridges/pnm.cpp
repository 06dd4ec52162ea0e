// netpbm bridge: reads PGM and PPM (plain P2/P3 and raw P5/P6) and PAM (P7)
// with 1 to 4 channels and any maxval up to 65535 (above 255 kept as 16-bit
// samples); writes raw PAM (RGB or RGB_ALPHA), PPM and PGM, with maxval
// 65535 when the picture has 16 bits and 255 otherwise.  Bitmaps (P1/P4)
// are refused.  Every kind is read in rows too, a block of the file at a
// time, and written as rows come.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <sys/uio.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "exr.h"
#include "convert.h"
#include "rows.h"

namespace fbconv {

Kind sniffBridge(const uint8_t *b, size_t n) {
    static const uint8_t png[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (n >= 8 && memcmp(b, png, 8) == 0) return Kind::Png;
    if (Kind k = sniffExrJpeg(b, n); k != Kind::Library) return k;
    if (n >= 3 && b[0] == 'P' && strchr("23567", b[1]) && b[1] != '\0' &&
        strchr(" \t\r\n#", b[2]) && b[2] != '\0')
        return Kind::Pam;
    return Kind::Library;
}

namespace {

// A bounded cursor over the file; every getter fails instead of running off.
struct Cursor {
    const uint8_t *p;
    const uint8_t *end;

    bool atSpace() const { return p < end && strchr(" \t\r\n\v\f", *p) && *p; }
    void skipSpaceAndComments() {
        while (p < end) {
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
        if (p >= end || *p < '0' || *p > '9') return false;
        int64_t v = 0;
        while (p < end && *p >= '0' && *p <= '9') {
            v = v * 10 + (*p++ - '0');
            if (v > limit) return false;
        }
        out = v;
        return true;
    }
    std::string word() {
        while (p < end && (*p == ' ' || *p == '\t')) ++p;
        const uint8_t *s = p;
        while (p < end && !atSpace()) ++p;
        return std::string(s, p);
    }
    // `n` raw bytes; null when the file holds fewer.
    const uint8_t *raw(size_t n) {
        if (size_t(end - p) < n) return nullptr;
        const uint8_t *at = p;
        p += n;
        return at;
    }
    std::string line() {
        const uint8_t *s = p;
        while (p < end && *p != '\n') ++p;
        std::string out(s, p);
        if (p < end) ++p;
        return out;
    }
};

struct PnmHeader {
    char magic = 0;
    int64_t width = 0, height = 0, depth = 0, maxval = 0;
};

bool parsePam(Cursor &c, PnmHeader &h, std::string &error) {
    bool w = false, ht = false, d = false, m = false;
    c.line();  // the rest of the "P7" line
    for (;;) {
        if (c.p >= c.end) {
            error = "PAM header has no ENDHDR";
            return false;
        }
        while (c.p < c.end && (*c.p == ' ' || *c.p == '\t')) ++c.p;
        if (c.p < c.end && (*c.p == '#' || *c.p == '\n' || *c.p == '\r')) {
            c.line();
            continue;
        }
        std::string key = c.word();
        bool ok = true;
        if (key == "ENDHDR") {
            c.line();
            break;
        } else if (key == "WIDTH") {
            ok = w = c.number(kMaxSide, h.width);
        } else if (key == "HEIGHT") {
            ok = ht = c.number(kMaxSide, h.height);
        } else if (key == "DEPTH") {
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
        c.line();
    }
    if (!w || !ht || !d || !m) {
        error = "PAM header lacks WIDTH, HEIGHT, DEPTH or MAXVAL";
        return false;
    }
    return true;
}

// A picture `held` whole stays within the tools' pixels; one read in rows
// within their sides.
bool parseHeader(Cursor &c, PnmHeader &h, std::string &error, bool held = true) {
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
        ++c.p;
    }
    if (h.width < 1 || h.height < 1 || (held && h.width * h.height > kMaxPixels)) {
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

// Raw samples at full scale are the values themselves: no table, no
// checks, and every row stands alone, so bands of rows convert on several
// threads.  A deep picture gets its 16-bit samples only.
bool fullScale(const PnmHeader &h) {
    const bool plain = h.magic == '2' || h.magic == '3';
    return !plain && h.depth >= 3 && (h.maxval == 255 || h.maxval == 65535);
}

size_t rawRowBytes(const PnmHeader &h) {
    return size_t(h.width) * size_t(h.depth) * (h.maxval > 255 ? 2 : 1);
}

void sizeFullScale(const PnmHeader &h, Picture &pic) {
    const size_t n = size_t(h.width) * size_t(h.height) * 4;
    if (h.maxval == 65535)
        pic.deep.resize(n);
    else
        pic.pixels.resize(n);
}

// One raw row at full scale, `in`, into 16-bit samples `deep` (maxval
// 65535) or bytes `out`, four a pixel.
void convertRow(const PnmHeader &h, const uint8_t *in, uint8_t *out, uint16_t *deep) {
    const size_t w = size_t(h.width);
    const bool alpha = h.depth == 4;
    if (h.maxval == 65535) {
        for (size_t x = 0; x < w; ++x, deep += 4, in += alpha ? 8 : 6) {
            deep[0] = uint16_t(in[0] << 8 | in[1]);
            deep[1] = uint16_t(in[2] << 8 | in[3]);
            deep[2] = uint16_t(in[4] << 8 | in[5]);
            deep[3] = alpha ? uint16_t(in[6] << 8 | in[7]) : uint16_t(65535);
        }
    } else if (alpha) {
        memcpy(out, in, w * 4);
    } else {
        for (size_t x = 0; x < w; ++x, out += 4, in += 3) {
            out[0] = in[0];
            out[1] = in[1];
            out[2] = in[2];
            out[3] = 255;
        }
    }
}

// File rows [first, first + count), top row first, from `in`.
void convertFullScale(const PnmHeader &h, const uint8_t *in, size_t first, size_t count, Picture &pic) {
    const size_t w = size_t(h.width), rows = size_t(h.height), rowBytes = rawRowBytes(h);
    for (size_t r = first; r < first + count; ++r, in += rowBytes) {
        const size_t at = (rows - 1 - r) * w * 4;  // bottom row first in the picture
        if (h.maxval == 65535)
            convertRow(h, in, nullptr, pic.deep.data() + at);
        else
            convertRow(h, in, pic.pixels.data() + at, nullptr);
    }
}

// Values for every possible sample, rounded: 16 bits above maxval 255.
std::vector<uint16_t> sampleScale(const PnmHeader &h) {
    const size_t top = h.maxval > 255 ? 65535 : 255;
    std::vector<uint16_t> scale(size_t(h.maxval) + 1);
    for (size_t v = 0; v < scale.size(); ++v)
        scale[v] = uint16_t((v * top + size_t(h.maxval) / 2) / size_t(h.maxval));
    return scale;
}

// One row of samples from `in` (a Cursor over the file, or a StreamCursor
// reading it), scaled, four a pixel into `out`.
template <typename In>
bool sampleRow(In &in, const PnmHeader &h, const uint16_t *scale, uint16_t *out, std::string &error) {
    const size_t w = size_t(h.width), depth = size_t(h.depth);
    const bool plain = h.magic == '2' || h.magic == '3';
    const size_t bytesPerSample = h.maxval > 255 ? 2 : 1;
    const uint16_t top = h.maxval > 255 ? 65535 : 255;
    const uint8_t *raw = nullptr;
    if (!plain && !(raw = in.raw(w * depth * bytesPerSample))) {
        error = "netpbm file ends early";
        return false;
    }
    for (size_t x = 0; x < w; ++x, out += 4) {
        uint16_t s[4] = {};
        for (size_t k = 0; k < depth; ++k) {
            int64_t v;
            if (plain) {
                if (!in.number(65535, v)) {
                    error = "netpbm file ends early or holds a bad sample";
                    return false;
                }
            } else if (bytesPerSample == 2) {
                v = (int64_t(raw[0]) << 8) | raw[1];
                raw += 2;
            } else {
                v = *raw++;
            }
            if (v > h.maxval) {
                error = "netpbm sample " + std::to_string(v) + " exceeds maxval " + std::to_string(h.maxval);
                return false;
            }
            s[k] = scale[size_t(v)];
        }
        if (depth <= 2) {
            out[0] = out[1] = out[2] = s[0];
            out[3] = depth == 2 ? s[1] : top;
        } else {
            out[0] = s[0];
            out[1] = s[1];
            out[2] = s[2];
            out[3] = depth == 4 ? s[3] : top;
        }
    }
    return true;
}

bool decodeSamples(Cursor &c, const PnmHeader &h, Picture &pic, std::string &error) {
    const size_t w = size_t(h.width), rows = size_t(h.height), depth = size_t(h.depth);
    const bool plain = h.magic == '2' || h.magic == '3';
    const size_t bytesPerSample = h.maxval > 255 ? 2 : 1;
    if (!plain) {
        uint64_t need = uint64_t(w) * rows * depth * bytesPerSample;
        if (need > uint64_t(c.end - c.p)) {
            error = "netpbm file ends early";
            return false;
        }
    }
    if (fullScale(h)) {
        sizeFullScale(h, pic);
        const size_t rowBytes = rawRowBytes(h);
        const uint8_t *data = c.p;
        forBands(rows, rowBytes, [&](size_t first, size_t end) {
            convertFullScale(h, data + first * rowBytes, first, end - first, pic);
        });
        return true;
    }
    const bool deep = h.maxval > 255;
    const std::vector<uint16_t> scale = sampleScale(h);
    Samples16 samples;
    samples.resize(w * rows * 4);
    for (size_t r = 0; r < rows; ++r)  // top row first in the file
        if (!sampleRow(c, h, scale.data(), samples.data() + (rows - 1 - r) * w * 4, error)) return false;
    if (deep) {
        pic.deep.swap(samples);
        return true;
    }
    pic.pixels.resize(samples.size());
    for (size_t i = 0; i < samples.size(); ++i) pic.pixels[i] = uint8_t(samples[i]);
    return true;
}

void describe(const PnmHeader &h, Header &info) {
    info.format = h.magic == '7' ? "pam" : (h.depth == 3 ? "ppm" : "pgm");
    info.width = int(h.width);
    info.height = int(h.height);
    info.channels = int(h.depth);
    info.bits = h.maxval > 255 ? 16 : 8;
}

void finish(const PnmHeader &h, const Header &info, Picture &pic) {
    pic.width = info.width;
    pic.height = info.height;
    pic.channels = (h.depth == 2 || h.depth == 4) ? 4 : 3;
    pic.alpha = pic.channels == 4 ? Alpha::Straight : Alpha::None;
    pic.bits = info.bits;
    pic.type = 0;
    pic.format = info.format;
}

// Reads `size` bytes at `at` of `fd`; false when the file ends first.
bool preadAll(int fd, uint8_t *p, size_t size, off_t at, int &err) {
    while (size > 0) {
        ssize_t n = pread(fd, p, size, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            err = n < 0 ? errno : 0;
            return false;
        }
        p += n;
        size -= size_t(n);
        at += n;
    }
    return true;
}

// The samples of a full-scale raw file, read in bands on several threads,
// each a block of rows at a time into its own buffer.
bool readFullScale(int fd, off_t data, const PnmHeader &h, Picture &pic, std::string &error) {
    const size_t rowBytes = rawRowBytes(h), rows = size_t(h.height);
    sizeFullScale(h, pic);
    const size_t blockRows = std::max<size_t>(1, (size_t(1) << 20) / rowBytes);
    std::atomic<int> failed{-1};  // an errno, 0 for the file ending early
    forBands(rows, rowBytes, [&](size_t first, size_t end) {
        std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[blockRows * rowBytes]);
        if (!block) {
            failed = ENOMEM;
            return;
        }
        for (size_t r = first; r < end && failed < 0; r += blockRows) {
            const size_t n = std::min(blockRows, end - r);
            int e = 0;
            if (!preadAll(fd, block.get(), n * rowBytes, data + off_t(r * rowBytes), e)) {
                failed = e;
                return;
            }
            convertFullScale(h, block.get(), r, n, pic);
        }
    });
    if (failed < 0) return true;
    error = failed == 0 ? "netpbm file ends early" : std::string("read failed: ") + strerror(failed);
    return false;
}

// The file after its header, read a block at a time as a Cursor reads
// memory: raw rows whole from the block, plain samples a byte at a time.
class StreamCursor {
public:
    StreamCursor(int fd, off_t at, size_t block) : fd_(fd), at_(at), buf_(block) {}
    const uint8_t *raw(size_t n) {
        if (!ensure(n)) return nullptr;
        const uint8_t *at = buf_.data() + pos_;
        pos_ += n;
        return at;
    }
    bool number(int64_t limit, int64_t &out) {
        int ch;
        for (;;) {  // spaces and comments, as Cursor skips them
            ch = peek();
            if (ch == '#') {
                while ((ch = peek()) >= 0 && ch != '\n') ++pos_;
            } else if (ch >= 0 && strchr(" \t\r\n\v\f", ch) && ch) {
                ++pos_;
            } else {
                break;
            }
        }
        if (ch < '0' || ch > '9') return false;
        int64_t v = 0;
        while ((ch = peek()) >= '0' && ch <= '9') {
            v = v * 10 + (ch - '0');
            ++pos_;
            if (v > limit) return false;
        }
        out = v;
        return true;
    }
    int err = 0;  // an errno when a read failed

private:
    int peek() { return pos_ < len_ || ensure(1) ? buf_[pos_] : -1; }
    bool ensure(size_t n) {
        if (len_ - pos_ >= n) return true;
        if (n > buf_.size()) buf_.resize(n);
        memmove(buf_.data(), buf_.data() + pos_, len_ - pos_);
        len_ -= pos_;
        pos_ = 0;
        while (len_ < n) {
            const ssize_t r = pread(fd_, buf_.data() + len_, buf_.size() - len_, at_);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                err = r < 0 ? errno : 0;
                return false;
            }
            len_ += size_t(r);
            at_ += r;
        }
        return true;
    }
    int fd_;
    off_t at_;
    Bytes buf_;
    size_t pos_ = 0, len_ = 0;
};

// A file's rows, read a block at a time: raw samples at full scale as they
// lie, others through the scale of their maxval, plain ones parsed.
class NetpbmRows : public RowSource {
public:
    NetpbmRows(int fd, off_t data, const PnmHeader &h)
        : fd_{fd}, h_(h), in_(fd, data, std::max<size_t>(size_t(1) << 20, rawRowBytes(h))),
          scale_(fullScale(h) ? std::vector<uint16_t>() : sampleScale(h)),
          row16_(fullScale(h) ? 0 : size_t(h.width) * 4) {}

    bool next(uint8_t *bytes, uint16_t *deep) override {
        more = false;
        if (done_ >= size_t(h_.height)) {
            error = "no more rows";
            return false;
        }
        if (fullScale(h_)) {
            const uint8_t *row = in_.raw(rawRowBytes(h_));
            if (!row) return failed("netpbm file ends early");
            convertRow(h_, row, bytes, deep);
        } else {
            uint16_t *out = h_.maxval > 255 ? deep : row16_.data();
            if (!sampleRow(in_, h_, scale_.data(), out, error)) return failed(error);
            if (h_.maxval <= 255)
                for (size_t i = 0; i < row16_.size(); ++i) bytes[i] = uint8_t(out[i]);
        }
        ++done_;
        return true;
    }

private:
    bool failed(const std::string &why) {
        error = in_.err ? std::string("read failed: ") + strerror(in_.err) : why;
        return false;
    }
    struct Fd {
        int fd;
        ~Fd() { close(fd); }
    } fd_;  // first, so that it is closed whatever fails after it
    PnmHeader h_;
    StreamCursor in_;
    std::vector<uint16_t> scale_;
    Samples16 row16_;
    size_t done_ = 0;
};

}  // namespace

bool netpbmRows(int fd, Header &info, Picture &pic, std::string &error, bool held) {
    // A header longer than this (a wall of comments) takes the whole-file path.
    uint8_t head[16384];
    struct stat sb;
    if (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) return false;
    const ssize_t got = pread(fd, head, sizeof head, 0);
    if (got < 0) {
        error = std::string("read failed: ") + strerror(errno);
        return false;
    }
    Cursor c{head, head + got};
    PnmHeader h;
    if (got < 3 || sniffBridge(head, size_t(got)) != Kind::Pam) {
        error = "not a PGM, PPM or PAM file";
        return false;
    }
    // A header is whole when a byte follows it, or the file ends with it.
    const bool all = got == sb.st_size;
    if (!parseHeader(c, h, error, held) || (c.p == c.end && !all)) {
        if (!all) error.clear();  // perhaps only longer than `head`
        return false;
    }
    describe(h, info);
    const off_t data = c.p - head;
    const bool plain = h.magic == '2' || h.magic == '3';
    if (!plain && uint64_t(sb.st_size - data) / rawRowBytes(h) < uint64_t(h.height)) {
        error = "netpbm file ends early";
        return false;
    }
    const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) {
        error = std::string("cannot read: ") + strerror(errno);
        return false;
    }
    pic.rows = std::make_shared<NetpbmRows>(own, data, h);
    pic.deepRows = h.maxval > 255;
    finish(h, info, pic);
    close(fd);
    return true;
}

bool readNetpbmFile(int fd, Header &info, Picture *pic, std::string &error, bool rows) {
    if (rows && pic) {
        // Rows from a duplicate, the caller keeping its own descriptor;
        // the caller may gather them into a whole picture.
        const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
        if (own < 0) {
            error = std::string("cannot read: ") + strerror(errno);
            return false;
        }
        if (netpbmRows(own, info, *pic, error, true)) return true;
        close(own);
        if (!error.empty()) return false;
    }
    // A header longer than this (a wall of comments) takes the whole-file path.
    uint8_t head[16384];
    struct stat sb;
    const ssize_t got = fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode) ? pread(fd, head, sizeof head, 0) : -1;
    Cursor c{head, head + std::max<ssize_t>(got, 0)};
    PnmHeader h;
    std::string why;
    if (got >= 3 && sniffBridge(head, size_t(got)) == Kind::Pam && parseHeader(c, h, why) && fullScale(h) &&
        c.p < c.end) {
        describe(h, info);
        if (!pic) return true;
        const off_t data = c.p - head;
        if (uint64_t(sb.st_size - data) / rawRowBytes(h) < uint64_t(h.height)) {
            error = "netpbm file ends early";
            return false;
        }
        if (!readFullScale(fd, data, h, *pic, error)) return false;
        finish(h, info, *pic);
        return true;
    }
    Bytes file;
    if (!readWholeFile(fd, file, error)) return false;
    return readNetpbm(file.data(), file.size(), info, pic, error);
}

bool readNetpbm(const uint8_t *file, size_t size, Header &info, Picture *pic, std::string &error) {
    Cursor c{file, file + size};
    if (size < 3 || sniffBridge(file, size) != Kind::Pam) {
        error = "not a PGM, PPM or PAM file";
        return false;
    }
    PnmHeader h;
    if (!parseHeader(c, h, error)) return false;
    describe(h, info);
    if (!pic) return true;
    if (!decodeSamples(c, h, *pic, error)) return false;
    finish(h, info, *pic);
    return true;
}

namespace {

// writev until every row is out.
bool writeAllV(int fd, std::vector<iovec> &rows, std::string &error) {
    size_t i = 0;
    while (i < rows.size()) {
        const int n = int(std::min<size_t>(rows.size() - i, IOV_MAX));
        ssize_t w = writev(fd, &rows[i], n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            error = std::string("write failed: ") + strerror(w < 0 ? errno : ENOSPC);
            return false;
        }
        for (size_t left = size_t(w); left > 0;) {
            if (left >= rows[i].iov_len) {
                left -= rows[i++].iov_len;
            } else {
                rows[i].iov_base = static_cast<uint8_t *>(rows[i].iov_base) + left;
                rows[i].iov_len -= left;
                left = 0;
            }
        }
    }
    return true;
}

}  // namespace

namespace {

// What a writer of `kind` writes of a picture shaped as `pic`.
struct NetpbmLayout {
    size_t width, height, depth;
    bool alpha, deep;
    size_t rowBytes() const { return width * depth * (deep ? 2 : 1); }
};

NetpbmLayout layoutFor(Kind kind, const Picture &pic) {
    NetpbmLayout l;
    l.width = size_t(pic.width);
    l.height = size_t(pic.height);
    l.alpha = kind == Kind::Pam && pic.channels == 4;
    l.deep = shapeDeep(pic);
    l.depth = kind == Kind::Pgm ? 1 : (l.alpha ? 4 : 3);
    return l;
}

std::string netpbmHead(Kind kind, const NetpbmLayout &l) {
    const char *maxval = l.deep ? "65535" : "255";
    if (kind == Kind::Pam)
        return "P7\nWIDTH " + std::to_string(l.width) + "\nHEIGHT " + std::to_string(l.height) + "\nDEPTH " +
               std::to_string(l.depth) + "\nMAXVAL " + maxval + "\nTUPLTYPE " + (l.alpha ? "RGB_ALPHA" : "RGB") +
               "\nENDHDR\n";
    return std::string(kind == Kind::Pgm ? "P5\n" : "P6\n") + std::to_string(l.width) + " " +
           std::to_string(l.height) + "\n" + maxval + "\n";
}

// One row of samples, four a pixel, into the file's layout at `out`.
void packRow(const NetpbmLayout &l, const uint8_t *in8, const uint16_t *in16, uint8_t *out) {
    const size_t w = l.width, depth = l.depth;
    if (l.deep) {
        for (size_t x = 0; x < w; ++x, in16 += 4) {
            if (depth == 1) {
                // Rec. 601 luma; grey input comes back unchanged.
                const uint32_t y =
                    (299 * uint32_t(in16[0]) + 587 * uint32_t(in16[1]) + 114 * uint32_t(in16[2]) + 500) / 1000;
                *out++ = uint8_t(y >> 8);
                *out++ = uint8_t(y);
                continue;
            }
            for (size_t b = 0; b < depth; ++b) {
                *out++ = uint8_t(in16[b] >> 8);
                *out++ = uint8_t(in16[b]);
            }
        }
        return;
    }
    for (size_t x = 0; x < w; ++x, in8 += 4) {
        if (depth == 1) {
            *out++ = uint8_t((299 * uint32_t(in8[0]) + 587 * uint32_t(in8[1]) + 114 * uint32_t(in8[2]) + 500) / 1000);
        } else {
            memcpy(out, in8, depth);
            out += depth;
        }
    }
}

// Rows packed into blocks of about a megabyte, each written when full.
class NetpbmSink : public RowSink {
public:
    NetpbmSink(int fd, Kind kind, const Picture &shape)
        : fd_(fd), kind_(kind), l_(layoutFor(kind, shape)),
          blockRows_(std::max<size_t>(1, std::min(l_.height, (size_t(1) << 20) / l_.rowBytes()))),
          block_(blockRows_ * l_.rowBytes()) {}
    bool start(std::string &error) {
        const std::string head = netpbmHead(kind_, l_);
        return writeAll(fd_, reinterpret_cast<const uint8_t *>(head.data()), head.size(), error);
    }
    bool put(const uint8_t *bytes, const uint16_t *deep, int count, std::string &error) override {
        for (int r = 0; r < count; ++r) {
            const size_t at = size_t(r) * l_.width * 4;
            packRow(l_, l_.deep ? nullptr : bytes + at, l_.deep ? deep + at : nullptr,
                    block_.data() + have_ * l_.rowBytes());
            if (++have_ == blockRows_ && !flush(error)) return false;
        }
        return true;
    }
    bool finish(std::string &error) override { return flush(error); }

private:
    bool flush(std::string &error) {
        const size_t n = have_;
        have_ = 0;
        return writeAll(fd_, block_.data(), n * l_.rowBytes(), error);
    }
    int fd_;
    Kind kind_;
    NetpbmLayout l_;
    size_t blockRows_;
    Bytes block_;
    size_t have_ = 0;
};

}  // namespace

std::unique_ptr<RowSink> netpbmSink(int fd, Kind kind, const Picture &shape, std::string &error) {
    auto sink = std::make_unique<NetpbmSink>(fd, kind, shape);
    if (!sink->start(error)) return nullptr;
    return sink;
}

bool writeNetpbm(int fd, Kind kind, const Picture &pic, std::string &error) {
    const NetpbmLayout l = layoutFor(kind, pic);
    const size_t w = l.width, h = l.height, depth = l.depth;
    const bool deep = l.deep;
    if (pic.rows) {  // one row at a time as it comes, through the sink
        std::unique_ptr<RowSink> sink = netpbmSink(fd, kind, pic, error);
        if (!sink) return false;
        Bytes row8(deep ? 0 : w * 4);
        Samples16 row16(deep ? w * 4 : 0);
        for (size_t r = 0; r < h; ++r) {
            if (!pic.rows->next(row8.data(), row16.data())) {
                error = pic.rows->error;
                return false;
            }
            if (!sink->put(row8.data(), row16.data(), 1, error)) return false;
        }
        return sink->finish(error);
    }
    const std::string head = netpbmHead(kind, l);
    if (!writeAll(fd, reinterpret_cast<const uint8_t *>(head.data()), head.size(), error)) return false;
    const size_t rowBytes = l.rowBytes();
    if (!deep && depth == 4) {  // rows as they lie in the picture, bottom row last
        std::vector<iovec> rows(h);
        for (size_t r = 0; r < h; ++r)
            rows[r] = {const_cast<uint8_t *>(pic.pixels.data()) + (h - 1 - r) * rowBytes, rowBytes};
        return writeAllV(fd, rows, error);
    }
    // Blocks of rows converted on several threads, each while the block
    // before it is written.
    const size_t blockRows = std::min(h, std::max<size_t>(1, (size_t(4) << 20) / rowBytes));
    Bytes blocks[2];
    blocks[0].resize(blockRows * rowBytes);
    if (blockRows < h) blocks[1].resize(blockRows * rowBytes);
    auto fill = [&](size_t r, uint8_t *into) {
        forBands(std::min(blockRows, h - r), rowBytes, [&](size_t first, size_t end) {
            for (size_t i = first; i < end; ++i) {
                const size_t at = (h - 1 - r - i) * w * 4;  // the picture's rows go bottom first
                packRow(l, deep ? nullptr : pic.pixels.data() + at, deep ? pic.deep.data() + at : nullptr,
                        into + i * rowBytes);
            }
        });
    };
    fill(0, blocks[0].data());
    for (size_t r = 0, k = 0; r < h; r += blockRows, k ^= 1) {
        const uint8_t *out = blocks[k].data();
        const size_t bytes = std::min(blockRows, h - r) * rowBytes;
        bool wrote = true;
        if (r + blockRows < h) {
            std::thread writer;
            try {
                writer = std::thread([&] { wrote = writeAll(fd, out, bytes, error); });
            } catch (const std::system_error &) {
                wrote = writeAll(fd, out, bytes, error);
            }
            fill(r + blockRows, blocks[k ^ 1].data());
            if (writer.joinable()) writer.join();
        } else {
            wrote = writeAll(fd, out, bytes, error);
        }
        if (!wrote) return false;
    }
    return true;
}

}  // namespace fbconv
