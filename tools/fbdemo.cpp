// fbdemo: writes a picture in every output format, reads each file back and
// tells whether the round trip gave back the same pixels.
#include <cstdio>
#include <string>
#include <sys/stat.h>

#include "fb.h"
#include "fbformats.h"

int main(int argc, char **argv) {
    if (argc != 3 || std::string(argv[1]) == "--help") {
        fprintf(argc == 3 ? stdout : stderr, "usage: fbdemo PICTURE OUTDIR\n");
        return argc == 3 ? 0 : 2;
    }
    const std::string src = argv[1], dir = argv[2];
    mkdir(dir.c_str(), 0777);
    fbtools::Picture pic;
    std::string error;
    if (!fbtools::loadPicture(src, false, pic, error)) {
        fprintf(stderr, "fbdemo: %s: %s\n", src.c_str(), error.c_str());
        return 1;
    }
    printf("%s: %dx%d, %d channels\n\n", src.c_str(), pic.width, pic.height, pic.channels);
    printf("%-8s %-24s %10s  %s\n", "format", "file", "bytes", "round trip");
    int failures = 0;
    for (const auto &fmt : fbtools::outputFormats()) {
        std::string ext = fmt.extensions;
        ext = ext.substr(0, ext.find(' '));
        std::string out = dir + "/demo-" + fmt.name + ext;
        std::string verdict;
        long bytes = 0;
        fbtools::Picture back;
        if (!fbtools::savePicture(out, fmt, false, pic, error)) {
            verdict = "not written: " + error;
            ++failures;
        } else if (!fbtools::loadPicture(out, false, back, error)) {
            verdict = "not read back: " + error;
            ++failures;
        } else {
            struct stat sb;
            if (stat(out.c_str(), &sb) == 0) bytes = long(sb.st_size);
            if (fmt.type == FB_TYPE_PIX) {
                if (stat(fbtools::matteNameFor(out).c_str(), &sb) == 0) bytes += long(sb.st_size);
            }
            bool same = back.width == pic.width && back.height == pic.height;
            bool alphaSame = same;
            for (size_t i = 0; same && i < pic.pixels.size(); ++i) {
                if (i % 4 == 3) {
                    if (back.pixels[i] != pic.pixels[i]) alphaSame = false;
                } else if (back.pixels[i] != pic.pixels[i]) {
                    same = false;
                }
            }
            if (!same) {
                verdict = "DIFFERENT";
                ++failures;
            } else if (!alphaSame) {
                verdict = fmt.keepsAlpha ? "DIFFERENT alpha" : "same colour (no alpha stored)";
                if (fmt.keepsAlpha) ++failures;
            } else {
                verdict = "same";
            }
        }
        printf("%-8s %-24s %10ld  %s\n", fmt.name, out.c_str(), bytes, verdict.c_str());
    }
    printf("\n%s\n", failures ? "Some round trips failed." : "Every round trip gave back the picture.");
    return failures ? 1 : 0;
}
