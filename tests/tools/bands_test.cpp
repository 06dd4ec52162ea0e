// Pictures large enough that the tools split their work into bands of rows
// on several threads, read files a block at a time and write them a block
// at a time: every row must still land where it belongs.
#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <thread>

#include "tooltest.h"

using namespace tooltest;
using fbtest::TempDir;

namespace {

// FB_THREADS for the tools run while it lives.
class Threads {
public:
    explicit Threads(const char *n) {
        if (const char *old = getenv("FB_THREADS")) saved_ = old, had_ = true;
        setenv("FB_THREADS", n, 1);
    }
    ~Threads() {
        if (had_)
            setenv("FB_THREADS", saved_.c_str(), 1);
        else
            unsetenv("FB_THREADS");
    }

private:
    std::string saved_;
    bool had_ = false;
};

struct Kind {
    const char *name;
    int depth;   // 3 or 4
    int maxval;  // 255 or 65535
};

// A raw PAM (or PPM for RGB) whose every sample tells its row, column and
// channel apart, so a row in the wrong place or a channel shifted shows.
Bytes bigFile(const Kind &k, int w, int h, bool ppm, const std::string &comment = "") {
    std::ostringstream head;
    if (ppm)
        head << "P6\n" << comment << w << " " << h << "\n" << k.maxval << "\n";
    else
        head << "P7\n" << comment << "WIDTH " << w << "\nHEIGHT " << h << "\nDEPTH " << k.depth
             << "\nMAXVAL " << k.maxval << "\nTUPLTYPE " << (k.depth == 4 ? "RGB_ALPHA" : "RGB")
             << "\nENDHDR\n";
    Bytes out = bytes(head.str());
    const size_t bytesPerSample = k.maxval > 255 ? 2 : 1;
    out.reserve(out.size() + size_t(w) * h * k.depth * bytesPerSample);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < k.depth; ++c) {
                const uint32_t v = uint32_t(y * 7919 + x * 31 + c * 101) & (k.maxval == 255 ? 0xff : 0xffff);
                if (bytesPerSample == 2) out.push_back(uint8_t(v >> 8));
                out.push_back(uint8_t(v));
            }
    return out;
}

// The samples after a netpbm header, whatever the header's spelling.
Bytes payload(const Bytes &file, size_t samplesBytes) {
    return file.size() < samplesBytes ? Bytes() : Bytes(file.end() - long(samplesBytes), file.end());
}

const Kind kKinds[] = {
    {"rgba8", 4, 255},
    {"rgb8", 3, 255},
    {"rgba16", 4, 65535},
    {"rgb16", 3, 65535},
};

}  // namespace

// PAM to PAM, and through TIFF (whole picture and per scanline) back to
// PAM, on one thread and on five: the samples come back exactly.
TEST(Bands, EveryRowLandsInPlaceOnAnyNumberOfThreads) {
    TempDir dir;
    const int w = 1031, h = 1201;  // several bands, several write blocks, odd sizes
    for (const Kind &k : kKinds) {
        const Bytes src = bigFile(k, w, h, false);
        const size_t samples = size_t(w) * h * k.depth * (k.maxval > 255 ? 2 : 1);
        fbtest::writeFile(dir.file("src.pam"), src);
        for (const char *threads : {"1", "5"}) {
            Threads t(threads);
            for (const std::vector<std::string> &via :
                 {std::vector<std::string>{}, {"mid.tif"}, {"--scanline", "mid.tif"}}) {
                SCOPED_TRACE(std::string(k.name) + " threads " + threads + " via " +
                             (via.empty() ? "nothing" : via.back()) + (via.size() > 1 ? " per scanline" : ""));
                std::string at = dir.file("src.pam");
                std::vector<std::string> flags(via.begin(), via.end() - (via.empty() ? 0 : 1));
                if (!via.empty()) {
                    std::vector<std::string> args = flags;
                    args.insert(args.end(), {at, dir.file(via.back())});
                    ToolRun r = runTool("fbconvert", args);
                    ASSERT_EQ(r.status, 0) << r.err;
                    at = dir.file(via.back());
                }
                std::vector<std::string> args = flags;
                args.insert(args.end(), {at, dir.file("out.pam")});
                ToolRun r = runTool("fbconvert", args);
                ASSERT_EQ(r.status, 0) << r.err;
                Bytes back = fbtest::readFile(dir.file("out.pam"));
                ASSERT_GE(back.size(), samples);
                Bytes want = payload(src, samples), got = payload(back, samples);
                if (got != want) {
                    size_t i = 0;
                    while (i < got.size() && got[i] == want[i]) ++i;
                    FAIL() << "first difference at byte " << i << " of " << samples;
                }
            }
        }
    }
}

