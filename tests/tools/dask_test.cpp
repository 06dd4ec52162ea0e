// fbconvert --dask: its arguments are fbconvert's own, and an interpreter
// that cannot run the batch is named.  (The batches themselves run in the
// Python package's tests, against a cluster.)
#include <cstdlib>

#include "tooltest.h"

using namespace tooltest;
using fbtest::TempDir;

namespace {

// Runs fbconvert --dask through runTool and checks exit status and messages, with no cluster
// needed. The first test passes argument lists that must be refused with status 2. The second
// points FB_PYTHON or VIRTUAL_ENV at an interpreter that does not exist and expects status 1, the
// path that was tried and a summary of zero converted files. It changes this process's own
// environment, so it saves both variables first and puts them back at the end.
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
    // FB_PYTHON first, else the active virtual environment's.
    const std::string venv = dir.file("venv"), named = dir.file("no-python");
    struct Case {
        const char *python, *virtualEnv;
        std::string tried;
    } cases[] = {{named.c_str(), venv.c_str(), named}, {nullptr, venv.c_str(), venv + "/bin/python3"}};
    // A variable that was not set gets no entry, so the restore can tell unset from set but empty.
    std::map<std::string, std::string> saved;
    for (const char *name : {"FB_PYTHON", "VIRTUAL_ENV"})
        if (const char *v = getenv(name)) saved[name] = v;
    for (const auto &c : cases) {
        // The null case must remove FB_PYTHON, since a value from the caller's environment would
        // win over the virtual environment.
        c.python ? setenv("FB_PYTHON", c.python, 1) : unsetenv("FB_PYTHON");
        setenv("VIRTUAL_ENV", c.virtualEnv, 1);
        ToolRun r = runTool("fbconvert", {"--dask", "local", "--type", "png", "-o", dir.file("out"), dir.file("a.pam")});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("cannot run " + c.tried + ": No such file or directory; set FB_PYTHON"), std::string::npos)
            << r.err;
        EXPECT_NE(r.out.find("0 of 1 files converted to png in " + dir.file("out")), std::string::npos) << r.out;
    }
    for (const char *name : {"FB_PYTHON", "VIRTUAL_ENV"})
        saved.count(name) ? setenv(name, saved[name].c_str(), 1) : unsetenv(name);
}

}  // namespace
