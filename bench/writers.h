// The library's writers as the benchmarks run them, from the library's own
// format table: a new writer is benchmarked without an edit here.
#ifndef FB_BENCH_WRITERS_H
#define FB_BENCH_WRITERS_H

#include <vector>

#include "formats.h"

namespace fbbench {

struct Format {
    const char *name;
    int type;
    const char *ext;
    int channels;      // 3 for the writers without alpha, and for 16-bit TIFF
    int cells;         // 4-byte cells a pixel in a writer's buffer
    bool bottomFirst;  // per-scanline writing starts at the bottom row
};

inline const std::vector<Format> &writerFormats() {
    static const std::vector<Format> table = [] {
        std::vector<Format> t;
        for (const FBformat *f : fbWriteOrder())
            for (const FBwriter &w : f->writers) {
                const bool twoCells = (w.flags & FB_WRITER_TWO_CELLS) != 0;
                const bool opaque = (w.flags & FB_WRITER_OPAQUE) != 0;
                t.push_back({w.name, w.type, f->extension, opaque || twoCells ? 3 : 4,
                             twoCells ? 2 : 1, (w.flags & FB_WRITER_BOTTOM_FIRST) != 0});
            }
        return t;
    }();
    return table;
}

}  // namespace fbbench

#endif
