// fbinfo: one line (or one JSON object) per image file: format, size,
// channels, bits, pix offsets, and on request a CRC-32 of every pixel.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "exr.h"
#include "convert.h"

namespace {

// Goes to standard output, since only --help calls it; a bad command line gets a short message on
// standard error instead.
void usage(FILE *out) {
    fprintf(out,
            "usage: fbinfo [--json] [--checksum] [--scanline] [--layer NAME] [--part N] FILE...\n"
            "Prints, per image file, its format, width, height, channels, bits per\n"
            "channel and the x/y offsets of a pix header.\n"
            "--checksum  also decodes every pixel and prints the CRC-32 of the RGBA\n"
            "            samples, top row first: one byte each, or two (high byte\n"
            "            first) for a picture of more than 8 bits per channel\n"
            "--scanline  decodes one scanline per call instead of the whole picture\n"
            "--json      one JSON object per line instead of text\n"
            "--layer NAME  the OpenEXR layer (or channel) to describe and sum; the\n"
            "            layers and channels of an OpenEXR file are listed either way\n"
            "--part N    the part of a multi-part OpenEXR file (from 0) to describe\n"
            "            and sum; by default the first with the layer, or with RGB(A)\n"
            "            or Y(A); every part is listed either way\n");
}

}  // namespace

// The whole command line is read before any file is opened, so an option also applies to files
// named ahead of it. Returns 2 for a bad command line, 1 when at least one file could not be
// described, and 0 otherwise.
int main(int argc, char **argv) {
    // Standard input goes through a temporary folder, which a signal removes.
    fbconv::removeScratchOnSignals();
    bool json = false, withChecksum = false, perScanline = false;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        } else if (arg == "--version") {
            printf("fbinfo %s\n", FB_VERSION);
            return 0;
        } else if (arg == "--json") {
            json = true;
        } else if (arg == "--checksum") {
            withChecksum = true;
        } else if (arg == "--scanline") {
            perScanline = true;
        } else if (arg == "--layer") {
            // The next argument is taken as the layer name whatever it looks like: "--layer
            // --json" asks for a layer called "--json".
            if (++i >= argc) {
                fprintf(stderr, "fbinfo: --layer needs a layer name\nTry 'fbinfo --help' for more.\n");
                return 2;
            }
            // Kept in fbconv's shared options, not passed to describeImage, so it must be set
            // before the file loop and holds for every file. A repeated option overrides the
            // earlier one.
            fbconv::exrOptions().layer = argv[i];
        } else if (arg == "--part") {
            char *end = nullptr;
            // i moves on even when no value follows; v is then -1 and argv[i] is not parsed.
            const long v = ++i < argc ? strtol(argv[i], &end, 10) : -1;
            // The i >= argc test must come first, because argv[argc] is null and the next test
            // dereferences it. An empty value needs its own test, as strtol gives 0 for it with
            // *end at the terminator. *end rejects trailing text such as "3x", and the upper bound
            // also catches overflow, where strtol returns LONG_MAX.
            if (i >= argc || !*argv[i] || *end || v < 0 || v > 65535) {
                fprintf(stderr, "fbinfo: --part needs a part number from 0\nTry 'fbinfo --help' for more.\n");
                return 2;
            }
            fbconv::exrOptions().part = int(v);
        } else if (arg == "--") {
            files.insert(files.end(), argv + i + 1, argv + argc);
            break;
        } else if (arg.size() > 1 && arg[0] == '-') {
            // A lone "-" is too short to match here and falls through to the file list as standard
            // input.
            fprintf(stderr, "fbinfo: unknown option %s\nTry 'fbinfo --help' for more.\n", arg.c_str());
            return 2;
        } else {
            files.push_back(arg);
        }
    }
    if (files.empty()) {
        fprintf(stderr, "fbinfo: needs one or more image files (- for standard input)\n"
                        "Try 'fbinfo --help' for more.\n");
        return 2;
    }
    int status = 0;
    fbconv::Picture pic;
    for (const auto &path : files) {
        fbconv::Header info;
        std::string error;
        // A null picture asks for the header alone, so pixels are requested only when a checksum
        // will be made from them.
        if (!fbconv::describeImage(path, perScanline, info, withChecksum ? &pic : nullptr,
                                    error)) {
            status = 1;
            // With --json a failure is also a line on standard output, in its place among the
            // results; in text mode it goes to standard error.
            if (json)
                printf("%s\n", fbconv::failureJson(path, error).c_str());
            else
                fprintf(stderr, "fbinfo: %s\n", fbconv::shownText(path + ": " + error).c_str());
            continue;
        }
        const std::string crc = withChecksum ? fbconv::checksumText(pic) : std::string();
        if (json) {
            printf("%s\n", fbconv::describeJson(path, info, withChecksum ? crc.c_str() : nullptr).c_str());
        } else {
            printf("%s: %s %dx%d, %d channel%s, %d bits", path.c_str(), info.format, info.width,
                   info.height, info.channels, info.channels == 1 ? "" : "s", info.bits);
            if (!info.matte.empty()) printf(" (matte %s)", info.matte.c_str());
            if (info.hasOffsets) printf(", offsets %d,%d", info.xOffset, info.yOffset);
            if (!info.details.empty()) printf(", %s", info.details.c_str());
            if (withChecksum) printf("  crc32 %s", crc.c_str());
            printf("\n");
        }
        // Sends each described file's line out before the next file is started, so it also
        // precedes any later message on standard error.
        fflush(stdout);
    }
    return status;
}
