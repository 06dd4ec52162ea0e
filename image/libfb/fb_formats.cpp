// The formats, in the order detection tries them and in the order the write
// path looks their type codes up.  A new format is a new fmt_*.cpp with its
// FBformat, a line in each list that applies and a type code in fb.h.
#include "formats.h"

namespace {

// TIFF and SGI go first: their magic numbers are the ones a pix header can
// begin with, and pix then only takes what they refuse.  RLA has no magic
// number and probes its header; BMP's is two letters.
const FBformat *const kDetect[] = {&fbFormatTiff,  &fbFormatSgi, &fbFormatPix,
                                   &fbFormatPix32, &fbFormatRla, &fbFormatBmp};

// Compressed input asks every format whose magic claims its first bytes for
// its bound (a file TIFF or BMP claims may be read as pix); RLA, which has
// none, comes last and is asked only when no other claims them.
const FBformat *const kBound[] = {&fbFormatTiff, &fbFormatBmp,   &fbFormatSgi,
                                  &fbFormatPix,  &fbFormatPix32, &fbFormatRla};

const FBformat *const kWrite[] = {&fbFormatPix, &fbFormatSgi, &fbFormatTiff, &fbFormatRla,
                                  &fbFormatBmp};

}  // namespace

std::span<const FBformat *const> fbDetectOrder() { return kDetect; }
std::span<const FBformat *const> fbWriteOrder() { return kWrite; }
std::span<const FBformat *const> fbBoundOrder() { return kBound; }

const FBwriter *fbFindWriter(int type, const FBformat **format) {
    for (const FBformat *f : kWrite)
        for (const FBwriter &w : f->writers)
            if (w.type == type) {
                if (format) *format = f;
                return &w;
            }
    return nullptr;
}
