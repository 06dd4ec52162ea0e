// Named colour spaces through OpenColorIO, with a built-in configuration
// for machines that have none.
#include "colour.h"

#include <OpenColorIO/OpenColorIO.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>

#include "convert.h"

namespace OCIO = OCIO_NAMESPACE;

namespace fbconv {

namespace {

using Mat = std::array<double, 9>;
// CIE xy of red, green, blue and white. Each y is a divisor in xyz(), so none may be zero; a
// negative one, as AP0's blue has, works.
struct Chroma {
    double rx, ry, gx, gy, bx, by, wx, wy;
};

// The primaries and white points the built-in spaces use.
const Chroma kRec709 = {0.64, 0.33, 0.30, 0.60, 0.15, 0.06, 0.3127, 0.3290};
const Chroma kAp0 = {0.7347, 0.2653, 0.0, 1.0, 0.0001, -0.0770, 0.32168, 0.33767};
// AP0 and AP1 share one white, so between them the Bradford step comes out as the identity, up to
// rounding.
const Chroma kAp1 = {0.713, 0.293, 0.165, 0.830, 0.128, 0.044, 0.32168, 0.33767};

// Matrices are stored row by row and act on column vectors, so mul(a, b) applies b first, then a.
// The result must start at zero because the loop adds into it.
Mat mul(const Mat &a, const Mat &b) {
    Mat m{};
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            for (int k = 0; k < 3; ++k) m[size_t(3 * r + c)] += a[size_t(3 * r + k)] * b[size_t(3 * k + c)];
    return m;
}

// Cofactors over the determinant, which must not be zero. The callers pass the cone matrix and
// matrices built from the constant primaries above, all of them invertible.
Mat inverse(const Mat &m) {
    const double a = m[0], b = m[1], c = m[2], d = m[3], e = m[4], f = m[5], g = m[6], h = m[7], i = m[8];
    const double det = a * (e * i - f * h) - b * (d * i - f * g) + c * (d * h - e * g);
    return {(e * i - f * h) / det, (c * h - b * i) / det, (b * f - c * e) / det,
            (f * g - d * i) / det, (a * i - c * g) / det, (c * d - a * f) / det,
            (d * h - e * g) / det, (b * g - a * h) / det, (a * e - b * d) / det};
}

// Scaled so that Y is 1. The Rec.709 white, x 0.3127 and y 0.3290, gives about (0.9505, 1,
// 1.0891).
std::array<double, 3> xyz(double x, double y) { return {x / y, 1.0, (1.0 - x - y) / y}; }

// Linear RGB of these primaries to CIE XYZ.
Mat toXyz(const Chroma &p) {
    const auto r = xyz(p.rx, p.ry), g = xyz(p.gx, p.gy), b = xyz(p.bx, p.by), w = xyz(p.wx, p.wy);
    const Mat prim = {r[0], g[0], b[0], r[1], g[1], b[1], r[2], g[2], b[2]};
    const Mat inv = inverse(prim);
    double s[3];
    // Solves prim * s = w: how much of each primary adds up to the white. Without it RGB (1, 1, 1)
    // would not land on the white point. As each column of prim has Y = 1, s is also the middle
    // row of the result, for Rec.709 about 0.2126, 0.7152, 0.0722.
    for (int k = 0; k < 3; ++k) s[k] = inv[size_t(3 * k)] * w[0] + inv[size_t(3 * k + 1)] * w[1] + inv[size_t(3 * k + 2)] * w[2];
    Mat m = prim;
    // Scales by column, since a column holds one primary.
    for (int r2 = 0; r2 < 3; ++r2)
        for (int c = 0; c < 3; ++c) m[size_t(3 * r2 + c)] *= s[c];
    return m;
}

// Bradford adaptation of XYZ from one white to another.
Mat bradford(const Chroma &from, const Chroma &to) {
    const Mat cone = {0.8951, 0.2664, -0.1614, -0.7502, 1.7135, 0.0367, 0.0389, -0.0685, 1.0296};
    const auto ws = xyz(from.wx, from.wy), wd = xyz(to.wx, to.wy);
    double s[3], d[3];
    for (int k = 0; k < 3; ++k) {
        s[k] = cone[size_t(3 * k)] * ws[0] + cone[size_t(3 * k + 1)] * ws[1] + cone[size_t(3 * k + 2)] * ws[2];
        d[k] = cone[size_t(3 * k)] * wd[0] + cone[size_t(3 * k + 1)] * wd[1] + cone[size_t(3 * k + 2)] * wd[2];
    }
    // One gain per cone response, target white over source white, so the source white lands
    // exactly on the target white.
    const Mat scale = {d[0] / s[0], 0, 0, 0, d[1] / s[1], 0, 0, 0, d[2] / s[2]};
    // Read from the right: XYZ to cone responses, the gains, then back to XYZ.
    return mul(inverse(cone), mul(scale, cone));
}

// Read from the right: source RGB to XYZ, the white adapted, then XYZ to target RGB. The
// adaptation has to sit in the middle, as it works on XYZ.
Mat between(const Chroma &from, const Chroma &to) {
    return mul(inverse(toXyz(to)), mul(bradford(from, to), toXyz(from)));
}

// Exact, case-sensitive match. The pointer is to a constant and stays valid; null means an unknown
// name.
const Chroma *chromaNamed(const std::string &name) {
    if (name == "rec709") return &kRec709;
    if (name == "ap0") return &kAp0;
    if (name == "ap1") return &kAp1;
    return nullptr;
}

// A MatrixTransform of OpenColorIO's files: 4x4, row by row.
std::string matrixText(const Mat &m) {
    std::string out = "!<MatrixTransform> {matrix: [";
    char num[40];
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) {
            // The fourth row and column are those of the identity, so alpha passes through
            // unchanged.
            const double v = r < 3 && c < 3 ? m[size_t(3 * r + c)] : (r == c ? 1.0 : 0.0);
            // 17 significant digits bring a double back exactly when the text is parsed. The
            // separator is left out only before the first number.
            snprintf(num, sizeof num, "%s%.17g", r || c ? ", " : "", v);
            out += num;
        }
    return out + "]}";
}

// "linear" is the scene reference and so has no transform; the other light spaces say how to reach
// it, hence matrices from AP1 and AP0 to Rec.709 and not the reverse. Roles and views refer to
// spaces by name, so renaming a space means changing them too. ExponentWithLinearTransform needs
// profile version 2.
std::string makeBuiltin() {
    std::ostringstream o;
    o << "ocio_profile_version: 2\n"
         "name: fb-builtin\n"
         "description: linear Rec.709, sRGB, ACEScg, ACES2065-1 and raw\n"
         "search_path: \"\"\n"
         "strictparsing: true\n"
         "luma: [0.2126, 0.7152, 0.0722]\n"
         "roles:\n"
         "  default: raw\n"
         "  scene_linear: linear\n"
         "  data: raw\n"
         "  color_picking: srgb\n"
         "  color_timing: srgb\n"
         "  compositing_log: srgb\n"
         "  texture_paint: srgb\n"
         "  matte_paint: srgb\n"
         "  aces_interchange: aces2065-1\n"
         "displays:\n"
         "  sRGB:\n"
         "    - !<View> {name: Standard, colorspace: srgb}\n"
         "    - !<View> {name: Raw, colorspace: raw}\n"
         "active_displays: []\n"
         "active_views: []\n"
         "colorspaces:\n"
         "  - !<ColorSpace>\n"
         "    name: linear\n"
         "    aliases: [lin_rec709, \"linear rec.709\", scene-linear rec.709-srgb]\n"
         "    family: linear\n"
         "    bitdepth: 32f\n"
         "    description: linear light, Rec.709 primaries and D65 white\n"
         "    isdata: false\n"
         "  - !<ColorSpace>\n"
         "    name: srgb\n"
         "    aliases: [\"srgb texture\", srgb_tx]\n"
         "    family: display\n"
         "    bitdepth: 32f\n"
         "    description: the sRGB curve over Rec.709 primaries\n"
         "    isdata: false\n"
         "    to_scene_reference: !<ExponentWithLinearTransform> {gamma: 2.4, offset: 0.055}\n"
         "  - !<ColorSpace>\n"
         "    name: acescg\n"
         "    aliases: [\"aces - acescg\", lin_ap1]\n"
         "    family: aces\n"
         "    bitdepth: 32f\n"
         "    description: linear light, ACES AP1 primaries\n"
         "    isdata: false\n"
         "    to_scene_reference: "
      << matrixText(between(kAp1, kRec709))
      << "\n"
         "  - !<ColorSpace>\n"
         "    name: aces2065-1\n"
         "    aliases: [\"aces - aces2065-1\", lin_ap0, aces]\n"
         "    family: aces\n"
         "    bitdepth: 32f\n"
         "    description: linear light, ACES AP0 primaries\n"
         "    isdata: false\n"
         "    to_scene_reference: "
      << matrixText(between(kAp0, kRec709))
      << "\n"
         "  - !<ColorSpace>\n"
         "    name: raw\n"
         "    aliases: [none]\n"
         "    family: data\n"
         "    bitdepth: 32f\n"
         "    description: values as they are, never converted\n"
         "    isdata: true\n";
    return o.str();
}

// The configuration in use, loaded again only when $OCIO changes.
struct Loaded {
    std::string from;  // $OCIO's value; empty: the built-in one
    OCIO::ConstConfigRcPtr config;
    // Kept with the result, so later calls report the same failure without reading the file again.
    std::string error;
    // Tells "nothing loaded yet" from "built-in loaded", as `from` is empty in both.
    bool done = false;
};
// Guards g_loaded, and is held during a load so that threads arriving together load once.
std::mutex g_configLock;
Loaded g_loaded;

std::string configLabel(const std::string &path) {
    return path.empty() ? std::string("the built-in configuration") : "the OpenColorIO configuration " + path;
}

// Null with `error` set on failure; on success `error` is cleared. The shared pointer is returned
// by value, so a caller keeps its configuration even if another thread replaces g_loaded after
// $OCIO changes.
OCIO::ConstConfigRcPtr currentConfig(std::string &label, std::string &error) {
    const char *env = getenv("OCIO");
    const std::string path = env && *env ? env : "";
    label = configLabel(path);
    std::lock_guard<std::mutex> hold(g_configLock);
    if (!g_loaded.done || g_loaded.from != path) {
        // Recorded before the attempt, so a failure counts as done too. A file edited under the
        // same path is not read again.
        g_loaded = Loaded{path, nullptr, "", true};
        try {
            if (path.empty()) {
                std::istringstream in(builtinColourConfig());
                g_loaded.config = OCIO::Config::CreateFromStream(in);
            } else {
                g_loaded.config = OCIO::Config::CreateFromFile(path.c_str());
            }
        } catch (const std::exception &e) {
            g_loaded.error = "cannot read " + label + ": " + e.what();
        }
    }
    error = g_loaded.error;
    return g_loaded.config;
}

}  // namespace

