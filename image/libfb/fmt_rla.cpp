// RLA: a 740-byte header, a table of scanline offsets, and one record per
// scanline holding each channel run-length coded on its own.
//
// Reads three colour channels, or one grey channel, with or without a
// matte channel, of 8 bits (a channel-bits field of 0 is taken as 8), 16-bit
// words, 32-bit words, half or float (clamped to 0..1); 16 bits reach the
// caller through FBread16_set.  Further matte channels and auxiliary
// channels (depth and the like) are skipped; other layouts are refused with
// what the header holds.  Writes all four channels always, 8 bits, top
// scanline first.  A file can be read while another process is still
// writing it: records are appended and complete before their table entries
// reach the file; a reader that meets a missing entry answers 0 and returns
// that scanline on a later call.
//
// The reader takes untrusted files: the window must be non-empty, at most
// 32767 wide and tall, and hold the active window; coded lengths must fit
// two bytes a byte of the active width and runs must fit the plane, else
// the scanline fails.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <pwd.h>
#include <unistd.h>


#include "formats.h"
#include "runs.h"
#include "float_samples.h"

namespace {

constexpr int kHeaderSize = 740;
constexpr int kRunMax = 127;  // longest run or literal one count byte covers
// Table entries this size or smaller mean "not written yet".
constexpr int32_t kMissing = kHeaderSize;
// Table entries re-read at once when one is missing: the reader walks down.
constexpr int kRefreshEntries = 1024;
// Read-ahead of scanline records; grown to hold the largest legal record.
constexpr size_t kReadAhead = 128 * 1024;
constexpr size_t kNameField = 30;  // machine and user: at most 29 characters

// The file's header, in host byte order; layout identical to the file's.
struct RLAheader {
    int16_t windowLeft, windowRight, windowBottom, windowTop;
    int16_t activeLeft, activeRight, activeBottom, activeTop;
    int16_t frame;
    int16_t storageType;
    int16_t colourChannels;
    int16_t matteChannels;
    int16_t auxChannels;
    int16_t revision;
    char gamma[16];
    char redPrimary[24];
    char greenPrimary[24];
    char bluePrimary[24];
    char whitePoint[24];
    int32_t jobNumber;
    char fileName[128];
    char description[128];
    char program[64];
    char machine[32];
    char user[32];
    char date[20];
    char aspect[24];
    char aspectRatio[8];
    char channelFormat[32];
    char unused1[2];
    char time[12];
    char filter[32];
    int16_t channelBits;
    int16_t matteType;  // as storageType, for the matte channels
    int16_t matteBits;
    int16_t auxType;
    int16_t auxBits;
    char unused3[72];
};
static_assert(sizeof(RLAheader) == kHeaderSize);
static_assert(offsetof(RLAheader, jobNumber) == 140);
static_assert(offsetof(RLAheader, channelFormat) == 580);
static_assert(offsetof(RLAheader, channelBits) == 658);
static_assert(offsetof(RLAheader, matteBits) == 662);
static_assert(offsetof(RLAheader, auxBits) == 666);

// The 16-bit fields; the one 32-bit field is the job number.
constexpr size_t kShortFields[] = {
    offsetof(RLAheader, windowLeft),     offsetof(RLAheader, windowRight),
    offsetof(RLAheader, windowBottom),   offsetof(RLAheader, windowTop),
    offsetof(RLAheader, activeLeft),     offsetof(RLAheader, activeRight),
    offsetof(RLAheader, activeBottom),   offsetof(RLAheader, activeTop),
    offsetof(RLAheader, frame),          offsetof(RLAheader, storageType),
    offsetof(RLAheader, colourChannels), offsetof(RLAheader, matteChannels),
    offsetof(RLAheader, auxChannels),    offsetof(RLAheader, revision),
    offsetof(RLAheader, channelBits),    offsetof(RLAheader, matteType),
    offsetof(RLAheader, matteBits),      offsetof(RLAheader, auxType),
    offsetof(RLAheader, auxBits),
};

void decodeHeader(const unsigned char *in, RLAheader &h) {
    memcpy(&h, in, kHeaderSize);
    auto *base = reinterpret_cast<unsigned char *>(&h);
    for (size_t off : kShortFields) {
        int16_t v = int16_t(fbBe16(in + off));
        memcpy(base + off, &v, 2);
    }
    h.jobNumber = int32_t(fbBe32(in + offsetof(RLAheader, jobNumber)));
}

void encodeHeader(const RLAheader &h, unsigned char *out) {
    memcpy(out, &h, kHeaderSize);
    const auto *base = reinterpret_cast<const unsigned char *>(&h);
    for (size_t off : kShortFields) {
        int16_t v;
        memcpy(&v, base + off, 2);
        fbPutBe16(out + off, uint16_t(v));
    }
    fbPutBe32(out + offsetof(RLAheader, jobNumber), uint32_t(h.jobNumber));
}

// How the samples of a group of channels (colour or matte) are stored:
// the storage type and bits fields.  8-bit samples and words are run-length
// coded a byte plane at a time, the most significant first; floats are
// stored as they are, in the byte order of the machines that write them.
enum class RlaSamples { none, byte8, word16, half16, word32, float32 };

struct ChannelKind {
    RlaSamples samples;
    int bits;   // significant bits of a sample
    int bytes;  // bytes of a sample in the file
};

ChannelKind channelKind(int type, int bits) {
    switch (type) {
    case 0:  // bytes; writers store half and float with this type too
        if (bits == 0 || bits == 8) return {RlaSamples::byte8, 8, 1};
        if (bits == 16) return {RlaSamples::half16, 16, 2};
        if (bits == 32) return {RlaSamples::float32, 32, 4};
        break;
    case 1:
        if (bits == 0) bits = 16;
        if (bits >= 1 && bits <= 16) return {RlaSamples::word16, bits, 2};
        break;
    case 2:
        if (bits == 0) bits = 32;
        if (bits >= 1 && bits <= 32) return {RlaSamples::word32, bits, 4};
        break;
    case 4:
        if (bits == 0 || bits == 32) return {RlaSamples::float32, 32, 4};
        break;
    default: break;
    }
    return {RlaSamples::none, bits, 0};
}

// Coded bytes a channel of `width` samples may take: two a byte at worst.
int maxCoded(const ChannelKind &k, int width) {
    return int(std::min<int64_t>(65535, int64_t(2) * std::max(k.bytes, 1) * width));
}

struct RLAinfo {
    unsigned char *planes;     // red, green, blue, matte; window width bytes each
    unsigned char *runBuffer;  // reading: records read ahead; writing: one coded record
    int32_t *offsets;          // the scanline table, host order
    int32_t firstScanline;     // y of table entry 0
    int32_t nextScanline;      // y of the next scanline; counts down
    RLAheader header;

