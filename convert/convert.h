// What the command-line tools share: the table of output formats and the
// loading and saving of whole pictures, through libfb for its own formats
// and through the tools' PNG and netpbm bridges for the others.
#ifndef FB_TOOLS_FORMATS_H
#define FB_TOOLS_FORMATS_H

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "resample.h"

namespace fbconv {

// Who reads and writes a format: libfb, or one of the tools' bridges.
enum class Kind { Library, Png, Pam, Ppm, Pgm, Exr, Jpeg, TiffFloat };

// How a picture's colour relates to its alpha.
enum class Alpha : uint8_t {
    None,           // no alpha: the picture is opaque, or the format stores none
    Straight,       // colour independent of alpha (unassociated)
    Premultiplied,  // colour multiplied by alpha (associated)
};

// What a format stores of a picture's channels.
enum class Stores : uint8_t { Grey, Rgb, Rgba };

// The sample depths a format stores, a set.
enum : unsigned { kDepth8 = 1u << 0, kDepth16 = 1u << 1, kDepthFloat = 1u << 2 };

// One output format and the facts the core and the tools act on; every
// rule about a format comes from its row.  The rows of libfb's writers
// agree with the library's own writer table (a test holds them to it).
struct OutputFormat {
    const char *name;        // as given to --type; a libfb writer's own name
    const char *family;      // the name of the files it makes, as fbinfo shows them
    const char *extensions;  // space-separated, first is the one written
    const char *title;       // as a note names the choice an extension made
    int type;                // libfb output type code; 0 for a bridge
    Kind kind;
    Stores stores;
    Alpha alpha;             // the kind of alpha it stores; None: it stores none
    unsigned depths;         // kDepth*: the samples it stores
    bool fromRows;           // written from rows as they come, the top one first
    bool matteBeside;        // alpha goes into a matte file next to the picture
    int nameField;           // offset of a header field naming the file; -1 none
    // Its writer takes colour of either kind and associates it in its own
    // floating-point samples, losing nothing to integer rounding (OpenEXR).
    bool associates = false;
    // Its writer takes the bottom row first, but placed in a file row by row
    // it takes them from the top as they come (FBwriteTopFirst: BMP).
    bool placesRows = false;
};

const std::vector<OutputFormat> &outputFormats();
const OutputFormat *formatByName(const std::string &name);
// The row of a libfb type code; null for a code no row has.
const OutputFormat *formatByType(int type);
// By the extension of `path` (case-insensitive); null when none matches.
const OutputFormat *formatForPath(const std::string &path);
// The first extension of a format, the one written.
std::string mainExtension(const OutputFormat &fmt);
// The name fbinfo shows for an image libfb opened with `type`: its row's
// family ("tiff" for 16-bit TIFF too); "unknown" for a code no row has.
const char *formatName(int type);
// Of the rows sharing `fmt`'s extensions, the one that keeps most of a
// picture with or without alpha and with or without more than 8 bits: what
// a name's extension writes (.bmp: 24 or 32 bits, .tif: 8 or 16).  A
// picture of float samples (`floatBits` 16 or 32; 0: none) takes a row of
// floats where there is one (.tif: float TIFF of that width).
const OutputFormat &fitFor(const OutputFormat &fmt, bool alpha, bool deep, int floatBits = 0);
// The width of the float samples `fmt` writes: 16 (half), 32; 0 for none.
// OpenEXR writes half from integers; from floats, as they came.
int floatBitsOf(const OutputFormat &fmt);
// Whether the output `fmt` keeps more than 8 bits a channel; by extension,
// whether one of the rows fitFor chooses among does.
bool storesDeep(const OutputFormat &fmt, bool byExtension);
// Whether the output `fmt` stores float samples; by extension, whether the
// row fitFor chooses for a picture of floats does: what a load asks floats for.
bool storesFloats(const OutputFormat &fmt, bool byExtension);
// Whether a picture read for `fmt` should keep more than 8 bits where its
// file has them: `fmt` stores them, or it stores straight alpha, which
// deep colour is divided into before it is rounded to 8 bits.
bool keepsDeepFor(const OutputFormat &fmt, bool byExtension);
// Whether savePicture writes `fmt` from rows as they come (its files are
// regular files, standard output's a private one copied out).
bool writesRows(const OutputFormat &fmt);
// The alpha kind the pictures of an input format come in when the file does
// not say: that of its family's rows that store alpha; None when none does.
Alpha familyAlpha(const OutputFormat &fmt);
// The kind a picture's colour must have for `fmt`: its alpha kind, or for a
// format without alpha premultiplied (the picture over black).
Alpha alphaFor(const OutputFormat &fmt);
const char *alphaName(Alpha kind);

// Whole pictures the tools hold in memory stay below these sizes; a
// conversion that goes by bands holds a few bands whatever the size.
constexpr int64_t kMaxSide = 1 << 16;
constexpr int64_t kMaxPixels = int64_t(1) << 28;
// What libfb's 16-bit width and height can hold.
constexpr int kMaxLibrarySide = 32767;

// The allocator of picture buffers.  A whole picture is hundreds of
// megabytes: zeroing it on one thread before anything is stored in it cost
// more than reading the file.  Fresh memory is zero already (large blocks
// are mapped straight from the system), so value-initialisation leaves it
// alone and its pages are first touched by whichever thread fills them.
// Giving a large block back is shared among threads as well.
void releaseMapped(void *p, size_t size);

template <typename T> struct UntouchedAlloc {
    using value_type = T;
    static constexpr size_t kMapFrom = size_t(1) << 20;
    UntouchedAlloc() = default;
    template <typename U> UntouchedAlloc(const UntouchedAlloc<U> &) {}
    T *allocate(size_t n) {
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
        const size_t bytes = n * sizeof(T);
        void *p = bytes >= kMapFrom
                      ? mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0)
                      : calloc(n ? n : 1, sizeof(T));
        if (p == MAP_FAILED || !p) throw std::bad_alloc();
        if (bytes >= kMapFrom) madvise(p, bytes, MADV_HUGEPAGE);
        return static_cast<T *>(p);
    }
    void deallocate(T *p, size_t n) {
        if (n * sizeof(T) >= kMapFrom)
            releaseMapped(p, n * sizeof(T));
        else
            free(p);
    }
    template <typename U> void construct(U *) noexcept {}
    template <typename U, typename... A> void construct(U *p, A &&...args) {
        ::new (static_cast<void *>(p)) U(std::forward<A>(args)...);
    }
    template <typename U> bool operator==(const UntouchedAlloc<U> &) const { return true; }
};

