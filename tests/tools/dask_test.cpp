// fbconvert --dask: its arguments are fbconvert's own, and an interpreter
// that cannot run the batch is named.  (The batches themselves run in the
// Python package's tests, against a cluster.)
#include <cstdlib>

#include "tooltest.h"

using namespace tooltest;
using fbtest::TempDir;

namespace {

TEST(Dask, ArgumentsAreFbconvertsOwn) {
    TempDir dir;
    fbtest::writeFile(dir.file("a.pam"), pamFile(testPicture()));
    struct Case {
        std::vector<std::string> args;
        const char *said;
    } cases[] = {
        {{"--dask"}, "--dask needs a scheduler's address, or local"},
        {{"--dask", "local", "--bogus", "a", "b"}, "unknown option --bogus"},
        {{"--dask", "local", "-", "out.png"}, "standard input and output cannot go to a Dask cluster"},
        {{"--dask", "local", "--missing", "hold", dir.file("a.pam"), dir.file("b.png")}, "--missing goes with --frames"},
    };
    for (const auto &c : cases) {
        ToolRun r = runTool("fbconvert", c.args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(std::string("fbconvert: ") + c.said + "\nTry 'fbconvert --help'"), std::string::npos)
            << r.err;
    }
}

TEST(Dask, AnInterpreterThatCannotRunIsNamed) {
    TempDir dir;
    fbtest::writeFile(dir.file("a.pam"), pamFile(testPicture()));
    const char *before = getenv("FB_PYTHON");
    const std::string saved = before ? before : "";
    setenv("FB_PYTHON", dir.file("no-python").c_str(), 1);
    ToolRun r = runTool("fbconvert", {"--dask", "local", "--type", "png", "-o", dir.file("out"), dir.file("a.pam")});
    before ? setenv("FB_PYTHON", saved.c_str(), 1) : unsetenv("FB_PYTHON");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot run " + dir.file("no-python") + ": No such file or directory; set FB_PYTHON"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.out.find("0 of 1 files converted to png in " + dir.file("out")), std::string::npos) << r.out;
}

}  // namespace
