// Compressed input and pipes: what zcat is given, how it is stopped, what
// its failures do, the temporary file, and headers that arrive in pieces.
#include <gtest/gtest.h>

#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <set>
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

TEST_F(Zcat, TemporaryFileIsPrivateWhateverTheUmask) {
    std::string z = compressed(pixFile(5, 4));
    if (z.empty()) GTEST_SKIP() << "compress(1) is not installed";
    mode_t old = umask(0);
    int fd = open(z.c_str(), O_RDONLY);
    FB *fb = FBopenfd(fd, FB_READ_SCANLINE);
    umask(old);
    ASSERT_NE(fb, nullptr) << FBgetError();
    int seen = 0;
    DIR *d = opendir(dir.path().c_str());
    while (dirent *e = readdir(d)) {
        if (strncmp(e->d_name, "FBZ", 3) != 0) continue;
        struct stat sb;
        ASSERT_EQ(stat(dir.file(e->d_name).c_str(), &sb), 0);
        EXPECT_EQ(sb.st_mode & 0777, 0600u);
        ++seen;
    }
    closedir(d);
    EXPECT_EQ(seen, 1);
    FBclose(fb);
    close(fd);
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
