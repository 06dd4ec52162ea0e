/*
 * Writes a conversion's settings and result as flat JSON text and reads the settings back.
 * encodeSettings builds an object from the members that differ from the defaults, with jsonBytes
 * quoting the texts. decodeSettings runs that text through parseFlatJson into a map, then checks
 * each member's kind and value before storing it in ConvertSettings or ExrOptions. Writer and
 * reader share one escape for bytes that are no UTF-8, so a change to jsonBytes needs its match in
 * Parser::string. A setting added to the encoder needs a branch in the decoder too, which refuses
 * names it does not know.
 */
#include "jobs.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal.h"

namespace fbconv {

namespace {

// Appends `cp` as one to four UTF-8 bytes, the lead byte carrying the high bits and each later
// byte six more. U+00E9 gives 0xC3 0xA9: 0xE9 >> 6 is 3, and its low six bits are 0x29.
void appendUtf8(std::string &out, unsigned cp) {
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

// A recursive-descent reader with one cursor, i_, into text it only refers to, so the string must
// outlive the parser. eat, word and hex4 move the cursor only when they match; string and value
// may leave it part way through when they fail, and that is the position the error message gives.
class Parser {
public:
    explicit Parser(const std::string &t) : t_(t) {}

    // Members go into the map as they are read, so a failure leaves the earlier ones there. After
    // a comma the loop demands another name, which rules out a trailing comma.
    bool object(std::map<std::string, JsonValue> &members, std::string &error) {
        space();
        if (!eat('{')) return fail(error, "expected an object");
        space();
        if (eat('}')) return end(error);
        for (;;) {
            std::string key;
            JsonValue v;
            space();
            if (!string(key)) return fail(error, "expected a member's name");
            space();
            if (!eat(':')) return fail(error, "expected ':'");
            space();
            if (!value(v)) return fail(error, "expected a string, number, true, false or null");
            // A name given twice keeps its last value.
            members[key] = std::move(v);
            space();
            if (eat('}')) return end(error);
            if (!eat(',')) return fail(error, "expected ',' or '}'");
        }
    }

private:
    // Only white space may follow the closing brace; anything else fails the whole text.
    bool end(std::string &error) {
        space();
        return i_ == t_.size() || fail(error, "text after the object");
    }
    bool fail(std::string &error, const char *why) {
        error = std::string(why) + " at byte " + std::to_string(i_);
        return false;
    }
    void space() {
        while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
    }
    bool eat(char c) {
        if (i_ < t_.size() && t_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }
    bool word(const char *w) {
        const std::string s(w);
        if (t_.compare(i_, s.size(), s) != 0) return false;
        i_ += s.size();
        return true;
    }
    bool hex4(unsigned &v) {
        // Near the end of the text substr would quietly return fewer than four characters, so the
        // length is checked first.
        if (i_ + 4 > t_.size()) return false;
        char *end = nullptr;
        const std::string digits = t_.substr(i_, 4);
        v = unsigned(strtoul(digits.c_str(), &end, 16));
        if (*end) return false;
        i_ += 4;
        return true;
    }
    // Appends the decoded text to `out` up to the closing quote, which it consumes. Bytes outside
    // escapes are copied unchanged, whether or not they are UTF-8; reaching the end of the text
    // without a quote fails.
    bool string(std::string &out) {
        if (!eat('"')) return false;
        while (i_ < t_.size()) {
            const char c = t_[i_++];
            if (c == '"') return true;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (i_ >= t_.size()) return false;
            const char e = t_[i_++];
            // The two tables run in parallel: the position of the escape letter in `from` picks
            // its character in `to`.
            static const char from[] = "\"\\/bfnrt", to[] = "\"\\/\b\f\n\r\t";
            // strchr also finds the terminating NUL, so a NUL byte after the backslash would match
            // without the test of `e`.
            if (const char *at = strchr(from, e); at && e) {
                out += to[at - from];
                continue;
            }
            unsigned cp;
            if (e != 'u' || !hex4(cp)) return false;
            if (cp >= 0xD800 && cp < 0xDC00 && t_.compare(i_, 2, "\\u") == 0) {
                const size_t back = i_;
                i_ += 2;
                unsigned low;
                if (hex4(low) && low >= 0xDC00 && low < 0xE000) {
                    appendUtf8(out, 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
                    continue;
                }
                // The second escape was no low surrogate, so the cursor returns to its backslash
                // and the loop decodes it by itself.
                i_ = back;
            }
            if (cp >= 0xDC80 && cp < 0xDD00)
                out += char(cp - 0xDC00);  // a byte that was no UTF-8
            else
                appendUtf8(out, cp);
        }
        return false;
    }
    // Tells the kind by the first characters and tries a number last. Nested objects and arrays
    // have no branch: strtod consumes nothing at their bracket, and the value is refused.
    bool value(JsonValue &v) {
        if (i_ >= t_.size()) return false;
        if (t_[i_] == '"') {
            v.kind = JsonValue::String;
            return string(v.text);
        }
        if (word("true") || word("false")) {
            v.kind = JsonValue::Bool;
            // The cursor is now just past the word, whose last two letters tell the two apart:
            // "ue" for true, "se" for false.
            v.flag = t_[i_ - 1] == 'e' && t_[i_ - 2] == 'u';
            return true;
        }
        // The kind is left as it was, and a fresh JsonValue is Null.
        if (word("null")) return true;
        const char *start = t_.c_str() + i_;
        char *end = nullptr;
        v.number = strtod(start, &end);
        // strtod also accepts words such as inf and nan and overflows to infinity; none of these
        // gets through.
        if (end == start || !std::isfinite(v.number)) return false;
        v.kind = JsonValue::Number;
        i_ += size_t(end - start);
        return true;
    }

    const std::string &t_;
    size_t i_ = 0;
};

}  // namespace

std::string jsonBytes(const std::string &s) {
    std::string out = "\"";
    const auto *p = reinterpret_cast<const unsigned char *>(s.data());
    const auto *end = p + s.size();
    char buf[8];
    while (p < end) {
        const unsigned c = *p;
        if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
            ++p;
        } else if (c < 0x20 || c == 0x7F) {
            snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
            ++p;
        } else if (c < 0x80) {
            out += char(c);
            ++p;
        } else if (const size_t len = utf8Length(p, end)) {
            out.append(reinterpret_cast<const char *>(p), len);
            p += len;
        } else {
            // One byte at a time, so that reading resumes at the very next byte, which may begin a
            // good sequence.
            snprintf(buf, sizeof buf, "\\udc%02x", c);
            out += buf;
            ++p;
        }
    }
    return out + "\"";
}

bool parseFlatJson(const std::string &text, std::map<std::string, JsonValue> &members, std::string &error) {
    return Parser(text).object(members, error);
}

// Because defaults are left out, the result means the same only when decoded into
// default-constructed settings.
std::string encodeSettings(const ConvertSettings &set, const ExrOptions &exr) {
    const ExrOptions plain;
    std::string t;
    // The first member opens the object and later ones start with a comma. `json` must already be
    // JSON, so texts pass through jsonBytes first.
    auto add = [&t](const char *key, const std::string &json) { t += (t.empty() ? "{\"" : ",\"") + std::string(key) + "\":" + json; };
    if (set.alphaIn != Alpha::None) add("alpha_in", jsonBytes(alphaName(set.alphaIn)));
    if (set.perScanline) add("scanline", "true");
    if (set.noClobber) add("no_clobber", "true");
    if (exr.layer != plain.layer) add("layer", jsonBytes(exr.layer));
    if (exr.part != plain.part) add("part", std::to_string(exr.part));
    if (exr.linear) add("linear", "true");
    if (exr.exposure != plain.exposure) {
        char buf[40];
        // Seventeen significant digits are enough for a double to come back exactly.
        snprintf(buf, sizeof buf, "%.17g", exr.exposure);
        add("exposure", buf);
    }
    if (exr.compression != plain.compression) add("compression", jsonBytes(exr.compression));
    if (!exr.colourFrom.empty()) add("colorspace_in", jsonBytes(exr.colourFrom));
    if (!exr.colourTo.empty()) add("colorspace_out", jsonBytes(exr.colourTo));
    // The reshaping options as fbconvert's texts, which the decoder parses again.
    const Reshape &r = set.reshape;
    if (r.crop)
        add("crop", jsonBytes(std::to_string(r.cropWidth) + "x" + std::to_string(r.cropHeight) + "+" +
                              std::to_string(r.cropX) + "+" + std::to_string(r.cropY)));
    // A side of 0 is written as nothing: width 640 with height 0 gives "640x", and width 0 with
    // height 480 gives "x480".
    if (r.size != Reshape::Size::Keep)
        add(r.size == Reshape::Size::Fit ? "fit" : "resize",
            jsonBytes((r.width ? std::to_string(r.width) : "") + "x" + (r.height ? std::to_string(r.height) : "")));
    if (r.filter != Filter::Default) add("filter", jsonBytes(filterName(r.filter)));
    if (r.flip) add("flip", "true");
    if (r.flop) add("flop", "true");
    return t.empty() ? "{}" : t + "}";
}

// Changes only the settings that the text names. On failure those already handled stay changed, so
// the caller should discard both structures.
bool decodeSettings(const std::string &json, ConvertSettings &set, ExrOptions &exr, std::string &error) {
    std::map<std::string, JsonValue> m;
    if (!parseFlatJson(json, m, error)) {
        error = "settings: " + error;
        return false;
    }
    // The map is sorted by name, so with several bad members the one reported is the first in that
    // order, not the first in the text.
    for (const auto &entry : m) {
        // Named, not bound: a lambda below takes it, which clang 14 cannot from a binding.
        const std::string &key = entry.first;
        const JsonValue &v = entry.second;
        // Returns false so that a branch can set the message and leave in one statement.
        auto wrong = [&](const char *kind) {
            error = "setting " + key + " takes " + kind;
            return false;
        };
        // A null matches none of the three, so it is refused for every setting rather than read as
        // the default.
        const bool isBool = v.kind == JsonValue::Bool, isText = v.kind == JsonValue::String,
                   isNumber = v.kind == JsonValue::Number;
        if (key == "alpha_in") {
            if (isText && v.text == "straight")
                set.alphaIn = Alpha::Straight;
            else if (isText && v.text == "premultiplied")
                set.alphaIn = Alpha::Premultiplied;
            else if (isText && v.text == "none")
                set.alphaIn = Alpha::None;
            else
                return wrong("straight, premultiplied or none");
        } else if (key == "scanline" || key == "no_clobber" || key == "linear") {
            if (!isBool) return wrong("true or false");
            (key == "scanline" ? set.perScanline : key == "no_clobber" ? set.noClobber : exr.linear) = v.flag;
        } else if (key == "layer") {
            if (!isText) return wrong("a layer name");
            exr.layer = v.text;
        } else if (key == "part") {
            // The range is checked before the cast to int, which is undefined for a double that
            // int cannot hold.
            if (!isNumber || v.number != std::floor(v.number) || v.number < -1 || v.number > 65535)
                return wrong("a part number from 0");
            exr.part = int(v.number);
        } else if (key == "exposure") {
            if (!isNumber || !(v.number >= -64 && v.number <= 64)) return wrong("stops from -64 to 64");
            exr.exposure = v.number;
        } else if (key == "colorspace_in" || key == "colorspace_out") {
            // An empty name is refused; the encoder leaves the member out instead.
            if (!isText || v.text.empty()) return wrong("a colour space name");
            (key == "colorspace_in" ? exr.colourFrom : exr.colourTo) = v.text;
        } else if (key == "compression") {
            if (!isText || !exrCompressionKnown(v.text)) return wrong(exrCompressions());
            exr.compression = v.text;
        } else if (key == "crop" || key == "resize" || key == "fit" || key == "filter") {
            if (!isText) return wrong(key == "filter" ? filterNames() : "a size such as 640x480");
            std::string why;
            // The option parsers write to `why`, so the message can be put behind the setting's
            // name.
            const bool ok = key == "crop"     ? parseCrop(v.text, set.reshape, why)
                            : key == "filter" ? parseFilter(v.text, set.reshape, why)
                                              : parseSize(v.text, key == "fit", set.reshape, why);
            if (!ok) {
                error = "setting " + key + ": " + why;
                return false;
            }
        } else if (key == "flip" || key == "flop") {
            if (!isBool) return wrong("true or false");
            (key == "flip" ? set.reshape.flip : set.reshape.flop) = v.flag;
        } else {
            error = "unknown setting " + key;
            return false;
        }
    }
    return true;
}

// Any outcome other than Converted and LeftAlone reads as failed.
const char *outcomeName(Outcome o) {
    return o == Outcome::Converted ? "converted" : o == Outcome::LeftAlone ? "left alone" : "failed";
}

// The members are always all present; `written` is an empty string when the result holds no
// written file.
std::string resultJson(const ConvertResult &r) {
    return std::string("{\"outcome\":\"") + outcomeName(r.outcome) + "\",\"about\":" + jsonBytes(r.about) +
           ",\"message\":" + jsonBytes(r.message) + ",\"note\":" + jsonBytes(r.note) +
           ",\"written\":" + jsonBytes(r.written ? r.written->name : "") + "}";
}

}  // namespace fbconv
