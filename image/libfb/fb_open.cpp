// Opening for reading (detection, decompression) and writing (type dispatch),
// closing, and the size query.
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "formats.h"
#include "host.h"

extern FBstate *g_registry[FB_REGISTRY_SIZE];
extern char **environ;

namespace {

constexpr const char *kDecompressor = "zcat";

struct OpenArgs {
    int type = -1;
    int width = 0;
    int height = 0;
    int channels = 0;
};

// ---- the decompressor ----

// Starts zcat with the given descriptors as its standard input and output.
int spawnDecompressor(int in, int out, pid_t *pid) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child must not inherit a blocked or ignored SIGPIPE from us.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t pipeOnly;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &pipeOnly);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    char *argv[] = {const_cast<char *>(kDecompressor), nullptr};
    int rc = posix_spawnp(pid, kDecompressor, &actions, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    return rc;
}

int waitChild(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

void closePipe(FBstate *st) {
    if (!st->pipe) return;
    char sink[4096];
    while (fread(sink, 1, sizeof sink, st->pipe) > 0) {
    }
    fclose(st->pipe);
    st->pipe = nullptr;
    if (st->pipePid > 0) waitChild(st->pipePid);
    st->pipePid = 0;
}

void dropTempFile(FBstate *st) {
    if (!st->tempName) return;
    unlink(st->tempName);
    free(st->tempName);
    st->tempName = nullptr;
}

void releaseDescriptor(FBstate *st) {
    if (st->ownsFd && st->fd >= 0) close(st->fd);
    st->ownsFd = 0;
    st->fd = -1;
}

char *dupName(const char *s) {
    size_t n = strlen(s) + 1;
    char *copy = static_cast<char *>(malloc(n));
    if (copy) memcpy(copy, s, n);
    return copy;
}

int readingPath(FBstate *st);

// Way A: the library's own file becomes zcat's input; its output is our stream.
int decompressFromFile(FBstate *st) {
    FB *fb = st->fb;
    int file = st->fd;
    st->ownsFd = 0;
    st->fd = -1;
    int fds[2];
    pid_t pid = 0;
    int rc = pipe2(fds, O_CLOEXEC) < 0 ? errno : 0;
    if (rc == 0) {
        // zcat reads the whole file from its start.
        lseek(file, 0, SEEK_SET);
        rc = spawnDecompressor(file, fds[1], &pid);
        close(fds[1]);
        if (rc != 0) close(fds[0]);
    }
    close(file);
    if (rc != 0) {
        FBerrorf("FBopen: popen(\"%s\") failed while uncompressing \"%s\" <%s>", kDecompressor,
                 fb->name, FBstrerror(rc));
        return 0;
    }
    st->pipe = fdopen(fds[0], "rb");
    if (!st->pipe) {
        int err = errno;
        close(fds[0]);
        kill(pid, SIGTERM);
        waitChild(pid);
        FBerrorf("FBopen: popen(\"%s\") failed while uncompressing \"%s\" <%s>", kDecompressor,
                 fb->name, FBstrerror(err));
        return 0;
    }
    st->pipePid = pid;
    st->fd = fileno(st->pipe);
    return readingPath(st);
}

// Writes all bytes to the pipe; false on a short write (zcat gone).
bool feed(int fd, const unsigned char *p, size_t n) {
    return fbWriteFull(fd, p, n) == ssize_t(n);
}

// Way B: a caller's descriptor is copied through zcat into a temporary file.
int decompressToTemp(FBstate *st, const unsigned char header[10]) {
    FB *fb = st->fb;
    const char *dir = getenv("TMPDIR");
    if (!dir || !*dir) dir = "/tmp";
    size_t len = strlen(dir) + sizeof "/FBZXXXXXX";
    char *name = static_cast<char *>(malloc(len));
    int tmp = -1;
    if (name) {
        snprintf(name, len, "%s/FBZXXXXXX", dir);
        tmp = mkostemp(name, O_CLOEXEC);  // created 0600, never a name someone else holds
    }
    if (tmp < 0) {
        free(name);
        FBerrorf("FBopen: can't allocate temp filename for compressed image \"%s\"", fb->name);
        return 0;
    }
    st->tempName = name;

    int fds[2];
    pid_t pid = 0;
    int rc = pipe2(fds, O_CLOEXEC) < 0 ? errno : 0;
    if (rc == 0) {
        rc = spawnDecompressor(fds[0], tmp, &pid);
        close(fds[0]);
        if (rc != 0) close(fds[1]);
    }
    close(tmp);
    if (rc != 0) {
        FBerrorf("FBopen: popen(\"%s\") failed while uncompressing \"%s\" <%s>", kDecompressor,
                 fb->name, FBstrerror(rc));
        return 0;
    }

    // A zcat that quits early must not kill the caller with SIGPIPE.
    sigset_t pipeSet, old;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
    bool ok = feed(fds[1], header, 10);
    bool readFailed = false;
    unsigned char block[512];
    while (ok) {
        ssize_t r = read(st->fd, block, sizeof block);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) readFailed = true;
        if (r <= 0) break;
        ok = feed(fds[1], block, size_t(r));
    }
    close(fds[1]);
    int status = waitChild(pid);
    timespec zero{0, 0};
    while (sigtimedwait(&pipeSet, nullptr, &zero) > 0) {
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);

    if (!ok || readFailed || status != 0) {
        if (readFailed)
            FBerrorf("FBopen: read error while uncompressing \"%s\"", fb->name);
        else
            FBerrorf("FBopen: \"%s\" failed while uncompressing \"%s\"", kDecompressor, fb->name);
        return 0;
    }

    st->fd = -1;
    char *saved = fb->name;
    char *copy = dupName(st->tempName);
    if (!copy) {
        FBerrorf("FBopen: couldn't duplicate temp filename \"%s\"!", st->tempName);
        return 0;
    }
    fb->name = copy;
    int result = readingPath(st);
    free(fb->name);
    fb->name = saved;
    return result;
}

