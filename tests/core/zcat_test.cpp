// Compressed input and pipes: what zcat is given, how it is stopped, what
// its failures do, the temporary file, and headers that arrive in pieces.
#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <set>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "fb.h"
#include "testutil.h"
#include "../robust/writers.h"

using fbtest::Bytes;
using fbtest::TempDir;

namespace {

// A 24-bit pix file of w x h whose pixel (x, y-from-top) is (x, y, x+y).
Bytes pixFile(int w, int h) {
    Bytes b = fbtest::pixHeader(w, h, 24);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) b.insert(b.end(), {1, uint8_t(x + y), uint8_t(y), uint8_t(x)});
    return b;
}

// Runs fn in a child process (under a watchdog) and answers its wait status.
template <class Fn>
int inChild(Fn fn) {
    pid_t pid = fork();
    if (pid == 0) {
        alarm(30);
        _exit(fn());
    }
    int status = -1;
    waitpid(pid, &status, 0);
    return status;
}

std::set<std::string> descriptorsOf(pid_t pid) {
    std::set<std::string> out;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (!d) return out;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.') out.insert(e->d_name);
    closedir(d);
    return out;
}

std::vector<pid_t> childrenOfThisProcess() {
    std::vector<pid_t> out;
    std::string path = "/proc/self/task/" + std::to_string(gettid()) + "/children";
    FILE *f = fopen(path.c_str(), "r");
    if (!f) return out;
    int pid;
    while (fscanf(f, "%d", &pid) == 1) out.push_back(pid_t(pid));
    fclose(f);
    return out;
}

class Zcat : public fbtest::DecompressorTest {
protected:
    std::string compressed(const Bytes &plain, const std::string &name = "data.Z") {
        std::string src = dir.file("plain.bin"), out = dir.file(name);
        fbtest::writeFile(src, plain);
        if (fbtest::runProgram({"compress", "-c", "-f"}, src, out) != 0) return "";
        unlink(src.c_str());
        return out;
    }
};

// A 1 x 1 pix picture followed by a stream that never ends.
constexpr const char *kEndlessPix = "printf '\\000\\001\\000\\001\\000\\000\\000\\000\\000\\030'\nexec yes";

