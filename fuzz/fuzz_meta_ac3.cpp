// Metadata reader for AC-3 and E-AC-3 with their end tags: every read inside the file and the budget, every
// text valid UTF-8 within its field, every recorded range inside the file.
#include "fuzz_meta.h"

namespace {
int reader(msrc *s, meta_info *mi) { return meta_ac3(s, mi, 0); }
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t n) {
    return fuzz_meta_run(data, n, reader);
}
