// GENA eventing: the event subscriptions of both services (prefix evsub),
// SUBSCRIBE, renewal and UNSUBSCRIBE, and the event thread that sends
// initial events and moderated change events. The subscription table and
// g_last_notify are read and written only under the content lock.
#ifndef ORMEX_SERVER_GENA_H
#define ORMEX_SERVER_GENA_H

#include <stdint.h>

#include "../limits.h"
#include "../plat/plat.h"
#include "http.h"
#include "../util/sbuf.h"

struct evsub_t {
    int used;             // 1 while the slot holds a subscription
    int service;          // 0 ContentDirectory, 1 ConnectionManager
    char sid[48];         // "uuid:" and a random UUID (41 characters)
    uint32_t peer;        // the address that subscribed (network order)
    char host[CALLBACK_HOST_MAX + 1];  // callback address, rewritten in plain dotted decimal
    int port;             // 1..65535
    char path[CALLBACK_PATH_MAX + 1];  // callback path, from "/"; no control bytes or blanks
    uint64_t expires;     // plat_now_ms at which the subscription ends
    uint32_t seq;         // SEQ of the last event prepared; 0 until the first change event
    int fails;            // change events in a row that were not delivered
    int initial_pending;  // 1 while the initial event waits for the event thread
    int held;             // 1 until the initial event is taken for delivery: change passes skip the slot
};
extern evsub_t g_evsubs[MAX_SUBSCRIBERS];
extern uint64_t g_last_notify;  // plat_now_ms of the last change pass; 0 at load

// Created by server_init; wakes the event thread.
extern plat_cond ev_cond;

// Granted TIMEOUT in seconds for the header value v (NULL when absent).
int parse_timeout(const char *v);
// Takes the first bracketed URL of a CALLBACK value: host (room for 32, a
// dotted quad rewritten in plain decimal), port and path (room for 256). 0,
// or -1 when the URL is refused; the outputs are then undefined.
int parse_callback(const char *v, char *host, int *port, char *path);
// 1 when a callback at host_be may be notified by a server bound to bind_be:
// on the bind address's interface segment (127.0.0.0/8 for a loopback
// bind; bind_be alone when no interface carries it).
int callback_on_segment(uint32_t bind_be, uint32_t host_be);
// Answers one SUBSCRIBE or UNSUBSCRIBE of service 0 or 1 itself; the result
// of respond_simple for its answer. Takes the content lock, never while
// sending.
int handle_subscribe(sock_t s, const http_req *rq, int service, int keep);
// Tells the host that subscription e began (subscribed 1) or ended,
// because it ran out or its callback failed (expired 1) or because the
// control point ended it. Needs no lock of its own.
void evsub_post(const evsub_t *e, int subscribed, int expired);
// Zeroes the subscription table (takes the content lock); at every start
// and stop.
void evsub_clear(void);
// The number of live subscriptions (takes the content lock).
int evsub_count(void);
// The event thread: initial events and moderated change events until g_stop.
void *event_main(void *arg);

// gena_deliver: NOTIFYs in flight together without blocking. A pool
// belongs to one thread; the content lock is taken only to record results.
enum : int { GJ_FREE, GJ_QUEUED, GJ_CONNECT, GJ_SEND, GJ_ANSWER };
struct gena_job {
    int state;          // GJ_ state
    int change;         // 1 for a change event (a queued one takes newer state), 0 initial
    uint64_t order;     // queued jobs start oldest first
    evsub_t sb;         // the subscription as the event was prepared for it
    sbuf req;           // the whole NOTIFY
    size_t sent;
    sock_t s;           // -1 until connecting
    uint64_t deadline;  // plat_now_ms end of the current phase
    char ans[GENA_ANSWER_MAX + 1];
    size_t got;
};
struct gena_pool {
    gena_job *jobs;
    int cap;
    uint64_t next_order;
    int last_ok;  // result of the last job that ended
};
void gena_pool_init(gena_pool *p, gena_job *jobs, int cap);
// 1 while any job is queued or in flight.
int gena_pool_busy(const gena_pool *p);
// The queued (not yet started) change job of sid, or NULL.
gena_job *gena_queued_change(gena_pool *p, const char *sid);
// Queues one event for sb (a copy) with the property elements props (NULL:
// the text could not be built, a failed delivery); a change for a SID that
// has one queued replaces that one's text.
void gena_queue(gena_pool *p, const evsub_t *sb, const char *props, int change);
// Starts what may start and advances every job in flight, waiting at most
// wait_ms for any of them; results are recorded as jobs end.
void gena_drive(gena_pool *p, int wait_ms);
// Drops every job unsent (at a stop).
void gena_pool_abort(gena_pool *p);
// Wakes the event thread to look at subscriptions and changes now.
void server_signal_event(void);

#endif  // ORMEX_SERVER_GENA_H
