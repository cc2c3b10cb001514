// The loop's reading of request bodies: once a head is complete, its
// framing is read from a copy, and a Content-Length or chunked body is read
// here (decoded as it arrives), under the body's time limits, into a buffer
// that grows with what arrived; a client waiting for 100 Continue gets it
// from here. The worker is handed the whole request. Loop thread only.
#include <string.h>

#include "../limits.h"
#include "../plat/plat.h"
#include "../util/mem.h"
#include "http.h"
#include "loop.h"
#include "loop_priv.h"

namespace {

// A copy of a head whose framing the loop reads.
char g_scratch[MAX_HEAD + 1];
constexpr char CONTINUE_LINE[] = "HTTP/1.1 100 Continue\r\n\r\n";
constexpr size_t BODY_FIRST_ROOM = 4096;  // a body's first room: a SOAP envelope fits

// Room in the body for need bytes and a NUL, grown as bytes come, so a body
// that trickles holds only what has arrived. 0, or -1 out of memory.
int body_reserve(conn *c, size_t need) {
    if (need + 1 <= c->body_cap) {
        return 0;
    }
    size_t cap = c->body_cap != 0 ? c->body_cap * 2 : BODY_FIRST_ROOM;
    cap = cap < need + 1 ? need + 1 : cap;
    cap = cap > (size_t)MAX_BODY + 1 ? (size_t)MAX_BODY + 1 : cap;
    char *p = static_cast<char *>(mem_realloc(c->body, cap));
    if (p == nullptr) {
        return -1;
    }
    c->body = p;
    c->body_cap = cap;
    return 0;
}

// Moves the body bytes that follow the head in buf into the body (decoding
// a chunked one); bytes after the body stay for the next request. 1 when
// the body is complete, 0 while more is due, -1 with c->bad set.
int body_absorb(conn *c) {
    size_t extra = c->n - c->hl;
    size_t used = 0;
    int rc = 0;
    if (c->body_chunked) {
        size_t need = c->body_have + extra;
        if (body_reserve(c, need < (size_t)MAX_BODY ? need : (size_t)MAX_BODY) != 0) {
            c->bad = 503;
            return -1;
        }
        rc = chunk_feed(&c->ck, c->buf + c->hl, extra, c->body, MAX_BODY, &used);
        c->body_have = c->ck.out;
        if (rc != 0 && rc != 1) {
            c->bad = rc;
            return -1;
        }
    } else {
        used = extra < c->body_want - c->body_have ? extra : c->body_want - c->body_have;
        if (body_reserve(c, c->body_have + used) != 0) {
            c->bad = 503;
            return -1;
        }
        memcpy(c->body + c->body_have, c->buf + c->hl, used);
        c->body_have += used;
        rc = c->body_have == c->body_want;
    }
    memmove(c->buf + c->hl, c->buf + c->hl + used, extra - used);
    c->n -= used;
    c->buf[c->n] = 0;
    return rc;
}

// After bytes of the body: to a worker when it is complete or wrong, else
// wait for more.
void body_step(conn *c) {
    int rc = body_absorb(c);
    if (rc == 0) {
        loop_rearm(c, PLAT_READ);
        return;
    }
    c->ready = rc == 1;
    loop_queue_work(c);
}

// The body of the complete head of hl bytes is read here, under its time
// limits; a client that waits for 100 Continue is sent it first.
void body_begin(conn *c, const http_req *r, size_t hl, uint64_t now) {
    c->hl = hl;
    c->body_chunked = r->chunked;
    c->body_want = r->body_n;
    c->body_have = 0;
    chunk_init(&c->ck);
    c->state = CONN_BODY;
    c->body_at = now;
    c->deadline = now + BODY_IDLE_MS;
    size_t extra = c->n - hl;
    bool waits = r->chunked ? extra == 0 : extra < r->body_n;
    if (r->expect_continue && waits) {
        plat_send(c->s, CONTINUE_LINE, sizeof CONTINUE_LINE - 1);
    }
    body_step(c);
}

}  // namespace

void loop_body_read(conn *c, uint64_t now) {
    if (c->n >= (size_t)MAX_HEAD) {
        c->bad = 431;
        loop_queue_work(c);
        return;
    }
    long long got = plat_recv(c->s, c->buf + c->n, MAX_HEAD - c->n);
    if (got == PLAT_AGAIN) {
        loop_rearm(c, PLAT_READ);
        return;
    }
    if (got <= 0) {
        loop_conn_close(c);
        return;
    }
    c->n += (size_t)got;
    c->buf[c->n] = 0;
    uint64_t idle = now + BODY_IDLE_MS;
    uint64_t total = c->body_at + BODY_DEADLINE_MS;
    c->deadline = idle < total ? idle : total;
    body_step(c);
}

// A complete head (or one to refuse) at the front of buf: to a worker at
// once when it has no body, else the body is read first.
void loop_head_complete(conn *c, uint64_t now) {
    if (c->bad != 0) {
        loop_queue_work(c);
        return;
    }
    size_t hl = (size_t)(http_head_end(c->buf, c->n) - c->buf);
    http_req r;
    if (http_framing(c->buf, hl, g_scratch, &r) != 0 || (!r.chunked && r.body_n == 0)) {
        c->ready = 1;
        loop_queue_work(c);
        return;
    }
    body_begin(c, &r, hl, now);
}
