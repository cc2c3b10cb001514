// Metadata reader for FLV with AMF0 script data: every read inside the file and the budget,
// every text valid UTF-8 within its field, every recorded range inside
// the file, and any profile chosen a named one.
#include "fuzz_meta.h"

namespace {
const char *const MIMES[] = {"video/x-flv"};

int reader(msrc *s, meta_info *mi) {
    int rc = meta_flv(s, mi);
    fuzz_meta_profiles(mi, MIMES);
    return rc;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t n) {
    return fuzz_meta_run(data, n, reader);
}
