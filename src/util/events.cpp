// Events for the host: producers on any thread build a JSON text and queue
// it under ev_lock, a leaf lock held only to push or pop; the delivery
// thread pops one event at a time and calls the handler with no lock held.
// The thread runs while a handler is set and ends when it is removed.
#include <stdlib.h>
#include <string.h>

#include "../limits.h"
#include "../plat/plat.h"
#include "../testhooks.h"
#include "events.h"
#include "mem.h"

std::atomic<int> g_ev_on{0};
std::atomic<uint64_t> g_ev_dropped_total{0};

namespace {

struct ev_item {
    int kind;
    char *text;        // the whole JSON object, owned
    uint64_t dropped;  // events lost just before this one
};

plat_once_t g_ev_once = PLAT_ONCE_INIT;
plat_mutex ev_lock;      // the queue, the handler and the thread's state
plat_cond ev_wake;       // the queue got an event or the thread must end
plat_cond ev_idle;       // a handler call ended
plat_mutex ev_set_lock;  // serialises ev_set_handler

ev_item g_q[EVENT_QUEUE_MAX];
int g_qhead;
int g_qlen;
uint64_t g_dropped;  // lost since the last queued event

ormex_event_fn g_fn;
void *g_ctx;
plat_thread g_thread;
int g_have_thread;
int g_quit;
// The call in progress, so a new handler knows when the old one is done.
int g_in_call;
ormex_event_fn g_call_fn;
void *g_call_ctx;

__thread int t_in_handler;

void ev_init(void) {
    plat_mutex_init(&ev_lock);
    plat_mutex_init(&ev_set_lock);
    plat_cond_init(&ev_wake);
    plat_cond_init(&ev_idle);
}

// Empties the queue; the caller holds ev_lock.
void clear_queue(void) {
    while (g_qlen > 0) {
        free(g_q[g_qhead].text);
        g_qhead = (g_qhead + 1) % EVENT_QUEUE_MAX;
        g_qlen--;
    }
    g_dropped = 0;
}

// The text with "dropped" as its last member; the text itself when no
// memory is left for the longer one (the count is then lost with it).
char *with_dropped(char *text, uint64_t dropped) {
    size_t n = strlen(text);
    sbuf b;
    sb_init(&b);
    sb_putn(&b, text, n - 1);
    sb_printf(&b, ",\"dropped\":%llu}", (unsigned long long)dropped);
    if (b.oom) {
        sb_free(&b);
        return text;
    }
    free(text);
    return b.p;
}

void *deliver_main(void *arg) {
    (void)arg;
    mem_no_injection();
    t_in_handler = 1;
    plat_lock(&ev_lock);
    for (;;) {
        while (g_qlen == 0 && !g_quit) {
            plat_cond_wait_ms(&ev_wake, &ev_lock, -1);
        }
        if (g_quit) {
            break;
        }
        ev_item it = g_q[g_qhead];
        g_qhead = (g_qhead + 1) % EVENT_QUEUE_MAX;
        g_qlen--;
        g_in_call = 1;
        g_call_fn = g_fn;
        g_call_ctx = g_ctx;
        plat_unlock(&ev_lock);
        if (it.dropped > 0) {
            it.text = with_dropped(it.text, it.dropped);
        }
        g_call_fn(g_call_ctx, it.kind, it.text);
        free(it.text);
        plat_lock(&ev_lock);
        g_in_call = 0;
        plat_cond_broadcast(&ev_idle);
    }
    plat_unlock(&ev_lock);
    return nullptr;
}

// Ends the delivery thread after its current call; queued events are
// dropped. The caller holds ev_set_lock, not ev_lock.
void stop_thread(void) {
    {
        plat_guard g(&ev_lock);
        g_ev_on.store(0);
        g_fn = nullptr;
        g_ctx = nullptr;
        clear_queue();
        if (!g_have_thread) {
            return;
        }
        g_quit = 1;
        plat_cond_broadcast(&ev_wake);
    }
    plat_thread_join(g_thread);
    plat_guard g(&ev_lock);
    g_have_thread = 0;
    g_quit = 0;
}

// The length of the well-formed UTF-8 sequence at s (2 to 4 bytes: no
// overlong form, no surrogate, nothing past U+10FFFF), or 0.
int utf8_len(const unsigned char *s) {
    unsigned char c = s[0];
    int n = 0;
    uint32_t cp = 0;
    if (c >= 0xc2 && c <= 0xdf) {
        n = 2;
        cp = c & 0x1fu;
    } else if (c >= 0xe0 && c <= 0xef) {
        n = 3;
        cp = c & 0x0fu;
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4;
        cp = c & 0x07u;
    } else {
        return 0;
    }
    for (int i = 1; i < n; i++) {
        if ((s[i] & 0xc0) != 0x80) {
            return 0;
        }
        cp = (cp << 6) | (s[i] & 0x3fu);
    }
    constexpr uint32_t MIN_OF[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < MIN_OF[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
        return 0;
    }
    return n;
}

// Appends s as the body of a JSON string: quotes, backslashes and control
// bytes escaped, UTF-8 kept, any other byte sequence made U+FFFD.
void json_body(sbuf *b, const unsigned char *s) {
    while (*s != 0) {
        unsigned char c = *s;
        if (c == '"' || c == '\\') {
            sb_putc(b, '\\');
            sb_putc(b, (char)c);
            s++;
            continue;
        }
        if (c < 0x20) {
            sb_printf(b, "\\u%04x", c);
            s++;
            continue;
        }
        if (c < 0x80) {
            sb_putc(b, (char)c);
            s++;
            continue;
        }
        int len = utf8_len(s);
        if (len == 0) {
            sb_puts(b, "\xef\xbf\xbd");
            s++;
            continue;
        }
        sb_putn(b, reinterpret_cast<const char *>(s), (size_t)len);
        s += len;
    }
}

}  // namespace

void evb_begin(sbuf *b, const char *name) {
    sb_puts(b, "{\"event\":\"");
    sb_puts(b, name);
    sb_putc(b, '"');
}

void evb_str(sbuf *b, const char *key, const char *val) {
    sb_printf(b, ",\"%s\":\"", key);
    json_body(b, reinterpret_cast<const unsigned char *>(val != nullptr ? val : ""));
    sb_putc(b, '"');
}

void evb_int(sbuf *b, const char *key, long long val) {
    sb_printf(b, ",\"%s\":%lld", key, val);
}

void evb_bool(sbuf *b, const char *key, int val) {
    sb_printf(b, ",\"%s\":%s", key, val ? "true" : "false");
}

void ev_post(sbuf *b, int kind) {
    sb_putc(b, '}');
    char *text = b->oom ? nullptr : b->p;
    if (text == nullptr) {
        sb_free(b);
    }
    sb_init(b);
    plat_once(&g_ev_once, ev_init);
    plat_guard g(&ev_lock);
    if (text == nullptr || g_fn == nullptr || g_qlen == EVENT_QUEUE_MAX) {
        if (g_fn != nullptr) {
            g_dropped++;
            g_ev_dropped_total++;
        }
        free(text);
        return;
    }
    g_q[(g_qhead + g_qlen) % EVENT_QUEUE_MAX] = {kind, text, g_dropped};
    g_dropped = 0;
    g_qlen++;
    plat_cond_signal(&ev_wake);
}

int ev_set_handler(ormex_event_fn fn, void *ctx) {
    if (t_in_handler) {
        return ORMEX_ERR_STATE;
    }
    plat_once(&g_ev_once, ev_init);
    plat_guard set(&ev_set_lock);
    if (fn == nullptr) {
        stop_thread();
        return 0;
    }
    plat_guard g(&ev_lock);
    if (!g_have_thread) {
        if (plat_thread_start(&g_thread, deliver_main, nullptr) != 0) {
            return ORMEX_ERR_THREAD;
        }
        g_have_thread = 1;
    }
    g_fn = fn;
    g_ctx = ctx;
    g_ev_on.store(1);
    while (g_in_call && (g_call_fn != fn || g_call_ctx != ctx)) {
        plat_cond_wait_ms(&ev_idle, &ev_lock, -1);
    }
    return 0;
}

int ev_in_handler(void) {
    return t_in_handler;
}
