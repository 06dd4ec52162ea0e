// What the core's detection and type dispatch call in each format module.
//
// A read-open gets the state with fd open just after the ten header bytes
// (BMP: fd is -1 and the module opens `name` itself).  It sets width,
// height, channels, row and type, fills readScanline, bitsPerChannel and
// closeImage, and answers nonzero; on failure it releases what it took,
// sets the error text and answers 0 (closeImage is not called then).
//
// A write-open gets fd -1 (create the file named by fb->name) or the
// caller's descriptor from FBopenfd.  It sets type, bitsPerChannel,
// writeHeader and closeImage (writeScanline here or in writeHeader) and
// answers nonzero, or 0 with the error text set.
#ifndef FB_FORMATS_H
#define FB_FORMATS_H

#include "fb_internal.h"

// The five big-endian words of the detection header.
struct FBheaderWords {
    int16_t w[5];
};

int pixOpenRead(FBstate *st, const FBheaderWords &h);
int pixOpenWrite(FBstate *st);
// Flushes, closes an owned descriptor; also the compressed 32-bit reader's close.
int pixClose(FBstate *st);

int pix32OpenRead(FBstate *st, const FBheaderWords &h);

// Also the RLA probe: answers a negative value, quietly, when not RLA.
int rlaOpenRead(FBstate *st);
int rlaOpenWrite(FBstate *st);

int sgiOpenRead(FBstate *st);
int sgiOpenWrite(FBstate *st);

int tiffOpenRead(FBstate *st);
int tiffOpenWrite(FBstate *st, int bits);

int bmpOpenRead(FBstate *st);
// withAlpha: 1 writes 32 bits per pixel, 0 writes 24; the row block is sized for width.
int bmpOpenWrite(FBstate *st, int withAlpha, int width, int height);

#endif  // FB_FORMATS_H
