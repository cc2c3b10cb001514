// Browse Filter parser: any text yields flags within FF_ALL; a "*" anywhere
// selects everything; the flags of a list are the union of its pieces.
//
// Input: the Filter text up to the first NUL.
#include "fuzz_util.h"
#include "ormex_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t n) {
    size_t used = 0;
    char *f = fuzz_take(data, n, 0, &used);
    int flags = filter_flags(f);
    FUZZ_CHECK(flags >= 0 && flags <= FF_ALL);
    if (strchr(f, '*') != nullptr) {
        FUZZ_CHECK(flags == FF_ALL);
    } else {
        int uni = 0;
        char *s = f;
        for (;;) {
            char *comma = strchr(s, ',');
            if (comma != nullptr) {
                *comma = 0;
            }
            uni |= filter_flags(s);
            if (comma == nullptr) {
                break;
            }
            s = comma + 1;
        }
        FUZZ_CHECK(uni == flags);
    }
    FUZZ_CHECK(filter_flags(nullptr) == FF_ALL);
    free(f);
    return 0;
}
