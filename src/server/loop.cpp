// The I/O loop: accepts connections, reads request heads incrementally,
// parks transfers until their peer drains the socket, enforces the limits
// of the waits and the capacity (MAX_CONNS, a share per peer, room made
// across addresses as loop_room.cpp chooses, a 503 after reading the
// request of one that finds no room), and hands connections with work to the workers through
// the work queue. Only the loop thread touches the table, the poller and
// the sockets of connections it holds; the queue and the hand-back list
// are guarded by q_lock.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "../limits.h"
#include "../plat/plat.h"
#include "../util/mem.h"
#include "../util/sbuf.h"
#include "http.h"
#include "loop.h"
#include "loop_priv.h"
#include "media.h"
#include "config.h"
#include "runtime.h"
#include "../testhooks.h"

std::atomic<int> g_pause_ms{PAUSE_MS};
std::atomic<int> g_search_wait_ms{SEARCH_WAIT_MS};

namespace {

constexpr int EVENT_BATCH = 64;      // ready descriptors taken per wait
constexpr size_t HEAD_END_BACK = 2;  // bytes of a head end that may precede its last byte
constexpr int ACCEPT_BATCH = 32;     // connections accepted per readiness of the listener
// The poller holds the connections, the refusals, the listener, the stop
// and wake-up descriptors.
constexpr int POLLER_CAP = MAX_CONNS + MAX_REFUSING + 3;

// Tags of the loop's own descriptors; a connection's tag is its record.
char tag_listen;
char tag_wake;
char tag_stop;

plat_poller *g_poller;
plat_wake g_loop_wake;  // a worker handed a connection back
sock_t g_ls = -1;
conn *g_table[MAX_CONNS];
int g_nconns;
// Connections that found no room, between their first byte and the close
// after their 503; not counted in g_nconns and never evicted.
conn *g_refusing[MAX_REFUSING];
// What refused and lingering connections send is read here and dropped.
char g_sink[4096];
uint64_t g_accept_resume;  // 0, or when a paused listener is armed again
// Head buffers of connections that wait with no bytes, kept for the next
// head that arrives: a client asking one request at a time would otherwise
// take a fresh block from the allocator for every request. Bounded, so
// idle connections still cost only their record.
constexpr int HEAD_POOL = 64;
char *g_head_pool[HEAD_POOL];
int g_head_pooled;

char *head_buf_get(void) {
    if (g_head_pooled > 0) {
        return g_head_pool[--g_head_pooled];
    }
    return static_cast<char *>(mem_malloc(MAX_HEAD + 1));
}

void head_buf_put(char *b) {
    if (b != nullptr && g_head_pooled < HEAD_POOL) {
        g_head_pool[g_head_pooled++] = b;
    } else {
        free(b);
    }
}

// Searches waiting for a place, oldest first (the loop's own list).
conn *sw_head;
conn *sw_tail;

// Guarded by q_lock: the work queue (FIFO) and the hand-back list.
conn *wq_head;
conn *wq_tail;
conn *back_head;
// Guarded by q_lock too: a listener offered by loop_swap_listener, and the
// loop's answer (1 taken, -1 refused), signalled on swap_cond.
sock_t swap_ls = -1;
int swap_done;
plat_cond swap_cond;
plat_once_t swap_once = PLAT_ONCE_INIT;

void swap_init(void) {
    plat_cond_init(&swap_cond);
}

// Watches the offered listener instead of the old one, which is closed;
// connections already accepted stay. A listener the poller cannot take is
// refused and the old one stays.
void take_swap(void) {
    plat_guard g(&q_lock);
    if (swap_ls < 0) {
        return;
    }
    int ok = plat_sock_nonblock(swap_ls, 1) == 0 &&
             plat_poller_add(g_poller, swap_ls, PLAT_READ, &tag_listen) == 0;
    if (ok) {
        plat_poller_del(g_poller, g_ls);
        plat_sock_close(g_ls);
        g_ls = swap_ls;
        g_accept_resume = 0;
    }
    swap_ls = -1;
    swap_done = ok ? 1 : -1;
    plat_cond_broadcast(&swap_cond);
}

// Closes c without a word and forgets it; for connections the loop holds
// (or, after every thread has ended, any connection). A cut transfer is
// reset, so the system does not keep its unsent bytes for a peer that is
// not reading them.
void conn_close(conn *c) {
    plat_poller_del(g_poller, c->s);
    if (c->xfer != nullptr) {
        plat_sock_abort(c->s);
        media_xfer_free(c->xfer);
    } else {
        plat_sock_close(c->s);
    }
    head_buf_put(c->buf);
    free(c->body);
    if (c->in_refusals) {
        g_refusing[c->slot] = nullptr;
    } else {
        g_table[c->slot] = nullptr;
        g_nconns--;
    }
    free(c);
}

void rearm(conn *c, int want) {
    if (plat_poller_mod(g_poller, c->s, want | PLAT_ONESHOT, c) != 0) {
        conn_close(c);
    }
}

// One receive on a connection the loop reads: the bytes taken (> 0), or 0
// when nothing was there (c is armed again) or the peer ended or failed (c
// is closed); either way the caller is done with c.
long long loop_recv(conn *c, void *p, size_t n) {
    long long got = plat_recv(c->s, p, n);
    if (got == PLAT_AGAIN) {
        rearm(c, PLAT_READ);
        return 0;
    }
    if (got <= 0) {
        conn_close(c);
        return 0;
    }
    return got;
}

int peer_count(uint32_t peer) {
    int n = 0;
    for (const conn *c : g_table) {
        n += c != nullptr && c->peer == peer;
    }
    return n;
}

// The 503 of a full loop, offered once to the socket: a fresh connection
// takes it whole, and the loop never waits on a peer. 0 when all of it
// went out.
int send_busy(sock_t s, const char *extra = nullptr) {
    http_resp busy = {503, nullptr, nullptr, extra, 0, 0};
    sbuf b;
    sb_init(&b);
    respond_build(&b, &busy);
    int rc = -1;
    if (!b.oom) {
        rc = plat_send(s, b.p, b.n) == (long long)b.n ? 0 : -1;
    }
    sb_free(&b);
    return rc;
}

// A refused request is in (or as much of it as will be read): the 503 goes
// out and what the client still sends is dropped until BUSY_DRAIN_MS pass,
// so the close does not reset the answer away.
// An answer that ends the connection is out: what the peer still sends is
// dropped for ms (or LINGER_BYTES), so the close does not reset the answer
// away, and no worker waits for it.
void linger_begin(conn *c, uint64_t now, int ms) {
    plat_shutdown_wr(c->s);
    c->state = CONN_LINGER;
    head_buf_put(c->buf);
    c->buf = nullptr;
    free(c->body);
    c->body = nullptr;
    c->n = 0;
    c->deadline = now + (uint64_t)ms;
    rearm(c, PLAT_READ);
}

void refuse_answer(conn *c, uint64_t now) {
    if (send_busy(c->s) != 0) {
        conn_close(c);
        return;
    }
    linger_begin(c, now, BUSY_DRAIN_MS);
}

void wait_head(conn *c, uint64_t now);
int make_room(uint32_t peer, uint64_t now);

// A request that is to fetch media: a transfer, for whose sake a paused
// one may give up its place.
bool wants_transfer(const conn *c) {
    const char *p = c->buf + http_blank_prefix(c->buf, c->n);
    return strncmp(p, "GET /m/", 7) == 0 || strncmp(p, "GET /s/", 7) == 0 ||
           strncmp(p, "GET /a/", 7) == 0;
}

// Room for a refused connection whose head is in: made as for a newcomer,
// or, for a transfer, from a paused transfer (its own address's when that
// holds its whole share). 0 when there is room.
int room_for_refused(conn *c, uint64_t now) {
    if (make_room(c->peer, now) == 0) {
        return 0;
    }
    if (c->bad != 0 || !wants_transfer(c)) {
        return -1;
    }
    int own = peer_count(c->peer) >= MAX_CONNS_PER_PEER;
    if (!own && g_nconns < MAX_CONNS) {
        return 0;
    }
    conn *v = room_pause_victim(g_table, c->peer, own, now);
    if (v == nullptr) {
        return -1;
    }
    conn_close(v);
    return 0;
}

// A refused connection with its head in takes a free place and goes to a
// worker when room can be made, else gets its 503.
void admit_refused(conn *c, uint64_t now) {
    int slot = MAX_CONNS;
    if (room_for_refused(c, now) == 0) {
        slot = 0;
        while (slot < MAX_CONNS && g_table[slot] != nullptr) {
            slot++;
        }
    }
    if (slot >= MAX_CONNS) {
        refuse_answer(c, now);
        return;
    }
    g_refusing[c->slot] = nullptr;
    c->in_refusals = 0;
    c->slot = slot;
    g_table[slot] = c;
    g_nconns++;
    wait_head(c, now);
    loop_head_complete(c, now);
}

// Reads a refused request until the end of its head, MAX_HEAD bytes or
// BUSY_READ_MS; a peer that closes or fails first gets no answer.
void refuse_read(conn *c, uint64_t now) {
    if (c->buf == nullptr) {
        c->buf = head_buf_get();
        if (c->buf == nullptr) {
            refuse_answer(c, now);
            return;
        }
    }
    long long got = loop_recv(c, c->buf + c->n, MAX_HEAD - c->n);
    if (got == 0) {
        return;
    }
    if (conn_head_took(c, (size_t)got) == 0) {
        rearm(c, PLAT_READ);
        return;
    }
    admit_refused(c, now);
}

// Drops what a refused client sends after its 503, up to LINGER_BYTES,
// and closes once it ends.
void refuse_linger(conn *c) {
    for (;;) {
        long long got = loop_recv(c, g_sink, sizeof g_sink);
        if (got == 0) {
            return;
        }
        c->n += (size_t)got;
        if (c->n >= (size_t)LINGER_BYTES) {
            conn_close(c);
            return;
        }
    }
}

// A connection without room is read briefly when a refusal slot is free
// (its request may yet take a paused transfer's place, else it gets its
// 503), otherwise answered at once and closed.
void refuse(sock_t s, uint32_t peer, uint64_t now) {
    int slot = 0;
    while (slot < MAX_REFUSING && g_refusing[slot] != nullptr) {
        slot++;
    }
    conn *c = nullptr;
    if (slot < MAX_REFUSING) {
        c = static_cast<conn *>(mem_calloc(1, sizeof(conn)));
    }
    if (c != nullptr) {
        c->s = s;
        c->peer = peer;
        c->slot = slot;
        c->in_refusals = 1;
        c->state = CONN_REFUSE;
        c->since = now;
        c->deadline = now + BUSY_READ_MS;
        if (plat_poller_add(g_poller, s, PLAT_READ | PLAT_ONESHOT, c) == 0) {
            g_refusing[slot] = c;
            return;
        }
        free(c);
    }
    send_busy(s);
    plat_sock_close(s);
}

// Makes room for one more connection of peer: its own least useful
// waiting head when it holds its whole share, else, when the loop is full,
// the least useful one of the address holding the most. Paused transfers
// are not taken here. 0 when there is room.
int make_room(uint32_t peer, uint64_t now) {
    if (peer_count(peer) >= MAX_CONNS_PER_PEER) {
        conn *v = room_head_victim(g_table, peer, 1, now);
        if (v == nullptr) {
            return -1;
        }
        conn_close(v);
    }
    if (g_nconns >= MAX_CONNS) {
        conn *v = room_head_victim(g_table, peer, 0, now);
        if (v == nullptr) {
            return -1;
        }
        conn_close(v);
    }
    return 0;
}

// Bytes already buffered (a pipelined start) begin the head now.
void wait_head(conn *c, uint64_t now) {
    c->state = CONN_HEAD;
    c->since = now;
    c->head_at = now;
    c->blank = 0;
    c->ready = 0;
    c->deadline = head_deadline(c);
}

// Takes one accepted socket into the loop, or answers 503 when there is
// no room even after eviction.
void admit(sock_t s, uint32_t peer, uint64_t now) {
    if (plat_sock_nonblock(s, 1) != 0) {
        plat_sock_close(s);
        return;
    }
    if (make_room(peer, now) != 0) {
        refuse(s, peer, now);
        return;
    }
    conn *c = static_cast<conn *>(mem_calloc(1, sizeof(conn)));
    int slot = 0;
    while (slot < MAX_CONNS && g_table[slot] != nullptr) {
        slot++;
    }
    if (c == nullptr || slot == MAX_CONNS) {
        free(c);
        plat_sock_close(s);
        return;
    }
    plat_tcp_nodelay(s, 1);
    c->s = s;
    c->peer = peer;
    c->slot = slot;
    wait_head(c, now);
    if (plat_poller_add(g_poller, s, PLAT_READ | PLAT_ONESHOT, c) != 0) {
        free(c);
        plat_sock_close(s);
        return;
    }
    g_table[slot] = c;
    g_nconns++;
}

// Disarms the listener until ACCEPT_PAUSE_MS from now.
void pause_accepting(uint64_t now) {
    plat_poller_mod(g_poller, g_ls, 0, &tag_listen);
    g_accept_resume = now + ACCEPT_PAUSE_MS;
}

// Out of descriptors. The system says so before it looks at the backlog,
// so an empty backlog ends the batch. Otherwise an idle connection that
// was already waiting before this turn gives its own back (one accepted
// just now has had no chance to speak, and trading it for the next
// newcomer gains nothing); without one, accepting rests for
// ACCEPT_PAUSE_MS (the listener stays open and the system keeps the
// waiting connections in its backlog). Returns 1 when accepting goes on.
int out_of_descriptors(uint64_t now) {
    if ((plat_poll_stop(g_ls, PLAT_READ, -1, 0) & PLAT_READ) == 0) {
        return 0;
    }
    conn *v = room_head_victim(g_table, 0, 0, now);
    if (v != nullptr && v->since < now) {
        conn_close(v);
        return 1;
    }
    pause_accepting(now);
    return 0;
}

void accept_some(uint64_t now) {
    for (int i = 0; i < ACCEPT_BATCH && g_accept_resume == 0; i++) {
        uint32_t peer = 0;
        sock_t s = plat_accept(g_ls, &peer);
        if (s == PLAT_AGAIN) {
            return;
        }
        if (s == PLAT_NOFD) {
            if (out_of_descriptors(now) == 0) {
                return;
            }
            continue;
        }
        if (s < 0) {
            // Any other failure closes nothing; resting keeps a broken
            // listener from spinning the loop.
            pause_accepting(now);
            return;
        }
        admit(s, peer, now);
    }
}

void queue_work(conn *c) {
    c->state = CONN_WORK;
    c->next = nullptr;
    plat_guard g(&q_lock);
    if (wq_tail != nullptr) {
        wq_tail->next = c;
    } else {
        wq_head = c;
    }
    wq_tail = c;
    plat_cond_signal(&q_cond);
}

// One receive into the head buffer. A head that is complete, too long or
// carries a NUL byte goes to a worker (which answers the error); a peer
// that closed or failed is closed silently.
// The head's wait follows its progress: its first byte starts the clock.
void head_progress(conn *c, size_t had, uint64_t now) {
    if (had == 0) {
        c->head_at = now;
    }
    c->deadline = head_deadline(c);
}

void read_head(conn *c, uint64_t now) {
    if (c->buf == nullptr) {
        c->buf = head_buf_get();
        if (c->buf == nullptr) {
            respond_oom_once(c->s);
            conn_close(c);
            return;
        }
    }
    long long got = loop_recv(c, c->buf + c->n, MAX_HEAD - c->n);
    if (got == 0) {
        return;
    }
    size_t had = c->n;
    if (conn_head_took(c, (size_t)got) == 0) {
        head_progress(c, had, now);
        rearm(c, PLAT_READ);
        return;
    }
    loop_head_complete(c, now);
}

void conn_ready(conn *c, uint64_t now) {
    if (c->state == CONN_HEAD) {
        read_head(c, now);
    } else if (c->state == CONN_BODY) {
        loop_body_read(c, now);
    } else if (c->state == CONN_PARKED) {
        queue_work(c);
    } else if (c->state == CONN_REFUSE) {
        refuse_read(c, now);
    } else if (c->state == CONN_LINGER) {
        refuse_linger(c);
    }
}

// A Search without a place waits here, not on a worker: no event is armed
// for it (its request is whole) until it gets a place or its time is up.
void search_hold(conn *c, uint64_t now) {
    c->state = CONN_SEARCH;
    c->since = now;
    c->deadline = now + (uint64_t)g_search_wait_ms.load();
    c->next = nullptr;
    if (sw_tail != nullptr) {
        sw_tail->next = c;
    } else {
        sw_head = c;
    }
    sw_tail = c;
    search_wait_begin();
}

void search_unlink(conn *c) {
    conn **pp = &sw_head;
    conn *prev = nullptr;
    while (*pp != nullptr && *pp != c) {
        prev = *pp;
        pp = &(*pp)->next;
    }
    if (*pp == c) {
        *pp = c->next;
        if (sw_tail == c) {
            sw_tail = prev;
        }
    }
    c->next = nullptr;
}

// Gives freed places to the waiting Searches in order of arrival (one whose
// address still runs one is passed over until it is done).
void search_admit_waiting(void) {
    conn *c = sw_head;
    while (c != nullptr) {
        conn *nx = c->next;
        if (search_wait_admit(c->peer)) {
            search_unlink(c);
            c->searching = 1;
            queue_work(c);
        }
        c = nx;
    }
}

// A Search that waited SEARCH_WAIT_MS is answered 503 with Retry-After.
void search_give_up(conn *c, uint64_t now) {
    search_unlink(c);
    search_wait_end();
    char extra[40];
    snprintf(extra, sizeof extra, "Retry-After: %d\r\n", SEARCH_RETRY_AFTER_S);
    if (send_busy(c->s, extra) != 0) {
        conn_close(c);
        return;
    }
    linger_begin(c, now, BUSY_DRAIN_MS);
}

// Kept alive: the next head is waited for, or, when it is already in buf
// (a worker leaves a pipelined request with a body to the loop), taken on.
void give_head(conn *c, uint64_t now) {
    if (c->n == 0) {
        head_buf_put(c->buf);
        c->buf = nullptr;
    }
    wait_head(c, now);
    if (c->buf != nullptr && http_head_end(c->buf, c->n) != nullptr) {
        loop_head_complete(c, now);
        return;
    }
    rearm(c, PLAT_READ);
}

// Takes back what the workers handed back: a closed connection is
// forgotten, a kept-alive one waits for its next head, a parked transfer
// for writability under the pause limit.
void take_back(uint64_t now) {
    plat_wake_drain(&g_loop_wake);
    conn *list;
    {
        plat_guard g(&q_lock);
        list = back_head;
        back_head = nullptr;
    }
    while (list != nullptr) {
        conn *c = list;
        list = c->next;
        c->next = nullptr;
        if (c->give == GIVE_CLOSE) {
            conn_close(c);
        } else if (c->give == GIVE_HEAD) {
            give_head(c, now);
        } else if (c->give == GIVE_LINGER) {
            linger_begin(c, now, LINGER_MS);
        } else if (c->give == GIVE_SEARCH) {
            search_hold(c, now);
        } else {
            c->state = CONN_PARKED;
            c->since = now;
            c->deadline = now + (uint64_t)g_pause_ms.load();
            rearm(c, PLAT_WRITE);
        }
    }
    search_admit_waiting();
}

// Closes every wait that ran out; returns the time until the next one
// ends (or the accept pause does), -1 when nothing is timed.
int expire(uint64_t now) {
    uint64_t next = UINT64_MAX;
    for (int i = 0; i < MAX_CONNS; i++) {
        conn *c = g_table[i];
        if (c == nullptr || c->state == CONN_WORK) {
            continue;
        }
        if (c->deadline <= now) {
            if (c->state == CONN_SEARCH) {
                search_give_up(c, now);  // answered, it drains for a while
            } else {
                conn_close(c);
            }
            c = g_table[i];
            if (c == nullptr) {
                continue;
            }
        }
        next = c->deadline < next ? c->deadline : next;
    }
    // A refusal whose read ran out answers, and its drain then runs out too.
    for (int i = 0; i < MAX_REFUSING; i++) {
        conn *c = g_refusing[i];
        if (c != nullptr && c->deadline <= now) {
            if (c->state == CONN_REFUSE) {
                refuse_answer(c, now);
            } else {
                conn_close(c);
            }
        }
        c = g_refusing[i];
        if (c != nullptr) {
            next = c->deadline < next ? c->deadline : next;
        }
    }
    if (g_accept_resume != 0) {
        if (g_accept_resume <= now) {
            g_accept_resume = 0;
            plat_poller_mod(g_poller, g_ls, PLAT_READ, &tag_listen);
        } else {
            next = g_accept_resume < next ? g_accept_resume : next;
        }
    }
    if (next == UINT64_MAX) {
        return -1;
    }
    uint64_t left = next - now;
    return left > (uint64_t)INT32_MAX ? INT32_MAX : (int)left;
}

}  // namespace

