// Decompression bombs and endless streams, and the descriptors the library
// opens: bounded disk and memory, close-on-exec everywhere.
#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fb.h"
#include "testutil.h"
#include "writers.h"

using fbtest::Bytes;
using fbtest::TempDir;

namespace {

std::set<int> descriptors() {
    std::set<int> out;
    DIR *d = opendir("/proc/self/fd");
    int own = dirfd(d);
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.' && atoi(e->d_name) != own) out.insert(atoi(e->d_name));
    closedir(d);
    return out;
}

class Hostile : public fbtest::DecompressorTest {};

struct Outcome {
    int status;      // wait status of the child
    long peakKiB;    // its peak resident size
};

// Runs fn in a child whose files may not grow past `fileLimit` bytes (a
// larger write kills it with SIGXFSZ), under a watchdog.
template <class Fn>
Outcome bounded(rlim_t fileLimit, Fn fn) {
    pid_t pid = fork();
    if (pid == 0) {
        rlimit lim{fileLimit, fileLimit};
        setrlimit(RLIMIT_FSIZE, &lim);
        signal(SIGXFSZ, SIG_DFL);
        alarm(60);
        _exit(fn());
    }
    int status = -1;
    rusage ru{};
    wait4(pid, &status, 0, &ru);
    return {status, ru.ru_maxrss};
}

// Opens the file by name and through a descriptor; 0 when both end as `want`
// says: null with the message containing `message`, or a handle.
int openBoth(const std::string &path, const char *message) {
    for (int byFd = 0; byFd < 2; ++byFd) {
        int fd = byFd ? open(path.c_str(), O_RDONLY | O_CLOEXEC) : -1;
        FB *fb = byFd ? FBopenfd(fd, FB_READ_SCANLINE) : FBopen(path.c_str(), FB_READ_SCANLINE);
        if (message) {
            if (fb) return 10 + byFd;
            if (!strstr(FBgetError(), message)) return 20 + byFd;
        } else {
            if (!fb) return 30 + byFd;
            unsigned char px[4];
            if (FBread(fb, px) != fb->width) return 40 + byFd;
            FBclose(fb);
        }
        if (fd >= 0) close(fd);
    }
    return fbtest::noChildren() ? 0 : 50;
}

constexpr rlim_t kFileLimit = 4 << 20;
constexpr long kPeakKiB = 512 * 1024;

// 32 MiB of zeros in a few kilobytes: no format begins so, and nothing near
// 32 MiB reaches the disk.
TEST_F(Hostile, CompressedZerosFailWithAMessage) {
    std::string zeros = dir.file("zeros"), bomb = dir.file("bomb.Z");
    {
        FILE *f = fopen(zeros.c_str(), "wb");
        std::vector<char> block(1 << 20, 0);
        for (int i = 0; i < 32; ++i) fwrite(block.data(), 1, block.size(), f);
        fclose(f);
    }
    if (fbtest::runProgram({"compress", "-c", "-f"}, zeros, bomb) != 0) GTEST_SKIP() << "no compress(1)";
    unlink(zeros.c_str());
    Outcome o = bounded(kFileLimit, [&] { return openBoth(bomb, "uncompresses to more than"); });
    EXPECT_TRUE(WIFEXITED(o.status) && WEXITSTATUS(o.status) == 0) << "status " << o.status;
    EXPECT_LT(o.peakKiB, kPeakKiB);
}

struct EndlessCase {
    const char *what;
    const char *header;   // printf text of the first bytes
    const char *message;  // null: the picture opens
};

void PrintTo(const EndlessCase &c, std::ostream *os) { *os << c.what; }

class Endless : public Hostile, public ::testing::WithParamInterface<EndlessCase> {};

// zcat's output never ends: a pix picture takes what it needs, a format
// that must seek is cut off at what its header allows, with a message.
TEST_P(Endless, OutputIsBounded) {
    fakeZcat(std::string("printf '") + GetParam().header + "'\nexec cat /dev/zero");
    std::string z = compressMagicFile();
    Outcome o = bounded(kFileLimit, [&] { return openBoth(z, GetParam().message); });
    EXPECT_TRUE(WIFEXITED(o.status) && WEXITSTATUS(o.status) == 0) << "status " << o.status;
    EXPECT_LT(o.peakKiB, kPeakKiB);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Endless,
    ::testing::Values(
        EndlessCase{"pix_1x1", "\\000\\001\\000\\001\\000\\000\\000\\000\\000\\030\\001", nullptr},
        EndlessCase{"sgi_2x2", "\\001\\332\\001\\001\\000\\003\\000\\002\\000\\002\\000\\001",
                    "uncompresses to more than"},
        EndlessCase{"rla_window_3x3", "\\000\\000\\000\\002\\000\\000\\000\\002", "uncompresses to more than"},
        EndlessCase{"nothing", "\\000\\005\\000\\000\\000\\000\\000\\000\\000\\000",
                    "is not a recognized image format"}),
    [](const auto &info) { return std::string(info.param.what); });

// Every descriptor the library holds while images of every kind are open,
// read and written, plain and compressed, is close-on-exec.
TEST_F(Hostile, EveryDescriptorIsCloseOnExec) {
    const int W = 5, H = 3;
    std::vector<std::string> files;
    for (const fbtest::Writer &wr : fbtest::writers()) {
        std::string p = dir.file(std::string("r") + wr.name + wr.ext);
        FB *fb = FBopen(p.c_str(), FB_WRITE_IMAGE, wr.type, W, H, 4);
        if (!fb) continue;
        auto cells = fbtest::cellsFor(wr.type, fbtest::picture(W, H));
        FBwrite(fb, cells.data());
        FBclose(fb);
        files.push_back(p);
    }
    std::string z = dir.file("c.Z");
    bool haveCompress = fbtest::runProgram({"compress", "-c", "-f"}, files[0], z) == 0;

    const std::set<int> before = descriptors();
    std::vector<FB *> open;
    std::vector<int> mine;
    for (const std::string &p : files) open.push_back(FBopen(p.c_str(), FB_READ_SCANLINE));
    for (const fbtest::Writer &wr : fbtest::writers()) {
        std::string p = dir.file(std::string("w") + wr.name + wr.ext);
        open.push_back(FBopen(p.c_str(), FB_WRITE_SCANLINE, wr.type, W, H, 4));
    }
    if (haveCompress) {
        open.push_back(FBopen(z.c_str(), FB_READ_SCANLINE));  // zcat's pipe
        mine.push_back(::open(z.c_str(), O_RDONLY | O_CLOEXEC));
        open.push_back(FBopenfd(mine.back(), FB_READ_SCANLINE));  // a temporary file
    }
    for (FB *fb : open) EXPECT_NE(fb, nullptr) << FBgetError();
    int checked = 0;
    for (int fd : descriptors()) {
        if (before.count(fd)) continue;
        ++checked;
        int flags = fcntl(fd, F_GETFD);
        char target[512] = "";
        ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
        target[n > 0 ? n : 0] = '\0';
        EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC)) << "descriptor " << fd << " (" << target << ")";
    }
    EXPECT_GE(checked, int(files.size()));
    for (FB *fb : open)
        if (fb) FBclose(fb);
    for (int fd : mine) close(fd);
}

}  // namespace
