// Buffered byte I/O over the per-open state, and small shared helpers.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "fb_internal.h"

namespace {
// That is 10240 - 64 = 10176 bytes a read, so even a full refill leaves 64 free bytes behind the
// data.
constexpr size_t kRefill = FB_BUFSIZE - FB_UNGET_ROOM;

// Writes all n bytes; answers 0, or -1 with errno set.
ssize_t writeAll(int fd, const unsigned char *p, size_t n) {
    // A short count is a failure too, not only -1.
    return fbWriteFull(fd, p, n) == ssize_t(n) ? 0 : -1;
}
}  // namespace

bool fbCreateOutput(FBstate *st, const char *format) {
    FB *fb = st->fb;
    // A descriptor passed in by the caller is used as it is, and ownsFd stays 0 so that it is not
    // closed here.
    if (st->fd >= 0) return true;
    if (strcmp(fb->name, "stdout") == 0) {
        FBerrorf("FBopen: (%s) Can't write %s format into a pipe.", fb->name, format);
        return false;
    }
    st->fd = fbOpen(fb->name, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (st->fd < 0) {
        FBerrorf("FB: Can't open frame \"%s\" for writing. %s", fb->name, FBstrerror(errno));
        return false;
    }
    st->ownsFd = 1;
    return true;
}

void FBinitBuffer(FBstate *st, bool writing) {
    if (!st->buffer) st->buffer = static_cast<unsigned char *>(FBalloc(FB_BUFSIZE, "FBopen"));
    st->bufferPos = st->buffer;
    // For writing, bufferEnd marks the capacity; for reading, it marks the end of the data, so an
    // empty buffer makes the first FBgetBytes refill.
    st->bufferEnd = writing ? st->buffer + FB_BUFSIZE : st->buffer;
}

// Answers the count taken into the buffer, which is less than count only after a failed write. A
// full buffer goes out only when another byte arrives: 10240 bytes put into an empty buffer write
// nothing, so the tail needs FBflush.
int FBputBytes(FBstate *st, const unsigned char *bytes, int count) {
    int total = 0;
    while (count > 0) {
        if (st->bufferPos >= st->bufferEnd) {
            // Full: write it out whole before taking more.
            st->bufferPos = st->buffer;
            if (writeAll(st->fd, st->buffer, FB_BUFSIZE) < 0) {
                int err = errno;
                const char *text = strerror(err);
                if (text && *text)
                    FBerrorf("FB: write error on \"%s\": %s", st->fb->name, text);
                else
                    FBerrorf("FB: unknown write error on \"%s\"", st->fb->name);
                return total;
            }
            st->bufferEnd = st->buffer + FB_BUFSIZE;
        }
        size_t room = size_t(st->bufferEnd - st->bufferPos);
        size_t n = size_t(count) < room ? size_t(count) : room;
        memcpy(st->bufferPos, bytes, n);
        st->bufferPos += n;
        bytes += n;
        count -= int(n);
        total += int(n);
    }
    return total;
}

// Answers the count written, 0 when nothing is pending or the handle is not open for writing, and
// -1 on failure.
int FBflush(FBstate *st) {
    if (!st || !st->fb || !(st->fb->mode & 2)) return 0;
    if (!st->bufferPos || st->bufferPos <= st->buffer) return 0;
    size_t n = size_t(st->bufferPos - st->buffer);
    // Reset before the write, so bytes that failed are not sent again by a later flush.
    st->bufferPos = st->buffer;
    ssize_t r = writeAll(st->fd, st->buffer, n);
    if (r < 0) {
        const char *text = strerror(errno);
        if (text && *text)
            FBerrorf("FB: write error: %s", text);
        else
            FBerror("FB: unknown write error");
        return int(r);
    }
    return int(n);
}

int FBgetBytes(FBstate *st, unsigned char *dest, int count) {
    int total = 0;
    while (count > 0) {
        if (st->bufferPos >= st->bufferEnd) {
            st->bufferPos = st->bufferEnd = st->buffer;
            ssize_t r;
            do {
                r = read(st->fd, st->buffer, kRefill);
            } while (r < 0 && errno == EINTR);
            // End of input and a read error both end the loop; the caller sees only a short count.
            if (r <= 0) break;
            st->bufferEnd = st->buffer + r;
        }
        size_t avail = size_t(st->bufferEnd - st->bufferPos);
        size_t n = size_t(count) < avail ? size_t(count) : avail;
        memcpy(dest, st->bufferPos, n);
        st->bufferPos += n;
        dest += n;
        count -= int(n);
        total += int(n);
    }
    return total;
}

// Puts bytes back in front of the unread data, so that the next FBgetBytes delivers them first and
// in their original order. Answers fewer than count when the buffer is full.
int FBungetBytes(FBstate *st, const unsigned char *bytes, int count) {
    int total = 0;
    while (count > 0) {
        size_t room = size_t(st->bufferPos - st->buffer);
        if (room == 0) {
            // No room in front, so the free space behind the data is used: right after a full
            // refill that is 64 bytes.
            room = size_t(st->buffer + FB_BUFSIZE - st->bufferEnd);
            if (room == 0) break;
            // Slide the undelivered bytes to the end of the buffer to open room in front.
            memmove(st->bufferPos + room, st->bufferPos, size_t(st->bufferEnd - st->bufferPos));
            st->bufferPos += room;
            st->bufferEnd += room;
        }
        size_t n = size_t(count) < room ? size_t(count) : room;
        st->bufferPos -= n;
        // Takes the tail of bytes first, since filling runs backwards: with 5 bytes and room for
        // 3, the last 3 go in now.
        memcpy(st->bufferPos, bytes + (count - int(n)), n);
        count -= int(n);
        total += int(n);
    }
    return total;
}

void FBreverse4(void *word) {
    auto *b = static_cast<unsigned char *>(word);
    unsigned char t = b[0];
    b[0] = b[3];
    b[3] = t;
    t = b[1];
    b[1] = b[2];
    b[2] = t;
}

extern "C" FB_API int FBgetORLIXoffsets(FB *fb, int16_t *xoff, int16_t *yoff) noexcept {
    FBstate *st = FBlookup(fb);
    if (!st || st->fd < 0) return 0;
    // A descriptor that cannot seek would lose stream bytes to this read.
    off_t here = lseek(st->fd, 0, SEEK_CUR);
    if (here < 0 || lseek(st->fd, 0, SEEK_SET) < 0) return 0;
    unsigned char h[10];
    ssize_t n = fbReadFull(st->fd, h, sizeof h);
    // Restored before the count is checked, so buffered reading continues at the right place even
    // after a short read.
    lseek(st->fd, here, SEEK_SET);
    if (n != ssize_t(sizeof h)) return 0;
    // The cast makes the offset signed: bytes FF FF give -1.
    if (xoff) *xoff = int16_t(fbBe16(h + 4));
    if (yoff) *yoff = int16_t(fbBe16(h + 6));
    return 1;
}
