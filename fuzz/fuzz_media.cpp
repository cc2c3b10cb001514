// The media and subtitle URL grammar with the resolution behind it, through
// the offline entry point over the shared tree: any text resolves to a file
// of the tree or to "" with 404, and only a target of the form "/m/", "/s/"
// or "/a/" (an item's embedded picture, in the item's own file) with
// sixteen lower-case hex digits resolves at all.
//
// Input: the URL path up to the first NUL.
#include "fuzz_tree.h"
#include "fuzz_util.h"
#include "ormex_internal.h"

namespace {

bool hex16(const char *p) {
    for (int i = 0; i < 16; i++) {
        bool ok = (p[i] >= '0' && p[i] <= '9') || (p[i] >= 'a' && p[i] <= 'f');
        if (!ok) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    init_once();
    fuzz_tree_make();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t n) {
    size_t used = 0;
    char *url = fuzz_take(data, n, 0, &used);
    const char *file = ormex_resolve_url(url);
    int code = ormex_last_code();
    FUZZ_CHECK(file != nullptr);
    if (file[0] == 0) {
        FUZZ_CHECK(code == 404);
    } else {
        FUZZ_CHECK(code == 0);
        FUZZ_CHECK(strncmp(file, FUZZ_TREE "/", sizeof FUZZ_TREE) == 0);
        FUZZ_CHECK(strncmp(url, "/m/", 3) == 0 || strncmp(url, "/s/", 3) == 0 ||
                   strncmp(url, "/a/", 3) == 0);
        FUZZ_CHECK(strlen(url) >= 19 && hex16(url + 3));
        struct stat st;
        FUZZ_CHECK(stat(file, &st) == 0 && S_ISREG(st.st_mode));
        const mime_ent *m = mime_lookup(file);
        FUZZ_CHECK(m != nullptr);
        FUZZ_CHECK((url[1] == 's') == (m->mclass == MC_SUB));
    }
    free(url);
    return 0;
}
