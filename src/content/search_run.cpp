// Searching and sorting the object tree: the evaluation of a parsed
// SearchCriteria on one object, the walk of a container's subtree in the
// default order (depth first, each container's children in listing order),
// the stable sort of a SortCriteria, and the DIDL-Lite page of the result.
// A search pins the roots it covers and walks them once without the content
// lock, listing the matches of its page (or, to sort, all of them with their
// sort values); it takes the lock again only to render the page.
#include "search.h"

#include <assert.h>
#include <stdlib.h>
#include <string.h>

#include "model.h"
#include "view.h"
#include "views.h"
#include "../util/mem.h"
#include "../util/text.h"

namespace {

// v (NUL-terminated) against w[0..n) with ASCII case folded, as strcmp.
int icmp_n(const char *v, const char *w, size_t n) {
    const unsigned char *p = (const unsigned char *)v;
    const unsigned char *q = (const unsigned char *)w;
    for (size_t i = 0; i < n; i++) {
        if (p[i] == 0) {
            return -1;
        }
        int d = fold_ascii(p[i]) - fold_ascii(q[i]);
        if (d != 0) {
            return d;
        }
    }
    return p[n] == 0 ? 0 : 1;
}

// Whether w[0..n) occurs in v, ASCII case folded; the empty text does.
bool icontains(const char *v, const char *w, size_t n) {
    size_t vn = strlen(v);
    for (size_t i = 0; i + n <= vn; i++) {
        if (str_nieq(v + i, w, n)) {
            return true;
        }
    }
    return false;
}

// Whether class v is w[0..n) or derived from it: w is a prefix of v that
// ends at a dot of v (object.item covers object.item.audioItem, not
// object.itemX).
bool iderived(const char *v, const char *w, size_t n) {
    // v's length comes first, so that v[n] is inside v.
    return strlen(v) >= n && str_nieq(v, w, n) && (v[n] == 0 || v[n] == '.');
}

bool text_term(const srch_expr *e, const srch_term *t, const char *v) {
    const char *w = e->text + t->val;
    switch (t->op) {
    case SO_EQ:
        return icmp_n(v, w, t->val_n) == 0;
    case SO_NE:
        return icmp_n(v, w, t->val_n) != 0;
    case SO_LT:
        return icmp_n(v, w, t->val_n) < 0;
    case SO_LE:
        return icmp_n(v, w, t->val_n) <= 0;
    case SO_GT:
        return icmp_n(v, w, t->val_n) > 0;
    case SO_GE:
        return icmp_n(v, w, t->val_n) >= 0;
    case SO_CONTAINS:
        return icontains(v, w, t->val_n);
    case SO_NOT_CONTAINS:
        return !icontains(v, w, t->val_n);
    case SO_DERIVED:
        return iderived(v, w, t->val_n);
    default:
        return false;
    }
}

// Numbers compare as numbers; a value that is not one matches nothing.
bool num_term(const srch_term *t, long long v) {
    if (!t->is_num) {
        return false;
    }
    switch (t->op) {
    case SO_EQ:
        return v == t->num;
    case SO_NE:
        return v != t->num;
    case SO_LT:
        return v < t->num;
    case SO_LE:
        return v <= t->num;
    case SO_GT:
        return v > t->num;
    case SO_GE:
        return v >= t->num;
    default:
        return false;
    }
}

// One term on one object. An unknown property makes it false, and so does
// any operator but "exists false" on a property the object does not have.
bool term_true(const srch_expr *e, const srch_term *t, const sroot *r, const dobj *o) {
    if (t->prop == SP_UNKNOWN) {
        return false;
    }
    if (prop_is_num(t->prop)) {
        long long v = 0;
        int has = prop_num(o, t->prop, &v);
        if (t->op == SO_EXISTS) {
            return has == t->truth;
        }
        return has != 0 && num_term(t, v);
    }
    char buf[PROP_BUF];
    const char *v = prop_text(r, o, t->prop, buf);
    if (t->op == SO_EXISTS) {
        return (v != nullptr ? 1 : 0) == t->truth;
    }
    return v != nullptr && text_term(e, t, v);
}

// The expression with upnp:class terms answered in advance: the class of
// an object depends only on its class key.
struct evaluator {
    const srch_expr *e;
    unsigned char by_class[MAX_SEARCH_TERMS][CLASS_KEYS];
};

void evaluator_init(evaluator *ev, const srch_expr *e) {
    ev->e = e;
    for (int i = 0; i < e->nterms; i++) {
        const srch_term *t = &e->terms[i];
        if (t->prop != SP_CLASS) {
            continue;
        }
        for (int k = 0; k < CLASS_KEYS; k++) {
            const char *v = class_of_key(k);
            bool yes = t->op == SO_EXISTS ? (v != nullptr) == (t->truth != 0)
                                          : v != nullptr && text_term(e, t, v);
            ev->by_class[i][k] = yes ? 1 : 0;
        }
    }
}

// The postfix program on one object; the parser guarantees that every
// combination finds two values and the program leaves one.
bool matches(const evaluator *ev, const sroot *r, const dobj *o) {
    const srch_expr *e = ev->e;
    if (e->all) {
        return true;
    }
    unsigned char st[MAX_SEARCH_TERMS];
    int sp = 0;
    for (int i = 0; i < e->nprog; i++) {
        unsigned char step = e->prog[i];
        if (step == SX_AND || step == SX_OR) {
            sp--;
            st[sp - 1] = step == SX_AND ? (st[sp - 1] & st[sp]) : (st[sp - 1] | st[sp]);
            continue;
        }
        const srch_term *t = &e->terms[step];
        bool yes = t->prop == SP_CLASS ? ev->by_class[step][class_key(o)] != 0
                                       : term_true(e, t, r, o);
        st[sp] = yes ? 1 : 0;
        sp++;
    }
    return sp == 1 && st[0] != 0;
}

// One object of a result list; its sort values are the list's vals from
// key_at on, one per sort key.
// An object met through a media view is shown as its reference in view
// container vc (-1: the object itself).
struct hit {
    const sroot *r;
    int obj;
    int key_at;
    int vc;
};

// The value of one sort key of one object, read when the object is listed;
// texts are the object's own, which live as long as its pinned root, so
// the sort needs no lock.
struct sort_val {
    const char *text;
    long long num;
    int has;
};

inline bool key_is_num(int prop) {
    return prop_is_num(prop) || prop == SP_DATE;
}

void sort_val_read(sort_val *v, int prop, const sroot *r, const dobj *o) {
    v->text = nullptr;
    v->num = 0;
    if (key_is_num(prop)) {
        v->has = prop_num(o, prop, &v->num);
        return;
    }
    char unused[PROP_BUF];
    v->text = prop_text(r, o, prop, unused);
    v->has = v->text != nullptr ? 1 : 0;
}

// One key of two objects: a value sorts after no value, numbers as
// numbers, texts in natural order as the listing.
int val_cmp(int prop, const sort_val *a, const sort_val *b) {
    if (a->has != b->has) {
        return a->has - b->has;
    }
    if (key_is_num(prop)) {
        return a->num < b->num ? -1 : (a->num > b->num ? 1 : 0);
    }
    return natcmp(a->text, b->text);
}

// A growable list of hits with their sort values; oom is sticky.
struct hit_list {
    const sort_spec *k;
    const vset *vs;  // the set of hits met through a view; pinned or under the lock
    hit *v;
    int n;
    int cap;
    sort_val *vals;  // cap * k->nkeys
    int oom;
};

int hit_cmp(const hit_list *l, const hit *x, const hit *y) {
    const sort_spec *k = l->k;
    for (int i = 0; i < k->nkeys; i++) {
        int c = val_cmp(k->keys[i].prop, &l->vals[x->key_at + i], &l->vals[y->key_at + i]);
        if (c != 0) {
            return k->keys[i].desc ? -c : c;
        }
    }
    return 0;
}

// Merges the sorted runs src[lo..mid) and src[mid..hi) into dst; on a tie
// the left run goes first, which keeps the sort stable.
void merge_runs(const hit_list *l, const hit *src, hit *dst, int lo, int mid, int hi) {
    int i = lo;
    int j = mid;
    int o = lo;
    while (i < mid && j < hi) {
        bool right = hit_cmp(l, &src[j], &src[i]) < 0;
        dst[o] = right ? src[j] : src[i];
        o++;
        if (right) {
            j++;
        } else {
            i++;
        }
    }
    memcpy(dst + o, src + i, (size_t)(mid - i) * sizeof *dst);
    o += mid - i;
    memcpy(dst + o, src + j, (size_t)(hi - j) * sizeof *dst);
}

// Bottom-up merge sort of the list with tmp as room for n more hits.
void hits_sort(hit_list *l, hit *tmp) {
    int n = l->n;
    hit *src = l->v;
    hit *dst = tmp;
    for (int w = 1; w < n; w *= 2) {
        for (int lo = 0; lo < n; lo += 2 * w) {
            int mid = lo + w < n ? lo + w : n;
            int hi = lo + 2 * w < n ? lo + 2 * w : n;
            merge_runs(l, src, dst, lo, mid, hi);
        }
        hit *s = src;
        src = dst;
        dst = s;
    }
    if (src != l->v) {
        memcpy(l->v, src, (size_t)n * sizeof *src);
    }
}

bool hits_grow(hit_list *l) {
    int cap = l->cap == 0 ? 1024 : l->cap * 2;
    hit *v = (hit *)mem_realloc(l->v, (size_t)cap * sizeof *v);
    if (v == nullptr) {
        return false;
    }
    l->v = v;
    if (l->k->nkeys > 0) {
        size_t nv = (size_t)cap * (size_t)l->k->nkeys;
        sort_val *vals = (sort_val *)mem_realloc(l->vals, nv * sizeof *vals);
        if (vals == nullptr) {
            return false;
        }
        l->vals = vals;
    }
    l->cap = cap;
    return true;
}

// Lists object obj of r with its sort values; r is pinned or the caller
// holds the content lock.
void hits_add(hit_list *l, const sroot *r, int obj, int vc = -1) {
    if (l->oom) {
        return;
    }
    if (l->n == l->cap && !hits_grow(l)) {
        l->oom = 1;
        return;
    }
    int at = l->n * l->k->nkeys;
    l->v[l->n] = hit{r, obj, at, vc};
    for (int i = 0; i < l->k->nkeys; i++) {
        sort_val_read(&l->vals[at + i], l->k->keys[i].prop, r, &r->objs[obj]);
    }
    l->n++;
}

void hits_free(hit_list *l) {
    free(l->v);
    free(l->vals);
}

// Sorts the list; 0, or -1 when it ran out of memory. Needs no lock.
int hits_order(hit_list *l) {
    if (l->oom) {
        return -1;
    }
    if (l->n > 1) {
        hit *tmp = (hit *)mem_malloc((size_t)l->n * sizeof *tmp);
        if (tmp == nullptr) {
            return -1;
        }
        hits_sort(l, tmp);
        free(tmp);
    }
    return 0;
}

// The page of a sorted list, a whole document; the caller holds the content lock.
int render_page(sbuf *out, const hit_list *l, int start, int count, int flags) {
    int limit = page_limit(count);
    didl_begin(out);
    int n = 0;
    for (int i = start; i < l->n && n < limit; i++) {
        const hit *h = &l->v[i];
        if (h->vc >= 0) {
            views_render_ref(out, l->vs, h->vc, h->r, &h->r->objs[h->obj], flags);
        } else {
            didl_object(out, h->r, &h->r->objs[h->obj], flags);
        }
        n++;
    }
    didl_end(out);
    return n;
}

// The state of one search walk: it lists the matches that fall on the page
// (no sort) or all of them with their sort values, and counts them. It
// runs without the content lock over pinned roots, whose objects do not
// change while they are pinned.
struct walk {
    evaluator ev;
    int sorted;
    hit_list list;
    int start;
    int limit;
    int total;
};

void take(walk *w, const sroot *r, int obj, int vc = -1) {
    if (!matches(&w->ev, r, &r->objs[obj])) {
        return;
    }
    if (w->sorted || (w->total >= w->start && w->list.n < w->limit)) {
        hits_add(&w->list, r, obj, vc);
    }
    w->total++;
}

// Every object below container top of r in the default order: depth
// first, each container's children in listing order. The scan bounds the
// depth, and the frames cover it.
void walk_below(walk *w, const sroot *r, int top) {
    struct frame {
        int obj;
        int pos;
    };
    frame st[MAX_DEPTH + 2];
    int sp = 0;
    st[0] = frame{top, 0};
    while (sp >= 0) {
        frame *f = &st[sp];
        const dobj *c = &r->objs[f->obj];
        if (f->pos >= c->nkids) {
            sp--;
            continue;
        }
        int k = c->kids[f->pos];
        f->pos++;
        take(w, r, k);
        const dobj *ko = &r->objs[k];
        if (ko->container && ko->nkids > 0 && sp + 1 < (int)(sizeof st / sizeof st[0])) {
            sp++;
            st[sp] = frame{k, 0};
        }
    }
}

// The roots a search walks, pinned so that they and their objects outlive
// any change of the registry while the walk runs without the lock.
struct pinned {
    sroot *r[MAX_ROOTS];
    int n;
    int top;  // the container searched, in r[0]; -1: every root from its root object
    vset *vs; // a media view searched instead (its container vtop), pinned
    int vtop;
};

// The distinct items below a view container, each as its first reference.
void walk_view(walk *w, const pinned *p) {
    vitem *list = nullptr;
    int n = 0;
    if (views_subtree(p->vs, p->vtop, &list, &n) != 0) {
        w->list.oom = 1;
        return;
    }
    for (int i = 0; i < n; i++) {
        const sroot *r = nullptr;
        const dobj *o = vset_obj(p->vs, list[i].e, &r);
        take(w, r, (int)(o - r->objs), list[i].c);
    }
    free(list);
}

void walk_all(walk *w, const pinned *p) {
    if (p->vs != nullptr) {
        walk_view(w, p);
        return;
    }
    if (p->top >= 0) {
        walk_below(w, p->r[0], p->top);
        return;
    }
    for (int i = 0; i < p->n; i++) {
        take(w, p->r[i], 0);
        walk_below(w, p->r[i], 0);
    }
}

// Looks up id and pins what the search covers; 0 or a UPnP error. The
// caller holds the content lock.
int pin_roots(const char *id, pinned *p, unsigned *uid) {
    sroot *root = nullptr;
    dobj *o = nullptr;
    int is_root0 = 0;
    p->n = 0;
    p->vs = nullptr;
    int code = container_find(id, &root, &o, &is_root0);
    int vc = views_media() ? view_search_top(id, o, code) : -1;
    if (vc == VC_FOLDERS) {
        code = 0;
        is_root0 = 1;
    } else if (vc >= 0) {
        p->vs = views_current();
        p->vtop = vc;
        vset_ref(p->vs);
        *uid = p->vs->conts[vc].update_id;
        return 0;
    } else if (vc == -720) {
        return 720;
    }
    if (code != 0) {
        return code;
    }
    if (is_root0) {
        for (int i = 0; i < g_content.nroots; i++) {
            p->r[p->n] = g_content.roots[i];
            p->n++;
        }
        p->top = -1;
        *uid = g_content.root_update_id;
    } else {
        p->r[0] = root;
        p->n = 1;
        p->top = (int)(o - root->objs);
        *uid = o->update_id;
    }
    for (int i = 0; i < p->n; i++) {
        content_ref(p->r[i]);
    }
    return 0;
}

void unpin_roots(pinned *p) {
    for (int i = 0; i < p->n; i++) {
        content_unref(p->r[i]);
    }
    if (p->vs != nullptr) {
        vset_unref(p->vs);
    }
}

}  // namespace

