// Reading items' metadata after a scan: the background pass, one file at a
// time with the content lock taken only to pick an item and to store its
// record, and a Browse page's own bounded reading of its unread items. When
// the pass fills items a client was already shown bare, their containers'
// update counters move so the client refreshes.
#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "itemmeta.h"
#include "model.h"
#include "views.h"
#include "../plat/plat.h"
#include "../testhooks.h"
#include "../util/events.h"
#include "../util/mem.h"
#include "../util/text.h"

namespace {

// Objects the pass walks past under one hold of the content lock while it
// looks for the next item to read, so a tree of folders and files it
// cannot read costs few lock takings yet never holds the lock long.
constexpr int PASS_HOLD_OBJS = 256;

plat_once_t mp_once = PLAT_ONCE_INIT;
// The pass thread is detached: it ends on its own when nothing is left, and
// a stop waits for that on mp_cond. mp_lock is never taken inside the
// content lock.
plat_mutex mp_lock;
plat_cond mp_cond;           // signalled when the thread ends
int mp_alive = 0;            // a pass thread runs; under mp_lock
std::atomic<int> mp_gen{0};  // advanced by each kick: new work may be there
std::atomic<int> mp_stop{0};

void mp_init(void) {
    plat_mutex_init(&mp_lock);
    plat_cond_init(&mp_cond);
}

// Containers whose items were filled after a client saw them bare; bumped
// together, at most every PASS_FLUSH_MS. Entries are identifiers ("0" for
// the root container), so a root that went away meanwhile is harmless.
struct pending {
    char ids[PASS_PENDING][ID_TEXT];
    int n;
    uint64_t since;
    uint64_t views_at;  // when the media views were last rebuilt by this pass
};

// Caller holds the content lock.
void pending_flush(pending *p) {
    for (int i = 0; i < p->n; i++) {
        sroot *r = nullptr;
        int is_root0 = 0;
        dobj *c = content_find(p->ids[i], &r, &is_root0);
        if (c == nullptr && !is_root0) {
            continue;
        }
        content_bump(p->ids[i]);
        if (c != nullptr) {
            c->update_id = g_content.system_update_id;
        }
    }
    if (p->n > 0) {
        content_changed_notify();
    }
    p->n = 0;
}

// The container a client sees o in. Caller holds the content lock.
void pending_add(pending *p, const sroot *r, const dobj *o) {
    const char *id = o->parent < 0 ? "0" : r->objs[o->parent].id;
    for (int i = 0; i < p->n; i++) {
        if (strcmp(p->ids[i], id) == 0) {
            return;
        }
    }
    if (p->n == PASS_PENDING) {
        pending_flush(p);
    }
    if (p->n == 0) {
        p->since = plat_now_ms();
    }
    // "0" is shorter than an identifier: only its own bytes are copied.
    memcpy(p->ids[p->n], id, strlen(id) + 1);
    p->n++;
}

bool wants_read(const dobj *o) {
    return !o->container && o->mstate != MS_READ &&
           (o->mclass == MC_AUDIO || o->mclass == MC_VIDEO || o->mclass == MC_IMAGE);
}

// Stores a record read for object k of the pinned root r, unless someone
// else stored one meanwhile. Caller holds the content lock.
void store(sroot *r, int k, item_meta *m, pending *p) {
    dobj *o = &r->objs[k];
    if (o->mstate == MS_READ || r->removed) {
        free(m);
        return;
    }
    bool shown = o->mstate == MS_SHOWN;
    item_meta_publish(o, m);
    o->mstate = MS_READ;
    if (shown && m != nullptr && p != nullptr) {
        pending_add(p, r, o);
    }
}

// The folder image of container c of r: a child image called cover,
// folder or front (.jpg, any case), in that preference. Looked for once per
// container. Caller holds the content lock.
void folder_image(sroot *r, dobj *c) {
    static const char *const NAMES[] = {"cover.jpg", "folder.jpg", "front.jpg"};
    if (!c->container || c->mstate == MS_READ) {
        return;
    }
    c->mstate = MS_READ;
    int best = 3;
    int pick = -1;
    for (int j = 0; j < c->nkids; j++) {
        const dobj *k = &r->objs[c->kids[j]];
        if (k->container || k->mclass != MC_IMAGE) {
            continue;
        }
        const char *base = strrchr(k->path, '/');
        base = base != nullptr ? base + 1 : k->path;
        for (int n = 0; n < best; n++) {
            if (str_ieq(base, NAMES[n])) {
                best = n;
                pick = c->kids[j];
            }
        }
    }
    if (pick >= 0) {
        item_meta_publish(c, item_meta_folder(pick));
    }
}

// Passes the objects of r from *k on, doing each one's folder image, until
// one that wants reading: its index, with *k past it; or -1 once
// PASS_HOLD_OBJS objects or the root's end were passed. Caller holds the
// content lock.
int next_wanted(sroot *r, int *k) {
    for (int n = 0; n < PASS_HOLD_OBJS && *k < r->nobj; n++) {
        int at = *k;
        (*k)++;
        dobj *o = &r->objs[at];
        folder_image(r, o);
        if (wants_read(o)) {
            return at;
        }
    }
    return -1;
}

// One root's unread items, in object order; the number of files read. r
// is pinned by the caller.
int pass_root(sroot *r, pending *p) {
    int k = 0;
    int nread = 0;
    while (k < r->nobj && mp_stop.load() == 0) {
        char *path = nullptr;
        int at = -1;
        int mc = MC_NONE;
        const char *mime = nullptr;
        {
            content_guard g;
            if (r->removed) {
                return nread;
            }
            if (p->n > 0 && plat_now_ms() - p->since >= (uint64_t)PASS_FLUSH_MS) {
                pending_flush(p);
            }
            at = next_wanted(r, &k);
            if (at < 0) {
                continue;
            }
            const dobj *o = &r->objs[at];
            path = mem_strdup(o->path);
            mc = o->mclass;
            mime = o->mime->mime;
        }
        if (path == nullptr) {
            continue;
        }
        item_meta *m = meta_read_path(path, r->allow, mc, mime);
        free(path);
        nread++;
        {
            content_guard g;
            store(r, at, m, p);
        }
        // A long pass shows what it has read so far in the media views.
        if (views_media() && plat_now_ms() - p->views_at >= (uint64_t)PASS_VIEWS_MS) {
            views_rebuild(1);
            p->views_at = plat_now_ms();
        }
        plat_yield();
    }
    return nread;
}

// Tells the host that the pass has read the files of r (still
// registered, at whatever index it has now). Caller holds the content lock.
void post_metadata_done(const sroot *r, int nread, uint64_t ms) {
    int index = -1;
    for (int i = 0; i < g_content.nroots; i++) {
        index = g_content.roots[i] == r ? i : index;
    }
    sbuf b;
    if (index < 0 || !evb_open(&b, "metadata_done")) {
        return;
    }
    evb_int(&b, "root", index);
    evb_str(&b, "path", r->path);
    evb_int(&b, "items", nread);
    evb_int(&b, "ms", (long long)ms);
    ev_post(&b, ORMEX_EV_METADATA_DONE);
}

// Takes the registered root at index *i, pinned, and moves *i past it;
// NULL when none is left.
sroot *next_root(int *i) {
    content_guard g;
    if (*i >= g_content.nroots) {
        return nullptr;
    }
    sroot *r = g_content.roots[*i];
    (*i)++;
    content_ref(r);
    return r;
}

void *pass_main(void *) {
    mem_no_injection();
    pending p;
    p.n = 0;
    p.since = 0;
    p.views_at = plat_now_ms();
    for (;;) {
        int gen = mp_gen.load();
        int i = 0;
        sroot *r = nullptr;
        while (mp_stop.load() == 0 && (r = next_root(&i)) != nullptr) {
            uint64_t t0 = plat_now_ms();
            int nread = pass_root(r, &p);
            content_guard g;
            if (nread > 0 && mp_stop.load() == 0) {
                post_metadata_done(r, nread, plat_now_ms() - t0);
            }
            content_unref(r);
        }
        {
            content_guard g;
            pending_flush(&p);
        }
        // The media views follow what the pass has read.
        views_rebuild();
        plat_guard g(&mp_lock);
        if (mp_stop.load() != 0 || mp_gen.load() == gen) {
            mp_alive = 0;
            plat_cond_broadcast(&mp_cond);
            return nullptr;
        }
    }
}

}  // namespace