// Built on the first call, which the language makes thread-safe for a local static; the reference
// holds until the program ends.
const std::string &builtinColourConfig() {
    static const std::string text = makeBuiltin();
    return text;
}

std::vector<double> primariesMatrix(const std::string &from, const std::string &to) {
    const Chroma *a = chromaNamed(from), *b = chromaNamed(to);
    if (!a || !b) return {};
    const Mat m = between(*a, *b);
    return std::vector<double>(m.begin(), m.end());
}

bool colourSpaceNames(std::vector<std::string> &names, std::string &error) {
    std::string label;
    OCIO::ConstConfigRcPtr config = currentConfig(label, error);
    if (!config) return false;
    // Cleared only once there is a configuration: on failure the caller's list is untouched.
    names.clear();
    const int n = config->getNumColorSpaces();
    for (int i = 0; i < n; ++i) names.emplace_back(config->getColorSpaceNameByIndex(i));
    return true;
}

struct ColourTransform::Impl {
    // Null when the conversion is a no-op.
    OCIO::ConstCPUProcessorRcPtr cpu;
};

// Defaulted here and not in the header, because unique_ptr needs the complete Impl to destroy it.
ColourTransform::ColourTransform() = default;
ColourTransform::~ColourTransform() = default;
ColourTransform::ColourTransform(ColourTransform &&) noexcept = default;
ColourTransform &ColourTransform::operator=(ColourTransform &&) noexcept = default;

