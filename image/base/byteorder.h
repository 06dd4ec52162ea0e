// Big- and little-endian fields, for both libraries.
#ifndef FB_BASE_BYTEORDER_H
#define FB_BASE_BYTEORDER_H

#include <cstdint>

// Code that loads whole words picks its masks by byte order.
constexpr bool fbLittleEndian = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;

// Built from single bytes, so p needs no alignment and the host's order doesn't matter: 12 34
// gives 0x1234.
inline uint16_t fbBe16(const unsigned char *p) { return uint16_t((p[0] << 8) | p[1]); }
inline uint32_t fbBe32(const unsigned char *p) {
    // The casts come before the shifts because a byte promotes to int, where 0x80 << 24 doesn't
    // fit.
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
inline uint16_t fbLe16(const unsigned char *p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t fbLe32(const unsigned char *p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
// v is split by value, not by its layout in memory, so no host test is needed.
inline void fbPutBe16(unsigned char *p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}
inline void fbPutBe32(unsigned char *p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
inline void fbPutLe16(unsigned char *p, uint16_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
// Lowest byte first: 0x01020304 is stored as 04 03 02 01.
inline void fbPutLe32(unsigned char *p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

#endif  // FB_BASE_BYTEORDER_H
