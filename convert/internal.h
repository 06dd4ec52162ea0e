// What loading, saving and publishing share inside the tools: the library's
// last error, temporary directories and an owning handle.  Not for the tools'
// own programs; they see fbformats.h.
#ifndef FB_TOOLS_COMMON_H
#define FB_TOOLS_COMMON_H

#include <memory>
#include <string>

#include "fb.h"

namespace fbconv {

// The library's last error, or else the host's last report.
std::string lastError();
void replaceAll(std::string &text, const std::string &from, const std::string &to);
// A private directory in TMPDIR; empty on failure, with the reason in `error`.
std::string makeTempDir(std::string &error);
// Writes `name` into the name field of the RLA file `file` (save.cpp).
bool recordRlaName(const std::string &file, const std::string &name, std::string &error);

struct FbCloser {
    void operator()(FB *fb) const { FBclose(fb); }
};
using FbPtr = std::unique_ptr<FB, FbCloser>;

}  // namespace fbconv

#endif
