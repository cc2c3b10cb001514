// Exported configuration and lifecycle: ormex_config, ormex_start and
// ormex_stop over the server module, and the three running-state queries.
#include "frame.h"
#include "../server/config.h"
#include "../server/gena.h"
#include "../server/runtime.h"
#include "../util/events.h"

ORMEX_EXPORT int ormex_config(const char *key, const char *value) {
    api_enter();
    char err[ERR_MAX];
    int rc = config_set(key, value, err, sizeof err);
    // A negative rc is the only case in which err is read. It goes through "%s" so that a percent
    // sign in the message is not taken as a conversion. The failure code travels in the return
    // value alone: t_code keeps the 0 that api_enter stored.
    return rc < 0 ? ret_err(rc, "%s", err) : rc;
}

ORMEX_EXPORT int ormex_start(const char *bind_ip, int http_port, const char *friendly_name,
                             const char *const *roots, int nroots) {
    api_enter();
    if (ev_in_handler()) {
        return ret_err(ORMEX_ERR_STATE, "ormex_start: not allowed from the event handler");
    }
    char err[ERR_MAX];
    int rc = server_start(bind_ip, http_port, friendly_name, roots, nroots, err, sizeof err);
    return rc < 0 ? ret_err(rc, "%s", err) : rc;
}

// The handler runs between the host's own calls: a stop from inside it
// would end the server under the host's feet, so it is refused in words.
ORMEX_EXPORT void ormex_stop(void) {
    api_enter();
    if (ev_in_handler()) {
        set_err("ormex_stop: not allowed from the event handler");
        return;
    }
    server_stop();
}

// Skips the initialisation and leaves the calling thread's code and message as they were.
ORMEX_EXPORT int ormex_is_running(void) {
    return g_running.load();
}

// The calling thread's own copy: ormex_set_address on another thread may
// rewrite the URL while this thread still reads what it was given.
ORMEX_EXPORT const char *ormex_description_url(void) {
    static __thread char t_url[sizeof g_desc_url];
    init_once();
    server_desc_url_copy(t_url, sizeof t_url);
    return t_url;
}

ORMEX_EXPORT int ormex_http_port(void) {
    return server_port();
}

ORMEX_EXPORT int ormex_subscriber_count(void) {
    // The content lock, which also guards the event subscriptions, is created by this
    // initialisation. Unlike api_enter, init_once does not reset the thread's last code.
    init_once();
    return evsub_count();
}
