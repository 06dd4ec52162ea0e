// One conversion as fbconvert makes it, for every front that converts a
// file into another: fbconvert's workers and the Python package's batches.
#include <cstring>
#include <new>
#include <strings.h>
#include <sys/stat.h>

#include "convert.h"
#include "exr.h"
#include "fb.h"

namespace fbconv {

namespace {

bool endsWith(const std::string &s, const char *tail) {
    size_t n = strlen(tail);
    return s.size() >= n && strcasecmp(s.c_str() + s.size() - n, tail) == 0;
}

bool sameFile(const std::string &a, const std::string &b) {
    struct stat sa, sb;
    return a != "-" && b != "-" && stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 &&
           sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

ConvertResult failed(const std::string &about, const std::string &message) {
    ConvertResult r;
    r.about = about;
    r.message = message;
    return r;
}

ConvertResult convertChecked(const std::string &in, const std::string &out, const OutputFormat &chosen,
                             bool byExtension, const ConvertSettings &set) {
    if (sameFile(in, out) || (endsWith(out, ".pix") && sameFile(in, matteNameFor(out))))
        return failed(in, "the output " + out + " would replace the input; not converted");
    ConvertResult r;
    struct stat sb;
    if (set.noClobber && out != "-" && lstat(out.c_str(), &sb) == 0) {
        r.outcome = Outcome::LeftAlone;
        r.about = out;
        r.message = "exists; left alone";
        return r;
    }
    Picture pic;
    std::string error;
    // The alpha kind and depth this output takes, for this call alone.
    ThreadExrOptions exr(exrOptions());
    exr.options().straightAlpha = storesStraightAlpha(chosen, byExtension);
    exr.options().deep = storesDeep(chosen, byExtension);
    if (!(set.rows ? loadRows(in, pic, error) : loadPicture(in, set.perScanline, pic, error))) return failed(in, error);
    const OutputFormat &fmt = refineFormat(chosen, byExtension, pic.channels == 4, isDeep(pic), pic.bits, r.note);
    if (pic.rows && !writesRows(fmt) && !takeRows(pic, error)) return failed(in, error);
    if (out == "-" && fmt.kind == Kind::Library && fmt.type == FB_TYPE_PIX && pic.channels == 4) {
        r.note = "pix on standard output holds no matte: alpha left out";
        pic.channels = 3;
    }
    r.written = &fmt;
    Publication pub;
    bool ok = pub.begin(out, set.noClobber, error, set.tag);
    if (ok) {
        ok = savePicture(pub.target(), fmt, set.perScanline, pic, error, out);
        error = pub.place(error);
    }
    if (ok) ok = pub.commit(error);
    if (!ok) {
        if (set.noClobber && error.find("--no-clobber") != std::string::npos) {
            r.outcome = Outcome::LeftAlone;
            r.about = out;
            r.message = "exists; left alone";
            return r;
        }
        // A row the input could not give fails the output; the input is to blame.
        const bool input = pic.rows && !pic.rows->error.empty();
        r.about = input ? in : out;
        r.message = error;
        return r;
    }
    r.outcome = Outcome::Converted;
    return r;
}

}  // namespace

const OutputFormat &refineFormat(const OutputFormat &fmt, bool byExtension, bool alpha, bool deep, int bits,
                                 std::string &note) {
    if (!byExtension || fmt.kind != Kind::Library) return fmt;
    if (fmt.type == FB_TYPE_BMP24 || fmt.type == FB_TYPE_BMP32) {
        note = alpha ? "32-bit BMP (the picture has alpha)" : "24-bit BMP (the picture is opaque)";
        return *formatByName(alpha ? "bmp32" : "bmp24");
    }
    if (fmt.type == FB_TYPE_TIFF || fmt.type == FB_TYPE_TIFF16) {
        if (!deep) return *formatByName("tiff");
        note = "16-bit TIFF (the picture has " + std::to_string(bits) + " bits per channel)";
        return *formatByName("tiff16");
    }
    return fmt;
}

ConvertResult convertFile(const std::string &in, const std::string &out, const OutputFormat &chosen,
                          bool byExtension, const ConvertSettings &set) {
    try {
        return convertChecked(in, out, chosen, byExtension, set);
    } catch (const std::bad_alloc &) {
        return failed(in, "not enough memory to convert it");
    }
}

}  // namespace fbconv
