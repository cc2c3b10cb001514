// Metadata readers for PNG, GIF, BMP and WebP, each run on the input: every
// read inside the file and the budget, sizes only from the header.
#include "fuzz_meta.h"

namespace {
int reader(msrc *s, meta_info *mi) {
    int (*const READERS[])(msrc *, meta_info *) = {meta_png, meta_gif, meta_bmp, meta_webp};
    int rc = -1;
    for (auto r : READERS) {
        meta_info one;
        memset(&one, 0, sizeof one);
        if (r(s, &one) == 0) {
            *mi = one;
            rc = 0;
        }
    }
    return rc;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t n) {
    return fuzz_meta_run(data, n, reader);
}