    size_t runBufferSize;
    off_t runBufferFrom;   // reading: file offset of runBuffer[0]
    size_t runBufferHeld;  // reading: valid bytes from there
    int32_t tableSize;     // entries in `offsets`
    off_t endOffset;       // writing: where the next record goes
    int32_t storedFrom;    // writing: entries from here up are in the file
    bool writing;

    // Reading: the channels decoded (the colour channels and the first
    // matte), what their samples are, and for samples wider than a byte
    // 16-bit planes like `planes`, and room for the byte planes of one.
    ChannelKind colour, matte;
    int decoded;
    bool wideFile;
    bool wide;  // FBread16_set: two cells a pixel
    uint16_t *widePlanes;
    unsigned char *scratch;
    int cellSource[4];  // the plane each byte of a cell takes
};

void freeInfo(RLAinfo *info) {
    if (!info) return;
    free(info->planes);
    free(info->runBuffer);
    free(info->offsets);
    free(info->widePlanes);
    free(info->scratch);
    free(info);
}

struct InfoDeleter {
    void operator()(RLAinfo *info) const { freeInfo(info); }
};
using InfoPtr = std::unique_ptr<RLAinfo, InfoDeleter>;

RLAinfo *infoOf(FBstate *st) { return static_cast<RLAinfo *>(st->module); }

InfoPtr newInfo() {
    auto *info = static_cast<RLAinfo *>(FBalloc(sizeof(RLAinfo), "FBopen"));
    memset(static_cast<void *>(info), 0, sizeof *info);
    return InfoPtr(info);
}

unsigned char *allocBytes(size_t n, const char *caller) {
    return static_cast<unsigned char *>(FBalloc(n, caller));
}

// The reason after a short transfer: the system's text, or the end of file.
const char *shortReason(ssize_t got, int err) {
    return got < 0 ? FBstrerror(err) : "unexpected end of file";
}

void swapEntries(int32_t *e, int count) {
    for (int i = 0; i < count; ++i) FBreverse4(e + i);
}

void releaseOwnedFd(FBstate *st) {
    if (st->ownsFd && st->fd >= 0) close(st->fd);
    st->ownsFd = 0;
    st->fd = -1;
}

// ---- machine and user names ----

// Copies text into a field of `size` bytes, cut to fit and NUL-terminated.
void copyText(char *out, size_t size, const char *text) {
    size_t n = strnlen(text, size - 1);
    memcpy(out, text, n);
    out[n] = '\0';
}

void copyName(char *out, const char *name) {
    copyText(out, kNameField, name && *name ? name : "unknown");
}

void machineName(char *out) {
    char host[256];
    if (gethostname(host, sizeof host) != 0) host[0] = '\0';
    host[sizeof host - 1] = '\0';
    copyName(out, host);
}

void userName(char *out) {
    passwd pw;
    passwd *found = nullptr;
    char buf[4096];
    if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &found) == 0 && found && found->pw_name &&
        *found->pw_name) {
        copyName(out, found->pw_name);
        return;
    }
    copyName(out, getenv("USER"));
}

// "Mar  5 14:07 2002": month, day, hours and minutes, year.
void dateText(char *out, size_t size) {
    static const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    time_t now = time(nullptr);
    tm t;
    if (!localtime_r(&now, &t) || t.tm_mon < 0 || t.tm_mon > 11) {
        out[0] = '\0';
        return;
    }
    char text[64];
    snprintf(text, sizeof text, "%s %2d %02d:%02d %4d", kMonths[t.tm_mon], t.tm_mday, t.tm_hour,
             t.tm_min, t.tm_year + 1900);
    copyText(out, size, text);
}