// The band reader is for raw samples at full scale; a header it cannot
// take at one glance, a PPM and a file cut short go the ways they always
// went.
TEST(Bands, HeadersAndShortFilesTheBandReaderPassesOn) {
    TempDir dir;
    Threads t("4");
    const int w = 600, h = 900;
    const Kind &k = kKinds[1];
    const size_t samples = size_t(w) * h * 3;
    const std::string longComment = "# " + std::string(20000, 'c') + "\n";
    for (bool ppm : {false, true})
        for (const std::string &comment : {std::string(), longComment}) {
            SCOPED_TRACE(std::string(ppm ? "ppm" : "pam") + (comment.empty() ? "" : " with a long comment"));
            const Bytes src = bigFile(k, w, h, ppm, comment);
            fbtest::writeFile(dir.file("src.pnm"), src);
            ToolRun r = runTool("fbconvert", {dir.file("src.pnm"), dir.file("out.pam")});
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(payload(fbtest::readFile(dir.file("out.pam")), samples) == payload(src, samples));
            // One byte short of the last sample.
            fbtest::writeFile(dir.file("cut.pnm"), Bytes(src.begin(), src.end() - 1));
            r = runTool("fbconvert", {dir.file("cut.pnm"), dir.file("cut.tif")});
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find("netpbm file ends early"), std::string::npos) << r.err;
            EXPECT_FALSE(fbtest::fileExists(dir.file("cut.tif")));
        }
}

// A file that fails part way fails the conversion under its own name and
// leaves no output, whether its rows go straight to the output (one
// thread, --scanline) or the whole picture is read first.  On several
// threads the library reports its strips' failures from each of them at
// once (which once corrupted the tools' memory now and then: hence the
// repeats).
TEST(Bands, AFileThatFailsPartWayIsNamedAndLeavesNoOutput) {
    TempDir dir;
    const Kind &k = kKinds[0];
    fbtest::writeFile(dir.file("src.pam"), bigFile(k, 700, 800, false));
    ASSERT_EQ(runTool("fbconvert", {dir.file("src.pam"), dir.file("whole.tif")}).status, 0);
    Bytes tif = fbtest::readFile(dir.file("whole.tif"));
    // The strips' table stays (it lies at the end); the strips' bytes past
    // the middle become zeros, which no LZW strip starts with.
    for (size_t i = tif.size() / 2; i < tif.size() * 3 / 4; ++i) tif[i] = 0;
    fbtest::writeFile(dir.file("cut.tif"), tif);
    for (const char *threads : {"1", "5", "5", "5", "5"})
        for (const char *out : {"out.pam", "out.sgi", "out.bmp"})
            for (bool scanline : {false, true}) {
                SCOPED_TRACE(std::string("threads ") + threads + " to " + out + (scanline ? " --scanline" : ""));
                Threads t(threads);
                std::vector<std::string> args;
                if (scanline) args.push_back("--scanline");
                args.insert(args.end(), {dir.file("cut.tif"), dir.file(out)});
                ToolRun r = runTool("fbconvert", args);
                EXPECT_EQ(r.status, 1);
                EXPECT_NE(r.err.find("fbconvert: " + dir.file("cut.tif") + ": "), std::string::npos) << r.err;
                EXPECT_EQ(r.err.find("fbconvert: " + dir.file(out)), std::string::npos) << r.err;
                EXPECT_FALSE(fbtest::fileExists(dir.file(out)));
            }
}