TEST_F(Zcat, CloseStopsTheDecompressorWithoutReadingItsOutput) {
    fakeZcat(kEndlessPix);
    std::string z = compressMagicFile();
    int status = inChild([&] {
        FB *fb = FBopen(z.c_str(), FB_READ_SCANLINE);
        if (!fb) return 2;
        unsigned char px[4];
        if (FBread(fb, px) != 1 || px[0] != '\n' || px[1] != 'y') return 3;
        if (FBclose(fb) != 1) return 4;
        return fbtest::noChildren() ? 0 : 5;
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

TEST_F(Zcat, DecompressorInheritsOnlyItsStandardDescriptors) {
    fakeZcat(kEndlessPix);
    std::string z = compressMagicFile();
    // A host's descriptor without close-on-exec.
    int host = open("/dev/null", O_RDONLY);
    ASSERT_GE(host, 3);
    FB *fb = FBopen(z.c_str(), FB_READ_SCANLINE);
    ASSERT_NE(fb, nullptr) << FBgetError();
    std::vector<pid_t> kids = childrenOfThisProcess();
    ASSERT_EQ(kids.size(), 1u);
    // Wait until the script has become `yes`, which opens nothing itself.
    char exe[256] = "";
    for (int i = 0; i < 500; ++i) {
        std::string link = "/proc/" + std::to_string(kids[0]) + "/exe";
        ssize_t n = readlink(link.c_str(), exe, sizeof exe - 1);
        exe[n > 0 ? n : 0] = '\0';
        if (strstr(exe, "yes")) break;
        usleep(10000);
    }
    ASSERT_TRUE(strstr(exe, "yes")) << exe;
    // The shell's own close-on-exec descriptors may outlive the switch of
    // program for a moment; an inherited one stays.
    const std::set<std::string> standard{"0", "1", "2"};
    std::set<std::string> seen;
    for (int i = 0; i < 200 && (seen = descriptorsOf(kids[0])) != standard; ++i) usleep(10000);
    EXPECT_EQ(seen, standard);
    EXPECT_EQ(FBclose(fb), 1);
    close(host);
}

// zcat's answer counts where the library waits for it: a picture that came
// out whole is still refused when zcat then reports corrupt input.
TEST_F(Zcat, DecompressorFailureOnADescriptorFailsTheOpen) {
    std::string z = compressed(pixFile(5, 4));
    if (z.empty()) GTEST_SKIP() << "compress(1) is not installed";
    fbtest::appendFile(z, Bytes(16, 0xFF));
    int fd = open(z.c_str(), O_RDONLY);
    EXPECT_EQ(FBopenfd(fd, FB_READ_SCANLINE), nullptr);
    EXPECT_STREQ(FBgetError(), "FBopen: \"zcat\" failed while uncompressing \"filedescriptor\"");
    EXPECT_EQ(fcntl(fd, F_GETFD), 0) << "the caller's descriptor stays open";
    close(fd);
}

// A zcat that stops reading while input still arrives (slowly, as from a
// network): the host must not die of SIGPIPE, and gets its signal mask back
// unchanged.
TEST_F(Zcat, FeedingADecompressorThatQuitsRaisesNoSignal) {
    fakeZcat("exec 0</dev/null\nsleep 0.2\nexit 1");
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    pid_t pid = fork();
    if (pid == 0) {
        alarm(30);
        close(p[1]);
        signal(SIGPIPE, SIG_DFL);
        if (FBopenfd(p[0], FB_READ_SCANLINE)) _exit(2);
        if (!strstr(FBgetError(), "failed while uncompressing")) _exit(3);
        sigset_t now;
        pthread_sigmask(SIG_SETMASK, nullptr, &now);
        if (sigismember(&now, SIGPIPE)) _exit(4);
        sigpending(&now);
        _exit(sigismember(&now, SIGPIPE) ? 5 : 0);
    }
    close(p[0]);
    auto old = signal(SIGPIPE, SIG_IGN);
    const unsigned char magic[10] = {0x1F, 0x9D, 0x90};
    bool open = write(p[1], magic, sizeof magic) == ssize_t(sizeof magic);
    unsigned char chunk[256] = {};
    for (int i = 0; open && i < 400; ++i) {
        usleep(2000);
        open = write(p[1], chunk, sizeof chunk) == ssize_t(sizeof chunk);
    }
    close(p[1]);
    signal(SIGPIPE, old);
    int status = -1;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// The open temporary files of this process whose names began with
// $TMPDIR/FBZ: their descriptors and modes.
std::vector<std::pair<int, mode_t>> openTemporaryFiles(const std::string &dir) {
    std::vector<std::pair<int, mode_t>> out;
    DIR *d = opendir("/proc/self/fd");
    while (dirent *e = readdir(d)) {
        char target[4096];
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        if (n <= 0) continue;
        target[n] = 0;
        if (strncmp(target, (dir + "/FBZ").c_str(), dir.size() + 4) != 0) continue;
        struct stat sb;
        if (fstat(atoi(e->d_name), &sb) == 0) out.emplace_back(atoi(e->d_name), sb.st_mode & 0777);
    }
    closedir(d);
    return out;
}

TEST_F(Zcat, TemporaryFileIsPrivateWhateverTheUmask) {
    std::string z = compressed(pixFile(5, 4));
    if (z.empty()) GTEST_SKIP() << "compress(1) is not installed";
    mode_t old = umask(0);
    int fd = open(z.c_str(), O_RDONLY);
    FB *fb = FBopenfd(fd, FB_READ_SCANLINE);
    umask(old);
    ASSERT_NE(fb, nullptr) << FBgetError();
    const auto open = openTemporaryFiles(dir.path());
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].second, 0600u);
    FBclose(fb);
    EXPECT_TRUE(openTemporaryFiles(dir.path()).empty());
    close(fd);
}

// The temporary file lives only as long as its descriptor: a process
// killed while it reads one leaves nothing behind.
TEST_F(Zcat, KilledReaderLeavesNoTemporaryFile) {
    std::string z = compressed(pixFile(5, 4));
    if (z.empty()) GTEST_SKIP() << "compress(1) is not installed";
    for (bool onStdin : {true, false}) {
        SCOPED_TRACE(onStdin ? "standard input" : "descriptor");
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t pid = fork();
        if (pid == 0) {
            close(ready[0]);
            int fd = open(z.c_str(), O_RDONLY);
            if (onStdin) dup2(fd, 0);
            FB *fb = onStdin ? FBopen(nullptr, FB_READ_SCANLINE) : FBopenfd(fd, FB_READ_SCANLINE);
            char ok = fb ? 1 : 0;
            if (write(ready[1], &ok, 1) != 1) _exit(1);
            pause();
            _exit(0);
        }
        close(ready[1]);
        char ok = 0;
        ASSERT_EQ(read(ready[0], &ok, 1), 1);
        close(ready[0]);
        EXPECT_EQ(ok, 1);
        kill(pid, SIGKILL);
        int status;
        waitpid(pid, &status, 0);
        EXPECT_EQ(fbtest::countFiles(dir.path(), "FBZ"), 0);
    }
}

// Formats that must seek come through a temporary file whichever way the
// compressed file arrives, and read as the plain file does.
TEST_F(Zcat, EveryFormatReadsCompressedByNameAndDescriptor) {
    if (compressed(pixFile(1, 1)).empty()) GTEST_SKIP() << "compress(1) is not installed";
    const int W = 21, H = 6;
    for (const fbtest::Writer &wr : fbtest::writers()) {
        SCOPED_TRACE(wr.name);
        std::string plain = dir.file(std::string("p") + wr.ext);
        FB *out = FBopen(plain.c_str(), FB_WRITE_IMAGE, wr.type, W, H, 4);
        ASSERT_NE(out, nullptr) << FBgetError();
        auto cells = fbtest::cellsFor(wr.type, fbtest::picture(W, H));
        ASSERT_EQ(FBwrite(out, cells.data()), W * H * fbtest::cellsPerPixel(wr.type));
        ASSERT_EQ(FBclose(out), 1) << FBgetError();
        unlink((plain + ".m").c_str());
        unlink(dir.file("p.m").c_str());
        auto readAll = [&](FB *fb) {
            Bytes pic(size_t(W) * H * 4);
            EXPECT_NE(fb, nullptr) << FBgetError();
            if (!fb) return pic;
            EXPECT_EQ(fb->width * 100 + fb->height, W * 100 + H);
            EXPECT_EQ(FBread(fb, pic.data()), W * H) << FBgetError();
            FBclose(fb);
            return pic;
        };
        const Bytes want = readAll(FBopen(plain.c_str(), FB_READ_IMAGE));
        std::string z = compressed(fbtest::readFile(plain));
        EXPECT_EQ(readAll(FBopen(z.c_str(), FB_READ_IMAGE)), want) << "by name";
        int fd = open(z.c_str(), O_RDONLY);
        EXPECT_EQ(readAll(FBopenfd(fd, FB_READ_IMAGE)), want) << "by descriptor";
        close(fd);
    }
}

// The ten header bytes read from a pipe whose writer sends them one at a time.
TEST_F(Zcat, HeaderFromAPipeInPieces) {
    const Bytes file = pixFile(6, 3);
    for (bool viaZcat : {false, true}) {
        SCOPED_TRACE(viaZcat ? "compressed" : "plain");
        Bytes bytes = file;
        if (viaZcat) {
            std::string z = compressed(file);
            if (z.empty()) GTEST_SKIP() << "compress(1) is not installed";
            bytes = fbtest::readFile(z);
        }
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        std::thread writer([&] {
            for (size_t i = 0; i < bytes.size(); ++i) {
                if (write(p[1], &bytes[i], 1) != 1) break;
                if (i < 12) usleep(2000);
            }
            close(p[1]);
        });
        FB *fb = FBopenfd(p[0], FB_READ_SCANLINE);
        EXPECT_NE(fb, nullptr) << FBgetError();
        if (fb) {
            EXPECT_EQ(fb->width * 10 + fb->height, 63);
            std::vector<uint8_t> row(6 * 4);
            for (int y = 0; y < 3; ++y) {
                EXPECT_EQ(FBread(fb, row.data()), 6);
                EXPECT_EQ(row[4 * 5], 5);
                EXPECT_EQ(row[4 * 5 + 1], y);
            }
            FBclose(fb);
        }
        writer.join();
        close(p[0]);
    }
}

}  // namespace

namespace {

// ---- decompression bombs ----

void putLe16(Bytes &b, unsigned v) { b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8)}); }
void putLe32(Bytes &b, uint32_t v) {
    b.insert(b.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
}

// A 4 x 4 8-bit RGB TIFF, one row a strip, whose sample s of (x, y) is
// 40x + 10y + s.  The directory comes first and the strips last, or the
// strips first and the directory (and its lists) last, as libtiff writes.
Bytes smallTiff(bool directoryFirst) {
    constexpr int W = 4, H = 4, kEntries = 9;
    constexpr uint32_t kIfdBytes = 2 + 12 * kEntries + 4, kStrips = W * H * 3;
    const uint32_t ifd = directoryFirst ? 8 : 8 + kStrips + 6 + 32;
    const uint32_t lists = directoryFirst ? 8 + kIfdBytes : 8 + kStrips;  // bits, offsets, counts
    const uint32_t strips = directoryFirst ? lists + 6 + 32 : 8;
    Bytes b = {'I', 'I', 42, 0};
    putLe32(b, ifd);
    Bytes dir, arrays, pixels;
    putLe16(dir, kEntries);
    auto entry = [&](unsigned tag, unsigned type, uint32_t count, uint32_t value) {
        putLe16(dir, tag);
        putLe16(dir, type);
        putLe32(dir, count);
        putLe32(dir, value);
    };
    entry(256, 3, 1, W);
    entry(257, 3, 1, H);
    entry(258, 3, 3, lists);
    entry(259, 3, 1, 1);
    entry(262, 3, 1, 2);
    entry(273, 4, H, lists + 6);
    entry(277, 3, 1, 3);
    entry(278, 3, 1, 1);
    entry(279, 4, H, lists + 6 + 16);
    putLe32(dir, 0);
    for (int i = 0; i < 3; ++i) putLe16(arrays, 8);
    for (int y = 0; y < H; ++y) putLe32(arrays, strips + uint32_t(y) * W * 3);
    for (int y = 0; y < H; ++y) putLe32(arrays, W * 3);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x)
            for (int s = 0; s < 3; ++s) pixels.push_back(uint8_t(40 * x + 10 * y + s));
    for (const Bytes *part : directoryFirst ? std::vector<const Bytes *>{&dir, &arrays, &pixels}
                                            : std::vector<const Bytes *>{&pixels, &arrays, &dir})
        b.insert(b.end(), part->begin(), part->end());
    return b;
}

