// Event subscriptions: SUBSCRIBE, renewal and UNSUBSCRIBE of the two
// services, the 64-slot table they fill, the CALLBACK and TIMEOUT readers,
// and the count of live subscriptions.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "../content/content.h"
#include "../limits.h"
#include "../plat/plat.h"
#include "gena.h"
#include "http.h"
#include "runtime.h"
#include "../util/events.h"
#include "../util/ids.h"
#include "../util/text.h"

evsub_t g_evsubs[MAX_SUBSCRIBERS];

namespace {

constexpr char SUB_LINES[] = "SID: %s\r\nTIMEOUT: Second-%d\r\n";
constexpr size_t PORT_DIGITS = 5;
constexpr uint32_t LOOPBACK_NET = 0x7f000000u;  // 127.0.0.0/8, host byte order
constexpr uint32_t LOOPBACK_MASK = 0xff000000u;

static_assert(sizeof(evsub_t::sid) >= 5 + 36 + 1, "sid holds \"uuid:\" and a UUID");
static_assert(sizeof(evsub_t::host) == CALLBACK_HOST_MAX + 1, "host holds a dotted quad");
static_assert(sizeof(evsub_t::path) == CALLBACK_PATH_MAX + 1, "path holds the longest callback path");

int precondition_failed(sock_t s, int keep) {
    return respond(s, 412, nullptr, nullptr, nullptr, 0, keep);
}

int answer_granted(sock_t s, const char *sid, int tmo, int keep) {
    char extra[128];
    snprintf(extra, sizeof extra, SUB_LINES, sid, tmo);
    return respond(s, 200, nullptr, nullptr, extra, 0, keep);
}

// The used slot of service with exactly this SID, or NULL. Caller holds the content lock.
evsub_t *find_sid(int service, const char *sid) {
    for (evsub_t &e : g_evsubs) {
        if (e.used && e.service == service && strcmp(e.sid, sid) == 0) {
            return &e;
        }
    }
    return nullptr;
}

// A byte that would end the request line of a NOTIFY or start a header of
// the caller's own there: controls, blanks and DEL.
bool path_byte_ok(unsigned char c) {
    return c > 0x20 && c != 0x7f;
}

// Reads ":digits" at p (just past the host); 1..65535 with at most five
// digits. Returns the position after the digits, or NULL.
const char *read_port(const char *p, int *port) {
    p++;
    const char *end = p;
    uint64_t v = dec_read(p, 65536, &end);
    size_t nd = (size_t)(end - p);
    if (nd == 0 || nd > PORT_DIGITS || v < 1 || v > 65535) {
        return nullptr;
    }
    *port = (int)v;
    return end;
}

// Copies the host text [h, e) and checks it is a dotted quad; the slot keeps
// the plain decimal form, so the address judged is the one connected to.
int read_host(const char *h, const char *e, char *host) {
    size_t n = (size_t)(e - h);
    if (n == 0 || n > CALLBACK_HOST_MAX) {
        return -1;
    }
    char tmp[CALLBACK_HOST_MAX + 1];
    memcpy(tmp, h, n);
    tmp[n] = 0;
    uint32_t a = 0;
    if (parse_ipv4(tmp, &a) != 0) {
        return -1;
    }
    ipv4_text(a, host, CALLBACK_HOST_MAX + 1);
    return 0;
}

// Copies the path [p, gt) when it is short enough and holds no byte that
// could split the NOTIFY's request line.
int read_path(const char *p, const char *gt, char *path) {
    size_t n = (size_t)(gt - p);
    if (n > CALLBACK_PATH_MAX) {
        return -1;
    }
    for (size_t i = 0; i < n; i++) {
        if (!path_byte_ok((unsigned char)p[i])) {
            return -1;
        }
    }
    memcpy(path, p, n);
    path[n] = 0;
    return 0;
}

uint32_t host_order(uint32_t be) {
    const unsigned char *b = reinterpret_cast<const unsigned char *>(&be);
    return ((uint32_t)b[0] << 24) | ((uint32_t)b[1] << 16) | ((uint32_t)b[2] << 8) | b[3];
}

// A refused subscription is answered 412 like any other unusable CALLBACK.
int callback_usable(const char *cb, char *host, int *port, char *path) {
    if (parse_callback(cb, host, port, path) != 0) {
        return 0;
    }
    uint32_t a = 0;
    if (parse_ipv4(host, &a) != 0) {
        return 0;
    }
    return callback_on_segment(__atomic_load_n(&g_bind_addr, __ATOMIC_RELAXED), a);
}

// Puts rec into the lowest free slot; false when all are in use, when its
// callback address already has MAX_SUBS_PER_HOST, or when the address that
// asks already holds MAX_SUBS_PER_PEER. The callback is the subscriber's
// choice, so only the second count keeps one client that names many
// callbacks from locking everyone else out of eventing. Expired slots that
// the event thread has not yet freed count as in use.
bool slot_insert(const evsub_t &rec) {
    content_guard g;
    evsub_t *free_slot = nullptr;
    int same_host = 0;
    int same_peer = 0;
    for (evsub_t &e : g_evsubs) {
        if (!e.used) {
            free_slot = free_slot != nullptr ? free_slot : &e;
            continue;
        }
        same_host += strcmp(e.host, rec.host) == 0;
        same_peer += e.peer == rec.peer;
    }
    if (free_slot == nullptr || same_host >= MAX_SUBS_PER_HOST || same_peer >= MAX_SUBS_PER_PEER) {
        return false;
    }
    *free_slot = rec;
    return true;
}

// The new slot is held until the event thread takes its initial event
// (which it does only after the answer below), so that no change event can
// reach the control point before it knows the SID, and the initial event
// carries SEQ 0; later events of the slot are delivered after it.
int subscribe_new(sock_t s, const http_req *rq, int service, int tmo, int keep) {
    const char *nt = req_hdr(rq, "NT");
    const char *cb = req_hdr(rq, "CALLBACK");
    if (nt == nullptr || strcmp(nt, "upnp:event") != 0 || cb == nullptr) {
        return precondition_failed(s, keep);
    }
    evsub_t rec;
    memset(&rec, 0, sizeof rec);
    if (!callback_usable(cb, rec.host, &rec.port, rec.path)) {
        return precondition_failed(s, keep);
    }
    rec.used = 1;
    rec.peer = rq->peer;
    rec.service = service;
    memcpy(rec.sid, "uuid:", 5);
    uuid_v4(rec.sid + 5);
    rec.expires = plat_now_ms() + (uint64_t)tmo * 1000u;
    rec.held = 1;
    if (!slot_insert(rec)) {
        return respond(s, 503, nullptr, nullptr, nullptr, 0, keep);
    }
    evsub_post(&rec, 1, 0);
    int rc = answer_granted(s, rec.sid, tmo, keep);
    {
        content_guard g;
        evsub_t *e = find_sid(service, rec.sid);
        if (e != nullptr) {
            e->initial_pending = 1;
        }
    }
    server_signal_event();
    return rc;
}

// Runs act on the live subscription that a renewal or an unsubscription
// names, under the content lock; true when it ran. Otherwise the answer is
// sent and *rc holds its result: 400 with CALLBACK or NT (they belong to a
// new subscription), 412 for a SID that is not live.
template <typename F>
bool with_sid(sock_t s, const http_req *rq, const char *sid, int service, int keep, int *rc,
              F act) {
    if (req_hdr(rq, "CALLBACK") != nullptr || req_hdr(rq, "NT") != nullptr) {
        *rc = respond(s, 400, nullptr, nullptr, nullptr, 0, keep);
        return false;
    }
    {
        content_guard g;
        evsub_t *e = find_sid(service, sid);
        if (e != nullptr) {
            act(e);
            return true;
        }
    }
    *rc = precondition_failed(s, keep);
    return false;
}

// A renewal moves only the expiry, counted from now; nothing is sent.
int subscribe_renew(sock_t s, const http_req *rq, const char *sid, int service, int tmo,
                    int keep) {
    int rc = 0;
    if (!with_sid(s, rq, sid, service, keep, &rc, [tmo](evsub_t *e) {
            e->expires = plat_now_ms() + (uint64_t)tmo * 1000u;
        })) {
        return rc;
    }
    return answer_granted(s, sid, tmo, keep);
}

int unsubscribe(sock_t s, const http_req *rq, const char *sid, int service, int keep) {
    if (sid == nullptr) {
        return precondition_failed(s, keep);
    }
    int rc = 0;
    if (!with_sid(s, rq, sid, service, keep, &rc, [](evsub_t *e) {
            e->used = 0;
            evsub_post(e, 0, 0);
        })) {
        return rc;
    }
    return respond(s, 200, nullptr, nullptr, nullptr, 0, keep);
}

}  // namespace