void loop_conn_close(conn *c) {
    conn_close(c);
}

void loop_rearm(conn *c, int want) {
    rearm(c, want);
}

void loop_queue_work(conn *c) {
    queue_work(c);
}

namespace {

// Empty lines before a request line belong to no request: they are dropped
// as they come, so the buffer always starts with the request line (or is
// empty, the connection still idle), and counted against the head limit.
void drop_blank_lines(conn *c) {
    size_t skip = http_blank_prefix(c->buf, c->n);
    if (skip > 0) {
        memmove(c->buf, c->buf + skip, c->n - skip);
        c->n -= skip;
        c->buf[c->n] = 0;
        c->blank += skip;
    }
}

}  // namespace

// The bytes before the new ones hold no head end, so the search resumes
// two bytes back, where the longest end (LF CR LF) may have begun: a head
// that arrives a byte at a time is scanned in linear time.
int conn_head_took(conn *c, size_t got) {
    if (memchr(c->buf + c->n, 0, got) != nullptr) {
        c->bad = 400;
    }
    size_t from = c->n > HEAD_END_BACK ? c->n - HEAD_END_BACK : 0;
    c->n += got;
    c->buf[c->n] = 0;
    if (from == 0) {
        drop_blank_lines(c);
    }
    if (c->bad == 0 && http_head_scan(c->buf + from, c->n - from) == nullptr) {
        if (c->n + c->blank < MAX_HEAD) {
            return 0;
        }
        c->bad = 431;
    }
    return 1;
}

