// What fbinfo says about a file, and fbconvert about its formats, as text
// every front shows alike: fbinfo prints it, the Python package parses it.
#include <cstdio>

#include "convert.h"

namespace fbconv {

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
            size_t len = c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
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

std::string describeJson(const std::string &shown, const Header &info, const char *crc) {
    std::string out = "{\"file\":" + jsonString(shown) + ",\"format\":" + jsonString(info.format) +
                      ",\"width\":" + std::to_string(info.width) + ",\"height\":" + std::to_string(info.height) +
                      ",\"channels\":" + std::to_string(info.channels) + ",\"bits\":" + std::to_string(info.bits);
    if (info.hasOffsets)
        out += ",\"offsets\":[" + std::to_string(info.xOffset) + "," + std::to_string(info.yOffset) + "]";
    if (!info.matte.empty()) out += ",\"matte\":" + jsonString(info.matte);
    out += info.json;
    if (crc) out += std::string(",\"crc32\":\"") + crc + "\"";
    return out + "}";
}

std::string failureJson(const std::string &shown, const std::string &error) {
    return "{\"file\":" + jsonString(shown) + ",\"error\":" + jsonString(error) + "}";
}

std::string checksumText(const Picture &pic) {
    char text[16];
    snprintf(text, sizeof text, "%08x", unsigned(pictureChecksum(pic)));
    return text;
}

const char *formatStores(const OutputFormat &fmt) {
    return fmt.stores == Stores::Grey ? "grey" : fmt.stores == Stores::Rgba ? "rgba" : "rgb";
}

std::vector<std::string> formatListing() {
    std::vector<std::string> lines;
    for (const auto &f : outputFormats()) lines.push_back(std::string(f.name) + " " + formatStores(f) + " " + f.extensions);
    return lines;
}

}  // namespace fbconv
