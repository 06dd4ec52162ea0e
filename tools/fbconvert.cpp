// fbconvert: read an image in any format libfb knows, write it in another.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fb.h"
#include "fbformats.h"

namespace {
void usage(FILE *out) {
    fprintf(out,
            "usage: fbconvert [--type NAME] [--scanline] IN OUT\n"
            "Converts IN (any readable format; - for standard input) to OUT.\n"
            "The output format is --type, or OUT's extension:\n");
    for (const auto &f : fbtools::outputFormats())
        fprintf(out, "  %-7s %s\n", f.name, f.extensions);
    fprintf(out, "--scanline moves one scanline per call instead of the whole picture.\n");
}
}  // namespace

int main(int argc, char **argv) {
    std::string type;
    bool perScanline = false;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        } else if (arg == "--version") {
            printf("fbconvert %s\n", FB_VERSION);
            return 0;
        } else if (arg == "--type" || arg == "-t") {
            if (++i >= argc) {
                fprintf(stderr, "fbconvert: --type needs a format name\n");
                return 2;
            }
            type = argv[i];
        } else if (arg.rfind("--type=", 0) == 0) {
            type = arg.substr(7);
        } else if (arg == "--scanline") {
            perScanline = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            fprintf(stderr, "fbconvert: unknown option %s\n", arg.c_str());
            usage(stderr);
            return 2;
        } else {
            files.push_back(arg);
        }
    }
    if (files.size() != 2) {
        usage(stderr);
        return 2;
    }
    const std::string &in = files[0], &out = files[1];
    const fbtools::OutputFormat *fmt =
        type.empty() ? fbtools::formatForPath(out) : fbtools::formatByName(type);
    if (!fmt) {
        if (type.empty())
            fprintf(stderr, "fbconvert: cannot tell the output format from \"%s\"; use --type\n",
                    out.c_str());
        else
            fprintf(stderr, "fbconvert: unknown output format \"%s\"\n", type.c_str());
        return 2;
    }
    fbtools::Picture pic;
    std::string error;
    if (!fbtools::loadPicture(in, perScanline, pic, error)) {
        fprintf(stderr, "fbconvert: %s: %s\n", in.c_str(), error.c_str());
        return 1;
    }
    if (!fbtools::savePicture(out, *fmt, perScanline, pic, error)) {
        fprintf(stderr, "fbconvert: %s: %s\n", out.c_str(), error.c_str());
        return 1;
    }
    return 0;
}