bool ColourTransform::make(const std::string &from, const std::string &to, std::string &error) {
    // The old conversion goes first, so after a failed make() the object is an identity: apply()
    // then returns true and changes nothing. Callers must check make()'s result.
    impl_.reset();
    std::string label;
    OCIO::ConstConfigRcPtr config = currentConfig(label, error);
    if (!config) return false;
    for (const std::string &name : {from, to}) {
        // Looked up beforehand so that the message can name the missing space; `from` is reported
        // first if both are missing.
        if (!config->getColorSpace(name.c_str())) {
            error = "no colour space \"" + shownText(name) + "\" in " + label;
            return false;
        }
    }
    try {
        OCIO::ConstProcessorRcPtr proc = config->getProcessor(from.c_str(), to.c_str());
        auto impl = std::make_unique<Impl>();
        // A no-op gets no processor, which lets identity() spare callers the pass over the pixels.
        if (!proc->isNoOp()) impl->cpu = proc->getDefaultCPUProcessor();
        impl_ = std::move(impl);
    } catch (const std::exception &e) {
        error = "cannot convert from " + shownText(from) + " to " + shownText(to) + " with " + label + ": " + e.what();
        return false;
    }
    return true;
}

// Also true before make() and after a failed one.
bool ColourTransform::identity() const { return !impl_ || !impl_->cpu; }