// A vector of samples whose every element is zero until written, as a
// plain vector's, without zeroing memory that is fresh (and so zero) once
// more: resize zeroes only what it regains within the capacity, which held
// earlier values; anything beyond lies in a fresh block.
template <typename T> class SampleVector : public std::vector<T, UntouchedAlloc<T>> {
    using Base = std::vector<T, UntouchedAlloc<T>>;

public:
    using Base::Base;
    void resize(size_t n) {
        const size_t old = this->size();
        const bool regained = n > old && n <= this->capacity();
        Base::resize(n);
        if (regained) memset(static_cast<void *>(this->data() + old), 0, (n - old) * sizeof(T));
    }
    void resize(size_t n, const T &value) { Base::resize(n, value); }
    void emplace_back() = delete;  // would leave a regained element as it was
};
using Bytes = SampleVector<uint8_t>;
using Samples16 = SampleVector<uint16_t>;
using Floats = SampleVector<float>;

// The rows of a picture still in its file, from the top one down, for a
// conversion that never holds the whole picture.
class RowSource {
public:
    virtual ~RowSource() = default;
    // The next row: width * 4 samples, into `deep` for a deep picture and
    // into `bytes` otherwise.  On failure the reason is in `error`.
    virtual bool next(uint8_t *bytes, uint16_t *deep) = 0;
    // The next `count` rows, one after another; answers how many came (all
    // but on failure, its reason in `error`).  Sources that decode several
    // rows faster at once (the library's threads) override it.
    virtual int nextRows(uint8_t *bytes, uint16_t *deep, int count, size_t rowSamples) {
        for (int done = 0; done < count; ++done)
            if (!next(bytes ? bytes + size_t(done) * rowSamples : nullptr,
                      deep ? deep + size_t(done) * rowSamples : nullptr))
                return done;
        return count;
    }
    std::string error;
    // After a failed next(): the file ends inside the row but may still grow
    // (a picture being written); next() with the same row goes on with it.
    // A nextRows that fell short ends the source.
    bool more = false;
    // After a failure: a pix matte ended before its picture, which is then
    // to be read again without it (as a whole picture leaves it out).
    bool matteCutShort = false;
};

// Rows a band holds for a picture `width` wide: about 4 MB of samples, at
// least 64 rows, at most `height`; one with `perScanline` (--scanline: one
// scanline a library call).
int bandRows(int width, int height, bool deep, bool perScanline = false);
// `from` (a picture's `height` rows) handing its rows out one at a time
// from bands of `band` rows it takes at once (nextRows), for callers that
// pull a row at a time; a shortfall ends it.
std::shared_ptr<RowSource> bandedRows(std::shared_ptr<RowSource> from, int width, int height, bool deep, int band);