// A pix matte that ends before its picture is left out, as a whole picture
// leaves it out, whether the rows go to a file (read again without it),
// one a call, or to standard output (where the matte is read through
// first, nothing written being taken back).
TEST(Bands, APixMatteCutShortIsLeftOut) {
    TempDir dir;
    const std::string pix = dir.file("m.pix"), matte = dir.file("m.m");
    fbtest::writeFile(dir.file("src.pam"), pamFile(testPicture(300, 400)));
    ASSERT_EQ(runTool("fbconvert", {dir.file("src.pam"), pix}).status, 0);
    const Bytes whole = fbtest::readFile(matte);
    ASSERT_GT(whole.size(), 2000u);
    ASSERT_EQ(rename(matte.c_str(), dir.file("away").c_str()), 0);
    const Rgba opaque = readBack(dir, pix);
    fbtest::writeFile(matte, Bytes(whole.begin(), whole.begin() + long(whole.size() / 2)));
    for (bool scanline : {false, true}) {
        SCOPED_TRACE(scanline ? "--scanline" : "bands");
        EXPECT_EQ(readBack(dir, pix, scanline ? std::vector<std::string>{"--scanline"} : std::vector<std::string>{}),
                  opaque);
    }
    ToolRun r = runTool("fbconvert", {"--type", "pam", pix, "-"});
    ASSERT_EQ(r.status, 0) << r.err;
    Rgba got;
    ASSERT_TRUE(parsePam(bytes(r.out), got));
    EXPECT_EQ(got, opaque);
}

namespace {

// The threads process `pid` runs now; 0 when it is gone.
int threadsOf(pid_t pid) {
    DIR *d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
    if (!d) return 0;
    int n = 0;
    while (dirent *e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

}  // namespace

// fbconvert -j N's workers share the cores: each decodes OpenEXR and codes
// TIFF on its share of them (4 cores, 2 workers: 2 each), not a pool of
// threads the size of the machine each.  Watched from outside while they run.
TEST(Bands, WorkersShareTheCores) {
    cpu_set_t was, four;
    ASSERT_EQ(sched_getaffinity(0, sizeof was, &was), 0);
    if (CPU_COUNT(&was) < 4) GTEST_SKIP() << "fewer than 4 cores";
    CPU_ZERO(&four);
    for (int c = 0, taken = 0; c < CPU_SETSIZE && taken < 4; ++c)
        if (CPU_ISSET(c, &was)) CPU_SET(c, &four), ++taken;
    TempDir dir;
    fbtest::writeFile(dir.file("src.pam"), bigFile(kKinds[0], 2000, 1500, false));
    std::vector<std::string> args = {"-j", "2", "-q", "-o", dir.file("out"), "--type", "tiff"};
    for (int i = 0; i < 4; ++i) {
        const std::string exr = dir.file("in" + std::to_string(i) + ".exr");
        ASSERT_EQ(runTool("fbconvert", {dir.file("src.pam"), exr}).status, 0);
        args.push_back(exr);
    }
    Threads unset("");  // FB_THREADS empty: as if not set
    ASSERT_EQ(sched_setaffinity(0, sizeof four, &four), 0);  // the tool takes it over
    const std::string tool = std::string(FB_TOOLS_DIR) + "/fbconvert";
    std::vector<char *> argv = {const_cast<char *>(tool.c_str())};
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    const int spawned = posix_spawn(&pid, tool.c_str(), nullptr, nullptr, argv.data(), environ);
    sched_setaffinity(0, sizeof was, &was);
    ASSERT_EQ(spawned, 0);
    int most = 0, seen = 0, status = 0;
    const std::string children = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
    while (waitpid(pid, &status, WNOHANG) == 0) {
        std::ifstream list(children);
        for (pid_t worker; list >> worker;)
            if (const int n = threadsOf(worker)) most = std::max(most, n), ++seen;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_GT(seen, 0) << "no worker seen running";
    // Its own thread, the OpenEXR pool's two, the bands' writer, the
    // library's TIFF worker, a second hand turning OpenEXR samples into
    // integers, and one to spare: the cores' worth each would be 12.
    EXPECT_LE(most, 8);
}
