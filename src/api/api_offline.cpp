// Exported offline protocol layers: one layer run on an input the caller
// supplies, with no socket involved — Range, natural order, the SOAP
// dispatcher, media URL resolution and the SSDP replies to an M-SEARCH.
#include <string.h>

#include "frame.h"
#include "../control/dispatch.h"
#include "../server/media.h"
#include "../server/ssdp.h"
#include "../util/text.h"

ORMEX_EXPORT int ormex_parse_range(const char *hdr, long long size, long long *a, long long *b) {
    long long first = 0;
    long long last = 0;
    int rc = range_parse(hdr, size, &first, &last);
    if (rc == 0) {
        if (a != nullptr) {
            *a = first;
        }
        if (b != nullptr) {
            *b = last;
        }
    }
    return rc;
}

ORMEX_EXPORT int ormex_natural_compare(const char *a, const char *b) {
    return natcmp(a, b);
}

// The service name picks the index the HTTP server derives from the control
// path: "cds" is ContentDirectory (0), "cms" ConnectionManager (1).
ORMEX_EXPORT const char *ormex_soap_invoke(const char *service, const char *soapaction,
                                           const char *body) {
    init_once();
    sbuf *o = &api_results_get()->soap;
    sb_reset(o);
    int idx = -1;
    if (service != NULL && strcmp(service, "cds") == 0) {
        idx = 0;
    } else if (service != NULL && strcmp(service, "cms") == 0) {
        idx = 1;
    }
    if (idx < 0) {
        return api_text_fail(ORMEX_ERR_ARG, "service must be cds or cms");
    }
    if (body == NULL) {
        body = "";
    }
    int code = 0;
    char err[ERR_MAX];
    err[0] = 0;
    int st = soap_dispatch(idx, soapaction, body, strlen(body), o, &code, err, sizeof err);
    if (err[0] != 0) {
        set_err("%s", err);
    }
    t_code = st == 200 ? 0 : code;
    return sb_str(o);
}

ORMEX_EXPORT const char *ormex_resolve_url(const char *url_path) {
    init_once();
    sbuf *b = &api_results_get()->str;
    sb_reset(b);
    if (url_path == nullptr || media_resolve(url_path, b) != 0) {
        sb_reset(b);
        return api_text_fail(404, nullptr);
    }
    t_code = 0;
    return sb_str(b);
}

// Their count is the code; an invalid M-SEARCH gives "" with code 0.
ORMEX_EXPORT const char *ormex_ssdp_responses(const char *msearch) {
    init_once();
    sbuf *b = &api_results_get()->ssdp;
    sb_reset(b);
    char err[ERR_MAX];
    int k = ssdp_offline_replies(msearch, b, err, sizeof err);
    if (k < 0) {
        sb_reset(b);
        return api_text_fail(0, err);
    }
    t_code = k;
    return sb_str(b);
}
