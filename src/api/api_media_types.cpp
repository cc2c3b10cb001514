// Exported media types: the MIME type, UPnP class and DLNA protocolInfo of
// a file name. Pure: they run no initialisation.
#include "frame.h"
#include "../util/mime.h"

ORMEX_EXPORT const char *ormex_mime_for(const char *filename) {
    const mime_ent *m = mime_lookup(filename);
    return m != nullptr ? m->mime : "";
}

ORMEX_EXPORT const char *ormex_upnp_class_for(const char *filename) {
    const mime_ent *m = mime_lookup(filename);
    return m != nullptr ? mclass_upnp(m->mclass) : "";
}

// A text that could not be built whole is not handed out.
ORMEX_EXPORT const char *ormex_protocol_info_for(const char *filename) {
    sbuf *b = &api_results_get()->str;
    sb_reset(b);
    const mime_ent *m = mime_lookup(filename);
    if (m == nullptr) {
        return "";
    }
    protocol_info(b, m);
    return b->oom ? "" : sb_str(b);
}
