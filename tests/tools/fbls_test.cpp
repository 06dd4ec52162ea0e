// fbls: sequences of a folder by their names, with their padding, grids and
// missing frames; patterns; JSON.
#include "tooltest.h"

using namespace tooltest;
using fbtest::TempDir;

namespace {

// The content isn't a picture in any format, so these tests pass only if fbls goes by names alone.
void touch(const std::string &path) { fbtest::writeFile(path, bytes("x")); }

TEST(Fbls, ListsSequencesWithTheirPaddingAndMissingFrames) {
    TempDir dir;
    std::filesystem::create_directory(dir.file("shots"));
    std::filesystem::create_directory(dir.file("shots/sub.0001"));  // folders are left out
    // Frames 17 and 33 to 35 are left out, and each number is padded to four digits.
    for (int f = 1; f <= 240; ++f)
        if (f != 17 && (f < 33 || f > 35)) touch(dir.file("shots/shot." + std::string(f < 10 ? "000" : f < 100 ? "00" : "0") + std::to_string(f) + ".exr"));
    for (const char *name : {"f9.sgi", "f10.sgi", "f11.sgi",            // unpadded: f#.sgi
                             "p.0998.png", "p.0999.png", "p.1000.png",  // 1000 fits ####
                             "p.00001.png", "p.00002.png",              // five digits: its own
                             "two.001.tif", "two.003.tif", "two.007.tif", "readme.txt", "render2.exr",
                             ".hidden.0001.exr", ".hidden.0002.exr", "date.20270103120000.jpg",
                             "far.000000001.exr", "far.900000001.exr"})  // too far apart to be one
        touch(dir.file(std::string("shots/") + name));
    const std::string s = dir.file("shots") + "/";
    ToolRun r = runTool("fbls", {dir.file("shots")});
    ASSERT_EQ(r.status, 0) << r.err;
    // A number without a partner keeps its plain file name, as with render2.exr, and hidden files
    // don't appear. The frames 1, 3 and 7 of `two` have gaps of 2 and 4, so the step is 2 and only
    // 5 counts as missing, not 2, 4 or 6.
    EXPECT_EQ(r.out, s + "date.20270103120000.jpg\n" + s + "f#.sgi 9-11\n" + s + "far.000000001.exr\n" + s +
                         "far.900000001.exr\n" + s + "p.#####.png 1-2\n" + s +
                         "p.####.png 998-1000\n" + s + "readme.txt\n" + s + "render2.exr\n" + s +
                         "shot.####.exr 1-240, missing 17 33-35\n" + s + "two.###.tif 1-7x2, missing 5\n");
    // From inside the folder the names are bare; a pattern lists its own frames only.
    r = runTool("fbls", {"--json", "shot.%04d.exr", "two.###.tif", "p.#####.png"}, "/dev/null", dir.file("shots"));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("{\"pattern\":\"two.###.tif\",\"first\":1,\"last\":7,\"step\":2,\"frames\":[1,3,7],"
                         "\"missing\":[5]}\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\"last\":240,\"step\":1,\"frames\":[1,2,"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"missing\":[17,33,34,35]}\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("{\"pattern\":\"p.#####.png\",\"first\":1,\"last\":2,"), std::string::npos) << r.out;
    // Without a path argument, fbls lists the folder it runs in. A file outside any sequence gets
    // a "file" key instead of "pattern".
    r = runTool("fbls", {"--json"}, "/dev/null", dir.file("shots"));
    EXPECT_NE(r.out.find("{\"file\":\"readme.txt\"}\n"), std::string::npos) << r.out;
}

TEST(Fbls, FolderOrPatternThatIsNotThereFails) {
    TempDir dir;
    touch(dir.file("a.0001.exr"));
    // The two bad arguments come first, to show that they set the exit status to 1 but don't keep
    // the last one from being listed.
    ToolRun r = runTool("fbls", {dir.file("nothing"), dir.file("a.#####.exr"), dir.file("a.####.exr")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(dir.file("nothing") + ": No such file or directory"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(dir.file("a.#####.exr") + ": no frames there"), std::string::npos) << r.err;
    // A pattern with one frame is still printed as a pattern with its number, unlike a lone file
    // in a folder listing.
    EXPECT_EQ(r.out, dir.file("a.####.exr") + " 1\n");
    // An unknown option exits with 2, which sets it apart from the 1 for paths that aren't there.
    EXPECT_EQ(runTool("fbls", {"--bogus"}).status, 2);
    touch(dir.file("a.900000.exr"));   // 899,999 frames missing: still listed, as ranges
    r = runTool("fbls", {dir.file("a.####.exr")});
    // #### means at least four digits, so 900000, which has no leading zero, belongs to the same
    // sequence as 0001. A folder listing keeps frames that are very far apart as separate files,
    // but here the pattern asks for them together.
    EXPECT_EQ(r.out, dir.file("a.####.exr") + " 1-900000, missing 2-899999\n");
}

}  // namespace
