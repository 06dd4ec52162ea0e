// Pixel shuffles between RGBA pixels and byte planes.
#ifndef FB_PIXELS_H
#define FB_PIXELS_H

#include <cstddef>
#include <cstdint>

// RGBA pixels from four byte planes, or from three with alpha 255 when a is null.
void fbInterleave(unsigned char *out, const uint8_t *r, const uint8_t *g, const uint8_t *b,
                  const uint8_t *a, size_t n);
// The four byte planes of n RGBA pixels (a 4 x 4 byte transpose per 16
// pixels), and the smallest and largest byte of each.
void fbDeinterleave(uint8_t *const out[4], const unsigned char *px, size_t n, unsigned lo[4],
                    unsigned hi[4]);
// The same without the vector steps, for comparing the two.
void fbInterleavePortable(unsigned char *out, const uint8_t *r, const uint8_t *g, const uint8_t *b,
                          const uint8_t *a, size_t n);
void fbDeinterleavePortable(uint8_t *const out[4], const unsigned char *px, size_t n,
                            unsigned lo[4], unsigned hi[4]);

#endif  // FB_PIXELS_H
