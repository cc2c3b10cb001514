// SSDP discovery: answers M-SEARCH requests from the local segment after a
// random delay within min(MX, 1 s) (unicast ones at once), multicasts
// ssdp:alive while the server runs and ssdp:byebye when it stops, and
// builds the same replies offline. No one sender can fill the reply queue.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "../limits.h"
#include "../plat/plat.h"
#include "config.h"
#include "identity.h"
#include "runtime.h"
#include "ssdp.h"
#include "../util/events.h"
#include "../util/sbuf.h"
#include "../util/text.h"

namespace {
// The receiving sockets (one bound to the group, one to the interface
// address and the SSDP port, for unicast searches) and the sending socket
// (bound to the interface address): every datagram of the server leaves
// through tx.
struct ssdp_socks {
    sock_t rx;
    sock_t ux;
    sock_t tx;
};
// The sockets in use, and those opened for a move to another address until
// it is committed.
ssdp_socks s_cur = {-1, -1, -1};
ssdp_socks s_next = {-1, -1, -1};
// The group address and port, fixed by ssdp_open at a start (the
// configuration cannot change while the server runs).
uint32_t s_group_addr;
int s_group_port;
// Ends the thread without a stop of the server, for a move to another
// address; cleared by ssdp_arm before each start of the thread.
std::atomic<int> s_end{0};
plat_wake s_end_wake = {-1, -1};

constexpr int NT_COUNT = 5;
// The notification types in announcement order; the second is the device's
// own UDN, taken at the point of use.
constexpr const char *NT_LIST[NT_COUNT] = {
    "upnp:rootdevice",
    nullptr,
    "urn:schemas-upnp-org:device:MediaServer:1",
    "urn:schemas-upnp-org:service:ContentDirectory:1",
    "urn:schemas-upnp-org:service:ConnectionManager:1",
};
static_assert(sizeof NT_LIST / sizeof NT_LIST[0] == NT_COUNT, "one entry per type");
static_assert(SSDP_PER_SOURCE >= NT_COUNT, "a search for everything fits one sender's share");

constexpr char MSEARCH_LINE[] = "M-SEARCH * HTTP/1.1";
constexpr size_t MSEARCH_LINE_LEN = sizeof MSEARCH_LINE - 1;
static_assert(MSEARCH_LINE_LEN == 19, "request line compared byte for byte");


// What every message of one run says about the device. The thread points it
// at the server's fixed values; the offline builder at copies of its own.
struct ssdp_ident {
    const char *udn;
    const char *desc_url;
    const char *server;
    long long bootid;
    int max_age;
};

struct pending_reply {
    uint64_t due;            // plat_now_ms time at or after which it is sent
    uint32_t to_addr;        // where the M-SEARCH came from (network byte order)
    int to_port;
    const char *st;          // an NT_LIST text or the UDN, never received text
    uint64_t order;          // when it was queued: a source's oldest goes first
};

// MX as a strict decimal (blanks and a sign before it allowed, nothing after)
// clamped to 1..5; -1 when it is not a number.
int parse_mx(const char *v) {
    int neg = 0;
    v = skip_blanks_sign(v, &neg);
    const char *end = v;
    uint64_t x = dec_read(v, 6, &end);
    if (end == v || *end != 0) {
        return -1;
    }
    if (neg || x < 2) {
        return 1;
    }
    return x > 5 ? 5 : (int)x;
}

// USN of target st: the UDN alone for the UDN itself, else UDN::st.
void usn_for(const ssdp_ident *id, const char *st, char *out, size_t n) {
    if (strncmp(st, "uuid:", 5) == 0) {
        snprintf(out, n, "%s", id->udn);
        return;
    }
    snprintf(out, n, "%s::%s", id->udn, st);
}

// Appends one M-SEARCH reply for target st.
void ssdp_response(sbuf *b, const ssdp_ident *id, const char *st) {
    char date[40];
    http_date(plat_wall_s(), date);
    char usn[SSDP_USN_MAX];
    usn_for(id, st, usn, sizeof usn);
    sb_printf(b,
              "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=%d\r\nDATE: %s\r\nEXT:\r\n"
              "LOCATION: %s\r\nSERVER: %s\r\nST: %s\r\nUSN: %s\r\nBOOTID.UPNP.ORG: %lld\r\n"
              "CONFIGID.UPNP.ORG: 1\r\nContent-Length: 0\r\n\r\n",
              id->max_age, date, id->desc_url, id->server, st, usn, id->bootid);
}

// Appends one NOTIFY for type nt: ssdp:alive when alive is 1, else byebye.
void ssdp_notify(sbuf *b, const ssdp_ident *id, const char *nt, int alive) {
    char usn[SSDP_USN_MAX];
    usn_for(id, nt, usn, sizeof usn);
    if (alive) {
        sb_printf(b,
                  "NOTIFY * HTTP/1.1\r\nHOST: %s:%d\r\nCACHE-CONTROL: max-age=%d\r\n"
                  "LOCATION: %s\r\nNT: %s\r\nNTS: ssdp:alive\r\nSERVER: %s\r\nUSN: %s\r\n"
                  "BOOTID.UPNP.ORG: %lld\r\nCONFIGID.UPNP.ORG: 1\r\n\r\n",
                  cfg.ssdp_group, cfg.ssdp_port, id->max_age, id->desc_url, nt, id->server,
                  usn, id->bootid);
        return;
    }
    sb_printf(b,
              "NOTIFY * HTTP/1.1\r\nHOST: %s:%d\r\nNT: %s\r\nNTS: ssdp:byebye\r\nUSN: %s\r\n"
              "BOOTID.UPNP.ORG: %lld\r\nCONFIGID.UPNP.ORG: 1\r\n\r\n",
              cfg.ssdp_group, cfg.ssdp_port, nt, usn, id->bootid);
}

// Sends the text of b, without its NUL, to the group. A text cut short by
// an allocation failure is not sent; send errors are ignored.
void ssdp_send_group(sock_t s, const sbuf *b) {
    if (b->oom || b->n == 0) {
        return;
    }
    plat_sendto(s, b->p, b->n, s_group_addr, s_group_port);
}

// One burst: a NOTIFY for each of the five types, in NT_LIST order.
void ssdp_announce(sock_t s, const ssdp_ident *id, int alive) {
    sbuf b;
    sb_init(&b);
    for (int i = 0; i < NT_COUNT; i++) {
        sb_reset(&b);
        ssdp_notify(&b, id, NT_LIST[i] != nullptr ? NT_LIST[i] : id->udn, alive);
        ssdp_send_group(s, &b);
    }
    sb_free(&b);
}

// The next alive burst: period seconds from now minus a random part of up to
// a tenth of the period.
uint64_t next_alive_at(uint64_t now, int period) {
    uint64_t span = (uint64_t)period * 1000u;
    uint64_t jitter = plat_random32() % ((uint64_t)period * 100u + 1u);
    return now + span - jitter;
}

// One reply sent lately: the 1 s rule looks here.
struct recent_reply {
    uint64_t at;       // plat_now_ms when it was sent; 0 for an empty entry
    uint32_t to_addr;  // network byte order
    int to_port;
    const char *st;
};

// The replies sent lately, hashed by sender into sets of SSDP_RECENT_WAYS;
// a full set forgets its oldest. Only the SSDP thread uses it.
recent_reply s_recent[SSDP_RECENT];
static_assert(SSDP_RECENT % SSDP_RECENT_WAYS == 0, "whole sets");

// The set of a sender address: all its ports share it, so what an address
// was sent lately is counted in one place. Sets go by the low bits of the
// address, so the addresses of one /24 segment never share a set.
recent_reply *recent_set(uint32_t addr) {
    const unsigned char *b = reinterpret_cast<const unsigned char *>(&addr);
    size_t low = ((size_t)b[2] << 8) | b[3];
    size_t sets = SSDP_RECENT / SSDP_RECENT_WAYS;
    return &s_recent[low % sets * SSDP_RECENT_WAYS];
}

// The reply queue of the SSDP thread, with the segment it answers.
struct reply_queue {
    pending_reply q[MAX_SSDP_REPLIES];
    int nq;
    uint64_t next_order;
    uint32_t net;   // network of the bound address (network byte order)
    uint32_t mask;
};

// A random delay in [0, min(MX s, REPLY_SPREAD_MAX_MS)); mx is at least 1.
uint32_t reply_delay_ms(int mx) {
    uint32_t spread = (uint32_t)mx * 1000u;
    if (spread > REPLY_SPREAD_MAX_MS) {
        spread = REPLY_SPREAD_MAX_MS;
    }
    return plat_random32() % spread;
}

// 1 when addr:port was sent the reply for st within the last SSDP_REPEAT_MS.
bool answered_lately(uint32_t addr, int port, const char *st, uint64_t now) {
    const recent_reply *set = recent_set(addr);
    for (int i = 0; i < SSDP_RECENT_WAYS; i++) {
        const recent_reply &r = set[i];
        if (r.at != 0 && r.to_addr == addr && r.to_port == port && now - r.at < SSDP_REPEAT_MS &&
            strcmp(r.st, st) == 0) {
            return true;
        }
    }
    return false;
}

void note_answered(uint32_t addr, int port, const char *st, uint64_t now) {
    recent_reply *set = recent_set(addr);
    recent_reply *r = &set[0];
    for (int i = 1; i < SSDP_RECENT_WAYS; i++) {
        r = set[i].at < r->at ? &set[i] : r;
    }
    r->at = now != 0 ? now : 1;
    r->to_addr = addr;
    r->to_port = port;
    r->st = st;
}

// What addr holds of the replies: those pending and those sent within the
// last SSDP_REPEAT_MS. Counting the sent ones keeps senders that search
// again and again from taking turns over the place of one that searched
// once.
int share_of(const reply_queue *rq, uint32_t addr, uint64_t now) {
    int n = 0;
    for (int i = 0; i < rq->nq; i++) {
        n += rq->q[i].to_addr == addr;
    }
    const recent_reply *set = recent_set(addr);
    for (int i = 0; i < SSDP_RECENT_WAYS; i++) {
        n += set[i].at != 0 && set[i].to_addr == addr && now - set[i].at < SSDP_REPEAT_MS;
    }
    return n;
}

// Of a full queue, the entry a sender holding the share mine may take: the
// newest reply of the sender with the largest share, when that is more
// than mine (among equals, the one whose newest reply is newest); else -1.
int fair_victim(const reply_queue *rq, int mine, uint64_t now) {
    int best = -1;
    int best_n = mine;
    for (int i = 0; i < rq->nq; i++) {
        const pending_reply *p = &rq->q[i];
        int n = share_of(rq, p->to_addr, now);
        if (n > best_n || (n == best_n && best >= 0 && p->order > rq->q[best].order)) {
            best = i;
            best_n = n;
        }
    }
    return best;
}

// Schedules the reply of st to addr:port at due. The same target already
// pending for the same sender is one reply (sent at the earlier time), and
// one the sender was sent lately is not sent again yet. A sender address
// with SSDP_PER_SOURCE replies pending gives up its oldest; in a full queue
// a sender with a smaller share takes the newest of the sender with the
// largest. So neither one address nor many can take the queue from the
// others.
void queue_reply(reply_queue *rq, uint32_t addr, int port, const char *st, uint64_t due,
                 uint64_t now) {
    int oldest = -1;
    int mine = 0;
    for (int i = 0; i < rq->nq; i++) {
        pending_reply *p = &rq->q[i];
        if (p->to_addr != addr) {
            continue;
        }
        if (p->to_port == port && strcmp(p->st, st) == 0) {
            p->due = due < p->due ? due : p->due;
            return;
        }
        mine++;
        oldest = oldest < 0 || p->order < rq->q[oldest].order ? i : oldest;
    }
    if (answered_lately(addr, port, st, now)) {
        return;
    }
    int slot = -1;
    if (mine >= SSDP_PER_SOURCE) {
        slot = oldest;
    } else if (rq->nq < MAX_SSDP_REPLIES) {
        slot = rq->nq++;
    } else {
        slot = fair_victim(rq, share_of(rq, addr, now), now);
    }
    if (slot < 0) {
        return;
    }
    pending_reply *p = &rq->q[slot];
    p->due = due;
    p->to_addr = addr;
    p->to_port = port;
    p->st = st;
    p->order = rq->next_order++;
}

// Receives one datagram from s and schedules its replies: after a random
// delay for a search sent to the group, at once for one sent to us alone
// (which needs no MX). Only senders on the bound address's segment are
// answered, so the server can't be made to send replies to other
// networks. Everything not understood is dropped silently.
void take_datagram(reply_queue *rq, const ssdp_ident *id, uint64_t now, sock_t s, int unicast) {
    char pkt[SSDP_PKT_MAX];
    uint32_t from = 0;
    int from_port = 0;
    long long r = plat_recvfrom(s, pkt, SSDP_PKT_MAX - 1, &from, &from_port);
    if (r <= 0) {
        return;
    }
    if ((from & rq->mask) != rq->net) {
        return;
    }
    pkt[r] = 0;
    const char *sts[NT_COUNT];
    int mx = 1;
    int k = msearch_check(pkt, (size_t)r, id->udn, sts, &mx, !unicast);
    for (int i = 0; i < k; i++) {
        queue_reply(rq, from, from_port, sts[i], unicast ? now : now + reply_delay_ms(mx), now);
    }
}

// Sends every reply that is due, each formatted at its sending time; a sent
// entry is replaced by the last one, which is examined next.
void send_due(reply_queue *rq, const ssdp_ident *id, sbuf *b, uint64_t now) {
    int i = 0;
    while (i < rq->nq) {
        pending_reply *p = &rq->q[i];
        if (p->due > now) {
            i++;
            continue;
        }
        sb_reset(b);
        ssdp_response(b, id, p->st);
        if (!b->oom) {
            plat_sendto(s_cur.tx, b->p, b->n, p->to_addr, p->to_port);
            note_answered(p->to_addr, p->to_port, p->st, now);
        }
        rq->q[i] = rq->q[rq->nq - 1];
        rq->nq--;
    }
}

// Milliseconds from now until the earliest of the next alive burst and the
// pending replies.
int next_due_ms(const reply_queue *rq, uint64_t next_alive, uint64_t now) {
    uint64_t due = next_alive;
    for (int i = 0; i < rq->nq; i++) {
        due = rq->q[i].due < due ? rq->q[i].due : due;
    }
    if (due <= now) {
        return 0;
    }
    uint64_t left = due - now;
    return left > (uint64_t)INT32_MAX ? INT32_MAX : (int)left;
}

// Tells the host, once, that the bound address has left every interface
// (a new network, the end of a lease), so it can call ormex_set_address;
// and again if it comes back and goes once more. Looked at only while a
// handler is set.
void check_address(int *gone) {
    uint32_t net = 0;
    uint32_t mask = 0;
    int now_gone = plat_iface_segment(g_bind_addr, &net, &mask) != 0;
    if (now_gone && !*gone) {
        sbuf b;
        sb_init(&b);
        evb_begin(&b, "address");
        evb_str(&b, "address", g_bind);
        evb_str(&b, "previous", g_bind);
        evb_str(&b, "reason", "gone");
        ev_post(&b, ORMEX_EV_ADDRESS);
    }
    *gone = now_gone;
}

// The running loop: searches answered, alive bursts every half max-age,
// until the stop descriptor (or, without one, the flag) is seen. It sleeps
// until a datagram, the stop or its next due time; replies not yet due when
// it ends are dropped.
void serve(const ssdp_ident *id, sbuf *b, uint64_t now) {
    reply_queue rq;
    memset(&rq, 0, sizeof rq);
    memset(s_recent, 0, sizeof s_recent);
    rq.net = g_bind_addr;
    rq.mask = 0xffffffffu;
    uint32_t net = 0;
    uint32_t mask = 0;
    if (plat_iface_segment(g_bind_addr, &net, &mask) == 0) {
        rq.net = net;
        rq.mask = mask;
    }
    int period = id->max_age / 2;
    uint64_t next_alive = next_alive_at(now, period);
    // The group socket, the unicast one and the stop descriptor; a missing
    // one (-1) is never reported ready.
    int stop_fd = g_stop_wake.rfd;
    plat_pollent e[4] = {{s_cur.rx, PLAT_READ, 0}, {s_cur.ux, PLAT_READ, 0}, {stop_fd, PLAT_READ, 0},
                         {s_end_wake.rfd, PLAT_READ, 0}};
    int gone = 0;
    uint64_t next_check = now;
    for (;;) {
        if (ev_on() && now >= next_check) {
            check_address(&gone);
            next_check = now + ADDRESS_CHECK_MS;
        }
        int ms = next_due_ms(&rq, next_alive, now);
        if ((stop_fd < 0 || s_end_wake.rfd < 0) && ms > WAIT_SLICE_MS) {
            ms = WAIT_SLICE_MS;
        }
        if (ev_on() && ms > ADDRESS_CHECK_MS) {
            ms = ADDRESS_CHECK_MS;
        }
        int ready = plat_poll_many(e, 4, ms);
        now = plat_now_ms();
        for (int i = 0; i < 2 && ready > 0 && e[2].got == 0 && e[3].got == 0; i++) {
            if (e[i].got != 0) {
                take_datagram(&rq, id, now, e[i].s, i == 1);
            }
        }
        send_due(&rq, id, b, now);
        if (now >= next_alive) {
            ssdp_announce(s_cur.tx, id, 1);
            next_alive = next_alive_at(now, period);
        }
        if (g_stop || s_end.load() != 0) {
            break;
        }
    }
}

// The receiving socket: bound to the group itself (not the wildcard) and
// joined on the interface of addr only. Other SSDP users may share the port.
int open_rx(ssdp_socks *k, uint32_t group, uint32_t addr) {
    k->rx = plat_udp_socket();
    if (k->rx < 0) {
        return -1;
    }
    plat_sock_reuse_addr(k->rx);
    plat_sock_reuse_port(k->rx);
    if (plat_sock_bind(k->rx, group, s_group_port) != 0) {
        return -1;
    }
    plat_mcast_own_groups(k->rx);
    return plat_mcast_join(k->rx, group, addr);
}

// The unicast receiving socket: bound to the interface address and the
// SSDP port, shared like the group socket. Searches sent to this device
// alone arrive here; without it (the port taken by a program that does not
// share it) only multicast searches are answered.
void open_ux(ssdp_socks *k, uint32_t addr) {
    k->ux = plat_udp_socket();
    if (k->ux < 0) {
        return;
    }
    plat_sock_reuse_addr(k->ux);
    plat_sock_reuse_port(k->ux);
    if (plat_sock_bind(k->ux, addr, s_group_port) != 0) {
        plat_sock_close(k->ux);
        k->ux = -1;
    }
}

// The sending socket: bound to the interface address on any free port; its
// multicast leaves through that interface, two hops at most, and loops back
// so other programs on this device see the announcements.
int open_tx(ssdp_socks *k, uint32_t addr) {
    k->tx = plat_udp_socket();
    if (k->tx < 0) {
        return -1;
    }
    if (plat_sock_bind(k->tx, addr, 0) != 0) {
        return -1;
    }
    plat_mcast_if(k->tx, addr);
    plat_mcast_ttl(k->tx, 2);
    plat_mcast_loop(k->tx, 1);
    return 0;
}

void close_socks(ssdp_socks *k) {
    plat_sock_close(k->rx);
    plat_sock_close(k->ux);
    plat_sock_close(k->tx);
    k->rx = -1;
    k->ux = -1;
    k->tx = -1;
}

// Opens the three sockets of addr into k for the group fixed by
// ssdp_open; -1 with the system's error number in *eno at the first
// failing step (k is then closed).
int open_socks(ssdp_socks *k, uint32_t addr, int *eno) {
    *eno = 0;
    if (open_rx(k, s_group_addr, addr) != 0 || open_tx(k, addr) != 0) {
        *eno = plat_errno();
        close_socks(k);
        return -1;
    }
    open_ux(k, addr);
    return 0;
}

// Copies of the identity for one offline call, so that it never writes (or
// reads half-written) server state.
struct offline_ident {
    char udn[64];
    char desc_url[128];
    char server[160];
    ssdp_ident id;
};

// Fills o from the running server, or, while stopped, from what the next
// start would announce: the UDN of the last friendly name (the default one
// before any start) and the last bind address and port.
void offline_snapshot(offline_ident *o) {
    plat_guard g(&g_life_lock);
    if (g_running) {
        snprintf(o->udn, sizeof o->udn, "%s", g_udn);
        snprintf(o->desc_url, sizeof o->desc_url, "%s", g_desc_url);
        snprintf(o->server, sizeof o->server, "%s", g_server_hdr);
    } else {
        // The same texts that make_urls would write for the next start.
        udn_build(g_friendly[0] != 0 ? g_friendly : DEFAULT_FRIENDLY, o->udn, sizeof o->udn);
        server_texts(o->desc_url, sizeof o->desc_url, o->server, sizeof o->server);
    }
    o->id.udn = o->udn;
    o->id.desc_url = o->desc_url;
    o->id.server = o->server;
    o->id.bootid = (long long)g_bootid;
    o->id.max_age = cfg.max_age;
}
}  // namespace

