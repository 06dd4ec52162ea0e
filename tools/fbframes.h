// Frame patterns and lists for the programs: the core's (convert/frames.h),
// which the Python package shares.
#ifndef FB_TOOLS_FRAMES_H
#define FB_TOOLS_FRAMES_H

#include "frames.h"

namespace fbtools {

using fbconv::fileExistsNamed;
using fbconv::frameName;
using fbconv::isFramePattern;
using fbconv::parseFrames;

}  // namespace fbtools

#endif