// The content lock is held twice, briefly: to pin the roots, and to render
// the page and unpin them. The walk, the sort and the copying of cached
// elements run without it, so a Browse beside a search waits for none of
// them.
int search_run(sbuf *out, const char *id, const srch_expr *e, const sort_spec *k, int start,
               int count, int flags, int *returned, int *total, unsigned *update_id) {
    *returned = 0;
    *total = 0;
    if (start < 0 || count < 0) {
        return 402;
    }
    walk w = {};
    evaluator_init(&w.ev, e);
    w.sorted = k->nkeys > 0;
    w.list.k = k;
    w.start = start;
    w.limit = page_limit(count);
    pinned p;
    unsigned uid = 0;
    int code = 0;
    {
        content_guard g;
        code = pin_roots(id, &p, &uid);
    }
    if (code != 0) {
        return code;
    }
    w.list.vs = p.vs;
    walk_all(&w, &p);
    int rc = w.sorted ? hits_order(&w.list) : (w.list.oom ? -1 : 0);
    frag_defer d;
    {
        content_guard g;
        didl_defer_begin(&d, out);
        if (rc == 0) {
            int from = w.sorted ? start : 0;
            *returned = render_page(out, &w.list, from, w.limit, flags);
        }
        unpin_roots(&p);
    }
    didl_defer_end(&d);
    hits_free(&w.list);
    if (rc != 0) {
        return 501;
    }
    *total = w.total;
    *update_id = uid;
    return 0;
}

