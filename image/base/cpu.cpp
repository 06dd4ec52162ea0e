// The processor's features, asked once.
#include "simd.h"

#ifdef FB_HAVE_SSSE3_PATHS
namespace {
// Set on first use, so a caller running during static initialisation still gets the processor's
// real answer.
bool &ssse3Wanted() {
    static bool on = __builtin_cpu_supports("ssse3");
    return on;
}
}  // namespace

bool fbHaveSsse3() { return ssse3Wanted(); }

void fbUseSsse3(bool on) { ssse3Wanted() = on && __builtin_cpu_supports("ssse3"); }
#endif