// Rows going into a file as they come, from the top one down.
class RowSink {
public:
    virtual ~RowSink() = default;
    // The next `count` rows, width * 4 samples each, one after another: in
    // `deep` for a deep picture, else in `bytes`; colour of the kind the
    // format stores.
    virtual bool put(const uint8_t *bytes, const uint16_t *deep, int count, std::string &error) = 0;
    // After the last row: whatever ends the file written and flushed.
    virtual bool finish(std::string &error) = 0;
};
struct Picture;
// A whole picture (its pixels, or `deep` when filled) through `sink`, top
// row first, then finish().
bool putPicture(RowSink &sink, const Picture &pic, std::string &error);

struct Picture {
    int width = 0;
    int height = 0;
    int channels = 0;    // 3 opaque, 4 with alpha (a pix matte counts)
    int bits = 0;        // bits per channel the file holds
    int type = 0;        // libfb type code; 0 for a bridge format
    const char *format = "";  // format name as fbinfo shows it
    // width * height * 4, bottom row first.  A deep picture may leave it
    // empty until someone asks for 8 bits (eightBit, fillEightBit).
    Bytes pixels;
    // With more than 8 bits per channel: the pixels, 16 bits a sample
    // (0 to 65535 whatever the file's maximum); empty otherwise.
    Samples16 deep;
    // How colour relates to alpha in `pixels`, `deep` or the rows to come;
    // None for an opaque picture (channels 3).
    Alpha alpha = Alpha::None;
    // Light as the file holds it (OpenEXR, float TIFF), when the reader was
    // asked for floats: width * height * 4 samples, bottom row first, colour
    // of the kind `alpha` says; empty otherwise.  `pixels` and `deep` then
    // hold the same picture through the transfer chosen for integers.
    Floats floats;
    int floatBits = 0;  // 16 (half) or 32: what the file's float samples were
    // The file holds light (OpenEXR, float samples), whose colour its
    // bridge converts on the way to integers; kept when `floats` is not.
    bool light = false;
    // Set instead of the two above by loadRows: the pixels, still to come.
    std::shared_ptr<RowSource> rows;
    bool deepRows = false;  // the rows come 16 bits a sample
};

// Whether the picture has more than 8 bits a channel, held or still to come.
inline bool isDeep(const Picture &pic) { return !pic.deep.empty() || (pic.rows && pic.deepRows); }
// Whether the picture is light as rendered (OpenEXR, float samples),
// whose colour its bridge converts on the way to integers.
inline bool holdsLight(const Picture &pic) { return pic.light; }
// Whether the picture holds float samples.
inline bool isFloat(const Picture &pic) { return !pic.floats.empty(); }

// The 8-bit pixels of `pic`: its own, or those of a deep picture that holds
// none yet, rounded from `deep` into `scratch`.
const uint8_t *eightBit(const Picture &pic, Bytes &scratch);
// Makes sure `pic.pixels` holds the 8-bit pixels.
void fillEightBit(Picture &pic);

// Alpha conversions of `n` RGBA pixels in place, rounded to the nearest
// value.  Premultiplying makes colour c * a / max, 0 where alpha is 0;
// straightening makes it c * max / a, clamped to max, where 0 < a < max,
// and leaves it as it is where alpha is 0 or max.
void premultiplyPixels(uint8_t *px, size_t n);
void premultiplyPixels(uint16_t *px, size_t n);
void straightenPixels(uint8_t *px, size_t n);
void straightenPixels(uint16_t *px, size_t n);
// The same from `from` into `to` (which may be `from`), in one pass.
void premultiplyPixels(const uint8_t *from, uint8_t *to, size_t n);
void straightenPixels(const uint8_t *from, uint8_t *to, size_t n);
// Colour of kind `to`, from colour of the other kind; None: copied as it is.
void convertPixels(const uint8_t *from, uint8_t *to, size_t n, Alpha kind);
void convertPixels(uint16_t *px, size_t n, Alpha kind);
// 16-bit pixels as libfb delivers them in two cells (four low bytes, then
// four high) to 8-bit samples, rounded as to8 rounds; `out` is not `cells`.
void cellsTo8(const uint8_t *cells, uint8_t *out, size_t n);
// Tests: the 8-bit conversions' vector paths off (false) or on; answers
// whether they were on (false where there are none).
bool useAlphaVectors(bool on);
// Gives `pic` colour of kind `to`: nothing for an opaque picture or one of
// that kind already; rows still to come are converted as they come.  A
// deep picture is converted at 16 bits and its 8-bit pixels dropped, to be
// rounded from the result when asked for.
void convertAlpha(Picture &pic, Alpha to);
// convertAlpha for the output `fmt`: the one place pictures change kind.
// savePicture does it on a copy where `pic` is not of the kind yet.
void matchAlpha(Picture &pic, const OutputFormat &fmt);
// Whether `pic` is as `fmt`'s writer takes it: opaque, of the kind `fmt`
// stores, or either kind for a writer that associates itself.
bool alphaMatches(const Picture &pic, const OutputFormat &fmt);

