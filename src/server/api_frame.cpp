// The frame shared by every exported function: the one-time initialisation,
// the per-thread status code and message, and the six result buffers.
#include <stdio.h>

#include "ormex_internal.h"

__thread char t_err[512];
__thread int t_code;

sbuf s_str;
sbuf s_didl;
sbuf s_json;
sbuf s_soap;
sbuf s_ssdp;
sbuf s_desc;

plat_mutex q_lock;
plat_cond q_cond;
plat_cond ev_cond;
plat_mutex g_life_lock;

namespace {
plat_once_t g_init_flag = PLAT_ONCE_INIT;

void init_all(void) {
    content_lock_init();
    plat_mutex_init(&q_lock);
    plat_cond_init(&q_cond);
    plat_cond_init(&ev_cond);
    plat_mutex_init(&g_life_lock);
}
}  // namespace

void set_err(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(t_err, sizeof t_err, fmt, ap);
    va_end(ap);
}

int ret_err(int code, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(t_err, sizeof t_err, fmt, ap);
    va_end(ap);
    return code;
}

// Runs exactly once per process even when two host threads make their first
// call at the same time; the objects it creates are never destroyed.
void init_once(void) {
    plat_once(&g_init_flag, init_all);
}

ORMEX_EXPORT const char *ormex_version(void) {
    return "1.0.0";
}

ORMEX_EXPORT int ormex_last_code(void) {
    return t_code;
}

ORMEX_EXPORT const char *ormex_last_error(void) {
    return t_err;
}
