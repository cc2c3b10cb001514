// The I/O loop: accepts connections, reads request heads incrementally,
// parks transfers until their peer drains the socket, enforces the limits
// of the waits and the capacity (MAX_CONNS, a share per peer, eviction of
// the oldest idle connection, a 503 after reading the request of one that
// finds no room), and hands connections with work to the workers through
// the work queue. Only the loop thread touches the table, the poller and
// the sockets of connections it holds; the queue and the hand-back list
// are guarded by q_lock.
#include <stdlib.h>
#include <string.h>

#include "../limits.h"
#include "../plat/plat.h"
#include "../util/mem.h"
#include "../util/sbuf.h"
#include "http.h"
#include "loop.h"
#include "media.h"
#include "runtime.h"
#include "../testhooks.h"

std::atomic<int> g_pause_ms{PAUSE_MS};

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
// What refused connections send is read here and dropped.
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
    if (c->state == CONN_REFUSE || c->state == CONN_LINGER) {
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

// A connection the loop may close to make room: one waiting for a request
// of which no byte has come, or a paused transfer.
int evictable(const conn *c) {
    return (c->state == CONN_HEAD && c->n == 0) || c->state == CONN_PARKED;
}

// The evictable connection that has waited longest, of peer when only is
// set, or NULL.
conn *oldest_idle(uint32_t peer, int only) {
    conn *best = nullptr;
    for (conn *c : g_table) {
        if (c == nullptr || !evictable(c) || (only && c->peer != peer)) {
            continue;
        }
        if (best == nullptr || c->since < best->since) {
            best = c;
        }
    }
    return best;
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
int send_busy(sock_t s) {
    http_resp busy = {503, nullptr, nullptr, nullptr, 0, 0};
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
void refuse_answer(conn *c, uint64_t now) {
    if (send_busy(c->s) != 0) {
        conn_close(c);
        return;
    }
    plat_shutdown_wr(c->s);
    c->state = CONN_LINGER;
    c->n = 0;
    c->deadline = now + BUSY_DRAIN_MS;
    rearm(c, PLAT_READ);
}

// Reads a refused request until the end of its head (looked for across
// reads through the two bytes kept in tail), MAX_HEAD bytes or
// BUSY_READ_MS; a peer that closes or fails first gets no answer.
void refuse_read(conn *c, uint64_t now) {
    for (;;) {
        if (c->n >= (size_t)MAX_HEAD) {
            refuse_answer(c, now);
            return;
        }
        size_t kept = c->n < sizeof c->tail ? c->n : sizeof c->tail;
        memcpy(g_sink, c->tail + sizeof c->tail - kept, kept);
        size_t room = MAX_HEAD - c->n;
        if (room > sizeof g_sink - kept) {
            room = sizeof g_sink - kept;
        }
        long long got = loop_recv(c, g_sink + kept, room);
        if (got == 0) {
            return;
        }
        c->n += (size_t)got;
        size_t have = kept + (size_t)got;
        if (http_head_end(g_sink, have) != nullptr) {
            refuse_answer(c, now);
            return;
        }
        if (have >= sizeof c->tail) {
            memcpy(c->tail, g_sink + have - sizeof c->tail, sizeof c->tail);
        } else {
            c->tail[0] = c->tail[1];
            c->tail[1] = g_sink[have - 1];
        }
    }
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

// A connection without room is read briefly before its 503 when a refusal
// slot is free, else answered at once and closed.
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

// Makes room for one more connection of peer: its own oldest idle one when
// it holds its whole share, then the oldest idle one of all when the loop
// is full. 0 when there is room.
int make_room(uint32_t peer) {
    if (peer_count(peer) >= MAX_CONNS_PER_PEER) {
        conn *v = oldest_idle(peer, 1);
        if (v == nullptr) {
            return -1;
        }
        conn_close(v);
    }
    if (g_nconns >= MAX_CONNS) {
        conn *v = oldest_idle(0, 0);
        if (v == nullptr) {
            return -1;
        }
        conn_close(v);
    }
    return 0;
}

void wait_head(conn *c, uint64_t now) {
    c->state = CONN_HEAD;
    c->since = now;
    c->deadline = now + HEAD_DEADLINE_MS;
}

// Takes one accepted socket into the loop, or answers 503 when there is
// no room even after eviction.
void admit(sock_t s, uint32_t peer, uint64_t now) {
    if (plat_sock_nonblock(s, 1) != 0) {
        plat_sock_close(s);
        return;
    }
    if (make_room(peer) != 0) {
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
    conn *v = oldest_idle(0, 0);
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
void read_head(conn *c) {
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
    if (conn_head_took(c, (size_t)got) == 0) {
        rearm(c, PLAT_READ);
        return;
    }
    queue_work(c);
}

void conn_ready(conn *c, uint64_t now) {
    if (c->state == CONN_HEAD) {
        read_head(c);
    } else if (c->state == CONN_PARKED) {
        queue_work(c);
    } else if (c->state == CONN_REFUSE) {
        refuse_read(c, now);
    } else if (c->state == CONN_LINGER) {
        refuse_linger(c);
    }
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
            if (c->n == 0) {
                head_buf_put(c->buf);
                c->buf = nullptr;
            }
            wait_head(c, now);
            rearm(c, PLAT_READ);
        } else {
            c->state = CONN_PARKED;
            c->since = now;
            c->deadline = now + (uint64_t)g_pause_ms.load();
            rearm(c, PLAT_WRITE);
        }
    }
}

// Closes every wait that ran out; returns the time until the next one
// ends (or the accept pause does), -1 when nothing is timed.
int expire(uint64_t now) {
    uint64_t next = UINT64_MAX;
    for (conn *c : g_table) {
        if (c == nullptr || c->state == CONN_WORK) {
            continue;
        }
        if (c->deadline <= now) {
            conn_close(c);
            continue;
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
    if (c->bad == 0 && http_head_end(c->buf + from, c->n - from) == nullptr) {
        if (c->n < MAX_HEAD) {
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
