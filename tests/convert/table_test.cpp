// The core's table of output formats against what the library says of its
// writers and what the manual lists, and the choices made from it.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "convert.h"
#include "formats.h"

namespace {

using fbconv::OutputFormat;
using fbconv::Stores;

// The match is checked both ways: each writer must find exactly one library row, and each library
// row must find a writer. With the two counts equal at the end, rows and writers pair off one to
// one.
TEST(Table, EveryLibraryWriterHasOneRowThatAgreesWithIt) {
    size_t writers = 0;
    for (const FBformat *f : fbWriteOrder())
        for (const FBwriter &w : f->writers) {
            SCOPED_TRACE(w.name);
            ++writers;
            const OutputFormat *row = nullptr;
            int rows = 0;
            for (const auto &r : fbconv::outputFormats())
                if (r.kind == fbconv::Kind::Library && r.type == w.type) {
                    row = &r;
                    ++rows;
                }
            // This has to be the fatal kind of check, because with no matching row the pointer is
            // still null and the next lines dereference it.
            ASSERT_EQ(rows, 1);
            EXPECT_STREQ(row->name, w.name);
            EXPECT_STREQ(row->family, f->name);
            EXPECT_EQ(fbconv::mainExtension(*row), f->extension);
            EXPECT_EQ((w.flags & FB_WRITER_OPAQUE) != 0, row->stores != Stores::Rgba);
            EXPECT_EQ((w.flags & FB_WRITER_TWO_CELLS) != 0, (row->depths & fbconv::kDepth16) != 0);
            // The two flags have opposite senses: a writer that wants its bottom row first is one
            // whose table row must have fromRows unset.
            EXPECT_EQ((w.flags & FB_WRITER_BOTTOM_FIRST) != 0, !row->fromRows);
            // Addresses are compared, not contents, so the lookup has to hand out the table's own
            // row. A copy would fail here.
            EXPECT_EQ(fbconv::formatByType(w.type), row);
        }
    // And no library row without a writer.
    size_t libraryRows = 0;
    for (const auto &r : fbconv::outputFormats()) {
        if (r.kind != fbconv::Kind::Library) continue;
        ++libraryRows;
        EXPECT_NE(fbFindWriter(r.type, nullptr), nullptr) << r.name;
    }
    EXPECT_EQ(libraryRows, writers);
}

TEST(Table, RowsAreConsistent) {
    for (const auto &r : fbconv::outputFormats()) {
        SCOPED_TRACE(r.name);
        // A format keeps alpha exactly when it has a kind of alpha.
        EXPECT_EQ(r.stores == Stores::Rgba, r.alpha != fbconv::Alpha::None);
        EXPECT_NE(r.depths, 0u);
        // Comparing addresses also proves the names unique: if two rows shared a name, the lookup
        // could return only one of them and the other would fail.
        EXPECT_EQ(fbconv::formatByName(r.name), &r);
        // A type of 0 is reserved for rows that the library does not write, so it cannot double as
        // a library type code.
        EXPECT_EQ(r.kind == fbconv::Kind::Library, r.type != 0);
    }
}

// The names after "The output format: one of" in the manual as built, in
// order: the build writes them from the program's own listing.
std::vector<std::string> manualFormats() {
    std::ifstream in(FB_MAN_DIR "/fbconvert.1");
    std::string line;
    std::vector<std::string> names;
    bool listing = false;
    while (std::getline(in, line)) {
        if (line.find("The output format: one of") != std::string::npos) {
            listing = true;
            continue;
        }
        if (!listing) continue;
        // The list ends at the first line that is not a .BR request, so the names must follow the
        // introducing line without a break.
        if (line.rfind(".BR ", 0) != 0) break;
        // Skips the four characters of ".BR ". A line such as .BR one ", " two then splits into
        // one, ", and " and two, and the middle two words are dropped for their leading quote.
        std::istringstream words(line.substr(4));
        for (std::string w; words >> w;) {
            if (w[0] == '"') continue;  // the punctuation between
            while (!w.empty() && (w.back() == ',' || w.back() == '.')) w.pop_back();
            if (!w.empty()) names.push_back(w);
        }
    }
    return names;
}

TEST(Table, TheManualListsEveryFormat) {
    std::vector<std::string> table;
    for (const auto &r : fbconv::outputFormats()) table.push_back(r.name);
    // The vectors are compared in order, so a row moved in the table needs the manual rebuilt. A
    // manual that cannot be opened gives an empty list and fails here too.
    EXPECT_EQ(manualFormats(), table);
}

TEST(Table, TheReadmeNamesEveryFormat) {
    std::ifstream in(FB_README);
    std::string line, names;
    // The searched text is 17 characters long and ends with the opening backtick, so the names
    // start at at + 17 and run to the next backtick. With the text at 0 and the closing backtick
    // at 20, the length is 20 - 0 - 17 = 3.
    while (std::getline(in, line))
        if (size_t at = line.find("`--type` names: `"); at != std::string::npos)
            names = line.substr(at + 17, line.find('`', at + 17) - at - 17);
    std::string table;
    // Names are joined by exactly one space, in table order, and the README must match that
    // character for character.
    for (const auto &r : fbconv::outputFormats()) table += (table.empty() ? "" : " ") + std::string(r.name);
    EXPECT_EQ(names, table);
}

// Two steps are tested together: the extension picks a first row, then fitFor may move to another
// row of that family. For a.tif without alpha but deep the result is tiff16, while a.BMP with
// alpha and depth stays at bmp32, which keeps the alpha.
TEST(Table, AnExtensionChoosesWhatKeepsThePicture) {
    struct Case {
        const char *path;
        bool alpha, deep;
        const char *chosen;
    } cases[] = {
        {"a.bmp", true, false, "bmp32"},  {"a.bmp", false, false, "bmp24"}, {"a.BMP", true, true, "bmp32"},
        {"a.tif", false, true, "tiff16"}, {"a.tiff", true, false, "tiff"},  {"a.tif", false, false, "tiff"},
        {"a.png", false, true, "png"},    {"a.rgba", true, false, "sgi"},   {"a.pnm", true, false, "ppm"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.path) + (c.alpha ? " alpha" : "") + (c.deep ? " deep" : ""));
        const OutputFormat *f = fbconv::formatForPath(c.path);
        ASSERT_NE(f, nullptr);
        EXPECT_STREQ(fbconv::fitFor(*f, c.alpha, c.deep).name, c.chosen);
    }
    // The dot belongs to the directory here, so the file has no extension and no format may be
    // guessed from it.
    EXPECT_EQ(fbconv::formatForPath("dir.png/file"), nullptr);
    // 16 bits by extension: a .tif may be 16-bit TIFF, a .bmp never.
    EXPECT_TRUE(fbconv::storesDeep(*fbconv::formatByName("tiff"), true));
    // With false the row answers for itself alone, and plain tiff is not deep.
    EXPECT_FALSE(fbconv::storesDeep(*fbconv::formatByName("tiff"), false));
    EXPECT_FALSE(fbconv::storesDeep(*fbconv::formatByName("bmp24"), true));
}