// Lives at least TIMEOUT_MIN_S and at most TIMEOUT_MAX_S; asking for none,
// an infinite one or an unknown form gets the default.
int parse_timeout(const char *v) {
    if (v == nullptr || str_ieq(v, "infinite") || str_ieq(v, "Second-infinite")) {
        return TIMEOUT_DEFAULT_S;
    }
    const char *p = str_iprefix(v, "Second-");
    if (p == nullptr) {
        return TIMEOUT_DEFAULT_S;
    }
    int neg = 0;
    p = skip_blanks_sign(p, &neg);
    const char *end = p;
    uint64_t n = dec_read(p, TIMEOUT_MAX_S, &end);
    if (neg || n <= TIMEOUT_MIN_S) {
        return TIMEOUT_MIN_S;
    }
    if (n >= TIMEOUT_MAX_S) {
        return TIMEOUT_MAX_S;
    }
    return (int)n;
}

// Only "<http://a.b.c.d[:port][/path]>" is understood: no host names, no
// IPv6, nothing but the first bracketed URL.
int parse_callback(const char *v, char *host, int *port, char *path) {
    const char *lt = v != nullptr ? strchr(v, '<') : nullptr;
    const char *gt = lt != nullptr ? strchr(lt + 1, '>') : nullptr;
    if (gt == nullptr || strncmp(lt + 1, "http://", 7) != 0) {
        return -1;
    }
    const char *h = lt + 8;
    const char *e = h;
    while (e < gt && *e != '/' && *e != ':') {
        e++;
    }
    if (read_host(h, e, host) != 0) {
        return -1;
    }
    *port = 80;
    if (*e == ':') {
        e = read_port(e, port);
        if (e == nullptr) {
            return -1;
        }
    }
    if (e == gt) {
        memcpy(path, "/", 2);
        return 0;
    }
    if (*e != '/') {
        return -1;
    }
    return read_path(e, gt, path);
}

