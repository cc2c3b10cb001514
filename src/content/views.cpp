// The media views' published set: the setting that turns them on, the
// identifiers of view containers and references, lookup by identifier, and
// the rebuild that swaps a new set in and moves the counters of the view
// containers whose content changed. The set is built without the content
// lock; the lock is taken only to pin the roots and to publish.
#include <assert.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "itemmeta.h"
#include "model.h"
#include "views.h"
#include "views_int.h"
#include "../util/ids.h"
#include "../util/mem.h"
#include "../util/text.h"

namespace {

std::atomic<int> g_media{0};
vset *g_vset;           // the published set; under the content lock
uint32_t g_views_gen;   // advanced when the set is dropped; under the content lock
// Written before the views are first switched on, read only while they are.
char g_folders_id[ID_TEXT];

struct fixed_row {
    const char *name;
    int parent;
};
constexpr fixed_row FIXED[VC_FIXED_COUNT] = {
    {"Music", -1},           {"Pictures", -1},        {"Videos", -1},
    {"Folders", -1},         {"All tracks", VC_MUSIC}, {"Artists", VC_MUSIC},
    {"Albums", VC_MUSIC},    {"Genres", VC_MUSIC},    {"Playlists", VC_MUSIC},
    {"All pictures", VC_PICTURES}, {"By date", VC_PICTURES}, {"All videos", VC_VIDEOS},
};

// A reference keeps its container's top 20 bits, so that a lookup finds
// the few containers it may lie in, and the item's top 44 bits mixed with
// the container's, so that it finds the item by the roots' index.
constexpr int REF_ITEM_BITS = 44;
constexpr uint64_t REF_ITEM_MASK = (1ULL << REF_ITEM_BITS) - 1;

}  // namespace

int views_media(void) {
    return g_media.load();
}

uint64_t view_seg(uint64_t h, const char *name) {
    for (const unsigned char *p = (const unsigned char *)name; *p != 0; p++) {
        h = (h ^ fold_ascii(*p)) * FNV_PRIME;
    }
    return (h ^ 0) * FNV_PRIME;
}

uint64_t view_fixed_id(int k) {
    uint64_t h = FIXED[k].parent < 0 ? fnv1a64("V", 1, FNV_BASIS) : view_fixed_id(FIXED[k].parent);
    return view_seg(h, FIXED[k].name);
}

const char *view_fixed_name(int k) {
    return FIXED[k].name;
}

int view_fixed_parent(int k) {
    return FIXED[k].parent;
}

const char *views_folders_id(void) {
    return g_folders_id;
}

int view_id_parse(const char *s, uint64_t *v) {
    if (!id_valid(s)) {
        return 0;
    }
    uint64_t x = 0;
    for (int i = 0; i < 16; i++) {
        char c = s[i];
        x = x << 4 | (uint64_t)(c <= '9' ? c - '0' : c - 'a' + 10);
    }
    *v = x;
    return 1;
}

uint64_t view_ref_id(uint64_t cont_id, const char *item_id) {
    uint64_t x = 0;
    view_id_parse(item_id, &x);
    return (cont_id & ~REF_ITEM_MASK) | (((x >> (64 - REF_ITEM_BITS)) ^ cont_id) & REF_ITEM_MASK);
}

const dobj *vset_obj(const vset *v, vref e, const sroot **r) {
    *r = v->roots[e >> VREF_OBJ_BITS];
    return &(*r)->objs[e & VREF_OBJ_MASK];
}

int vset_find(const vset *v, uint64_t id) {
    int lo = 0;
    int hi = v->nconts - 1;
    while (lo <= hi) {
        int mid = lo + (hi - lo) / 2;
        uint64_t m = v->conts[v->byid[mid]].id;
        if (m == id) {
            return (int)v->byid[mid];
        }
        if (m < id) {
            lo = mid + 1;
        } else {
            hi = mid - 1;
        }
    }
    return -1;
}

