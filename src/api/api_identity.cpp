// Exported device identity and descriptions: the UDN, the device
// description and the two service descriptions.
#include <string.h>

#include "frame.h"
#include "../control/desc.h"
#include "../server/identity.h"

// The answer is the calling thread's own copy: a start on another thread
// may change the UDN while this thread still reads what it was given.
ORMEX_EXPORT const char *ormex_udn(void) {
    static __thread char t_udn[sizeof g_udn];
    init_once();
    identity_udn(t_udn, sizeof t_udn);
    return t_udn;
}

ORMEX_EXPORT const char *ormex_description_xml(void) {
    init_once();
    sbuf *b = &api_results_get()->desc;
    sb_reset(b);
    return identity_description(b);
}

// Constant texts: no initialisation, and no message on failure.
ORMEX_EXPORT const char *ormex_scpd_xml(const char *service) {
    if (service != NULL && strcmp(service, "cds") == 0) {
        t_code = 0;
        return scpd_cds();
    }
    if (service != NULL && strcmp(service, "cms") == 0) {
        t_code = 0;
        return scpd_cms();
    }
    t_code = ORMEX_ERR_ARG;
    return "";
}