// Threads the tools' own conversions use: FB_THREADS (1 to 64), as the
// library reads it, or else the cores available, at most 16.
int toolThreads();
// Calls `band(first, end)` over rows [0, rows), split into bands run on up
// to toolThreads() threads; a job of little data stays on this thread.
// `band` must not throw.
template <typename F> void forBands(size_t rows, size_t bytesPerRow, F band);

// What a file's header says, before any pixel is decoded.
struct Header {
    const char *format = "";
    int width = 0;
    int height = 0;
    int channels = 0;    // what the file holds: 1 grey, 2 grey+alpha, 3, 4 (pix: with its matte)
    int bits = 0;
    int type = 0;
    bool hasOffsets = false;  // pix: x/y offsets
    int xOffset = 0;
    int yOffset = 0;
    std::string matte;   // pix: the matte file that came along
    std::string details;  // OpenEXR, JPEG: more for fbinfo to show
    std::string json;     // the same as JSON members, each after a comma
};

// 16 bits to 8, rounded: the one scaling every input goes through,
// (v * 255 + 32767) / 65535.  That is round(v / 257), never half-way, and so
// (v * 255 + 32895) >> 16 for every 16-bit v, which loops do in vectors.
inline uint8_t to8(uint32_t v) { return uint8_t((v * 255 + 32895) >> 16); }

// fbinfo --checksum: the CRC-32 of the picture's rows from the top one down,
// RGBA bytes, or with 16 bits a channel two bytes a sample, high byte first;
// colour of the kind the file holds (premultiplied for OpenEXR).
uint32_t pictureChecksum(const Picture &pic);

// Reads a whole picture; a pix image also takes its ".m" matte when present.
// Grey comes back as RGB, an opaque picture with alpha 255.  The picture's
// alpha is of the kind the file holds (`Picture::alpha`), or of `alphaIn`
// when that is given (--alpha-in: a file written the other way).  On
// failure returns false with the reason in `error`.
bool loadPicture(const std::string &path, bool perScanline, Picture &pic, std::string &error,
                 Alpha alphaIn = Alpha::None);
// loadPicture, but where the file can give its rows one at a time from the
// top (libfb's formats read per scanline, raw PAM and PPM, the bridges
// where bridgeRows answers) the pixels stay there, for pic.rows to deliver;
// otherwise the whole picture is loaded.  A pix image's matte comes along
// (Yes), is left out (No), or is read through once first and left out where
// it ends early (Checked: for an output that cannot be taken back).
enum class WithMatte { Yes, No, Checked };
bool loadRows(const std::string &path, Picture &pic, std::string &error, Alpha alphaIn = Alpha::None,
              WithMatte matte = WithMatte::Yes);
// A caller's buffer that a picture is loaded straight into.
struct Destination {
    // Given the picture's size, where its rows go: `height` rows of
    // width * 4 samples, the top row first, one after another; null refuses
    // the picture, with the reason in `error`.  Called before any pixel is
    // decoded (again for a pix image read afresh without a matte cut short).
    std::function<void *(int width, int height, std::string &error)> place;
    bool deep = false;  // 16-bit samples; else 8
};
// loadPicture's picture, as describeImage reads it, into `to`: its colour
// of kind `alpha` (as convertAlpha gives it), rounded to 8 bits from 16, or
// 8-bit samples times 257.  libfb's formats are decoded straight into it;
// the others are loaded and copied.  On failure the destination may hold
// part of the picture.
bool loadInto(const std::string &path, Header &info, const Destination &to, Alpha alpha, std::string &error);
// Reads the rows still to come into the picture's pixels (a whole picture:
// at most kMaxPixels).
bool takeRows(Picture &pic, std::string &error);
// A sink writing libfb's `fmt` to the regular file `path` through
// FBwriteRows, for pictures shaped as `pic` (size, channels), rows of colour
// of the kind `fmt` stores; `recordAs` as savePicture's.  Rows from the top,
// so not for a writer that takes the bottom one first.  Null on failure.
std::unique_ptr<RowSink> librarySink(const std::string &path, const OutputFormat &fmt, const Picture &pic,
                                     const std::string &recordAs, std::string &error, int *typeWritten = nullptr);