// Opens the sockets from cfg and g_bind_addr. -1 at the first failing
// step, with the system's error number in *eno.
int ssdp_open(int *eno) {
    uint32_t group = 0;
    if (parse_ipv4(cfg.ssdp_group, &group) != 0) {
        *eno = EINVAL;
        return -1;
    }
    s_group_addr = group;
    s_group_port = cfg.ssdp_port;
    return open_socks(&s_cur, g_bind_addr, eno);
}

void ssdp_close(void) {
    close_socks(&s_cur);
    close_socks(&s_next);
}

int ssdp_prepare(uint32_t addr, int *eno) {
    close_socks(&s_next);
    return open_socks(&s_next, addr, eno);
}

void ssdp_commit(void) {
    close_socks(&s_cur);
    s_cur = s_next;
    s_next = {-1, -1, -1};
}

void ssdp_discard(void) {
    close_socks(&s_next);
}

void ssdp_request_end(void) {
    s_end.store(1);
    plat_wake_signal(&s_end_wake);
}

void ssdp_arm(void) {
    s_end.store(0);
    plat_wake_drain(&s_end_wake);
}

// Without the descriptor the thread waits in slices and looks at the flag.
void ssdp_init(void) {
    plat_wake_open(&s_end_wake);
}

// The SSDP thread. Reads only values fixed before it started and takes no
// lock; ends once g_stop is 1, after the byebye bursts.
void *ssdp_main(void *arg) {
    (void)arg;
    ssdp_ident id;
    id.udn = g_udn;
    id.desc_url = g_desc_url;
    id.server = g_server_hdr;
    id.bootid = (long long)g_bootid;
    id.max_age = cfg.max_age;
    sbuf b;
    sb_init(&b);

    ssdp_announce(s_cur.tx, &id, 1);
    plat_sleep_ms(100);
    ssdp_announce(s_cur.tx, &id, 1);
    uint64_t now = plat_now_ms();
    if (!g_stop && s_end.load() == 0) {
        serve(&id, &b, now);
    }
    ssdp_announce(s_cur.tx, &id, 0);
    plat_sleep_ms(50);
    ssdp_announce(s_cur.tx, &id, 0);
    sb_free(&b);
    return nullptr;
}

