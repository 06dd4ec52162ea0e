// TIFF: not built yet.
#include "formats.h"

int tiffOpenRead(FBstate *st) {
    FBerrorf("FBopen: \"%s\": TIFF images are not supported yet.", st->fb->name);
    return 0;
}

int tiffOpenWrite(FBstate *st, int) {
    FBerrorf("FBopen: \"%s\": writing TIFF is not supported yet.", st->fb->name);
    return 0;
}

extern "C" void FBtiff16_set(FB *, int) {}
