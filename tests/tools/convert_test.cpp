// fbconvert end to end: round trips through every format in its table,
// write errors, and batches of files with worker processes.
#include <algorithm>
#include <set>

#include "tooltest.h"

using namespace tooltest;
using fbtest::TempDir;

namespace {

// The formats that hold colour premultiplied by alpha.
bool holdsPremultiplied(const std::string &format) {
    // The round trip sends exr and sgi16 to expectPremultipliedTrip before it reaches
    // expectedAfter, the one caller of this, so there only pix, sgi and rla turn on this answer.
    return format == "pix" || format == "sgi" || format == "sgi16" || format == "rla" || format == "exr";
}

// What a round trip through `format`, which stores `stores`, gives back: a
// picture without alpha is the picture over black.
Rgba expectedAfter(const Rgba &p, const std::string &format, const std::string &stores) {
    // Missing alpha is tested first: such a format gets the picture over black however it holds
    // colour. A format that keeps alpha and straight colour must give the source back exactly.
    Rgba e = stores != "rgba" ? premultiplied(p) : holdsPremultiplied(format) ? heldPremultiplied(p) : p;
    for (size_t i = 0; i < e.px.size(); i += 4) {
        if (stores == "grey") {
            uint8_t *q = &e.px[i];
            // The weights add up to 1000 and the 500 rounds to nearest: 200, 100, 50 gives (59800
            // + 58700 + 5700 + 500) / 1000 = 124. The whole sum is worked out before the first
            // sample is overwritten.
            q[0] = q[1] = q[2] = uint8_t((299 * q[0] + 587 * q[1] + 114 * q[2] + 500) / 1000);
        }
        if (stores != "rgba") e.px[i + 3] = 0;  // not compared
    }
    return e;
}

// Clears alpha under the same condition as expectedAfter, so the two pictures can be compared
// whole. The picture is taken by value; the caller's stays as read.
Rgba comparable(Rgba got, const std::string &stores) {
    if (stores != "rgba")
        for (size_t i = 3; i < got.px.size(); i += 4) got.px[i] = 0;
    return got;
}

// OpenEXR keeps colour premultiplied by alpha in half floats: a straight
// colour comes back within a step, and as 0 where alpha is 0.
void expectPremultipliedTrip(const Rgba &got, const Rgba &p) {
    // The loop indexes both pictures by the size of one, so a mismatch has to stop here. ASSERT
    // leaves only this function; the calling test goes on to its next format.
    ASSERT_EQ(got.px.size(), p.px.size());
    for (size_t i = 0; i < p.px.size(); i += 4) {
        EXPECT_EQ(got.px[i + 3], p.px[i + 3]) << i / 4;
        for (size_t c = 0; c < 3; ++c) {
            if (p.px[i + 3] == 0) {
                EXPECT_EQ(got.px[i + c], 0) << i / 4;
            } else {
                EXPECT_NEAR(got.px[i + c], p.px[i + c], 1) << i / 4;
            }
        }
    }
}

std::vector<std::string> listDir(const std::string &dir) {
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir))
        names.push_back(e.path().filename().string());
    // Directory iteration has no set order; sorted, two listings can be compared directly.
    std::sort(names.begin(), names.end());
    return names;
}

// Converts `file` to PAM with the tool and parses it.
TEST(Convert, PngAndPamRoundTripThroughEveryFormat) {
    const auto formats = listFormats();
    // With an empty list the loops below would pass without converting anything.
    ASSERT_GE(formats.size(), 11u);
    const Rgba pic = testPicture();
    TempDir dir;
    fbtest::writeFile(dir.file("src.pam"), pamFile(pic));
    fbtest::writeFile(dir.file("src.png"), pngOf(pic));
    std::set<std::string> covered;
    for (const std::string src : {"pam", "png"})
        for (const auto &fmt : formats)
            for (bool scanline : {false, true}) {
                // Source, format and mode go into both file names, as in
                // back-pam-sgi-scanline.pam, so no pass can read a file an earlier one left.
                std::string tag = src + "-" + fmt.name + (scanline ? "-scanline" : "");
                SCOPED_TRACE(tag);
                std::vector<std::string> opts;
                if (scanline) opts.push_back("--scanline");
                // Puts the pass's flags ahead of the arguments, so the way out and the way back
                // both run in the same mode.
                auto with = [&](std::vector<std::string> more) {
                    more.insert(more.begin(), opts.begin(), opts.end());
                    return more;
                };
                std::string mid = dir.file("mid-" + tag + fmt.ext);
                std::string back = dir.file("back-" + tag + "." + src);
                ToolRun w = runTool("fbconvert", with({"--type", fmt.name, dir.file("src." + src), mid}));
                ASSERT_EQ(w.status, 0) << w.err;
                ToolRun r = runTool("fbconvert", with({mid, back}));
                ASSERT_EQ(r.status, 0) << r.err;
                Rgba got = readBack(dir, back);
                // Premultiplied in 16 or more bits: nothing lost to 8-bit rounding.
                if (fmt.name == "exr" || fmt.name == "sgi16" || fmt.name == "tiff32f" || fmt.name == "tiff16f") {
                    expectPremultipliedTrip(got, pic);
                    // Recorded here as well, since continue skips the insert below.
                    covered.insert(fmt.name);
                    continue;
                }
                EXPECT_EQ(comparable(got, fmt.stores), expectedAfter(pic, fmt.name, fmt.stores));
                covered.insert(fmt.name);
            }
    EXPECT_TRUE(covered.count("pix") && covered.count("png") && covered.count("pam"));
}

