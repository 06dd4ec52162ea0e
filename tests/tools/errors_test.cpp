// Errors say what happened: wrong argument lists, the real errno, inputs
// that are not files, pictures too large, and each library report once.
#include <sys/stat.h>

#include "tooltest.h"

using namespace tooltest;
using fbtest::TempDir;

namespace {

// Gives fbinfo and fbconvert bad argument lists, unwritable folders, special files, oversized
// pictures and malformed TIFF and BMP files, then checks how they fail. Status 2 is expected for a
// wrong argument list and 1 for a run that fails on a file. The tests search standard error for
// the expected reason, and often for text that must be absent. The counting helper moves one
// character past each match, so overlapping matches count too; the last test uses it to show that
// a reason is printed once.
size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(Errors, AWrongArgumentListSaysWhatIsWrong) {
    struct Case {
        const char *tool;
        std::vector<std::string> args;
        const char *reason;
    } cases[] = {
        {"fbconvert", {}, "needs an input and an output"},
        {"fbconvert", {"a.png"}, "needs an output file after a.png"},
        {"fbconvert", {"a.png", "b.png", "c.png"}, "3 files given"},
        {"fbconvert", {"-j", "0", "a.png", "b.png"}, "-j needs a number of workers from 1 to 256"},
        {"fbconvert", {"--type", "nope", "a.png", "b.png"}, "unknown output format \"nope\""},
        {"fbconvert", {"a.png", "b.xyz"}, "cannot tell the output format from \"b.xyz\""},
        {"fbconvert", {"-o", "dir", "a.png"}, "-o needs --type"},
        {"fbconvert", {"--frames", "9-1", "a.%d.png", "b.%d.png"}, "the last frame 1 comes before the first 9"},
        {"fbconvert", {"--frames", "1-3", "a.%d.png", "b.png"}, "needs an output pattern"},
        {"fbconvert", {"a.####.png", "b.####.png"}, "give --frames"},
        {"fbconvert", {"--bogus"}, "unknown option --bogus"},
        {"fbconvert", {"--type"}, "--type needs a format name"},
        {"fbconvert", {"--colorspace", "srgb"}, "--colorspace needs two colour spaces, IN and OUT"},
        {"fbconvert", {"--colorspace", "rec2020", "srgb", "a.exr", "b.tif"},
         "no colour space \"rec2020\" in the built-in configuration"},
        {"fbconvert", {"--linear", "--colorspace", "acescg", "srgb", "a.exr", "b.tif"},
         "--linear and --colorspace both name"},
        {"fbinfo", {}, "needs one or more image files"},
        {"fbinfo", {"--bogus", "x"}, "unknown option --bogus"},
    };
    // None of the named pictures is created here, so the expected reason has to come from the
    // argument list and not from a failed open.
    for (const auto &c : cases) {
        std::string line = c.tool;
        for (const auto &a : c.args) line += " " + a;
        SCOPED_TRACE(line);
        ToolRun r = runTool(c.tool, c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("usage:"), std::string::npos) << r.err;  // a reason, not the manual
        EXPECT_EQ(r.out, "");
    }
}

TEST(Errors, AnUnwritableFolderGivesItsOwnReason) {
    TempDir dir;
    fbtest::writeFile(dir.file("a.pam"), pamFile(testPicture()));
    std::string folder, reason;
    if (geteuid() != 0) {
        folder = dir.file("locked");
        // Mode 0555 lets the folder be searched but takes no new entry, so creating the output
        // fails with EACCES.
        mkdir(folder.c_str(), 0555);
        reason = strerror(EACCES);
    } else {
        // Permissions do not stop root; /sys takes no new names, with its own errno.
        if (mkdir("/sys/.fbtest-probe", 0700) == 0 || errno == ENOENT) GTEST_SKIP() << "no read-only /sys";
        folder = "/sys";
        // This is still the errno of the failed mkdir above; a system call put in between could
        // replace it.
        reason = strerror(errno);
    }
    for (const char *ext : {".png", ".sgi", ".pix"}) {
        SCOPED_TRACE(ext);
        ToolRun r = runTool("fbconvert", {dir.file("a.pam"), folder + "/out" + ext});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(reason), std::string::npos) << r.err;
        // A message built from some other errno could read "No such file or directory", which
        // would mislead, as the folder exists.
        EXPECT_EQ(r.err.find(strerror(ENOENT)), std::string::npos) << r.err;
    }
}

TEST(Errors, FifosDevicesAndFoldersAreRefusedAsInput) {
    TempDir dir;
    std::string fifo = dir.file("fifo");
    // Nothing opens this FIFO for writing, so a plain blocking open for reading would wait for
    // ever. Reading /dev/zero to its end would not finish either.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string file;
        const char *reason;
    } cases[] = {{fifo, "FIFO"}, {"/dev/zero", "not a regular file"}, {dir.path(), "is a directory"}};
    for (const auto &c : cases)
        for (const char *tool : {"fbinfo", "fbconvert"}) {
            SCOPED_TRACE(std::string(tool) + " " + c.file);
            std::vector<std::string> args = {c.file};
            // Without an output fbconvert would stop at its argument list with status 2 and never
            // look at the input.
            if (std::string(tool) == "fbconvert") args.push_back(dir.file("out.png"));
            ToolRun r = runTool(tool, args);  // a hang here is the fault
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find(c.file + ": "), std::string::npos) << r.err;
            EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
        }
}