// A floatBits of 0 stands for integer samples. Every case is passed as deep, so for TIFF the float
// width alone decides between tiff16, tiff16f and tiff32f, and png and bmp fall back to what they
// can hold.
TEST(Table, FloatsChooseAFloatRowOfTheirWidth) {
    struct Case {
        const char *path;
        bool alpha;
        int floatBits;
        const char *chosen;
    } cases[] = {
        {"a.tif", true, 32, "tiff32f"}, {"a.tif", false, 16, "tiff16f"}, {"a.tiff", true, 0, "tiff16"},
        {"a.exr", false, 32, "exr"},    {"a.png", true, 32, "png"},      {"a.bmp", true, 16, "bmp32"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.floatBits));
        const OutputFormat *f = fbconv::formatForPath(c.path);
        ASSERT_NE(f, nullptr);
        EXPECT_STREQ(fbconv::fitFor(*f, c.alpha, true, c.floatBits).name, c.chosen);
    }
    // Integers never choose floats where an integer row is there.
    EXPECT_STREQ(fbconv::fitFor(*fbconv::formatByName("tiff32f"), true, true).name, "tiff16");
    // Starting from a float row does not pin the choice: a shallow picture without alpha goes back
    // to plain tiff.
    EXPECT_STREQ(fbconv::fitFor(*fbconv::formatByName("tiff16f"), false, false).name, "tiff");
    // A load asks for floats only for an output that stores them.
    EXPECT_TRUE(fbconv::storesFloats(*fbconv::formatByName("tiff"), true));
    EXPECT_FALSE(fbconv::storesFloats(*fbconv::formatByName("tiff"), false));
    EXPECT_TRUE(fbconv::storesFloats(*fbconv::formatByName("exr"), false));
    EXPECT_FALSE(fbconv::storesFloats(*fbconv::formatByName("png"), true));
    // Sixteen bits alone do not count as floats.
    EXPECT_FALSE(fbconv::storesFloats(*fbconv::formatByName("sgi16"), true));
}

TEST(Table, FilesAreNamedByTheirFamily) {
    EXPECT_STREQ(fbconv::formatName(FB_TYPE_TIFF16), "tiff");
    EXPECT_STREQ(fbconv::formatName(FB_TYPE_SGI), "sgi");
    EXPECT_STREQ(fbconv::formatName(FB_TYPE_BMP24), "bmp");
    // A type code without a format still gets a printable name, not a null pointer.
    EXPECT_STREQ(fbconv::formatName(77), "unknown");
    // A BMP file's alpha, when it has one, is straight; a pix matte premultiplied.
    EXPECT_EQ(fbconv::familyAlpha(*fbconv::formatByName("bmp24")), fbconv::Alpha::Straight);
    EXPECT_EQ(fbconv::familyAlpha(*fbconv::formatByName("pix")), fbconv::Alpha::Premultiplied);
    EXPECT_EQ(fbconv::familyAlpha(*fbconv::formatByName("ppm")), fbconv::Alpha::None);
}

}  // namespace
