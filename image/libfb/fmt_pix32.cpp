// Compressed 32-bit pix: not built yet.
#include "formats.h"

int pix32OpenRead(FBstate *st, const FBheaderWords &) {
    FBerrorf("FBopen: \"%s\": compressed 32-bit pix is not supported yet.", st->fb->name);
    return 0;
}
