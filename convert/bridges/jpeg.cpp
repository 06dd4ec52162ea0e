// JPEG bridge over TurboJPEG: baseline, progressive and arithmetic-coded
// files in grey, YCbCr, RGB, CMYK and YCCK, with any sampling factors
// (libjpeg's own decompressor takes those TurboJPEG cannot name).  CMYK
// samples are taken as Adobe's applications store them (inverted) when the
// file has Adobe's marker, as ink amounts otherwise, and become RGB by the
// simple product without a colour profile.  The EXIF orientation (of any
// integer type) is applied, so the picture stands as a viewer shows it.  A
// file cut short or with damaged data is refused, not filled in.  In rows,
// libjpeg decodes scanlines straight from the file (the same samples);
// a picture to be turned or stood on its head is left to the whole reader.
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <turbojpeg.h>
// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>
#include <jerror.h>

#include "exr.h"
#include "rows.h"

namespace fbconv {

namespace {

struct Markers {
    int orientation = 1;  // EXIF: 1 as stored, 2 to 8 mirrored and/or turned
    bool adobe = false;
    int frame = 0;        // the SOF marker: 0xc0 baseline, 0xc2 progressive, ...
    bool ends = false;    // an EOI marker after the first scan's start
    size_t scan = 0;      // where the first scan starts; 0 before it is found
};

inline uint32_t get(const uint8_t *p, int n, bool little) {
    uint32_t v = 0;
    for (int k = 0; k < n; ++k) v |= uint32_t(p[k]) << (8 * (little ? k : n - 1 - k));
    return v;
}

// The orientation in an EXIF block (a TIFF structure after "Exif\0\0").
int exifOrientation(const uint8_t *p, size_t n) {
    if (n < 14 || memcmp(p, "Exif\0\0", 6) != 0) return 1;
    p += 6;
    n -= 6;
    const bool little = p[0] == 'I' && p[1] == 'I';
    if (!little && !(p[0] == 'M' && p[1] == 'M')) return 1;
    const uint32_t ifd = get(p + 4, 4, little);
    if (ifd > n || n - ifd < 2) return 1;
    const uint32_t count = get(p + ifd, 2, little);
    for (uint32_t k = 0; k < count; ++k) {
        const size_t at = size_t(ifd) + 2 + 12 * size_t(k);
        if (at > n || n - at < 12) break;
        if (get(p + at, 2, little) != 0x0112) continue;
        // Writers store it as a SHORT, some as a LONG or a BYTE (signed or
        // not); the value sits at the start of the entry's 4 bytes.
        const uint32_t type = get(p + at + 2, 2, little);
        const int bytes = type == 1 || type == 6 ? 1 : type == 3 || type == 8 ? 2 : type == 4 || type == 9 ? 4 : 0;
        if (!bytes || get(p + at + 4, 4, little) != 1) return 1;
        const uint32_t v = get(p + at + 8, bytes, little);
        return v >= 1 && v <= 8 ? int(v) : 1;
    }
    return 1;
}

// The segments before the first scan, walked with every length checked.
Markers readMarkers(const uint8_t *f, size_t size) {
    Markers m;
    size_t at = 2;
    while (at + 4 <= size && f[at] == 0xff) {
        const uint8_t code = f[at + 1];
        if (code == 0xff) {  // fill byte
            ++at;
            continue;
        }
        if (code == 0xda) {
            m.scan = at;
            // Coded data never holds 0xff 0xd9: markers are escaped in it.
            static const uint8_t eoi[2] = {0xff, 0xd9};
            m.ends = memmem(f + at, size - at, eoi, 2) != nullptr;
            break;
        }
        if (code == 0xd9) break;
        const size_t len = size_t(f[at + 2]) << 8 | f[at + 3];
        if (len < 2 || len > size - at - 2) break;
        const uint8_t *body = f + at + 4;
        const size_t n = len - 2;
        if (code == 0xe1 && m.orientation == 1) m.orientation = exifOrientation(body, n);
        if (code == 0xee && n >= 5 && memcmp(body, "Adobe", 5) == 0) m.adobe = true;
        if (code >= 0xc0 && code <= 0xcf && code != 0xc4 && code != 0xc8 && code != 0xcc && !m.frame)
            m.frame = code;
        at += 2 + len;
    }
    return m;
}

struct TjFree {
    void operator()(void *h) const { tjDestroy(h); }
};

// ---- libjpeg's own decompressor, for what TurboJPEG's shortcut cannot name ----

// TurboJPEG stops at sampling factors outside its list (4x2, 3x1, chroma
// finer than luma); libjpeg decodes them all.  Its errors jump back here,
// and so do warnings and too many scans, as TurboJPEG's flags make them.
struct LibjpegError {
    jpeg_error_mgr mgr;
    jmp_buf back;
    char text[JMSG_LENGTH_MAX];
};

struct ScanLimit {
    jpeg_progress_mgr mgr;
    j_decompress_ptr info;
};

[[noreturn]] void libjpegFail(j_common_ptr c) {
    LibjpegError *e = reinterpret_cast<LibjpegError *>(c->err);
    (*c->err->format_message)(c, e->text);
    longjmp(e->back, 1);
}

void libjpegMessage(j_common_ptr c, int level) {
    if (level < 0) libjpegFail(c);  // a warning: the data is damaged
}

void libjpegProgress(j_common_ptr c) {
    j_decompress_ptr d = reinterpret_cast<j_decompress_ptr>(c);
    if (d->is_decompressor && d->global_state >= 0 && d->input_scan_number > 500) {
        LibjpegError *e = reinterpret_cast<LibjpegError *>(c->err);
        snprintf(e->text, sizeof e->text, "Progressive JPEG image has more than 500 scans");
        longjmp(e->back, 1);
    }
}

struct LibjpegFacts {
    int width = 0, height = 0;
    bool grey = false, cmyk = false;
};

// The header (with `out` null) or the samples, top row first: grey 1 byte
// a pixel, CMYK 4, colour RGBA 4.  No C++ object lives across the jumps.
bool libjpegDecode(const uint8_t *file, size_t size, LibjpegFacts &facts, uint8_t *out, std::string &error) {
    jpeg_decompress_struct d;
    LibjpegError e;
    ScanLimit limit;
    d.err = jpeg_std_error(&e.mgr);
    e.mgr.error_exit = libjpegFail;
    e.mgr.emit_message = libjpegMessage;
    e.text[0] = 0;
    if (setjmp(e.back)) {
        jpeg_destroy_decompress(&d);
        error = std::string("JPEG: ") + e.text;
        return false;
    }
    jpeg_create_decompress(&d);
    limit.mgr.progress_monitor = libjpegProgress;
    limit.info = &d;
    d.progress = &limit.mgr;
    jpeg_mem_src(&d, file, static_cast<unsigned long>(size));
    jpeg_read_header(&d, TRUE);
    facts.width = int(d.image_width);
    facts.height = int(d.image_height);
    facts.grey = d.jpeg_color_space == JCS_GRAYSCALE;
    facts.cmyk = d.jpeg_color_space == JCS_CMYK || d.jpeg_color_space == JCS_YCCK;
    if (out) {
        d.out_color_space = facts.grey ? JCS_GRAYSCALE : facts.cmyk ? JCS_CMYK : JCS_EXT_RGBA;
        jpeg_start_decompress(&d);
        const size_t stride = size_t(d.output_width) * size_t(d.output_components);
        while (d.output_scanline < d.output_height) {
            JSAMPROW row = out + size_t(d.output_scanline) * stride;
            jpeg_read_scanlines(&d, &row, 1);
        }
        jpeg_finish_decompress(&d);
    }
    jpeg_destroy_decompress(&d);
    return true;
}

const char *frameName(int frame) {
    switch (frame) {
    case 0xc0: return "baseline";
    case 0xc1: return "extended";
    case 0xc2: return "progressive";
    case 0xc3: return "lossless";
    case 0xc9: return "arithmetic";
    case 0xca: return "progressive arithmetic";
    default: return "other";
    }
}

// A stored pixel (grey 1 byte, CMYK 4, colour RGBA 4) as RGBA.
inline void storedToRgba(const uint8_t *s, uint8_t *q, bool grey, bool cmyk, bool adobe) {
    if (grey) {
        q[0] = q[1] = q[2] = s[0];
    } else if (cmyk) {
        // Adobe's files hold 255 - ink; others the ink itself.
        const uint32_t k = adobe ? s[3] : 255u - s[3];
        for (int c = 0; c < 3; ++c) {
            const uint32_t v = adobe ? s[c] : 255u - s[c];
            q[c] = uint8_t((v * k + 127) / 255);
        }
    } else {
        q[0] = s[0];
        q[1] = s[1];
        q[2] = s[2];
    }
    q[3] = 255;
}

// What the header and markers say, as fbinfo shows it.
void describeJpeg(const Markers &m, int w, int h, bool grey, bool cmyk, Header &info) {
    const bool turned = m.orientation >= 5;
    info.format = "jpeg";
    info.width = turned ? h : w;
    info.height = turned ? w : h;
    info.channels = grey ? 1 : cmyk ? 4 : 3;
    info.bits = 8;
    const char *colour = grey ? "grey" : cmyk ? (m.adobe ? "cmyk (Adobe, inverted)" : "cmyk") : "colour";
    info.details = std::string(frameName(m.frame)) + ", " + colour +
                   (m.orientation != 1 ? ", orientation " + std::to_string(m.orientation) + " applied" : "");
    info.json = std::string(",\"coding\":\"") + frameName(m.frame) + "\",\"colour\":\"" +
                (grey ? "grey" : cmyk ? "cmyk" : "colour") + "\",\"orientation\":" + std::to_string(m.orientation);
}

// The checks before any pixel is decoded; a picture `held` whole stays
// within the tools' pixels.
bool jpegFits(const Markers &m, int w, int h, uint64_t size, bool held, std::string &error) {
    if (w <= 0 || h <= 0) {  // tables alone, or the file ends before the frame
        error = "JPEG: no picture in the file (cut short?)";
        return false;
    }
    const int64_t pixels = int64_t(w) * h;
    if (held && pixels > kMaxPixels) {
        error = "a picture of " + std::to_string(w) + " x " + std::to_string(h) +
                " pixels is more than the tools hold (" + std::to_string(kMaxPixels) + " pixels)";
        return false;
    }
    // A file cut short has no end marker after its data; it is refused
    // before any allocation.  Huffman coding also spends at least a bit on
    // every 8 x 8 block, so a file far smaller than that is damaged;
    // arithmetic coding can spend next to nothing on a flat picture.
    if (!m.ends) {
        error = "JPEG: the file ends before its " + std::to_string(w) + " x " + std::to_string(h) +
                " picture's data does (truncated)";
        return false;
    }
    const bool arithmetic = m.frame >= 0xc9 && m.frame != 0xcc;
    if (!arithmetic && uint64_t(pixels / 1024) > size) {
        error = "JPEG: the file is too short for its " + std::to_string(w) + " x " + std::to_string(h) +
                " pixels (truncated or damaged)";
        return false;
    }
    return true;
}

// ---- rows straight from the file ----

// libjpeg's source over a file descriptor, read a block at a time (pread:
// the descriptor's offset stays for a whole read after a fallback).  The
// file ending early is a warning, and so a failure, as with TurboJPEG.
struct FdSource {
    jpeg_source_mgr mgr;
    int fd;
    uint64_t at;
    JOCTET block[1 << 16];
};

void fdInit(j_decompress_ptr) {}

boolean fdFill(j_decompress_ptr d) {
    FdSource *s = reinterpret_cast<FdSource *>(d->src);
    ssize_t r;
    do r = pread(s->fd, s->block, sizeof s->block, off_t(s->at));
    while (r < 0 && errno == EINTR);
    if (r <= 0) {
        WARNMS(d, JWRN_JPEG_EOF);
        static const JOCTET eoi[2] = {0xff, JPEG_EOI};
        s->mgr.next_input_byte = eoi;
        s->mgr.bytes_in_buffer = 2;
        return TRUE;
    }
    s->at += uint64_t(r);
    s->mgr.next_input_byte = s->block;
    s->mgr.bytes_in_buffer = size_t(r);
    return TRUE;
}

void fdSkip(j_decompress_ptr d, long n) {
    FdSource *s = reinterpret_cast<FdSource *>(d->src);
    if (n <= 0) return;
    if (size_t(n) <= s->mgr.bytes_in_buffer) {
        s->mgr.next_input_byte += n;
        s->mgr.bytes_in_buffer -= size_t(n);
        return;
    }
    s->at += uint64_t(size_t(n) - s->mgr.bytes_in_buffer);
    s->mgr.bytes_in_buffer = 0;
}

void fdTerm(j_decompress_ptr) {}

// Scanlines as libjpeg decodes them (the same samples TurboJPEG gives),
// mirrored for orientation 2; grey and CMYK made RGBA.
class JpegRows : public RowSource {
public:
    JpegRows(int fd, const Markers &m) : m_(m) {
        src_.fd = fd;
        src_.at = 0;
        src_.mgr.init_source = fdInit;
        src_.mgr.fill_input_buffer = fdFill;
        src_.mgr.skip_input_data = fdSkip;
        src_.mgr.resync_to_restart = jpeg_resync_to_restart;
        src_.mgr.term_source = fdTerm;
        src_.mgr.bytes_in_buffer = 0;
        src_.mgr.next_input_byte = nullptr;
    }
    ~JpegRows() override {
        if (created_) jpeg_destroy_decompress(&d_);
        close(src_.fd);
    }
    JpegRows(const JpegRows &) = delete;
    JpegRows &operator=(const JpegRows &) = delete;

