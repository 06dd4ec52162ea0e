// Floating-point samples as the readers deliver them (TIFF and RLA alike):
// 0 to 1 becomes 0 to 65535, beyond is clamped, NaN is 0.
#ifndef FB_FLOAT_SAMPLES_H
#define FB_FLOAT_SAMPLES_H

#include <cmath>
#include <cstdint>

inline uint16_t fbFloatSample(double f) {
    if (!(f > 0)) return 0;
    if (f >= 1) return 65535;
    return uint16_t(std::lround(f * 65535.0));
}

// An IEEE half (1 sign, 5 exponent, 10 mantissa bits) as a float.
inline float fbHalfToFloat(uint16_t h) {
    const int exponent = (h >> 10) & 0x1F, mantissa = h & 0x3FF;
    float v = exponent == 0    ? std::ldexp(float(mantissa), -24)
              : exponent == 31 ? (mantissa ? NAN : INFINITY)
                               : std::ldexp(float(mantissa | 0x400), exponent - 25);
    return (h & 0x8000) ? -v : v;
}

#endif  // FB_FLOAT_SAMPLES_H