// ---- run-length coding ----

// Packs `count` bytes; runs of three or more equal bytes become a count byte
// (length - 1) and the byte, the rest literal stretches behind 256 - length.
// Never more than count + ceil(count / 127) bytes.
int rlaPackChannel(const unsigned char *bytes, unsigned char *out, int count) {
    unsigned char *o = out;
    int pos = 0;
    while (pos < count) {
        const unsigned char *p = bytes + pos;
        const int left = count - pos;
        const int limit = left < kRunMax ? left : kRunMax;
        if (left >= 3 && p[0] == p[1] && p[1] == p[2]) {
            int n = int(fbruns::runEnd(p, 1, size_t(limit), p[0]));
            *o++ = uint8_t(n - 1);
            *o++ = p[0];
            pos += n;
        } else {
            // Up to the next three equal bytes.
            int n = int(fbruns::findTriple(p, 1, size_t(limit), size_t(left)));
            *o++ = uint8_t(256 - n);
            fbCopyShort(o, p, size_t(n));
            o += n;
            pos += n;
        }
    }
    return int(o - out);
}

// Unpacks `length` coded bytes into at most `room` bytes; the count
// produced, or -1 when a packet runs past the coded bytes or the room.
int rlaUnpackChannel(const unsigned char *coded, unsigned char *out, int length, int room) {
    const unsigned char *in = coded;
    const unsigned char *end = coded + length;
    int done = 0;
    while (in < end) {
        int c = *in++;
        if (c < 128) {
            int n = c + 1;
            if (in == end || n > room - done) return -1;
            fbFillShort(out + done, *in++, size_t(n));
            done += n;
        } else {
            int n = 256 - c;
            if (n > end - in || n > room - done) return -1;
            fbCopyShort(out + done, in, size_t(n));
            in += n;
            done += n;
        }
    }
    return done;
}

// Unpacks coded bytes into exactly `room` bytes or until they end; the
// count produced (the rest of `out` zeros), or -1 when a packet runs past
// the coded bytes or the room.  *used: the coded bytes taken.
int rlaUnpackSpan(const unsigned char *coded, int length, unsigned char *out, int room, int *used) {
    const unsigned char *in = coded;
    const unsigned char *end = coded + length;
    int done = 0;
    while (in < end && done < room) {
        int c = *in++;
        int n = c < 128 ? c + 1 : 256 - c;
        if (n > room - done) return -1;
        if (c < 128) {
            if (in == end) return -1;
            fbFillShort(out + done, *in++, size_t(n));
        } else {
            if (n > end - in) return -1;
            fbCopyShort(out + done, in, size_t(n));
            in += n;
        }
        done += n;
    }
    memset(out + done, 0, size_t(room - done));
    *used = int(in - coded);
    return done;
}

// A word of `bits` significant bits as 16 bits; larger values (no writer
// stores them) are taken as the largest.
uint16_t wordSample(uint32_t v, int bits) {
    if (bits >= 16) return uint16_t(v >> (bits - 16));
    const uint32_t top = (uint32_t(1) << bits) - 1;
    if (v >= top) return 65535;
    return uint16_t((v * 65535u + top / 2) / top);
}

// ---- planes and pixels ----

// plane c [x] = pixels[4x + c].
void deinterleave(const unsigned char *pixels, unsigned char *planes, size_t stride, int count) {
    uint8_t *const out[4] = {planes, planes + stride, planes + 2 * stride, planes + 3 * stride};
    unsigned lo[4], hi[4];  // the format keeps no range
    fbDeinterleave(out, pixels, size_t(count), lo, hi);
}

int rlaBitsPerChannel(FBstate *st) { return infoOf(st)->header.channelBits; }

// ---- reading ----

int activeWidth(const RLAheader &h) { return h.activeRight - h.activeLeft + 1; }

// Pointer to `count` file bytes at `at`, read ahead into runBuffer; null
// when the file has fewer (errno and *got tell why).
const unsigned char *fetch(FBstate *st, RLAinfo *info, off_t at, size_t count, ssize_t *got) {
    if (at >= info->runBufferFrom && size_t(at - info->runBufferFrom) <= info->runBufferHeld &&
        count <= info->runBufferHeld - size_t(at - info->runBufferFrom))
        return info->runBuffer + (at - info->runBufferFrom);
    info->runBufferHeld = 0;
    ssize_t n = fbPreadFull(st->fd, info->runBuffer, info->runBufferSize, at);
    *got = n;
    if (n < 0) return nullptr;
    info->runBufferFrom = at;
    info->runBufferHeld = size_t(n);
    return size_t(n) >= count ? info->runBuffer : nullptr;
}