bool ColourTransform::apply(float *rgba, size_t n) const {
    if (identity() || n == 0) return true;
    // Atomic because runs on several threads may set it.
    std::atomic<bool> failed{false};
    const OCIO::ConstCPUProcessorRcPtr &cpu = impl_->cpu;
    // Bands of whole rows are not known here: runs of pixels stand in for them.
    constexpr size_t kRun = 4096;
    // Rounded up to take in a short last run: 10000 pixels make 3 runs, of 4096, 4096 and 1808.
    forBands((n + kRun - 1) / kRun, kRun * 16, [&](size_t first, size_t end) {
        for (size_t run = first; run < end; ++run) {
            const size_t at = run * kRun, count = std::min(kRun, n - at);
            // The run is described as an image one pixel high with four interleaved floats per
            // pixel, over the caller's memory, so the result is written in place.
            OCIO::PackedImageDesc desc(rgba + 4 * at, long(count), 1, 4);
            // Refused only for a description it cannot take, which this one is not.
            try {
                cpu->apply(desc);
            } catch (const std::exception &) {
                // The other runs still go on, so after a false return some pixels may be converted
                // and others not.
                failed = true;
            }
        }
    });
    return !failed;
}

// One call for all n pixels, with no forBands, so it can be used from inside a band.
bool ColourTransform::applyHere(float *rgba, size_t n) const {
    if (identity() || n == 0) return true;
    try {
        OCIO::PackedImageDesc desc(rgba, long(n), 1, 4);
        impl_->cpu->apply(desc);
    } catch (const std::exception &) {
        return false;
    }
    return true;
}

}  // namespace fbconv