bool bmpProbe(FBstate *st) {
    if (lseek(st->fd, 0, SEEK_SET) < 0) return false;
    unsigned char h[14];
    if (fbReadFull(st->fd, h, sizeof h) != ssize_t(sizeof h)) return false;
    return h[0] == 'B' && h[1] == 'M' && fbLe16(h + 6) == 0 && fbLe16(h + 8) == 0;
}

FBheaderWords headerWords(const unsigned char h[10]) {
    FBheaderWords w;
    for (int i = 0; i < 5; ++i) w.w[i] = int16_t(fbBe16(h + 2 * i));
    return w;
}

// pix pictures 474, 8093, 18761 or 19789 wide begin with the magic number
// of SGI, compress(1) or TIFF.  When that format refuses the file and its
// header is one the pix writer writes (offsets 0 and height - 1), it is read
// as pix.  The descriptor must stand after the header again: the library's
// own file is sought back or, if the module let it go and it is a plain
// file, opened anew and its header compared; a caller's file is sought back.  A pipe still stands
// there when the module refused it at its first seek (TIFF and SGI do),
// but not once zcat has swallowed it: that input stays refused.
class PixFallback {
public:
    PixFallback(FBstate *st, const unsigned char h[10])
        : st_(st), h_(h), w_(headerWords(h)), fd_(st->fd), owned_(st->ownsFd != 0) {
        const int16_t *w = w_.w;
        applies_ = w[0] > 0 && w[1] > 0 && w[2] == 0 && w[3] == w[1] - 1 &&
                   (w[4] == 8 || w[4] == 24 || w[4] == 32);
        if (!applies_) return;
        after_ = lseek(fd_, 0, SEEK_CUR);
        struct stat sb;
        regular_ = fstat(fd_, &sb) == 0 && S_ISREG(sb.st_mode);
        snprintf(error_, sizeof error_, "%s", FBgetError());
    }

    // `result` is the other format's; `consumed` says it read a pipe on.
    int after(int result, bool consumed) {
        if (result || !applies_ || !resume(consumed)) return result;
        FBerror(error_);  // the refusal was ours, not the caller's
        return w_.w[4] == 32 ? pix32OpenRead(st_, w_) : pixOpenRead(st_, w_);
    }

private:
    bool resume(bool consumed) {
        if (owned_) {
            if (st_->ownsFd && st_->fd == fd_ && lseek(fd_, after_, SEEK_SET) == after_) return true;
            releaseDescriptor(st_);
            // Opened anew, a FIFO would wait for a writer and not start again.
            if (!regular_) return false;
            int fd = fbOpen(st_->fb->name, O_RDONLY);
            if (fd < 0) return false;
            unsigned char again[10];
            if (fbReadFull(fd, again, sizeof again) != 10 || memcmp(again, h_, 10) != 0) {
                close(fd);
                return false;
            }
            st_->fd = fd;
            st_->ownsFd = 1;
            return true;
        }
        if (after_ >= 0 ? lseek(fd_, after_, SEEK_SET) != after_ : consumed) return false;
        st_->fd = fd_;
        st_->ownsFd = 0;
        return true;
    }

    FBstate *st_;
    const unsigned char *h_;
    FBheaderWords w_;
    int fd_;
    bool owned_;
    bool applies_ = false;
    bool regular_ = false;
    off_t after_ = -1;
    char error_[256] = {};
};

