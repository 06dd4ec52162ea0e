// One conversion as fbconvert makes it, for every front that converts a
// file into another: fbconvert's workers and the Python package's batches.
#include <algorithm>
#include <cstring>
#include <new>
#include <strings.h>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
    r.message = shownText(message);
    return r;
}

// Every sample 0, but an opaque picture's alpha.
void blacken(Picture &pic) {
    if (pic.channels == 4) {
        std::fill(pic.pixels.begin(), pic.pixels.end(), uint8_t(0));
        std::fill(pic.deep.begin(), pic.deep.end(), uint16_t(0));
        std::fill(pic.floats.begin(), pic.floats.end(), 0.0f);
        return;
    }
    for (size_t i = 0; i < pic.floats.size(); ++i)
        if (i % 4 != 3) pic.floats[i] = 0;
    for (size_t i = 0; i < pic.pixels.size(); ++i)
        if (i % 4 != 3) pic.pixels[i] = 0;
    for (size_t i = 0; i < pic.deep.size(); ++i)
        if (i % 4 != 3) pic.deep[i] = 0;
}

// blacken's rows, in place of a picture's rows still to come.
class BlackRows : public RowSource {
public:
    BlackRows(size_t width, bool opaque) : samples_(width * 4), opaque_(opaque) {}
    bool next(uint8_t *bytes, uint16_t *deep) override {
        for (size_t i = 0; i < samples_; ++i) {
            const bool alpha = opaque_ && i % 4 == 3;
            if (deep) deep[i] = alpha ? 65535 : 0;
            if (bytes) bytes[i] = alpha ? 255 : 0;
        }
        return true;
    }

private:
    size_t samples_;
    bool opaque_;
};

// A regular file that begins as OpenEXR does.
bool exrInput(const std::string &in) {
    if (in == "-") return false;
    const int fd = open(in.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat sb;
    uint8_t head[4];
    const bool exr = fstat(fd, &sb) == 0 && S_ISREG(sb.st_mode) && pread(fd, head, 4, 0) == 4 &&
                     sniffExrJpeg(head, 4) == Kind::Exr;
    close(fd);
    return exr;
}

// One attempt at it; a failure from a pix matte that ends early says so.
struct Attempt : ConvertResult {
    bool matteCutShort = false;
};

// A publication that failed because --no-clobber found its file: said so.
bool leftAlone(const Publication &pub, Attempt &r) {
    if (pub.leftAlone().empty()) return false;
    r.outcome = Outcome::LeftAlone;
    r.about = pub.leftAlone();
    r.message = "exists; left alone";
    return true;
}

// OpenEXR into OpenEXR through the library alone, values as they are.
Attempt copyExrFile(const std::string &in, const std::string &out, const OutputFormat &fmt,
                    const ConvertSettings &set) {
    Attempt r;
    r.written = &fmt;
    std::string error;
    bool input = false;
    Publication pub;
    bool ok = pub.begin(out, set.noClobber, error, set.tag);
    if (ok) {
        const std::string &path = pub.target();
        const int fd = path == "-" ? 1 : open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) {
            error = std::string("cannot create: ") + strerror(errno);
            ok = false;
        } else {
            ok = copyExr(in, fd, set.alphaIn == Alpha::Straight, error, input);
            if (fd != 1 && close(fd) != 0 && ok) {
                error = std::string("write failed: ") + strerror(errno);
                ok = false;
            }
        }
        error = pub.place(error);
    }
    if (ok) ok = pub.commit(error);
    if (!ok) {
        if (leftAlone(pub, r)) return r;
        r.about = input ? in : out;
        r.message = shownText(error);
        return r;
    }
    r.outcome = Outcome::Converted;
    return r;
}