    // Reads the header.
    bool open(LibjpegFacts &facts, std::string &error) {
        d_.err = jpeg_std_error(&e_.mgr);
        e_.mgr.error_exit = libjpegFail;
        e_.mgr.emit_message = libjpegMessage;
        e_.text[0] = 0;
        if (setjmp(e_.back)) return failed(error);
        jpeg_create_decompress(&d_);
        created_ = true;
        limit_.mgr.progress_monitor = libjpegProgress;
        limit_.info = &d_;
        d_.progress = &limit_.mgr;
        d_.src = &src_.mgr;
        jpeg_read_header(&d_, TRUE);
        facts.width = int(d_.image_width);
        facts.height = int(d_.image_height);
        facts.grey = d_.jpeg_color_space == JCS_GRAYSCALE;
        facts.cmyk = d_.jpeg_color_space == JCS_CMYK || d_.jpeg_color_space == JCS_YCCK;
        grey_ = facts.grey;
        cmyk_ = facts.cmyk;
        return true;
    }
    // After the checks: the decoder's buffers.
    bool start(std::string &error) {
        if (setjmp(e_.back)) return failed(error);
        d_.out_color_space = grey_ ? JCS_GRAYSCALE : cmyk_ ? JCS_CMYK : JCS_EXT_RGBA;
        jpeg_start_decompress(&d_);
        stored_.resize(size_t(d_.output_width) * size_t(d_.output_components));
        return true;
    }

