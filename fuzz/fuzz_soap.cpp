// SOAP envelope parser on arbitrary bytes: it must never read past the
// given length, and what it reports must hold its documented shape (a
// message after a failure; names, namespace and values that fit their
// limits after a success), the same on a second parse of the same bytes.
#include "fuzz_util.h"
#include "ormex_internal.h"

namespace {

// A qualified name such as "u:" has an empty local part, so the action and
// argument names may be empty; they always fit their fields.
void check_ok(const soap_req *r) {
    size_t al = strnlen(r->action, sizeof r->action);
    FUZZ_CHECK(al < sizeof r->action);
    FUZZ_CHECK(strnlen(r->ns, sizeof r->ns) < sizeof r->ns);
    FUZZ_CHECK(r->err[0] == 0);
    FUZZ_CHECK(r->nargs >= 0 && r->nargs <= MAX_SOAP_ARGS);
    for (int i = 0; i < r->nargs; i++) {
        const soap_arg *a = &r->args[i];
        size_t nl = strnlen(a->name, sizeof a->name);
        FUZZ_CHECK(nl < sizeof a->name);
        FUZZ_CHECK(a->val != nullptr);
        FUZZ_CHECK(strlen(a->val) <= MAX_SOAP_ARG_TEXT);
    }
    if (r->nargs > 0) {
        FUZZ_CHECK(soap_arg_get(r, r->args[0].name) == r->args[0].val);
    }
}

bool same(const soap_req *a, const soap_req *b) {
    if (strcmp(a->action, b->action) != 0 || strcmp(a->ns, b->ns) != 0 || a->nargs != b->nargs) {
        return false;
    }
    for (int i = 0; i < a->nargs; i++) {
        if (strcmp(a->args[i].name, b->args[i].name) != 0 ||
            strcmp(a->args[i].val, b->args[i].val) != 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t n) {
    char *body = fuzz_exact(data, n);
    soap_req r;
    int rc = soap_parse(body, n, &r);
    if (rc != 0) {
        FUZZ_CHECK(rc == -1);
        FUZZ_CHECK(r.err[0] != 0);
        soap_free(&r);
        free(body);
        return 0;
    }
    check_ok(&r);
    soap_req again;
    FUZZ_CHECK(soap_parse(body, n, &again) == 0);
    FUZZ_CHECK(same(&r, &again));
    soap_free(&again);
    soap_free(&r);
    soap_free(&r);
    free(body);
    return 0;
}