int detect(FBstate *st, const unsigned char h[10]) {
    FBheaderWords w = headerWords(h);
    if (w.w[0] == 0x4D4D || w.w[0] == 0x4949) {
        PixFallback pix(st, h);
        return pix.after(tiffOpenRead(st), false);
    }
    if ((h[0] == 0x01 && h[1] == 0xDA) || (h[0] == 0xDA && h[1] == 0x01)) {
        PixFallback pix(st, h);
        return pix.after(sgiOpenRead(st), false);
    }
    if (w.w[0] > 0 && w.w[1] > 0) {
        if (w.w[4] == 8 || w.w[4] == 24) return pixOpenRead(st, w);
        if (w.w[4] == 32) return pix32OpenRead(st, w);
    }
    int rla = rlaOpenRead(st);
    if (rla >= 0) return rla;
    if (st->fd >= 0 && bmpProbe(st)) {
        releaseDescriptor(st);
        return bmpOpenRead(st);
    }
    FBerrorf("FBopen: \"%s\" is not a recognized image format.", st->fb->name);
    return 0;
}

int readingPathSteps(FBstate *st) {
    FB *fb = st->fb;
    if (st->fd < 0) {
        if (strcmp(fb->name, "stdin") == 0) {
            st->fd = 0;
        } else {
            st->fd = fbOpen(fb->name, O_RDONLY);
            if (st->fd < 0) {
                FBerrorf("FBopen: Can't open frame \"%s\" for reading. %s", fb->name,
                         FBstrerror(errno));
                return 0;
            }
            st->ownsFd = 1;
        }
    }
    unsigned char h[10];
    ssize_t n = fbReadFull(st->fd, h, sizeof h);
    if (n < 0) {
        FBerrorf("FBopen: can't read image header from \"%s\" <%s>", fb->name, FBstrerror(errno));
        return 0;
    }
    if (n != 10) {
        FBerrorf("FBopen: only read %d bytes from \"%s\" - needed %d", int(n), fb->name, 10);
        return 0;
    }
    if (h[0] == 0x1F && h[1] == 0x9D && !st->tempName && !st->pipe) {
        PixFallback pix(st, h);
        int result = st->ownsFd ? decompressFromFile(st) : decompressToTemp(st, h);
        if (!result) dropTempFile(st);
        return pix.after(result, true);
    }
    return detect(st, h);
}

int readingPath(FBstate *st) {
    int result = readingPathSteps(st);
    if (!result) {
        releaseDescriptor(st);
        if (st->pipe) {
            closePipe(st);
            st->fd = -1;
        }
        dropTempFile(st);
    }
    return result;
}

// ---- writing ----

int applyOverride(int type) {
    const char *value = getenv("ORLIX_OUTPUT_OVERRIDE");
    if (!value) return type;
    static const struct {
        const char *text;
        int code;
    } table[] = {{"pix", 1},  {"RLA", 9},    {"TIFF", 4},  {"SGI", 2},
                 {"RGB", 2},  {"FIDO", 10},  {"HARRY", 11}, {"YUV", 11}};
    for (const auto &entry : table)
        if (strcmp(value, entry.text) == 0) return entry.code;
    return type;
}

// A caller of type 5 passes two cells a pixel, the high bytes first, and
// whole pictures answer cells.  When the override sends it to a writer of 8
// bits, that writer gets each row narrowed to its high cells.
int narrowedScanline(FBstate *st, unsigned char *cells) {
    const size_t width = size_t(st->fb->width);
    for (size_t i = 0; i < width; ++i) memcpy(st->cellRow + 4 * i, cells + 8 * i, 4);
    return st->scanline(st, st->cellRow);
}

int narrowedImage(FBstate *st, unsigned char *cells) {
    st->cellsPerPixel = 2;
    return 2 * FBwholeImage(st, cells, narrowedScanline);
}

bool narrowCells(FBstate *st) {
    if (!st->scanline) return false;
    st->cellRow = static_cast<unsigned char *>(FBalloc(size_t(st->fb->width) * 4, "FBheader"));
    st->writeScanline = st->fb->mode == FB_WRITE_SCANLINE ? narrowedScanline : narrowedImage;
    return true;
}