Attempt convertRows(const std::string &in, const std::string &out, const OutputFormat &chosen, bool byExtension,
                    const ConvertSettings &set, WithMatte matte) {
    // Nothing asks for other values: the file's own, every one.
    if (chosen.kind == Kind::Exr && !set.black && !set.reshape.any() && exrCopies(exrOptions()) && exrInput(in))
        return copyExrFile(in, out, chosen, set);
    Attempt r;
    Picture pic;
    std::string error;
    // The depth this output takes, for this call alone.
    ThreadExrOptions exr(exrOptions());
    exr.options().deep = keepsDeepFor(chosen, byExtension);
    // Floats only for an output that stores them: a whole picture more.
    exr.options().floats = storesFloats(chosen, byExtension);
    // An output that takes light as floats, nothing reshaped: light's readers
    // make no integers beside them (by extension the floats choose the
    // float row; integer inputs are integers anyway).
    exr.options().integers = !(exr.options().floats && !set.reshape.any() && !set.black);
    // Light to light by way of integers (a resize between OpenEXR files):
    // the reader takes colour from the named space to the integers' own,
    // the writer from there to the space named for the output.
    // Light goes out as light where the output stores floats, or by the
    // extension may (.tif) and no resize turns the floats into integers.
    const std::string colourTo = exr.options().colourTo;
    const bool resized = set.reshape.size != Reshape::Size::Keep;
    if ((chosen.depths & kDepthFloat) || (exr.options().floats && !resized)) exr.options().colourTo.clear();
    if (!loadRows(in, pic, error, set.alphaIn, matte)) {
        static_cast<ConvertResult &>(r) = failed(in, error);
        return r;
    }
    if (set.black) {
        if (pic.rows)
            pic.rows = std::make_shared<BlackRows>(size_t(pic.width), pic.channels != 4);
        else
            blacken(pic);
    }
    if (!reshapePicture(pic, set.reshape, error)) {
        static_cast<ConvertResult &>(r) = failed(in, error);
        return r;
    }
    const OutputFormat &fmt =
        refineFormat(chosen, byExtension, pic.channels == 4, isDeep(pic), pic.bits, r.note, pic.floatBits);
    // Colour between named spaces, once: in floats from light to light,
    // else on light's way to and from integers (its bridges), else between
    // integer formats here.
    exr.options().colourTo = colourTo;
    const bool lightOut = fmt.depths & kDepthFloat;
    bool converted = true;
    if (isFloat(pic) && lightOut) {
        converted = convertFloatColour(pic, exr.options(), error);
        exr.options().colourFrom.clear();
        exr.options().colourTo.clear();
    } else if (lightOut && holdsLight(pic)) {
        exr.options().colourFrom.clear();
    } else if (!holdsLight(pic) && !lightOut) {
        converted = convertColour(pic, exr.options(), error);
    }
    if (!converted) {
        static_cast<ConvertResult &>(r) = failed(in, error);
        return r;
    }
    // The picture takes the output's alpha kind here, rows as they come,
    // rather than in a copy the save would make.
    matchAlpha(pic, fmt);
    if (out == "-" && fmt.matteBeside && pic.channels == 4) {
        r.note = std::string(fmt.name) + " on standard output holds no matte: alpha left out";
        pic.channels = 3;
    }
    r.written = &fmt;
    Publication pub;
    bool ok = pub.begin(out, set.noClobber, error, set.tag);
    if (ok && fmt.matteBeside) ok = pub.takeMatte(pic.width, pic.height, pic.channels == 4, error);
    if (ok) {
        ok = savePicture(pub.target(), fmt, set.perScanline, pic, error, set.recordAs.empty() ? out : set.recordAs);
        error = pub.place(error);
    }
    if (ok) ok = pub.commit(error);
    if (!ok) {
        if (leftAlone(pub, r)) return r;
        r.matteCutShort = matte == WithMatte::Yes && pic.rows && pic.rows->matteCutShort;
        // A row the input could not give fails the output; the input is to blame.
        const bool input = pic.rows && !pic.rows->error.empty();
        r.about = input ? in : out;
        if (input) r.note.clear();  // nothing was written to say it of
        r.message = shownText(error);
        return r;
    }
    r.outcome = Outcome::Converted;
    return r;
}

ConvertResult convertChecked(const std::string &in, const std::string &out, const OutputFormat &chosen,
                             bool byExtension, const ConvertSettings &set) {
    if (sameFile(in, out) || (endsWith(out, ".pix") && sameFile(in, matteNameFor(out))))
        return failed(in, "the output " + out + " would replace the input; not converted");
    ConvertResult r;
    struct stat sb;
    // A pix picture and its matte are one output: either there leaves both alone.
    const std::string matte = chosen.matteBeside && out != "-" ? matteNameFor(publishedName(out)) : std::string();
    for (const std::string &there : {out, matte}) {
        if (set.noClobber && !there.empty() && there != "-" && lstat(there.c_str(), &sb) == 0) {
            r.outcome = Outcome::LeftAlone;
            r.about = there == matte && publishedName(out) == out ? matteNameFor(out) : there;
            r.message = "exists; left alone";
            return r;
        }
    }
    // The rows go from file to file a band at a time; a pix matte found cut
    // short on the way is left out, the picture read again without it, as
    // a whole picture leaves it out.
    // What went to a stream cannot be taken back: for one the matte is read
    // through first.
    struct stat st;
    const bool stream = out == "-" || (stat(out.c_str(), &st) == 0 && !S_ISREG(st.st_mode));
    Attempt tried = convertRows(in, out, chosen, byExtension, set, stream ? WithMatte::Checked : WithMatte::Yes);
    if (tried.matteCutShort) tried = convertRows(in, out, chosen, byExtension, set, WithMatte::No);
    return tried;
}

}  // namespace

const OutputFormat &refineFormat(const OutputFormat &fmt, bool byExtension, bool alpha, bool deep, int bits,
                                 std::string &note, int floatBits) {
    if (!byExtension) return fmt;
    // Of the formats sharing the extension (.bmp, .tif), the one that keeps
    // the picture, said in a note.
    const OutputFormat &fit = fitFor(fmt, alpha, deep, floatBits);
    const OutputFormat &other = fitFor(fmt, !alpha, !deep);
    if (floatBits > 0 && &fit != &fitFor(fmt, alpha, deep))
        note = std::string(fit.title) + " (the picture has float samples)";
    else if (fit.stores != other.stores)
        note = std::string(fit.title) + (alpha ? " (the picture has alpha)" : " (the picture is opaque)");
    else if (&fit != &other && storesDeep(fit, false))
        note = std::string(fit.title) + " (the picture has " + std::to_string(bits) + " bits per channel)";
    return fit;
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