// Re-reads the table entries up to `index` (the scanlines that follow it on
// the way down); false after a failed read, with the message set.
bool refreshEntries(FBstate *st, RLAinfo *info, int index) {
    const int from = index >= kRefreshEntries ? index - kRefreshEntries + 1 : 0;
    const int count = index - from + 1;
    int32_t fresh[kRefreshEntries];
    const size_t bytes = size_t(count) * 4;
    ssize_t n = fbPreadFull(st->fd, fresh, bytes, kHeaderSize + off_t(from) * 4);
    if (n != ssize_t(bytes)) {
        FBerrorf("FBreadScanline: offset table read failed for '%s': %s", st->fb->name,
                 shortReason(n, errno));
        return false;
    }
    swapEntries(fresh, count);
    // New entries may point at bytes rewritten since they were read ahead
    // (a file written again in place): read them afresh.
    if (memcmp(info->offsets + from, fresh, bytes) != 0) info->runBufferHeld = 0;
    memcpy(info->offsets + from, fresh, bytes);
    return true;
}

void clearScanline(FBstate *st, unsigned char *pixels) {
    const RLAinfo *info = infoOf(st);
    memset(pixels, 0, size_t(st->fb->width) * 4 * (info && info->wide ? 2 : 1));
}

// One channel of samples wider than a byte (or of bytes, in a file that
// also has wider ones) into `out` as 16-bit samples; missing samples are 0.
// Null, or why the record is bad.
const char *decodeWide(RLAinfo *info, const ChannelKind &k, const unsigned char *p, int length,
                       int count, uint16_t *out) {
    if (k.samples == RlaSamples::float32) {
        const int have = std::min(length / 4, count);
        for (int x = 0; x < have; ++x) {
            const uint32_t bits = fbLe32(p + 4 * x);
            float f;
            memcpy(&f, &bits, 4);
            out[x] = fbFloatSample(f);
        }
        std::fill(out + have, out + count, uint16_t(0));
        return nullptr;
    }
    unsigned char *const s = info->scratch;
    const size_t n = size_t(count);
    int at = 0;
    for (int b = 0; b < k.bytes; ++b) {
        int used = 0;
        if (rlaUnpackSpan(p + at, length - at, s + size_t(b) * n, count, &used) < 0)
            return "corrupt scanline record";
        at += used;
    }
    for (size_t x = 0; x < n; ++x) {
        switch (k.samples) {
        case RlaSamples::byte8: out[x] = uint16_t(s[x] * 257); break;
        case RlaSamples::half16:
            out[x] = fbFloatSample(fbHalfToFloat(uint16_t(s[x] << 8 | s[n + x])));
            break;
        case RlaSamples::word16: out[x] = wordSample(uint32_t(s[x] << 8 | s[n + x]), k.bits); break;
        case RlaSamples::word32:
            out[x] = wordSample(uint32_t(s[x]) << 24 | uint32_t(s[n + x]) << 16 |
                                    uint32_t(s[2 * n + x]) << 8 | s[3 * n + x],
                                k.bits);
            break;
        default: out[x] = 0; break;
        }
    }
    return nullptr;
}

// The decoded 16-bit planes into cells: one a pixel (the high bytes), or
// two with FBread16_set (the low bytes, then the high bytes).
void wideCells(const RLAinfo *info, size_t stride, int count, unsigned char *out) {
    const uint16_t *src[4];
    for (int b = 0; b < 4; ++b) src[b] = info->widePlanes + size_t(info->cellSource[b]) * stride;
    for (int x = 0; x < count; ++x) {
        for (int b = 0; b < 4; ++b) {
            const uint16_t v = src[b][x];
            if (info->wide) {
                out[8 * x + b] = uint8_t(v);
                out[8 * x + 4 + b] = uint8_t(v >> 8);
            } else {
                out[4 * x + b] = uint8_t(v >> 8);
            }
        }
    }
}

void stepDown(RLAinfo *info) {
    if (info->nextScanline > INT32_MIN) --info->nextScanline;
}

