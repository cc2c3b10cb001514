// The offline entry to the SOAP control dispatcher: the host runs a request
// through it without any socket and gets the answer in s_soap.
#include <string.h>

#include "ormex_internal.h"

// The service name picks the index the HTTP server derives from the control
// path: "cds" is ContentDirectory (0), "cms" ConnectionManager (1).
ORMEX_EXPORT const char *ormex_soap_invoke(const char *service, const char *soapaction,
                                           const char *body) {
    init_once();
    sb_reset(&s_soap);
    int idx = -1;
    if (service != NULL && strcmp(service, "cds") == 0) {
        idx = 0;
    } else if (service != NULL && strcmp(service, "cms") == 0) {
        idx = 1;
    }
    if (idx < 0) {
        t_code = -1;
        set_err("service must be cds or cms");
        return "";
    }
    if (body == NULL) {
        body = "";
    }
    int code = 0;
    int st = soap_dispatch(idx, soapaction, body, strlen(body), &s_soap, &code);
    t_code = st == 200 ? 0 : code;
    return sb_str(&s_soap);
}
