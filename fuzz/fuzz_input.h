// The fuzzer's bytes as a file the library can open by name.
#ifndef FB_FUZZ_INPUT_H
#define FB_FUZZ_INPUT_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

// A memory file holding the bytes; `path` names it through /proc.
struct FuzzFile {
    int fd;
    char path[64];
    FuzzFile(const uint8_t *data, size_t size) {
        fd = memfd_create("fuzz-input", MFD_CLOEXEC);
        if (fd < 0) abort();
        if (size && write(fd, data, size) != ssize_t(size)) abort();
        snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
    }
    ~FuzzFile() { close(fd); }
    FuzzFile(const FuzzFile &) = delete;
    FuzzFile &operator=(const FuzzFile &) = delete;
};

#endif
