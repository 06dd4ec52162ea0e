// RLA: not built yet; the probe never matches.
#include "formats.h"

int rlaOpenRead(FBstate *) { return -1; }

int rlaOpenWrite(FBstate *st) {
    FBerrorf("FBopen: \"%s\": writing RLA is not supported yet.", st->fb->name);
    return 0;
}