void metapass_kick(void) {
    plat_once(&mp_once, mp_init);
    plat_guard g(&mp_lock);
    mp_gen.fetch_add(1);
    if (mp_alive || mp_stop.load() != 0) {
        return;
    }
    plat_thread t;
    if (plat_thread_start(&t, pass_main, nullptr) == 0) {
        plat_thread_detach(t);
        mp_alive = 1;
    }
}

void content_meta_stop(void) {
    plat_once(&mp_once, mp_init);
    plat_guard g(&mp_lock);
    mp_stop.store(1);
    // The ending thread clears mp_alive and broadcasts under mp_lock.
    while (mp_alive) {
        plat_cond_wait_ms(&mp_cond, &mp_lock, -1);
    }
    mp_stop.store(0);
}

int metapass_busy(void) {
    plat_once(&mp_once, mp_init);
    plat_guard g(&mp_lock);
    return mp_alive;
}

namespace {

struct want {
    sroot *r;  // pinned
    int k;
    char *path;
    int mc;
    const char *mime;
};

// Takes up to PAGE_BATCH unread items of the page of id (the object itself
// when self) from position *pos on, pinning their roots; with mark, takes
// none and marks them shown instead. Caller holds the content lock. The
// count taken; *pos is end once the page is done.
int collect(const char *id, int *pos, int end, bool self, bool mark, want *w) {
    sroot *root = nullptr;
    int is_root0 = 0;
    dobj *o = content_find(id, &root, &is_root0);
    if (o == nullptr && !is_root0) {
        *pos = end;
        return 0;
    }
    if (o != nullptr) {
        folder_image(root, o);
    }
    int n = 0;
    for (; *pos < end && n < PAGE_BATCH; (*pos)++) {
        sroot *r = root;
        int k = -1;
        if (is_root0) {
            if (!self && *pos < g_content.nroots) {
                r = g_content.roots[*pos];
                k = 0;
            }
        } else if (self) {
            k = *pos == 0 ? (int)(o - root->objs) : -1;
        } else if (o->container && *pos < o->nkids) {
            k = o->kids[*pos];
        }
        if (k < 0) {
            *pos = end;
            break;
        }
        dobj *it = &r->objs[k];
        if (!wants_read(it)) {
            continue;
        }
        if (mark) {
            it->mstate = MS_SHOWN;
            continue;
        }
        w[n].path = mem_strdup(it->path);
        if (w[n].path == nullptr) {
            continue;
        }
        w[n].r = r;
        w[n].k = k;
        w[n].mc = it->mclass;
        w[n].mime = it->mime->mime;
        content_ref(r);
        n++;
    }
    return n;
}

}  // namespace

