// What a run may touch: its named outputs and nothing else.  Another job's
// input, an unrelated file beside a pix output, a dangling symlink's
// target; a pix pair published together; nothing left behind by a signal
// or by a run killed before; file bytes escaped in messages; the cores
// this process may use.
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <sys/stat.h>
#include <thread>

#include "tooltest.h"

using namespace tooltest;
using fbtest::TempDir;

namespace {

// The picture comes by value, so the caller's copy keeps its alpha. Samples lie four to a pixel
// with alpha last: a 5 x 4 picture has 80 bytes, and the 20 at 3, 7, ... 79 are set.
Rgba opaque(Rgba p) {
    for (size_t i = 3; i < p.px.size(); i += 4) p.px[i] = 255;
    return p;
}

// Names in `dir` that start with `prefix`.
std::vector<std::string> named(const std::string &dir, const std::string &prefix) {
    // Looks at the folder itself, not below it, and gives the names in no set order. The folder
    // must exist: this form of directory_iterator throws when it can't be opened.
    std::vector<std::string> out;
    for (const auto &e : std::filesystem::directory_iterator(dir)) {
        const std::string n = e.path().filename().string();
        // rfind from position 0 can only match at the very start, so this is a plain "starts
        // with".
        if (n.rfind(prefix, 0) == 0) out.push_back(n);
    }
    return out;
}

// A program started in the background, its standard error into a file.
struct Started {
    // Stays -1 when the program could not be started; callers check for that before they wait or
    // send a signal, as kill and waitpid give -1 a meaning of its own.
    pid_t pid = -1;
    std::string err;
    // Blocks until the program ends and folds both kinds of ending into one number, as a shell
    // does: an exit gives its own status, a signal 128 plus its number, so SIGTERM (15) gives 143.
    // A child can be reaped once only, so the number means nothing after waitForScratch has seen
    // the program end.
    int wait() {
        int st = 0;
        waitpid(pid, &st, 0);
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
};

// Returns as soon as the program is launched; the caller owns the child and has to reap it.
// Standard input comes from the given file, standard output is dropped, and standard error is kept
// in errFile so that a failing test can quote it.
Started start(const std::vector<std::string> &args, const std::string &errFile, const std::string &input = "/dev/null",
              const std::string &cwd = "") {
    // The signals at their default, whatever this process inherited.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t dfl;
    sigemptyset(&dfl);
    // An ignored signal stays ignored across exec. Under a runner that ignores SIGHUP, for one,
    // the child would ignore it too and run on to its normal end.
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&dfl, sig);
    posix_spawnattr_setsigdefault(&attr, &dfl);
    // Without this flag the set given above has no effect.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // File actions run in the order they were added, so relative input and error paths are opened
    // from this process's folder, before the child changes to its own.
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    std::vector<char *> argv;
    // The pointers lead into the caller's strings, which outlive the spawn call; the cast only
    // satisfies the signature, since the strings are not written to.
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    Started s;
    // posix_spawnp returns an error number and leaves errno out of it, so anything but 0 is a
    // failure. The pid is then unspecified and is put back to -1.
    if (posix_spawnp(&s.pid, argv[0], &fa, &attr, argv.data(), environ) != 0) s.pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    s.err = errFile;
    return s;
}

// The slash in the result makes posix_spawnp take the path as it stands, with no search of PATH
// that could find another copy.
std::string tool(const char *name) { return std::string(FB_TOOLS_DIR) + "/" + name; }

// Waits (up to 20 s) until `dir` holds an entry starting with `prefix`
// that is a folder with a file in it: a run mid-way.
bool waitForScratch(const std::string &dir, const std::string &prefix, pid_t pid) {
    // One look per millisecond, 20000 in all. The folder is polled before the process, so a run is
    // caught while its scratch still holds something.
    for (int i = 0; i < 20000; ++i) {
        for (const auto &n : named(dir, prefix)) {
            std::error_code ec;
            // The entry may vanish between the listing and this look. is_empty then reports false
            // along with an error, so without the test of ec a folder already removed would count
            // as filled.
            if (!std::filesystem::is_empty(dir + "/" + n, ec) && !ec) return true;
        }
        // With WNOHANG the result is 0 while the child runs. Anything else means that it has
        // ended, and this call has then reaped it: its pid must not be signalled afterwards.
        if (waitpid(pid, nullptr, WNOHANG) != 0) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

// A PAM big enough that converting it takes a while.
void bigPam(const std::string &path, int side = 3000) {
    // At the default side this is 3000 * 3000 * 4 = 36,000,000 bytes; widening the first factor
    // keeps the product out of int arithmetic.
    Rgba p{side, side, Bytes(size_t(side) * side * 4)};
    for (size_t i = 0; i < p.px.size(); ++i) p.px[i] = uint8_t(i * 7 + i / 4093);
    fbtest::writeFile(path, pamFile(p));
}

// In each case the output of the first input lands on a file that the second one needs: by its
// plain name, through a hard link, or through a symlink that stands where the matte would go. The
// whole batch has to be refused before a byte is written, since the order of the jobs would
// otherwise decide what the second one reads.
TEST(Outputs, ABatchRefusesAnOutputThatIsAnotherJobsInput) {
    TempDir dir;
    fbtest::writeFile(dir.file("a.pam"), pamFile(testPicture(4, 3, 1)));
    ASSERT_EQ(runTool("fbconvert", {dir.file("a.pam"), dir.file("a.pix")}).status, 0);
    fbtest::writeFile(dir.file("c.pam"), pamFile(testPicture(4, 3, 2)));
    std::filesystem::create_directory(dir.file("out"));
    // out/d.sgi is c.pam under another name; out/a.m, a pix output's matte, is in/a.m.
    ASSERT_EQ(link(dir.file("c.pam").c_str(), dir.file("out/d.sgi").c_str()), 0);
    std::filesystem::create_directory(dir.file("in"));
    ASSERT_EQ(runTool("fbconvert", {dir.file("a.pam"), dir.file("in/e.pix")}).status, 0);
    ASSERT_EQ(symlink(dir.file("in/e.m").c_str(), dir.file("in/a.m").c_str()), 0);
    // lost is the file that would be overwritten, named the input that the message has to mention.
    // They differ for the matte: in/e.m is at stake, but the user listed in/e.pix. The arguments
    // are relative, so each run starts in cwd.
    struct Case {
        const char *what;
        std::vector<std::string> args;
        std::string cwd, lost, named;
    } cases[] = {
        {"same name", {"--type", "sgi", "-o", ".", "a.pix", "a.sgi"}, dir.path(), "a.sgi", "a.sgi"},
        {"another name", {"--type", "sgi", "-o", "out", "d.pam", "c.pam"}, dir.path(), "c.pam", "c.pam"},
        {"a matte", {"--type", "pix", "-o", "in", "a.pam", "in/e.pix"}, dir.path(), "in/e.m", "in/e.pix"},
    };
    // Has to stand before the loop, as the first case both reads a.sgi and compares its bytes.
    ASSERT_EQ(runTool("fbconvert", {dir.file("c.pam"), dir.file("a.sgi")}).status, 0);
    fbtest::writeFile(dir.file("d.pam"), pamFile(testPicture(4, 3, 4)));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes before = fbtest::readFile(dir.file(c.lost));
        ToolRun r = runTool("fbconvert", c.args, "/dev/null", c.cwd);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("the input of another conversion; nothing converted"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
        EXPECT_EQ(fbtest::readFile(dir.file(c.lost)), before);
    }
    // In the matte case a.pam would have become in/a.pix; the picture must not appear when its
    // matte is refused.
    EXPECT_FALSE(fbtest::fileExists(dir.file("in/a.pix")));
}

TEST(Outputs, APixMatteIsPartOfItsOutput) {
    TempDir dir;
    const Rgba pic = testPicture(5, 4, 1), next = testPicture(5, 4, 9);
    fbtest::writeFile(dir.file("rgba.png"), pngOf(pic));
    fbtest::writeFile(dir.file("next.pam"), pamFile(next));
    fbtest::writeFile(dir.file("flat.pam"), pamFile(opaque(next), false));
    fbtest::writeFile(dir.file("small.pam"), pamFile(testPicture(3, 2, 1)));
    ASSERT_EQ(runTool("fbconvert", {dir.file("small.pam"), dir.file("small.pix")}).status, 0);
    const Bytes source = bytes("int main() { return 0; }\n");

    // An unrelated model.m is never replaced; nothing is written.
    fbtest::writeFile(dir.file("model.m"), source);
    // The PNG has transparency, so the output needs a matte, and that matte's place is model.m.
    ToolRun r = runTool("fbconvert", {dir.file("rgba.png"), dir.file("model.pix")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(dir.file("model.m") + " exists and is not a pix matte of 5x4; not replaced"),
              std::string::npos) << r.err;
    EXPECT_EQ(fbtest::readFile(dir.file("model.m")), source);
    EXPECT_FALSE(fbtest::fileExists(dir.file("model.pix")));
    // Nor is a matte of another size, or a folder; the old picture stays.
    ASSERT_EQ(runTool("fbconvert", {dir.file("rgba.png"), dir.file("pair.pix")}).status, 0);
    const Bytes oldPix = fbtest::readFile(dir.file("pair.pix"));
    // The true matte is set aside while a 3 x 2 one, then a folder, takes its place beside a 5 x 4
    // picture. It goes back afterwards, so that the next step starts from a proper pair.
    std::filesystem::rename(dir.file("pair.m"), dir.file("kept.m"));
    std::filesystem::copy_file(dir.file("small.m"), dir.file("pair.m"));
    EXPECT_EQ(runTool("fbconvert", {dir.file("next.pam"), dir.file("pair.pix")}).status, 1);
    EXPECT_EQ(fbtest::readFile(dir.file("pair.m")), fbtest::readFile(dir.file("small.m")));
    std::filesystem::remove(dir.file("pair.m"));
    std::filesystem::create_directory(dir.file("pair.m"));
    r = runTool("fbconvert", {dir.file("next.pam"), dir.file("pair.pix")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(fbtest::readFile(dir.file("pair.pix")), oldPix);
    std::filesystem::remove(dir.file("pair.m"));
    std::filesystem::rename(dir.file("kept.m"), dir.file("pair.m"));

    // Its own matte is replaced with the picture; an opaque picture takes
    // the old matte away, so that it reads back opaque.
    ASSERT_EQ(runTool("fbconvert", {dir.file("next.pam"), dir.file("pair.pix")}).status, 0);
    EXPECT_EQ(readBack(dir, dir.file("pair.pix")), heldPremultiplied(next));
    r = runTool("fbconvert", {dir.file("flat.pam"), dir.file("pair.pix")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_FALSE(fbtest::fileExists(dir.file("pair.m")));
    EXPECT_EQ(readBack(dir, dir.file("pair.pix")), opaque(next));
    // Covers the refused runs above as well as those that succeeded: neither kind may leave a
    // scratch folder.
    EXPECT_TRUE(named(dir.path(), ".fbconvert-").empty());

    // --no-clobber: a matte there leaves the pair alone, by its name.
    fbtest::writeFile(dir.file("lone.m"), fbtest::readFile(dir.file("small.m")));
    // Leaving an output alone is no failure, so the status is 0 although nothing was converted.
    // The picture lone.pix is absent here; the matte by itself is enough to hold the pair back.
    r = runTool("fbconvert", {"--no-clobber", dir.file("rgba.png"), dir.file("lone.pix")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(dir.file("lone.m") + " exists; left alone"), std::string::npos) << r.err;
    EXPECT_FALSE(fbtest::fileExists(dir.file("lone.pix")));
    std::filesystem::create_directory(dir.file("seq"));
    fbtest::writeFile(dir.file("seq/f1.m"), source);
    // The outputs take their names from the inputs, next.pix among them. f1.m belongs to neither,
    // so it must not stop the batch.
    r = runTool("fbconvert", {"--no-clobber", "--type", "pix", "-o", dir.file("seq"), dir.file("rgba.png"),
                              dir.file("next.pam")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fbtest::fileExists(dir.file("seq/next.pix")));
    EXPECT_TRUE(fbtest::fileExists(dir.file("seq/next.m")));
    EXPECT_FALSE(fbtest::fileExists(dir.file("seq/f1.pix")));
}

TEST(Outputs, ADanglingSymlinkIsNotWrittenThrough) {
    TempDir dir;
    fbtest::writeFile(dir.file("a.pam"), pamFile(testPicture(4, 3)));
    // A relative target counts from the link's own folder, so a write through the link would
    // create gone.png beside it, the file looked for below.
    ASSERT_EQ(symlink("gone.png", dir.file("out.png").c_str()), 0);
    ToolRun r = runTool("fbconvert", {dir.file("a.pam"), dir.file("out.png")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(dir.file("out.png") + ": not writing through dangling symlink"), std::string::npos) << r.err;
    EXPECT_FALSE(fbtest::fileExists(dir.file("gone.png")));
}

TEST(Outputs, ASignalLeavesNothingAndEndsWithItsStatus) {
    TempDir dir;
    bigPam(dir.file("big.pam"));
    bigPam(dir.file("big2.pam"));
    std::filesystem::create_directory(dir.file("tmp"));
    ASSERT_EQ(runTool("fbconvert", {dir.file("big.pam"), dir.file("big.sgi")}).status, 0);
    // Whole pictures and rows alike; TMPDIR the test's own, for stdin's copy.
    const char *oldTmp = getenv("TMPDIR");
    // Copied because the setenv that follows may invalidate the pointer getenv returned.
    const std::string keptTmp = oldTmp ? oldTmp : "";
    setenv("TMPDIR", dir.file("tmp").c_str(), 1);
    // watch is the folder where the scratch appears and prefix how its name begins: beside the
    // output for fbconvert, in TMPDIR for the copy fbinfo makes of its standard input.
    struct Case {
        const char *what;
        std::vector<std::string> args;
        std::string input, watch, prefix;
    } cases[] = {
        {"one file", {tool("fbconvert"), dir.file("big.pam"), dir.file("o/out.rla")}, "/dev/null", dir.file("o"),
         ".fbconvert-"},
        {"a batch", {tool("fbconvert"), "-j", "2", "--type", "tiff", "-o", dir.file("o"), dir.file("big.pam"),
                     dir.file("big2.pam")}, "/dev/null", dir.file("o"), ".fbconvert-"},
        {"stdin", {tool("fbinfo"), "--checksum", "-"}, dir.file("big.sgi"), dir.file("tmp"), "fbtools-"},
    };
    // Made before any run starts, because waitForScratch lists it at once and the listing throws
    // on a missing folder.
    std::filesystem::create_directory(dir.file("o"));
    for (const auto &c : cases) {
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
            SCOPED_TRACE(std::string(c.what) + ", signal " + std::to_string(sig));
            Started s = start(c.args, dir.file("err.txt"), c.input);
            ASSERT_GT(s.pid, 0);
            bool midway = waitForScratch(c.watch, c.prefix, s.pid);
            // Signalled only when seen mid-way: otherwise the child may be reaped already and its
            // pid given to another process.
            if (midway) kill(s.pid, sig);
            const int status = s.wait();
            // Comes before the check of the status, which is not the child's own if waitForScratch
            // reaped it.
            ASSERT_TRUE(midway) << "ended before it was seen mid-way: " << str(fbtest::readFile(s.err));
            // SIGINT gives 130 whether the tool dies of the signal or exits with 130 itself;
            // wait() does not tell the two apart.
            EXPECT_EQ(status, 128 + sig) << str(fbtest::readFile(s.err));
            EXPECT_TRUE(named(c.watch, c.prefix).empty());
            // A conversion may have been published before the signal arrived. Clearing the outputs
            // gives each round the same start, and remove does not mind a file that is not there.
            for (const char *out : {"out.rla", "big.tif", "big2.tif"}) std::filesystem::remove(dir.file("o/") + out);
        }
    }
    // An unset TMPDIR is not the same as an empty one, so it is unset again and not set to the
    // empty copy.
    if (oldTmp)
        setenv("TMPDIR", keptTmp.c_str(), 1);
    else
        unsetenv("TMPDIR");
}

TEST(Outputs, ALaterRunRemovesWhatDeadRunsLeft) {
    TempDir dir;
    fbtest::writeFile(dir.file("a.pam"), pamFile(testPicture(4, 3)));
    // A process that is gone, for certain: a child reaped.
    pid_t dead = fork();
    // _exit skips the exit handlers and buffered output that the child inherited from the test
    // program.
    if (dead == 0) _exit(0);
    ASSERT_GT(dead, 0);
    // Until it is reaped, an ended child is a zombie that still holds its pid, and a probe with
    // kill would find it alive.
    waitpid(dead, nullptr, 0);
    const std::string d = std::to_string(dead), live = std::to_string(getpid());
    // Three styles of scratch name, each carrying the pid of the run that made it. Those of the
    // dead pid must go; the same styles with this process's pid, and a name without a number, must
    // stay.
    const std::vector<std::string> gone = {".fbconvert-" + d, ".fb-py-pid" + d + "-Ab12Cd", ".fb-dask-9f-pid" + d + "-xYz123"};
    const std::vector<std::string> kept = {".fbconvert-" + live, ".fb-py-pid" + live + "-Ab12Cd", ".fbconvert-notapid"};
    for (const auto &n : gone) {
        std::filesystem::create_directory(dir.file(n));
        // A file inside makes the removal a recursive one; an empty folder would prove less.
        fbtest::writeFile(dir.file(n + "/a.png"), bytes("partial"));
    }
    for (const auto &n : kept) std::filesystem::create_directory(dir.file(n));
    for (const auto &args : std::vector<std::vector<std::string>>{
             {dir.file("a.pam"), dir.file("a.png")}, {"--type", "sgi", "-o", dir.file("."), dir.file("a.pam")}}) {
        ToolRun r = runTool("fbconvert", args);
        ASSERT_EQ(r.status, 0) << r.err;
        for (const auto &n : gone) EXPECT_FALSE(fbtest::fileExists(dir.file(n))) << n;
        for (const auto &n : kept) EXPECT_TRUE(fbtest::fileExists(dir.file(n))) << n;
        // The first command has removed these, so they are laid out again for the batch form to
        // find.
        for (const auto &n : gone) {
            std::filesystem::create_directory(dir.file(n));
            fbtest::writeFile(dir.file(n + "/a.png"), bytes("partial"));
        }
    }
}

TEST(Outputs, BytesFromAFileAreShownEscaped) {
    TempDir dir;
    // An SGI whose name field clears the screen and claims success, cut
    // short inside its rows so that the reader's message quotes it.
    fbtest::writeFile(dir.file("s.pam"), pamFile(testPicture(8, 8)));
    ASSERT_EQ(runTool("fbconvert", {"--type", "sgi", dir.file("s.pam"), dir.file("s.sgi")}).status, 0);
    Bytes sgi = fbtest::readFile(dir.file("s.sgi"));
    // 18 bytes: an escape sequence that clears a terminal, innocent text, and a byte that is not
    // valid UTF-8. They go in at offset 24, where the SGI header keeps its name field of 80 bytes.
    const std::string name = "\x1b[2Jall frames OK\xff";
    std::copy(name.begin(), name.end(), sgi.begin() + 24);
    // The header takes the first 512 bytes, so the cut leaves the name whole.
    sgi.resize(800);
    fbtest::writeFile(dir.file("bad.sgi"), sgi);
    // Four ways to the same message: whole picture, scanlines, batch, and fbinfo.
    for (const auto &run : {runTool("fbconvert", {dir.file("bad.sgi"), dir.file("o.png")}),
                            runTool("fbconvert", {"--scanline", dir.file("bad.sgi"), dir.file("o.png")}),
                            runTool("fbconvert", {"--type", "png", "-o", dir.file("o"), dir.file("bad.sgi")}),
                            runTool("fbinfo", {"--checksum", dir.file("bad.sgi")})}) {
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err.find('\x1b'), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find('\xff'), std::string::npos) << run.err;
        // The doubled backslashes stand for single ones: the message must spell the bytes out as
        // text.
        EXPECT_NE(run.err.find("\\x1b[2Jall frames OK\\xff"), std::string::npos) << run.err;
    }
}

TEST(Outputs, APatternIntoAMissingFolderMakesIt) {
    TempDir dir;
    for (int f = 1; f <= 3; ++f) fbtest::writeFile(dir.file("in." + std::to_string(f) + ".pam"), pamFile(testPicture(3, 2, f)));
    ToolRun r = runTool("fbconvert", {"--frames", "1-3", dir.file("in.%d.pam"), dir.file("new/deeper/out.%d.png")});
    EXPECT_EQ(r.status, 0) << r.err;
    for (int f = 1; f <= 3; ++f) EXPECT_TRUE(fbtest::fileExists(dir.file("new/deeper/out." + std::to_string(f) + ".png")));
    // A folder that cannot be made: one message, nothing tried.
    fbtest::writeFile(dir.file("file"), bytes("x"));
    // A plain file stands where the folder would have to be. One newline for three frames shows
    // that the failure is told once and not for each frame.
    r = runTool("fbconvert", {"--frames", "1-3", dir.file("in.%d.pam"), dir.file("file/out.%d.png")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_NE(r.err.find("nothing converted"), std::string::npos) << r.err;
}

TEST(Outputs, DefaultsCountTheCoresThisProcessMayUse) {
    TempDir dir;
    fbtest::writeFile(dir.file("a.pam"), pamFile(testPicture(3, 2, 1)));
    fbtest::writeFile(dir.file("b.pam"), pamFile(testPicture(3, 2, 2)));
    // No -j is given and there are two inputs, so a default taken from the machine's cores could
    // allow two at a time. Pinned to one core, it has to be 1.
    Started s = start({"taskset", "-c", "0", tool("fbconvert"), "-v", "--type", "png", "-o", dir.file("o"),
                       dir.file("a.pam"), dir.file("b.pam")},
                      dir.file("err.txt"));
    ASSERT_GT(s.pid, 0);
    const int status = s.wait();
    const std::string err = str(fbtest::readFile(s.err));
    // CPU 0 may lie outside the set this process is allowed, and taskset then complains; that says
    // nothing about fbconvert.
    if (status == 127 || err.find("failed to") != std::string::npos) GTEST_SKIP() << "taskset cannot pin: " << err;
    EXPECT_EQ(status, 0) << err;
    EXPECT_NE(err.find("fbconvert: 1 conversion at a time"), std::string::npos) << err;
}

}  // namespace