// One scanline, top first: `width`; 0 when it is not in the file yet (buffer
// cleared, ask again later) or its record is bad; -1 when the table cannot be
// read.  Scanlines outside the active window come back cleared.
int rlaReadScanline(FBstate *st, unsigned char *pixels) {
    RLAinfo *info = infoOf(st);
    const RLAheader &h = info->header;
    FB *fb = st->fb;
    const int y = info->nextScanline;
    if (y < h.activeBottom || y > h.activeTop) {
        clearScanline(st, pixels);
        stepDown(info);
        return fb->width;
    }
    const int index = y - info->firstScanline;
    if (info->offsets[index] <= kMissing) {
        if (!refreshEntries(st, info, index)) return -1;
        if (info->offsets[index] <= kMissing) {
            clearScanline(st, pixels);
            return 0;
        }
    }

    const int aw = activeWidth(h);
    const int planeSize = fb->width;
    off_t at = info->offsets[index];
    const char *reason = nullptr;
    // Colour channels, then the first matte; what follows is not read.
    const int colours = h.colourChannels;
    for (int c = 0; c < info->decoded && !reason; ++c) {
        const ChannelKind &kind = c < colours ? info->colour : info->matte;
        const size_t plane = size_t(c < colours ? c : 3);
        ssize_t got = 0;
        const unsigned char *p = fetch(st, info, at, 2, &got);
        // Unsigned: a noisy row 32767 wide codes to more than 32767 bytes.
        const int length = p ? int(fbBe16(p)) : 0;
        if (!p) {
            reason = shortReason(got, errno);
        } else if (length > maxCoded(kind, aw)) {
            reason = "corrupt scanline record";
        } else if (!(p = fetch(st, info, at + 2, size_t(length), &got))) {
            reason = shortReason(got, errno);
        } else if (info->wideFile) {
            reason =
                decodeWide(info, kind, p, length, aw, info->widePlanes + plane * size_t(planeSize));
            at += 2 + length;
        } else {
            unsigned char *bytes = info->planes + plane * size_t(planeSize);
            int done = rlaUnpackChannel(p, bytes, length, planeSize);
            if (done < 0) {
                reason = "corrupt scanline record";
            } else if (done < aw) {
                // A short channel reads as zeros, never as the last scanline.
                memset(bytes + done, 0, size_t(aw - done));
            }
            at += 2 + length;
        }
    }
    if (reason) {
        FBerrorf("problem reading RLA file '%s': %s\n", fb->name, reason);
        return 0;
    }
    if (aw != fb->width) clearScanline(st, pixels);
    const int first = h.activeLeft - h.windowLeft;
    if (info->wideFile) {
        wideCells(info, size_t(planeSize), aw, pixels + 4 * (info->wide ? 2 : 1) * first);
    } else {
        const unsigned char *src[4];
        for (int b = 0; b < 4; ++b)
            src[b] = info->planes + size_t(info->cellSource[b]) * size_t(planeSize);
        fbInterleave(pixels + 4 * first, src[0], src[1], src[2], src[3], size_t(aw));
    }
    stepDown(info);
    return fb->width;
}

// The whole picture into a bottom-up buffer; rows outside the active window
// are left as they are.  Stops at the first scanline that does not come.
int rlaReadImage(FBstate *st, unsigned char *pixels) {
    RLAinfo *info = infoOf(st);
    const RLAheader &h = info->header;
    FB *fb = st->fb;
    // With 16-bit reads a pixel takes two cells, and the answer counts cells.
    const int m = info->wide ? 2 : 1;
    st->cellsPerPixel = m;
    const size_t rowBytes = size_t(fb->width) * 4 * size_t(m);
    int total = 0;
    for (int row = fb->height - 1; row >= 0; --row) {
        const int y = info->nextScanline;
        if (y < h.activeBottom || y > h.activeTop) {
            stepDown(info);
            total += fb->width;
            continue;
        }
        int n = rlaReadScanline(st, pixels + size_t(row) * rowBytes);
        total += n;
        if (n != fb->width) break;
    }
    return m * total;
}

int rlaRead16(FBstate *st, int on) {
    RLAinfo *info = infoOf(st);
    if (!info || !info->wideFile) return 0;
    info->wide = on != 0;
    return info->wide ? 1 : 0;
}

void rlaDescribe(FBstate *st, FBimageInfo *facts) {
    const RLAinfo *info = infoOf(st);
    if (info) facts->readBits = info->wide ? 16 : 8;
}

// What a header holds, for a refusal.
void refuseLayout(FBstate *st, const RLAheader &h) {
    FBerrorf("FBopen: (%s) RLA image of %d colour, %d matte and %d auxiliary channels, colour "
             "storage type %d of %d bits, matte storage type %d of %d bits, is not supported.",
             st->fb->name, h.colourChannels, h.matteChannels, h.auxChannels, h.storageType,
             h.channelBits, h.matteType, h.matteBits);
}

bool headerSane(const RLAheader &h) {
    const int width = h.windowRight - h.windowLeft + 1;
    const int height = h.windowTop - h.windowBottom + 1;
    return width >= 1 && width <= FB_MAX_DIM && height >= 1 && height <= FB_MAX_DIM &&
           h.activeLeft >= h.windowLeft && h.activeLeft <= h.activeRight &&
           h.activeRight <= h.windowRight && h.activeBottom >= h.windowBottom &&
           h.activeBottom <= h.activeTop && h.activeTop <= h.windowTop;
}

// ---- writing ----

// Writes the table entries set since the last rewrite.  The file then holds
// what a rewrite of the whole table would leave: the others are in place.
// Answers 0 or the error number, with the message set.
int storeOffsets(FBstate *st, RLAinfo *info) {
    const int from = info->nextScanline + 1 - info->firstScanline;
    const int to = info->storedFrom;
    if (from >= to) return 0;
    int32_t *e = info->offsets + from;
    const size_t bytes = size_t(to - from) * 4;
    swapEntries(e, to - from);
    ssize_t n = fbPwriteFull(st->fd, e, bytes, kHeaderSize + off_t(from) * 4);
    int err = errno;
    swapEntries(e, to - from);
    if (n != ssize_t(bytes)) {
        FBerrorf("FBclose: (%s) File write failed: %s.", st->fb->name, FBstrerror(err));
        return err ? err : EIO;
    }
    info->storedFrom = from;
    return 0;
}

