// The HTTP worker: takes accepted connections from the queue and serves the
// requests on each until it ends. Reading and sending wait in slices of at
// most WAIT_SLICE_MS under overall deadlines, so neither a silent or
// dripping client nor one that stops reading holds a worker (or a stop)
// beyond the limits.
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "ormex_internal.h"

namespace {

// One connection. The bytes of the request being answered stay at the
// front of buf until it has been answered, because its header pointers
// point there; only then are pipelined bytes moved down.
struct conn {
    sock_t s;
    char buf[MAX_HEAD + 1];  // received bytes plus a terminating NUL
    size_t n;                // received bytes in buf not yet consumed
    size_t take;             // bytes at the front that belong to the current request
};

// Error statuses of the reader; each is answered and the connection closed.
struct status_text {
    int code;
    const char *reason;
};
constexpr status_text READ_ERRORS[] = {
    {400, "Bad Request"},
    {411, "Length Required"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {417, "Expectation Failed"},
    {431, "Request Header Fields Too Large"},
    {501, "Not Implemented"},
    {503, "Service Unavailable"},
    {505, "HTTP Version Not Supported"},
};
static_assert(sizeof READ_ERRORS / sizeof READ_ERRORS[0] == 9, "one row per reader status");

constexpr char CONTINUE_LINE[] = "HTTP/1.1 100 Continue\r\n\r\n";

// After an error answer, input the peer is still sending is read and
// dropped for a moment, so closing does not reset the connection before
// the peer has read the answer.
constexpr int LINGER_MS = 1000;
constexpr size_t LINGER_BYTES = 1 << 20;

const char *reason_of(int code) {
    for (const status_text &e : READ_ERRORS) {
        if (e.code == code) {
            return e.reason;
        }
    }
    return "Bad Request";
}


// Bytes received (> 0), 0 when nothing was there after all, -1 when the
// peer closed or the receive failed.
long recv_some(sock_t s, char *p, size_t n) {
    ssize_t r = recv(s, p, n, MSG_DONTWAIT);
    if (r > 0) {
        return (long)r;
    }
    if (r < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) {
        return 0;
    }
    return -1;
}

// Receives until buf holds a complete head; its length, or -1 with *bad
// set to the status to answer (0 for a silent close). The head must be
// complete within HEAD_DEADLINE_MS of the first wait, however the bytes
// trickle in.
long read_head(conn *c, int *bad) {
    uint64_t deadline = 0;
    const char *end = http_head_end(c->buf, c->n);
    while (end == nullptr) {
        if (c->n >= MAX_HEAD) {
            *bad = 431;
            return -1;
        }
        if (deadline == 0) {
            deadline = plat_now_ms() + HEAD_DEADLINE_MS;
        }
        if (sock_wait(c->s, 1, deadline, WAIT_SLICE_MS) <= 0) {
            return -1;
        }
        long got = recv_some(c->s, c->buf + c->n, MAX_HEAD - c->n);
        if (got < 0) {
            return -1;
        }
        if (memchr(c->buf + c->n, 0, (size_t)got) != nullptr) {
            *bad = 400;
            return -1;
        }
        c->n += (size_t)got;
        c->buf[c->n] = 0;
        end = http_head_end(c->buf, c->n);
    }
    return (long)(end - c->buf);
}

// Receives the rest of the body after the have bytes already copied: it
// must progress at least every BODY_IDLE_MS and be complete within
// BODY_DEADLINE_MS. 0, or -1 for a silent close.
int read_body(conn *c, http_req *r, size_t have) {
    uint64_t now = plat_now_ms();
    uint64_t total = now + BODY_DEADLINE_MS;
    uint64_t idle = now + BODY_IDLE_MS;
    while (have < r->body_n) {
        if (sock_wait(c->s, 1, idle < total ? idle : total, WAIT_SLICE_MS) <= 0) {
            return -1;
        }
        long got = recv_some(c->s, r->body + have, r->body_n - have);
        if (got < 0) {
            return -1;
        }
        if (got > 0) {
            have += (size_t)got;
            idle = plat_now_ms() + BODY_IDLE_MS;
        }
    }
    return 0;
}

// Receives and decodes a chunked body whose coded bytes start at buf[hl]:
// under the limits of read_body, into r->body (room for MAX_BODY). Coded
// bytes are dropped from buf as soon as they are decoded, so the head stays
// in place and the buffer never fills; bytes after the body stay for the
// next request. 0, or -1 with *bad the status to answer (0: silent close).
int read_chunked(conn *c, http_req *r, size_t hl, int *bad) {
    chunk_dec d;
    chunk_init(&d);
    uint64_t now = plat_now_ms();
    uint64_t total = now + BODY_DEADLINE_MS;
    uint64_t idle = now + BODY_IDLE_MS;
    for (;;) {
        size_t used = 0;
        int rc = chunk_feed(&d, c->buf + hl, c->n - hl, r->body, MAX_BODY, &used);
        if (rc == 1) {
            r->body_n = d.out;
            c->take = hl + used;
            return 0;
        }
        if (rc != 0) {
            *bad = rc;
            return -1;
        }
        c->n = hl;
        c->buf[c->n] = 0;
        if (c->n >= MAX_HEAD) {
            *bad = 431;
            return -1;
        }
        if (sock_wait(c->s, 1, idle < total ? idle : total, WAIT_SLICE_MS) <= 0) {
            return -1;
        }
        long got = recv_some(c->s, c->buf + c->n, MAX_HEAD - c->n);
        if (got < 0) {
            return -1;
        }
        if (got > 0) {
            c->n += (size_t)got;
            c->buf[c->n] = 0;
            idle = plat_now_ms() + BODY_IDLE_MS;
        }
    }
}

// Tells a client that waits for it to send the body, unless the body (or
// its start) is already here. 0, or -1 when the peer is gone.
int send_continue(conn *c, const http_req *r, size_t have_bytes) {
    bool waits = r->chunked ? have_bytes == 0 : have_bytes < r->body_n;
    if (!r->expect_continue || !waits) {
        return 0;
    }
    return send_all(c->s, CONTINUE_LINE, sizeof CONTINUE_LINE - 1);
}

// Reads the body that follows the head of hl bytes; 0, or -1 with *bad set
// as read_chunked does.
int read_any_body(conn *c, http_req *r, size_t hl, int *bad) {
    size_t extra = c->n - hl;
    if (send_continue(c, r, extra) != 0) {
        return -1;
    }
    if (r->chunked) {
        return read_chunked(c, r, hl, bad);
    }
    size_t have = extra < r->body_n ? extra : r->body_n;
    memcpy(r->body, c->buf + hl, have);
    c->take = hl + have;
    return read_body(c, r, have);
}

// 1 with a complete request in r (the caller frees r->body), or 0 when the
// connection is to end, with *bad the status to answer first or 0. The body
// is freed here on every path that does not hand it over.
int read_request(conn *c, http_req *r, int *bad) {
    memset(r, 0, sizeof *r);
    *bad = 0;
    c->buf[c->n] = 0;
    long hl = read_head(c, bad);
    if (hl < 0) {
        return 0;
    }
    int st = http_parse_head(c->buf, (size_t)hl, r);
    if (st != 0) {
        *bad = st;
        return 0;
    }
    r->body = static_cast<char *>(mem_malloc((r->chunked ? (size_t)MAX_BODY : r->body_n) + 1));
    if (r->body == nullptr) {
        *bad = 503;
        return 0;
    }
    if (read_any_body(c, r, (size_t)hl, bad) != 0) {
        free(r->body);
        r->body = nullptr;
        return 0;
    }
    r->body[r->body_n] = 0;
    return 1;
}

// Drops the answered request from buf; a pipelined next request moves to
// the front.
void conn_consume(conn *c) {
    memmove(c->buf, c->buf + c->take, c->n - c->take);
    c->n -= c->take;
    c->take = 0;
    c->buf[c->n] = 0;
}

void linger_drain(sock_t s, int ms) {
    shutdown(s, SHUT_WR);
    uint64_t deadline = plat_now_ms() + (uint64_t)ms;
    size_t dropped = 0;
    char sink[4096];
    while (dropped < LINGER_BYTES && sock_wait(s, 1, deadline, WAIT_SLICE_MS) > 0) {
        long got = recv_some(s, sink, sizeof sink);
        if (got < 0) {
            return;
        }
        dropped += (size_t)got;
    }
}

// HTTP/1.1 keeps the connection unless told to close, HTTP/1.0 only when
// asked to; a close among the Connection options always wins. Never past
// MAX_REQUESTS answered requests.
int keep_alive(const http_req *r, int reqs) {
    if (req_hdr_has_token(r, "Connection", "close")) {
        return 0;
    }
    int keep = r->minor == 1 || req_hdr_has_token(r, "Connection", "keep-alive");
    return keep && reqs < MAX_REQUESTS - 1;
}

void serve_conn(conn *c) {
    for (int reqs = 0;; reqs++) {
        http_req rq;
        int bad = 0;
        if (!read_request(c, &rq, &bad)) {
            if (bad != 0 && respond_simple(c->s, bad, reason_of(bad), nullptr, nullptr, nullptr,
                                           0, 0) == 0) {
                linger_drain(c->s, LINGER_MS);
            }
            return;
        }
        int keep = keep_alive(&rq, reqs);
        int rc = handle(c->s, &rq, keep);
        free(rq.body);
        conn_consume(c);
        if (!keep || rc != 0 || g_stop.load() != 0) {
            return;
        }
    }
}

}  // namespace

// The accept thread runs this, so every wait is short: the request is read
// for at most BUSY_READ_MS (until its head is in or the buffer is full),
// and after the answer the rest is drained for at most BUSY_DRAIN_MS.
void http_refuse_busy(sock_t s) {
    char buf[MAX_HEAD + 1];
    size_t n = 0;
    uint64_t deadline = plat_now_ms() + BUSY_READ_MS;
    while (n < (size_t)MAX_HEAD && http_head_end(buf, n) == nullptr &&
           sock_wait(s, 1, deadline, BUSY_READ_MS) > 0) {
        long got = recv_some(s, buf + n, MAX_HEAD - n);
        if (got < 0) {
            return;
        }
        n += (size_t)got;
    }
    if (respond_simple(s, 503, "Service Unavailable", nullptr, nullptr, nullptr, 0, 0) == 0) {
        linger_drain(s, BUSY_DRAIN_MS);
    }
}

void *worker_main(void *arg) {
    (void)arg;
    for (;;) {
        sock_t s = conn_queue_pop();
        if (s < 0) {
            return nullptr;
        }
        conn *c = static_cast<conn *>(mem_malloc(sizeof(conn)));
        if (c == nullptr) {
            plat_sock_close(s);
            continue;
        }
        c->s = s;
        c->n = 0;
        c->take = 0;
        int one = 1;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (g_stop.load() == 0) {
            serve_conn(c);
        }
        free(c);
        plat_sock_close(s);
    }
}

// Tries the send first and waits only when the system takes nothing, so a
// stop never cuts a send that can proceed; the SEND_IDLE_MS limit restarts
// with every byte the peer takes.
int send_all(sock_t s, const void *p, size_t n) {
    const char *q = static_cast<const char *>(p);
    uint64_t idle = plat_now_ms() + SEND_IDLE_MS;
    while (n > 0) {
        size_t k = n < (size_t)MAX_SEND ? n : (size_t)MAX_SEND;
        ssize_t r = send(s, q, k, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (r > 0) {
            q += r;
            n -= (size_t)r;
            idle = plat_now_ms() + SEND_IDLE_MS;
            continue;
        }
        if (r == 0) {
            return -1;
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return -1;
        }
        if (sock_wait(s, 2, idle, WAIT_SLICE_MS) <= 0) {
            return -1;
        }
    }
    return 0;
}

// 1 when s is ready for want (1 read, 2 write), 0 when deadline (plat_now_ms)
// passed first, -1 when the wait failed or the server is stopping. Waits in
// slices of at most slice_ms, so a stop is seen within one slice.
int sock_wait(sock_t s, int want, uint64_t deadline, int slice_ms) {
    for (;;) {
        if (g_stop.load() != 0) {
            return -1;
        }
        uint64_t now = plat_now_ms();
        if (now >= deadline) {
            return 0;
        }
        uint64_t left = deadline - now;
        int ms = left < (uint64_t)slice_ms ? (int)left : slice_ms;
        int r = plat_poll1(s, want, ms);
        if (r < 0) {
            return -1;
        }
        if (r > 0) {
            return g_stop.load() != 0 ? -1 : 1;
        }
    }
}

// Switches O_NONBLOCK of s on or off; 0, or -1 when fcntl fails.
int sock_set_nonblock(sock_t s, int on) {
    int fl = fcntl(s, F_GETFL, 0);
    if (fl < 0) {
        return -1;
    }
    fl = on ? (fl | O_NONBLOCK) : (fl & ~O_NONBLOCK);
    return fcntl(s, F_SETFL, fl) < 0 ? -1 : 0;
}
