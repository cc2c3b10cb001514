// The HTTP worker: serves the connections the I/O loop hands it. A
// connection arrives with a complete request head in its buffer (or an
// error to answer, or a parked transfer to continue) and the body the loop
// read; the worker parses the head, answers, and goes on while pipelined
// requests are whole in the buffer. It never waits for a client's bytes
// beyond a short grace for the next head. Then it hands the connection back: closed,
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

// Bytes received (> 0), 0 when nothing was there after all, -1 when the
// peer closed or the receive failed.
long recv_some(sock_t s, char *p, size_t n) {
    long long r = plat_recv(s, p, n);
    if (r > 0) {
        return (long)r;
    }
    return r == PLAT_AGAIN ? 0 : -1;
}

// The body of the head of hl bytes: the one the loop read, or a
// Content-Length body already whole in buf. 0, or 503 out of memory.
int take_body(conn *c, http_req *r, size_t hl) {
    if (c->body != nullptr) {
        r->body = c->body;
        r->body_n = c->body_have;
        c->body = nullptr;
        c->body_cap = 0;
        c->take = hl;
        return 0;
    }
    r->body = static_cast<char *>(mem_malloc(r->body_n + 1));
    if (r->body == nullptr) {
        return 503;
    }
    memcpy(r->body, c->buf + hl, r->body_n);
    c->take = hl + r->body_n;
    return 0;
}

// 1 when the request at the front still needs bytes of its body that only
// the loop may wait for: a pipelined one the loop has not framed.
int body_for_loop(const conn *c) {
    if (c->ready) {
        return 0;
    }
    size_t hl = (size_t)(http_head_end(c->buf, c->n) - c->buf);
    char scratch[MAX_HEAD + 1];
    http_req r;
    if (http_framing(c->buf, hl, scratch, &r) != 0) {
        return 0;
    }
    return r.chunked || r.body_n > c->n - hl;
}

// Parses the complete head at the front of buf and takes its body: 1 with
// a complete request in r (the caller frees r->body), or 0 when the
// connection is to end, with *bad the status to answer first.
int read_request(conn *c, http_req *r, int *bad) {
    memset(r, 0, sizeof *r);
    *bad = 0;
    long hl = (long)(http_head_end(c->buf, c->n) - c->buf);
    int st = http_parse_head(c->buf, (size_t)hl, r);
    r->peer = c->peer;
    if (st != 0) {
        *bad = st;
        return 0;
    }
    *bad = take_body(c, r, (size_t)hl);
    if (*bad != 0) {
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
    c->ready = 0;
}

// Answers an error status without keep-alive; the loop then lets the
// peer's remaining bytes drain, so the close does not reset the answer away.
int answer_bad(sock_t s, int bad) {
    http_resp r = {bad, nullptr, nullptr, nullptr, 0, 0};
    if (bad != 0 && respond_simple(s, &r) == 0) {
        return GIVE_LINGER;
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

// A Search's place is freed as soon as its answer is out.
void search_release(conn *c) {
    if (c->searching) {
        c->searching = 0;
        search_done(c->peer);
    }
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
        if (body_for_loop(c)) {
            return GIVE_HEAD;
        }
        if (!c->searching && request_is_search(c)) {
            if (!search_try(c->peer)) {
                return GIVE_SEARCH;
            }
            c->searching = 1;
        }
        http_req rq;
        int bad = 0;
        if (!read_request(c, &rq, &bad)) {
            search_release(c);
            return answer_bad(c->s, bad);
        }
        t_peer = c->peer;
        hostev_client(c->peer, req_hdr(&rq, "User-Agent"));
        int keep = keep_alive(&rq, c->reqs);
        media_xfer *park = nullptr;
        int rc = handle(c->s, &rq, keep, &park);
        search_release(c);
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
