// The event thread: initial events to new subscribers and moderated change
// events to ContentDirectory subscribers, each one NOTIFY over a fresh TCP
// connection to the subscriber's callback. The thread works on copies of
// the slots and holds the content lock only between sends, never while it
// connects, sends or waits for an answer.
#include <stdint.h>
#include <string.h>

#include "../content/content.h"
#include "../limits.h"
#include "../plat/plat.h"
#include "config.h"
#include "gena.h"
#include "runtime.h"
#include "sock.h"
#include "../util/mime.h"
#include "../util/sbuf.h"
#include "../util/text.h"

uint64_t g_last_notify;
plat_cond ev_cond;

namespace {

constexpr char BODY_FMT[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
    "<e:propertyset xmlns:e=\"urn:schemas-upnp-org:event-1-0\">%s</e:propertyset>\n";
constexpr char HEAD_FMT[] =
    "NOTIFY %s HTTP/1.1\r\nHOST: %s:%d\r\nCONTENT-TYPE: text/xml; charset=\"utf-8\"\r\n"
    "NT: upnp:event\r\nNTS: upnp:propchange\r\nSID: %s\r\nSEQ: %u\r\n"
    "Content-Length: %u\r\nConnection: close\r\n\r\n";

// What one look of the event thread found to do.
enum : int { EV_NONE = 0, EV_INITIAL = 1, EV_CHANGE = 2, EV_STOP = 3 };

// A connected socket to host:port within GENA_CONNECT_MS, or -1.
sock_t tcp_connect(const char *host, int port) {
    uint32_t a = 0;
    if (parse_ipv4(host, &a) != 0) {
        return -1;
    }
    sock_t s = plat_tcp_socket();
    if (s < 0) {
        return -1;
    }
    int ok = plat_sock_nonblock(s, 1) == 0;
    int rc = ok ? plat_connect(s, a, port) : -1;
    if (ok && rc != 0) {
        ok = rc == PLAT_AGAIN &&
             sock_wait(s, 2, plat_now_ms() + GENA_CONNECT_MS) > 0;
        ok = ok && plat_sock_error(s) == 0;
    }
    if (!ok || plat_sock_nonblock(s, 0) != 0) {
        plat_sock_close(s);
        return -1;
    }
    return s;
}

// Reads the start of the answer under one deadline for all of it, up to
// the first line feed; the number of bytes in buf (at most GENA_ANSWER_MAX).
size_t read_answer(sock_t s, char *buf) {
    uint64_t deadline = plat_now_ms() + GENA_ANSWER_MS;
    size_t got = 0;
    while (got < (size_t)GENA_ANSWER_MAX) {
        if (sock_wait(s, 1, deadline) <= 0) {
            break;
        }
        long long r = plat_recv(s, buf + got, (size_t)GENA_ANSWER_MAX - got);
        if (r == PLAT_AGAIN) {
            continue;
        }
        if (r <= 0) {
            break;
        }
        int lf = memchr(buf + got, '\n', (size_t)r) != nullptr;
        got += (size_t)r;
        if (lf) {
            break;
        }
    }
    return got;
}

// Only a 2xx status line counts as delivered.
bool answer_ok(const char *buf, size_t got) {
    return got >= 12 && memcmp(buf, "HTTP/1.", 7) == 0 && buf[9] == '2';
}

// The whole NOTIFY for es into req; false when memory ran out.
bool build_notify(sbuf *req, const evsub_t *es, const char *props) {
    sbuf body;
    sb_init(&body);
    sb_printf(&body, BODY_FMT, props);
    sb_printf(req, HEAD_FMT, es->path, es->host, es->port, es->sid, es->seq, (unsigned)body.n);
    sb_putn(req, body.p, body.n);
    bool ok = !body.oom && !req->oom;
    sb_free(&body);
    return ok;
}

void props_cds(sbuf *b, uint32_t suid, const char *updates) {
    sb_printf(b,
              "<e:property><SystemUpdateID>%u</SystemUpdateID></e:property>"
              "<e:property><ContainerUpdateIDs>",
              suid);
    sb_xml(b, updates);
    sb_puts(b, "</ContainerUpdateIDs></e:property>");
}

void props_cms(sbuf *b) {
    sbuf list;
    sb_init(&list);
    protocol_info_list(&list);
    sb_puts(b, "<e:property><SourceProtocolInfo>");
    sb_xml(b, sb_str(&list));
    sb_puts(b,
            "</SourceProtocolInfo></e:property><e:property><SinkProtocolInfo>"
            "</SinkProtocolInfo></e:property><e:property><CurrentConnectionIDs>0"
            "</CurrentConnectionIDs></e:property>");
    if (list.oom) {
        b->oom = 1;
    }
    sb_free(&list);
}

// The pending list as id,uid pairs joined by ",". Caller holds the
// content lock.
void pending_text(sbuf *b) {
    const pend_ent *list = nullptr;
    int n = content_pending(&list);
    for (int i = 0; i < n; i++) {
        if (i > 0) {
            sb_putc(b, ',');
        }
        sb_printf(b, "%s,%u", list[i].id, list[i].uid);
    }
}

// Frees every slot whose time is up. Caller holds the content lock.
void expire_slots(uint64_t now) {
    for (evsub_t &e : g_evsubs) {
        if (e.used && e.expires <= now) {
            e.used = 0;
        }
    }
}

// Copies the slots whose initial event is due into work. Caller holds the content lock.
int collect_initial(evsub_t *work) {
    int n = 0;
    for (evsub_t &e : g_evsubs) {
        if (e.used && e.initial_pending) {
            e.initial_pending = 0;
            work[n] = e;
            n++;
        }
    }
    return n;
}

// Builds the change text into props and, when it is whole, empties the
// pending list and prepares the next SEQ of every ContentDirectory
// subscriber whose initial event has gone out. A text cut by lack of
// memory sends nothing and leaves the changes for a later pass. Caller
// holds the content lock.
int collect_change(sbuf *props, evsub_t *work, uint64_t now) {
    sbuf ids;
    sb_init(&ids);
    pending_text(&ids);
    sb_reset(props);
    props_cds(props, content_system_update_id(), sb_str(&ids));
    bool whole = !ids.oom && !props->oom;
    sb_free(&ids);
    g_last_notify = now;
    if (!whole) {
        return 0;
    }
    content_pending_done();
    int n = 0;
    for (evsub_t &e : g_evsubs) {
        if (e.used && e.service == 0 && !e.held) {
            e.seq = e.seq == UINT32_MAX ? 1 : e.seq + 1;
            work[n] = e;
            n++;
        }
    }
    return n;
}

// Milliseconds until a look has something to do: 0 at once, -1 not before
// a wake-up (an initial event due, a change published, a stop). The next
// expiry and the end of the moderation interval are the only timed causes.
// Caller holds the content lock.
int next_look_ms(uint64_t now) {
    uint64_t due = UINT64_MAX;
    for (const evsub_t &e : g_evsubs) {
        if (e.used && e.initial_pending) {
            return 0;
        }
        if (e.used && e.expires < due) {
            due = e.expires;
        }
    }
    if (content_dirty()) {
        uint64_t free_at = g_last_notify + (uint64_t)g_moderation_ms.load();
        due = free_at < due ? free_at : due;
    }
    if (due == UINT64_MAX) {
        return -1;
    }
    if (due <= now) {
        return 0;
    }
    uint64_t left = due - now;
    return left > (uint64_t)INT32_MAX ? INT32_MAX : (int)left;
}

// One look: sleeps until a wake-up or the next timed cause, then decides
// what to send. Initial events go first; a change waits for a later look.
// The stop flag is read under the content lock, which the stop's wake-up
// takes too, so the wake-up cannot slip in between the look and the wait.
int event_look(sbuf *props, evsub_t *work, int *n) {
    content_guard g;
    if (g_stop.load() != 0) {
        return EV_STOP;
    }
    int ms = next_look_ms(plat_now_ms());
    if (ms != 0) {
        content_wait(&ev_cond, ms);
    }
    if (g_stop.load() != 0) {
        return EV_STOP;
    }
    uint64_t now = plat_now_ms();
    expire_slots(now);
    *n = collect_initial(work);
    if (*n > 0) {
        return EV_INITIAL;
    }
    if (!content_dirty() || now - g_last_notify < (uint64_t)g_moderation_ms.load()) {
        return EV_NONE;
    }
    *n = collect_change(props, work, now);
    return EV_CHANGE;
}

// The initial event's text, with the counter as it stands now.
void initial_props(sbuf *b, const evsub_t *es) {
    sb_reset(b);
    if (es->service == 1) {
        props_cms(b);
        return;
    }
    uint32_t suid;
    {
        content_guard g;
        suid = content_system_update_id();
    }
    props_cds(b, suid, "");
}

// Lets change passes reach the slot with this SID, if it is still used.
void release_hold(const char *sid) {
    content_guard g;
    for (evsub_t &e : g_evsubs) {
        if (e.used && strcmp(e.sid, sid) == 0) {
            e.held = 0;
            return;
        }
    }
}

// Sends each initial event and then lets change passes reach the slot.
// Their results are not counted. false when the server began to stop.
bool send_initial(const evsub_t *work, int n) {
    sbuf b;
    sb_init(&b);
    bool go = true;
    for (int i = 0; i < n && go; i++) {
        go = g_stop.load() == 0;
        if (go) {
            initial_props(&b, &work[i]);
            if (!b.oom) {
                gena_send(&work[i], sb_str(&b));
            }
            release_hold(work[i].sid);
        }
    }
    sb_free(&b);
    return go;
}

// Records one change event's delivery; the third failure in a row frees
// the slot. The slot may have been renewed, ended or reused meanwhile: the
// result goes to whichever used slot has the SID.
void record_result(const char *sid, int rc) {
    content_guard g;
    for (evsub_t &e : g_evsubs) {
        if (!e.used || strcmp(e.sid, sid) != 0) {
            continue;
        }
        if (rc == 0) {
            e.fails = 0;
            return;
        }
        if (e.fails >= 2) {
            e.used = 0;
        }
        e.fails++;
        return;
    }
}

bool send_change(const sbuf *props, const evsub_t *work, int n) {
    for (int i = 0; i < n; i++) {
        if (g_stop.load() != 0) {
            return false;
        }
        record_result(work[i].sid, gena_send(&work[i], sb_str(props)));
    }
    return true;
}

}  // namespace

// The work list of copies lives on this thread's stack; the change text is
// built once per pass and shared by all its sends. A stop drops whatever
// is left of the list.
void *event_main(void *arg) {
    (void)arg;
    sbuf props;
    sb_init(&props);
    evsub_t work[MAX_SUBSCRIBERS];
    bool go = g_stop.load() == 0;
    while (go) {
        int n = 0;
        int what = event_look(&props, work, &n);
        if (what == EV_STOP) {
            go = false;
        } else if (what == EV_INITIAL) {
            go = send_initial(work, n);
        } else if (what == EV_CHANGE) {
            go = send_change(&props, work, n);
        }
    }
    sb_free(&props);
    return nullptr;
}

int gena_send(const evsub_t *es, const char *props) {
    sbuf req;
    sb_init(&req);
    int rc = -1;
    if (build_notify(&req, es, props)) {
        sock_t s = tcp_connect(es->host, es->port);
        if (s >= 0) {
            char buf[GENA_ANSWER_MAX + 1];
            if (send_all(s, req.p, req.n) == 0 && answer_ok(buf, read_answer(s, buf))) {
                rc = 0;
            }
            plat_sock_close(s);
        }
    }
    sb_free(&req);
    return rc;
}

// Under the content lock, so that a look that found nothing to do is
// already waiting when the wake-up comes.
void server_signal_event(void) {
    content_guard g;
    plat_cond_broadcast(&ev_cond);
}
