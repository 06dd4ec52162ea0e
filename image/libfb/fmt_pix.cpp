// pix: 10-byte header, run-length packets per scanline, alpha in a ".m" file.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "formats.h"
#include "host.h"

namespace {

constexpr size_t kMatteNameSize = 256;

int pixBits(FBstate *) { return 8; }

// ---- reading ----

int pixReadScanline(FBstate *st, unsigned char *pixels) {
    FB *fb = st->fb;
    if (st->atEnd && fb->row < 0) {
        FBerrorf("FB: attempt to read past EOF on %s.\n", fb->name);
        return -1;
    }
    const int width = fb->width;
    const bool matte = fb->channels == 1;
    unsigned char *carry = st->carry;
    int filled = st->carryCount;
    // Pixels decoded before the input ran short last time.
    if (matte) {
        for (int i = 0; i < filled; ++i) pixels[4 * i + 3] = carry[4 * i + 3];
    } else if (filled > 0) {
        memcpy(pixels, carry, size_t(filled) * 4);
    }
    const int packetSize = matte ? 2 : 4;
    unsigned char packet[4];
    while (filled < width) {
        int got = FBgetBytes(st, packet, packetSize);
        if (got == 0) {
            st->atEnd = 1;
            break;
        }
        if (got < packetSize) {
            FBerrorf("FB: read of runlength packet from %s failed.\n", fb->name);
            if (FBungetBytes(st, packet, got) != got) {
                st->carryCount = filled;
                return -1;
            }
            break;
        }
        int count = packet[0];
        if (count > width - filled) count = width - filled;
        unsigned char *p = pixels + 4 * filled;
        unsigned char *c = carry + 4 * filled;
        if (matte) {
            for (int i = 0; i < count; ++i) {
                p[4 * i + 3] = packet[1];
                c[4 * i + 3] = packet[1];
            }
        } else {
            const unsigned char px[4] = {packet[3], packet[2], packet[1], 255};
            for (int i = 0; i < count; ++i) memcpy(p + 4 * i, px, 4);
            memcpy(c, p, size_t(count) * 4);
        }
        filled += count;
    }
    if (filled == width) {
        --fb->row;
        st->carryCount = 0;
    } else {
        st->carryCount = filled;
    }
    return filled;
}

// ---- writing ----

int putPacket(FBstate *st, int count, const unsigned char *px, bool matte) {
    if (matte) {
        unsigned char c = uint8_t(count);
        if (FBputBytes(st, &c, 1) != 1) return 0;
        if (FBputBytes(st, px + 3, 1) != 1) return 0;
        return 1;
    }
    const unsigned char packet[4] = {uint8_t(count), px[2], px[1], px[0]};
    return FBputBytes(st, packet, 4) == 4;
}

bool samePixel(const unsigned char *a, const unsigned char *b, bool matte) {
    return matte ? a[3] == b[3] : (a[0] == b[0] && a[1] == b[1] && a[2] == b[2]);
}

int pixWriteScanline(FBstate *st, unsigned char *pixels) {
    FB *fb = st->fb;
    const int width = fb->width;
    const bool matte = fb->channels == 1;
    int done = 0;
    const unsigned char *run = pixels;
    int count = 1;
    for (int i = 1; i < width; ++i) {
        const unsigned char *px = pixels + 4 * i;
        if (count < 255 && samePixel(px, run, matte)) {
            ++count;
            continue;
        }
        if (!putPacket(st, count, run, matte)) return done;
        done += count;
        run = px;
        count = 1;
    }
    if (width > 0) {
        if (!putPacket(st, count, run, matte)) return done;
    }
    --fb->row;
    if (!matte && st->companion) FBwrite(st->companion, pixels);
    return width;
}

// "dir.v2/pic.pix" -> "dir.v2/pic.m"; false when it does not fit.
bool matteName(const char *name, char out[kMatteNameSize]) {
    const char *base = strrchr(name, '/');
    base = base ? base + 1 : name;
    const char *dot = strrchr(base, '.');
    size_t stem = dot ? size_t(dot - name) : strlen(name);
    if (stem + 3 > kMatteNameSize) return false;
    memcpy(out, name, stem);
    memcpy(out + stem, ".m", 3);
    return true;
}

void openMatte(FBstate *st) {
    FB *fb = st->fb;
    if (fb->name) {
        char *converted = convertFilename(fb->name, 1);
        if (converted) {
            free(fb->name);
            fb->name = converted;
        }
    }
    char name[kMatteNameSize];
    if (!fb->name || !matteName(fb->name, name)) {
        FBerrorf("FBopen: matte file name for \"%s\" is too long", fb->name ? fb->name : "");
        st->companion = nullptr;
        return;
    }
    st->companion = FBopen(name, fb->mode | 4, FB_TYPE_PIX, int(fb->width), int(fb->height), 1);
}

int pixWriteHeader(FBstate *st) {
    FB *fb = st->fb;
    if (fb->mode & 1) return 0;
    fb->type = FB_TYPE_PIX;
    if (fb->channels > 3) {
        fb->channels = 3;
        openMatte(st);
    } else if (fb->channels == 2) {
        fb->channels = 3;
    }
    if (fb->mode == FB_WRITE_SCANLINE) {
        st->writeScanline = pixWriteScanline;
    } else {
        st->scanline = pixWriteScanline;
        st->writeScanline = FBwholeImageSlot;
    }
    fb->row = int16_t(fb->height - 1);
    unsigned char h[10];
    fbPutBe16(h, uint16_t(fb->width));
    fbPutBe16(h + 2, uint16_t(fb->height));
    fbPutBe16(h + 4, 0);
    fbPutBe16(h + 6, uint16_t(fb->height - 1));
    fbPutBe16(h + 8, uint16_t(fb->channels * 8));
    return FBputBytes(st, h, 10) == 10;
}

}  // namespace

