// SGI images through imglib.  Reads every image imglib opens (verbatim or
// run-length, 1 or 2 bytes per sample, any channel count, colormap kinds 0,
// 1 and 2; other kinds open and deliver nothing); writes run-length images
// of 1 byte per sample.  Refuses pipes and pictures wider or taller than a
// handle can say.
//
// A file being written carries current row tables every fourth row, and a
// reader refreshes the current row's entries before each scanline, so a
// reader can follow a writer.  Neither costs more for a taller picture.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "formats.h"
#include "imglib_internal.h"


namespace {

constexpr off_t kTableStart = 512;

// Channel rows a scanline writes: at most five (colour, alpha, and alpha
// again in the last channel of a picture of five or more).
constexpr int kMaxRowsPut = 5;

// Writer's record of what the file's tables still lack.
struct SgiWriter {
    int dirtyLo;  // rows put since the last table write; none when lo > hi
    int dirtyHi;
    uint8_t *packed;       // a scanline's packed channel rows, written at once
    bool failed;           // a row or table write failed: the close fails too
    char firstError[256];  // the text of the first failure, given again at close
};

struct SgiReader;

// The module's record on the state: the image, and the reader's windows or
// the writer's record (from the header step on).
struct SgiRecord {
    SgiImage *image;
    SgiReader *reader;
    SgiWriter *writer;
    bool wide;  // FBread16_set: 2-byte samples delivered whole, two cells a pixel;
                // a writer of FB_TYPE_SGI16: they are taken so and written whole
};

SgiRecord *recordOf(FBstate *st) { return static_cast<SgiRecord *>(st->module); }
SgiImage *imageOf(FBstate *st) { return st->module ? recordOf(st)->image : nullptr; }

SgiRecord *newRecord(FBstate *st) {
    auto *rec = static_cast<SgiRecord *>(FBalloc(sizeof(SgiRecord), "FBopen"));
    *rec = SgiRecord{nullptr, nullptr, nullptr, false};
    st->module = rec;
    return rec;
}

// Fails the scanline call with `text`; the first failure is kept for the close.
int failWrite(FBstate *st, const char *text) {
    auto *w = recordOf(st)->writer;
    if (text != FBgetError()) FBerror(text);
    if (!w->failed) {
        w->failed = true;
        snprintf(w->firstError, sizeof w->firstError, "%s", FBgetError());
    }
    return 0;
}

// ---- buffers: four byte planes and four rows of 16-bit samples in st->buffer ----

size_t planeStride(int width) { return (size_t(width) + 15) & ~size_t(15); }

uint8_t *plane(FBstate *st, int c) { return st->buffer + size_t(c) * planeStride(st->fb->width); }

uint16_t *samples16(FBstate *st, int c = 0) {
    const size_t stride = planeStride(st->fb->width);
    return reinterpret_cast<uint16_t *>(st->buffer + 4 * stride + 2 * size_t(c) * stride);
}

void allocRowBuffers(FBstate *st, const char *caller) {
    const size_t bytes = 4 * planeStride(st->fb->width) + 8 * planeStride(st->fb->width);
    st->buffer = static_cast<unsigned char *>(FBalloc(bytes, caller));
    memset(st->buffer, 0, bytes);
}

// ---- the default colour map of colormap kinds 1 and 2 ----

struct ColourMap {
    uint8_t rgb[256][3];
};

const ColourMap &defaultColourMap() {
    static const ColourMap map = [] {
        static const uint8_t grey8[8][3] = {{85, 85, 85},   {198, 113, 113}, {113, 198, 113},
                                            {142, 142, 56}, {113, 113, 198}, {142, 56, 142},
                                            {56, 142, 142}, {170, 170, 170}};
        ColourMap m{};
        for (int i = 0; i < 256; ++i) {
            uint8_t *e = m.rgb[i];
            if (i < 8) {
                e[0] = uint8_t(255 * (i & 1));
                e[1] = uint8_t(255 * ((i >> 1) & 1));
                e[2] = uint8_t(255 * ((i >> 2) & 1));
            } else if (i < 16) {
                memcpy(e, grey8[i - 8], 3);
            } else if (i < 32) {
                e[0] = uint8_t(17 * (i - 16));
            } else if (i < 56) {
                e[0] = e[1] = e[2] = uint8_t(255 * (i - 31) / 25);
            } else {
                const int j = i - 56;
                e[0] = uint8_t(255 * (j % 5) / 4);
                e[1] = uint8_t(255 * (j / 25) / 7);
                e[2] = uint8_t(255 * ((j / 5) % 5) / 4);
            }
        }
        return m;
    }();
    return map;
}

// ---- reading ----

int sgiBitsPerChannel(FBstate *st) {
    if (!imageOf(st)) {
        FBerrorf("FBget_BitsPerChannel: (%s) SGI header is NULL: %s.", st->fb->name,
                 FBstrerror(errno));
        return -1;
    }
    return 8 * (imageOf(st)->type & 0xFF);
}

// ---- the reader's windows on the file ----
//
// Rows come from up to four windows of file bytes, one per channel read, so
// that channel planes far apart in the file each keep their own; a row is
// served by any window that holds it whole.  Table entries of kTableRows
// rows are taken from the file at once; a window of them is taken again
// whenever the current row's entry does not yet point at a row.  A writer
// puts a row before its entries, and every window is dropped when a take
// finds entries changed, so a row is never served from bytes read before it
// was put (the bytes there may be another picture's, in a file written
// again in place).

constexpr int kTableRows = 64;
constexpr size_t kMinWindow = 64 * 1024;

struct Window {
    off_t start;
    size_t len;
    bool backward;  // rows come at falling offsets: the next read ends at the row
    unsigned char *data;
};

struct SgiReader {
    int tableLo, tableHi;  // rows whose entries were taken from the file; none when lo > hi
    size_t windowBytes;
    Window window[4];
};

SgiReader *newReader(const SgiImage *im) {
    const size_t rowMax =
        IMG_ISRLE(im->type) ? imgRowBufBytes(im->columns) : size_t(im->columns) * (im->type & 0xFF);
    const size_t bytes = std::max(kMinWindow, (rowMax + 4095) & ~size_t(4095));
    auto *r = static_cast<SgiReader *>(FBalloc(sizeof(SgiReader) + 4 * bytes, "FBopen"));
    r->tableLo = 0;
    r->tableHi = -1;
    r->windowBytes = bytes;
    auto *data = reinterpret_cast<unsigned char *>(r + 1);
    for (int z = 0; z < 4; ++z)
        // Verbatim planes are read from their top row down, against the file.
        r->window[z] = Window{0, 0, !IMG_ISRLE(im->type), data + size_t(z) * bytes};
    return r;
}

// The n bytes at `at` for channel z, or null with imglib's read texts.
// `busy` marks the windows whose bytes this scanline still uses: a refill
// takes channel z's own window unless an earlier channel's row lies in it.
const unsigned char *rowBytes(SgiReader *r, const SgiImage *im, int fd, int z, off_t at, size_t n,
                              unsigned *busy) {
    for (int k = 0; k < 4; ++k) {
        const Window &w = r->window[k];
        if (at >= w.start && n <= w.len && size_t(at - w.start) <= w.len - n) {
            *busy |= 1u << k;
            return w.data + (at - w.start);
        }
    }
    int k = z;
    while (*busy & (1u << k)) k = (k + 1) % 4;
    *busy |= 1u << k;
    Window &w = r->window[k];
    if (w.len > 0) w.backward = at < w.start;
    const off_t end = at + off_t(n);
    const off_t start = w.backward ? std::max<off_t>(0, end - off_t(r->windowBytes)) : at;
    const ssize_t got = fbPreadFull(fd, w.data, r->windowBytes, start);
    const int err = errno;
    w.start = start;
    w.len = got > 0 ? size_t(got) : 0;
    if (got >= end - start) return w.data + (at - start);
    if (got < 0)
        img_seterror("img_read (%.80s): read failed. %s", im->name, imgSysText(err));
    else
        img_seterror("%.80s: EOF", im->name);
    return nullptr;
}

// Whether entry i names a row that could be read.
bool entryReady(const SgiImage *im, long i) {
    return im->rowstart[i] >= uint32_t(kTableStart) && im->rowsize[i] > 0 &&
           size_t(im->rowsize[i]) <= imgRowBufBytes(im->columns);
}

// A writer may have appended rows since: take the entries of this row and
// the rows below it in the window from the file again, for each channel the
// scanline reads, unless the last take already gave this row's entries.
void refreshEntries(FBstate *st, SgiReader *r, int y, int channelsRead) {
    SgiImage *im = imageOf(st);
    bool ready = y >= r->tableLo && y <= r->tableHi;
    for (int z = 0; ready && z < channelsRead; ++z) {
        const long i = imgTableIndex(im, y, z);
        ready = i < 0 || entryReady(im, i);
    }
    if (ready) return;
    const int lo = std::max(0, y - kTableRows + 1);
    const off_t sizes = kTableStart + 4 * off_t(im->rows) * im->channels;
    r->tableLo = lo;
    r->tableHi = y;
    for (int z = 0; z < channelsRead; ++z) {
        const long first = imgTableIndex(im, lo, z), last = imgTableIndex(im, y, z);
        if (first < 0 || last < first) continue;
        const size_t n = size_t(last - first + 1);
        uint32_t entries[2][kTableRows];
        ssize_t got[2];
        bool changed = false;
        got[0] = fbPreadFull(st->fd, entries[0], 4 * n, kTableStart + 4 * off_t(first));
        got[1] = got[0] < 0 ? -1 : fbPreadFull(st->fd, entries[1], 4 * n, sizes + 4 * off_t(first));
        const int err = got[1] < 0 ? errno : EIO;
        const size_t whole = size_t(std::max<ssize_t>(0, std::min(got[0], got[1]))) / 4;
        for (size_t k = 0; k < whole; ++k) {
            uint32_t start = entries[0][k], size = entries[1][k];
            if (im->swapped) {
                start = __builtin_bswap32(start);
                size = __builtin_bswap32(size);
            }
            const size_t i = size_t(first) + k;
            changed = changed || im->rowstart[i] != start || im->rowsize[i] != int32_t(size);
            im->rowstart[i] = start;
            im->rowsize[i] = int32_t(size);
        }
        // New entries may point at bytes written since a window took them
        // (a file written again in place): windows are read afresh.
        if (changed)
            for (Window &w : r->window) w.len = 0;
        if (whole < n) {
            if (err == ESPIPE)
                FBerrorf("FBread: (%s) File seek failed: %s.", st->fb->name, FBstrerror(err));
            else
                FBerrorf("FBread: (%s) File read failed: %s.", st->fb->name, FBstrerror(err));
            r->tableHi = -1;
            return;
        }
    }
}

// getrow through the windows, with its texts in the core's error text:
// answers the row status and points *row at the samples of row y of
// channel z.  Verbatim rows of bytes come straight from a window; others
// are decoded into `out`.
template <class T> int sgiGetRow(FBstate *st, T *out, int y, int z, unsigned *busy, const T **row) {
    SgiImage *im = imageOf(st);
    auto *r = recordOf(st)->reader;
    long offset = 0, n = 0;
    int s = imgLocateRow(im, y, z, &offset, &n);
    *row = out;
    if (s == IMG_ROW_OK) {
        const unsigned char *bytes = rowBytes(r, im, st->fd, z & 3, off_t(offset), size_t(n), busy);
        if (!bytes) {
            s = IMG_ROW_FAILED;
        } else {
            if constexpr (sizeof(T) == 1) {
                if (!IMG_ISRLE(im->type) && (im->type & 0xFF) == 1) {
                    *row = bytes;
                    return IMG_ROW_OK;
                }
            }
            s = imgDecodeRow(im, bytes, n, out);
        }
    }
    switch (s) {
    case IMG_ROW_NOT_OPEN: FBerror("image not open for read."); break;
    // "wierd" as hosts have always matched it: keep the spelling.
    case IMG_ROW_BAD_TYPE: FBerror("wierd image type\n"); break;
    case IMG_ROW_BAD_BPP: FBerror("wierd bpp\n"); break;
    case IMG_ROW_CORRUPT: FBerror("corrupt run-length row"); break;
    case IMG_ROW_FAILED: FBerrorf("FBread: (%s) %s", st->fb->name, img_geterror()); break;
    default: break;
    }
    return s;
}

// Bytes of channels whose rows were never written stay as the caller had them.
void mapChannels(FBstate *st, unsigned char *px, const uint8_t *const p[4], int count,
                 unsigned ok) {
    const size_t n = size_t(st->fb->width);
    if (count >= 3 && ok == (1u << count) - 1) {
        fbInterleave(px, p[0], p[1], p[2], count == 4 ? p[3] : nullptr, n);
        return;
    }
    if (count == 1) {
        for (size_t i = 0; i < n; ++i) px[4 * i + 3] = p[0][i];
        return;
    }
    for (int c = 0; c < count && c < 3; ++c) {
        if (!(ok & (1u << c))) continue;
        for (size_t i = 0; i < n; ++i) px[4 * i + size_t(c)] = p[c][i];
    }
    if (count < 4) {
        for (size_t i = 0; i < n; ++i) px[4 * i + 3] = 0xFF;
    } else if (ok & 8) {
        for (size_t i = 0; i < n; ++i) px[4 * i + 3] = p[3][i];
    }
}

// 16-bit samples to two cells a pixel, the low bytes in the first, laid
// out as mapChannels lays out bytes; channels not delivered read 65535.
void mapChannels16(FBstate *st, unsigned char *px, const uint16_t *const p[4], int count,
                   unsigned ok) {
    const size_t n = size_t(st->fb->width);
    const auto put = [px](size_t i, int b, uint16_t v) {
        px[8 * i + size_t(b)] = uint8_t(v);
        px[8 * i + 4 + size_t(b)] = uint8_t(v >> 8);
    };
    if (count == 1) {
        for (size_t i = 0; i < n; ++i) put(i, 3, p[0][i]);
        return;
    }
    for (int c = 0; c < count && c < 3; ++c) {
        if (!(ok & (1u << c))) continue;
        for (size_t i = 0; i < n; ++i) put(i, c, p[c][i]);
    }
    if (count < 4) {
        for (size_t i = 0; i < n; ++i) put(i, 3, 0xFFFF);
    } else if (ok & 8) {
        for (size_t i = 0; i < n; ++i) put(i, 3, p[3][i]);
    }
}

// Called for one scanline, top row first; delivers width pixels or nothing (0).
int sgiReadScanline(FBstate *st, unsigned char *pixels) {
    FB *fb = st->fb;
    SgiImage *im = imageOf(st);
    if (fb->row < 0) return 0;
    const int y = fb->row;
    const uint32_t kind = im->colormap;
    const int count = kind == 0 ? std::min<int>(im->channels, 4) : (kind == 1 || kind == 2) ? 1 : 0;
    if (IMG_ISRLE(im->type)) refreshEntries(st, recordOf(st)->reader, y, count);
    if (count == 0) return 0;
    if (kind == 0 && recordOf(st)->wide) {
        const uint16_t *p[4] = {};
        unsigned busy = 0;
        if (sgiGetRow(st, samples16(st, 0), y, 0, &busy, &p[0]) != IMG_ROW_OK) return 0;
        unsigned ok = 1;
        for (int c = 1; c < count; ++c) {
            const int status = sgiGetRow(st, samples16(st, c), y, c, &busy, &p[c]);
            if (status == IMG_ROW_OK)
                ok |= 1u << c;
            else if (status != IMG_ROW_UNWRITTEN)
                return 0;
        }
        mapChannels16(st, pixels, p, count, ok);
    } else if (kind == 0) {
        const uint8_t *p[4] = {};
        unsigned busy = 0;
        if (sgiGetRow(st, plane(st, 0), y, 0, &busy, &p[0]) != IMG_ROW_OK) return 0;
        unsigned ok = 1;
        for (int c = 1; c < count; ++c) {
            const int status = sgiGetRow(st, plane(st, c), y, c, &busy, &p[c]);
            if (status == IMG_ROW_OK) ok |= 1u << c;
            // A damaged or missing row fails the scanline as channel 0's does; one
            // not stored yet comes later with the rest.
            else if (status != IMG_ROW_UNWRITTEN)
                return 0;
        }
        mapChannels(st, pixels, p, count, ok);
    } else {
        unsigned busy = 0;
        const uint16_t *s = nullptr;
        if (sgiGetRow(st, samples16(st), y, 0, &busy, &s) != IMG_ROW_OK) return 0;
        // 2-byte indices: their low byte, as the map has 256 entries.
        const ColourMap &map = defaultColourMap();
        for (int i = 0; i < fb->width; ++i) {
            const uint8_t *e = map.rgb[uint8_t(s[i])];
            pixels[4 * i] = e[0];
            pixels[4 * i + 1] = e[1];
            pixels[4 * i + 2] = e[2];
        }
    }
    --fb->row;
    return fb->width;
}

// Whole picture: with 16-bit reads a pixel takes two cells, and the answer
// counts cells.
int sgiReadImage(FBstate *st, unsigned char *pixels) {
    const int m = recordOf(st)->wide ? 2 : 1;
    st->cellsPerPixel = m;
    return m * FBwholeImage(st, pixels, sgiReadScanline);
}

int sgiRead16(FBstate *st, int on) {
    SgiRecord *rec = recordOf(st);
    const SgiImage *im = rec ? rec->image : nullptr;
    // Colour-map indices go through the map: 8 bits.
    if (!im || im->colormap != 0 || (im->type & 0xFF) != 2) return 0;
    rec->wide = on != 0;
    return rec->wide ? 1 : 0;
}

void sgiDescribe(FBstate *st, FBimageInfo *facts) {
    const SgiRecord *rec = recordOf(st);
    if (rec) facts->readBits = rec->wide ? 16 : 8;
}

// What FBgetImageInfo reports of an image the read-open took.
FBimageInfo sgiFacts(const SgiImage *im) {
    const int z = int(im->channels), bits = 8 * int(im->type & 0xFF);
    FBimageInfo f;
    if (im->colormap != 0) {
        f = fbFacts(FB_CELLS_RGB, z, -1, FB_ALPHA_NONE, bits, z * bits);
        f.colormapped = 1;
        return f;
    }
    // Channel 3 is alpha, also of five or more, as the scanline reader takes it.
    if (z == 1)
        f = fbFacts(FB_CELLS_MATTE, z, -1, FB_ALPHA_NONE, bits, z * bits);
    else if (z == 2)
        f = fbFacts(FB_CELLS_GREY_LOW, z, 1, FB_ALPHA_UNSPECIFIED, bits, z * bits);
    else if (z == 3)
        f = fbFacts(FB_CELLS_RGB, z, -1, FB_ALPHA_NONE, bits, z * bits);
    else
        f = fbFacts(FB_CELLS_RGBA, z, 3, FB_ALPHA_UNSPECIFIED, bits, z * bits);
    if (bits == 16) f.wideBits = 16;
    return f;
}

// ---- writing ----

// Puts entries [first, first + count) of both tables into the file,
// big-endian, sizes first; `who` begins the failure's text.
bool putEntries(FBstate *st, size_t first, size_t count, const char *who = "") {
    SgiImage *im = imageOf(st);
    const size_t n = size_t(im->rows) * im->channels;
    const uint32_t *tables[2] = {im->rowstart, reinterpret_cast<const uint32_t *>(im->rowsize)};
    unsigned char chunk[8192];
    for (int t = 1; t >= 0; --t) {
        for (size_t i = first; i < first + count;) {
            const size_t k = std::min(first + count - i, sizeof chunk / 4);
            imgTableToFile(tables[t] + i, k, chunk);
            const off_t at = kTableStart + 4 * off_t(size_t(t) * n + i);
            if (fbPwriteFull(st->fd, chunk, k * 4, at) != ssize_t(k * 4)) {
                if (errno == ESPIPE)
                    FBerrorf("%s(%s) File seek failed: %s.", who, st->fb->name, FBstrerror(errno));
                else
                    FBerrorf("%s(%s) File write failed: %s.", who, st->fb->name, FBstrerror(errno));
                return false;
            }
            i += k;
        }
    }
    return true;
}

// Channel rows of a scanline: image channel z takes pixel byte `lane`.
struct RowPlan {
    int count;
    int z[kMaxRowsPut];
    int lane[kMaxRowsPut];
};

RowPlan planFor(int channels) {
    if (channels == 1) return {1, {0}, {3}};
    // Two channels: bytes 0 and 1, as the reader maps a 2-channel file.
    if (channels == 2) return {2, {0, 1}, {0, 1}};
    if (channels == 3) return {3, {0, 1, 2}, {0, 1, 2}};
    if (channels == 4) return {4, {0, 1, 2, 3}, {0, 1, 2, 3}};
    // Alpha goes where readers take it, channel 3, and also into the last
    // channel, where files written here have always carried it.
    return {5, {0, 1, 2, 3, channels - 1}, {0, 1, 2, 3, 3}};
}

// The whole tables are in the file from the header step on; a table write
// puts only the rows put since.  Channels go last to first and sizes before
// starts, so the start of channel 0 lands last: a reader that takes channel
// 0's start first and finds the row there finds every other entry of that
// row too, never a scanline of which only some channels are in the tables.
bool writeTables(FBstate *st, const RowPlan &plan) {
    auto *w = recordOf(st)->writer;
    SgiImage *im = imageOf(st);
    bool ok = true;
    if (w->dirtyLo <= w->dirtyHi) {
        for (int k = plan.count - 1; ok && k >= 0; --k) {
            const long lo = imgTableIndex(im, w->dirtyLo, plan.z[k]);
            const long hi = imgTableIndex(im, w->dirtyHi, plan.z[k]);
            if (lo >= 0 && hi >= lo) ok = putEntries(st, size_t(lo), size_t(hi - lo + 1));
        }
    }
    if (!ok) {
        FBerrorf("FBwrite: offset table read failed for SGI file'%s': %s", st->fb->name,
                 FBstrerror(errno));
        return false;
    }
    w->dirtyLo = INT_MAX;
    w->dirtyHi = -1;
    return true;
}

// Two cells a pixel, the high bytes first, into four planes of 16-bit
// samples, with each plane's smallest and largest sample.
void deinterleaveCells(uint16_t *const out[4], const unsigned char *cells, size_t n, unsigned lo[4],
                       unsigned hi[4]) {
    for (int c = 0; c < 4; ++c) {
        lo[c] = 0xFFFF;
        hi[c] = 0;
    }
    for (size_t i = 0; i < n; ++i, cells += 8) {
        for (int c = 0; c < 4; ++c) {
            const unsigned v = unsigned(cells[c]) << 8 | cells[4 + c];
            out[c][i] = uint16_t(v);
            lo[c] = std::min(lo[c], v);
            hi[c] = std::max(hi[c], v);
        }
    }
}

// Called for one scanline, top row first; answers width, or 0 on failure.
int sgiWriteScanline(FBstate *st, unsigned char *pixels) {
    FB *fb = st->fb;
    SgiImage *im = imageOf(st);
    auto *w = recordOf(st)->writer;
    if (fb->row < 0) return 0;
    const int y = fb->row;
    const RowPlan plan = planFor(fb->channels);
    const bool wide = recordOf(st)->wide;
    uint8_t *const planes[4] = {plane(st, 0), plane(st, 1), plane(st, 2), plane(st, 3)};
    uint16_t *const words[4] = {samples16(st, 0), samples16(st, 1), samples16(st, 2),
                                samples16(st, 3)};
    unsigned lo[4], hi[4];
    if (wide)
        deinterleaveCells(words, pixels, size_t(fb->width), lo, hi);
    else
        fbDeinterleave(planes, pixels, size_t(fb->width), lo, hi);
    w->dirtyLo = std::min(w->dirtyLo, y);
    w->dirtyHi = std::max(w->dirtyHi, y);
    // The channel rows follow one another at the append position.
    const uint32_t at = im->appendPos;
    long n = 0;
    bool packed = true;
    for (int k = 0; packed && k < plan.count; ++k) {
        const int c = plan.lane[k];
        const long r = wide ? imgPackRow16(im, words[c], y, plan.z[k], w->packed + n, lo[c], hi[c])
                            : imgPackRow(im, planes[c], y, plan.z[k], w->packed + n, lo[c], hi[c]);
        packed = r >= 0;
        if (packed) n += r;
    }
    if (!packed) {
        // Kept before the write below can replace it.
        char text[256];
        snprintf(text, sizeof text, "%s", img_geterror());
        if (n > 0 && img_optseek(im, long(at)) >= 0) img_write(im, w->packed, n);
        return failWrite(st, text);
    }
    if (n > 0 && img_optseek(im, long(at)) < 0) {
        FBerrorf("FBwrite: (%s) File seek failed: %s.", fb->name, FBstrerror(errno));
        return failWrite(st, FBgetError());
    }
    if (n > 0 && img_write(im, w->packed, n) != n) return failWrite(st, img_geterror());
    --fb->row;
    if (fb->row >= 0 && fb->row % 4 == 0 && !writeTables(st, plan))
        return failWrite(st, FBgetError());
    return fb->width;
}

// Whole picture of two cells a pixel: the answer counts cells.
int sgiWriteImage(FBstate *st, unsigned char *cells) {
    return 2 * FBwholeImage(st, cells, sgiWriteScanline);
}

int sgiWriteHeader(FBstate *st) {
    FB *fb = st->fb;
    const bool wide = recordOf(st)->wide;
    SgiImage *im = imgOpenFd(st->fd, fb->name, "w", IMG_RLE(wide ? 2 : 1), fb->channels > 1 ? 3 : 2,
                             unsigned(fb->width), unsigned(fb->height), unsigned(fb->channels));
    if (!im) {
        FBerror(img_geterror());
        if (st->ownsFd) {
            close(st->fd);
            st->fd = -1;
        }
        st->ownsFd = 0;
        return 0;
    }
    recordOf(st)->image = im;
    // Empty tables now, so that a reader can open the file from here on.
    if (!putEntries(st, 0, size_t(im->rows) * im->channels, "FBopen: ")) {
        recordOf(st)->image = nullptr;
        imgDiscard(im);
        if (st->ownsFd) close(st->fd);
        st->fd = -1;
        st->ownsFd = 0;
        return 0;
    }
    fb->type = wide ? FB_TYPE_SGI16 : FB_TYPE_SGI;
    if (wide) st->cellsPerPixel = 2;
    fb->row = int16_t(fb->height - 1);
    FBsetWriter(st, sgiWriteScanline);
    if (wide && fb->mode != FB_WRITE_SCANLINE) st->writeScanline = sgiWriteImage;
    allocRowBuffers(st, "FBheader");
    const size_t packedBytes = kMaxRowsPut * imgRowBufBytes(im->columns);
    auto *w = static_cast<SgiWriter *>(FBalloc(sizeof(SgiWriter) + packedBytes, "FBheader"));
    *w = SgiWriter{INT_MAX, -1, reinterpret_cast<uint8_t *>(w + 1), false, {}};
    recordOf(st)->writer = w;
    return 1;
}

// Closes the image (also its descriptor, whoever opened it); copes with a
// writer whose header step failed.
int sgiCloseImage(FBstate *st) {
    SgiRecord *rec = recordOf(st);
    st->module = nullptr;
    SgiImage *im = rec ? rec->image : nullptr;
    const SgiWriter *w = im && (im->flags & IMG_WRITE) ? rec->writer : nullptr;
    int ok = 1;
    if (im) {
        if (sgi_close(im) == -1) {
            FBerror(img_geterror());
            ok = 0;
        }
        // A row that did not reach the file fails the picture.
        if (w && w->failed) {
            FBerror(w->firstError);
            ok = 0;
        }
    } else if (st->ownsFd && st->fd >= 0) {
        close(st->fd);
    }
    if (rec) {
        free(rec->reader);
        free(rec->writer);
        free(rec);
    }
    st->fd = -1;
    st->ownsFd = 0;
    return ok;
}

int sgiOpenRead(FBstate *st) {
    FB *fb = st->fb;
    if (lseek(st->fd, 0, SEEK_SET) < 0) {
        const int err = errno;
        if (err == ESPIPE)
            FBerrorf("FBopen: (%s) Can't read SGI format from a pipe.", fb->name);
        else
            FBerrorf("FBopen: (%s) File seek failed: %s.", fb->name, FBstrerror(err));
        if (st->ownsFd) {
            close(st->fd);
            st->fd = -1;
        }
        st->ownsFd = 0;
        return 0;
    }
    SgiImage *im = imgOpenFd(st->fd, fb->name, "r", 0, 0, 0, 0, 0);
    if (!im) {
        FBerror(img_geterror());
        return 0;
    }
    // Other data can begin with the magic number (a pix header of width 474
    // does): an empty picture is no SGI image.
    const char *zero = im->dim == 0        ? "dimension"
                       : im->columns == 0  ? "width"
                       : im->rows == 0     ? "height"
                       : im->channels == 0 ? "channel count"
                                           : nullptr;
    if (zero) {
        FBerrorf("FBopen: (%s) corrupt SGI header: %s of 0.", fb->name, zero);
        imgDiscard(im);
        return 0;
    }
    if (im->columns > FB_MAX_DIM || im->rows > FB_MAX_DIM) {
        FBerrorf("FBopen: (%s) SGI image of %u x %u is too large.", fb->name, unsigned(im->columns),
                 unsigned(im->rows));
        imgDiscard(im);
        return 0;
    }
    SgiRecord *rec = newRecord(st);
    rec->image = im;
    fb->type = FB_TYPE_SGI;
    if (im->colormap == 0)
        fb->channels = int16_t(im->channels);
    else if (im->colormap == 1 || im->colormap == 2)
        fb->channels = 3;
    fb->width = int16_t(im->columns);
    fb->height = int16_t(im->rows);
    fb->row = int16_t(fb->height - 1);
    allocRowBuffers(st, "FBopen");
    rec->reader = newReader(im);
    st->scanline = sgiReadScanline;
    st->readScanline = fb->mode == FB_READ_SCANLINE ? sgiReadScanline : sgiReadImage;
    st->facts = sgiFacts(im);
    st->describe = sgiDescribe;
    st->read16 = sgiRead16;
    st->bitsPerChannel = sgiBitsPerChannel;
    st->closeImage = sgiCloseImage;
    return 1;
}

int sgiOpenWrite(FBstate *st, bool wide) {
    FB *fb = st->fb;
    if (!fbCreateOutput(st, "SGI")) return 0;
    newRecord(st)->wide = wide;
    st->bitsPerChannel = sgiBitsPerChannel;
    st->writeHeader = sgiWriteHeader;
    st->closeImage = sgiCloseImage;
    fb->type = wide ? FB_TYPE_SGI16 : FB_TYPE_SGI;
    fb->width = fb->height = fb->row = -1;
    return 1;
}

bool sgiMagic(const unsigned char *h) {
    return (h[0] == 0x01 && h[1] == 0xDA) || (h[0] == 0xDA && h[1] == 0x01);
}

int sgiRead(FBstate *st, const unsigned char *) { return sgiOpenRead(st); }

FBbound sgiDecompressedBound(const FBspooled &data) {
    const unsigned char *h = data.head;
    // Shorter data hold no picture: the reader refuses them.
    if (data.headSize < 12) return fbFinalBound(data.headSize, false);
    const bool be = h[0] == 0x01;
    const auto field = [&](int at) -> uint64_t {
        uint16_t v = be ? fbBe16(h + at) : fbLe16(h + at);
        return v ? v : 1;
    };
    const uint64_t bpc = h[be ? 3 : 2] == 1 ? 1 : 2, x = field(6), y = field(8), z = field(10);
    // Row tables, rows run-length coded at their worst, twice over for
    // rows written more than once.
    return fbFinalBound(
        fbCapDecompressed((512 + 8 * y * z + y * z * bpc * (x + x / 63 + 4)) * 2 + (64 << 10)),
        false);
}
int sgiWrite(FBstate *st, int type, const FBwriteSize &) {
    return sgiOpenWrite(st, type == FB_TYPE_SGI16);
}

// Row tables go in front of the rows once they are known.
constexpr FBwriter kWriters[] = {{"sgi", FB_TYPE_SGI, FB_WRITER_SEEKS},
                                 {"sgi16", FB_TYPE_SGI16, FB_WRITER_SEEKS | FB_WRITER_TWO_CELLS}};

}  // namespace

const FBformat fbFormatSgi = {"sgi",    ".sgi",
                              sgiMagic, sgiRead,
                              sgiWrite, FB_FORMAT_PIX_LOOKALIKE,
                              kWriters, sgiDecompressedBound};