// Walks the page as collect does, without taking anything: whether one of
// its objects is still to be read, or its container still to be looked
// at for a folder image.
int content_page_unread(const char *id, int start, int count) {
    if (id == nullptr || start < 0 || count < -1) {
        return 0;
    }
    sroot *root = nullptr;
    int is_root0 = 0;
    dobj *o = content_find(id, &root, &is_root0);
    if (o == nullptr && !is_root0) {
        return 0;
    }
    if (o != nullptr && o->container && o->mstate != MS_READ) {
        return 1;
    }
    bool self = count == -1;
    int limit = page_limit(count);
    int end = self ? 1 : (start > INT_MAX - limit ? INT_MAX : start + limit);
    for (int pos = self ? 0 : start; pos < end; pos++) {
        const dobj *it = nullptr;
        if (is_root0) {
            it = !self && pos < g_content.nroots ? &g_content.roots[pos]->objs[0] : nullptr;
        } else if (self) {
            it = o;
        } else if (o->container && pos < o->nkids) {
            it = &root->objs[o->kids[pos]];
        }
        if (it == nullptr) {
            break;
        }
        if (wants_read(it)) {
            return 1;
        }
    }
    return 0;
}

// Reading happens without the lock; what was read is stored under it, and
// what could not be read in time is marked shown for the pass.
void content_read_page(const char *id, int start, int count) {
    if (id == nullptr || start < 0 || count < -1) {
        return;
    }
    bool self = count == -1;
    int limit = page_limit(count);
    int pos = self ? 0 : start;
    // A start near INT_MAX pages past every container; no sum may overflow.
    int end = self ? 1 : (start > INT_MAX - limit ? INT_MAX : start + limit);
    uint64_t deadline = plat_now_ms() + PAGE_READ_MS;
    bool late = false;
    while (pos < end) {
        want w[PAGE_BATCH];
        bool tried[PAGE_BATCH] = {};
        item_meta *got[PAGE_BATCH] = {};
        int n = 0;
        {
            content_guard g;
            n = collect(id, &pos, end, self, late, w);
        }
        for (int i = 0; i < n; i++) {
            late = late || plat_now_ms() >= deadline;
            if (!late) {
                got[i] = meta_read_path(w[i].path, w[i].r->allow, w[i].mc, w[i].mime);
                tried[i] = true;
            }
        }
        if (n == 0) {
            continue;
        }
        content_guard g;
        for (int i = 0; i < n; i++) {
            dobj *o = &w[i].r->objs[w[i].k];
            if (tried[i]) {
                store(w[i].r, w[i].k, got[i], nullptr);
            } else if (o->mstate == MS_UNREAD) {
                o->mstate = MS_SHOWN;
            }
            free(w[i].path);
            content_unref(w[i].r);
        }
    }
}