    bool next(uint8_t *bytes, uint16_t *) override {
        more = false;
        if (broken_ || d_.output_scanline >= d_.output_height) {
            if (!broken_) error = "no more rows";
            return false;
        }
        const bool direct = !grey_ && !cmyk_ && m_.orientation == 1;
        if (setjmp(e_.back)) return failed(error);
        JSAMPROW row = direct ? bytes : stored_.data();
        jpeg_read_scanlines(&d_, &row, 1);
        if (!direct) {
            const size_t w = d_.output_width, cell = grey_ ? 1 : 4;
            const bool mirror = m_.orientation == 2;
            for (size_t x = 0; x < w; ++x)
                storedToRgba(&stored_[(mirror ? w - 1 - x : x) * cell], bytes + 4 * x, grey_, cmyk_, m_.adobe);
        }
        if (d_.output_scanline == d_.output_height) jpeg_finish_decompress(&d_);
        return true;
    }

private:
    bool failed(std::string &error) {
        broken_ = true;  // libjpeg cannot go on after a jump
        error = std::string("JPEG: ") + e_.text;
        return false;
    }
    Markers m_;
    FdSource src_;
    jpeg_decompress_struct d_;
    LibjpegError e_;
    ScanLimit limit_;
    bool created_ = false, grey_ = false, cmyk_ = false, broken_ = false;
    std::vector<uint8_t> stored_;
};

}  // namespace

bool jpegRows(int fd, Header &info, Picture &pic, std::string &error) {
    struct stat sb;
    if (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) return false;  // read whole
    const uint64_t size = uint64_t(sb.st_size);
    // The segments before the first scan, in as many of the first bytes as they take.
    std::vector<uint8_t> head;
    Markers m;
    for (size_t want = size_t(1) << 18;; want *= 4) {
        head.resize(size_t(std::min<uint64_t>(want, size)));
        int err = 0;
        size_t got = 0;
        while (got < head.size()) {
            const ssize_t r = pread(fd, head.data() + got, head.size() - got, off_t(got));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) {
                err = r < 0 ? errno : EIO;
                break;
            }
            got += size_t(r);
        }
        if (err) {
            error = std::string("read failed: ") + strerror(err);
            return false;
        }
        m = readMarkers(head.data(), head.size());
        if (m.scan || head.size() == size) break;
    }
    // Turned or upside down, the first row out is not the first decoded.
    if (m.orientation != 1 && m.orientation != 2) return false;
    if (m.scan && !m.ends) {
        // The end marker beyond the first bytes, looked for a block at a time.
        std::vector<uint8_t> block(size_t(1) << 20);
        for (uint64_t at = head.size() - 1; at + 1 < size && !m.ends;) {
            const ssize_t r = pread(fd, block.data(), block.size(), off_t(at));
            if (r < 0 && errno == EINTR) continue;
            if (r <= 1) break;
            static const uint8_t eoi[2] = {0xff, 0xd9};
            m.ends = memmem(block.data(), size_t(r), eoi, 2) != nullptr;
            at += uint64_t(r) - 1;  // a marker may straddle two blocks
        }
    }
    const int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) {
        error = std::string("cannot read: ") + strerror(errno);
        return false;
    }
    auto rows = std::make_shared<JpegRows>(own, m);
    LibjpegFacts facts;
    if (!rows->open(facts, error)) return false;
    describeJpeg(m, facts.width, facts.height, facts.grey, facts.cmyk, info);
    if (!jpegFits(m, facts.width, facts.height, size, false, error) || !rows->start(error)) return false;
    pic.width = info.width;
    pic.height = info.height;
    pic.channels = 3;
    pic.alpha = Alpha::None;
    pic.bits = 8;
    pic.type = 0;
    pic.format = "jpeg";
    pic.rows = rows;
    pic.deepRows = false;
    close(fd);
    return true;
}