// Every row of `pic.rows` into `sink`, in bands of `band` rows, then
// finish().  On failure `error` says why (the source's reason where it
// failed).
bool pumpRows(const Picture &pic, RowSink &sink, int band, std::string &error);
// Writes `pic` to `path` ("-": standard output) without any temporary step,
// its colour of the kind `fmt` stores (matchAlpha).
// `recordAs` is the name a format that records one stores (RLA): the final
// name when `path` is a temporary.  `typeWritten` gets libfb's type code.
bool savePicture(const std::string &path, const OutputFormat &fmt, bool perScanline,
                 const Picture &pic, std::string &error, const std::string &recordAs = "",
                 int *typeWritten = nullptr);
// savePicture through a private directory next to `path`: the files appear
// under their names only once complete, and a failure leaves none behind.
// A replaced file keeps its mode and owner; a symlink keeps pointing where
// it did and its target is replaced.
// With `noClobber` an existing file is left alone and the save fails.
bool saveComplete(const std::string &path, const OutputFormat &fmt, bool perScanline,
                  const Picture &pic, std::string &error, bool noClobber = false, const std::string &tag = "");
// The file savePicture writes of `pic`, into `memory` instead of a name:
// through a private file, removed however the save ends (signals too).
bool saveToMemory(const OutputFormat &fmt, const Picture &pic, Bytes &memory, std::string &error);
// The private directory saveComplete uses in process `pid` for outputs in `dir`.
std::string scratchDirFor(const std::string &dir, long pid);

// The header of one file, its pix matte included.  With `pic`, also
// decodes every pixel as loadPicture does.
bool describeImage(const std::string &path, bool perScanline, Header &info, Picture *pic,
                   std::string &error);

// The tools' host reports (rptError): what the library reported since the
// last call, the last line of it.
std::string takeHostReport();

// The library's last error without the newline several messages end with,
// or else the host's last report, or else `fallback`.
std::string lastError(const char *fallback = "unknown error");
// Every `from` in `text` becomes `to` (a temporary's name in a message).
void replaceAll(std::string &text, const std::string &from, const std::string &to);

// "pic.pix" -> "pic.m", the matte file next to a pix image.
std::string matteNameFor(const std::string &path);

// The bridges (fbpng.cpp, fbpnm.cpp).  A read fills `info` and, with `pic`,
// decodes the pixels; `pic` null reads the header only.
Kind sniffBridge(const uint8_t *bytes, size_t n);
bool readPng(const uint8_t *file, size_t size, Header &info, Picture *pic, std::string &error);
// The bridges' rows.  A source for the file open on `fd`, its header read
// into `info`: `pic` gets the picture's shape and pic.rows; false with an
// empty `error` where the file must be read whole (not a regular file, an
// interlaced PNG, a JPEG to be turned), with a reason where it cannot be
// read.  The source takes `fd` over only when it answers true; it reads
// with pread, so after false the caller's descriptor is as it was.
// `alphaIn`: as loadPicture takes it (OpenEXR colour taken as that kind).
// Pictures come in rows within kMaxSide a side, whatever their pixels.
bool bridgeRows(int fd, Kind kind, Header &info, Picture &pic, std::string &error, Alpha alphaIn = Alpha::None);
// A sink writing `fmt` (a bridge's) to `fd` for pictures shaped as `pic`
// (size, channels, deep: isDeep or deepRows, alpha kind); null, with
// `error`, on failure; null with an empty `error` where the format is
// written from a whole picture, which the caller then holds.  It does not
// own `fd`.
std::unique_ptr<RowSink> bridgeSink(int fd, const OutputFormat &fmt, const Picture &pic, std::string &error);
// PNG and netpbm write 16 bits a sample when `pic.deep` is filled.
bool writePng(int fd, const Picture &pic, std::string &error);
bool readNetpbm(const uint8_t *file, size_t size, Header &info, Picture *pic, std::string &error);
// The same for a regular file open on `fd`: raw samples at full scale are
// read in bands on several threads, straight into the picture; anything
// else is read whole and goes through readNetpbm.
// With `rows`, the picture's rows are left to come through pic->rows.
bool readNetpbmFile(int fd, Header &info, Picture *pic, std::string &error, bool rows = false);
bool writeNetpbm(int fd, Kind kind, const Picture &pic, std::string &error);

// Whole-file and whole-buffer I/O the bridges share; errors carry strerror.
bool readWholeFile(int fd, Bytes &out, std::string &error);
// Inline, so that bridges built alone (fuzzing, benchmarks) have it too.
inline bool writeAll(int fd, const uint8_t *p, size_t n, std::string &error) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            error = std::string("write failed: ") + strerror(w < 0 ? errno : ENOSPC);
            return false;
        }
        p += w;
        n -= size_t(w);
    }
    return true;
}

// Touches every page of a fresh (all zero) buffer of `size` bytes, in bands
// of rows of `rowBytes` on several threads.
void firstTouch(uint8_t *p, size_t size, size_t rowBytes);

