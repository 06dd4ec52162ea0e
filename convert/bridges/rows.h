// The bridges' rows, format by format: what bridgeRows and bridgeSink
// (bridges/rows.cpp) hand out.  A source takes the descriptor over only
// when it answers true (it reads with pread, so a whole read can follow a
// false answer); a sink writes to a descriptor it does not own.
#ifndef FB_TOOLS_BRIDGE_ROWS_H
#define FB_TOOLS_BRIDGE_ROWS_H

#include <memory>
#include <string>

#include "convert.h"

namespace fbconv {

// False with an empty `error` where the file must be read whole: not a
// regular file, an interlaced PNG, a JPEG turned or flipped upside down.
bool pngRows(int fd, Header &info, Picture &pic, std::string &error);
// `held`: the caller may hold the whole picture, which then stays within
// the tools' pixels.
bool netpbmRows(int fd, Header &info, Picture &pic, std::string &error, bool held = false);
bool jpegRows(int fd, Header &info, Picture &pic, std::string &error);
// `fileAlpha` as readExrAs takes it.
bool exrRows(int fd, Header &info, Picture &pic, std::string &error, Alpha fileAlpha);

// Whether a sink's rows come 16 bits a sample: the picture's are deep, or
// it is a shape only, saying so (deepRows).
inline bool shapeDeep(const Picture &shape) { return isDeep(shape) || shape.deepRows; }

// Files as the whole writers make them (which write through these); a
// sink takes the size, channels, depth (shapeDeep) and alpha kind of `shape`.
std::unique_ptr<RowSink> pngSink(int fd, const Picture &shape, std::string &error);
std::unique_ptr<RowSink> netpbmSink(int fd, Kind kind, const Picture &shape, std::string &error);
// OpenEXR goes back to its chunk table at the end: a descriptor it cannot
// seek in (a pipe) gets the whole file at finish().
std::unique_ptr<RowSink> exrSink(int fd, const Picture &shape, std::string &error);

}  // namespace fbconv

#endif
