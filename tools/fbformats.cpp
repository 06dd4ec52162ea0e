/*
 * Finds output formats by name or extension and moves pictures between files and a buffer of four
 * bytes per pixel, bottom row first. Reading goes through describeImage(), which looks at the
 * first bytes and hands the file either to libfb or to the PNG and netpbm bridges; loadPicture()
 * adds a pix file's matte. savePicture() makes the same split by the format's kind, and
 * saveComplete() wraps it so that a regular file is normally written in a scratch directory and
 * then renamed. Failures come back as false with the reason in `error`.
 */
#include "fbformats.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fb.h"

namespace fbtools {

// The table lives until the program ends, so pointers into it stay valid. Its order matters:
// formatForPath() takes the first match, which makes ".tif" mean tiff rather than tiff16, and
// ".bmp" mean bmp24 rather than bmp32.
const std::vector<OutputFormat> &outputFormats() {
    static const std::vector<OutputFormat> table = {
        {"pix", FB_TYPE_PIX, ".pix", true},
        {"sgi", FB_TYPE_SGI, ".sgi .rgb .rgba .bw", true},
        {"tiff", FB_TYPE_TIFF, ".tif .tiff", true},
        {"tiff16", FB_TYPE_TIFF16, ".tif .tiff", true},
        {"rla", FB_TYPE_RLA, ".rla", true},
        {"bmp24", FB_TYPE_BMP24, ".bmp", false},
        {"bmp32", FB_TYPE_BMP32, ".bmp", true},
        {"png", 0, ".png", true, Kind::Png},
        {"pam", 0, ".pam", true, Kind::Pam},
        {"ppm", 0, ".ppm .pnm", false, Kind::Ppm},
        {"pgm", 0, ".pgm", false, Kind::Pgm, false},
    };
    return table;
}

const OutputFormat *formatByName(const std::string &name) {
    for (const auto &f : outputFormats())
        if (strcasecmp(f.name, name.c_str()) == 0) return &f;
    return nullptr;
}

// Only a dot in the last path component starts an extension: "a.b/c" has its dot before the slash
// and gives null. Case is ignored, so "shot.TIF" finds tiff.
const OutputFormat *formatForPath(const std::string &path) {
    size_t slash = path.rfind('/');
    size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return nullptr;
    std::string ext = path.substr(dot);
    for (const auto &f : outputFormats()) {
        std::string list = f.extensions;
        size_t pos = 0;
        // Splits the list at spaces and compares whole entries: ".tif .tiff" is cut at 0 to 4 and
        // then from 5, so ".ti" matches neither.
        while (pos < list.size()) {
            size_t end = list.find(' ', pos);
            if (end == std::string::npos) end = list.size();
            if (strcasecmp(list.substr(pos, end - pos).c_str(), ext.c_str()) == 0) return &f;
            pos = end + 1;
        }
    }
    return nullptr;
}

std::string mainExtension(const OutputFormat &fmt) {
    std::string ext = fmt.extensions;
    return ext.substr(0, ext.find(' '));
}

// `bits` matters only for FB_TYPE_TIFF, where 16 selects the tiff16 name.
const char *formatName(int type, int bits) {
    switch (type) {
    case FB_TYPE_PIX: return "pix";
    case FB_TYPE_SGI: return "sgi";
    case FB_TYPE_TIFF: return bits == 16 ? "tiff16" : "tiff";
    case FB_TYPE_TIFF16: return "tiff16";
    case FB_TYPE_RLA: return "rla";
    case FB_TYPE_BMP32: return "bmp32";
    case FB_TYPE_BMP24: return "bmp24";
    default: return "unknown";
    }
}

// Replaces the last component's extension: "a/b.pix" gives "a/b.m", and "a.b/c" gives "a.b/c.m". A
// path already ending in ".m" comes back unchanged, which loadPicture() checks for.
std::string matteNameFor(const std::string &path) {
    size_t slash = path.rfind('/');
    size_t base = slash == std::string::npos ? 0 : slash + 1;
    size_t dot = path.rfind('.');
    if (dot == std::string::npos || dot < base) return path + ".m";
    return path.substr(0, dot) + ".m";
}

// Reads from the descriptor's current position. The size from fstat() only reserves memory; the
// loop runs until read() gives 0, so pipes and files that change size work too.
bool readWholeFile(int fd, std::vector<uint8_t> &out, std::string &error) {
    out.clear();
    struct stat sb;
    if (fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode) && sb.st_size > 0)
        out.reserve(size_t(sb.st_size));
    uint8_t chunk[65536];
    for (;;) {
        ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = std::string("read failed: ") + strerror(errno);
            return false;
        }
        if (n == 0) return true;
        out.insert(out.end(), chunk, chunk + n);
    }
}

