// Natural order and the media-type lookup on arbitrary file names. natcmp
// must be a total order (antisymmetric, reflexive, transitive, zero only for
// equal texts) or sorted listings and their paging break; mime_lookup must
// return a row of MIMES whose extension is the name's last-dot suffix.
//
// Input: up to three names separated by NUL bytes.
#include "fuzz_util.h"
#include "ormex_internal.h"

namespace {


void check_mime(const char *name) {
    const mime_ent *m = mime_lookup(name);
    if (m == nullptr) {
        return;
    }
    const char *dot = strrchr(name, '.');
    FUZZ_CHECK(dot != nullptr);
    FUZZ_CHECK(str_ieq(dot + 1, m->ext));
    FUZZ_CHECK(m->mclass >= MC_VIDEO && m->mclass <= MC_SUB);
    FUZZ_CHECK(m->mime != nullptr && m->mime[0] != 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t n) {
    char *s[3];
    for (int i = 0; i < 3; i++) {
        size_t used = 0;
        s[i] = fuzz_take(data, n, 0, &used);
        data += used;
        n -= used;
    }
    for (int i = 0; i < 3; i++) {
        FUZZ_CHECK(natcmp(s[i], s[i]) == 0);
        check_mime(s[i]);
        for (int j = 0; j < 3; j++) {
            int c = natcmp(s[i], s[j]);
            FUZZ_CHECK(c >= -1 && c <= 1);
            FUZZ_CHECK(c == -natcmp(s[j], s[i]));
            FUZZ_CHECK((c == 0) == (strcmp(s[i], s[j]) == 0));
        }
    }
    for (int i = 0; i < 3; i++) {
        for (int j = 0; j < 3; j++) {
            for (int k = 0; k < 3; k++) {
                if (natcmp(s[i], s[j]) < 0 && natcmp(s[j], s[k]) < 0) {
                    FUZZ_CHECK(natcmp(s[i], s[k]) < 0);
                }
            }
        }
    }
    FUZZ_CHECK(natcmp(nullptr, s[0]) == -1 && natcmp(s[0], nullptr) == 1);
    for (int i = 0; i < 3; i++) {
        free(s[i]);
    }
    return 0;
}