// One scanline, top first: `width`, or 0 when it could not be written
// completely.  A scanline beyond `height` is refused.
int rlaWriteScanline(FBstate *st, unsigned char *pixels) {
    RLAinfo *info = infoOf(st);
    FB *fb = st->fb;
    if (info->nextScanline < info->firstScanline) {
        FBerrorf("could not write RLA file '%s': %s\n", fb->name,
                 "more scanlines than the image height");
        return 0;
    }
    // Table entries are 32-bit: a record past 2 GiB could not be found again.
    if (info->endOffset > INT32_MAX) {
        FBerrorf("could not write RLA file '%s': %s\n", fb->name, FBstrerror(EFBIG));
        return 0;
    }
    const int width = fb->width;
    info->offsets[info->nextScanline - info->firstScanline] = int32_t(info->endOffset);
    --info->nextScanline;

    deinterleave(pixels, info->planes, size_t(width), width);
    unsigned char *rec = info->runBuffer;
    size_t used = 0;
    for (int c = 0; c < 4; ++c) {
        int n = rlaPackChannel(info->planes + size_t(c) * size_t(width), rec + used + 2, width);
        fbPutBe16(rec + used, uint16_t(n));
        used += 2 + size_t(n);
    }
    int err = 0;
    ssize_t n = fbPwriteFull(st->fd, rec, used, info->endOffset);
    if (n != ssize_t(used)) err = errno ? errno : EIO;
    if (n > 0) info->endOffset += n;
    // The table follows every fourth scanline: y = 1, 5, 9, ...
    if (info->nextScanline >= 0 && info->nextScanline % 4 == 0) {
        int tableErr = storeOffsets(st, info);
        if (!err) err = tableErr;
    }
    if (err) {
        FBerrorf("could not write RLA file '%s': %s\n", fb->name, FBstrerror(err));
        return 0;
    }
    return width;
}

int rlaWriteHeader(FBstate *st) {
    RLAinfo *info = infoOf(st);
    FB *fb = st->fb;
    if (lseek(st->fd, 0, SEEK_SET) < 0) {
        FBerrorf("FBopen: (%s) File seek failed: %s.", fb->name, FBstrerror(errno));
        releaseOwnedFd(st);
        return 0;
    }
    RLAheader &h = info->header;
    const int16_t right = int16_t(fb->width - 1), top = int16_t(fb->height - 1);
    h.windowLeft = h.activeLeft = 0;
    h.windowRight = h.activeRight = right;
    h.windowBottom = h.activeBottom = 0;
    h.windowTop = h.activeTop = top;
    snprintf(h.aspectRatio, sizeof h.aspectRatio, "%.2f", double(fb->width) / double(fb->height));
    unsigned char bytes[kHeaderSize];
    encodeHeader(h, bytes);
    ssize_t n = fbWriteFull(st->fd, bytes, kHeaderSize);
    if (n != kHeaderSize) {
        FBerrorf("Write of header failed for RLA image file '%s': %s", fb->name,
                 shortReason(n, errno));
        return 0;
    }
    const size_t entries = size_t(fb->height);
    info->offsets = static_cast<int32_t *>(FBalloc(entries * 4, "FBheader"));
    memset(info->offsets, 0, entries * 4);
    info->tableSize = int32_t(entries);
    info->firstScanline = 0;
    info->nextScanline = fb->height - 1;
    info->storedFrom = int32_t(entries);
    // The table goes straight behind the header, also in a file that was longer.
    n = fbPwriteFull(st->fd, info->offsets, entries * 4, kHeaderSize);
    if (n != ssize_t(entries * 4)) {
        FBerrorf("Write of offset table failed for RLA image file '%s': %s", fb->name,
                 shortReason(n, errno));
        return 0;
    }
    info->endOffset = kHeaderSize + off_t(entries) * 4;
    const size_t width = size_t(fb->width);
    // One record: four lengths and four channels of at most 2 x width bytes.
    info->runBufferSize = 4 * (2 + 2 * width);
    info->runBuffer = allocBytes(info->runBufferSize, "FBheader");
    info->planes = allocBytes(4 * width, "FBheader");
    return 1;
}

void fillWrittenHeader(RLAheader &h, const char *name) {
    h.frame = 1;
    h.colourChannels = 3;
    h.matteChannels = 1;
    h.revision = -2;
    // Bounded: a huge or odd gamma is cut to the field.
    snprintf(h.gamma, sizeof h.gamma, "%.4f", double(Rr_gamma_value));
    copyText(h.redPrimary, sizeof h.redPrimary, "0.6700 0.3300");
    copyText(h.greenPrimary, sizeof h.greenPrimary, "0.2100 0.7100");
    copyText(h.bluePrimary, sizeof h.bluePrimary, "0.1400 0.0800");
    copyText(h.whitePoint, sizeof h.whitePoint, "0.3100 0.3160");
    h.jobNumber = -1;
    copyText(h.fileName, sizeof h.fileName, name);
    copyText(h.description, sizeof h.description, "One of them spanky Orlix generated RLA images");
    copyText(h.program, sizeof h.program, "Orlix");
    machineName(h.machine);
    userName(h.user);
    dateText(h.date, sizeof h.date);
    copyText(h.aspect, sizeof h.aspect, "user defined");
    copyText(h.aspectRatio, sizeof h.aspectRatio, "1.0");
    copyText(h.channelFormat, sizeof h.channelFormat, "rgb");
    copyText(h.time, sizeof h.time, "00:00:00");
    copyText(h.filter, sizeof h.filter, "unknown");
    h.channelBits = 8;
    h.matteBits = 8;
}

