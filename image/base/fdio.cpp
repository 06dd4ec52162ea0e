// Descriptor I/O: one transfer loop behind the four whole transfers.
#include "fdio.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

// Calls step(done) until `count` bytes are moved; step answers what one
// system call moved.  A read that moves nothing has reached the end; a write
// that moves nothing would never end, and fails with EIO.
template <bool Writing, class Step> ssize_t transfer(size_t count, Step step) {
    size_t done = 0;
    while (done < count) {
        const ssize_t n = step(done);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 && !Writing) break;
        if (n == 0) errno = EIO;
        if (n <= 0) return done ? ssize_t(done) : -1;
        done += size_t(n);
    }
    return ssize_t(done);
}

}  // namespace

ssize_t fbReadFull(int fd, void *buf, size_t count) {
    auto *p = static_cast<unsigned char *>(buf);
    return transfer<false>(count, [&](size_t done) { return read(fd, p + done, count - done); });
}

ssize_t fbWriteFull(int fd, const void *buf, size_t count) {
    auto *p = static_cast<const unsigned char *>(buf);
    return transfer<true>(count, [&](size_t done) { return write(fd, p + done, count - done); });
}

ssize_t fbPreadFull(int fd, void *buf, size_t count, off_t at) {
    auto *p = static_cast<unsigned char *>(buf);
    return transfer<false>(
        count, [&](size_t done) { return pread(fd, p + done, count - done, at + off_t(done)); });
}

ssize_t fbPwriteFull(int fd, const void *buf, size_t count, off_t at) {
    auto *p = static_cast<const unsigned char *>(buf);
    return transfer<true>(
        count, [&](size_t done) { return pwrite(fd, p + done, count - done, at + off_t(done)); });
}

int fbOpen(const char *path, int flags, int perm) {
    int fd;
    do {
        fd = open(path, flags | O_CLOEXEC, perm);
    } while (fd < 0 && errno == EINTR);
    return fd;
}
