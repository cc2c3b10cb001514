// Metadata reader for DSF and DSDIFF: every read inside the file and the budget, every
// text valid UTF-8 within its field, every recorded range inside the file.
#include "fuzz_meta.h"

namespace {
// Both DSD layouts: the first bytes choose, as detection does.
int reader(msrc *s, meta_info *mi) {
    unsigned char h[4];
    if (msrc_read(s, 0, h, 4) == 0 && h[0] == 'F') {
        return meta_dff(s, mi);
    }
    return meta_dsf(s, mi);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t n) {
    return fuzz_meta_run(data, n, reader);
}
