// What fbinfo says about a file, and fbconvert about its formats, as text
// every front shows alike: fbinfo prints it, the Python package parses it.
#include <algorithm>
#include <cstdio>

#include "convert.h"
#include "internal.h"

namespace fbconv {

// Turns file headers, failures, checksums and the format table into text. The two JSON builders
// pass their strings through the escaping here, so a name holding quotes, control characters or
// broken UTF-8 still gives a well-formed object; the header's ready-made JSON and the checksum go
// in unescaped. The format and extension lists both come from outputFormats(), so a format added
// there appears in both.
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
            // Declared outside the if because esc may point into it until the append below.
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
            // A well-formed sequence is copied.
            if (const size_t len = utf8Length(p, end)) {
                out.append(reinterpret_cast<const char *>(p), len);
                p += len;
            } else {
                // U+FFFD stands in for one bad byte only, so decoding resumes at the very next
                // byte.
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
    // Spliced in raw: it must be empty or start with a comma and hold whole members.
    out += info.json;
    if (crc) out += std::string(",\"crc32\":\"") + crc + "\"";
    return out + "}";
}

std::string failureJson(const std::string &shown, const std::string &error) {
    return "{\"file\":" + jsonString(shown) + ",\"error\":" + jsonString(error) + "}";
}

std::string checksumText(const Picture &pic) {
    char text[16];
    // Zero-padded to eight digits: 0x1f gives 0000001f.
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

std::vector<std::string> readExtensions() {
    std::string all = ".jpg .jpeg .jpe .pbm";
    for (const auto &f : outputFormats()) all += std::string(" ") + f.extensions;
    std::vector<std::string> out;
    for (size_t at = 0; at < all.size();) {
        // After the last extension find gives npos; min cuts that to the size, and end + 1 then
        // ends the loop.
        const size_t end = std::min(all.find(' ', at), all.size());
        std::string e = all.substr(at, end - at);
        // Keeps first-seen order and drops repeats, as formats may share an extension.
        if (!e.empty() && std::find(out.begin(), out.end(), e) == out.end()) out.push_back(e);
        at = end + 1;
    }
    return out;
}

}  // namespace fbconv
