// Full disks, truncated files and repeated opens: what every format must survive.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <functional>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fb.h"
#include "host.h"
#include "testutil.h"
#include "writers.h"

using fbtest::Bytes;
using fbtest::TempDir;
using fbtest::Writer;

namespace {

std::string nameOf(const ::testing::TestParamInfo<Writer> &info) { return info.param.name; }

class EveryWriter : public ::testing::TestWithParam<Writer> {
protected:
    void SetUp() override {
        setenv("TMPDIR", dir.path().c_str(), 1);
        // A pix matte of a descriptor-backed image is named after "filedescriptor".
        cwd = open(".", O_RDONLY | O_DIRECTORY);
        ASSERT_EQ(chdir(dir.path().c_str()), 0);
        fds = fbtest::openDescriptors();
    }
    void TearDown() override {
        EXPECT_EQ(fbtest::openDescriptors(), fds) << "a descriptor was left open";
        EXPECT_EQ(fchdir(cwd), 0);
        close(cwd);
        EXPECT_EQ(fbtest::countFiles(dir.path(), "FBZ"), 0);
        EXPECT_TRUE(fbtest::noChildren());
    }
    // Writes a picture with the parameter's writer; false if it cannot be opened.
    bool write(const std::string &path, int w, int h, int mode = FB_WRITE_IMAGE) {
        FB *fb = FBopen(path.c_str(), mode, GetParam().type, w, h, 4);
        EXPECT_NE(fb, nullptr) << FBgetError();
        if (!fb) return false;
        auto pic = fbtest::cellsFor(GetParam().type, fbtest::picture(w, h));
        EXPECT_EQ(FBwrite(fb, pic.data()), w * h * fbtest::cellsPerPixel(GetParam().type)) << FBgetError();
        EXPECT_EQ(FBclose(fb), 1) << FBgetError();
        return true;
    }
    TempDir dir;
    int cwd = -1;
    int fds = 0;
};

// What writeAndClose found (also the exit status of a limited child).
enum Outcome {
    kWritten = 0,           // every call and the close answered success
    kFailed = 1,            // a call or the close failed, and the failure stuck
    kLaterWriteAnswered,    // a write after a failed one answered nonzero
    kLaterTextChanged,      // ... answered 0 with another text than the first failure's
    kCloseAnswered,         // the close answered 1 after a failed write
    kCloseTextChanged,      // ... answered 0 with another text
};

const char *outcomeName(int o) {
    static const char *names[] = {"written", "failed", "a later write answered nonzero",
                                  "a later write changed the error text", "the close answered 1 after a failure",
                                  "the close changed the error text"};
    return o >= 0 && o <= kCloseTextChanged ? names[o] : "the child died";
}

// Writes `cells` (the picture in the type's cells) through fb in mode m and
// closes it.  Once a call has failed, the next call and the close must
// answer 0 and leave the first failure's text.
int writeAndClose(FB *fb, int type, fbtest::WriteMode m, int w, int h, std::vector<uint8_t> &cells) {
    const int perPixel = fbtest::cellsPerPixel(type);
    const size_t rowBytes = size_t(w) * 4 * size_t(perPixel);
    auto call = [&](unsigned char *p) {
        return m == fbtest::WriteMode::FlushedLines ? FBwrite_and_flush(fb, p) : FBwrite(fb, p);
    };
    std::string first;
    bool failed = false;
    int outcome = kFailed;
    if (m == fbtest::WriteMode::Whole) {
        failed = call(cells.data()) != w * h * perPixel;
    } else {
        for (int i = 0; i < h && !failed; ++i)
            failed = call(&cells[size_t(fbtest::rowOfCall(type, i, h)) * rowBytes]) != w;
    }
    if (failed) {
        first = FBgetError();
        FBerror("not the first failure");
        if (call(cells.data()) != 0)
            outcome = kLaterWriteAnswered;
        else if (first != FBgetError())
            outcome = kLaterTextChanged;
    }
    FBerror("not the first failure");
    const int closed = FBclose(fb);
    if (!failed) return closed ? kWritten : kFailed;
    if (outcome != kFailed) return outcome;
    if (closed) return kCloseAnswered;
    return first == FBgetError() ? kFailed : kCloseTextChanged;
}

// Runs fn in a child whose files cannot grow beyond `limit` bytes (writes
// beyond fail with EFBIG, SIGXFSZ ignored); answers fn's answer, -1 when the
// child died.
int inLimitedChild(rlim_t limit, const std::function<int()> &fn) {
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        rlimit r;
        getrlimit(RLIMIT_FSIZE, &r);
        r.rlim_cur = limit;
        setrlimit(RLIMIT_FSIZE, &r);
        _exit(fn());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string matteOf(const std::string &path) { return path.substr(0, path.rfind('.')) + ".m"; }

// The picture a file reads back as (a pix picture with its matte, read into
// the same buffer); empty when it does not open or reads short.
std::vector<uint8_t> readBack(const std::string &path, int w, int h) {
    std::vector<uint8_t> px(size_t(w) * size_t(h) * 4, 0);
    for (const std::string &name : {path, matteOf(path)}) {
        if (name != path && !fbtest::fileExists(name)) break;
        FB *fb = FBopen(name.c_str(), FB_READ_IMAGE);
        if (!fb) return {};
        const bool whole = fb->width == w && fb->height == h && FBread(fb, px.data()) == w * h;
        FBclose(fb);
        if (!whole) return {};
    }
    return px;
}

// Every writer to /dev/full fails with a message in every mode, and the
// failure sticks; the handle is still released.
TEST_P(EveryWriter, FullDiskIsReported) {
    const Writer &wr = GetParam();
    std::string path = dir.file(std::string("full") + wr.ext);
    ASSERT_EQ(symlink("/dev/full", path.c_str()), 0);
    ASSERT_EQ(symlink("/dev/full", dir.file("full.m").c_str()), 0);
    const int W = 300, H = 200;
    auto pic = fbtest::cellsFor(wr.type, fbtest::picture(W, H));

    for (const auto &mode : fbtest::writeModes())
        for (int byDescriptor = 0; byDescriptor < 2; ++byDescriptor) {
            if (byDescriptor && !wr.takesDescriptor) continue;
            SCOPED_TRACE(std::string(mode.name) + (byDescriptor ? " FBopenfd" : " FBopen"));
            FBerror("");
            const int m = fbtest::openMode(mode.mode);
            int fd = byDescriptor ? open("/dev/full", O_WRONLY) : -1;
            FB *fb = byDescriptor ? FBopenfd(fd, m, wr.type, W, H, 4) : FBopen(path.c_str(), m, wr.type, W, H, 4);
            int slot = fb ? fb->slot : -1;
            if (fb) {
                int outcome = writeAndClose(fb, wr.type, mode.mode, W, H, pic);
                EXPECT_EQ(outcome, kFailed) << outcomeName(outcome);
            }
            EXPECT_STRNE(FBgetError(), "") << "no error text";
            if (slot >= 0) {
                // The slot is free again: the next open takes it.
                FB *again = FBopen(dir.file("next.pix").c_str(), FB_WRITE_SCANLINE, FB_TYPE_PIX, 1, 1, 3);
                ASSERT_NE(again, nullptr);
                EXPECT_LE(again->slot, slot);
                FBclose(again);
            }
            if (fd >= 0) close(fd);
        }
}

// Every writer in every mode, its files limited to sizes from nothing to
// the whole file: whenever the file does not read back whole, some call or
// the close failed, and the failure stuck.
TEST_P(EveryWriter, FileSizeLimitIsReported) {
    const Writer &wr = GetParam();
    const int W = 300, H = 150;
    const std::string path = dir.file(std::string("limited") + wr.ext);
    for (const auto &mode : fbtest::writeModes()) {
        SCOPED_TRACE(mode.name);
        auto pic = fbtest::cellsFor(wr.type, fbtest::picture(W, H, 7));
        const int m = fbtest::openMode(mode.mode);
        auto writeFile = [&] {
            FB *fb = FBopen(path.c_str(), m, wr.type, W, H, 4);
            return fb ? writeAndClose(fb, wr.type, mode.mode, W, H, pic) : int(kFailed);
        };
        // Unlimited, the file is the reference.
        FBerror("");
        FB *probe = FBopen(path.c_str(), m, wr.type, W, H, 4);
        ASSERT_NE(probe, nullptr) << FBgetError();
        ASSERT_EQ(writeAndClose(probe, wr.type, mode.mode, W, H, pic), kWritten) << FBgetError();
        const auto reference = readBack(path, W, H);
        ASSERT_FALSE(reference.empty());
        const rlim_t size = rlim_t(fbtest::readFile(path).size());
        for (rlim_t limit : {rlim_t(0), rlim_t(1), rlim_t(10), rlim_t(54), rlim_t(1000), rlim_t(10240),
                             rlim_t(10250), size / 4, size / 2, size - 100, size - 1, size}) {
            SCOPED_TRACE("limit " + std::to_string(limit) + " of " + std::to_string(size));
            unlink(path.c_str());
            unlink(matteOf(path).c_str());
            const int outcome = inLimitedChild(limit, writeFile);
            ASSERT_TRUE(outcome == kWritten || outcome == kFailed) << outcomeName(outcome);
            if (outcome == kWritten) {
                EXPECT_TRUE(readBack(path, W, H) == reference) << "a cut file was reported as written";
            }
            if (limit >= size) {
                EXPECT_EQ(outcome, kWritten);
            }
        }
    }
}

// Every prefix of a small file: no crash, no read outside a buffer, short answers.
TEST_P(EveryWriter, EveryTruncationIsSafe) {
    std::string full = dir.file(std::string("t") + GetParam().ext);
    const int W = 7, H = 5;
    ASSERT_TRUE(write(full, W, H));
    Bytes bytes = fbtest::readFile(full);
    std::string cut = dir.file(std::string("cut") + GetParam().ext);
    std::vector<uint8_t> pic(W * H * 4 * 2), row(W * 4 * 2);
    for (size_t n = 0; n < bytes.size(); ++n) {
        fbtest::writeFile(cut, Bytes(bytes.begin(), bytes.begin() + long(n)));
        FB *whole = FBopen(cut.c_str(), FB_READ_IMAGE);
        if (whole) {
            EXPECT_TRUE(whole->width == W && whole->height == H) << "cut at " << n;
            EXPECT_LE(FBread(whole, pic.data()), W * H);
            FBclose(whole);
        }
        FB *lines = FBopen(cut.c_str(), FB_READ_SCANLINE);
        if (lines) {
            for (int y = 0; y < H + 1; ++y) EXPECT_LE(FBread(lines, row.data()), W);
            FBclose(lines);
        }
    }
}

// Opening and closing, and failing to open, many times leaves nothing behind.
TEST_P(EveryWriter, RepeatedOpensLeakNothing) {
    std::string path = dir.file(std::string("l") + GetParam().ext);
    ASSERT_TRUE(write(path, 9, 4));
    std::string junk = dir.file("junk.bin");
    Bytes bad = fbtest::readFile(path);
    bad.resize(bad.size() / 2);
    for (size_t i = 12; i < bad.size(); i += 3) bad[i] ^= 0x5A;
    fbtest::writeFile(junk, bad);
    long blocks = MA_outstanding();
    std::vector<uint8_t> pic(9 * 4 * 4 * 2);
    for (int i = 0; i < 1000; ++i) {
        FB *fb = FBopen(path.c_str(), i % 2 ? FB_READ_IMAGE : FB_READ_SCANLINE);
        ASSERT_NE(fb, nullptr) << FBgetError();
        FBread(fb, pic.data());
        FBclose(fb);
        FB *j = FBopen(junk.c_str(), FB_READ_IMAGE);
        if (j) {
            FBread(j, pic.data());
            FBclose(j);
        }
        ASSERT_EQ(FBopen(dir.file("missing").c_str(), FB_READ_IMAGE), nullptr);
    }
    EXPECT_EQ(MA_outstanding(), blocks);
}

INSTANTIATE_TEST_SUITE_P(Formats, EveryWriter, ::testing::ValuesIn(fbtest::writers()), nameOf);

TEST(Leaks, CompressedInputManyTimes) {
    TempDir dir;
    setenv("TMPDIR", dir.path().c_str(), 1);
    std::string plain = dir.file("p.pix"), z = dir.file("p.Z");
    FB *w = FBopen(plain.c_str(), FB_WRITE_IMAGE, FB_TYPE_PIX, 16, 8, 3);
    ASSERT_NE(w, nullptr);
    auto pic = fbtest::picture(16, 8);
    FBwrite(w, pic.data());
    FBclose(w);
    if (fbtest::runProgram({"compress", "-c", "-f"}, plain, z) != 0) GTEST_SKIP() << "no compress(1)";
    int fds = fbtest::openDescriptors();
    for (int i = 0; i < 100; ++i) {
        FB *fb = FBopen(z.c_str(), FB_READ_IMAGE);
        ASSERT_NE(fb, nullptr) << FBgetError();
        FBclose(fb);
        fbtest::StdinFrom in(z);
        fb = FBopen(nullptr, FB_READ_SCANLINE);
        ASSERT_NE(fb, nullptr) << FBgetError();
        FBclose(fb);
    }
    EXPECT_EQ(fbtest::openDescriptors(), fds);
    EXPECT_EQ(fbtest::countFiles(dir.path(), "FBZ"), 0);
    EXPECT_TRUE(fbtest::noChildren());
}

}  // namespace