// Two kinds of failure are told apart: runs that need the whole picture in memory are refused for
// its size, while runs that work in bands fail only on the missing rows. 32767 x 32767 x 4 is
// 4294705156 bytes, just below 2^32.
TEST(Errors, APictureLargerThanTheToolsHoldIsRefused) {
    TempDir dir;
    // The header asks for 32767 x 32767 RGBA pixels, 4 GiB, from a few bytes.
    fbtest::writeFile(dir.file("huge.tif"), tiffFile(32767, 32767, 4, 8, 2, {1, 2, 3, 4}));
    ToolRun info = runTool("fbinfo", {dir.file("huge.tif")});
    EXPECT_EQ(info.status, 0) << info.err;  // the header alone is fine
    EXPECT_NE(info.out.find("tiff 32767x32767"), std::string::npos) << info.out;
    // Held whole: a checksum, standard input, the source of a resize.
    const std::vector<std::vector<std::string>> held = {
        {"fbinfo", "--checksum", dir.file("huge.tif")},
        {"fbconvert", "--type", "sgi", "-", dir.file("out.sgi")},
        {"fbconvert", "--resize", "64x64", dir.file("huge.tif"), dir.file("small.sgi")},
    };
    for (const auto &run : held) {
        SCOPED_TRACE(run.back());
        // The first element is the tool and the rest its arguments. The file is given as standard
        // input to each run, though only the one with "-" as its input names it.
        ToolRun r = runTool(run[0], std::vector<std::string>(run.begin() + 1, run.end()), dir.file("huge.tif"));
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("32767 x 32767 pixels is more than the tools hold"), std::string::npos) << r.err;
    }
    // Band by band the size is no limit: the rows the file lacks are.
    for (const char *out : {"out.sgi", "out.bmp"}) {
        SCOPED_TRACE(out);
        ToolRun r = runTool("fbconvert", {dir.file("huge.tif"), dir.file(out)});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(dir.file("huge.tif") + ": "), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("more than the tools hold"), std::string::npos) << r.err;
        // A failed conversion must not leave a partial output behind.
        EXPECT_FALSE(fbtest::fileExists(dir.file(out)));
    }
}

TEST(Errors, RefusedTiffAndBmpFilesSayWhyOnce) {
    TempDir dir;
    Bytes tiff = tiffFile(1, 1, 2, 8, 1, {1, 2});
    // Offset 44: the 8-byte header, the 2-byte entry count, two 12-byte entries, 8 bytes into the
    // third entry to its value field, then 2 more to the second 16-bit value. Two such values fit
    // in the 4-byte field, so they sit in the entry itself.
    tiff[8 + 2 + 2 * 12 + 8 + 2] = 16;  // BitsPerSample: 8 and 16, which libtiff refuses
    fbtest::writeFile(dir.file("mixed.tif"), tiff);
    Bytes bmp = bytes("BM");
    bmp.resize(54, 0);
    // The pixel data starts at 54, after the 14-byte file header and the 40-byte info header whose
    // size goes in at 14. The fields are little-endian and the values below 256, so setting the
    // low byte is enough.
    bmp[10] = 54;
    bmp[14] = 40;
    bmp[18] = bmp[22] = 2;
    bmp[26] = 1;
    bmp[28] = 7;  // 7 bits per pixel
    // A 2 x 2 picture at 7 bits needs 14 bits a row, padded to 4 bytes, so 8 bytes in all. The 46
    // bytes after the headers are more than that, which leaves the depth, not a short file, as the
    // cause.
    bmp.resize(100, 0);
    fbtest::writeFile(dir.file("seven.bmp"), bmp);
    for (const char *file : {"mixed.tif", "seven.bmp"})
        for (const char *tool : {"fbinfo", "fbconvert"}) {
            SCOPED_TRACE(std::string(tool) + " " + file);
            std::vector<std::string> args = {dir.file(file)};
            if (std::string(tool) == "fbconvert") args.push_back(dir.file("out.png"));
            ToolRun r = runTool(tool, args);
            EXPECT_EQ(r.status, 1);
            EXPECT_NE(r.err.find(dir.file(file)), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find("unknown error"), std::string::npos) << r.err;
            // Only the TIFF is held to an exact text; for the BMP it is enough that the file is
            // named and the error is not an unknown one.
            if (std::string(file) == "mixed.tif") {
                // Once, and in the tool's own line: libtiff's reason with the library's text.
                EXPECT_EQ(count(r.err, "BitsPerSample"), 1u) << r.err;
                const std::string line = std::string(tool) + ": " + dir.file(file) + ": FBopen : Error: ";
                EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
            }
        }
}

}  // namespace
