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
#include "formats.h"

namespace {

int pix32Bits(FBstate *) { return 8; }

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

// Decodes one plane into byte `plane` of each of the `width` pixels.  False
// when the input ends, or when a packet needs a value the plane does not have
// (a copy in plane 0, a delta at the first pixel): a conforming writer makes
// neither, and both fail the scanline as a short file does.
bool decodePlane(Source &in, unsigned char *pixels, int width, int plane) {
    unsigned char *out = pixels + plane;
    int i = 0;
    while (i < width) {
        unsigned char code;
        if (!in.get(code)) return false;
        const int n = code & 0x3F;
        const int left = width - i;
        switch (code & 0xC0) {
        case 0x00: {
            int count = n ? n : width;
            if (count > left) count = left;
            while (count > 0) {
                size_t k = in.buffered();
                if (k == 0) {
                    unsigned char b;
                    if (!in.get(b)) return false;
                    out[4 * i++] = b;
                    --count;
                    continue;
                }
                if (k > size_t(count)) k = size_t(count);
                const unsigned char *src = in.take(k);
                unsigned char *dst = out + 4 * i;
                for (size_t j = 0; j < k; ++j) dst[4 * j] = src[j];
                i += int(k);
                count -= int(k);
            }
            break;
        }
        case 0x40: {
            unsigned char b;
            if (!in.get(b)) return false;
            const int count = n + 1 < left ? n + 1 : left;
            unsigned char *dst = out + 4 * i;
            for (int j = 0; j < count; ++j) dst[4 * j] = b;
            i += count;
            break;
        }
        case 0x80: {
            if (i == 0) return false;
            const int count = n < left ? n : left;
            unsigned value = out[4 * (i - 1)];
            unsigned char b = 0;
            for (int j = 0; j < count; ++j) {
                unsigned d;
                if ((j & 1) == 0) {
                    if (!in.get(b)) return false;
                    d = b >> 4;
                } else {
                    d = b & 0x0F;
                }
                value += d - ((d & 8) << 1);  // 8..15 stand for -8..-1
                out[4 * i++] = uint8_t(value);
            }
            break;
        }
        default: {
            if (plane == 0) return false;
            const int count = n + 1 < left ? n + 1 : left;
            unsigned char *dst = out + 4 * i;
            for (int j = 0; j < count; ++j) dst[4 * j] = dst[4 * j - 1];
            i += count;
            break;
        }
        }
    }
    return true;
}

// One scanline, all four bytes of every pixel.  A scanline that cannot be
// completed keeps what was decoded, sets atEnd and is not resumed: every
// later call answers 0 as well.
int pix32ReadScanline(FBstate *st, unsigned char *pixels) {
    FB *fb = st->fb;
    if (!st->atEnd) {
        bool ok = true;
        {
            Source in(st);
            for (int plane = 0; plane < 4 && ok; ++plane)
                ok = decodePlane(in, pixels, fb->width, plane);
        }
        if (ok) {
            --fb->row;
            return fb->width;
        }
        st->atEnd = 1;
    }
    FBerrorf("FB: End of file on: \"%s\"\n", fb->name);
    return 0;
}

}  // namespace

int pix32OpenRead(FBstate *st, const FBheaderWords &h) {
    FB *fb = st->fb;
    FBinitBuffer(st, false);
    fb->channels = 4;
    fb->type = FB_TYPE_PIX;
    fb->width = h.w[0];
    fb->height = h.w[1];
    fb->row = int16_t(fb->height - 1);
    if (fb->mode == FB_READ_SCANLINE) {
        st->readScanline = pix32ReadScanline;
    } else {
        st->scanline = pix32ReadScanline;
        st->readScanline = FBwholeImageSlot;
    }
    st->bitsPerChannel = pix32Bits;
    st->closeImage = pixClose;
    return 1;
}