// Finishes a written file (the table, on a caller's descriptor too, which
// stays open) and releases everything; copes with a writer whose header step
// failed.
int rlaClose(FBstate *st) {
    RLAinfo *info = infoOf(st);
    int result = 1;
    if (st->fd >= 0 && info && info->writing && info->offsets && storeOffsets(st, info) != 0)
        result = 0;
    if (st->ownsFd && st->fd >= 0) {
        if (close(st->fd) != 0 && info && info->writing && result) {
            FBerrorf("FBclose: (%s) File write failed: %s.", st->fb->name, FBstrerror(errno));
            result = 0;
        }
    }
    st->ownsFd = 0;
    st->fd = -1;
    freeInfo(info);
    st->module = nullptr;
    return result;
}

// Probe and open.  Answers -1, quietly, for anything that is not an RLA
// header (also when fd cannot seek); 0 with the message set for an RLA file
// that cannot be read.
int rlaOpenRead(FBstate *st) {
    FB *fb = st->fb;
    unsigned char bytes[kHeaderSize];
    if (lseek(st->fd, 0, SEEK_SET) < 0) return -1;
    if (fbReadFull(st->fd, bytes, kHeaderSize) != kHeaderSize) return -1;
    InfoPtr info = newInfo();
    RLAheader &h = info->header;
    decodeHeader(bytes, h);
    // No magic number: the channel format and counts a header can have.
    if (memcmp(h.channelFormat, "rgb", 3) != 0 || h.storageType < 0 || h.storageType > 15 ||
        h.colourChannels < 0 || h.matteChannels < 0 || h.auxChannels < 0 ||
        h.colourChannels + h.matteChannels + h.auxChannels == 0)
        return -1;

    info->colour = channelKind(h.storageType, h.channelBits);
    info->matte = channelKind(h.matteType, h.matteBits);
    if ((h.colourChannels != 1 && h.colourChannels != 3) ||
        info->colour.samples == RlaSamples::none ||
        (h.matteChannels > 0 && info->matte.samples == RlaSamples::none)) {
        refuseLayout(st, h);
        return 0;
    }
    info->decoded = h.colourChannels + (h.matteChannels > 0 ? 1 : 0);
    info->wideFile = info->colour.samples != RlaSamples::byte8 ||
                     (h.matteChannels > 0 && info->matte.samples != RlaSamples::byte8);
    if (!headerSane(h)) {
        FBerrorf("FBopen: (%s) corrupt RLA header.", fb->name);
        return 0;
    }
    const int entries = h.activeTop - h.activeBottom + 1;
    info->tableSize = entries;
    info->offsets = static_cast<int32_t *>(FBalloc(size_t(entries) * 4, "FBopen"));
    ssize_t n = fbPreadFull(st->fd, info->offsets, size_t(entries) * 4, kHeaderSize);
    if (n != ssize_t(entries) * 4) {
        FBerrorf("offset table read failed for RLA file '%s': %s", fb->name, shortReason(n, errno));
        return 0;
    }
    swapEntries(info->offsets, entries);

    const size_t width = size_t(h.windowRight - h.windowLeft + 1);
    const int aw = activeWidth(h);
    const int coded =
        std::max(maxCoded(info->colour, aw), h.matteChannels > 0 ? maxCoded(info->matte, aw) : 0);
    const size_t record = size_t(info->decoded) * (2 + size_t(coded));
    info->runBufferSize = record > kReadAhead ? record : kReadAhead;
    info->runBuffer = allocBytes(info->runBufferSize, "FBheader");
    info->runBufferFrom = 0;
    info->runBufferHeld = 0;
    // Cleared: without a matte channel the matte plane stays zero.
    if (info->wideFile) {
        info->widePlanes = static_cast<uint16_t *>(FBalloc(4 * width * 2, "FBopen"));
        memset(info->widePlanes, 0, 4 * width * 2);
        info->scratch = allocBytes(4 * size_t(aw), "FBopen");
    } else {
        info->planes = allocBytes(4 * width, "FBopen");
        memset(info->planes, 0, 4 * width);
    }
    info->firstScanline = h.activeBottom;
    info->nextScanline = h.windowTop;

    // Cells as the other formats lay them out: grey alone in byte 3, grey
    // with a matte in bytes 0 to 2; plane 3 (the matte) is zero without one.
    const bool matte = h.matteChannels > 0;
    const bool grey = h.colourChannels == 1;
    const int source[3][4] = {{0, 1, 2, 3}, {3, 3, 3, 0}, {0, 0, 0, 3}};
    memcpy(info->cellSource, source[!grey ? 0 : matte ? 2 : 1], sizeof info->cellSource);
    fb->channels = int16_t(matte ? 4 : grey ? 1 : 3);
    const int bits = info->colour.bits, matteBits = info->matte.bits;
    const int auxBits = h.auxBits > 0 ? h.auxBits : 8;
    const int samples = h.colourChannels + h.matteChannels + h.auxChannels;
    const int pixelBits =
        h.colourChannels * bits + h.matteChannels * matteBits + h.auxChannels * auxBits;
    const int cells = grey ? (matte ? FB_CELLS_GREY_ALPHA : FB_CELLS_MATTE)
                           : (matte ? FB_CELLS_RGBA : FB_CELLS_RGB);
    st->facts = fbFacts(cells, samples, matte ? h.colourChannels : -1,
                        matte ? FB_ALPHA_UNSPECIFIED : FB_ALPHA_NONE, bits, pixelBits);
    if (info->wideFile) st->facts.wideBits = 16;
    st->describe = rlaDescribe;
    st->read16 = rlaRead16;
    fb->width = int16_t(width);
    fb->height = int16_t(h.windowTop - h.windowBottom + 1);
    fb->row = int16_t(fb->height - 1);
    fb->type = FB_TYPE_RLA;
    st->readScanline = fb->mode == FB_READ_SCANLINE ? rlaReadScanline : rlaReadImage;
    st->bitsPerChannel = rlaBitsPerChannel;
    st->closeImage = rlaClose;
    st->writeScanline = nullptr;
    st->writeHeader = nullptr;
    st->module = info.release();
    return 1;
}