// Events go only to the segment the server serves, so a subscription
// cannot aim the server's traffic at third parties elsewhere.
int callback_on_segment(uint32_t bind_be, uint32_t host_be) {
    uint32_t b = host_order(bind_be);
    if ((b & LOOPBACK_MASK) == LOOPBACK_NET) {
        return (host_order(host_be) & LOOPBACK_MASK) == LOOPBACK_NET ? 1 : 0;
    }
    return plat_same_segment(bind_be, host_be);
}

// SID present: a renewal (SUBSCRIBE) or the end (UNSUBSCRIBE) of that
// subscription of this service; absent: a new subscription.
int handle_subscribe(sock_t s, const http_req *rq, int service, int keep) {
    if (rq->nh == 0) {
        return precondition_failed(s, keep);
    }
    const char *sid = req_hdr(rq, "SID");
    if (strcmp(rq->method, "UNSUBSCRIBE") == 0) {
        return unsubscribe(s, rq, sid, service, keep);
    }
    int tmo = parse_timeout(req_hdr(rq, "TIMEOUT"));
    if (sid != nullptr) {
        return subscribe_renew(s, rq, sid, service, tmo, keep);
    }
    return subscribe_new(s, rq, service, tmo, keep);
}

void evsub_post(const evsub_t *e, int subscribed, int expired) {
    sbuf b;
    if (!evb_open(&b, subscribed ? "subscribed" : "unsubscribed")) {
        return;
    }
    evb_str(&b, "peer", e->host);
    evb_str(&b, "service", e->service == 0 ? "cds" : "cms");
    evb_str(&b, "sid", e->sid);
    if (!subscribed) {
        evb_bool(&b, "expired", expired);
    }
    ev_post(&b, subscribed ? ORMEX_EV_SUBSCRIBED : ORMEX_EV_UNSUBSCRIBED);
}

void evsub_clear(void) {
    content_guard g;
    memset(g_evsubs, 0, sizeof g_evsubs);
}

// Slots past their expiry count as gone even before the event thread frees
// them.
int evsub_count(void) {
    uint64_t now = plat_now_ms();
    content_guard g;
    int n = 0;
    for (const evsub_t &e : g_evsubs) {
        if (e.used && e.expires > now) {
            n++;
        }
    }
    return n;
}
