// fbinfo: one line per image file: format, size, channels, bits, pix offsets.
#include <cstdio>
#include <cstring>
#include <string>

#include "fb.h"
#include "fbformats.h"

namespace {
void usage(FILE *out) {
    fprintf(out,
            "usage: fbinfo [--help] [--version] FILE...\n"
            "Prints, per image file, its format, width, height, channels, bits per\n"
            "channel and the x/y offsets of a pix header.\n");
}
}  // namespace

int main(int argc, char **argv) {
    int status = 0, files = 0;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        }
        if (arg == "--version") {
            printf("fbinfo %s\n", FB_VERSION);
            return 0;
        }
    }
    for (int i = 1; i < argc; ++i) {
        const char *path = argv[i];
        ++files;
        FBerror("");
        FB *fb = FBopen(strcmp(path, "-") == 0 ? nullptr : path, FB_READ_SCANLINE);
        if (!fb) {
            const char *e = FBgetError();
            fprintf(stderr, "fbinfo: %s: %s\n", path, *e ? e : "cannot open image");
            status = 1;
            continue;
        }
        int bits = FBget_BitsPerChannel(fb);
        printf("%s: %s %dx%d, %d channels, %d bits", path, fbtools::formatName(fb->type, bits),
               fb->width, fb->height, fb->channels, bits);
        int16_t x = 0, y = 0;
        if (fb->type == FB_TYPE_PIX && FBgetORLIXoffsets(fb, &x, &y))
            printf(", offsets %d,%d", x, y);
        printf("\n");
        FBclose(fb);
    }
    if (files == 0) {
        usage(stderr);
        return 2;
    }
    return status;
}
