// The event thread: initial events to new subscribers and moderated change
// events to ContentDirectory subscribers, each one NOTIFY over a fresh TCP
// connection to the subscriber's callback. Events of all subscribers are
// delivered together, in the order they arose (gena_deliver), so a slow
// subscriber holds back only its own. The thread works on copies of the
// slots and holds the content lock only to collect and record, never while
// it connects, sends or waits for an answer.
#include <stdint.h>
#include <string.h>

#include "../content/content.h"
#include "../limits.h"
#include "../plat/plat.h"
#include "config.h"
#include "gena.h"
#include "runtime.h"
#include "../util/mime.h"
#include "../util/sbuf.h"
#include "../util/text.h"

uint64_t g_last_notify;
plat_cond ev_cond;

namespace {

// What one look of the event thread found to do.
enum : int { EV_WORK = 1, EV_STOP = 2 };

// The delivery jobs of the event thread; only that thread touches them.
gena_job s_jobs[GENA_JOBS];
gena_pool s_pool;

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
            evsub_post(&e, 0, 1);
        }
    }
}

// Copies the slots whose initial event is due into work and lets change
// passes reach them: their change events queue behind the initial one.
// Caller holds the content lock.
int collect_initial(evsub_t *work) {
    int n = 0;
    for (evsub_t &e : g_evsubs) {
        if (e.used && e.initial_pending) {
            e.initial_pending = 0;
            e.held = 0;
            work[n] = e;
            n++;
        }
    }
    return n;
}

// Builds the change text into props and, when it is whole, empties the
// pending list and prepares the next SEQ of every ContentDirectory
// subscriber whose initial event has gone out; one whose previous change
// is still queued keeps its SEQ, as that event takes the newer text. A
// text cut by lack of memory sends nothing and leaves the changes for a
// later pass. Caller holds the content lock.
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
            if (gena_queued_change(&s_pool, e.sid) == nullptr) {
                e.seq = e.seq == UINT32_MAX ? 1 : e.seq + 1;
            }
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

// One look: while nothing is on its way, sleeps until a wake-up or the
// next timed cause (deliveries in flight are polled instead); then
// collects the initial events due and, when the moderation allows, a
// change pass. The stop flag is read under the content lock, which the
// stop's wake-up takes too, so the wake-up cannot slip in between the look
// and the wait.
int event_look(sbuf *props, evsub_t *init, int *ni, evsub_t *change, int *nc) {
    content_guard g;
    if (g_stop.load() != 0) {
        return EV_STOP;
    }
    int ms = gena_pool_busy(&s_pool) ? 0 : next_look_ms(plat_now_ms());
    if (ms != 0) {
        content_wait(&ev_cond, ms);
    }
    if (g_stop.load() != 0) {
        return EV_STOP;
    }
    uint64_t now = plat_now_ms();
    expire_slots(now);
    *ni = collect_initial(init);
    *nc = 0;
    if (content_dirty() && now - g_last_notify >= (uint64_t)g_moderation_ms.load()) {
        *nc = collect_change(props, change, now);
    }
    return EV_WORK;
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

// Queues the events of one look, initial ones first, each subscriber's in
// its order; a text that could not be built counts as a failed delivery.
void queue_events(sbuf *scratch, const sbuf *props, const evsub_t *init, int ni,
                  const evsub_t *change, int nc) {
    for (int i = 0; i < ni; i++) {
        initial_props(scratch, &init[i]);
        gena_queue(&s_pool, &init[i], scratch->oom ? nullptr : sb_str(scratch), 0);
    }
    for (int i = 0; i < nc; i++) {
        gena_queue(&s_pool, &change[i], sb_str(props), 1);
    }
}

}  // namespace

// The work lists of copies live on this thread's stack; the change text is
// built once per pass and shared by all its events. A stop drops whatever
// is still queued or on its way.
void *event_main(void *arg) {
    (void)arg;
    sbuf props;
    sbuf scratch;
    sb_init(&props);
    sb_init(&scratch);
    gena_pool_init(&s_pool, s_jobs, GENA_JOBS);
    evsub_t init[MAX_SUBSCRIBERS];
    evsub_t change[MAX_SUBSCRIBERS];
    bool go = g_stop.load() == 0;
    while (go) {
        int ni = 0;
        int nc = 0;
        go = event_look(&props, init, &ni, change, &nc) != EV_STOP;
        if (go) {
            queue_events(&scratch, &props, init, ni, change, nc);
            gena_drive(&s_pool, GENA_POLL_MS);
        }
    }
    gena_pool_abort(&s_pool);
    sb_free(&scratch);
    sb_free(&props);
    return nullptr;
}

// Under the content lock, so that a look that found nothing to do is
// already waiting when the wake-up comes.
void server_signal_event(void) {
    content_guard g;
    plat_cond_broadcast(&ev_cond);
}