int rlaOpenWrite(FBstate *st) {
    FB *fb = st->fb;
    if (!fbCreateOutput(st, "RLA")) return 0;
    InfoPtr info = newInfo();
    info->writing = true;
    fillWrittenHeader(info->header, fb->name);
    unsigned char bytes[kHeaderSize];
    encodeHeader(info->header, bytes);
    // Provisional: the window is still empty until the header step.
    ssize_t n = fbWriteFull(st->fd, bytes, kHeaderSize);
    if (n != kHeaderSize) {
        FBerrorf("Write of header failed for RLA image file '%s': %s", fb->name,
                 shortReason(n, errno));
        releaseOwnedFd(st);
        return 0;
    }
    FBsetWriter(st, rlaWriteScanline);
    st->bitsPerChannel = rlaBitsPerChannel;
    st->writeHeader = rlaWriteHeader;
    st->closeImage = rlaClose;
    st->readScanline = nullptr;
    fb->type = FB_TYPE_RLA;
    fb->width = fb->height = fb->row = -1;
    st->module = info.release();
    return 1;
}

int rlaRead(FBstate *st, const unsigned char *) { return rlaOpenRead(st); }

// No magic number: the first 8 bytes must be a window a picture can have.
FBbound rlaDecompressedBound(const FBspooled &data) {
    const unsigned char *h = data.head;
    const int w = int(int16_t(fbBe16(h + 2))) - int16_t(fbBe16(h)) + 1;
    const int ht = int(int16_t(fbBe16(h + 6))) - int16_t(fbBe16(h + 4)) + 1;
    if (w < 1 || w > FB_MAX_DIM || ht < 1 || ht > FB_MAX_DIM) return {};
    unsigned char bytes[kHeaderSize];
    if (data.read(0, bytes, kHeaderSize) < size_t(kHeaderSize)) return {kHeaderSize, false, true};
    RLAheader hd;
    decodeHeader(bytes, hd);
    // Header, scanline table, and the channels of a scanline (those the
    // reader skips too) of at most the coded bytes it takes of one, each
    // behind its 2-byte length.
    const ChannelKind colour = channelKind(hd.storageType, hd.channelBits);
    const ChannelKind matte = channelKind(hd.matteType, hd.matteBits);
    // Auxiliary channels of a kind the reader does not know may hold 4-byte
    // samples, as floats.
    ChannelKind aux = channelKind(hd.auxType, hd.auxBits);
    if (aux.samples == RlaSamples::none) aux = channelKind(4, 32);
    const uint64_t channels = uint64_t(std::max<int>(hd.colourChannels, 0)) +
                              uint64_t(std::max<int>(hd.matteChannels, 0)) +
                              uint64_t(std::max<int>(hd.auxChannels, 0));
    const uint64_t coded =
        uint64_t(std::max({maxCoded(colour, w), maxCoded(matte, w), maxCoded(aux, w)}));
    const uint64_t uh = uint64_t(ht);
    const uint64_t record = std::max<uint64_t>(channels, 4) * (2 + coded);
    return fbFinalBound(fbCapDecompressed((740 + 4 * uh + uh * record) * 2 + (64 << 10)), false);
}
int rlaWrite(FBstate *st, int, const FBwriteSize &) { return rlaOpenWrite(st); }

// The header is written again at the close, with the window.
constexpr FBwriter kWriters[] = {{"rla", FB_TYPE_RLA, FB_WRITER_SEEKS}};

}  // namespace

// No magic number: the read-open probes the whole header.
const FBformat fbFormatRla = {"rla",    ".rla", nullptr,  rlaRead,
                              rlaWrite, 0,      kWriters, rlaDecompressedBound};
