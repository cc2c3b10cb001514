// SearchCriteria parser: any bytes give 0 or 708, never a read past the
// input (it is parsed from a block of exactly its size); an accepted text
// gives a record within its bounds whose postfix program leaves exactly one
// truth on the stack, and parsing it again gives the same record.
//
// Input: the criteria, all bytes.
#include <string.h>

#include "ormex_internal.h"
#include "fuzz_util.h"

namespace {

// The program combines only what it pushed and ends with one value.
bool program_ok(const srch_expr &e) {
    int depth = 0;
    for (int i = 0; i < e.nprog; i++) {
        unsigned char step = e.prog[i];
        if (step == SX_AND || step == SX_OR) {
            if (depth < 2) {
                return false;
            }
            depth--;
        } else {
            if (step >= e.nterms) {
                return false;
            }
            depth++;
        }
    }
    return depth == 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t n) {
    char *s = fuzz_exact(data, n);
    static srch_expr e;
    static srch_expr again;
    int rc = search_parse(s, n, &e);
    FUZZ_CHECK(rc == 0 || rc == UPNP_BAD_SEARCH);
    if (rc == 0 && !e.all) {
        FUZZ_CHECK(n <= MAX_SEARCH_TEXT);
        FUZZ_CHECK(e.nterms >= 1 && e.nterms <= MAX_SEARCH_TERMS);
        FUZZ_CHECK(e.ntext <= n);
        FUZZ_CHECK(program_ok(e));
        for (int i = 0; i < e.nterms; i++) {
            const srch_term &t = e.terms[i];
            FUZZ_CHECK(t.prop >= SP_UNKNOWN && t.prop < SP_COUNT);
            FUZZ_CHECK(t.op <= SO_EXISTS);
            FUZZ_CHECK((size_t)t.val + t.val_n < e.ntext || t.op == SO_EXISTS);
        }
        FUZZ_CHECK(search_parse(s, n, &again) == 0);
        FUZZ_CHECK(again.nprog == e.nprog && memcmp(again.prog, e.prog, e.nprog) == 0);
        FUZZ_CHECK(again.ntext == e.ntext && memcmp(again.text, e.text, e.ntext) == 0);
    }
    free(s);
    return 0;
}
