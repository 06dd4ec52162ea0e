// BMP: not built yet.
#include "formats.h"

int bmpOpenRead(FBstate *st) {
    FBerrorf("FBopen: \"%s\": BMP images are not supported yet.", st->fb->name);
    return 0;
}

int bmpOpenWrite(FBstate *st, int, int, int) {
    FBerrorf("FBopen: \"%s\": writing BMP is not supported yet.", st->fb->name);
    return 0;
}
