// The threads a call may use: the one reading of FB_THREADS, shared by the
// library and its tools.
#ifndef FB_BASE_THREADS_H
#define FB_BASE_THREADS_H

#include <cerrno>
#include <cstdlib>
#include <sched.h>
#include <thread>

// FB_THREADS when it names a count of 1 or more (1: no threads besides the
// caller's; at most 64), else the cores this process may run on, at most 16.
// Read afresh on every call: a host may change it between calls.
inline int fbThreadCount() {
    constexpr long kMaxThreads = 64;
    constexpr int kDefaultMaxThreads = 16;
    if (const char *v = getenv("FB_THREADS"); v && *v) {
        char *end = nullptr;
        errno = 0;
        const long n = strtol(v, &end, 10);
        if (errno == 0 && end && *end == '\0' && n >= 1)
            return int(n < kMaxThreads ? n : kMaxThreads);
    }
    cpu_set_t set;
    int n = 0;
    if (sched_getaffinity(0, sizeof set, &set) == 0) n = CPU_COUNT(&set);
    if (n <= 0) n = int(std::thread::hardware_concurrency());
    if (n <= 0) n = 1;
    return n < kDefaultMaxThreads ? n : kDefaultMaxThreads;
}

#endif  // FB_BASE_THREADS_H
