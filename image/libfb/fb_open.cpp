// Opening for reading (detection, decompression) and writing (type dispatch),
// closing, and the size query.
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <new>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "formats.h"
#include "host.h"

extern char **environ;

void FBreleaseDescriptor(FBstate *st) {
    if (st->ownsFd && st->fd >= 0) close(st->fd);
    st->ownsFd = 0;
    st->fd = -1;
}

size_t FBspooled::read(uint64_t at, void *buf, size_t n) const {
    if (at >= size) return 0;
    if (n > size - at) n = size_t(size - at);
    if (at + n <= headSize) {
        memcpy(buf, head + at, n);
        return n;
    }
    if (fd < 0 || at > uint64_t(INT64_MAX)) return 0;
    ssize_t got = fbPreadFull(fd, buf, n, off_t(at));
    return got > 0 ? size_t(got) : 0;
}

namespace {

constexpr const char *kDecompressor = "zcat";

struct OpenArgs {
    int type = -1;
    int width = 0;
    int height = 0;
    int channels = 0;
};

// ---- the decompressor ----

// zcat's output is examined from its first bytes.  pix (either kind) read
// from a file of our own is read straight from zcat's output; everything
// else, and everything that came through a caller's descriptor (which the
// library could not keep feeding to zcat while the caller reads), is stored
// in a temporary file first, up to what the picture its header describes can
// need, and never more than any picture of 16-bit sizes needs.

// Bytes examined before the temporary file takes the rest.
constexpr size_t kPrefix = 16;
// What one feed step moves: a pipe with room for a poll's POLLOUT takes it
// without blocking.
constexpr size_t kFeedBlock = 512;

// Starts zcat with the given descriptors as its standard input and output;
// it inherits nothing else of ours but standard error.
int spawnDecompressor(int in, int out, pid_t *pid) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    // The host's own descriptors need not be close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // The child must not inherit a blocked or ignored SIGPIPE or SIGTERM
    // from us: either one ends it when it is stopped.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t ending;
    sigemptyset(&ending);
    sigaddset(&ending, SIGPIPE);
    sigaddset(&ending, SIGTERM);
    posix_spawnattr_setsigdefault(&attr, &ending);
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

// Ends zcat without reading the rest of its output: a picture read halfway,
// or a stream that never ends, costs nothing more at close.
void stopChild(pid_t pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);  // not yet reaped, so the id is still our child's
    waitChild(pid);
}

void closePipe(FBstate *st) {
    if (!st->pipe) return;
    fclose(st->pipe);
    st->pipe = nullptr;
    stopChild(st->pipePid);
    st->pipePid = 0;
}

// The file went with its name at its creation, and goes with its
// descriptor; only the name is left.  Unlinking it now could remove a
// newer file of someone else's that took the name since.
void dropTempFile(FBstate *st) {
    if (!st->tempName) return;
    free(st->tempName);
    st->tempName = nullptr;
}

void releaseDescriptor(FBstate *st) { FBreleaseDescriptor(st); }

char *dupName(const char *s) {
    size_t n = strlen(s) + 1;
    char *copy = static_cast<char *>(malloc(n));
    if (copy) memcpy(copy, s, n);
    return copy;
}

int readingPath(FBstate *st);
int detect(FBstate *st, const unsigned char h[10]);

