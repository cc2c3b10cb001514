// The content model: the process-wide directory record, the content lock,
// object identifiers and their index, lookup by identifier, the update
// counters with the pending container-update list, and root lifetime.
#include <assert.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>

#include "model.h"
#include "../util/ids.h"
#include "../util/mem.h"

content_t g_content;
plat_mutex g_lock;

namespace {

int g_lock_ready;

// One container in the pending list, once, with the counter of its latest
// change; a full list drops containers not yet in it.
void pend_add(const char *id, uint32_t uid) {
    content_t *c = &g_content;
    for (int i = 0; i < c->npend; i++) {
        if (strcmp(c->pend[i].id, id) == 0) {
            c->pend[i].uid = uid;
            return;
        }
    }
    if (c->npend >= MAX_PENDING) {
        return;
    }
    pend_ent *e = &c->pend[c->npend];
    snprintf(e->id, sizeof e->id, "%s", id);
    e->uid = uid;
    c->npend++;
}

// The sort takes its root from its own call: builds on different threads
// sort at the same time. Equal identifiers stay in creation order, so the
// renaming passes give the same result on every scan of the same tree.
void byid_sort(sroot *r) {
    const dobj *objs = r->objs;
    std::sort(r->byid, r->byid + r->nobj, [objs](int a, int b) {
        int c = strcmp(objs[a].id, objs[b].id);
        return c != 0 ? c < 0 : a < b;
    });
}

// One pass over the sorted index: of two neighbours with the same
// identifier, the one created later is renamed. Returns 1 if any was.
int unique_pass(sroot *r, int k) {
    int changed = 0;
    for (int i = 1; i < r->nobj; i++) {
        int a = r->byid[i - 1];
        int b = r->byid[i];
        if (strcmp(r->objs[a].id, r->objs[b].id) != 0) {
            continue;
        }
        dobj *later = &r->objs[a > b ? a : b];
        char t[40];
        int n = snprintf(t, sizeof t, "%s#%d", later->id, k);
        id_hex(fnv1a64(t, (size_t)n, FNV_BASIS), later->id);
        changed = 1;
    }
    return changed;
}

}  // namespace

void content_init(void) {
    if (g_lock_ready) {
        return;
    }
    plat_mutex_init(&g_lock);
    g_lock_ready = 1;
    g_content.system_update_id = 1;
    g_content.root_update_id = 1;
    snprintf(g_content.base_url, sizeof g_content.base_url, "http://127.0.0.1:0");
}

void content_lock(void) {
    plat_lock(&g_lock);
}

void content_unlock(void) {
    plat_unlock(&g_lock);
}

int content_locked(void) {
    return plat_mutex_held(&g_lock);
}

void content_wait(plat_cond *c, int ms) {
    assert(content_locked());
    plat_cond_wait_ms(c, &g_lock, ms);
}

int content_root_count(void) {
    assert(content_locked());
    return g_content.nroots;
}

namespace {
// Written under the content lock, read without it.
std::atomic<uint32_t> g_roots_gen{0};
}  // namespace

void content_roots_changed(void) {
    assert(content_locked());
    g_roots_gen.fetch_add(1, std::memory_order_release);
}

uint32_t content_roots_gen(void) {
    return g_roots_gen.load(std::memory_order_acquire);
}

namespace {
std::atomic<void (*)(void)> g_on_change{nullptr};
}  // namespace

void content_on_change(void (*fn)(void)) {
    g_on_change.store(fn);
}

void content_changed_notify(void) {
    assert(content_locked());
    void (*fn)(void) = g_on_change.load();
    if (fn != nullptr) {
        fn();
    }
}

// A rescan swaps in a new root for the same path and leaves the old one
// unflagged, so the path decides, not only r's own flag.
int content_root_live(const sroot *r) {
    content_guard g;
    if (r->removed) {
        return 0;
    }
    for (int i = 0; i < g_content.nroots; i++) {
        const sroot *x = g_content.roots[i];
        if (x == r || strcmp(x->path, r->path) == 0) {
            return 1;
        }
    }
    return 0;
}

uint32_t content_system_update_id(void) {
    assert(content_locked());
    return g_content.system_update_id;
}

int content_dirty(void) {
    assert(content_locked());
    return g_content.dirty;
}

int content_pending(const pend_ent **list) {
    assert(content_locked());
    *list = g_content.pend;
    return g_content.npend;
}

