// Saving pictures through libfb or a bridge, to a file or a stream.
#include "convert.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "fb.h"
#include "internal.h"
#include "exr.h"
#include "tifffloat.h"

namespace fbconv {

// A header that records a file name (RLA) gets the final one, not the
// temporary's.
bool recordName(const std::string &file, off_t at, const std::string &name, std::string &error) {
    char field[128] = {};
    memcpy(field, name.data(), std::min(name.size(), sizeof field - 1));
    int fd = open(file.c_str(), O_WRONLY | O_CLOEXEC);
    bool ok = fd >= 0 && pwrite(fd, field, sizeof field, at) == ssize_t(sizeof field);
    if (!ok) error = std::string("write failed: ") + strerror(errno);
    if (fd >= 0 && close(fd) != 0 && ok) {
        error = std::string("write failed: ") + strerror(errno);
        ok = false;
    }
    return ok;
}

namespace {

bool copyToFd(const std::string &file, int out, std::string &error) {
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = std::string("read failed: ") + strerror(errno);
        return false;
    }
    uint8_t chunk[65536];
    bool ok = true;
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = std::string("read failed: ") + strerror(errno);
            ok = false;
        }
        if (n <= 0) break;
        if (!(ok = writeAll(out, chunk, size_t(n), error))) break;
    }
    close(fd);
    return ok;
}

bool saveLibrary(const std::string &path, const OutputFormat &fmt, bool perScanline,
                 const Picture &pic, std::string &error, const std::string &recordAs,
                 int *typeWritten) {
    if (pic.rows) {
        // Rows still to come go a band a call, as they come.
        std::unique_ptr<RowSink> sink = librarySink(path, fmt, pic, recordAs, error, typeWritten);
        return sink && pumpRows(pic, *sink, bandRows(pic.width, pic.height, pic.deepRows, perScanline), error);
    }
    const int mode = perScanline ? FB_WRITE_SCANLINE : FB_WRITE_IMAGE;
    FBerror("");
    takeHostReport();
    FbPtr fb(FBopen(path.c_str(), mode, fmt.type, pic.width, pic.height, pic.channels >= 4 ? 4 : 3));
    if (!fb) {
        error = lastError();
        return false;
    }
    const int type = fb->type;
    if (typeWritten) *typeWritten = type;
    // What the writer libfb chose takes: the row of its type code.
    const OutputFormat &row = formatByType(type) ? *formatByType(type) : fmt;
    const size_t w = size_t(pic.width), h = size_t(pic.height);
    // 16 bits a sample go in two cells per pixel, the high bytes first.
    const size_t cells = row.depths & kDepth16 ? 2 : 1;
    // The close may fail what the writes did not; a recorded name is the final one.
    auto finish = [&](bool ok) {
        if (!FBclose(fb.release()) && ok) {
            ok = false;
            error = lastError();
        }
        if (ok && row.nameField >= 0 && !recordAs.empty()) ok = recordName(path, row.nameField, recordAs, error);
        return ok;
    };
    // A writer not written from rows takes the bottom row first.
    const bool bottomFirst = !row.fromRows;
    // Every writer leaves the caller's buffer as it found it, so the
    // picture's own pixels go to the library as they are.
    Bytes made;
    uint8_t *data;
    if (cells == 1) {
        data = const_cast<uint8_t *>(eightBit(pic, made));
    } else {
        made.resize(w * h * 8);
        forBands(h, w * 8, [&](size_t first, size_t end) {
            uint8_t *out = made.data() + first * w * 8;
            for (size_t i = first * w * 4; i < end * w * 4; i += 4, out += 8) {
                for (size_t k = 0; k < 4; ++k) {
                    const uint16_t v = pic.deep.empty() ? uint16_t(pic.pixels[i + k] * 257) : pic.deep[i + k];
                    out[k] = uint8_t(v >> 8);
                    out[4 + k] = uint8_t(v);
                }
            }
        });
        data = made.data();
    }
    bool ok = true;
    if (!perScanline) {
        ok = FBwrite(fb.get(), data) == int(w * h * cells);
    } else {
        for (size_t i = 0; i < h && ok; ++i) {
            size_t row = bottomFirst ? i : h - 1 - i;
            ok = FBwrite(fb.get(), data + row * w * 4 * cells) == int(w);
        }
    }
    if (!ok) error = lastError();
    return finish(ok);
}

}  // namespace