// The value of header name (case-insensitive, no blank before the colon) in
// the n bytes of msg, trimmed and cut to outn - 1 bytes. The first line is
// the request line; every later line is searched. 0, or -1 when absent.
int msg_header(const char *msg, size_t n, const char *name, char *out, size_t outn) {
    const char *nl = static_cast<const char *>(memchr(msg, '\n', n));
    if (nl == nullptr) {
        return -1;
    }
    size_t len = strlen(name);
    size_t pos = (size_t)(nl - msg) + 1;
    while (pos < n) {
        const char *line = msg + pos;
        const char *end = static_cast<const char *>(memchr(line, '\n', n - pos));
        size_t ll = end != nullptr ? (size_t)(end - line) : n - pos;
        pos += ll + 1;
        if (ll <= len || line[len] != ':' || !str_nieq(line, name, len)) {
            continue;
        }
        size_t a = len + 1;
        while (a < ll && (line[a] == ' ' || line[a] == '\t')) {
            a++;
        }
        size_t z = ll;
        while (z > a && (line[z - 1] == ' ' || line[z - 1] == '\t' || line[z - 1] == '\r')) {
            z--;
        }
        if (outn == 0) {
            return 0;
        }
        size_t k = z - a < outn - 1 ? z - a : outn - 1;
        memcpy(out, line + a, k);
        out[k] = 0;
        return 0;
    }
    return -1;
}