bool writeAll(int fd, const uint8_t *p, size_t n, std::string &error) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            // A write() that returns 0 sets no errno, so it is reported as a full disk.
            error = std::string("write failed: ") + strerror(w < 0 ? errno : ENOSPC);
            return false;
        }
        p += w;
        n -= size_t(w);
    }
    return true;
}

namespace {

std::string lastError() {
    std::string e = FBgetError();
    while (!e.empty() && (e.back() == '\n' || e.back() == ' ')) e.pop_back();
    return e.empty() ? "unknown error" : e;
}

void replaceAll(std::string &text, const std::string &from, const std::string &to) {
    if (from.empty()) return;
    // Stepping over the inserted text keeps `to` from being searched again, so the loop ends even
    // if `to` contains `from`.
    for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
        text.replace(pos, from.size(), to);
}

// Reads every scanline of an open image into the whole-picture buffer.
bool readInto(FB *fb, bool perScanline, std::vector<uint8_t> &pixels) {
    const size_t w = size_t(fb->width), h = size_t(fb->height);
    if (!perScanline) return FBread(fb, pixels.data()) == int(w * h);
    // Scanlines fill the buffer from its last row to its first: with h = 3 they land in rows 2, 1
    // and 0. Any count other than the full width is a failure.
    for (size_t i = 0; i < h; ++i)
        if (FBread(fb, pixels.data() + (h - 1 - i) * w * 4) != int(w)) return false;
    return true;
}

bool describeLibrary(const std::string &name, bool perScanline, Header &info,
                     std::vector<uint8_t> *pixels, std::string &error) {
    // Empties the library's message so that lastError() does not report one left by an earlier
    // call.
    FBerror("");
    FB *fb = FBopen(name.c_str(), perScanline ? FB_READ_SCANLINE : FB_READ_IMAGE);
    if (!fb) {
        struct stat sb;
        // If the file cannot even be found, the system's reason says more than the library's.
        error = stat(name.c_str(), &sb) != 0 ? strerror(errno) : lastError();
        return false;
    }
    info.type = fb->type;
    info.bits = FBget_BitsPerChannel(fb);
    info.format = formatName(fb->type, info.bits);
    info.width = fb->width;
    info.height = fb->height;
    info.channels = fb->channels;
    int16_t x = 0, y = 0;
    info.hasOffsets = fb->type == FB_TYPE_PIX && FBgetORLIXoffsets(fb, &x, &y);
    info.xOffset = x;
    info.yOffset = y;
    bool ok = true;
    if (info.width <= 0 || info.height <= 0) {
        error = "image has no pixels";
        ok = false;
    } else if (pixels) {
        pixels->assign(size_t(info.width) * size_t(info.height) * 4, 0);
        ok = readInto(fb, perScanline, *pixels);
        if (!ok) error = lastError();
    }
    FBclose(fb);
    return ok;
}

// A null `pixels` asks for the header alone, and the reader is then given no picture to fill.
// Otherwise the pixels are swapped out, not copied.
bool describeBridge(Kind kind, const std::vector<uint8_t> &file, Header &info,
                    std::vector<uint8_t> *pixels, std::string &error) {
    Picture pic;
    bool ok = kind == Kind::Png ? readPng(file, info, pixels ? &pic : nullptr, error)
                                : readNetpbm(file, info, pixels ? &pic : nullptr, error);
    if (ok && pixels) pixels->swap(pic.pixels);
    return ok;
}

// libfb reads standard input only as far as its formats allow (no seeking),
// so a picture on a pipe goes through a temporary file first.
bool describeStdin(bool perScanline, Header &info, std::vector<uint8_t> *pixels,
                   std::string &error) {
    std::vector<uint8_t> file;
    if (!readWholeFile(0, file, error)) return false;
    Kind kind = sniffBridge(file.data(), file.size());
    if (kind != Kind::Library) return describeBridge(kind, file, info, pixels, error);
    const char *base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/fbtools-stdin-XXXXXX";
    // mkostemp() writes the chosen name over the X's, so it needs a writable array ending in a
    // null byte.
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        error = std::string("cannot make a temporary file: ") + strerror(errno);
        return false;
    }
    bool ok = writeAll(fd, file.data(), file.size(), error);
    close(fd);
    if (ok) ok = describeLibrary(name.data(), perScanline, info, pixels, error);
    unlink(name.data());
    // The temporary name means nothing to the user, so messages say "stdin" instead.
    replaceAll(error, name.data(), "stdin");
    return ok;
}

}  // namespace