void closeFd(int &fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// A running zcat: its output, and when it decompresses a caller's
// descriptor, its input, which reads of the output keep fed.
struct Zcat {
    pid_t pid = 0;
    int out = -1;
    int in = -1;
    int source = -1;                      // the caller's descriptor, copied to `in`
    const unsigned char *head = nullptr;  // bytes of the source read already, fed first
    size_t headLeft = 0;
    bool sourceFailed = false;  // reading the caller's descriptor failed
    bool feedFailed = false;    // zcat took less than offered

    Zcat() = default;
    Zcat(const Zcat &) = delete;
    Zcat &operator=(const Zcat &) = delete;
    ~Zcat() { stop(); }

    void stop() {
        closeFd(in);
        closeFd(out);
        stopChild(pid);
        pid = 0;
    }
    // Closes both pipes, waits for zcat and answers whether it succeeded.
    bool finish() {
        closeFd(in);
        closeFd(out);
        int status = waitChild(pid);
        pid = 0;
        return status == 0;
    }

    // One block of input for zcat; `in` has room for it.
    void feed() {
        unsigned char block[kFeedBlock];
        const unsigned char *p = block;
        size_t n;
        if (headLeft) {
            n = headLeft < sizeof block ? headLeft : sizeof block;
            p = head;
            head += n;
            headLeft -= n;
        } else {
            // One read: a slow source is passed on as it comes.
            ssize_t r;
            do {
                r = ::read(source, block, sizeof block);
            } while (r < 0 && errno == EINTR);
            if (r < 0) sourceFailed = true;
            if (r <= 0) {
                closeFd(in);  // zcat sees the end of its input
                return;
            }
            n = size_t(r);
        }
        if (fbWriteFull(in, p, n) != ssize_t(n)) {
            feedFailed = true;
            closeFd(in);
        }
    }

    // Up to n bytes of output: the count, 0 at its end, -1 on an error.
    ssize_t read(unsigned char *buf, size_t n) {
        for (;;) {
            pollfd p[2] = {{out, POLLIN, 0}, {in, POLLOUT, 0}};
            if (poll(p, in >= 0 ? 2 : 1, -1) < 0) {
                if (errno == EINTR) continue;
                return -1;
            }
            if (in >= 0 && p[1].revents) {
                if (p[1].revents & POLLOUT) {
                    feed();
                } else {
                    feedFailed = true;  // zcat closed its input early
                    closeFd(in);
                }
            }
            if (p[0].revents) {
                ssize_t r = ::read(out, buf, n);
                if (r < 0 && errno == EINTR) continue;
                return r;
            }
        }
    }

    // Reads until n bytes or the end; the count, or -1 on an error.
    ssize_t readFull(unsigned char *buf, size_t n) {
        size_t got = 0;
        while (got < n) {
            ssize_t r = read(buf + got, n - got);
            if (r < 0) return -1;
            if (r == 0) break;
            got += size_t(r);
        }
        return ssize_t(got);
    }
};

// SIGPIPE blocked while zcat is fed: a zcat that quits early must not kill
// the caller.  A SIGPIPE raised meanwhile is taken before the mask returns.
class PipeSignalBlocked {
public:
    PipeSignalBlocked() {
        sigemptyset(&set_);
        sigaddset(&set_, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &set_, &old_);
    }
    ~PipeSignalBlocked() {
        timespec zero{0, 0};
        if (!sigismember(&old_, SIGPIPE))
            while (sigtimedwait(&set_, nullptr, &zero) > 0) {}
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    PipeSignalBlocked(const PipeSignalBlocked &) = delete;
    PipeSignalBlocked &operator=(const PipeSignalBlocked &) = delete;

private:
    sigset_t set_, old_;
};

// How much of the decompressed data the formats that may end up reading
// them can use, together.  Several may: a pix picture of some widths begins
// with another format's magic number and is read as pix when that format
// refuses it.  The copy goes on while any of them needs to see more, and
// then as far as the one that uses most, which says whether the rest is
// dropped or refuses the file.
class Bounds {
public:
    // False: no format takes the data.
    bool start(const FBspooled &data) {
        for (const FBformat *format : fbBoundOrder()) {
            if (!format->decompressedBound) continue;
            // A format without magic is probed only when none claims the data.
            if (format->magic ? !format->magic(data.head) : n_ > 0) continue;
            const FBbound b = format->decompressedBound(data);
            if (b.limit && n_ < kMaxClaims) claims_[n_++] = {format, b};
        }
        return n_ > 0;
    }

    // How far the copy may go before anything is asked again.
    uint64_t limit() const {
        uint64_t most = 0, provisional = UINT64_MAX;
        for (int i = 0; i < n_; ++i) {
            const FBbound &b = claims_[i].bound;
            if (b.again)
                provisional = std::min(provisional, b.limit);
            else
                most = std::max(most, b.limit);
        }
        return provisional != UINT64_MAX ? provisional : most;
    }
    bool provisional() const {
        for (int i = 0; i < n_; ++i)
            if (claims_[i].bound.again) return true;
        return false;
    }
    // Whether what lies beyond limit() is dropped rather than refused.
    bool dropRest() const {
        const uint64_t most = limit();
        for (int i = 0; i < n_; ++i)
            if (claims_[i].bound.limit == most && claims_[i].bound.dropRest) return true;
        return false;
    }
    // The formats that wanted to see this far, asked again; true when the
    // copy may go on.
    bool reask(const FBspooled &data) {
        for (int i = 0; i < n_; ++i) {
            FBbound &b = claims_[i].bound;
            if (!b.again || b.limit > data.size) continue;
            b = claims_[i].format->decompressedBound(data);
            // One that can say no more uses what is in.
            if (b.limit <= data.size) b = fbFinalBound(b.limit ? b.limit : data.size, false);
        }
        return limit() > data.size;
    }
    // The copy is complete: the rest cannot be part of the picture.
    bool complete(uint64_t size) const { return !provisional() && dropRest() && size >= limit(); }

private:
    struct Claim {
        const FBformat *format;
        FBbound bound;
    };
    static constexpr int kMaxClaims = 8;
    Claim claims_[kMaxClaims] = {};
    int n_ = 0;
};

// A name of our own in $TMPDIR for the decompressed data, unlinked at once:
// the descriptor alone keeps the file, so nothing of it outlives the process
// however the process ends.  The name stays for messages.
int makeTempFile(char **name) {
    const char *dir = getenv("TMPDIR");
    if (!dir || !*dir) dir = "/tmp";
    size_t len = strlen(dir) + sizeof "/FBZXXXXXX";
    *name = static_cast<char *>(malloc(len));
    if (!*name) return -1;
    snprintf(*name, len, "%s/FBZXXXXXX", dir);
    int fd = mkostemp(*name, O_CLOEXEC);  // created 0600, never a name someone else holds
    if (fd < 0 || unlink(*name) != 0) {
        if (fd >= 0) close(fd);
        free(*name);
        *name = nullptr;
        return -1;
    }
    return fd;
}

// Whether the format detection will give these bytes reads them as a stream.
bool streams(const unsigned char *h) {
    for (const FBformat *format : fbDetectOrder())
        if (format->magic && format->magic(h)) return (format->flags & FB_FORMAT_STREAMS) != 0;
    return false;
}

// Way A's stream: zcat's output is the descriptor the pix reader takes.
int streamFromPipe(FBstate *st, Zcat &z, const unsigned char h[10]) {
    st->pipe = fdopen(z.out, "rb");
    if (!st->pipe) {
        // "popen" is the call this text has always named (zcat is spawned now): hosts match it.
        FBerrorf("FBopen: popen(\"%s\") failed while uncompressing \"%s\" <%s>", kDecompressor,
                 st->fb->name, FBstrerror(errno));
        return 0;
    }
    st->fd = z.out;
    st->pipePid = z.pid;
    z.out = -1;
    z.pid = 0;
    return detect(st, h);
}

// The decompressed data into a temporary file, as far as the format that
// its first bytes name can use, then the reading path on that file.
int spoolToTemp(FBstate *st, Zcat &z, unsigned char *prefix, size_t have) {
    FB *fb = st->fb;
    ssize_t more = z.readFull(prefix + have, kPrefix - have);
    if (more < 0) {
        FBerrorf("FBopen: read error while uncompressing \"%s\" <%s>", fb->name, FBstrerror(errno));
        return 0;
    }
    have += size_t(more);
    FBspooled data{prefix, have, -1, 0};
    Bounds bounds;
    if (!bounds.start(data)) {
        FBerrorf("FBopen: \"%s\" is not a recognized image format.", fb->name);
        return 0;
    }

    int tmp = makeTempFile(&st->tempName);
    if (tmp < 0) {
        FBerrorf("FBopen: can't allocate temp filename for compressed image \"%s\"", fb->name);
        return 0;
    }
    data.fd = tmp;

    constexpr size_t kBlock = 64 * 1024;
    std::unique_ptr<unsigned char[]> block(new (std::nothrow) unsigned char[kBlock]);
    int writeErr = block ? 0 : ENOMEM;
    bool tooLong = false;
    // False when the copy must stop: an error, or the end of what the
    // picture can use.
    const auto put = [&](const unsigned char *p, size_t n) {
        while (n) {
            if (data.size >= bounds.limit()) {
                if (bounds.reask(data)) continue;
                if (!bounds.dropRest()) tooLong = true;
                return false;
            }
            const size_t take = size_t(std::min<uint64_t>(n, bounds.limit() - data.size));
            if (fbWriteFull(tmp, p, take) != ssize_t(take)) {
                writeErr = errno ? errno : EIO;
                return false;
            }
            data.size += take;
            p += take;
            n -= take;
        }
        return !bounds.complete(data.size);
    };
    bool readFailed = false;
    if (!writeErr && put(prefix, have)) {
        for (;;) {
            ssize_t r = z.read(block.get(), kBlock);
            if (r < 0) readFailed = true;
            if (r <= 0 || !put(block.get(), size_t(r))) break;
        }
    }
    const bool failed = tooLong || writeErr || readFailed;
    const bool truncated = !failed && bounds.complete(data.size);
    bool zcatOk = false;
    if (truncated) {
        z.stop();  // the rest cannot be part of the picture
        zcatOk = true;
    } else if (!failed) {
        zcatOk = z.finish();
    } else {
        z.stop();
    }

    int result = 0;
    if (tooLong) {
        FBerrorf(
            "FBopen: \"%s\" uncompresses to more than %llu bytes, more than its picture can need",
            fb->name, static_cast<unsigned long long>(bounds.limit()));
    } else if (writeErr) {
        FBerrorf("FBopen: can't write temp file \"%s\" for compressed image \"%s\" <%s>",
                 st->tempName, fb->name, FBstrerror(writeErr));
    } else if (z.sourceFailed || readFailed) {
        FBerrorf("FBopen: read error while uncompressing \"%s\"", fb->name);
    } else if (!truncated && (z.feedFailed || !zcatOk)) {
        FBerrorf("FBopen: \"%s\" failed while uncompressing \"%s\"", kDecompressor, fb->name);
    } else if (lseek(tmp, 0, SEEK_SET) != 0) {
        FBerrorf("FBopen: can't read temp file \"%s\" for compressed image \"%s\" <%s>",
                 st->tempName, fb->name, FBstrerror(errno));
    } else {
        result = 1;
    }
    if (!result) {
        close(tmp);
        return 0;
    }

    // The nested pass reads the file through its descriptor, which it owns
    // from here; messages name the file as before.
    st->fd = tmp;
    st->ownsFd = 1;
    char *saved = fb->name;
    char *copy = dupName(st->tempName);
    if (!copy) {
        FBerrorf("FBopen: couldn't duplicate temp filename \"%s\"!", st->tempName);
        return 0;
    }
    fb->name = copy;
    result = readingPath(st);
    free(fb->name);
    fb->name = saved;
    return result;
}

// Compressed input.  A file of our own becomes zcat's input directly (its
// descriptor is closed here); a caller's descriptor or standard input is
// fed to zcat from the ten bytes already read on, and stays open.
int decompress(FBstate *st, const unsigned char header[10]) {
    FB *fb = st->fb;
    const bool ownFile = st->ownsFd;
    Zcat z;
    int outFds[2] = {-1, -1}, inFds[2] = {-1, -1};
    int rc = pipe2(outFds, O_CLOEXEC) < 0 ? errno : 0;
    if (rc == 0 && !ownFile && pipe2(inFds, O_CLOEXEC) < 0) rc = errno;
    if (rc == 0) {
        // zcat reads our own file from its start.
        if (ownFile) lseek(st->fd, 0, SEEK_SET);
        rc = spawnDecompressor(ownFile ? st->fd : inFds[0], outFds[1], &z.pid);
    }
    closeFd(outFds[1]);
    closeFd(inFds[0]);
    z.out = outFds[0];
    z.in = inFds[1];
    if (ownFile) {
        releaseDescriptor(st);
    } else {
        z.source = st->fd;
        z.head = header;
        z.headLeft = 10;
    }
    if (rc != 0) {
        z.pid = 0;
        // "popen" is the call this text has always named (zcat is spawned now): hosts match it.
        FBerrorf("FBopen: popen(\"%s\") failed while uncompressing \"%s\" <%s>", kDecompressor,
                 fb->name, FBstrerror(rc));
        return 0;
    }

    PipeSignalBlocked quiet;
    unsigned char prefix[kPrefix];
    ssize_t n = z.readFull(prefix, 10);
    if (n < 0) {
        FBerrorf("FBopen: can't read image header from \"%s\" <%s>", fb->name, FBstrerror(errno));
        return 0;
    }
    if (n < 10) {
        const bool fed = !z.feedFailed && !z.sourceFailed;
        if (!z.finish() || !fed)
            FBerrorf("FBopen: \"%s\" failed while uncompressing \"%s\"", kDecompressor, fb->name);
        else
            FBerrorf("FBopen: only read %d bytes from \"%s\" - needed %d", int(n), fb->name, 10);
        return 0;
    }
    if (ownFile && streams(prefix)) return streamFromPipe(st, z, prefix);
    return spoolToTemp(st, z, prefix, 10);
}

// pix pictures 474, 8093, 18761 or 19789 wide begin with the magic number
// of SGI, compress(1) or TIFF.  When that format refuses the file and its
// header is one the pix writer writes (offsets 0 and height - 1), it is read
// as pix.  The descriptor must stand after the header again: the library's
// own file is sought back or, if the module let it go and it is a plain
// file, taken up again through a duplicate; a caller's file is sought back.  A pipe still stands
// there when the module refused it at its first seek (TIFF and SGI do),
// but not once zcat has swallowed it: that input stays refused.
class PixFallback {
public:
    PixFallback(FBstate *st, const unsigned char h[10])
        : st_(st), h_(h), w_(fbHeaderWords(h)), fd_(st->fd), owned_(st->ownsFd != 0) {
        const int16_t *w = w_.w;
        applies_ = w[0] > 0 && w[1] > 0 && w[2] == 0 && w[3] == w[1] - 1 &&
                   (w[4] == 8 || w[4] == 24 || w[4] == 32);
        if (!applies_) return;
        after_ = lseek(fd_, 0, SEEK_CUR);
        struct stat sb;
        // The module may let the descriptor go; a duplicate keeps the file,
        // which may have no name (the decompressed copy).
        if (owned_ && fstat(fd_, &sb) == 0 && S_ISREG(sb.st_mode))
            spare_ = fcntl(fd_, F_DUPFD_CLOEXEC, 0);
        snprintf(error_, sizeof error_, "%s", FBgetError());
    }
    ~PixFallback() {
        if (spare_ >= 0) close(spare_);
    }
    PixFallback(const PixFallback &) = delete;
    PixFallback &operator=(const PixFallback &) = delete;

    // `result` is the other format's; `consumed` says it read a pipe on.
    int after(int result, bool consumed) {
        if (result || !applies_ || !resume(consumed)) return result;
        FBerror(error_);  // the refusal was ours, not the caller's
        const FBformat &pix = fbFormatPix32.magic(h_) ? fbFormatPix32 : fbFormatPix;
        return pix.openRead(st_, h_);
    }

private:
    bool resume(bool consumed) {
        if (owned_) {
            if (st_->ownsFd && st_->fd == fd_ && lseek(fd_, after_, SEEK_SET) == after_)
                return true;
            releaseDescriptor(st_);
            // A FIFO or a device cannot start again.
            if (spare_ < 0 || lseek(spare_, after_, SEEK_SET) != after_) return false;
            st_->fd = spare_;
            st_->ownsFd = 1;
            spare_ = -1;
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
    int spare_ = -1;
    off_t after_ = -1;
    char error_[256] = {};
};

int detect(FBstate *st, const unsigned char h[10]) {
    for (const FBformat *format : fbDetectOrder()) {
        if (format->magic && !format->magic(h)) continue;
        if (format->flags & FB_FORMAT_PIX_LOOKALIKE) {
            PixFallback pix(st, h);
            return pix.after(format->openRead(st, h), false);
        }
        const int result = format->openRead(st, h);
        if (result >= 0) return result;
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
        int result = decompress(st, h);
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
    } table[] = {{"pix", 1}, {"RLA", 9},   {"TIFF", 4},   {"SGI", 2},
                 {"RGB", 2}, {"FIDO", 10}, {"HARRY", 11}, {"YUV", 11}};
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
    st->writeRows = nullptr;  // the module's band writer takes its own cells
    return true;
}

int writingPath(FBstate *st, const OpenArgs &args) {
    FB *fb = st->fb;
    if (args.width < 1 || args.width > FB_MAX_DIM || args.height < 1 || args.height > FB_MAX_DIM ||
        args.channels < 1 || args.channels > FB_MAX_DIM) {
        FBerrorf("FBopen: bad image size %d x %d x %d for \"%s\"", args.width, args.height,
                 args.channels, fb->name);
        return 0;
    }
    int type = applyOverride(args.type);
    // The write-open sizes what it takes from the caller's picture; the
    // values are stored again below, after the module may have reset them.
    fb->width = int16_t(args.width);
    fb->height = int16_t(args.height);
    fb->channels = int16_t(args.channels);
    const FBformat *format = &fbFormatPix;
    const FBwriter *writer = fbFindWriter(type, &format);
    const int ok = format->openWrite(st, type, FBwriteSize{args.width, args.height, args.channels});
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
        const FBwriter *asked = fbFindWriter(args.type, nullptr);
        const bool twoCells = asked && (asked->flags & FB_WRITER_TWO_CELLS);
        st->rowCells = twoCells ? 2 : 1;
        if (!twoCells || (writer && (writer->flags & FB_WRITER_TWO_CELLS)) || narrowCells(st))
            return 1;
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
    FBreleaseSlot(fb->slot);
    free(fb->name);
    free(fb);
    free(st);
}

FB *openCommon(char *name, int fd, int mode, const OpenArgs &args, const char *caller) {
    auto *st = static_cast<FBstate *>(FBalloc(sizeof(FBstate), "FBopen"));
    memset(static_cast<void *>(st), 0, sizeof *st);
    const int slot = FBclaimSlot(st);
    if (slot < 0) {
        FBerror("FBopen: too many open images.");
        free(st);
        free(name);
        return nullptr;
    }
    FB *fb = static_cast<FB *>(FBalloc(sizeof(FB), caller));
    memset(fb, 0, sizeof *fb);
    fb->name = name;
    fb->mode = uint8_t(mode);
    fb->slot = uint8_t(slot);
    st->fd = fd;
    st->fb = fb;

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

FB_API FB *FBopen(const char *name, int mode, ...) noexcept {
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

FB_API FB *FBopenfd(int fd, int mode, ...) noexcept {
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

FB_API int FBstatImage(const char *name, int *width, int *height, int *channels) noexcept {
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

FB_API int FBclose(FB *fb) noexcept {
    FBstate *st = FBlookup(fb);
    if (!st) return 0;
    const bool writing = (fb->mode & 2) != 0;
    if (st->companion) {
        // A matte that did not reach its file fails the picture too.
        if (!FBclose(st->companion) && writing) FBwriteFailed(st);
        st->companion = nullptr;
    }
    if (st->pipe) {
        closePipe(st);
        // The module must not close the stream's descriptor a second time.
        st->fd = -1;
    }
    const unsigned long serial = FBerrorSerial();
    int result = st->closeImage ? st->closeImage(st) : 0;
    if (writing) {
        if (!result) {
            if (FBerrorSerial() == serial) FBerrorf("FB: can't finish \"%s\"", fb->name);
            FBwriteFailed(st);
        }
        if (st->writeFailed) {
            FBerror(st->failText);
            result = 0;
        }
    }
    dropTempFile(st);
    freeState(st);
    return result;
}

}  // extern "C"