namespace {

// The items of view container vc of the published set, as its references.
// The caller holds the content lock.
void view_hits(hit_list *l, int vc) {
    const vset *vs = views_current();
    const vcont *c = &vs->conts[vc];
    l->vs = vs;
    for (uint32_t i = 0; i < c->count; i++) {
        const sroot *r = nullptr;
        const dobj *it = vset_obj(vs, vs->ents[c->first + i], &r);
        hits_add(l, r, (int)(it - r->objs), vc);
    }
}

// Sorts l, renders its page and releases it; 0 or 501.
int sorted_page(sbuf *out, hit_list *l, int start, int count, int flags, int *returned,
                int *total, unsigned *update_id, unsigned uid) {
    int code = hits_order(l);
    if (code == 0) {
        *returned = render_page(out, l, start, count, flags);
        *total = l->n;
        *update_id = uid;
    }
    hits_free(l);
    return code == 0 ? 0 : 501;
}

}  // namespace

// The children (or, for "0", the roots' root objects) listed, sorted and
// paged; the checks come first, as for the unsorted listing.
int didl_children_sorted(sbuf *out, const char *id, const sort_spec *k, int start, int count,
                         int flags, int *returned, int *total, unsigned *update_id) {
    assert(content_locked());
    page_at at;
    int code = page_find(id, start, count, &at, returned, total);
    if (code == 402) {
        return code;
    }
    hit_list l = {};
    l.k = k;
    if (views_media()) {
        int vc = view_search_top(id, at.o, code);
        if (vc == -720) {
            return 720;
        }
        if (at.is_root0 || vc == VC_FOLDERS || (vc >= 0 && !views_current()->conts[vc].items)) {
            // Containers of the views keep their own order.
            return didl_children(out, id, start, count, flags, returned, total, update_id);
        }
        if (vc >= 0) {
            view_hits(&l, vc);
            return sorted_page(out, &l, start, count, flags, returned, total, update_id,
                               views_current()->conts[vc].update_id);
        }
    }
    if (code != 0) {
        return code;
    }
    if (at.is_root0) {
        for (int i = 0; i < g_content.nroots; i++) {
            hits_add(&l, g_content.roots[i], 0);
        }
    } else {
        for (int i = 0; i < at.o->nkids; i++) {
            hits_add(&l, at.root, at.o->kids[i]);
        }
    }
    return sorted_page(out, &l, start, count, flags, returned, total, update_id,
                       at.is_root0 ? g_content.root_update_id : at.o->update_id);
}
