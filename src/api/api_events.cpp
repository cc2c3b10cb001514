// Exported events, error texts and the move to another address: the host's
// event handler, the words for each result code, and ormex_set_address over
// the server module.
#include "frame.h"
#include "../server/runtime.h"
#include "../util/events.h"

namespace {

struct err_text {
    int code;
    const char *text;
};

// ORMEX_ERR_NOMEM shares its value with ORMEX_ERR_ARG, so -1 names both.
constexpr err_text ERR_TEXTS[] = {
    {0, "success"},
    {ORMEX_ERR_ARG, "invalid argument (or out of memory for a text result)"},
    {ORMEX_ERR_STATE, "wrong state: the server is running, or not running where it must"},
    {ORMEX_ERR_NET, "network failure"},
    {ORMEX_ERR_PATH, "path not found, not readable or not shared"},
    {ORMEX_ERR_THREAD, "a thread could not be started"},
    {ORMEX_ERR_ROOTS, "too many shared roots"},
    {ORMEX_ERR_KIND, "not a file or folder, or not a media file"},
};

}  // namespace

ORMEX_EXPORT int ormex_set_event_handler(ormex_event_fn fn, void *ctx) {
    api_enter();
    int rc = ev_set_handler(fn, ctx);
    if (rc == ORMEX_ERR_STATE) {
        return ret_err(rc, "ormex_set_event_handler: not allowed from the event handler");
    }
    if (rc == ORMEX_ERR_THREAD) {
        return ret_err(rc, "event thread start failed");
    }
    return rc;
}

ORMEX_EXPORT const char *ormex_strerror(int code) {
    for (const err_text &e : ERR_TEXTS) {
        if (e.code == code) {
            return e.text;
        }
    }
    return "unknown error code";
}

ORMEX_EXPORT int ormex_set_address(const char *bind) {
    api_enter();
    if (ev_in_handler()) {
        return ret_err(ORMEX_ERR_STATE, "ormex_set_address: not allowed from the event handler");
    }
    char err[ERR_MAX];
    int rc = server_set_address(bind, err, sizeof err);
    return rc < 0 ? ret_err(rc, "%s", err) : rc;
}