// A BMP of 2 x 2 24-bit pixels: its headers alone.
Bytes bmpHeaders() {
    Bytes b = {'B', 'M'};
    putLe32(b, 14 + 40 + 16);
    putLe32(b, 0);
    putLe32(b, 14 + 40);
    putLe32(b, 40);
    putLe32(b, 2);
    putLe32(b, 2);
    putLe16(b, 1);
    putLe16(b, 24);
    for (int i = 0; i < 6; ++i) putLe32(b, 0);
    return b;
}

// `head` followed by `zeros` zero bytes, compressed into `out`, with no
// plain copy on disk.  False when compress(1) is missing.
bool compressWithZeros(const Bytes &head, uint64_t zeros, const std::string &out) {
    int in[2];
    if (pipe(in) != 0) return false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    char *argv[] = {const_cast<char *>("compress"), const_cast<char *>("-c"), nullptr};
    pid_t pid;
    int rc = posix_spawnp(&pid, "compress", &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    if (rc != 0) {
        close(in[1]);
        return false;
    }
    bool ok = write(in[1], head.data(), head.size()) == ssize_t(head.size());
    const Bytes block(1 << 20, 0);
    for (uint64_t left = zeros; ok && left;) {
        size_t n = size_t(std::min<uint64_t>(left, block.size()));
        ok = write(in[1], block.data(), n) == ssize_t(n);
        left -= n;
    }
    close(in[1]);
    int status = 0;
    waitpid(pid, &status, 0);
    return ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct BombCase {
    const char *what;
    Bytes head;
    uint64_t zeros;
    bool reads;  // a picture that reads, the zeros dropped; else refused
};

// A small header in front of a long run of zeros uncompresses to far more
// than its picture can need: it is refused (or, when its directory lists
// all the picture has, read without the zeros) after a few MB at most,
// however the compressed file arrives.  The child may write no more than
// that to its temporary file.
TEST_F(Zcat, BombsStopEarlyAndLegitimateFilesRead) {
    constexpr uint64_t kZeros = uint64_t(128) << 20;
    constexpr rlim_t kMostWritten = 8 << 20;
    Bytes farDirectory = {'M', 'M', 0, 42, 0x7f, 0xff, 0xff, 0xf0};
    const BombCase cases[] = {
        {"TIFF header, zeros", {'I', 'I', 42, 0, 8, 0, 0, 0}, kZeros, false},
        {"TIFF directory out of reach", farDirectory, kZeros, false},
        {"BMP headers, zeros", bmpHeaders(), kZeros, false},
        {"TIFF directory first, zeros after the strips", smallTiff(true), kZeros, true},
        {"TIFF directory after the strips", smallTiff(false), 0, true},
    };
    for (const BombCase &c : cases) {
        SCOPED_TRACE(c.what);
        std::string z = dir.file("bomb.Z");
        if (!compressWithZeros(c.head, c.zeros, z)) GTEST_SKIP() << "compress(1) is not installed";
        for (int way = 0; way < 3; ++way) {
            SCOPED_TRACE(way == 0 ? "by name" : way == 1 ? "descriptor" : "standard input");
            const int status = inChild([&] {
                rlimit most{kMostWritten, kMostWritten};
                setrlimit(RLIMIT_FSIZE, &most);
                signal(SIGXFSZ, SIG_IGN);
                int fd = open(z.c_str(), O_RDONLY);
                if (way == 2) dup2(fd, 0);
                FB *fb = way == 0   ? FBopen(z.c_str(), FB_READ_SCANLINE)
                         : way == 1 ? FBopenfd(fd, FB_READ_SCANLINE)
                                    : FBopen(nullptr, FB_READ_SCANLINE);
                if (!c.reads) {
                    if (fb) return 2;
                    if (!strstr(FBgetError(), "uncompresses to more than")) {
                        fprintf(stderr, "error text: %s\n", FBgetError());
                        return 3;
                    }
                    return 0;
                }
                if (!fb || fb->width != 4 || fb->height != 4) {
                    fprintf(stderr, "error text: %s\n", FBgetError());
                    return 4;
                }
                unsigned char row[4 * 4];
                for (int y = 0; y < 4; ++y) {
                    if (FBread(fb, row) != 4) return 5;
                    // The last pixel of row y: (3, y), samples 120 + 10y, +1, +2.
                    if (row[12] != 120 + 10 * y || row[14] != 122 + 10 * y) return 6;
                }
                FBclose(fb);
                return 0;
            });
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
        }
    }
}

}  // namespace
