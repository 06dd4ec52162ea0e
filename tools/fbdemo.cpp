// fbdemo: writes a picture in every output format, reads each file back,
// tells whether the round trip gave back the same pixels, and draws the
// results side by side into a PNG contact sheet.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>

#include "fb.h"
#include "fbfont.h"
#include "exr.h"
#include "convert.h"

namespace {

struct Result {
    std::string label;    // the format
    std::string verdict;  // one short line
    std::string detail;   // why it failed, when it did
    bool good = false;
    const fbconv::Picture *pic = nullptr;  // what was read back, if anything
};

constexpr int kThumbW = 192, kThumbH = 144, kMargin = 8, kLabelH = 46;
// A tile is 192 + 2 * 8 = 208 pixels wide and 144 + 36 + 2 * 8 = 196 high, with the text below the
// thumbnail.
constexpr int kTileW = kThumbW + 2 * kMargin, kTileH = kThumbH + kLabelH + 2 * kMargin;

void fill(fbconv::Picture &sheet, int x0, int y0, int w, int h, const uint8_t rgb[3]) {
    for (int y = std::max(0, y0); y < std::min(sheet.height, y0 + h); ++y)
        for (int x = std::max(0, x0); x < std::min(sheet.width, x0 + w); ++x) {
            uint8_t *p = sheet.pixels.data() + (size_t(sheet.height - 1 - y) * sheet.width + x) * 4;
            p[0] = rgb[0], p[1] = rgb[1], p[2] = rgb[2], p[3] = 255;
        }
}

// The picture scaled down to fit the thumbnail area, over a checkerboard
// so that alpha shows.
void drawThumb(fbconv::Picture &sheet, int x0, int y0, const fbconv::Picture &pic) {
    double s = std::min({1.0, double(kThumbW) / pic.width, double(kThumbH) / pic.height});
    int w = std::max(1, int(pic.width * s)), h = std::max(1, int(pic.height * s));
    x0 += (kThumbW - w) / 2;
    y0 += (kThumbH - h) / 2;
    for (int y = 0; y < h; ++y) {
        int sy = std::min(pic.height - 1, int(y / s));  // from the top
        for (int x = 0; x < w; ++x) {
            int sx = std::min(pic.width - 1, int(x / s));
            const uint8_t *in = pic.pixels.data() + (size_t(pic.height - 1 - sy) * pic.width + sx) * 4;
            uint8_t *out = sheet.pixels.data() +
                           (size_t(sheet.height - 1 - (y0 + y)) * sheet.width + x0 + x) * 4;
            int bg = ((x / 8 + y / 8) % 2) ? 160 : 96;
            // Over the checkerboard as the picture's alpha kind composites.
            const int a = in[3], behind = (bg * (255 - a) + 127) / 255;
            for (int c = 0; c < 3; ++c)
                out[c] = uint8_t(pic.alpha == fbconv::Alpha::Premultiplied ? std::min(255, in[c] + behind)
                                                                           : (in[c] * a + 127) / 255 + behind);
            out[3] = 255;
        }
    }
}

bool writeContactSheet(const std::string &path, const std::vector<Result> &results,
                       std::string &error) {
    const int columns = 4, rows = int((results.size() + columns - 1) / columns);
    fbconv::Picture sheet;
    sheet.width = columns * kTileW;
    sheet.height = rows * kTileH;
    sheet.channels = 3;
    sheet.pixels.assign(size_t(sheet.width) * sheet.height * 4, 255);
    const uint8_t background[3] = {40, 40, 44}, panel[3] = {60, 60, 66}, white[3] = {235, 235, 235},
                  green[3] = {120, 220, 120}, red[3] = {240, 110, 100};
    fill(sheet, 0, 0, sheet.width, sheet.height, background);
    for (size_t i = 0; i < results.size(); ++i) {
        const Result &r = results[i];
        int x0 = int(i % columns) * kTileW + kMargin, y0 = int(i / columns) * kTileH + kMargin;
        fill(sheet, x0, y0, kThumbW, kThumbH, panel);
        if (r.pic) {
            drawThumb(sheet, x0, y0, *r.pic);
        } else {
            // Why nothing came back, wrapped inside the empty thumbnail.
            const size_t perLine = kThumbW / fbtools::kGlyphAdvance - 1;
            for (size_t k = 0, line = 0; k < r.detail.size() && line < 12; k += perLine, ++line)
                fbtools::drawText(sheet, x0 + 4, y0 + 4 + int(line) * 10, r.detail.substr(k, perLine),
                                  red);
        }
        fbtools::drawText(sheet, x0, y0 + kThumbH + 6, r.label, white, 2);
        // The verdict on two lines where one is too short for it, broken at a space.
        const size_t perLine = kThumbW / fbtools::kGlyphAdvance;
        size_t cut = r.verdict.size() <= perLine ? r.verdict.size() : r.verdict.rfind(' ', perLine);
        if (cut == std::string::npos || cut == 0) cut = std::min(perLine, r.verdict.size());
        fbtools::drawText(sheet, x0, y0 + kThumbH + 24, r.verdict.substr(0, cut), r.good ? green : red);
        if (cut < r.verdict.size())
            fbtools::drawText(sheet, x0, y0 + kThumbH + 34, r.verdict.substr(cut + (r.verdict[cut] == ' ')),
                              r.good ? green : red);
    }
    return fbconv::savePicture(path, *fbconv::formatByName("png"), false, sheet, error);
}

}  // namespace

