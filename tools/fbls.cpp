// fbls: the frame sequences and single files of folders, or the frames of
// patterns, one line each: which frames are there and which are missing.
// It reads names only, never the files.
#include <cstdio>
#include <string>
#include <vector>

#include "convert.h"
#include "frames.h"

namespace {

// The text is itself a printf format, so a literal percent sign has to be doubled:
// "shot.%%04d.exr" prints as "shot.%04d.exr".
void usage(FILE *out) {
    fprintf(out,
            "usage: fbls [--json] [FOLDER|PATTERN]...\n"
            "Lists the frame sequences and single files in each FOLDER (default: the\n"
            "current one), or the frames of each PATTERN (shot.####.exr or\n"
            "shot.%%04d.exr), a line each:\n"
            "  shot.####.exr 1-240, missing 17 33-35\n"
            "Frame numbers keep their padding (shot.0001.exr is shot.####.exr,\n"
            "f9.sgi and f10.sgi are f#.sgi); frames on a grid (three or more) show it\n"
            "(1-239x2).  Frames too far apart to list the ones between (a million)\n"
            "are single files.  Hidden files and folders are left out.\n"
            "--json  one JSON object per line: pattern, first, last, step, frames (the\n"
            "        frames there) and missing; {\"file\": NAME} for a single file\n"
            "The exit status is 1 when a FOLDER cannot be read or a PATTERN has no frames.\n");
}

}  // namespace

// Returns 2 for an unknown option before listing anything, 1 when at least one place failed, and 0
// otherwise.
int main(int argc, char **argv) {
    bool json = false;
    std::vector<std::string> places;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        } else if (arg == "--version") {
            printf("fbls %s\n", FB_VERSION);
            return 0;
        } else if (arg == "--json") {
            json = true;
        } else if (arg == "--") {
            // Whatever follows "--" is a place, even when its name starts with a dash.
            places.insert(places.end(), argv + i + 1, argv + argc);
            break;
        } else if (arg.size() > 1 && arg[0] == '-') {
            fprintf(stderr, "fbls: unknown option %s\nTry 'fbls --help' for more.\n",
                    fbconv::shownText(arg).c_str());
            return 2;
        } else {
            places.push_back(arg);
        }
    }
    // Done after parsing, so options without a place, as in "fbls --json", still list the current
    // folder.
    if (places.empty()) places.push_back(".");
    int status = 0;
    for (const auto &where : places) {
        std::vector<fbconv::Sequence> found;
        std::string error;
        if (!fbconv::listSequences(where, found, error)) {
            // Standard output may be buffered while standard error is not; flushing first keeps
            // the message after the lines of earlier places when both go to one terminal or log.
            fflush(stdout);
            fprintf(stderr, "fbls: %s: %s\n", fbconv::shownText(where).c_str(), error.c_str());
            // The remaining places are still listed, and a later success does not reset the
            // status.
            status = 1;
            continue;
        }
        // The text goes through "%s", never as the format itself, since a name or pattern may
        // contain a percent sign. Only the plain line passes through shownText; the JSON is
        // printed as sequenceJson returns it.
        for (const auto &s : found)
            printf("%s\n", json ? fbconv::sequenceJson(s).c_str() : fbconv::shownText(fbconv::sequenceLine(s)).c_str());
    }
    return status;
}