int loop_open(sock_t ls) {
    g_poller = plat_poller_new(POLLER_CAP, 0);
    if (g_poller == nullptr) {
        return -1;
    }
    g_ls = ls;
    g_accept_resume = 0;
    search_admission_reset(cfg.workers);
    // Accepting until the backlog is empty must never block the loop.
    int ok = plat_sock_nonblock(ls, 1) == 0;
    ok = ok && plat_wake_open(&g_loop_wake) == 0;
    ok = ok && plat_poller_add(g_poller, g_loop_wake.rfd, PLAT_READ, &tag_wake) == 0;
    ok = ok && plat_poller_add(g_poller, ls, PLAT_READ, &tag_listen) == 0;
    if (ok && g_stop_wake.rfd >= 0) {
        ok = plat_poller_add(g_poller, g_stop_wake.rfd, PLAT_READ, &tag_stop) == 0;
    }
    if (!ok) {
        loop_close();
        return -1;
    }
    return 0;
}

// Without a stop descriptor the loop waits in slices and looks at the flag.
void *loop_main(void *arg) {
    (void)arg;
    plat_event ev[EVENT_BATCH];
    int ms = -1;
    while (g_stop.load() == 0) {
        if (g_stop_wake.rfd < 0 && (ms < 0 || ms > WAIT_SLICE_MS)) {
            ms = WAIT_SLICE_MS;
        }
        int n = plat_poller_wait(g_poller, ev, EVENT_BATCH, ms);
        uint64_t now = plat_now_ms();
        // Accepting may evict, and taking back may close, connections whose
        // events are later in this batch: both wait until the batch is done.
        int listen = 0;
        int wake = 0;
        for (int i = 0; i < n; i++) {
            if (ev[i].tag == &tag_listen) {
                listen = 1;
            } else if (ev[i].tag == &tag_wake) {
                wake = 1;
            } else if (ev[i].tag != &tag_stop) {
                conn_ready(static_cast<conn *>(ev[i].tag), now);
            }
        }
        if (wake) {
            take_back(now);
            take_swap();
        }
        if (listen && g_stop.load() == 0) {
            accept_some(now);
        }
        ms = expire(now);
    }
    return nullptr;
}