// A whole picture's cells that the library reads or writes in one call,
// gathered beside the caller's own pixels (a TIFF of another depth than
// the caller's, a TIFF written whole); fresh, its pages cost about as much
// as the call.  The last one given back is kept for the next that fits,
// its pages lent to the system (MADV_FREE), which takes them back only
// when short of memory and otherwise leaves them in place until written
// again.  Its contents are whatever was there: every cell is to be filled.
class ScratchCells {
public:
    ScratchCells() = default;
    ScratchCells(ScratchCells &&o) noexcept { *this = std::move(o); }
    ScratchCells &operator=(ScratchCells &&o) noexcept;
    ~ScratchCells() { give(); }
    // `bytes` of cells (std::bad_alloc when there is no memory); the ones
    // held before are given back.
    void take(size_t bytes);
    void give() noexcept;
    uint8_t *data() const { return p_; }
    // Never touched: first touched best in long runs, a band a thread.
    bool fresh() const { return fresh_; }

private:
    uint8_t *p_ = nullptr;
    size_t mapped_ = 0;
    bool fresh_ = false;
};

void runBands(size_t rows, size_t bytesPerRow, void (*call)(void *, size_t, size_t), void *band);
template <typename F> void forBands(size_t rows, size_t bytesPerRow, F band) {
    runBands(rows, bytesPerRow, [](void *f, size_t first, size_t end) { (*static_cast<F *>(f))(first, end); },
             &band);
}

// ==== Stopping a load: a front that catches an interrupt (the Python
// package, Ctrl-C) asks loads on the threads that opted in to stop between
// rows.  They fail with kInterrupted, leaving nothing open.
extern const char *const kInterrupted;
// Async-signal-safe: for a signal handler.
void requestCancel() noexcept;
// Whether a load on this thread should stop now.
bool cancelled() noexcept;
// Whether loads on this thread may be stopped (a CancelScope lives).
bool cancellable() noexcept;
// Whether a stop was asked for, on whatever thread: for the workers of a
// load on a thread that may be stopped (cancellable() there).
bool cancelRequested() noexcept;
// While one lives, loads on its thread stop once requestCancel() is called
// (a request made before it began is forgotten); libfb's formats other
// than TIFF are then read a scanline at a time, the same work as their
// whole-picture calls do, so that the rows can stop.
class CancelScope {
public:
    CancelScope() noexcept;
    ~CancelScope();
    CancelScope(const CancelScope &) = delete;
    CancelScope &operator=(const CancelScope &) = delete;

private:
    bool outer_;
};

