// One conversion handed to another process (fbconvert --dask to the Python
// package's workers): its settings and its result as flat JSON objects that
// carry names byte for byte (a byte that is no UTF-8 as \udcXX, as Python's
// surrogateescape has it).  Whatever fbconvert's options put into
// ConvertSettings and ExrOptions travels here, so the front between (Python)
// passes them on without knowing them.
#ifndef FB_CONVERT_JOBS_H
#define FB_CONVERT_JOBS_H

#include <map>
#include <string>

#include "convert.h"
#include "exr.h"

namespace fbconv {

// A JSON string of exactly these bytes.
std::string jsonBytes(const std::string &s);

struct JsonValue {
    enum Kind { String, Number, Bool, Null } kind = Null;
    std::string text;  // String: the bytes (\udcXX back to its byte)
    double number = 0;
    bool flag = false;
};
// One JSON object whose members are strings, numbers, booleans or null.
bool parseFlatJson(const std::string &text, std::map<std::string, JsonValue> &members, std::string &error);

// The settings of a conversion, every one whose value differs from the
// default: alpha_in, scanline, no_clobber, layer, part, linear, exposure,
// compression.
std::string encodeSettings(const ConvertSettings &set, const ExrOptions &exr);
// Back; an unknown member or a value of the wrong kind fails, naming it.
bool decodeSettings(const std::string &json, ConvertSettings &set, ExrOptions &exr, std::string &error);

// {"outcome":"converted"|"failed"|"left alone","about":...,"message":...,"note":...,"written":...}
std::string resultJson(const ConvertResult &r);
const char *outcomeName(Outcome o);

}  // namespace fbconv

#endif
