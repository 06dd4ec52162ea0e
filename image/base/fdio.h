// Descriptor I/O for both libraries: whole transfers and close-on-exec opens.
#ifndef FB_BASE_FDIO_H
#define FB_BASE_FDIO_H

#include <cstddef>
#include <sys/types.h>

// read(2), write(2), pread(2) and pwrite(2) of `count` bytes (the p- forms
// at `at`), retried on EINTR and after short transfers.  They answer the
// count moved, which is short only at the end of a read's input or after an
// error; -1 when an error came before any byte.  errno is that of the
// failing call; a write that moves nothing fails with EIO.
ssize_t fbReadFull(int fd, void *buf, size_t count);
ssize_t fbWriteFull(int fd, const void *buf, size_t count);
ssize_t fbPreadFull(int fd, void *buf, size_t count, off_t at);
ssize_t fbPwriteFull(int fd, const void *buf, size_t count, off_t at);

// open(2) with O_CLOEXEC always added, retried on EINTR.
int fbOpen(const char *path, int flags, int perm = 0);

#endif  // FB_BASE_FDIO_H