// ==== For the fronts: fbinfo's JSON, fbconvert's one conversion, publishing
// a file written elsewhere, rows pushed one at a time, files in memory.
// (describe.cpp, convertfile.cpp, publish.cpp, rowwriter.cpp, memory.cpp,
// rows.cpp) ====
}  // namespace fbconv
struct FB;
namespace fbconv {

// `text` as a message shows it: control characters (but tabs and, with
// `keepNewlines`, newlines) and bytes that are not UTF-8 become \xNN, so
// that bytes from a file never reach a terminal raw.  A backslash stays
// as it is: a text shown twice reads the same.
std::string shownText(const std::string &text, bool keepNewlines = false);

// What a signal leaves behind.  The tools call removeScratchOnSignals()
// once: SIGINT, SIGTERM and SIGHUP then remove every directory held by
// removeOnSignal (publications' private directories, temporary folders)
// and end the process by the signal itself, so its parent sees 130, 143 or
// 129.  A signal during a commit waits for the commit to end
// (PublishingGuard), so that a pix picture and its matte go together.
void removeScratchOnSignals();
void removeOnSignal(const std::string &dir);
void keepOnSignal(const std::string &dir);
// A batch's main process notes signals instead (pendingSignal), wakes
// signalWakeFd() (readable then; -1 before removeScratchOnSignals), and
// ends by endBySignal once its workers are gone.
void noteSignals(bool note);
int pendingSignal();
int signalWakeFd();
[[noreturn]] void endBySignal(int sig);
struct PublishingGuard {
    PublishingGuard();
    ~PublishingGuard();
    PublishingGuard(const PublishingGuard &) = delete;
    PublishingGuard &operator=(const PublishingGuard &) = delete;
};
// Removes from `dir`, once a process, the private directories runs of the
// tools that died left there: ".fbconvert-PID" and ".fb-TAGpidPID-XXXXXX"
// of this user whose process is gone.
void sweepStaleScratch(const std::string &dir);
// The name a write to `path` replaces: its symlinks followed.
std::string publishedName(const std::string &path);
// The cores this process may run on (its affinity), 1 to 256.
int usableCores();

// A JSON string; bytes that are not UTF-8 become U+FFFD.
std::string jsonString(const std::string &s);
// fbinfo --json's object for one file, without a newline: `shown` is the
// file's name as given, `crc` the checksum text or null.
std::string describeJson(const std::string &shown, const Header &info, const char *crc);
// fbinfo --json's object for a file that could not be read.
std::string failureJson(const std::string &shown, const std::string &error);
// pictureChecksum as fbinfo prints it: 8 hex digits.
std::string checksumText(const Picture &pic);
// What a format stores: "rgba", "rgb" or "grey".
const char *formatStores(const OutputFormat &fmt);
// fbconvert --list-formats: "NAME STORES EXTENSIONS..." a format.
std::vector<std::string> formatListing();
// The extensions of the files the core reads: every output format's and
// those of the formats it only reads (JPEG, bilevel netpbm), lower case.
std::vector<std::string> readExtensions();

// The output's format when the name's extension chose it: .bmp and .tif
// follow the picture (32 bits with alpha; 16 bits when it is deep); `note`
// then says what was chosen.
const OutputFormat &refineFormat(const OutputFormat &fmt, bool byExtension, bool alpha, bool deep, int bits,
                                 std::string &note, int floatBits = 0);

// One output on its way to its name, as saveComplete puts it there: written
// under target() (a private directory beside it; the name itself for a
// device, a pipe or standard output), then renamed by commit().  What is
// not committed is removed when this ends.
class Publication {
public:
    Publication() = default;
    ~Publication() { discard(); }
    Publication(const Publication &) = delete;
    Publication &operator=(const Publication &) = delete;
    // `tag` empty: the private directory is scratchDirFor(dir, getpid()), one
    // a process (fbconvert's workers).  Otherwise one of this publication's
    // own, ".fb-TAG" and a unique ending, for callers publishing on several
    // threads at once; a batch removes what its dead workers left by the tag.
    // A dangling symlink is refused: the name it points to is not written.
    bool begin(const std::string &path, bool noClobber, std::string &error, const std::string &tag = "");
    // For a pix output, after begin: the matte beside it belongs to it.
    // With `alpha` a new one replaces it, which must be a pix matte of
    // width x height (anything else fails, naming it); without, an old pix
    // matte of that size leaves with the old picture.  With noClobber any
    // matte there leaves the output alone.
    bool takeMatte(int width, int height, bool alpha, std::string &error);
    // After a failure: the existing file that made it leave the output alone
    // (--no-clobber); empty for any other failure.
    const std::string &leftAlone() const { return leftAlone_; }
    const std::string &target() const { return target_; }
    // The name a format that records one stores (RLA).
    const std::string &recordAs() const { return given_; }
    // Renames what was written into place: a replaced file's mode and owner
    // kept, symlinks followed.  Error texts name the final place.
    bool commit(std::string &error);
    void discard();
    // `text` with the private directory's name replaced by the final one.
    std::string place(std::string text) const;

private:
    std::string given_, dir_, base_, scratch_, target_, leftAlone_;
    std::string dropMatte_;  // an old matte of an opaque picture, to go at commit
    bool noClobber_ = false;
};

// How one conversion as fbconvert makes it ended.
enum class Outcome { Converted, Failed, LeftAlone };
struct ConvertResult {
    Outcome outcome = Outcome::Failed;
    std::string about;    // the file the message is about (input or output)
    std::string message;  // why it failed or was left alone
    std::string note;     // what the extension chose, said about the output
    const OutputFormat *written = nullptr;
};
struct ConvertSettings {
    Alpha alphaIn = Alpha::None;  // an input's alpha taken as this kind; None: as the file says
    bool perScanline = false;  // one scanline a library call rather than bands of them
    bool noClobber = false;
    // Kept for callers: every conversion now goes from file to file by
    // bands of rows, but where a format takes a whole picture.
    bool rows = false;
    std::string tag;    // Publication::begin's
    Reshape reshape;    // --crop, --resize or --fit, --flip, --flop
    std::string recordAs;  // the name a format that records one stores (RLA); empty: the output's
    // A black frame the input's size, depth and channels instead of its
    // pixels: colour 0, and alpha 0 where the input has alpha (nothing over
    // what it is laid on), else opaque.  For a missing frame of a sequence.
    bool black = false;
};
// Reads `in`, writes `out` in `chosen` (refined when `byExtension`) and
// publishes it.  OpenEXR options: the calling thread's, with the alpha kind
// and depth this output takes.
ConvertResult convertFile(const std::string &in, const std::string &out, const OutputFormat &chosen,
                          bool byExtension, const ConvertSettings &set);

// A picture written a row at a time, from the top, and published as
// saveComplete does.  Formats written row by row (libfb's, but BMP) go to
// the file as the rows come; the others are held and written at finish().
class RowWriter {
public:
    RowWriter() = default;
    ~RowWriter() { abandon(); }
    RowWriter(const RowWriter &) = delete;
    RowWriter &operator=(const RowWriter &) = delete;
    // `path` empty: the file is made in a private temporary directory and
    // finish() hands its bytes over (a pix matte stays behind).  `channels`
    // 3 or 4; `deep`: rows come 16 bits a sample.  `whole`: every row comes
    // at once (putAll), so BMP goes to its file from the bottom row up rather
    // than held.  Rows go to the file a band a library call.  `alpha`: the
    // kind of the rows' colour, converted to the output's kind on the way.
    bool begin(const std::string &path, const OutputFormat &fmt, int width, int height, int channels, bool deep,
               bool whole, std::string &error, const std::string &tag = "", Alpha alpha = Alpha::Straight);
    // The next row: width * 4 samples, in `deep` for a deep picture, else in `bytes`.
    bool put(const uint8_t *bytes, const uint16_t *deep, std::string &error);
    // Every row at once: `row(y, bytes, deep)` answers where row y (from
    // the top) is: its own samples, which are only read, or `deep` (a deep
    // picture) or `bytes`, filled.  A held picture is filled straight, in
    // bands on several threads, so `row` must be safe to call from several
    // threads at once.
    template <typename F> bool putAll(F row, std::string &error) {
        return putAllRows(
            [](void *f, int y, uint8_t *b, uint16_t *d) -> const void * { return (*static_cast<F *>(f))(y, b, d); },
            &row, error);
    }
    bool putAllRows(const void *(*row)(void *, int, uint8_t *, uint16_t *), void *fn, std::string &error);
    // After the last row: the file under its name, or in `memory`.
    bool finish(std::string &error, Bytes *memory = nullptr);
    void abandon();
    int rowsDone() const { return rows_; }
    int width() const { return pic_.width; }
    int height() const { return pic_.height; }

private:
    bool fail(std::string &error, std::string why);
    // One row to the file, in the cells its type takes: gathered into the
    // band, which goes once full (flushBand).
    bool emit(const uint8_t *bytes, const uint16_t *deep, std::string &error);
    bool flushBand(std::string &error);
    // A row in the cells its file takes, of the output's alpha kind: into
    // `out` (a row of cells; `kind` one of 16-bit samples), or `bytes`
    // itself where nothing changes.  `bytes` may be `out`.
    const uint8_t *cellsOf(const uint8_t *bytes, const uint16_t *deep, uint8_t *out, uint16_t *kind) const;
    // putAllRows for rows that go to the file as they come, `chunks` of
    // `perChunk` rows gathered and converted on a helper thread.
    static constexpr size_t kChunkBytes = size_t(1) << 19;
    template <typename RowOf>
    bool putAhead(const void *(*row)(void *, int, uint8_t *, uint16_t *), void *fn, size_t perChunk, size_t chunks,
                  RowOf fileRow, std::string &error);
    const OutputFormat *fmt_ = nullptr;
    Picture pic_;  // the size, and the rows held
    bool deep_ = false, held_ = false, bottomFirst_ = false, open_ = false;
    // Every row comes at once for a TIFF: its rows take the output's kind
    // at their own depth, as a whole picture would.
    bool image_ = false;
    size_t cells_ = 1;
    FB *fb_ = nullptr;
    Bytes cellRow_;  // the band of rows gathered for the file, in its cells
    int bandRows_ = 1, banded_ = 0;
    Samples16 kindRow_;  // a row given its output's alpha kind, where the kinds differ
    Alpha to_ = Alpha::None;  // that kind; None: the rows go as they come
    int rows_ = 0;
    Publication pub_;
    std::string memoryDir_;
};

// describeImage for a file held in memory (`label` names it in the errors):
// it is read from a private temporary file.
bool describeMemory(const uint8_t *data, size_t size, const std::string &label, Header &info, Picture *pic,
                    std::string &error);
// Fills `pic.deep` from 8-bit pixels, each times 257 (nothing for a deep picture).
void fillDeep(Picture &pic);
// `pic.floats` from a held picture's integers, as 16 bits give them, over
// their maximum (0..1 as encoded, no transfer), colour straight as PAM
// holds it; the integers are let go.
void floatsOfSamples(Picture &pic);

// A pix picture's rows with the rows of its matte, open on `matte` (which
// it takes over), as alpha: for loadRows.
std::shared_ptr<RowSource> withMatteRows(std::shared_ptr<RowSource> colour, FB *matte, int width);

}  // namespace fbconv

#endif
