// fbview PATH|PATTERN|FOLDER: the viewer is the Python package's fb.view;
// this runs it with Debian's interpreter, as fbconvert --dask runs fb.dask.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

int main(int argc, char **argv) {
    // Debian's interpreter has the package and NumPy; FB_PYTHON names another.
    const char *env = getenv("FB_PYTHON");
    std::string python = env && *env ? env : "/usr/bin/python3";
    std::vector<std::string> args = {python, "-m", "fb.view"};
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    std::vector<char *> argvOut;
    for (auto &a : args) argvOut.push_back(a.data());
    argvOut.push_back(nullptr);
    fflush(nullptr);
    execvp(argvOut[0], argvOut.data());
    fprintf(stderr, "fbview: cannot run %s: %s (fbview needs the Python package fb, python3-fb)\n",
            python.c_str(), strerror(errno));
    return 127;
}
