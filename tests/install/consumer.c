/* A plain C host: writes a picture, reads it back, checks one pixel. */
#include <fb.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char **argv) {
    if (argc != 2) return 2;
    unsigned char pic[2 * 2 * 4];
    memset(pic, 0, sizeof pic);
    /* Alpha stays 0 from the memset, so the 255 expected back is not a copy of what was written. */
    pic[0] = 200;
    FB *out = FBopen(argv[1], FB_WRITE_IMAGE, FB_TYPE_PIX, 2, 2, 3);
    /* A whole-picture write counts pixels, not bytes: 2 x 2 answers 4 for the 16-byte buffer. */
    if (!out || FBwrite(out, pic) != 4 || !FBclose(out)) {
        fprintf(stderr, "write: %s\n", FBgetError());
        return 1;
    }
    unsigned char back[sizeof pic];
    FB *in = FBopen(argv[1], FB_READ_IMAGE);
    if (!in || FBread(in, back) != 4) {
        fprintf(stderr, "read: %s\n", FBgetError());
        return 1;
    }
    FBimageInfo info;
    memset(&info, 0, sizeof info);
    info.size = sizeof info;
    /* Three 8-bit channels make the 24 bits, so asking for 16-bit reading must answer 0. */
    if (!FBgetImageInfo(in, &info) || info.cells != FB_CELLS_RGB || info.pixelBits != 24 ||
        FBread16_set(in, 1) != 0) {
        fprintf(stderr, "info: %s\n", FBgetError());
        return 1;
    }
    FBclose(in);
    return back[0] == 200 && back[3] == 255 ? 0 : 1;
}
