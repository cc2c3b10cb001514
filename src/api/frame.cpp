// The frame shared by every exported function: the one-time initialisation,
// the per-thread status code and message, and the per-thread result texts.
#include <stdarg.h>
#include <stdio.h>

#include "frame.h"
#include "../content/content.h"
#include "../plat/plat.h"
#include "../server/runtime.h"

__thread char t_err[ERR_MAX];
__thread int t_code;

namespace {

plat_once_t g_init_flag = PLAT_ONCE_INIT;

// The thread's texts live in its own TLS block; the key exists only to run
// release_results when the thread ends, with the block's address.
__thread api_results t_results;
__thread int t_results_keyed;
plat_once_t g_key_flag = PLAT_ONCE_INIT;
plat_key g_results_key;
int g_key_ok;

void init_all(void) {
    content_init();
    server_init();
}

void release_results(void *p) {
    api_results *r = static_cast<api_results *>(p);
    sb_free(&r->str);
    sb_free(&r->didl);
    sb_free(&r->json);
    sb_free(&r->soap);
    sb_free(&r->ssdp);
    sb_free(&r->desc);
}

void make_key(void) {
    g_key_ok = plat_key_create(&g_results_key, release_results) == 0;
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

void api_enter(void) {
    init_once();
    t_code = 0;
}

const char *api_text_fail(int code, const char *msg) {
    t_code = code;
    if (msg != nullptr) {
        set_err("%s", msg);
    }
    return "";
}

// Without a key (the system had none left) the texts still work; only
// their blocks outlive the thread.
api_results *api_results_get(void) {
    plat_once(&g_key_flag, make_key);
    if (!t_results_keyed && g_key_ok) {
        t_results_keyed = plat_key_set(g_results_key, &t_results) == 0;
    }
    return &t_results;
}
