// LZW for one TIFF strip, coded the way libtiff's own codec codes it (no
// predictor), so that a strip written raw makes the same file as one
// written through libtiff: CLEAR first, greedy longest match, codes 9 to 12
// bits wide growing one code early, the table reset when full and when the
// compression ratio slips at a checkpoint, EOI, MSB-first bits.
#ifndef FB_TIFF_LZW_H
#define FB_TIFF_LZW_H

#include <cstddef>
#include <cstdint>

class TiffLzw {
public:
    TiffLzw();
    ~TiffLzw();
    TiffLzw(const TiffLzw &) = delete;
    TiffLzw &operator=(const TiffLzw &) = delete;

    // What the tables take.
    static size_t tableBytes();

    // False when the table could not be allocated.
    bool ready() const { return t_ != nullptr; }

    // The most bytes n input bytes can code to; SIZE_MAX when that does not
    // fit in size_t.
    static size_t maxBytes(size_t n);

    // Codes in[0, n) as one strip into out, which has room for maxBytes(n);
    // answers the bytes written.  Allocates nothing.
    size_t code(const unsigned char *in, size_t n, unsigned char *out);

private:
    void clearTable(unsigned freeEnt);

    struct Tables;
    Tables *t_;
};

#endif  // FB_TIFF_LZW_H
