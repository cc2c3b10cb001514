// Metadata reader for MPEG-1 and MPEG-2 program streams with
// DVD private streams: every read inside the file and the budget,
// every text valid UTF-8 within its field, every recorded range inside
// the file, and any profile chosen a named one.
#include "fuzz_meta.h"

namespace {
const char *const MIMES[] = {"video/mpeg"};

int reader(msrc *s, meta_info *mi) {
    int rc = meta_ps(s, mi);
    fuzz_meta_profiles(mi, MIMES);
    return rc;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t n) {
    return fuzz_meta_run(data, n, reader);
}
