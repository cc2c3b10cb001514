// content/didl_cache: rendered item elements, kept so the next page that
// shows an item copies its element instead of writing it again. One slot
// per element, chosen by the object's address, holds the element of one
// key (filter flags and escaping); a generation that every change of what
// an element shows moves makes all slots stale at once, and a stale or
// other slot is simply written over. The table and the texts are bounded
// (FRAG_SLOTS of at most FRAG_MAX bytes each) and live as long as the
// process.
// Everything but the generation is guarded by the content lock.
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "../limits.h"
#include "../util/mem.h"
#include "model.h"

namespace {

struct frag_ent {
    const dobj *o;
    uint32_t gen;
    int key;
    size_t n;
    size_t cap;  // of text, which grows to the longest element the slot held
    char *text;
};

frag_ent *g_frags;  // FRAG_SLOTS, allocated on first use
std::atomic<uint32_t> g_frag_gen{1};

frag_ent *slot_of(const dobj *o) {
    return &g_frags[((uintptr_t)o / sizeof(dobj)) % FRAG_SLOTS];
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

// A failed allocation leaves the element uncached.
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
    if (n > e->cap) {
        char *t = static_cast<char *>(mem_realloc(e->text, n));
        if (t == nullptr) {
            return;
        }
        e->text = t;
        e->cap = n;
    }
    e->o = nullptr;  // no slot names an element it does not hold
    memcpy(e->text, p, n);
    e->n = n;
    e->o = o;
    e->key = key;
    e->gen = g_frag_gen.load();
}
