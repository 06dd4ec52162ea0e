// Compressed 32-bit pix, read only: the pix header with 32 bits per pixel,
// then every scanline (top row first) as four planes, red, green, blue and
// alpha.  A plane is a sequence of packets whose code byte holds the kind in
// its top two bits and a number n in the low six:
//   0x00 literal  n data bytes (width bytes when n is 0)
//   0x40 repeat   one data byte, n + 1 copies
//   0x80 delta    n signed 4-bit differences, high half of each byte first
//   0xC0 copy     n + 1 values of the previous plane at the same pixels
// No packet reaches past the end of its scanline; data bytes that would lie
// beyond it are not read.
#include <cstring>

#include "formats.h"


namespace {

int pix32Bits(FBstate *) { return 8; }

// The most values a repeat or copy packet gives.
constexpr int kMaxRun = 64;

// The byte reader's buffer seen as a cursor.  Bytes that are buffered are
// taken straight from it; only an empty buffer goes through FBgetBytes, so
// the descriptor sees exactly the refills the byte reader would make.
class Source {
public:
    explicit Source(FBstate *st) : st_(st), pos_(st->bufferPos), end_(st->bufferEnd) {}
    ~Source() { st_->bufferPos = pos_; }
    Source(const Source &) = delete;
    Source &operator=(const Source &) = delete;

    // False at the end of the input (or a read error).
    bool get(unsigned char &b) {
        if (pos_ < end_) {
            b = *pos_++;
            return true;
        }
        st_->bufferPos = pos_;
        int got = FBgetBytes(st_, &b, 1);
        pos_ = st_->bufferPos;
        end_ = st_->bufferEnd;
        return got == 1;
    }
    size_t buffered() const { return size_t(end_ - pos_); }
    // n must not exceed buffered().
    const unsigned char *take(size_t n) {
        const unsigned char *p = pos_;
        pos_ += n;
        return p;
    }

private:
    FBstate *st_;
    unsigned char *pos_;
    unsigned char *end_;
};

// Decodes one plane of `width` values into `plane`; `prev` is the plane
// before it (null for plane 0).  `done` tells how many values were decoded.
// False when the input ends, or when a packet needs a value the plane does
// not have (a copy in plane 0, a delta at the first pixel): a conforming
// writer makes neither, and both fail the scanline as a short file does.
bool decodePlane(Source &in, unsigned char *plane, const unsigned char *prev, int width,
                 int &done) {
    int i = 0;
    bool ok = true;
    while (i < width) {
        unsigned char code;
        if (!in.get(code)) {
            ok = false;
            break;
        }
        const int n = code & 0x3F;
        const int left = width - i;
        const int kind = code & 0xC0;
        if (kind == 0x00) {
            int count = n ? n : width;
            if (count > left) count = left;
            while (count > 0) {
                size_t k = in.buffered();
                if (k == 0) {
                    unsigned char b;
                    if (!in.get(b)) break;
                    plane[i++] = b;
                    --count;
                    continue;
                }
                if (k > size_t(count)) k = size_t(count);
                memcpy(plane + i, in.take(k), k);
                i += int(k);
                count -= int(k);
            }
            if (count > 0) {
                ok = false;
                break;
            }
        } else if (kind == 0x40) {
            unsigned char b;
            if (!in.get(b)) {
                ok = false;
                break;
            }
            // The whole 64 bytes are set: the scratch has room behind the
            // last plane, and the bytes past the count are decoded again.
            memset(plane + i, b, size_t(kMaxRun));
            i += n + 1 < left ? n + 1 : left;
        } else if (kind == 0x80) {
            if (i == 0) {
                ok = false;
                break;
            }
            const int count = n < left ? n : left;
            unsigned value = plane[i - 1];
            unsigned char b = 0;
            int j = 0;
            for (; j < count; ++j) {
                unsigned d;
                if ((j & 1) == 0) {
                    if (!in.get(b)) break;
                    d = b >> 4;
                } else {
                    d = b & 0x0F;
                }
                value += d - ((d & 8) << 1);  // 8..15 stand for -8..-1
                plane[i++] = uint8_t(value);
            }
            if (j < count) {
                ok = false;
                break;
            }
        } else {
            if (!prev) {
                ok = false;
                break;
            }
            const int count = n + 1 < left ? n + 1 : left;
            // As above; the two planes lie apart by at least 64 bytes then.
            if (width >= kMaxRun)
                memcpy(plane + i, prev + i, size_t(kMaxRun));
            else
                memcpy(plane + i, prev + i, size_t(count));
            i += count;
        }
    }
    done = i;
    return ok;
}

// The four planes into 4-byte pixels.
void interleave(unsigned char *pixels, const unsigned char *planes, int width) {
    const size_t n = size_t(width);
    fbInterleave(pixels, planes, planes + n, planes + 2 * n, planes + 3 * n, n);
}

// One scanline, all four bytes of every pixel.  The planes are decoded
// side by side in st->carry and interleaved at the end.  A scanline that
// cannot be completed leaves in the caller's buffer the bytes that were
// decoded, sets atEnd and is not resumed: every later call answers 0 too.
int pix32ReadScanline(FBstate *st, unsigned char *pixels) {
    FB *fb = st->fb;
    const int width = fb->width;
    if (!st->atEnd) {
        unsigned char *planes = st->carry;
        int plane = 0, done = 0;
        {
            Source in(st);
            for (; plane < 4; ++plane) {
                const unsigned char *prev = plane ? planes + (plane - 1) * width : nullptr;
                if (!decodePlane(in, planes + plane * width, prev, width, done)) break;
            }
        }
        if (plane == 4) {
            interleave(pixels, planes, width);
            --fb->row;
            return width;
        }
        for (int c = 0; c <= plane; ++c) {
            const unsigned char *src = planes + c * width;
            const int count = c < plane ? width : done;
            for (int i = 0; i < count; ++i) pixels[4 * i + c] = src[i];
        }
        st->atEnd = 1;
    }
    FBerrorf("FB: End of file on: \"%s\"\n", fb->name);
    return 0;
}

int pix32OpenRead(FBstate *st, const FBheaderWords &h) {
    FB *fb = st->fb;
    FBinitBuffer(st, false);
    fb->channels = 4;
    st->facts = fbFacts(FB_CELLS_RGBA, 4, 3, FB_ALPHA_UNSPECIFIED, 8, 32);
    fb->type = FB_TYPE_PIX;
    fb->width = h.w[0];
    fb->height = h.w[1];
    fb->row = int16_t(fb->height - 1);
    // Room to decode the four planes of a scanline side by side, and for
    // the longest run to be stored whole at the end of the last one.
    const size_t scratch = size_t(fb->width) * 4 + kMaxRun;
    st->carry = static_cast<unsigned char *>(FBalloc(scratch, "FBopen"));
    memset(st->carry, 0, scratch);
    FBsetReader(st, pix32ReadScanline);
    st->bitsPerChannel = pix32Bits;
    st->closeImage = pixClose;
    return 1;
}

bool pix32Magic(const unsigned char *h) {
    const FBheaderWords w = fbHeaderWords(h);
    return w.w[0] > 0 && w.w[1] > 0 && w.w[4] == 32;
}

int pix32Read(FBstate *st, const unsigned char *h) { return pix32OpenRead(st, fbHeaderWords(h)); }

}  // namespace

// Read only: the library writes no compressed 32-bit pix.
const FBformat fbFormatPix32 = {"pix32",           ".pix", pix32Magic,          pix32Read, nullptr,
                                FB_FORMAT_STREAMS, {},     pixDecompressedBound};