void content_pending_done(void) {
    assert(content_locked());
    g_content.npend = 0;
    g_content.dirty = 0;
}

void content_set_base_url(const char *url) {
    assert(content_locked());
    snprintf(g_content.base_url, sizeof g_content.base_url, "%s", url);
    didl_cache_forget();
}

const char *content_base_url(void) {
    assert(content_locked());
    return g_content.base_url;
}

void content_bump(const char *container_id) {
    assert(content_locked());
    content_t *c = &g_content;
    c->system_update_id++;
    uint32_t uid = c->system_update_id;
    if (strcmp(container_id, "0") == 0) {
        c->root_update_id = uid;
    }
    pend_add(container_id, uid);
    c->dirty = 1;
}

void set_id(const sroot *r, dobj *o, const char *rel) {
    uint64_t h = fnv1a64(r->kind == 1 ? "F:" : "D:", 2, FNV_BASIS);
    h = fnv1a64(r->path, strlen(r->path), h);
    h = fnv1a64("|", 1, h);
    h = fnv1a64(rel, strlen(rel), h);
    id_hex(h, o->id);
}

// Up to MAX_UNIQUE_PASSES rounds of renaming; the index always ends sorted.
int root_index(sroot *r) {
    r->byid = (int *)mem_malloc((size_t)(r->nobj > 0 ? r->nobj : 1) * sizeof(int));
    if (r->byid == NULL) {
        return -1;
    }
    for (int i = 0; i < r->nobj; i++) {
        r->byid[i] = i;
    }
    byid_sort(r);
    for (int k = 1; k <= MAX_UNIQUE_PASSES; k++) {
        if (!unique_pass(r, k)) {
            break;
        }
        byid_sort(r);
    }
    return 0;
}

dobj *root_find(const sroot *r, const char *id) {
    int lo = 0;
    int hi = r->nobj - 1;
    while (lo <= hi) {
        int mid = lo + (hi - lo) / 2;
        dobj *o = &r->objs[r->byid[mid]];
        int c = strcmp(o->id, id);
        if (c == 0) {
            return o;
        }
        if (c < 0) {
            lo = mid + 1;
        } else {
            hi = mid - 1;
        }
    }
    return NULL;
}

// Roots are tried in registration order, so a hash collision between two
// roots resolves to the one registered first.
dobj *content_find(const char *id, sroot **root, int *is_root0) {
    assert(content_locked());
    *is_root0 = 0;
    *root = NULL;
    if (id == NULL) {
        return NULL;
    }
    if (strcmp(id, "0") == 0) {
        *is_root0 = 1;
        return NULL;
    }
    if (!id_valid(id)) {
        return NULL;
    }
    for (int i = 0; i < g_content.nroots; i++) {
        dobj *o = root_find(g_content.roots[i], id);
        if (o != NULL) {
            *root = g_content.roots[i];
            return o;
        }
    }
    return NULL;
}

int container_find(const char *id, sroot **root, dobj **o, int *is_root0) {
    *o = content_find(id, root, is_root0);
    if (*is_root0) {
        return 0;
    }
    if (*o == NULL) {
        return 701;
    }
    return (*o)->container ? 0 : 720;
}

int page_find(const char *id, int start, int count, page_at *at, int *returned, int *total) {
    *total = 0;
    *returned = 0;
    *at = page_at{nullptr, nullptr, 0};
    if (start < 0 || count < 0) {
        return 402;
    }
    return container_find(id, &at->root, &at->o, &at->is_root0);
}

void content_ref(sroot *r) {
    assert(content_locked());
    r->refs++;
}

// The last reference frees the root: the registry's for a root nobody
// streams from, otherwise the last stream's.
void content_unref(sroot *r) {
    assert(content_locked());
    assert(r->refs > 0);
    r->refs--;
    if (r->refs == 0) {
        root_free(r);
    }
}

void root_free(sroot *r) {
    if (r == NULL) {
        return;
    }
    didl_cache_forget();
    for (int i = 0; r->objs != NULL && i < r->nobj; i++) {
        dobj *o = &r->objs[i];
        free(o->path);
        free(o->title);
        free(o->kids);
        for (int j = 0; o->subs != NULL && j < o->nsubs; j++) {
            free(o->subs[j]);
        }
        free(o->subs);
        free(o->submime);
        free(o->meta);
    }
    free(r->objs);
    free(r->byid);
    free(r->path);
    free(r->allow);
    free(r);
}