int writingPath(FBstate *st, const OpenArgs &args) {
    FB *fb = st->fb;
    if (args.width < 1 || args.width > FB_MAX_DIM || args.height < 1 ||
        args.height > FB_MAX_DIM || args.channels < 1 || args.channels > FB_MAX_DIM) {
        FBerrorf("FBopen: bad image size %d x %d x %d for \"%s\"", args.width, args.height,
                 args.channels, fb->name);
        return 0;
    }
    int type = applyOverride(args.type);
    int ok;
    switch (type) {
    case FB_TYPE_SGI: ok = sgiOpenWrite(st); break;
    case FB_TYPE_TIFF: ok = tiffOpenWrite(st, 8); break;
    case FB_TYPE_TIFF16: ok = tiffOpenWrite(st, 16); break;
    case FB_TYPE_RLA: ok = rlaOpenWrite(st); break;
    case FB_TYPE_BMP32: ok = bmpOpenWrite(st, 1, args.width, args.height); break;
    case FB_TYPE_BMP24: ok = bmpOpenWrite(st, 0, args.width, args.height); break;
    default: ok = pixOpenWrite(st); break;
    }
    if (!ok) return 0;
    if (!st->writeHeader || !st->closeImage) {
        FBerrorf("FBopen: no header step for \"%s\"", fb->name);
        if (st->closeImage) st->closeImage(st);
        return 0;
    }
    fb->width = int16_t(args.width);
    fb->height = int16_t(args.height);
    fb->channels = int16_t(args.channels);
    if (st->writeHeader(st)) {
        if (args.type != FB_TYPE_TIFF16 || type == FB_TYPE_TIFF16 || narrowCells(st)) return 1;
        FBerrorf("FBopen: can't write two cells a pixel to \"%s\"", fb->name);
    }
    // The module's write-open took resources that only its close gives back.
    if (st->companion) {
        FBclose(st->companion);
        st->companion = nullptr;
    }
    st->closeImage(st);
    return 0;
}

// ---- common ----

void freeState(FBstate *st) {
    FB *fb = st->fb;
    free(st->buffer);
    free(st->carry);
    free(st->cellRow);
    g_registry[fb->slot] = nullptr;
    free(fb->name);
    free(fb);
    free(st);
}

FB *openCommon(char *name, int fd, int mode, const OpenArgs &args, const char *caller) {
    int slot = 0;
    while (slot < FB_REGISTRY_SIZE && g_registry[slot]) ++slot;
    if (slot == FB_REGISTRY_SIZE) {
        FBerror("FBopen: too many open images.");
        free(name);
        return nullptr;
    }
    FB *fb = static_cast<FB *>(FBalloc(sizeof(FB), caller));
    memset(fb, 0, sizeof *fb);
    auto *st = static_cast<FBstate *>(FBalloc(sizeof(FBstate), "FBopen"));
    memset(static_cast<void *>(st), 0, sizeof *st);
    fb->name = name;
    fb->mode = uint8_t(mode);
    fb->slot = uint8_t(slot);
    st->fd = fd;
    st->fb = fb;
    g_registry[slot] = st;

    int ok = (mode & 2) ? writingPath(st, args) : readingPath(st);
    if (!ok) {
        freeState(st);
        return nullptr;
    }
    return fb;
}

OpenArgs takeArgs(int mode, va_list ap) {
    OpenArgs a;
    if (mode & 2) {
        a.type = va_arg(ap, int);
        a.width = va_arg(ap, int);
        a.height = va_arg(ap, int);
        a.channels = va_arg(ap, int);
    }
    return a;
}

}  // namespace

extern "C" {

FB_API FB *FBopen(const char *name, int mode, ...) {
    va_list ap;
    va_start(ap, mode);
    OpenArgs args = takeArgs(mode, ap);
    va_end(ap);
    char *expanded = ExpandPathname(name && *name ? name : "stdin");
    if (!(mode & 2) && strcmp(expanded, "stdin") != 0) {
        struct stat sb;
        if (stat(expanded, &sb) != 0) {
            free(expanded);
            return nullptr;
        }
    }
    return openCommon(expanded, -1, mode, args, "FBopen");
}

FB_API FB *FBopenfd(int fd, int mode, ...) {
    va_list ap;
    va_start(ap, mode);
    OpenArgs args = takeArgs(mode, ap);
    va_end(ap);
    if (fd < 0) {
        // Without this the reading path would open a file called "filedescriptor".
        FBerrorf("FBopen: bad file descriptor %d", fd);
        return nullptr;
    }
    return openCommon(ExpandPathname("filedescriptor"), fd, mode, args, "FBopenfd");
}

FB_API int FBstatImage(const char *name, int *width, int *height, int *channels) {
    FB *fb = FBopen(name, FB_READ_SCANLINE);
    if (!fb) {
        if (width) *width = 0;
        if (height) *height = 0;
        if (channels) *channels = 0;
        return 0;
    }
    FBgetStats(fb, width, height, channels);
    FBclose(fb);
    return 1;
}

FB_API int FBclose(FB *fb) {
    FBstate *st = FBlookup(fb);
    if (!st) return 0;
    if (st->companion) {
        FBclose(st->companion);
        st->companion = nullptr;
    }
    if (st->pipe) {
        closePipe(st);
        // The module must not close the stream's descriptor a second time.
        st->fd = -1;
    }
    int result = st->closeImage ? st->closeImage(st) : 0;
    dropTempFile(st);
    freeState(st);
    return result;
}

}  // extern "C"
