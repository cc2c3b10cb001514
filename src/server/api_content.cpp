// Exported control of the shared roots: add, remove, count, rescan and the
// SystemUpdateID. Thin shims over the registry with the API frame.
#include "ormex_internal.h"

namespace {

constexpr size_t MSG_LEN = 512;

// Lets the event thread look at the counters now rather than at its next
// time-out; reaches nobody while the server is stopped.
void wake_events(void) {
    server_signal_event();
}

}  // namespace

ORMEX_EXPORT int ormex_add_path(const char *path) {
    init_once();
    t_code = 0;
    char err[MSG_LEN];
    int rc = content_add(path, err, sizeof err);
    if (rc < 0) {
        return ret_err(rc, "%s", err);
    }
    set_err("%s", err);  // the scan's warning, or "": never an older message
    wake_events();
    return rc;
}

ORMEX_EXPORT int ormex_remove_path(const char *path) {
    init_once();
    t_code = 0;
    char err[MSG_LEN];
    int rc = content_remove(path, err, sizeof err);
    if (rc < 0) {
        return ret_err(rc, "%s", err);
    }
    wake_events();
    return 0;
}

ORMEX_EXPORT int ormex_root_count(void) {
    init_once();
    plat_guard g(&g_lock);
    return g_content.nroots;
}

ORMEX_EXPORT int ormex_rescan(void) {
    init_once();
    t_code = 0;
    int n = content_rescan();
    wake_events();
    return n;
}

ORMEX_EXPORT int ormex_system_update_id(void) {
    init_once();
    plat_guard g(&g_lock);
    return (int)g_content.system_update_id;
}
