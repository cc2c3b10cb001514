// Exported offline entry points of the utility layer: media types, Range,
// natural order and object identifiers. Pure: they run no initialisation.
#include <string.h>

#include "ormex_internal.h"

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
    sb_reset(&s_str);
    const mime_ent *m = mime_lookup(filename);
    if (m == nullptr) {
        return "";
    }
    protocol_info(&s_str, m);
    return s_str.oom ? "" : sb_str(&s_str);
}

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

// The key is hashed whole: marker, root path, "|" and relative path as one
// text give the object's identifier.
ORMEX_EXPORT const char *ormex_object_id_for_path(const char *key) {
    static char out[17];
    if (key == nullptr) {
        t_code = -1;
        out[0] = 0;
        return out;
    }
    id_hex(fnv1a64(key, strlen(key), FNV_BASIS), out);
    t_code = 0;
    return out;
}
