// Exported shared content: add, remove, count and rescan the roots, the
// SystemUpdateID, the DIDL-Lite and JSON views and object identifiers.
// The content module announces its own changes to the event thread.
#include <string.h>

#include "frame.h"
#include "../content/content.h"
#include "../content/view.h"
#include "../util/ids.h"

namespace {

// Turns a rendering result in b into the exported text and status; a
// document cut short by a failed allocation is never handed out.
const char *didl_result(sbuf *b, int code, const char *what, const char *object_id) {
    if (code != 0) {
        set_err("%s %s: UPnP error %d", what, object_id, code);
        sb_reset(b);
        return api_text_fail(code, nullptr);
    }
    if (b->oom) {
        sb_reset(b);
        return api_text_fail(ORMEX_ERR_NOMEM, "out of memory");
    }
    t_code = 0;
    return sb_str(b);
}

}  // namespace

// A successful add leaves its truncation warning, or "", so the host never
// mistakes an older message for this call's.
ORMEX_EXPORT int ormex_add_path(const char *path) {
    api_enter();
    char err[ERR_MAX];
    int rc = content_add(path, err, sizeof err);
    set_err("%s", err);
    return rc;
}

ORMEX_EXPORT int ormex_remove_path(const char *path) {
    api_enter();
    char err[ERR_MAX];
    int rc = content_remove(path, err, sizeof err);
    if (rc < 0) {
        return ret_err(rc, "%s", err);
    }
    return 0;
}

ORMEX_EXPORT int ormex_root_count(void) {
    init_once();
    content_guard g;
    return content_root_count();
}

// Like ormex_add_path, a rescan leaves its warning, or "".
ORMEX_EXPORT int ormex_rescan(void) {
    api_enter();
    char msg[ERR_MAX];
    int n = content_rescan_msg(msg, sizeof msg);
    set_err("%s", msg);
    return n;
}

ORMEX_EXPORT int ormex_system_update_id(void) {
    init_once();
    content_guard g;
    return (int)content_system_update_id();
}

ORMEX_EXPORT const char *ormex_didl_for(const char *object_id, int start, int count) {
    api_enter();
    sbuf *b = &api_results_get()->didl;
    sb_reset(b);
    if (object_id == nullptr) {
        return api_text_fail(402, "object_id is NULL");
    }
    browse_req q = {object_id, 1, start, count, nullptr, FF_ALL};
    browse_page pg;
    int code = content_browse(b, &q, &pg);
    return didl_result(b, code, "Browse", object_id);
}

ORMEX_EXPORT const char *ormex_didl_metadata(const char *object_id) {
    api_enter();
    sbuf *b = &api_results_get()->didl;
    sb_reset(b);
    if (object_id == nullptr) {
        return api_text_fail(402, "object_id is NULL");
    }
    browse_req q = {object_id, 0, 0, 0, nullptr, FF_ALL};
    browse_page pg;
    int code = content_browse(b, &q, &pg);
    return didl_result(b, code, "BrowseMetadata", object_id);
}

ORMEX_EXPORT const char *ormex_root_json(int i) {
    api_enter();
    sbuf *b = &api_results_get()->json;
    sb_reset(b);
    char err[ERR_MAX];
    int rc = 0;
    {
        content_guard g;
        rc = content_root_json(b, i, err, sizeof err);
    }
    if (rc != 0) {
        sb_reset(b);
        return api_text_fail(ORMEX_ERR_ARG, err);
    }
    return sb_str(b);
}

// The key is hashed whole: marker, root path, "|" and relative path as one
// text give the object's identifier.
ORMEX_EXPORT const char *ormex_object_id_for_path(const char *key) {
    static __thread char t_oid[ID_TEXT];
    if (key == nullptr) {
        t_code = ORMEX_ERR_ARG;
        t_oid[0] = 0;
        return t_oid;
    }
    id_hex(fnv1a64(key, strlen(key), FNV_BASIS), t_oid);
    t_code = 0;
    return t_oid;
}
