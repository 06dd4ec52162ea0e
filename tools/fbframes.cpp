/*
 * Turns a name pattern and a list of frame numbers into the files of a sequence. findSpot locates
 * the placeholder in the last path component; isFramePattern asks only whether there is one, while
 * frameName puts a padded number in its place. parseFrames expands the list separately, reading
 * its numbers through one bounded helper, and nothing is kept between calls.
 */
#include "fbframes.h"

#include <cstdio>
#include <sys/stat.h>

namespace fbtools {

namespace {

constexpr size_t kMaxFrames = 1000000;

// at stays npos when there is no placeholder; length is what frameName cuts out, width the least
// number of digits. For %04d they are 4 and 4, for %d 2 and 0.
struct Spot {
    size_t at = std::string::npos, length = 0;
    int width = 0;
};

// The pattern's place in the file name.
Spot findSpot(const std::string &path) {
    size_t slash = path.rfind('/');
    size_t base = slash == std::string::npos ? 0 : slash + 1;
    Spot s;
    // The first placeholder wins and later ones stay as plain text. A % that does not lead to a d
    // is passed over.
    for (size_t i = base; i < path.size(); ++i) {
        if (path[i] == '#') {
            size_t j = i;
            while (j < path.size() && path[j] == '#') ++j;
            s.at = i;
            s.length = j - i;
            s.width = int(j - i);
            return s;
        }
        if (path[i] == '%') {
            size_t j = i + 1;
            int width = 0;
            // Stopping once width reaches 100 keeps the int from overflowing on a long run of
            // digits.
            while (j < path.size() && path[j] >= '0' && path[j] <= '9' && width < 100)
                width = width * 10 + (path[j++] - '0');
            if (j < path.size() && path[j] == 'd') {
                s.at = i;
                s.length = j + 1 - i;
                s.width = width;
                return s;
            }
        }
    }
    return s;
}

// Moves i past the digits, and fails when there are none. The limit is tested after each digit, so
// v cannot overflow and the result fits the int that parseFrames stores.
bool number(const std::string &t, size_t &i, long &out) {
    size_t start = i;
    long v = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') {
        v = v * 10 + (t[i++] - '0');
        if (v > 99999999) return false;
    }
    out = v;
    return i > start;
}

}  // namespace

bool isFramePattern(const std::string &path) { return findSpot(path).at != std::string::npos; }

std::string frameName(const std::string &pattern, int frame) {
    Spot s = findSpot(pattern);
    if (s.at == std::string::npos) return pattern;
    char digits[32];
    // Width is a minimum: 7 at width 4 gives 0007, 12345 stays whole.
    snprintf(digits, sizeof digits, "%0*d", s.width, frame);
    return pattern.substr(0, s.at) + digits + pattern.substr(s.at + s.length);
}

bool parseFrames(const std::string &list, std::vector<int> &frames, std::string &why) {
    frames.clear();
    size_t i = 0;
    // The <= lets an empty list, or one ending in a comma, reach number() once more and fail there
    // with a message.
    while (i <= list.size()) {
        long first, last, step = 1;
        if (!number(list, i, first)) {
            why = "expected a frame number at \"" + list.substr(i) + "\"";
            return false;
        }
        last = first;
        if (i < list.size() && list[i] == '-') {
            ++i;
            if (!number(list, i, last)) {
                why = "expected the last frame after '-'";
                return false;
            }
            if (i < list.size() && (list[i] == 'x' || list[i] == ':')) {
                ++i;
                if (!number(list, i, step) || step < 1) {
                    why = "expected a step of 1 or more after 'x'";
                    return false;
                }
            }
            if (last < first) {
                why = "the last frame " + std::to_string(last) + " comes before the first " +
                      std::to_string(first);
                return false;
            }
        }
        // The last frame appears only if the step lands on it: 1-10x4 gives 1, 5, 9. Repeated
        // frames are kept, and a failure leaves those already added in the vector.
        for (long f = first; f <= last; f += step) {
            if (frames.size() >= kMaxFrames) {
                why = "more than " + std::to_string(kMaxFrames) + " frames";
                return false;
            }
            frames.push_back(int(f));
        }
        if (i == list.size()) return true;
        if (list[i] != ',') {
            why = "unexpected \"" + list.substr(i) + "\"";
            return false;
        }
        ++i;
    }
    return true;
}

bool fileExistsNamed(const std::string &path) {
    struct stat sb;
    // lstat does not follow links, so a symlink whose target is gone still counts as existing.
    return lstat(path.c_str(), &sb) == 0;
}

}  // namespace fbtools