TEST(Convert, AFullDiskIsAFailure) {
    // Linux's /dev/full opens normally and fails writes with ENOSPC, so the tool meets the error
    // only once it writes.
    if (!fbtest::fileExists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    TempDir dir;
    // Opaque, so that pix writes no matte next to the device.
    fbtest::writeFile(dir.file("src.pam"), pamFile(testPicture(300, 200), false));
    for (const auto &fmt : listFormats()) {
        SCOPED_TRACE(fmt.name);
        ToolRun r = runTool("fbconvert", {"--type", fmt.name, dir.file("src.pam"), "/dev/full"});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("/dev/full"), std::string::npos) << r.err;
    }
}

TEST(Batch, OneCorruptFileIsNamedAndTheOthersAreConverted) {
    TempDir dir;
    const Rgba a = testPicture(7, 5, 1), b = testPicture(9, 4, 2), c = testPicture(6, 6, 3);
    std::filesystem::create_directory(dir.file("in"));
    fbtest::writeFile(dir.file("in/a.pam"), pamFile(a));
    fbtest::writeFile(dir.file("in/b.png"), pngOf(b));
    fbtest::writeFile(dir.file("c.pam"), pamFile(c));
    // Making the pix with the tool also puts its matte beside it; the batch below is given only
    // the picture's name.
    ASSERT_EQ(runTool("fbconvert", {dir.file("c.pam"), dir.file("in/c.pix")}).status, 0);
    Bytes bad = pamFile(a);
    // The header still promises 7 by 5 pixels, so the shortage shows only when the samples are
    // read.
    bad.resize(bad.size() - 9);
    fbtest::writeFile(dir.file("in/bad.pam"), bad);

    for (const char *jobs : {"1", "3"}) {
        SCOPED_TRACE(jobs);
        // Each worker count gets its own output directory, so files from the first run cannot
        // stand in for the second's.
        std::string out = dir.file(std::string("out") + jobs);
        ToolRun r = runTool("fbconvert", {"--type", "png", "-o", out, "-j", jobs, dir.file("in/a.pam"),
                                          dir.file("in/bad.pam"), dir.file("in/b.png"), dir.file("in/c.pix")});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(dir.file("in/bad.pam")), std::string::npos) << r.err;
        // "bad.pam" does not contain "a.pam", so this catches only a complaint about the good
        // file.
        EXPECT_EQ(r.err.find("a.pam"), std::string::npos) << r.err;
        EXPECT_NE(r.out.find("3 of 4"), std::string::npos) << r.out;
        // The exact list also shows that the corrupt input left no bad.png behind.
        EXPECT_EQ(listDir(out), (std::vector<std::string>{"a.png", "b.png", "c.png"}));
        EXPECT_EQ(readBack(dir, out + "/a.png"), a);
        EXPECT_EQ(readBack(dir, out + "/b.png"), b);
        EXPECT_EQ(readBack(dir, out + "/c.png"), heldPremultiplied(c));  // the matte came along
    }
}

TEST(Batch, FourWorkersWriteTheSameFilesAsOne) {
    TempDir dir;
    std::vector<std::string> inputs;
    for (int i = 0; i < 12; ++i) {
        // The names differ only after an inner dot: cutting at the first dot would make every
        // output frame.png, and the count below would fail.
        std::string in = dir.file("frame." + std::to_string(1000 + i) + ".pam");
        // Size and content change with i (i = 5 gives 10 by 4), so outputs swapped between workers
        // would differ.
        fbtest::writeFile(in, pamFile(testPicture(5 + i, 3 + i % 4, i * 7)));
        inputs.push_back(in);
    }
    for (const char *type : {"png", "pix"}) {
        SCOPED_TRACE(type);
        std::string one = dir.file(std::string("one-") + type), four = dir.file(std::string("four-") + type);
        auto args = [&](const std::string &out, const char *jobs) {
            std::vector<std::string> a = {"--type", type, "-o", out, "-j", jobs};
            a.insert(a.end(), inputs.begin(), inputs.end());
            return a;
        };
        ToolRun r1 = runTool("fbconvert", args(one, "1"));
        ToolRun r4 = runTool("fbconvert", args(four, "4"));
        ASSERT_EQ(r1.status, 0) << r1.err;
        ASSERT_EQ(r4.status, 0) << r4.err;
        auto names = listDir(one);
        EXPECT_EQ(names.size(), std::string(type) == "pix" ? 24u : 12u);  // pix: picture and matte
        // Equal names come first, as the loop opens each of them in both directories.
        ASSERT_EQ(listDir(four), names);
        for (const auto &n : names) EXPECT_EQ(fbtest::readFile(one + "/" + n), fbtest::readFile(four + "/" + n)) << n;
    }
}

}  // namespace
