// Everything the core and the format modules share: the base layer (byte
// order, short copies, descriptor I/O, processor features) and libfb's own
// pieces (the per-open record, buffered byte I/O, pixel shuffles).
#ifndef FB_INTERNAL_H
#define FB_INTERNAL_H

#include "byteorder.h"
#include "fdio.h"
#include "shortcopy.h"
#include "simd.h"

#include "fb_bufio.h"
#include "fb_pixels.h"
#include "fb_state.h"

#endif  // FB_INTERNAL_H
