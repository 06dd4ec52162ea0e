// Frame sequences as pipelines name them: frame.%04d.sgi or frame.####.sgi,
// with lists of frames such as 1-240, 1-240x2 or 1,5,9-12.
#ifndef FB_TOOLS_FRAMES_H
#define FB_TOOLS_FRAMES_H

#include <string>
#include <vector>

namespace fbtools {

// True when the file name (after the last slash) holds %d, %0Nd or a run of #.
bool isFramePattern(const std::string &path);
// The pattern with frame `frame`: %04d and #### both give 0007 for 7.
std::string frameName(const std::string &pattern, int frame);
// Frames in the order listed; on failure false with the reason in `why`.
bool parseFrames(const std::string &list, std::vector<int> &frames, std::string &why);
// Whether a file by exactly this name exists (a name may hold # itself).
bool fileExistsNamed(const std::string &path);

}  // namespace fbtools

#endif
