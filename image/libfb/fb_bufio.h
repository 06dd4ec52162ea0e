// Buffered byte I/O over the per-open state's buffer.
#ifndef FB_BUFIO_H
#define FB_BUFIO_H

#include "fb_state.h"

int FBputBytes(FBstate *st, const unsigned char *bytes, int count);
int FBflush(FBstate *st);
int FBgetBytes(FBstate *st, unsigned char *dest, int count);
int FBungetBytes(FBstate *st, const unsigned char *bytes, int count);
void FBreverse4(void *word);
// Allocates st->buffer and sets it up for reading (false) or writing (true).
void FBinitBuffer(FBstate *st, bool writing);

#endif  // FB_BUFIO_H