void loop_close(void) {
    for (conn *c : g_table) {
        if (c != nullptr) {
            conn_close(c);
        }
    }
    for (conn *c : g_refusing) {
        if (c != nullptr) {
            conn_close(c);
        }
    }
    wq_head = nullptr;
    wq_tail = nullptr;
    back_head = nullptr;
    while (g_head_pooled > 0) {
        free(g_head_pool[--g_head_pooled]);
    }
    sw_head = nullptr;
    sw_tail = nullptr;
    plat_poller_free(g_poller);
    g_poller = nullptr;
    plat_wake_close(&g_loop_wake);
    g_ls = -1;
}

int loop_swap_listener(sock_t ls) {
    plat_once(&swap_once, swap_init);
    plat_guard g(&q_lock);
    swap_ls = ls;
    swap_done = 0;
    plat_wake_signal(&g_loop_wake);
    uint64_t end = plat_now_ms() + LOOP_SWAP_MS;
    while (swap_done == 0 && plat_now_ms() < end && g_stop.load() == 0) {
        plat_cond_wait_ms(&swap_cond, &q_lock, WAIT_SLICE_MS);
    }
    if (swap_done != 1) {
        swap_ls = -1;
        return -1;
    }
    return 0;
}

conn *work_pop(void) {
    plat_guard g(&q_lock);
    while (wq_head == nullptr && g_stop.load() == 0) {
        plat_cond_wait_ms(&q_cond, &q_lock, -1);
    }
    if (g_stop.load() != 0) {
        return nullptr;
    }
    conn *c = wq_head;
    wq_head = c->next;
    if (wq_head == nullptr) {
        wq_tail = nullptr;
    }
    c->next = nullptr;
    return c;
}

void loop_wake(void) {
    plat_wake_signal(&g_loop_wake);
}

// Only the hand-back that finds the list empty wakes the loop: one that
// finds it full joins a wake-up already on its way, since the loop drains
// its wake-up before it takes the list (both under q_lock's order).
void loop_give_back(conn *c, int give) {
    c->give = give;
    bool first;
    {
        plat_guard g(&q_lock);
        first = back_head == nullptr;
        c->next = back_head;
        back_head = c;
    }
    if (first) {
        plat_wake_signal(&g_loop_wake);
    }
}
