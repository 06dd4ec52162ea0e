// The base layer under both libraries: short moves at every length, the
// run-length scans within a packet's bound, descriptor transfers.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <unistd.h>
#include <string>
#include <vector>

#include "fdio.h"
#include "runs.h"
#include "shortcopy.h"
#include "threads.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes noise(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    Bytes b(n);
    for (auto &v : b) v = uint8_t(gen());
    return b;
}

// Guard bytes on both sides of the destination show a move that reaches
// outside it; random source bytes show one that repeats or drops a stretch.
TEST(ShortMoves, CopyAndFillEqualMemcpyAndMemsetAtEveryLength) {
    constexpr size_t kGuard = 32;
    using Copy = void (*)(unsigned char *, const unsigned char *, size_t);
    using Fill = void (*)(unsigned char *, unsigned char, size_t);
    const struct {
        const char *name;
        Copy copy;
        Fill fill;
    } kinds[] = {{"vector", fbCopyShort, fbFillShort}, {"portable", fbCopyShortPortable, fbFillShortPortable}};
    const Bytes src = noise(300 + 8, 7);
    for (const auto &kind : kinds) {
        for (size_t offset : {0, 1, 3, 7}) {
            for (size_t k = 0; k <= 300; ++k) {
                SCOPED_TRACE(testing::Message() << kind.name << " length " << k << " offset " << offset);
                Bytes got(kGuard + k + kGuard + 8, 0xA5), want = got;
                kind.copy(got.data() + kGuard + offset, src.data() + offset, k);
                memcpy(want.data() + kGuard + offset, src.data() + offset, k);
                ASSERT_EQ(got, want);
                const unsigned char v = uint8_t(k * 31 + 1);
                kind.fill(got.data() + kGuard + offset, v, k);
                memset(want.data() + kGuard + offset, v, k);
                ASSERT_EQ(got, want);
            }
        }
    }
}

// A coder looks for the next triple only as far as its packet can reach,
// but a triple there may end past that bound.
TEST(RunScans, TripleSearchStopsAtItsLimit) {
    std::mt19937 gen(5);
    for (int round = 0; round < 400; ++round) {
        const size_t n = 1 + gen() % 200;
        Bytes s(n);
        for (auto &v : s) v = uint8_t(gen() % 3);
        const size_t p = gen() % n, limit = p + gen() % (n - p + 1);
        size_t want = limit;
        for (size_t i = p; i < limit; ++i)
            if (i + 2 < n && s[i] == s[i + 1] && s[i + 1] == s[i + 2]) {
                want = i;
                break;
            }
        ASSERT_EQ(fbruns::findTriple(s.data(), p, limit, n), want) << "round " << round;
    }
}

// Every transfer answers the count moved, short only at the end of input or
// after an error, and -1 with the call's errno when nothing moved.
TEST(FdIO, CountsEndsAndErrors) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const Bytes data = noise(5000, 9);
    ASSERT_EQ(fbWriteFull(fds[1], data.data(), data.size()), ssize_t(data.size()));
    close(fds[1]);
    Bytes got(8000);
    EXPECT_EQ(fbReadFull(fds[0], got.data(), got.size()), ssize_t(data.size()));
    EXPECT_EQ(0, memcmp(got.data(), data.data(), data.size()));
    EXPECT_EQ(fbReadFull(fds[0], got.data(), got.size()), 0);
    close(fds[0]);

    errno = 0;
    EXPECT_EQ(fbReadFull(fds[0], got.data(), 10), -1);
    EXPECT_EQ(errno, EBADF);
    errno = 0;
    EXPECT_EQ(fbPwriteFull(-1, data.data(), 10, 0), -1);
    EXPECT_EQ(errno, EBADF);

    // A pipe's reader gone: nothing moves, EPIPE.
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    void (*old)(int) = signal(SIGPIPE, SIG_IGN);
    errno = 0;
    EXPECT_EQ(fbWriteFull(fds[1], data.data(), data.size()), -1);
    EXPECT_EQ(errno, EPIPE);
    signal(SIGPIPE, old);
    close(fds[1]);
}

// FB_THREADS: a count is taken as it is up to 64; anything else leaves the
// cores' count, at most 16.
TEST(Threads, OneReadingOfTheVariable) {
    const char *old = getenv("FB_THREADS");
    const std::string saved = old ? old : "";
    unsetenv("FB_THREADS");
    const int cores = fbThreadCount();
    EXPECT_GE(cores, 1);
    EXPECT_LE(cores, 16);
    const struct {
        const char *value;
        int want;
    } cases[] = {{"1", 1}, {"3", 3}, {"40", 40}, {"1000", 64}, {"0", cores}, {"-2", cores},
                 {"4x", cores}, {"", cores}, {"99999999999999999999", cores}};
    for (const auto &c : cases) {
        setenv("FB_THREADS", c.value, 1);
        EXPECT_EQ(fbThreadCount(), c.want) << '"' << c.value << '"';
    }
    if (old)
        setenv("FB_THREADS", saved.c_str(), 1);
    else
        unsetenv("FB_THREADS");
}

}  // namespace