int main(int argc, char **argv) {
    fbconv::removeScratchOnSignals();
    if (argc == 2 && std::string(argv[1]) == "--version") {
        printf("fbdemo %s\n", FB_VERSION);
        return 0;
    }
    if (argc != 3 || std::string(argv[1]) == "--help") {
        fprintf(argc == 3 ? stdout : stderr, "usage: fbdemo PICTURE OUTDIR\n");
        return argc == 3 ? 0 : 2;
    }
    const std::string src = argv[1], dir = argv[2];
    mkdir(dir.c_str(), 0777);
    fbconv::Picture pic;
    std::string error;
    if (!fbconv::loadPicture(src, false, pic, error)) {
        fprintf(stderr, "fbdemo: %s\n", fbconv::shownText(src + ": " + error).c_str());
        return 1;
    }
    fbconv::fillEightBit(pic);  // the comparisons and the sheet are 8-bit
    printf("%s: %dx%d, %d channels\n\n", src.c_str(), pic.width, pic.height, pic.channels);
    printf("%-8s %-24s %10s  %s\n", "format", "file", "bytes", "round trip");
    const auto &formats = fbconv::outputFormats();
    std::vector<fbconv::Picture> backs(formats.size());
    std::vector<Result> results;
    results.push_back({"original", std::to_string(pic.width) + "x" + std::to_string(pic.height) +
                                       ", " + std::to_string(pic.channels) + " channels",
                       "", true, &pic});
    int failures = 0;
    for (size_t f = 0; f < formats.size(); ++f) {
        const auto &fmt = formats[f];
        std::string out = dir + "/demo-" + fmt.name + fbconv::mainExtension(fmt);
        Result r{fmt.name, "", "", false, nullptr};
        long bytes = 0;
        fbconv::Picture &back = backs[f];
        if (!fbconv::savePicture(out, fmt, false, pic, error)) {
            r.verdict = "not written";
            r.detail = fbconv::shownText(error);
        } else if (!fbconv::loadPicture(out, false, back, error)) {
            r.verdict = "not read back";
            r.detail = fbconv::shownText(error);
        } else {
            fbconv::fillEightBit(back);
            r.pic = &back;
            struct stat sb;
            if (stat(out.c_str(), &sb) == 0) bytes = long(sb.st_size);
            if (fmt.matteBeside) {
                if (stat(fbconv::matteNameFor(out).c_str(), &sb) == 0) bytes += long(sb.st_size);
            }
            bool sizeSame = back.width == pic.width && back.height == pic.height;
            bool colourSame = sizeSame, alphaSame = sizeSame, withinStep = true;
            // Compared in the source's alpha kind; a format without alpha
            // holds the picture over black.
            fbconv::Picture want = pic;
            if (fmt.stores != fbconv::Stores::Rgba) fbconv::convertAlpha(want, fbconv::Alpha::Premultiplied);
            fbconv::convertAlpha(back, want.alpha);
            fbconv::fillEightBit(want);
            fbconv::fillEightBit(back);
            // Colour that went through the other kind, or float samples
            // (OpenEXR, float TIFF), comes back within the rounding of its
            // alpha: none where alpha is 0.
            const bool otherKind = want.alpha != fbconv::Alpha::None &&
                                   (fbconv::alphaFor(fmt) != want.alpha || (fmt.depths & fbconv::kDepthFloat));
            // What a format of the other kind can hold of the picture:
            // premultiplied colour above its alpha (light that a clear
            // pixel adds) has no straight value, and comes back as the most
            // straight colour gives.
            // OpenEXR's reading divides by alpha in linear light and clamps
            // there, as straight alpha does.
            bool heldLess = false;
            const fbconv::Alpha via = fmt.associates ? fbconv::Alpha::Straight : fbconv::alphaFor(fmt);
            if (otherKind && via != want.alpha) {
                fbconv::Picture held = want;
                fbconv::convertAlpha(held, via);
                fbconv::convertAlpha(held, want.alpha);
                fbconv::fillEightBit(held);
                heldLess = held.pixels != want.pixels;
                want = std::move(held);
            }
            for (size_t i = 0; sizeSame && i < want.pixels.size(); ++i) {
                if (back.pixels[i] == want.pixels[i]) continue;
                const bool alpha = i % 4 == 3;
                const int a = want.pixels[i | 3];
                const int step = a == 0 ? 255 : 255 / (2 * a) + 1;
                if (otherKind && !alpha && std::abs(back.pixels[i] - want.pixels[i]) <= step) {
                    withinStep = false;
                    continue;
                }
                (alpha ? alphaSame : colourSame) = false;
            }
            const bool keepsAlpha = fmt.stores == fbconv::Stores::Rgba;
            if (!sizeSame) {
                r.verdict = "DIFFERENT size";
            } else if (fmt.stores == fbconv::Stores::Grey) {
                r.verdict = "grey only (no colour stored)";
                r.good = true;
            } else if (!colourSame) {
                r.verdict = "DIFFERENT";
            } else if (!alphaSame) {
                r.verdict = keepsAlpha ? "DIFFERENT alpha" : "same colour over black (no alpha stored)";
                r.good = !keepsAlpha;
            } else {
                r.verdict = heldLess ? std::string("same as ") + fbconv::alphaName(via) +
                                           " alpha holds it (colour above alpha clamped)"
                            : withinStep ? "same"
                                         : std::string("same within rounding (") +
                                               fbconv::alphaName(fbconv::alphaFor(fmt)) + " alpha)";
                r.good = true;
            }
        }
        if (!r.good) ++failures;
        std::string shown = r.detail.empty() ? r.verdict : r.verdict + ": " + r.detail;
        printf("%-8s %-24s %10ld  %s\n", fmt.name, out.c_str(), bytes, shown.c_str());
        results.push_back(r);
    }
    std::string sheet = dir + "/contact-sheet.png";
    if (writeContactSheet(sheet, results, error))
        printf("\ncontact sheet: %s\n", sheet.c_str());
    else
        fprintf(stderr, "fbdemo: %s\n", fbconv::shownText(sheet + ": " + error).c_str());
    printf("\n%s\n", failures ? "Some round trips failed." : "Every round trip gave back the picture.");
    return failures ? 1 : 0;
}
