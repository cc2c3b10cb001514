// Events for the host: one bounded queue of JSON texts and the one thread
// that hands them to the host's handler, in order and without any other
// lock of the library held. Every producer asks ev_on() first, so while no
// handler is set an event costs one relaxed atomic load and builds nothing.
#ifndef ORMEX_UTIL_EVENTS_H
#define ORMEX_UTIL_EVENTS_H

#include <stdint.h>

#include <atomic>

#include "ormex.h"
#include "sbuf.h"

// 1 while a handler is set.
extern std::atomic<int> g_ev_on;
inline int ev_on(void) {
    return g_ev_on.load(std::memory_order_relaxed);
}

// Starts the text of event name in b (which must be empty): {"event":"name".
void evb_begin(sbuf *b, const char *name);
// The start of every producer: b made empty, then, while a handler is set,
// the text of event name begun in it (true); false, with nothing to free,
// while none is.
inline bool evb_open(sbuf *b, const char *name) {
    sb_init(b);
    if (!ev_on()) {
        return false;
    }
    evb_begin(b, name);
    return true;
}
// Appends one member: a text (JSON-escaped; bytes that are not UTF-8 become
// U+FFFD), an integer, a boolean.
void evb_str(sbuf *b, const char *key, const char *val);
void evb_int(sbuf *b, const char *key, long long val);
void evb_bool(sbuf *b, const char *key, int val);
// Closes the text and queues it as kind (ORMEX_EV_*), taking b's memory;
// b is left empty. A text cut short by an allocation failure, or one that
// finds the queue full, is counted as dropped. Never blocks on the handler.
void ev_post(sbuf *b, int kind);

// Sets the handler (NULL removes it). 0; ORMEX_ERR_STATE from the handler
// itself; ORMEX_ERR_THREAD when the delivery thread cannot start. Returns
// once the previous handler is not running any more.
int ev_set_handler(ormex_event_fn fn, void *ctx);
// 1 on the delivery thread (inside the handler).
int ev_in_handler(void);

#endif  // ORMEX_UTIL_EVENTS_H