bool describeImage(const std::string &path, bool perScanline, Header &info,
                   std::vector<uint8_t> *pixels, std::string &error) {
    info = Header();
    if (path == "-") return describeStdin(perScanline, info, pixels, error);
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = strerror(errno);
        return false;
    }
    uint8_t head[16];
    // pread() leaves the file position at 0, so readWholeFile() below still gets these bytes. An
    // empty file, or one that pread() cannot serve, goes to the library.
    ssize_t n = pread(fd, head, sizeof head, 0);
    Kind kind = n > 0 ? sniffBridge(head, size_t(n)) : Kind::Library;
    if (kind == Kind::Library) {
        close(fd);
        return describeLibrary(path, perScanline, info, pixels, error);
    }
    std::vector<uint8_t> file;
    bool ok = readWholeFile(fd, file, error);
    close(fd);
    return ok && describeBridge(kind, file, info, pixels, error);
}

// `pic` is complete only when this returns true. For a bridge picture, recognised by a type of 0,
// the stored channel count becomes the delivered one: 1 and 3 give 3, 2 and 4 give 4.
bool loadPicture(const std::string &path, bool perScanline, Picture &pic, std::string &error) {
    Header info;
    if (!describeImage(path, perScanline, info, &pic.pixels, error)) return false;
    pic.width = info.width;
    pic.height = info.height;
    // The bridges deliver grey as RGB, and grey+alpha as RGBA.
    pic.channels = info.type ? info.channels : info.channels % 2 == 0 ? 4 : 3;
    pic.bits = info.bits;
    pic.type = info.type;
    pic.format = info.format;

    // pix keeps alpha in a matte file of its own.
    if (pic.type == FB_TYPE_PIX && pic.channels == 3 && path != "-") {
        std::string matte = matteNameFor(path);
        const int mode = perScanline ? FB_READ_SCANLINE : FB_READ_IMAGE;
        struct stat sb;
        if (matte != path && stat(matte.c_str(), &sb) == 0) {
            FB *m = FBopen(matte.c_str(), mode);
            // The matte is read over the colours already in the buffer, since a one-channel image
            // fills only byte 3. A matte of another size, or one that cannot be read, is no error:
            // the picture just stays at 3 channels.
            if (m && m->width == pic.width && m->height == pic.height && m->channels == 1 &&
                readInto(m, perScanline, pic.pixels))
                pic.channels = 4;
            if (m) FBclose(m);
        }
    }
    // A matte-only image holds its values in byte 3 alone; show them as grey.
    if (pic.channels == 1)
        for (size_t i = 0; i < pic.pixels.size(); i += 4)
            pic.pixels[i] = pic.pixels[i + 1] = pic.pixels[i + 2] = pic.pixels[i + 3];
    return true;
}