// Checks one M-SEARCH of n bytes (nothing past n is read) and lists the
// targets it asks of a device with this udn in sts (room for five).
// -1 when invalid, 0 when nothing here matches, else 1 or 5; *mx is written
// only for a valid request.
int msearch_targets(const char *pkt, size_t n, const char *udn, const char **sts, int *mx) {
    return msearch_check(pkt, n, udn, sts, mx, 1);
}

// Without need_mx a search without MX is valid too (*mx stays as it was);
// one with MX must still carry a number.
int msearch_check(const char *pkt, size_t n, const char *udn, const char **sts, int *mx,
                  int need_mx) {
    if (n < MSEARCH_LINE_LEN || memcmp(pkt, MSEARCH_LINE, MSEARCH_LINE_LEN) != 0) {
        return -1;
    }
    char man[64];
    if (msg_header(pkt, n, "MAN", man, sizeof man) != 0 || strcmp(man, "\"ssdp:discover\"") != 0) {
        return -1;
    }
    char st[256];
    if (msg_header(pkt, n, "ST", st, sizeof st) != 0) {
        return -1;
    }
    char mxv[16];
    if (msg_header(pkt, n, "MX", mxv, sizeof mxv) == 0) {
        int m = parse_mx(mxv);
        if (m < 0) {
            return -1;
        }
        *mx = m;
    } else if (need_mx) {
        return -1;
    }
    if (strcmp(st, "ssdp:all") == 0) {
        for (int i = 0; i < NT_COUNT; i++) {
            sts[i] = NT_LIST[i] != nullptr ? NT_LIST[i] : udn;
        }
        return NT_COUNT;
    }
    if (udn[0] != 0 && strcmp(st, udn) == 0) {
        sts[0] = udn;
        return 1;
    }
    for (int i = 0; i < NT_COUNT; i++) {
        if (NT_LIST[i] != nullptr && strcmp(st, NT_LIST[i]) == 0) {
            sts[0] = NT_LIST[i];
            return 1;
        }
    }
    return 0;
}

// Writes no server state: the identity comes from copies.
int ssdp_offline_replies(const char *msearch, sbuf *out, char *err, size_t errn) {
    offline_ident o;
    offline_snapshot(&o);
    const char *sts[NT_COUNT];
    int mx = 1;
    int k = -1;
    if (msearch != nullptr) {
        k = msearch_targets(msearch, strlen(msearch), o.udn, sts, &mx);
    }
    if (k < 0) {
        return put_err(err, errn, -1, "not a valid M-SEARCH");
    }
    for (int i = 0; i < k; i++) {
        if (i > 0) {
            sb_puts(out, "\n\n");
        }
        ssdp_response(out, &o.id, sts[i]);
    }
    if (out->oom) {
        return put_err(err, errn, -1, "out of memory");
    }
    return k;
}
