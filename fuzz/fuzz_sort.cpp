// SortCriteria parser: any bytes give 0 or 709, never a read past the input
// (it is parsed from a block of exactly its size); accepted keys are
// sortable properties within the key limit, and a text that is only white
// space gives none.
//
// Input: the criteria, all bytes.
#include "ormex_internal.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t n) {
    char *s = fuzz_exact(data, n);
    sort_spec k;
    int rc = sort_parse(s, n, &k);
    FUZZ_CHECK(rc == 0 || rc == UPNP_BAD_SORT);
    if (rc == 0) {
        FUZZ_CHECK(n <= MAX_SORT_TEXT);
        FUZZ_CHECK(k.nkeys >= 0 && k.nkeys <= MAX_SORT_KEYS);
        for (int i = 0; i < k.nkeys; i++) {
            FUZZ_CHECK(k.keys[i].prop > SP_UNKNOWN && k.keys[i].prop < SP_COUNT);
            FUZZ_CHECK(k.keys[i].desc == 0 || k.keys[i].desc == 1);
        }
        if (k.nkeys == 0) {
            for (size_t i = 0; i < n; i++) {
                FUZZ_CHECK(strchr(" \t\n\v\f\r", s[i]) != nullptr && s[i] != 0);
            }
        }
    }
    free(s);
    return 0;
}
