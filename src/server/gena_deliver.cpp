// Delivery of GENA NOTIFYs: every event is a job that connects, sends and
// reads its answer without blocking, and all jobs in flight advance
// together in one poll, so a slow or silent subscriber delays only its own
// events. Jobs start in the order they were queued, one at a time per SID
// (so a subscriber sees its SEQ in order); each result is recorded on the
// subscription. Only the thread that owns a pool touches it.
#include <stdint.h>
#include <string.h>

#include "../content/content.h"
#include "../limits.h"
#include "../plat/plat.h"
#include "gena.h"
#include "runtime.h"
#include "../util/sbuf.h"
#include "../util/text.h"

namespace {

constexpr char BODY_FMT[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\">%s</e:propertyset>\n";
constexpr char HEAD_FMT[] =
    "NOTIFY %s HTTP/1.1\r\nHOST: %s:%d\r\nCONTENT-TYPE: text/xml; charset=\"utf-8\"\r\n"
    "NT: upnp:event\r\nNTS: upnp:propchange\r\nSID: %s\r\nSEQ: %u\r\n"
    "Content-Length: %u\r\nConnection: close\r\n\r\n";

// The whole NOTIFY for sb into req (emptied first); false when memory ran out.
bool build_notify(sbuf *req, const evsub_t *sb, const char *props) {
    sbuf body;
    sb_init(&body);
    sb_printf(&body, BODY_FMT, props);
    sb_reset(req);
    sb_printf(req, HEAD_FMT, sb->path, sb->host, sb->port, sb->sid, sb->seq, (unsigned)body.n);
    sb_putn(req, body.p, body.n);
    bool ok = !body.oom && !req->oom;
    sb_free(&body);
    return ok;
}

// Only a 2xx status line counts as delivered.
bool answer_ok(const char *buf, size_t got) {
    return got >= 12 && memcmp(buf, "HTTP/1.", 7) == 0 && buf[9] == '2';
}

// Records one event's delivery; the third failure in a row frees the slot.
// The slot may have been renewed, ended or reused meanwhile: the result
// goes to whichever used slot has the SID.
void record_result(const char *sid, int ok) {
    content_guard g;
    for (evsub_t &e : g_evsubs) {
        if (!e.used || strcmp(e.sid, sid) != 0) {
            continue;
        }
        if (ok) {
            e.fails = 0;
            return;
        }
        if (e.fails >= 2) {
            e.used = 0;
            evsub_post(&e, 0, 1);
        }
        e.fails++;
        return;
    }
}

void job_finish(gena_pool *p, gena_job *j, int ok) {
    plat_sock_close(j->s);
    j->s = -1;
    p->last_ok = ok;
    record_result(j->sb.sid, ok);
    sb_free(&j->req);
    j->state = GJ_FREE;
}

// Starts the connection of a queued job; it fails at once when the address
// is unusable or the system refuses.
void job_start(gena_pool *p, gena_job *j, uint64_t now) {
    uint32_t a = 0;
    j->s = -1;
    if (parse_ipv4(j->sb.host, &a) != 0) {
        job_finish(p, j, 0);
        return;
    }
    j->s = plat_tcp_socket();
    if (j->s < 0 || plat_sock_nonblock(j->s, 1) != 0) {
        job_finish(p, j, 0);
        return;
    }
    j->state = GJ_CONNECT;
    j->deadline = now + GENA_CONNECT_MS;
    int rc = plat_connect(j->s, a, j->sb.port);
    if (rc == 0) {
        j->state = GJ_SEND;
        j->deadline = now + SEND_IDLE_MS;
    } else if (rc != PLAT_AGAIN) {
        job_finish(p, j, 0);
    }
}

// The connection is up when the socket reports no pending error.
void job_connected(gena_pool *p, gena_job *j, uint64_t now) {
    if (plat_sock_error(j->s) != 0) {
        job_finish(p, j, 0);
        return;
    }
    j->state = GJ_SEND;
    j->deadline = now + SEND_IDLE_MS;
}

// Sends what the socket takes; each byte taken restarts the send deadline.
void job_send(gena_pool *p, gena_job *j, uint64_t now) {
    long long r = plat_send(j->s, j->req.p + j->sent, j->req.n - j->sent);
    if (r == PLAT_AGAIN) {
        return;
    }
    if (r <= 0) {
        job_finish(p, j, 0);
        return;
    }
    j->sent += (size_t)r;
    j->deadline = now + SEND_IDLE_MS;
    if (j->sent == j->req.n) {
        j->state = GJ_ANSWER;
        j->deadline = now + GENA_ANSWER_MS;
    }
}

// Reads the answer up to its first line feed, the end of the stream or
// GENA_ANSWER_MAX bytes; the status decides.
void job_answer(gena_pool *p, gena_job *j) {
    size_t room = (size_t)GENA_ANSWER_MAX - j->got;
    long long r = plat_recv(j->s, j->ans + j->got, room);
    if (r == PLAT_AGAIN) {
        return;
    }
    bool end = r <= 0;
    if (r > 0) {
        end = memchr(j->ans + j->got, '\n', (size_t)r) != nullptr;
        j->got += (size_t)r;
        end = end || j->got == (size_t)GENA_ANSWER_MAX;
    }
    if (end) {
        job_finish(p, j, answer_ok(j->ans, j->got));
    }
}

// One step of a job in flight after the poll reported got for it.
void job_step(gena_pool *p, gena_job *j, int got, uint64_t now) {
    if (got != 0 && j->state == GJ_CONNECT) {
        job_connected(p, j, now);
    }
    if (got != 0 && j->state == GJ_SEND) {
        job_send(p, j, now);
    } else if (got != 0 && j->state == GJ_ANSWER) {
        job_answer(p, j);
    }
    if (j->state != GJ_FREE && now >= j->deadline) {
        job_finish(p, j, j->state == GJ_ANSWER && answer_ok(j->ans, j->got));
    }
}

bool in_flight(const gena_job *j) {
    return j->state == GJ_CONNECT || j->state == GJ_SEND || j->state == GJ_ANSWER;
}

// True when a job for sid is on its way.
bool sid_busy(const gena_pool *p, const char *sid) {
    for (int i = 0; i < p->cap; i++) {
        if (in_flight(&p->jobs[i]) && strcmp(p->jobs[i].sb.sid, sid) == 0) {
            return true;
        }
    }
    return false;
}

// Starts queued jobs oldest first, while fewer than PLAT_POLL_MAX are in
// flight, skipping those whose SID already has one on its way.
void start_queued(gena_pool *p, uint64_t now) {
    int busy = 0;
    for (int i = 0; i < p->cap; i++) {
        busy += in_flight(&p->jobs[i]) ? 1 : 0;
    }
    while (busy < PLAT_POLL_MAX) {
        gena_job *next = nullptr;
        for (int i = 0; i < p->cap; i++) {
            gena_job *j = &p->jobs[i];
            if (j->state == GJ_QUEUED && (next == nullptr || j->order < next->order) &&
                !sid_busy(p, j->sb.sid)) {
                next = j;
            }
        }
        if (next == nullptr) {
            return;
        }
        job_start(p, next, now);
        busy += in_flight(next) ? 1 : 0;
    }
}

}  // namespace

void gena_pool_init(gena_pool *p, gena_job *jobs, int cap) {
    memset(jobs, 0, sizeof *jobs * (size_t)cap);
    for (int i = 0; i < cap; i++) {
        jobs[i].s = -1;
    }
    p->jobs = jobs;
    p->cap = cap;
    p->next_order = 0;
    p->last_ok = 0;
}

int gena_pool_busy(const gena_pool *p) {
    for (int i = 0; i < p->cap; i++) {
        if (p->jobs[i].state != GJ_FREE) {
            return 1;
        }
    }
    return 0;
}

gena_job *gena_queued_change(gena_pool *p, const char *sid) {
    for (int i = 0; i < p->cap; i++) {
        gena_job *j = &p->jobs[i];
        if (j->state == GJ_QUEUED && j->change && strcmp(j->sb.sid, sid) == 0) {
            return j;
        }
    }
    return nullptr;
}

// A job that cannot be queued (no text, no free entry, no memory) is a
// failed delivery, like one that was refused.
void gena_queue(gena_pool *p, const evsub_t *sb, const char *props, int change) {
    if (props == nullptr) {
        record_result(sb->sid, 0);
        return;
    }
    gena_job *j = gena_queued_change(p, sb->sid);
    if (!change || j == nullptr) {
        j = nullptr;
        for (int i = 0; i < p->cap && j == nullptr; i++) {
            j = p->jobs[i].state == GJ_FREE ? &p->jobs[i] : nullptr;
        }
        if (j == nullptr) {
            record_result(sb->sid, 0);
            return;
        }
        sb_init(&j->req);
        j->sb = *sb;
        j->order = p->next_order++;
    }
    // A change still queued takes the newer state under its own SEQ: the
    // subscriber is told the latest, with no gap in its sequence.
    j->change = change;
    j->sent = 0;
    j->got = 0;
    j->s = -1;
    if (!build_notify(&j->req, &j->sb, props)) {
        sb_free(&j->req);
        j->state = GJ_FREE;
        record_result(sb->sid, 0);
        return;
    }
    j->state = GJ_QUEUED;
}

// Waits at most wait_ms for any job in flight; jobs past their deadline
// end as failures (an answer whose status line arrived in time counts).
void gena_drive(gena_pool *p, int wait_ms) {
    start_queued(p, plat_now_ms());
    plat_pollent e[PLAT_POLL_MAX];
    gena_job *of[PLAT_POLL_MAX];
    int n = 0;
    for (int i = 0; i < p->cap && n < PLAT_POLL_MAX; i++) {
        gena_job *j = &p->jobs[i];
        if (in_flight(j)) {
            e[n].s = j->s;
            e[n].want = j->state == GJ_ANSWER ? PLAT_READ : PLAT_WRITE;
            of[n] = j;
            n++;
        }
    }
    if (n == 0) {
        return;
    }
    // A failed wait leaves every got 0: the jobs' deadlines still run.
    plat_poll_many(e, n, wait_ms);
    uint64_t now = plat_now_ms();
    for (int i = 0; i < n; i++) {
        job_step(p, of[i], e[i].got, now);
    }
    start_queued(p, now);
}

void gena_pool_abort(gena_pool *p) {
    for (int i = 0; i < p->cap; i++) {
        gena_job *j = &p->jobs[i];
        if (j->state != GJ_FREE) {
            plat_sock_close(j->s);
            j->s = -1;
            sb_free(&j->req);
            j->state = GJ_FREE;
        }
    }
}
