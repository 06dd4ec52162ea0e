// Frame sequences: patterns and --frames, mattes listed beside their
// pictures, --no-clobber, what a replaced output keeps, -q and -v.
#include <algorithm>
#include <sys/stat.h>

#include "tooltest.h"

using namespace tooltest;
using fbtest::TempDir;

namespace {

std::vector<std::string> listDir(const std::string &dir) {
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(Sequence, FramePatternsOnInputAndOutput) {
    TempDir dir;
    std::filesystem::create_directory(dir.file("in"));
    for (int f = 1; f <= 12; ++f) {
        char name[64];
        snprintf(name, sizeof name, "in/shot.%04d.pam", f);
        fbtest::writeFile(dir.file(name), pamFile(testPicture(3, 2, f)));
    }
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

TEST(Sequence, AListedMatteGoesWithItsPicture) {
    TempDir dir;
    std::filesystem::create_directory(dir.file("seq"));
    std::vector<std::string> inputs;
    for (int f = 0; f < 3; ++f) {
        std::string pam = dir.file("p" + std::to_string(f) + ".pam"), pix = dir.file("seq/f" + std::to_string(f) + ".pix");
        fbtest::writeFile(pam, pamFile(testPicture(4, 3, f)));
        ASSERT_EQ(runTool("fbconvert", {pam, pix}).status, 0);
        inputs.push_back(pix);
        inputs.push_back(dir.file("seq/f" + std::to_string(f) + ".m"));  // as seq/* lists them
    }
    std::vector<std::string> args = {"--type", "png", "-o", dir.file("out")};
    args.insert(args.end(), inputs.begin(), inputs.end());
    ToolRun r = runTool("fbconvert", args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("3 of 3 files"), std::string::npos) << r.out;
    EXPECT_EQ(listDir(dir.file("out")), (std::vector<std::string>{"f0.png", "f1.png", "f2.png"}));
    EXPECT_EQ(readBack(dir, dir.file("out/f2.png")), heldPremultiplied(testPicture(4, 3, 2)));  // pix held it
}

TEST(Sequence, NoClobberLeavesExistingOutputsAlone) {
    TempDir dir;
    fbtest::writeFile(dir.file("a.pam"), pamFile(testPicture(3, 3, 1)));
    fbtest::writeFile(dir.file("b.pam"), pamFile(testPicture(3, 3, 2)));
    std::filesystem::create_directory(dir.file("out"));
    fbtest::writeFile(dir.file("out/a.png"), bytes("keep me"));
    for (const char *jobs : {"1", "2"}) {
        ToolRun r = runTool("fbconvert", {"--no-clobber", "-j", jobs, "--type", "png", "-o", dir.file("out"),
                                          dir.file("a.pam"), dir.file("b.pam")});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find(dir.file("out/a.png") + " exists; left alone"), std::string::npos) << r.err;
        EXPECT_EQ(fbtest::readFile(dir.file("out/a.png")), bytes("keep me"));
        EXPECT_EQ(readBack(dir, dir.file("out/b.png")), testPicture(3, 3, 2));
    }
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
        ASSERT_EQ(chmod(target.c_str(), 0640), 0);
        const bool root = geteuid() == 0;
        if (root) {
            ASSERT_EQ(chown(target.c_str(), 1234, 4321), 0);
        }
        std::filesystem::remove(link);
        std::filesystem::create_symlink("real/t" + std::string(ext), link);
        ToolRun r = runTool("fbconvert", {dir.file("src.pam"), link});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(std::filesystem::is_symlink(link));
        // SGI and pix hold the picture premultiplied.
        EXPECT_EQ(readBack(dir, target), std::string(ext) == ".png" ? testPicture() : heldPremultiplied(testPicture()));
        struct stat sb;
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
    ToolRun batch = runTool("fbconvert", {"--type", "png", "-o", dir.path(), dir.file("a.png")});
    EXPECT_EQ(batch.status, 1);
    EXPECT_NE(batch.err.find("would replace the input"), std::string::npos) << batch.err;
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
    auto run = [&](const char *flag, const std::string &out) {
        std::vector<std::string> args = {flag, "--type", "bmp32", "-o", out};
        args.insert(args.end(), inputs.begin(), inputs.end());
        return runTool("fbconvert", args);
    };
    ToolRun q = run("-q", dir.file("q"));
    EXPECT_EQ(q.status, 0);
    EXPECT_EQ(q.out + q.err, "");
    ToolRun v = run("-v", dir.file("v"));
    EXPECT_EQ(v.status, 0);
    for (int i = 0; i < 3; ++i)
        EXPECT_NE(v.err.find(inputs[i] + " -> " + dir.file("v/f" + std::to_string(i) + ".bmp")), std::string::npos)
            << v.err;
}

}  // namespace
