// A tiny built-in bitmap font (5 x 7 pixels per glyph, descenders below) for labelling pictures.
#ifndef FB_TOOLS_FONT_H
#define FB_TOOLS_FONT_H

#include <cstdint>
#include <string>

#include "convert.h"

namespace fbtools {

constexpr int kGlyphWidth = 5;
constexpr int kGlyphHeight = 8;  // the last row holds descenders
constexpr int kGlyphAdvance = 6;  // one column of space between glyphs

// Draws `text` with its top-left corner at (x, y), y counted from the top
// of the picture, each font pixel as a `scale` x `scale` square.  Letters
// are drawn in lower case; unknown characters as '?'; pixels outside the
// picture are clipped.
void drawText(fbconv::Picture &pic, int x, int y, const std::string &text, const uint8_t rgb[3],
              int scale = 1);

}  // namespace fbtools

#endif
