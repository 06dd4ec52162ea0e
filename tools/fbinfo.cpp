// fbinfo: one line (or one JSON object) per image file: format, size,
// channels, bits, pix offsets, and on request a CRC-32 of every pixel.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include <zlib.h>

#include "exr.h"
#include "convert.h"

namespace {

void usage(FILE *out) {
    fprintf(out,
            "usage: fbinfo [--json] [--checksum] [--scanline] [--layer NAME] FILE...\n"
            "Prints, per image file, its format, width, height, channels, bits per\n"
            "channel and the x/y offsets of a pix header.\n"
            "--checksum  also decodes every pixel and prints the CRC-32 of the RGBA\n"
            "            samples, top row first: one byte each, or two (high byte\n"
            "            first) for a picture of more than 8 bits per channel\n"
            "--scanline  decodes one scanline per call instead of the whole picture\n"
            "--json      one JSON object per line instead of text\n"
            "--layer NAME  the OpenEXR layer (or channel) to describe and sum; the\n"
            "            layers and channels of an OpenEXR file are listed either way\n");
}

// JSON string; bytes that are not UTF-8 become U+FFFD.
std::string jsonString(const std::string &s) {
    std::string out = "\"";
    const auto *p = reinterpret_cast<const unsigned char *>(s.data());
    const auto *end = p + s.size();
    while (p < end) {
        unsigned c = *p;
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
            ++p;
        } else if (c < 0x20) {
            static const char *named[] = {"\\b", "\\t", "\\n", nullptr, "\\f", "\\r"};
            const char *esc = c >= 8 && c <= 13 ? named[c - 8] : nullptr;
            char buf[8];
            if (!esc) {
                snprintf(buf, sizeof buf, "\\u%04x", c);
                esc = buf;
            }
            out += esc;
            ++p;
        } else if (c < 0x80) {
            out += char(c);
            ++p;
        } else {
            // A well-formed sequence (no overlongs, no surrogates) is copied.
            size_t len = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3
                                               : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
            bool ok = len && size_t(end - p) >= len;
            for (size_t k = 1; ok && k < len; ++k) ok = (p[k] & 0xc0) == 0x80;
            if (ok && len == 3) ok = !(c == 0xe0 && p[1] < 0xa0) && !(c == 0xed && p[1] >= 0xa0);
            if (ok && len == 4) ok = !(c == 0xf0 && p[1] < 0x90) && !(c == 0xf4 && p[1] >= 0x90);
            if (ok) {
                out.append(reinterpret_cast<const char *>(p), len);
                p += len;
            } else {
                out += "\xef\xbf\xbd";
                ++p;
            }
        }
    }
    return out + "\"";
}


}  // namespace

int main(int argc, char **argv) {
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
            if (++i >= argc) {
                fprintf(stderr, "fbinfo: --layer needs a layer name\nTry 'fbinfo --help' for more.\n");
                return 2;
            }
            fbconv::exrOptions().layer = argv[i];
        } else if (arg == "--") {
            files.insert(files.end(), argv + i + 1, argv + argc);
            break;
        } else if (arg.size() > 1 && arg[0] == '-') {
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
        if (!fbconv::describeImage(path, perScanline, info, withChecksum ? &pic : nullptr,
                                    error)) {
            status = 1;
            if (json)
                printf("{\"file\":%s,\"error\":%s}\n", jsonString(path).c_str(),
                       jsonString(error).c_str());
            else
                fprintf(stderr, "fbinfo: %s: %s\n", path.c_str(), error.c_str());
            continue;
        }
        char crc[16] = "";
        if (withChecksum)
            snprintf(crc, sizeof crc, "%08x", fbconv::pictureChecksum(pic));
        if (json) {
            printf("{\"file\":%s,\"format\":\"%s\",\"width\":%d,\"height\":%d,\"channels\":%d,"
                   "\"bits\":%d",
                   jsonString(path).c_str(), info.format, info.width, info.height, info.channels,
                   info.bits);
            if (info.hasOffsets) printf(",\"offsets\":[%d,%d]", info.xOffset, info.yOffset);
            if (!info.matte.empty()) printf(",\"matte\":%s", jsonString(info.matte).c_str());
            printf("%s", info.json.c_str());
            if (withChecksum) printf(",\"crc32\":\"%s\"", crc);
            printf("}\n");
        } else {
            printf("%s: %s %dx%d, %d channel%s, %d bits", path.c_str(), info.format, info.width,
                   info.height, info.channels, info.channels == 1 ? "" : "s", info.bits);
            if (!info.matte.empty()) printf(" (matte %s)", info.matte.c_str());
            if (info.hasOffsets) printf(", offsets %d,%d", info.xOffset, info.yOffset);
            if (!info.details.empty()) printf(", %s", info.details.c_str());
            if (withChecksum) printf("  crc32 %s", crc);
            printf("\n");
        }
        fflush(stdout);
    }
    return status;
}
