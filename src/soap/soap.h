// Strict, bounded, single-pass reader of SOAP request envelopes. It
// extracts the action element, the namespace bound to its prefix and the
// action's arguments; it resolves no other namespace and refuses DTDs.
#ifndef ORMEX_SOAP_H
#define ORMEX_SOAP_H

#include <stddef.h>

#include "../limits.h"

struct soap_arg {
    char name[SOAP_NAME_MAX + 1];  // local name of the argument element, prefix dropped
    char *val;                     // decoded text, heap, owned by the soap_req
};

struct soap_req {
    char action[SOAP_NAME_MAX + 1];  // local name of the action element
    char ns[SOAP_URI_CAP];           // URI bound to the action's prefix; empty when unbound
    soap_arg args[MAX_SOAP_ARGS];    // in document order
    int nargs;
    char err[128];  // the message after a failure; empty after success
};

// Reads exactly n bytes of body (NUL-terminated or not). Zeroes *r first, so
// the values of an earlier parse into r must have been released. 0 on
// success; -1 with the message in r->err and no value left to release.
int soap_parse(const char *body, size_t n, soap_req *r);
// Releases the argument values; harmless twice or after a failed parse.
void soap_free(soap_req *r);
// Value of the first argument named exactly name, or NULL; valid until soap_free.
const char *soap_arg_get(const soap_req *r, const char *name);

#endif  // ORMEX_SOAP_H