namespace {

// The first position of byid whose container's identifier is at least id.
int byid_lower(const vset *v, uint64_t id) {
    int lo = 0;
    int hi = v->nconts;
    while (lo < hi) {
        int mid = lo + (hi - lo) / 2;
        if (v->conts[v->byid[mid]].id < id) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

// The first position of r's index whose identifier is at least id (the
// index's text order is the identifiers' numeric order).
int index_lower(const sroot *r, const char *id) {
    int lo = 0;
    int hi = r->nobj;
    while (lo < hi) {
        int mid = lo + (hi - lo) / 2;
        if (strcmp(r->objs[r->byid[mid]].id, id) < 0) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

// The position of e among the entries of c; -1 when it is not one.
long entry_pos(const vset *v, const vcont *c, vref e) {
    for (uint32_t k = 0; k < c->count; k++) {
        if (v->ents[c->first + k] == e) {
            return (long)k;
        }
    }
    return -1;
}

// The entry of container c whose reference is id; -1 when none. The
// reference names the item's top bits: the objects of the pinned roots
// whose identifiers begin so (one, nearly always) are looked for among
// c's entries.
long ref_in(const vset *v, const vcont *c, uint64_t id) {
    constexpr int LOW = 64 - REF_ITEM_BITS;
    uint64_t top = (id ^ c->id) & REF_ITEM_MASK;
    char from[ID_TEXT];
    id_hex(top << LOW, from);
    for (int i = 0; i < v->nroots; i++) {
        const sroot *r = v->roots[i];
        for (int p = index_lower(r, from); p < r->nobj; p++) {
            uint64_t x = 0;
            int k = r->byid[p];
            if (!view_id_parse(r->objs[k].id, &x) || (x >> LOW) != top) {
                break;
            }
            long at = entry_pos(v, c, ((uint32_t)i << VREF_OBJ_BITS) | (uint32_t)k);
            if (at >= 0) {
                return at;
            }
        }
    }
    return -1;
}

}  // namespace

// A reference is looked for only in the containers that share its top
// bits: a few at most, each scanned once.
int views_lookup(const vset *v, const char *id, vhit *h) {
    uint64_t x = 0;
    if (v == nullptr || !view_id_parse(id, &x)) {
        return 701;
    }
    int c = vset_find(v, x);
    if (c >= 0) {
        h->c = c;
        h->at = -1;
        return 0;
    }
    for (int i = byid_lower(v, x & ~REF_ITEM_MASK); i < v->nconts; i++) {
        const vcont *vc = &v->conts[v->byid[i]];
        if ((vc->id & ~REF_ITEM_MASK) != (x & ~REF_ITEM_MASK)) {
            break;
        }
        long at = vc->items ? ref_in(v, vc, x) : -1;
        if (at >= 0) {
            h->c = (int)v->byid[i];
            h->at = at;
            return 0;
        }
    }
    return 701;
}

namespace {
void folders_sig(vset *v);
}  // namespace

vset *views_current(void) {
    assert(content_locked());
    return g_vset;
}

void vset_ref(vset *v) {
    assert(content_locked());
    v->refs++;
}

void vset_unref(vset *v) {
    assert(content_locked());
    v->refs--;
    if (v->refs == 0) {
        vset_free(v);
    }
}

void vset_free(vset *v) {
    if (v == nullptr) {
        return;
    }
    for (int i = 0; i < v->nroots; i++) {
        content_unref(v->roots[i]);
    }
    free(v->conts);
    free(v->byid);
    free(v->ents);
    free(v);
}

// With the views on, an empty set takes the place of the dropped one, so
// the fixed containers answer at once.
void views_clear(void) {
    assert(content_locked());
    g_views_gen++;
    if (g_vset != nullptr) {
        vset_unref(g_vset);
        g_vset = nullptr;
    }
    if (views_media()) {
        g_vset = vset_build(nullptr, 0);
        if (g_vset != nullptr) {
            folders_sig(g_vset);
            for (int i = 0; i < g_vset->nconts; i++) {
                g_vset->conts[i].update_id = content_system_update_id();
            }
        }
    }
}

namespace {

// "Folders" shows the registry itself; its signature is that of the roots
// the set was built from.
void folders_sig(vset *v) {
    uint64_t h = v->conts[VC_FOLDERS].sig;
    for (int i = 0; i < v->nroots; i++) {
        uint64_t id = 0;
        view_id_parse(v->roots[i]->objs[0].id, &id);
        h = (h ^ id) * FNV_PRIME;
    }
    v->conts[VC_FOLDERS].sig = h;
}

// The counter of container c of nv: kept where the old set showed the same,
// moved (and announced) where it showed something else; a container the
// old set did not have starts at the current counter. 1 when it moved.
int carry_counter(const vset *old, vcont *c) {
    int o = old != nullptr ? vset_find(old, c->id) : -1;
    if (o >= 0 && old->conts[o].sig == c->sig) {
        c->update_id = old->conts[o].update_id;
        return 0;
    }
    if (o < 0) {
        c->update_id = content_system_update_id();
        return 0;
    }
    char id[ID_TEXT];
    id_hex(c->id, id);
    content_bump(id);
    c->update_id = content_system_update_id();
    if (c->kind == VK_PLAYLIST) {
        // A playlist of the folder tree reports its object's counter.
        sroot *r = nullptr;
        int is_root0 = 0;
        dobj *po = content_find(id, &r, &is_root0);
        if (po != nullptr) {
            po->update_id = c->update_id;
        }
    }
    return 1;
}

// Puts nv in place of the published set. Caller holds the content lock.
void publish(vset *nv) {
    vset *old = g_vset;
    // Before the first set, the view tree showed empty containers.
    vset *empty = old == nullptr ? vset_build(nullptr, 0) : nullptr;
    if (empty != nullptr) {
        folders_sig(empty);
        for (int i = 0; i < empty->nconts; i++) {
            empty->conts[i].update_id = content_system_update_id();
        }
    }
    const vset *before = old != nullptr ? old : empty;
    int moved = 0;
    for (int i = 0; i < nv->nconts; i++) {
        moved += carry_counter(before, &nv->conts[i]);
    }
    g_vset = nv;
    if (old != nullptr) {
        vset_unref(old);
    }
    vset_free(empty);
    if (moved > 0) {
        content_changed_notify();
    }
}

}  // namespace

void views_rebuild(int partial) {
    sroot *roots[MAX_ROOTS];
    int n = 0;
    uint32_t gen = 0;
    {
        content_guard g;
        if (!views_media()) {
            return;
        }
        gen = g_views_gen;
        n = g_content.nroots;
        for (int i = 0; i < n; i++) {
            roots[i] = g_content.roots[i];
            content_ref(roots[i]);
        }
    }
    vset *nv = vset_build(roots, n, partial);
    content_guard g;
    if (nv == nullptr) {
        for (int i = 0; i < n; i++) {
            content_unref(roots[i]);
        }
        return;
    }
    folders_sig(nv);
    if (gen != g_views_gen || !views_media()) {
        vset_free(nv);
        return;
    }
    publish(nv);
}

// Switching rebuilds every root, because playlists are objects of the
// folder tree only while the views are on; the rendered elements are
// forgotten, since an item's parent and poster follow the setting.
int content_views_set(int media) {
    media = media != 0 ? 1 : 0;
    if (g_media.load() == media) {
        return 0;
    }
    id_hex(view_fixed_id(VC_FOLDERS), g_folders_id);
    int n = 0;
    {
        content_guard g;
        g_media.store(media);
        views_clear();
        didl_cache_forget();
        n = g_content.nroots;
    }
    if (n > 0) {
        content_rescan();
    } else if (media) {
        metapass_kick();
    }
    return 1;
}

int views_playlist_count(const dobj *o) {
    assert(content_locked());
    uint64_t id = 0;
    if (g_vset == nullptr || !view_id_parse(o->id, &id)) {
        return 0;
    }
    int c = vset_find(g_vset, id);
    return c >= 0 ? (int)g_vset->conts[c].count : 0;
}

const char *item_album_artist(const dobj *o) {
    return item_tag(o, MT_ALBUM_ARTIST);
}

namespace {

// The references already listed by a subtree walk: open addressing over a
// power-of-two table of vref + 1 (0 for free).
struct seen_set {
    uint32_t *slots;
    size_t mask;
};

// 1 when e was not in the set (and now is).
int seen_put(seen_set *s, vref e) {
    size_t i = (size_t)((e * 0x9e3779b1u) >> 7) & s->mask;
    while (s->slots[i] != 0) {
        if (s->slots[i] == e + 1) {
            return 0;
        }
        i = (i + 1) & s->mask;
    }
    s->slots[i] = e + 1;
    return 1;
}

// The number of entries below c, counting repeats.
size_t entries_below(const vset *v, int c) {
    const vcont *vc = &v->conts[c];
    if (vc->items) {
        return vc->count;
    }
    size_t n = 0;
    for (uint32_t k = 0; k < vc->count; k++) {
        n += entries_below(v, (int)(vc->first + k));
    }
    return n;
}

void subtree_walk(const vset *v, int c, seen_set *s, vitem *out, int *n) {
    const vcont *vc = &v->conts[c];
    for (uint32_t k = 0; k < vc->count; k++) {
        if (!vc->items) {
            subtree_walk(v, (int)(vc->first + k), s, out, n);
        } else if (seen_put(s, v->ents[vc->first + k])) {
            out[*n] = vitem{c, v->ents[vc->first + k]};
            (*n)++;
        }
    }
}

}  // namespace

// The view tree is four levels deep, so the walk's recursion is too.
int views_subtree(const vset *v, int c, vitem **out, int *n) {
    *out = nullptr;
    *n = 0;
    size_t total = entries_below(v, c);
    size_t cap = 16;
    while (cap < total * 2) {
        cap *= 2;
    }
    seen_set s = {(uint32_t *)mem_calloc(cap, sizeof(uint32_t)), cap - 1};
    vitem *list = (vitem *)mem_malloc((total + 1) * sizeof *list);
    if (s.slots == nullptr || list == nullptr) {
        free(s.slots);
        free(list);
        return -1;
    }
    subtree_walk(v, c, &s, list, n);
    free(s.slots);
    *out = list;
    return 0;
}

int view_search_top(const char *id, const dobj *o, int code) {
    assert(content_locked());
    const vset *v = g_vset;
    if (v == nullptr) {
        return -1;
    }
    uint64_t x = 0;
    if (o != nullptr) {
        // A playlist of the folder tree lists its entries.
        if (code == 0 && o->mime != nullptr && view_id_parse(o->id, &x)) {
            return vset_find(v, x);
        }
        return -1;
    }
    vhit h;
    if (code != 701 || views_lookup(v, id, &h) != 0) {
        return -1;
    }
    return h.at >= 0 ? -720 : h.c;
}