int pixClose(FBstate *st) {
    int ok = FBflush(st) >= 0;
    if (st->ownsFd && st->fd >= 0) {
        if (close(st->fd) != 0 && ok) {
            FBerrorf("FB: write error on \"%s\": %s", st->fb->name, FBstrerror(errno));
            ok = false;
        }
    }
    st->ownsFd = 0;
    st->fd = -1;
    return ok ? 1 : 0;
}

int pixOpenRead(FBstate *st, const FBheaderWords &h) {
    FB *fb = st->fb;
    FBinitBuffer(st, false);
    fb->channels = h.w[4] == 8 ? 1 : 3;
    fb->width = h.w[0];
    fb->height = h.w[1];
    fb->row = int16_t(fb->height - 1);
    fb->type = FB_TYPE_PIX;
    st->carry = static_cast<unsigned char *>(FBalloc(size_t(fb->width) * 4, "FBopen"));
    memset(st->carry, 0, size_t(fb->width) * 4);
    st->carryCount = 0;
    if (fb->mode == FB_READ_SCANLINE) {
        st->readScanline = pixReadScanline;
    } else {
        st->scanline = pixReadScanline;
        st->readScanline = FBwholeImageSlot;
    }
    st->bitsPerChannel = pixBits;
    st->closeImage = pixClose;
    return 1;
}

int pixOpenWrite(FBstate *st) {
    FB *fb = st->fb;
    FBinitBuffer(st, true);
    if (st->fd < 0) {
        if (strcmp(fb->name, "stdout") == 0) {
            st->fd = 1;
        } else {
            st->fd = fbOpen(fb->name, O_WRONLY | O_CREAT | O_TRUNC, 0666);
            if (st->fd < 0) {
                FBerrorf("FB: Can't open frame \"%s\" for writing. %s", fb->name,
                         FBstrerror(errno));
                return 0;
            }
            st->ownsFd = 1;
        }
    }
    st->bitsPerChannel = pixBits;
    st->writeHeader = pixWriteHeader;
    st->closeImage = pixClose;
    fb->type = FB_TYPE_PIX;
    fb->width = fb->height = fb->row = -1;
    return 1;
}
