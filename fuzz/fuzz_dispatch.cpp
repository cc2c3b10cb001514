// SOAP control dispatcher over a small shared tree: whatever the request,
// the answer is a 200 response envelope that parses back with the action's
// response element in the service's namespace, a fault envelope carrying a
// known UPnP code, or the bare 400 for a body without markup; and every
// failure leaves its message.
//
// Input: one mode byte (bit 0: ConnectionManager instead of ContentDirectory;
// bit 1: a SOAPACTION header follows, up to the first line feed), then the
// body.
#include "fuzz_tree.h"
#include "fuzz_util.h"
#include "ormex_internal.h"

namespace {

const char *const TYPES[2] = {
    "urn:schemas-upnp-org:service:ContentDirectory:1",
    "urn:schemas-upnp-org:service:ConnectionManager:1",
};
const int FAULT_CODES[] = {401, 402, 501, 701, 706, 708, 709, 720};

bool known_fault(int code) {
    for (int c : FAULT_CODES) {
        if (c == code) {
            return true;
        }
    }
    return false;
}

// A 200 answer parses as the envelope of "<action>Response".
void check_response(int service, const char *req_action, const sbuf *o) {
    soap_req resp;
    FUZZ_CHECK(soap_parse(o->p, o->n, &resp) == 0);
    char want[80];
    snprintf(want, sizeof want, "%sResponse", req_action);
    FUZZ_CHECK(strcmp(resp.action, want) == 0);
    FUZZ_CHECK(strcmp(resp.ns, TYPES[service]) == 0);
    const char *result = soap_arg_get(&resp, "Result");
    if (strcmp(req_action, "Browse") == 0 || strcmp(req_action, "Search") == 0) {
        FUZZ_CHECK(result != nullptr);
        FUZZ_CHECK(strncmp(result, "<DIDL-Lite", 10) == 0);
        size_t rl = strlen(result);
        FUZZ_CHECK(rl >= 12 && strcmp(result + rl - 12, "</DIDL-Lite>") == 0);
        FUZZ_CHECK(soap_arg_get(&resp, "NumberReturned") != nullptr);
        FUZZ_CHECK(soap_arg_get(&resp, "TotalMatches") != nullptr);
    }
    soap_free(&resp);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    init_once();
    fuzz_tree_make();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const unsigned char *data, size_t n) {
    if (n == 0) {
        return 0;
    }
    int service = data[0] & 1;
    bool with_sa = (data[0] & 2) != 0;
    data++;
    n--;
    char *sa = nullptr;
    if (with_sa) {
        size_t used = 0;
        sa = fuzz_take(data, n, '\n', &used);
        data += used;
        n -= used;
    }
    char *body = fuzz_exact(data, n);
    sbuf o;
    sb_init(&o);
    int code = -1;
    char err[ERR_MAX];
    err[0] = 0;
    int st = soap_dispatch(service, sa, body, n, &o, &code, err, sizeof err);
    FUZZ_CHECK(o.p != nullptr && strlen(o.p) == o.n);
    if (st == 200) {
        FUZZ_CHECK(code == 0);
        soap_req req;
        FUZZ_CHECK(soap_parse(body, n, &req) == 0);
        check_response(service, req.action, &o);
        soap_free(&req);
    } else if (st == 500) {
        FUZZ_CHECK(known_fault(code));
        char tag[48];
        snprintf(tag, sizeof tag, "<errorCode>%d</errorCode>", code);
        FUZZ_CHECK(strstr(o.p, tag) != nullptr);
        FUZZ_CHECK(err[0] != 0);
    } else {
        FUZZ_CHECK(st == 400 && code == 400);
        FUZZ_CHECK(strcmp(o.p, "bad request\n") == 0);
        FUZZ_CHECK(memchr(body, '<', n) == nullptr);
        FUZZ_CHECK(err[0] != 0);
    }
    sb_free(&o);
    free(body);
    free(sa);
    return 0;
}
