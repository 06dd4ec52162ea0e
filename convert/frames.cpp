/*
 * Turns frame patterns and frame lists into file names, finds the sequences that lie in a folder,
 * and plans which file stands in for a frame that is not there. Naming rests on findSpot:
 * frameName fills the spot it reports, and framesThere matches directory entries around the same
 * spot, then confirms each through frameName. For a folder, listSequences splits names at their
 * digits, groups them by what surrounds the digits, and groupWidths turns each group into
 * sequences. Frames must be sorted before stepOf, tooSparse or Sequence::missing see them. Nothing
 * is remembered between calls, so each listing reads the disk again.
 */
#include "frames.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <dirent.h>
#include <map>
#include <numeric>
#include <sys/stat.h>

#include "convert.h"

namespace fbconv {

namespace {

// Bounds both the list parseFrames builds and the grid from first to last that tooSparse accepts;
// exactly this many still passes.
constexpr size_t kMaxFrames = 1000000;
// Longer runs of digits (dates, hashes) are no frame numbers: they stay
// single files, and every frame number fits an int.
constexpr size_t kMaxDigits = 9;

// `at` is npos when the name holds no pattern. `length` is what gets replaced, `width` the zero
// padding: %04d and #### both have length 4 and width 4, %d has length 2 and width 0.
struct Spot {
    size_t at = std::string::npos, length = 0;
    int width = 0;
};

// The pattern's place in the file name.
Spot findSpot(const std::string &path) {
    size_t slash = path.rfind('/');
    size_t base = slash == std::string::npos ? 0 : slash + 1;
    Spot s;
    // The first match wins, so a later run of # stays literal text. A '%' that does not lead to a
    // 'd' is passed over and the scan goes on with the next character.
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
            // The bound on width ends the loop long before an int could overflow. With %1000d it
            // stops at 100, the next character is '0' and not 'd', and so the name holds no
            // pattern there.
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

// Reads digits from t[i] and leaves i on the first character after them. The limit is tested after
// each digit, so v cannot overflow, and an accepted value is at most 99999999, which fits the int
// that parseFrames casts it to.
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

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The folder part of `path` ("." for none) and the name after it.
void splitPath(const std::string &path, std::string &folder, std::string &base) {
    // The root needs its own case: "/a.exr" would otherwise give an empty folder, which opendir
    // cannot open.
    const size_t slash = path.rfind('/');
    folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    base = slash == std::string::npos ? path : path.substr(slash + 1);
}

// The names in a folder, hidden ones left out; `regular`: regular files
// only (symlinks followed).
bool folderNames(const std::string &folder, bool regular, std::vector<std::string> &names, std::string &error) {
    DIR *d = opendir(folder.c_str());
    if (!d) {
        error = strerror(errno);
        return false;
    }
    while (dirent *e = readdir(d)) {
        // The same test drops "." and "..".
        if (e->d_name[0] == '.') continue;
        std::string name = e->d_name;
        if (regular) {
            struct stat sb;
            // stat follows links, so a dangling one fails here and is left out without an error.
            if (stat((folder + "/" + name).c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) continue;
        }
        names.push_back(std::move(name));
    }
    closedir(d);
    return true;
}

std::string under(const std::string &folder, const std::string &name) {
    if (folder == ".") return name;
    // back() needs a folder that is not empty; listSequences gets here only after stat has
    // succeeded on the folder, which it does not for an empty path.
    return folder.back() == '/' ? folder + name : folder + "/" + name;
}

// The grid the frames lie on: the greatest common divisor of their steps,
// where three frames or more show one (two frames are a first and a last).
int stepOf(const std::vector<int> &frames) {
    // gcd(0, x) is x, so the first step seeds g. Frames 1, 5, 9 give 4; frames 1, 5, 8 give gcd(4,
    // 3) = 1. The result is at least 1, which the division in tooSparse and the loop in
    // Sequence::missing depend on.
    int g = 0;
    for (size_t i = 1; i < frames.size(); ++i) g = std::gcd(g, frames[i] - frames[i - 1]);
    return g > 0 && frames.size() > 2 ? g : 1;
}

// Frames so far apart on their grid that listing the ones between would
// take more than --frames takes: no sequence (or not one to list).
bool tooSparse(const Sequence &s) {
    // Counts the grid's points, both ends included, in 64 bits. Frames 1 and 5000000 alone have
    // step 1, so 5000000 points, and are too sparse.
    return (int64_t(s.last()) - s.first()) / s.step + 1 > int64_t(kMaxFrames);
}

// Writes the syntax parseFrames reads: frames 1, 5, 9 become "1-9x4", a lone frame 7 just "7".
std::string rangeText(const Sequence &s) {
    std::string t = std::to_string(s.first());
    if (s.last() != s.first()) t += "-" + std::to_string(s.last());
    if (s.step > 1 && s.last() != s.first()) t += "x" + std::to_string(s.step);
    return t;
}

std::string numbers(const std::vector<int> &v) {
    std::string t = "[";
    for (size_t i = 0; i < v.size(); ++i) {
        if (i) t += ',';
        t += std::to_string(v[i]);
    }
    return t + "]";
}

// A file name split at its last run of digits.
struct Numbered {
    // The whole name is kept as well, so that a file that ends up in no sequence is listed under
    // its own name and not a pattern.
    std::string prefix, suffix, name;
    int frame = 0;
    size_t digits = 0;
    bool padded = false;  // a leading zero: written with exactly `digits` digits
};

// For "shot2.0010.exr" the prefix is "shot2.", the suffix ".exr", the frame 10 with 4 digits,
// padded. The 2 stays in the prefix, so shot2 and shot3 become separate sequences.
bool numbered(const std::string &name, Numbered &n) {
    size_t end = name.size();
    while (end > 0 && !isDigit(name[end - 1])) --end;
    if (end == 0) return false;
    size_t start = end;
    while (start > 0 && isDigit(name[start - 1])) --start;
    if (end - start > kMaxDigits) return false;
    n.prefix = name.substr(0, start);
    n.suffix = name.substr(end);
    n.name = name;
    n.digits = end - start;
    // The digit limit above keeps this in range: 999999999 fits an int, so stoi does not throw.
    n.frame = std::stoi(name.substr(start, end - start));
    // A lone "0" is not padding; it counts as an unpadded one-digit number.
    n.padded = name[start] == '0' && n.digits > 1;
    return true;
}

// The sequences of one prefix and suffix.  A padded number fixes its
// width; an unpadded one fits every width up to its digits, and joins the
// widest padded sequence it fits, or else one as wide as the narrowest
// such number.
void groupWidths(const std::string &folder, std::vector<Numbered> &files, std::vector<Sequence> &out) {
    // Both containers point into `files`, which must not grow or be reordered while they are in
    // use.
    std::map<size_t, std::vector<const Numbered *>> byWidth;
    std::vector<const Numbered *> loose;
    for (const auto &f : files)
        if (f.padded) byWidth[f.digits].push_back(&f);
    for (const auto &f : files) {
        if (f.padded) continue;
        // upper_bound finds the first padded width above the file's digits, so the entry before it
        // is the widest that fits. With padded widths 2 and 4, 100 joins width 2 and 12345 joins
        // width 4, while 7 fits neither and is loose.
        auto it = byWidth.upper_bound(f.digits);
        if (it != byWidth.begin())
            (--it)->second.push_back(&f);
        else
            loose.push_back(&f);
    }
    if (!loose.empty()) {
        size_t narrow = kMaxDigits;
        for (auto *f : loose) narrow = std::min(narrow, f->digits);
        // This cannot overwrite a padded group: a number is loose only when it has fewer digits
        // than the narrowest padded width, so `narrow` is a new key.
        byWidth[narrow] = loose;
    }
    for (auto &[width, members] : byWidth) {
        Sequence s;
        if (members.size() == 1) {
            s.single = true;
            s.pattern = under(folder, members[0]->name);
        } else {
            // All members share prefix and suffix, so files[0] serves for any width. A number with
            // more digits than the run of # still comes back whole from frameName.
            s.pattern = under(folder, files[0].prefix + std::string(width, '#') + files[0].suffix);
            for (auto *m : members) s.frames.push_back(m->frame);
            std::sort(s.frames.begin(), s.frames.end());
            s.step = stepOf(s.frames);
            // A group this thin is listed as single files instead, and `s` is dropped.
            if (tooSparse(s)) {
                for (auto *m : members) {
                    Sequence one;
                    one.single = true;
                    one.pattern = under(folder, m->name);
                    out.push_back(std::move(one));
                }
                continue;
            }
        }
        out.push_back(std::move(s));
    }
}

}  // namespace

bool isFramePattern(const std::string &path) { return findSpot(path).at != std::string::npos; }

std::string frameName(const std::string &pattern, int frame) {
    Spot s = findSpot(pattern);
    // A name without a pattern comes back unchanged, whatever the frame.
    if (s.at == std::string::npos) return pattern;
    char digits[32];
    // The width is a minimum: width 2 gives 07 for 7 and 100 for 100, and width 0 adds no padding.
    snprintf(digits, sizeof digits, "%0*d", s.width, frame);
    return pattern.substr(0, s.at) + digits + pattern.substr(s.at + s.length);
}

// Reads items separated by commas, each a frame or a range with an optional step: "1-10x4,20"
// gives 1, 5, 9, 20. Order and duplicates are kept as written. On failure `frames` may hold the
// items read so far, so callers should use it only on true.
bool parseFrames(const std::string &list, std::vector<int> &frames, std::string &why) {
    frames.clear();
    size_t i = 0;
    // Using <= lets an empty list, or one ending in a comma, into the loop once more, where
    // number() finds no digit and the list is refused.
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
            // A step is read only after a range, so "5x2" ends up as unexpected text below.
            if (i < list.size() && (list[i] == 'x' || list[i] == ':')) {
                ++i;
                // A step of 0 would keep the loop below on one frame until the limit.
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
        for (long f = first; f <= last; f += step) {
            // Tested against the whole list so far, so several ranges together are bounded, not
            // just one.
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
    // lstat looks at the name itself, so a symlink whose target is gone still counts as there.
    return lstat(path.c_str(), &sb) == 0;
}

std::vector<int> Sequence::missing() const {
    std::vector<int> out;
    size_t i = 0;
    // Walks the grid and the ascending frames side by side: frames 1, 3, 7 with step 2 give 5. The
    // empty test matters because first() and last() are then both 0, and frame 0 would be reported
    // missing.
    for (long f = first(); !frames.empty() && f <= last(); f += step) {
        while (i < frames.size() && frames[i] < f) ++i;
        if (i == frames.size() || frames[i] != f) out.push_back(int(f));
    }
    return out;
}

std::vector<int> framesThere(const std::string &pattern) {
    std::string folder, base, error;
    splitPath(pattern, folder, base);
    const Spot s = findSpot(base);
    std::vector<std::string> names;
    std::vector<int> frames;
    // A folder that cannot be read gives the same empty result as one without matches; the reason
    // is dropped. Entries are taken by name alone, whatever their file type.
    if (s.at == std::string::npos || !folderNames(folder, false, names, error)) return frames;
    const std::string prefix = base.substr(0, s.at), suffix = base.substr(s.at + s.length);
    for (const auto &name : names) {
        // The length test demands at least one character between prefix and suffix, and keeps the
        // two from matching overlapping parts of a short name.
        if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
            continue;
        const std::string digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
        if (digits.size() > kMaxDigits || !std::all_of(digits.begin(), digits.end(), isDigit)) continue;
        const int f = std::stoi(digits);
        // Exactly the name the pattern gives that frame: 0017 is not #####'s.
        if (frameName(base, f) == name) frames.push_back(f);
    }
    std::sort(frames.begin(), frames.end());
    return frames;
}

bool listSequences(const std::string &where, std::vector<Sequence> &out, std::string &error) {
    struct stat sb;
    // A file that really has # or %d in its name comes first and is handled as a plain path below.
    if (isFramePattern(where) && !fileExistsNamed(where)) {
        Sequence s;
        s.pattern = where;
        s.frames = framesThere(where);
        if (s.frames.empty()) {
            error = "no frames there";
            return false;
        }
        s.step = stepOf(s.frames);
        if (tooSparse(s)) {
            error = "frames " + std::to_string(s.first()) + " to " + std::to_string(s.last()) +
                    " are too far apart to list";
            return false;
        }
        out.push_back(std::move(s));
        return true;
    }
    if (stat(where.c_str(), &sb) != 0) {
        error = strerror(errno);
        return false;
    }
    if (!S_ISDIR(sb.st_mode)) {
        Sequence s;
        s.single = true;
        s.pattern = where;
        out.push_back(std::move(s));
        return true;
    }
    std::vector<std::string> names;
    if (!folderNames(where, true, names, error)) return false;
    std::map<std::pair<std::string, std::string>, std::vector<Numbered>> groups;
    std::vector<Sequence> found;
    for (const auto &name : names) {
        Numbered n;
        if (numbered(name, n)) {
            // The key copies prefix and suffix before push_back moves `n` away.
            groups[{n.prefix, n.suffix}].push_back(std::move(n));
        } else {
            Sequence s;
            s.single = true;
            s.pattern = under(where, name);
            found.push_back(std::move(s));
        }
    }
    for (auto &[key, files] : groups) groupWidths(where, files, found);
    std::sort(found.begin(), found.end(), [](const Sequence &a, const Sequence &b) { return a.pattern < b.pattern; });
    // Results are added to what `out` already holds, so one vector can collect several places; on
    // failure nothing is added.
    out.insert(out.end(), found.begin(), found.end());
    return true;
}

// Joins only neighbours one apart: 1, 2, 3, 5 becomes "1-3,5", while 1, 3, 5 stays three items.
// The input should ascend.
std::string frameList(const std::vector<int> &frames, const char *comma) {
    std::string t;
    for (size_t i = 0; i < frames.size();) {
        size_t j = i;
        while (j + 1 < frames.size() && frames[j + 1] == frames[j] + 1) ++j;
        if (!t.empty()) t += comma;
        t += std::to_string(frames[i]);
        if (j > i) {
            t += '-';
            t += std::to_string(frames[j]);
        }
        i = j + 1;
    }
    return t;
}

std::string sequenceLine(const Sequence &seq) {
    if (seq.single) return seq.pattern;
    std::string t = seq.pattern + " " + rangeText(seq);
    const std::vector<int> gone = seq.missing();
    if (!gone.empty()) t += ", missing " + frameList(gone, " ");
    return t;
}

std::string sequenceJson(const Sequence &seq) {
    if (seq.single) return "{\"file\":" + jsonString(seq.pattern) + "}";
    return "{\"pattern\":" + jsonString(seq.pattern) + ",\"first\":" + std::to_string(seq.first()) +
           ",\"last\":" + std::to_string(seq.last()) + ",\"step\":" + std::to_string(seq.step) +
           ",\"frames\":" + numbers(seq.frames) + ",\"missing\":" + numbers(seq.missing()) + "}";
}

bool missingByName(const std::string &name, Missing &how) {
    static const std::pair<const char *, Missing> names[] = {
        {"fail", Missing::Fail}, {"skip", Missing::Skip}, {"hold", Missing::Hold}, {"black", Missing::Black}};
    // The match is exact, case included; `how` keeps its value when no name fits.
    for (const auto &[n, m] : names)
        if (name == n) {
            how = m;
            return true;
        }
    return false;
}

const char *missingName(Missing how) {
    switch (how) {
    case Missing::Skip: return "skip";
    case Missing::Hold: return "hold";
    case Missing::Black: return "black";
    default: return "fail";
    }
}

std::vector<FramePlan> planFrames(const std::string &pattern, const std::vector<int> &frames, Missing how) {
    std::vector<FramePlan> plans;
    std::vector<int> there;
    // A flag of its own, since an empty `there` can also be the answer; the folder is read at most
    // once, and only when a frame to hold or blacken is missing.
    bool looked = false;
    for (int f : frames) {
        FramePlan p;
        p.frame = f;
        p.input = frameName(pattern, f);
        if (how != Missing::Fail && isFramePattern(pattern) && !fileExistsNamed(p.input)) {
            if (how == Missing::Skip) {
                p.skip = true;
                p.note = "missing; skipped";
            } else {
                if (!looked) there = framesThere(pattern);
                looked = true;
                // The nearest frame before it, else the first after it.
                auto after = std::upper_bound(there.begin(), there.end(), f);
                // With frames 1, 2, 5 there, frame 3 takes 2, and frame 0 takes 1 because nothing
                // comes before it. The iterator is end() only when no frame is there, and then the
                // input stays the missing frame's own name, without a note.
                auto from = after != there.begin() ? after - 1 : after;
                if (from != there.end()) {
                    p.input = frameName(pattern, *from);
                    p.black = how == Missing::Black;
                    p.note = p.black ? "missing; black, the size of " + p.input : "missing; holds " + p.input;
                }
            }
        }
        plans.push_back(std::move(p));
    }
    return plans;
}

}  // namespace fbconv
