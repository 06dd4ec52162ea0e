// Frame sequences: patterns and --frames, --missing, mattes listed beside
// their pictures, --no-clobber, what a replaced output keeps, -q and -v.
#include <algorithm>
#include <sys/stat.h>

#include "tooltest.h"

using namespace tooltest;
using fbtest::TempDir;

namespace {

// Sorted because directory_iterator promises no order, which lets callers compare against a fixed
// list. The order is by bytes: f11.sgi comes before f9.sgi.
std::vector<std::string> listDir(const std::string &dir) {
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(Sequence, FramePatternsOnInputAndOutput) {
    TempDir dir;
    std::filesystem::create_directory(dir.file("in"));
    // The frame number seeds the picture as well as the name, so a frame converted under the wrong
    // number shows in its pixels.
    for (int f = 1; f <= 12; ++f) {
        char name[64];
        snprintf(name, sizeof name, "in/shot.%04d.pam", f);
        fbtest::writeFile(dir.file(name), pamFile(testPicture(3, 2, f)));
    }
    // 1-5x2 is every second frame, 1, 3 and 5; commas join ranges, so 9,11-12 is three frames. A
    // run of four # pads to four digits as %04d does, while %d does not pad. With -o the input's
    // own numbering is kept. made has to be listed in the order listDir gives.
    struct Case {
        std::vector<std::string> args;
        std::string outDir;
        std::vector<std::string> made;
    } cases[] = {
        {{"--frames", "1-5x2", dir.file("in/shot.%04d.pam"), dir.file("a/out.####.png")}, "a",
         {"out.0001.png", "out.0003.png", "out.0005.png"}},
        {{"--frames", "9,11-12", dir.file("in/shot.####.pam"), dir.file("b/f%d.sgi")}, "b", {"f11.sgi", "f12.sgi", "f9.sgi"}},
        {{"--frames", "2-3", "--type", "rla", "-o", dir.file("c"), dir.file("in/shot.%04d.pam")}, "c",
         {"shot.0002.rla", "shot.0003.rla"}},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.outDir);
        std::filesystem::create_directory(dir.file(c.outDir));
        ToolRun r = runTool("fbconvert", c.args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(listDir(dir.file(c.outDir)), c.made);
    }
    EXPECT_EQ(readBack(dir, dir.file("a/out.0003.png")), testPicture(3, 2, 3));
    EXPECT_EQ(readBack(dir, dir.file("b/f12.sgi")), heldPremultiplied(testPicture(3, 2, 12)));
    // A missing frame is reported by name; the others are converted.
    ToolRun r = runTool("fbconvert", {"--frames", "12-13", dir.file("in/shot.%04d.pam"), dir.file("d.%04d.png")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(dir.file("in/shot.0013.pam")), std::string::npos) << r.err;
    EXPECT_TRUE(fbtest::fileExists(dir.file("d.0012.png")));
}

TEST(Sequence, MissingFramesFailAreSkippedHeldOrBlack) {
    TempDir dir;
    // Frames 2, 3 and 5 of 1-6 are there: 1 has none before it.
    for (int f : {2, 3, 5}) fbtest::writeFile(dir.file("in." + std::to_string(f) + ".pam"), pamFile(testPicture(3, 2, f)));
    // Written without alpha and in another size, 4 x 3, for the check on black frames at the end.
    fbtest::writeFile(dir.file("opaque.2.pam"), pamFile(testPicture(4, 3, 9), false));
    const Rgba clear{3, 2, Bytes(24, 0)};
    Rgba opaqueBlack{4, 3, Bytes(48, 0)};
    for (size_t i = 3; i < opaqueBlack.px.size(); i += 4) opaqueBlack.px[i] = 255;
    // made holds the frame numbers of all the outputs expected, and said is one message that must
    // appear. For hold, frame 4 takes frame 3 and frame 6 takes 5, the nearest before; frame 1 has
    // none before it and takes the next, 2.
    struct Case {
        const char *how;
        int status;
        std::vector<int> made;                     // the outputs there
        std::vector<std::pair<int, Rgba>> pixels;  // some of them
        std::string said;
    } cases[] = {
        {"fail", 1, {2, 3, 5}, {}, "in.4.pam: No such file or directory"},
        {"skip", 0, {2, 3, 5}, {}, "in.4.pam: missing; skipped"},
        {"hold", 0, {1, 2, 3, 4, 5, 6}, {{1, testPicture(3, 2, 2)}, {4, testPicture(3, 2, 3)}, {6, testPicture(3, 2, 5)}},
         "in.1.pam: missing; holds " + dir.file("in.2.pam")},
        {"black", 0, {1, 2, 3, 4, 5, 6}, {{1, clear}, {4, clear}, {5, testPicture(3, 2, 5)}}, "in.6.pam: missing; black"},
    };
    // One job and three must give the same result, so a held frame can't depend on which
    // conversion ends first.
    for (const auto &c : cases)
        for (const char *jobs : {"1", "3"}) {
            SCOPED_TRACE(std::string(c.how) + " -j " + jobs);
            // Each combination gets a folder of its own, such as hold3, which the tool makes
            // itself; the exact listing below therefore shows stray outputs too.
            const std::string out = dir.file(std::string(c.how) + jobs);
            ToolRun r = runTool("fbconvert", {"--missing", c.how, "-j", jobs, "--frames", "1-6", dir.file("in.#.pam"),
                                              out + "/o.#.png"});
            EXPECT_EQ(r.status, c.status) << r.err;
            EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
            std::vector<std::string> made;
            for (int f : c.made) made.push_back("o." + std::to_string(f) + ".png");
            EXPECT_EQ(listDir(out), made);
            for (const auto &[f, want] : c.pixels) EXPECT_EQ(readBack(dir, out + "/o." + std::to_string(f) + ".png"), want) << f;
        }
    // Black keeps an opaque sequence opaque (and -o names it for its frame).
    ToolRun r = runTool("fbconvert", {"--missing", "black", "--frames", "1-2", "--type", "pam", "-o", dir.file("o"),
                                      dir.file("opaque.#.pam")});
    ASSERT_EQ(r.status, 0) << r.err;
    // Frame 1 is the missing one and frame 2 the only one there, so the 4 x 3 size and full alpha
    // of the black frame can only come from a later frame.
    EXPECT_EQ(readBack(dir, dir.file("o/opaque.1.pam")), opaqueBlack);
    // Status 2 is for a command that makes no sense, as against 1 for a conversion that failed:
    // here --missing without --frames, and below a word that is none of the four. The input itself
    // exists.
    EXPECT_EQ(runTool("fbconvert", {"--missing", "hold", dir.file("in.2.pam"), dir.file("x.png")}).status, 2);
    EXPECT_EQ(runTool("fbconvert", {"--missing", "later", "--frames", "1", dir.file("in.#.pam"), dir.file("x.#.png")}).status, 2);
}

TEST(Sequence, AListedMatteGoesWithItsPicture) {
    TempDir dir;
    std::filesystem::create_directory(dir.file("seq"));
    std::vector<std::string> inputs;
    for (int f = 0; f < 3; ++f) {
        std::string pam = dir.file("p" + std::to_string(f) + ".pam"), pix = dir.file("seq/f" + std::to_string(f) + ".pix");
        fbtest::writeFile(pam, pamFile(testPicture(4, 3, f)));
        // Writes the matte f0.m beside f0.pix as well, so the inputs listed below are all real
        // files.
        ASSERT_EQ(runTool("fbconvert", {pam, pix}).status, 0);
        inputs.push_back(pix);
        inputs.push_back(dir.file("seq/f" + std::to_string(f) + ".m"));  // as seq/* lists them
    }
    std::vector<std::string> args = {"--type", "png", "-o", dir.file("out")};
    args.insert(args.end(), inputs.begin(), inputs.end());
    ToolRun r = runTool("fbconvert", args);
    ASSERT_EQ(r.status, 0) << r.err;
    // Six paths go in but three files are counted: a matte is part of its picture. Taken as an
    // input in its own right, f0.m would compete with f0.pix for f0.png.
    EXPECT_NE(r.out.find("3 of 3 files"), std::string::npos) << r.out;
    EXPECT_EQ(listDir(dir.file("out")), (std::vector<std::string>{"f0.png", "f1.png", "f2.png"}));
    EXPECT_EQ(readBack(dir, dir.file("out/f2.png")), heldPremultiplied(testPicture(4, 3, 2)));  // pix held it
}

TEST(Sequence, NoClobberLeavesExistingOutputsAlone) {
    TempDir dir;
    fbtest::writeFile(dir.file("a.pam"), pamFile(testPicture(3, 3, 1)));
    fbtest::writeFile(dir.file("b.pam"), pamFile(testPicture(3, 3, 2)));
    std::filesystem::create_directory(dir.file("out"));
    // Not a PNG at all, so any conversion into this place changes the bytes.
    fbtest::writeFile(dir.file("out/a.png"), bytes("keep me"));
    // The first round writes b.png and the second finds it there, so its pixels are checked both
    // as written and as left alone.
    for (const char *jobs : {"1", "2"}) {
        ToolRun r = runTool("fbconvert", {"--no-clobber", "-j", jobs, "--type", "png", "-o", dir.file("out"),
                                          dir.file("a.pam"), dir.file("b.pam")});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find(dir.file("out/a.png") + " exists; left alone"), std::string::npos) << r.err;
        EXPECT_EQ(fbtest::readFile(dir.file("out/a.png")), bytes("keep me"));
        EXPECT_EQ(readBack(dir, dir.file("out/b.png")), testPicture(3, 3, 2));
    }
    // The same rule holds for a single conversion with its output named outright, outside a batch.
    ToolRun one = runTool("fbconvert", {"--no-clobber", dir.file("a.pam"), dir.file("out/a.png")});
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(fbtest::readFile(dir.file("out/a.png")), bytes("keep me"));
}

TEST(Sequence, AReplacedOutputKeepsModeOwnerAndSymlink) {
    TempDir dir;
    fbtest::writeFile(dir.file("src.pam"), pamFile(testPicture()));
    std::filesystem::create_directory(dir.file("real"));
    for (const char *ext : {".png", ".sgi", ".pix"}) {
        SCOPED_TRACE(ext);
        std::string target = dir.file(std::string("real/t") + ext), link = dir.file(std::string("link") + ext);
        fbtest::writeFile(target, bytes("old"));
        // Narrower than the usual 0644, so a replacement created with default permissions would
        // show.
        ASSERT_EQ(chmod(target.c_str(), 0640), 0);
        // Giving a file to another owner takes root, so the owner and group are only checked when
        // the test runs as root.
        const bool root = geteuid() == 0;
        if (root) {
            ASSERT_EQ(chown(target.c_str(), 1234, 4321), 0);
        }
        std::filesystem::remove(link);
        // The target counts from the link's folder. The tool is given the link, and the file under
        // real/ has to change while the link stays a link.
        std::filesystem::create_symlink("real/t" + std::string(ext), link);
        ToolRun r = runTool("fbconvert", {dir.file("src.pam"), link});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(std::filesystem::is_symlink(link));
        // SGI and pix hold the picture premultiplied.
        EXPECT_EQ(readBack(dir, target), std::string(ext) == ".png" ? testPicture() : heldPremultiplied(testPicture()));
        struct stat sb;
        // stat is asked about the file itself, not the link, and the mask strips the file type,
        // leaving the permission bits with setuid, setgid and sticky.
        ASSERT_EQ(stat(target.c_str(), &sb), 0);
        EXPECT_EQ(sb.st_mode & 07777, 0640u);
        if (root) {
            EXPECT_EQ(sb.st_uid, 1234u);
            EXPECT_EQ(sb.st_gid, 4321u);
        }
    }
}

TEST(Sequence, AnInputIsNeverReplacedByItsOwnOutput) {
    TempDir dir;
    const Bytes png = pngOf(testPicture());
    fbtest::writeFile(dir.file("a.png"), png);
    // The output folder is the input's own and the type is unchanged, so the output's name comes
    // out as a.png again.
    ToolRun batch = runTool("fbconvert", {"--type", "png", "-o", dir.path(), dir.file("a.png")});
    EXPECT_EQ(batch.status, 1);
    EXPECT_NE(batch.err.find("would replace the input"), std::string::npos) << batch.err;
    // The extra /./ spells the same file differently, so comparing the two paths as text would not
    // catch it.
    ToolRun one = runTool("fbconvert", {dir.file("a.png"), dir.path() + "/./a.png"});
    EXPECT_EQ(one.status, 1);
    EXPECT_EQ(fbtest::readFile(dir.file("a.png")), png);
}

TEST(Sequence, QuietSaysNothingAndVerboseNamesEveryFile) {
    TempDir dir;
    std::vector<std::string> inputs;
    for (int i = 0; i < 3; ++i) {
        inputs.push_back(dir.file("f" + std::to_string(i) + ".pam"));
        fbtest::writeFile(inputs.back(), pamFile(testPicture(2, 2, i)));
    }
    // Repeats one batch with a different flag and output folder, so the two runs differ in nothing
    // else that matters.
    auto run = [&](const char *flag, const std::string &out) {
        std::vector<std::string> args = {flag, "--type", "bmp32", "-o", out};
        args.insert(args.end(), inputs.begin(), inputs.end());
        return runTool("fbconvert", args);
    };
    ToolRun q = run("-q", dir.file("q"));
    EXPECT_EQ(q.status, 0);
    // Joined, so that a word on either stream fails the test.
    EXPECT_EQ(q.out + q.err, "");
    ToolRun v = run("-v", dir.file("v"));
    EXPECT_EQ(v.status, 0);
    // The line expected pairs each input with its output, f0.pam with v/f0.bmp: the type bmp32
    // gives the ending .bmp. It is looked for on standard error.
    for (int i = 0; i < 3; ++i)
        EXPECT_NE(v.err.find(inputs[i] + " -> " + dir.file("v/f" + std::to_string(i) + ".bmp")), std::string::npos)
            << v.err;
}

}  // namespace