bool readJpeg(const uint8_t *file, size_t size, Header &info, Picture *pic, std::string &error) {
    std::unique_ptr<void, TjFree> tj(tjInitDecompress());
    if (!tj) {
        error = "JPEG: cannot start the decoder";
        return false;
    }
    if (size > 0xffffffffu) {
        error = "JPEG: file too large";
        return false;
    }
    int w = 0, h = 0, subsamp = 0, space = 0;
    bool cmyk = false, grey = false;
    // TurboJPEG's shortcut where it names the sampling, libjpeg's own
    // decompressor where it does not.
    bool full = false;
    if (tjDecompressHeader3(tj.get(), file, static_cast<unsigned long>(size), &w, &h, &subsamp, &space) == 0) {
        cmyk = space == TJCS_CMYK || space == TJCS_YCCK;
        grey = space == TJCS_GRAY;
    } else if (strstr(tjGetErrorStr2(tj.get()), "subsampling") != nullptr) {
        LibjpegFacts facts;
        if (!libjpegDecode(file, size, facts, nullptr, error)) return false;
        w = facts.width;
        h = facts.height;
        grey = facts.grey;
        cmyk = facts.cmyk;
        full = true;
    } else {
        error = std::string("JPEG: ") + tjGetErrorStr2(tj.get());
        return false;
    }
    const Markers m = readMarkers(file, size);
    const bool turned = m.orientation >= 5;
    describeJpeg(m, w, h, grey, cmyk, info);
    if (!jpegFits(m, w, h, size, true, error)) return false;
    if (!pic) return true;

    const int flags = TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS;
    const size_t W = size_t(w), H = size_t(h), n = W * H;
    pic->pixels.assign(n * 4, 255);
    pic->deep.clear();
    auto failed = [&] {
        error = std::string("JPEG: ") + tjGetErrorStr2(tj.get());
        *pic = Picture();
        return false;
    };
    if (m.orientation == 1 && !grey && !cmyk && !full) {
        // The common case straight into place, the bottom row first.
        if (tjDecompress2(tj.get(), file, static_cast<unsigned long>(size), pic->pixels.data(), w, 0, h,
                          TJPF_RGBA, flags | TJFLAG_BOTTOMUP) != 0)
            return failed();
    } else {
        const int format = grey ? TJPF_GRAY : cmyk ? TJPF_CMYK : TJPF_RGBA;
        const size_t cell = grey ? 1 : 4;
        std::vector<uint8_t> stored(n * cell);
        if (full) {
            LibjpegFacts facts;
            if (!libjpegDecode(file, size, facts, stored.data(), error) || facts.width != w || facts.height != h) {
                if (error.empty()) error = "JPEG: damaged header";
                *pic = Picture();
                return false;
            }
        } else if (tjDecompress2(tj.get(), file, static_cast<unsigned long>(size), stored.data(), w, 0, h,
                                 format, flags) != 0) {
            return failed();
        }
        const size_t outW = turned ? H : W, outH = turned ? W : H;
        for (size_t y = 0; y < outH; ++y) {
            uint8_t *row = &pic->pixels[(outH - 1 - y) * outW * 4];
            for (size_t x = 0; x < outW; ++x) {
                size_t sx = x, sy = y;
                switch (m.orientation) {
                case 2: sx = W - 1 - x; break;
                case 3: sx = W - 1 - x; sy = H - 1 - y; break;
                case 4: sy = H - 1 - y; break;
                case 5: sx = y; sy = x; break;
                case 6: sx = y; sy = H - 1 - x; break;
                case 7: sx = W - 1 - y; sy = H - 1 - x; break;
                case 8: sx = W - 1 - y; sy = x; break;
                default: break;
                }
                storedToRgba(&stored[(sy * W + sx) * cell], row + 4 * x, grey, cmyk, m.adobe);
            }
        }
    }
    pic->width = info.width;
    pic->height = info.height;
    pic->channels = 3;
    pic->alpha = Alpha::None;
    pic->bits = 8;
    pic->type = 0;
    pic->format = "jpeg";
    return true;
}

}  // namespace fbconv
