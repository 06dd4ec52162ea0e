/*
 * Splits fbconvert's arguments into the scheduler's address and the rest, then replaces this
 * process with Python running fb.dask on them. Control comes back only when the address is missing
 * or empty or Python cannot be started. If --dask is given twice, the last address wins.
 */
#include "fbdask.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace fbtools {

int runOnDask(int argc, char **argv) {
    std::string address;
    std::vector<std::string> rest;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--dask") {
            if (++i >= argc) {
                fprintf(stderr, "fbconvert: --dask needs a scheduler address\n");
                return 2;
            }
            address = argv[i];
        } else if (arg.rfind("--dask=", 0) == 0) {
            address = arg.substr(7);
        } else if (arg != "--scanline") {  // the workers read whole pictures
            rest.push_back(arg);
        }
    }
    if (address.empty()) {
        fprintf(stderr, "fbconvert: --dask needs a scheduler address\n");
        return 2;
    }
    // Debian's interpreter, which has the package and Dask; FB_PYTHON names another.
    const char *env = getenv("FB_PYTHON");
    std::string python = env && *env ? env : "/usr/bin/python3";
    std::vector<std::string> args = {python, "-m", "fb.dask", "convert", "--scheduler", address};
    args.insert(args.end(), rest.begin(), rest.end());
    std::vector<char *> argvOut;
    // These pointers lead into the strings of `args`, which must not change before execvp; the
    // list has to end in a null pointer.
    for (auto &a : args) argvOut.push_back(a.data());
    argvOut.push_back(nullptr);
    // A successful exec discards whatever stdio still holds in its buffers.
    fflush(nullptr);
    execvp(argvOut[0], argvOut.data());
    fprintf(stderr, "fbconvert: cannot run %s: %s\n", python.c_str(), strerror(errno));
    return 127;
}

}  // namespace fbtools
