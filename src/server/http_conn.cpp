// The HTTP worker: serves the connections the I/O loop hands it. A
// connection arrives with a complete request head in its buffer (or an
// error to answer, or a parked transfer to continue); the worker parses
// the head, reads the body under its limits, answers, and goes on while
// pipelined heads are buffered. Then it hands the connection back: closed,
// kept alive (the loop waits for the next head), or parked.
#include <stdlib.h>
#include <string.h>

#include "../limits.h"
#include "../plat/plat.h"
#include "hostev.h"
#include "http.h"
#include "loop.h"
#include "media.h"
#include "runtime.h"
#include "sock.h"
#include "../util/mem.h"
#include "../util/text.h"

namespace {

constexpr char CONTINUE_LINE[] = "HTTP/1.1 100 Continue\r\n\r\n";

// Bytes received (> 0), 0 when nothing was there after all, -1 when the
// peer closed or the receive failed.
long recv_some(sock_t s, char *p, size_t n) {
    long long r = plat_recv(s, p, n);
    if (r > 0) {
        return (long)r;
    }
    return r == PLAT_AGAIN ? 0 : -1;
}

// The time limits of one body: it must progress at least every
// BODY_IDLE_MS and be complete within BODY_DEADLINE_MS of its start.
struct body_clock {
    uint64_t total;  // the whole body's deadline
    uint64_t idle;   // the deadline of the next progress
};

body_clock body_clock_start(void) {
    uint64_t now = plat_now_ms();
    return body_clock{now + BODY_DEADLINE_MS, now + BODY_IDLE_MS};
}

// Waits under k's limits for body bytes and receives up to n of them at p:
// their count (0 when nothing was there after all), or -1 when a limit
// passed, the peer closed or the receive failed. Progress restarts the idle
// limit.
long body_recv(sock_t s, body_clock *k, char *p, size_t n) {
    if (sock_wait(s, PLAT_READ, k->idle < k->total ? k->idle : k->total) <= 0) {
        return -1;
    }
    long got = recv_some(s, p, n);
    if (got > 0) {
        k->idle = plat_now_ms() + BODY_IDLE_MS;
    }
    return got;
}

// Receives the rest of the body after the have bytes already copied, under
// the limits of a body_clock. 0, or -1 for a silent close.
int read_body(conn *c, http_req *r, size_t have) {
    body_clock k = body_clock_start();
    while (have < r->body_n) {
        long got = body_recv(c->s, &k, r->body + have, r->body_n - have);
        if (got < 0) {
            return -1;
        }
        have += (size_t)got;
    }
    return 0;
}

// Receives and decodes a chunked body whose coded bytes start at buf[hl]:
// under the limits of a body_clock, into r->body (room for MAX_BODY). Coded
// bytes are dropped from buf as soon as they are decoded, so the head stays
// in place and the buffer never fills; bytes after the body stay for the
// next request. 0, or -1 with *bad the status to answer (0: silent close).
int read_chunked(conn *c, http_req *r, size_t hl, int *bad) {
    chunk_dec d;
    chunk_init(&d);
    body_clock k = body_clock_start();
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
        long got = body_recv(c->s, &k, c->buf + c->n, MAX_HEAD - c->n);
        if (got < 0) {
            return -1;
        }
        c->n += (size_t)got;
        c->buf[c->n] = 0;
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

// Parses the complete head at the front of buf and reads its body: 1 with
// a complete request in r (the caller frees r->body), or 0 when the
// connection is to end, with *bad the status to answer first or 0. The
// body is freed here on every path that does not hand it over.
int read_request(conn *c, http_req *r, int *bad) {
    memset(r, 0, sizeof *r);
    *bad = 0;
    long hl = (long)(http_head_end(c->buf, c->n) - c->buf);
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

// Ends the sending side and drops what the peer still sends, for at most ms
// and LINGER_BYTES, so the close does not reset an answer away.
void linger_drain(sock_t s, int ms) {
    plat_shutdown_wr(s);
    uint64_t deadline = plat_now_ms() + (uint64_t)ms;
    size_t dropped = 0;
    char sink[4096];
    while (dropped < LINGER_BYTES && sock_wait(s, PLAT_READ, deadline) > 0) {
        long got = recv_some(s, sink, sizeof sink);
        if (got < 0) {
            return;
        }
        dropped += (size_t)got;
    }
}

// Answers an error status without keep-alive and lets the peer's remaining
// bytes drain, so the close does not reset the answer away.
int answer_bad(sock_t s, int bad) {
    http_resp r = {bad, nullptr, nullptr, nullptr, 0, 0};
    if (bad != 0 && respond_simple(s, &r) == 0) {
        linger_drain(s, LINGER_MS);
    }
    return GIVE_CLOSE;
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

// Waits up to NEXT_REQUEST_GRACE_MS for more of the next head, with the
// checks of the loop's reading: 1 when buf holds a complete head or c->bad
// an error to answer, 0 when the loop is to wait for the rest, -1 when the
// peer closed or failed.
int next_head_soon(conn *c) {
    if (c->buf == nullptr || sock_wait(c->s, PLAT_READ, plat_now_ms() + NEXT_REQUEST_GRACE_MS) <= 0) {
        return 0;
    }
    long got = recv_some(c->s, c->buf + c->n, MAX_HEAD - c->n);
    if (got < 0) {
        return -1;
    }
    return conn_head_took(c, (size_t)got);
}

// Serves the requests whose heads are complete in buf, and those that
// follow within the grace; what to hand back.
int serve_heads(conn *c) {
    for (;;) {
        if (g_stop.load() != 0) {
            return GIVE_CLOSE;
        }
        if (c->buf == nullptr || http_head_end(c->buf, c->n) == nullptr) {
            int soon = c->reqs > 0 ? next_head_soon(c) : 0;
            if (soon <= 0) {
                return soon < 0 ? GIVE_CLOSE : GIVE_HEAD;
            }
            if (c->bad != 0) {
                return answer_bad(c->s, c->bad);
            }
        }
        http_req rq;
        int bad = 0;
        if (!read_request(c, &rq, &bad)) {
            return answer_bad(c->s, bad);
        }
        t_peer = c->peer;
        hostev_client(c->peer, req_hdr(&rq, "User-Agent"));
        int keep = keep_alive(&rq, c->reqs);
        media_xfer *park = nullptr;
        int rc = handle(c->s, &rq, keep, &park);
        free(rq.body);
        conn_consume(c);
        c->reqs++;
        if (rc == HTTP_PARKED) {
            c->xfer = park;
            return GIVE_PARK;
        }
        if (!keep || rc != 0) {
            return GIVE_CLOSE;
        }
    }
}

// One turn of a connection: an error the loop found, a parked transfer
// that may go on, or the buffered heads.
int serve_turn(conn *c) {
    if (c->bad != 0) {
        return answer_bad(c->s, c->bad);
    }
    if (c->xfer != nullptr) {
        int rc = media_resume(c->s, c->xfer);
        if (rc == HTTP_PARKED) {
            return GIVE_PARK;
        }
        int keep = media_xfer_keep(c->xfer);
        media_xfer_free(c->xfer);
        c->xfer = nullptr;
        if (rc != 0 || !keep) {
            return GIVE_CLOSE;
        }
    }
    return serve_heads(c);
}

}  // namespace

void *worker_main(void *arg) {
    (void)arg;
    sbuf bufs[WB_COUNT];
    work_bufs_begin(bufs);
    for (;;) {
        conn *c = work_pop();
        if (c == nullptr) {
            break;
        }
        loop_give_back(c, serve_turn(c));
    }
    work_bufs_end();
    return nullptr;
}
