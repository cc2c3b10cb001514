// content/didl_cache: rendered item elements, kept so the next page that
// shows an item copies its element instead of writing it again. One slot
// per element, chosen by the object's address, holds the element of one
// key (filter flags and escaping); a generation that every change of what
// an element shows moves makes all slots stale at once, and a stale or
// other slot is simply written over. The table and the texts are bounded
// (FRAG_SLOTS of at most FRAG_MAX bytes each) and live as long as the
// process.
//
// A page being deferred (didl_defer_begin) does not copy its cached
// elements under the content lock: it notes where each goes and copies
// them all after the lock is let go, so workers browsing at once do not
// queue on the lock for the copies. A thread between didl_defer_begin and
// didl_defer_end counts as a copier; a text is freed only when no other
// copier is left, and no new one can start meanwhile, as starting takes
// the content lock that the freeing thread holds.
// Everything but the generation, the copier count and each thread's own
// deferral is guarded by the content lock.
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "../limits.h"
#include "../plat/plat.h"
#include "../util/mem.h"
#include "model.h"

namespace {

struct frag_ent {
    const dobj *o;
    uint32_t gen;
    int key;
    size_t n;
    char *text;  // exactly n bytes; replaced whole, never written in place
};

frag_ent *g_frags;  // FRAG_SLOTS, allocated on first use
std::atomic<uint32_t> g_frag_gen{1};
std::atomic<int> g_copiers{0};
thread_local frag_defer *t_defer;

frag_ent *slot_of(const dobj *o) {
    return &g_frags[((uintptr_t)o / sizeof(dobj)) % FRAG_SLOTS];
}

// Whether this thread's deferred page still has to copy p.
bool deferred_here(const char *p) {
    const frag_defer *d = t_defer;
    for (int i = 0; d != nullptr && i < d->n; i++) {
        if (d->v[i].p == p) {
            return true;
        }
    }
    return false;
}

// Waits out the copiers that let go of the lock before this thread took
// it; each is copying a bounded page and needs no lock to finish.
void wait_for_copiers(void) {
    int self = t_defer != nullptr ? 1 : 0;
    while (g_copiers.load(std::memory_order_acquire) > self) {
        plat_yield();
    }
}

}  // namespace

void didl_cache_forget(void) {
    g_frag_gen.fetch_add(1);
}

int didl_cache_get(const dobj *o, int key, const char **p, size_t *n) {
    if (g_frags == nullptr) {
        return 0;
    }
    const frag_ent *e = slot_of(o);
    if (e->o != o || e->key != key || e->gen != g_frag_gen.load()) {
        return 0;
    }
    *p = e->text;
    *n = e->n;
    return 1;
}

// A failed allocation leaves the element uncached, and so does a slot
// whose text this thread's deferred page has still to copy.
void didl_cache_put(const dobj *o, int key, const char *p, size_t n) {
    if (n > FRAG_MAX) {
        return;
    }
    if (g_frags == nullptr) {
        g_frags = static_cast<frag_ent *>(mem_calloc(FRAG_SLOTS, sizeof(frag_ent)));
        if (g_frags == nullptr) {
            return;
        }
    }
    frag_ent *e = slot_of(o);
    if (e->text != nullptr && deferred_here(e->text)) {
        return;
    }
    char *t = static_cast<char *>(mem_malloc(n > 0 ? n : 1));
    if (t == nullptr) {
        return;
    }
    memcpy(t, p, n);
    if (e->text != nullptr) {
        wait_for_copiers();
        free(e->text);
    }
    e->text = t;
    e->n = n;
    e->o = o;
    e->key = key;
    e->gen = g_frag_gen.load();
}

void didl_defer_begin(frag_defer *d, sbuf *out) {
    d->out = out;
    d->n = 0;
    t_defer = d;
    g_copiers.fetch_add(1, std::memory_order_relaxed);
}

// A full list leaves the element to be copied in place, as without
// deferring.
int didl_defer_add(sbuf *b, const char *p, size_t n) {
    frag_defer *d = t_defer;
    if (d == nullptr || d->out != b || d->n == FRAG_DEFER_MAX) {
        return 0;
    }
    d->v[d->n].at = b->n;
    d->v[d->n].p = p;
    d->v[d->n].n = n;
    d->n++;
    return 1;
}

// The rendered bytes move back to make room, last piece first, and each
// noted element is copied into its gap; only what follows the first
// element moves, which on a settled page is little more than the closing
// tag.
void didl_defer_end(frag_defer *d) {
    t_defer = nullptr;
    sbuf *b = d->out;
    size_t add = 0;
    for (int i = 0; i < d->n; i++) {
        add += d->v[i].n;
    }
    char *room = d->n > 0 ? sb_claim(b, add) : nullptr;
    if (room != nullptr) {
        size_t end = b->n;
        size_t shift = add;
        for (int i = d->n - 1; i >= 0; i--) {
            size_t at = d->v[i].at;
            memmove(b->p + at + shift, b->p + at, end - at);
            shift -= d->v[i].n;
            memcpy(b->p + at + shift, d->v[i].p, d->v[i].n);
            end = at;
        }
        sb_commit(b, room + add);
    }
    d->n = 0;
    g_copiers.fetch_sub(1, std::memory_order_release);
}