bool savePicture(const std::string &path, const OutputFormat &fmt, bool perScanline,
                 const Picture &pic, std::string &error) {
    if (fmt.kind != Kind::Library) {
        int fd = path == "-" ? 1 : open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) {
            error = std::string("cannot create: ") + strerror(errno);
            return false;
        }
        bool ok = fmt.kind == Kind::Png ? writePng(fd, pic, error)
                                        : writeNetpbm(fd, fmt.kind, pic, error);
        // close() is tested before `ok` so that the file is closed after a failed write too, while
        // the first error is kept. Standard output is left open for the caller.
        if (fd != 1 && close(fd) != 0 && ok) {
            error = std::string("write failed: ") + strerror(errno);
            ok = false;
        }
        return ok;
    }
    // Checked before FBopen(), so a picture that is too large does not touch an existing file.
    if (pic.width > kMaxLibrarySide || pic.height > kMaxLibrarySide) {
        error = std::string(fmt.name) + " holds at most " + std::to_string(kMaxLibrarySide) +
                " x " + std::to_string(kMaxLibrarySide) + " pixels";
        return false;
    }
    const int mode = perScanline ? FB_WRITE_SCANLINE : FB_WRITE_IMAGE;
    FBerror("");
    int channels = pic.channels >= 4 ? 4 : pic.channels;
    FB *fb = FBopen(path == "-" ? "stdout" : path.c_str(), mode, fmt.type, pic.width, pic.height,
                    channels);
    if (!fb) {
        error = lastError();
        return false;
    }
    const size_t w = size_t(pic.width), h = size_t(pic.height);
    // 16-bit TIFF takes two cells per pixel, high bytes first: v becomes v * 257.
    const size_t cells = fb->type == FB_TYPE_TIFF16 ? 2 : 1;
    std::vector<uint8_t> copy;  // writers may use the buffer as scratch
    if (cells == 1) {
        copy = pic.pixels;
    } else {
        copy.resize(pic.pixels.size() * 2);
        // Each pixel's four bytes are written twice, first as the high bytes and then as the low
        // ones: a value of 18 becomes 18 * 256 + 18 = 4626.
        for (size_t i = 0; i < w * h; ++i) {
            memcpy(&copy[8 * i], &pic.pixels[4 * i], 4);
            memcpy(&copy[8 * i + 4], &pic.pixels[4 * i], 4);
        }
    }
    bool ok = true;
    if (!perScanline) {
        // A whole image is counted in cells, a scanline below in pixels: 10 x 10 pixels of tiff16
        // must give 200 here but 10 for each row there.
        ok = FBwrite(fb, copy.data()) == int(w * h * cells);
    } else {
        // BMP stores the bottom row first; every other format the top row.
        bool bottomFirst = fmt.type == FB_TYPE_BMP24 || fmt.type == FB_TYPE_BMP32;
        for (size_t i = 0; i < h && ok; ++i) {
            size_t row = bottomFirst ? i : h - 1 - i;
            ok = FBwrite(fb, copy.data() + row * w * 4 * cells) == int(w);
        }
    }
    if (!ok) error = lastError();
    // FBclose() runs even after a failed write, and its own failure counts because data may still
    // be written out at that point. An earlier error is not overwritten.
    if (!FBclose(fb) && ok) {
        ok = false;
        error = lastError();
    }
    return ok;
}

// The directory sits inside the target's own, so that the later rename normally stays on one file
// system. The process id keeps simultaneous runs apart: "out" and 42 give "out/.fbconvert-42".
std::string scratchDirFor(const std::string &dir, long pid) {
    return dir + "/.fbconvert-" + std::to_string(pid);
}

bool saveComplete(const std::string &path, const OutputFormat &fmt, bool perScanline,
                  const Picture &pic, std::string &error) {
    struct stat sb;
    // Devices and pipes are written in place: a rename would replace them.
    if (path == "-" || (stat(path.c_str(), &sb) == 0 && !S_ISREG(sb.st_mode)))
        return savePicture(path, fmt, perScanline, pic, error);
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    // For a file in the root, such as "/a.png", the part before the slash is empty.
    if (dir.empty()) dir.push_back('/');
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    // The name depends only on the directory and the process, so threads of one process must not
    // save into the same directory at once.
    std::string scratch = scratchDirFor(dir, long(getpid()));
    std::error_code ec;
    std::filesystem::remove_all(scratch, ec);  // left by a process that had this id
    if (mkdir(scratch.c_str(), 0700) != 0) {
        // A file that may be rewritten in a directory that takes no new names.
        if (access(path.c_str(), W_OK) == 0) return savePicture(path, fmt, perScanline, pic, error);
        error = std::string("cannot write into ") + dir + ": " + strerror(errno);
        return false;
    }
    bool ok = savePicture(scratch + "/" + base, fmt, perScanline, pic, error);
    if (ok) {
        // Every file the writer made (pix: the picture and its matte).
        std::vector<std::string> made;
        for (const auto &entry : std::filesystem::directory_iterator(scratch, ec))
            made.push_back(entry.path().filename().string());
        // The names are collected before the first rename, because changing a directory while
        // iterating over it may skip or repeat entries.
        for (const auto &name : made) {
            if (rename((scratch + "/" + name).c_str(), (dir + "/" + name).c_str()) != 0) {
                error = std::string("cannot rename into place: ") + strerror(errno);
                ok = false;
                break;
            }
        }
    }
    // Messages name the path the caller knows: "out/.fbconvert-42/a.rla" becomes "out/a.rla".
    replaceAll(error, scratch, dir);
    std::filesystem::remove_all(scratch, ec);
    return ok;
}

}  // namespace fbtools
