// SGI: not built yet.
#include "formats.h"

int sgiOpenRead(FBstate *st) {
    FBerrorf("FBopen: \"%s\": SGI images are not supported yet.", st->fb->name);
    return 0;
}

int sgiOpenWrite(FBstate *st) {
    FBerrorf("FBopen: \"%s\": writing SGI is not supported yet.", st->fb->name);
    return 0;
}
