// What loading, saving and publishing share inside the tools: the library's
// last error, temporary directories and an owning handle.  Not for the tools'
// own programs; they see fbformats.h.
#ifndef FB_TOOLS_COMMON_H
#define FB_TOOLS_COMMON_H

#include <memory>
#include <string>

#include "fb.h"

namespace fbconv {

// The length of the well-formed UTF-8 sequence at `p` (before `end`); 0 for
// a byte that begins none.
size_t utf8Length(const unsigned char *p, const unsigned char *end);
// A private directory in TMPDIR; empty on failure, with the reason in `error`.
// A signal that ends the tools removes it (removeOnSignal), until
// removeTempDir removes it first.
std::string makeTempDir(std::string &error);
void removeTempDir(const std::string &dir);
// Whether a picture of width x height may be held whole (kMaxPixels);
// false with the message that says it is not (load.cpp).
bool fitsInMemory(int width, int height, std::string &error);

// Writes `name` into the name field of the RLA file `file` (save.cpp).
bool recordName(const std::string &file, off_t at, const std::string &name, std::string &error);


struct FbCloser {
    void operator()(FB *fb) const { FBclose(fb); }
};
using FbPtr = std::unique_ptr<FB, FbCloser>;

}  // namespace fbconv

#endif
