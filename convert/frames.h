// Frame sequences as pipelines name them: frame.%04d.sgi or frame.####.sgi,
// with lists of frames such as 1-240, 1-240x2 or 1,5,9-12; the sequences a
// folder holds; and where the picture of a missing frame comes from.  One
// implementation for fbconvert, fbls and the Python package.
#ifndef FB_CONVERT_FRAMES_H
#define FB_CONVERT_FRAMES_H

#include <string>
#include <vector>

namespace fbconv {

// True when the file name (after the last slash) holds %d, %0Nd or a run of #.
bool isFramePattern(const std::string &path);
// The pattern with frame `frame`: %04d and #### both give 0007 for 7.
std::string frameName(const std::string &pattern, int frame);
// Frames in the order listed; on failure false with the reason in `why`.
bool parseFrames(const std::string &list, std::vector<int> &frames, std::string &why);
// Whether a file by exactly this name exists (a name may hold # itself).
bool fileExistsNamed(const std::string &path);

// A run of frames of one pattern, or a single file.
struct Sequence {
    std::string pattern;      // shots/shot.####.exr; for a single file its name
    bool single = false;      // a file that is no sequence
    std::vector<int> frames;  // the frames there, ascending
    int step = 1;             // the frames lie on first, first + step, ...
    int first() const { return frames.empty() ? 0 : frames.front(); }
    int last() const { return frames.empty() ? 0 : frames.back(); }
    // The frames of the step's grid from first to last that are not there.
    std::vector<int> missing() const;
};

// The sequences and single files of a folder, sorted by name (its regular
// files, hidden ones left out; names shown under the folder as given but
// "."), or the frames of one pattern that are there.  Frame numbers keep
// their padding: shot.0001.exr is shot.####.exr, f9.sgi and f10.sgi f#.sgi.
bool listSequences(const std::string &where, std::vector<Sequence> &out, std::string &error);
// Frames of `pattern` that are there, ascending.
std::vector<int> framesThere(const std::string &pattern);
// "shot.####.exr 1-240, missing 17 33-35"; a single file is its name.
std::string sequenceLine(const Sequence &seq);
// {"pattern":...,"first":1,"last":240,"step":1,"frames":[...],"missing":[...]}
// or {"file":...} for a single file.
std::string sequenceJson(const Sequence &seq);
// "1-16,18-32" as --frames takes it.
std::string frameList(const std::vector<int> &frames, const char *comma = ",");

// What becomes of a frame whose file is not there.
enum class Missing {
    Fail,   // it fails by name, the others are converted
    Skip,   // no output; a note says so
    Hold,   // the nearest frame there before it is converted in its place (else the next after it)
    Black,  // black of the nearest frame's size, depth and channels; alpha 0 where it has alpha
};
bool missingByName(const std::string &name, Missing &how);
const char *missingName(Missing how);

// Where the picture of frame `frame` of `pattern` comes from.
struct FramePlan {
    int frame = 0;
    std::string input;   // the file read: the frame's own, the one held, the one black is sized from
    bool black = false;  // every sample 0 (alpha too), at input's size
    bool skip = false;   // no output
    std::string note;    // for a missing frame: what was done instead ("" when the frame is there)
};
// A plan per frame of `frames`.  The frames there are found once, in the
// pattern's folder.  A missing frame with no frame of the sequence there at
// all fails (its own name is read) whatever `how` says.
std::vector<FramePlan> planFrames(const std::string &pattern, const std::vector<int> &frames, Missing how);

}  // namespace fbconv

#endif