namespace {

// A format written from a whole picture takes the rows still to come
// whole first; a picture too large to hold names its input.
bool saveHeld(const std::string &path, const OutputFormat &fmt, bool perScanline, const Picture &pic,
              std::string &error, const std::string &recordAs, int *typeWritten) {
    Picture whole = pic;
    if (!takeRows(whole, error)) {
        if (pic.rows->error.empty()) pic.rows->error = error;
        return false;
    }
    return savePicture(path, fmt, perScanline, whole, error, recordAs, typeWritten);
}

}  // namespace

bool savePicture(const std::string &path, const OutputFormat &fmt, bool perScanline,
                 const Picture &pic, std::string &error, const std::string &recordAs,
                 int *typeWritten) {
    if (!alphaMatches(pic, fmt)) {
        // A copy of the kind `fmt` stores; callers that own their picture
        // call matchAlpha on it first and save the copy.
        Picture made = pic;
        matchAlpha(made, fmt);
        return savePicture(path, fmt, perScanline, made, error, recordAs, typeWritten);
    }
    if (pic.rows && !writesRows(fmt) && fmt.kind == Kind::Library) return saveHeld(path, fmt, perScanline, pic, error, recordAs, typeWritten);
    if (fmt.kind != Kind::Library) {
        int fd = path == "-" ? 1 : open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) {
            error = std::string("cannot create: ") + strerror(errno);
            return false;
        }
        bool ok;
        std::unique_ptr<RowSink> sink;
        std::string refused;
        if (pic.rows) sink = bridgeSink(fd, fmt, pic, refused);
        if (sink) {
            ok = pumpRows(pic, *sink, bandRows(pic.width, pic.height, pic.deepRows, perScanline), error);
        } else if (!refused.empty()) {
            error = refused;
            ok = false;
        } else if (pic.rows && !writesRows(fmt)) {
            if (fd != 1) close(fd);
            return saveHeld(path, fmt, perScanline, pic, error, recordAs, typeWritten);
        } else if (pic.rows) {
            // Pulled a row at a time, taken from the source a band at a time.
            Picture rows = pic;
            rows.rows = bandedRows(pic.rows, pic.width, pic.height, pic.deepRows,
                                   bandRows(pic.width, pic.height, pic.deepRows, perScanline));
            ok = writeNetpbm(fd, fmt.kind, rows, error);
        } else {
            ok = fmt.kind == Kind::Png         ? writePng(fd, pic, error)
                 : fmt.kind == Kind::Exr       ? writeExr(fd, pic, error)
                 : fmt.kind == Kind::TiffFloat ? writeFloatTiff(fd, fmt, pic, error)
                                               : writeNetpbm(fd, fmt.kind, pic, error);
        }
        if (fd != 1 && close(fd) != 0 && ok) {
            error = std::string("write failed: ") + strerror(errno);
            ok = false;
        }
        return ok;
    }
    if (pic.width > kMaxLibrarySide || pic.height > kMaxLibrarySide) {
        error = std::string(fmt.name) + " holds at most " + std::to_string(kMaxLibrarySide) +
                " x " + std::to_string(kMaxLibrarySide) + " pixels";
        return false;
    }
    struct stat sb;
    const bool direct = path != "-" && (stat(path.c_str(), &sb) != 0 || S_ISREG(sb.st_mode));
    if (direct) return saveLibrary(path, fmt, perScanline, pic, error, recordAs, typeWritten);
    // Standard output, a pipe or a device: the formats that seek while
    // writing need a file, so every format is written to a private file
    // first and copied out; a pix matte stays behind (the stream holds one
    // file).
    int fd = 1;
    if (path != "-" && (fd = open(path.c_str(), O_WRONLY | O_CLOEXEC)) < 0) {
        error = std::string("cannot open for writing: ") + strerror(errno);
        return false;
    }
    std::string dir = makeTempDir(error);
    bool ok = !dir.empty();
    std::string name = dir + "/stream";
    if (ok) ok = saveLibrary(name, fmt, perScanline, pic, error, path == "-" ? "stdout" : path, typeWritten);
    if (ok) ok = copyToFd(name, fd, error);
    if (fd != 1 && close(fd) != 0 && ok) {
        error = std::string("write failed: ") + strerror(errno);
        ok = false;
    }
    if (!dir.empty()) removeTempDir(dir);
    replaceAll(error, name, path == "-" ? "stdout" : path);
    return ok;
}

}  // namespace fbconv
