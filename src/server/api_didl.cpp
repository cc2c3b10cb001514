// Exported offline views of the content directory: the DIDL-Lite of an
// object's children or of the object itself, and the JSON summary of a
// shared root. Each renders under g_lock into its static result buffer and
// never hands out a document that was cut short by a failed allocation.
#include "../content/itemmeta.h"
#include "ormex_internal.h"

namespace {

// Turns a rendering result in s_didl into the exported text and status.
const char *didl_result(int code, const char *what, const char *object_id) {
    if (code != 0) {
        t_code = code;
        set_err("%s %s: UPnP error %d", what, object_id, code);
        sb_reset(&s_didl);
        return "";
    }
    if (s_didl.oom) {
        t_code = -1;
        set_err("out of memory");
        sb_reset(&s_didl);
        return "";
    }
    t_code = 0;
    return sb_str(&s_didl);
}

}  // namespace

ORMEX_EXPORT const char *ormex_didl_for(const char *object_id, int start, int count) {
    init_once();
    sb_reset(&s_didl);
    if (object_id == nullptr) {
        t_code = 402;
        set_err("object_id is NULL");
        return "";
    }
    meta_read_page(object_id, start, count);
    int code = 0;
    {
        plat_guard g(&g_lock);
        int returned = 0;
        int total = 0;
        unsigned update_id = 0;
        code = didl_children(&s_didl, object_id, start, count, FF_ALL, &returned, &total,
                             &update_id);
    }
    return didl_result(code, "Browse", object_id);
}

ORMEX_EXPORT const char *ormex_didl_metadata(const char *object_id) {
    init_once();
    sb_reset(&s_didl);
    if (object_id == nullptr) {
        t_code = 402;
        set_err("object_id is NULL");
        return "";
    }
    meta_read_page(object_id, 0, -1);
    int code = 0;
    {
        plat_guard g(&g_lock);
        unsigned update_id = 0;
        code = didl_metadata(&s_didl, object_id, FF_ALL, &update_id);
    }
    return didl_result(code, "BrowseMetadata", object_id);
}

// A root whose text cannot be written (out of memory, or a path or title
// that is not valid UTF-8) is a failure of its own, not an empty success.
ORMEX_EXPORT const char *ormex_root_json(int i) {
    init_once();
    sb_reset(&s_json);
    plat_guard g(&g_lock);
    if (i < 0 || i >= g_content.nroots) {
        t_code = -1;
        set_err("root index %d out of range", i);
        return "";
    }
    if (content_root_json(&s_json, i) != 0) {
        t_code = -1;
        set_err("root %d (%s): cannot write its JSON text (out of memory or a name that is "
                "not valid UTF-8)",
                i, g_content.roots[i]->path);
        sb_reset(&s_json);
        return "";
    }
    t_code = 0;
    return sb_str(&s_json);
}
