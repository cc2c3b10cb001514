// Folder scanning: turns a canonical path into a complete, unregistered
// root. Decides which entries become objects, their listing order, titles
// and subtitles, follows symbolic links only inside the root, and stops at
// the depth and size limits. Runs without the content lock and shares
// nothing with other scans. Paths are split and joined at "/" only: a
// backslash is an ordinary byte of a file name here.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "model.h"
#include "../plat/plat.h"
#include "../util/mem.h"
#include "../util/mime.h"
#include "../util/text.h"

namespace {

struct dev_ino {
    uint64_t dev;
    uint64_t ino;
};

// State of one scan; lives on root_build's stack.
struct builder {
    sroot *r;
    int cap;        // allocated slots of r->objs
    dev_ino *seen;  // folders already listed: the loop guard
    int nseen;
    int capseen;
    int truncated;  // a depth or size limit cut the scan short
};

// One entry of a folder listing.
struct dent {
    char *name;
    char *full;
    plat_stat_t st;       // links followed
    const mime_ent *m;    // regular files only; NULL when unknown
};

constexpr int FIRST_OBJS = 64;
constexpr int FIRST_DENTS = 32;
constexpr int FIRST_SEEN = 64;

inline char *xstrdup(const char *s) {
    return mem_strdup(s);
}

// The folder path, a "/" unless it is empty or already ends with one, and
// the name.
char *join(const char *a, const char *b) {
    size_t la = strlen(a);
    size_t lb = strlen(b);
    size_t sep = (la > 0 && a[la - 1] != '/') ? 1 : 0;
    char *p = (char *)mem_malloc(la + sep + lb + 1);
    if (p == NULL) {
        return NULL;
    }
    memcpy(p, a, la);
    if (sep) {
        p[la] = '/';
    }
    memcpy(p + la + sep, b, lb + 1);
    return p;
}

// The relative path of a child: the parent's, "/" unless that is empty,
// and the name.
char *rel_child(const char *rel, const char *name) {
    size_t lr = strlen(rel);
    size_t ln = strlen(name);
    size_t sep = lr > 0 ? 1 : 0;
    char *p = (char *)mem_malloc(lr + sep + ln + 1);
    if (p == NULL) {
        return NULL;
    }
    memcpy(p, rel, lr);
    if (sep) {
        p[lr] = '/';
    }
    memcpy(p + lr + sep, name, ln + 1);
    return p;
}

// The last component, ignoring trailing "/"; a text of only "/" is
// returned whole. The result points into p and may keep the trailing "/".
const char *base_name(const char *p) {
    size_t end = strlen(p);
    while (end > 0 && p[end - 1] == '/') {
        end--;
    }
    if (end == 0) {
        return p;
    }
    size_t i = end;
    while (i > 0 && p[i - 1] != '/') {
        i--;
    }
    return p + i;
}

// The name without trailing "/" and, for files, without its last extension
// (a leading dot is not an extension). NULL when memory runs out.
char *title_of(const char *name, int strip_ext) {
    size_t n = strlen(name);
    while (n > 1 && name[n - 1] == '/') {
        n--;
    }
    if (strip_ext) {
        size_t dot = n;
        for (size_t i = 0; i < n; i++) {
            if (name[i] == '.') {
                dot = i;
            }
        }
        if (dot > 0 && dot < n) {
            n = dot;
        }
    }
    return mem_strndup(name, n);
}

// A new zeroed object at the end of the array, or -1 at the object limit
// (which marks the root truncated) or when the array cannot grow.
int new_obj(builder *b) {
    sroot *r = b->r;
    if (r->nobj >= MAX_OBJECTS) {
        b->truncated = 1;
        return -1;
    }
    if (r->nobj == b->cap) {
        int ncap = b->cap > 0 ? b->cap * 2 : FIRST_OBJS;
        dobj *n = (dobj *)mem_realloc(r->objs, (size_t)ncap * sizeof(dobj));
        if (n == NULL) {
            return -1;
        }
        r->objs = n;
        b->cap = ncap;
    }
    int k = r->nobj;
    dobj *o = &r->objs[k];
    memset(o, 0, sizeof *o);
    o->parent = -1;
    o->mclass = MC_NONE;
    r->nobj++;
    return k;
}

// 0 when the folder is new and now recorded; 1 when it was listed before
// or cannot be recorded.
int seen_dir(builder *b, const plat_stat_t *st) {
    for (int i = 0; i < b->nseen; i++) {
        if (b->seen[i].dev == st->dev && b->seen[i].ino == st->ino) {
            return 1;
        }
    }
    if (b->nseen == b->capseen) {
        int ncap = b->capseen > 0 ? b->capseen * 2 : FIRST_SEEN;
        dev_ino *n = (dev_ino *)mem_realloc(b->seen, (size_t)ncap * sizeof(dev_ino));
        if (n == NULL) {
            return 1;
        }
        b->seen = n;
        b->capseen = ncap;
    }
    b->seen[b->nseen].dev = st->dev;
    b->seen[b->nseen].ino = st->ino;
    b->nseen++;
    return 0;
}

void free_dents(dent *e, int n) {
    for (int i = 0; i < n; i++) {
        free(e[i].name);
        free(e[i].full);
    }
    free(e);
}

// Folders first, then files, each group in natural order.
int dent_cmp(const dent *x, const dent *y) {
    if (x->st.is_dir != y->st.is_dir) {
        return x->st.is_dir ? -1 : 1;
    }
    return natcmp(x->name, y->name);
}

// Whether an entry is listed: it has a status, is a folder or regular file,
// and, when it is a symbolic link, leads to a place inside the root.
int keep_entry(const builder *b, const char *full, plat_stat_t *st) {
    if (plat_stat(full, st, 1) != 0) {
        return 0;
    }
    if (!st->is_dir && !st->is_file) {
        return 0;
    }
    if (!st->is_link) {
        return 1;
    }
    char *real = plat_realpath(full);
    int ok = real != NULL && plat_path_under(real, b->r->allow);
    free(real);
    return ok;
}

// Appends one entry, doubling the array when full; 0 on success, -1 when
// memory ran out (full is released then).
int push_dent(dent **e, int *n, int *cap, const char *name, char *full,
              const plat_stat_t *st) {
    if (*n == *cap) {
        int ncap = *cap > 0 ? *cap * 2 : FIRST_DENTS;
        dent *ne = (dent *)mem_realloc(*e, (size_t)ncap * sizeof(dent));
        if (ne == NULL) {
            free(full);
            return -1;
        }
        *e = ne;
        *cap = ncap;
    }
    char *nm = xstrdup(name);
    if (nm == NULL) {
        free(full);
        return -1;
    }
    dent *d = &(*e)[*n];
    d->name = nm;
    d->full = full;
    d->st = *st;
    d->m = st->is_file ? mime_lookup(nm) : NULL;
    (*n)++;
    return 0;
}

// Lists and sorts one folder. Hidden names are skipped; running out of
// memory ends the listing with what was collected.
int read_dir(const builder *b, const char *dir, dent **out) {
    *out = NULL;
    plat_dir *d = plat_opendir(dir);
    if (d == NULL) {
        return 0;
    }
    dent *e = NULL;
    int n = 0;
    int cap = 0;
    for (;;) {
        const char *name = plat_readdir(d);
        if (name == NULL) {
            break;
        }
        if (name[0] == '.') {
            continue;
        }
        char *full = join(dir, name);
        if (full == NULL) {
            break;
        }
        plat_stat_t st;
        if (!keep_entry(b, full, &st)) {
            free(full);
            continue;
        }
        if (push_dent(&e, &n, &cap, name, full, &st) != 0) {
            break;
        }
    }
    plat_closedir(d);
    if (n == 0) {
        free(e);
        return 0;
    }
    if (n >= 2) {
        std::sort(e, e + n, [](const dent &x, const dent &y) { return dent_cmp(&x, &y) < 0; });
    }
    *out = e;
    return n;
}

// Whether a listed file is a subtitle of the video with this stem: its name
// is the stem, a ".", and at least one more byte, the stem in any case.
int sub_matches(const dent *e, const char *fname, size_t stem) {
    if (e->m == NULL || e->m->mclass != MC_SUB || !e->st.is_file) {
        return 0;
    }
    if (strlen(e->name) <= stem || e->name[stem] != '.') {
        return 0;
    }
    return str_nieq(e->name, fname, stem);
}

// Attaches one subtitle; -1 when memory ran out (attaching stops).
int add_sub(dobj *o, const dent *e) {
    if (o->subs == NULL) {
        o->subs = (char **)mem_calloc(MAX_SUBS_PER_VIDEO, sizeof(char *));
        o->submime = (const mime_ent **)mem_calloc(MAX_SUBS_PER_VIDEO, sizeof(mime_ent *));
        if (o->subs == NULL || o->submime == NULL) {
            free(o->subs);
            free(o->submime);
            o->subs = NULL;
            o->submime = NULL;
            return -1;
        }
    }
    char *p = xstrdup(e->full);
    if (p == NULL) {
        return -1;
    }
    o->subs[o->nsubs] = p;
    o->submime[o->nsubs] = e->m;
    o->nsubs++;
    return 0;
}

// Subtitles of a video from its folder's listing: srt files first, then the
// other subtitle types, each group in listing order, at most 8.
void attach_subs(dobj *o, const char *fname, const dent *ents, int n) {
    const char *dot = strrchr(fname, '.');
    if (o->mclass != MC_VIDEO || dot == NULL || n < 1) {
        return;
    }
    size_t stem = (size_t)(dot - fname);
    for (int pass = 0; pass < 2; pass++) {
        for (int i = 0; i < n; i++) {
            const dent *e = &ents[i];
            if (!sub_matches(e, fname, stem)) {
                continue;
            }
            int srt = strcmp(e->m->ext, "srt") == 0;
            if (srt != (pass == 0)) {
                continue;
            }
            if (o->nsubs >= MAX_SUBS_PER_VIDEO || add_sub(o, e) != 0) {
                return;
            }
        }
    }
}

// Creates the object of one listed entry under self; its index, or -1 when
// the folder's listing must stop (limit reached, or no memory for the
// object, its relative path or its path). *rel_out receives the child's
// relative path, owned by the caller.
int make_child(builder *b, int self, const dent *e, const char *rel, char **rel_out) {
    int k = new_obj(b);
    if (k < 0) {
        return -1;
    }
    char *crel = rel_child(rel, e->name);
    char *path = crel != NULL ? xstrdup(e->full) : NULL;
    if (path == NULL) {
        free(crel);
        b->r->nobj--;
        return -1;
    }
    dobj *o = &b->r->objs[k];
    o->parent = self;
    o->path = path;
    o->title = title_of(e->name, !e->st.is_dir);
    o->mtime = e->st.mtime;
    set_id(b->r, o, crel);
    *rel_out = crel;
    return k;
}

void walk(builder *b, int self, const char *dir, const char *rel, int depth);

// Lists the entries of one folder into objects under self; returns the
// number of children written into kids.
int walk_entries(builder *b, int self, const dent *ents, int n, const char *rel,
                 int depth, int *kids) {
    int nk = 0;
    for (int i = 0; i < n; i++) {
        const dent *e = &ents[i];
        if (e->st.is_dir) {
            if (seen_dir(b, &e->st)) {
                continue;
            }
        } else if (e->m == NULL || e->m->mclass == MC_SUB) {
            continue;
        }
        char *crel = NULL;
        int k = make_child(b, self, e, rel, &crel);
        if (k < 0) {
            break;
        }
        kids[nk++] = k;
        dobj *o = &b->r->objs[k];
        if (e->st.is_dir) {
            o->container = 1;
            walk(b, k, e->full, crel, depth + 1);
        } else {
            o->mime = e->m;
            o->mclass = (signed char)e->m->mclass;
            o->size = e->st.size;
            attach_subs(o, e->name, ents, n);
        }
        free(crel);
    }
    return nk;
}

// Lists one folder and recurses into its subfolders. The object array may
// move during the recursion, so the container is addressed by index.
void walk(builder *b, int self, const char *dir, const char *rel, int depth) {
    if (depth > MAX_DEPTH) {
        b->truncated = 1;
        return;
    }
    dent *ents = NULL;
    int n = read_dir(b, dir, &ents);
    if (n == 0) {
        return;
    }
    int *kids = (int *)mem_malloc((size_t)n * sizeof(int));
    if (kids == NULL) {
        free_dents(ents, n);
        return;
    }
    int nk = walk_entries(b, self, ents, n, rel, depth, kids);
    b->r->objs[self].kids = kids;
    b->r->objs[self].nkids = nk;
    free_dents(ents, n);
}

uint64_t item_tail(const dobj *o, uint64_t h) {
    h = fnv1a64(&o->size, sizeof o->size, h);
    h = fnv1a64(&o->mtime, sizeof o->mtime, h);
    return fnv1a64(&o->nsubs, sizeof o->nsubs, h);
}

// Change signatures: an item covers its own identity, size, time and
// subtitle count; a container covers the names, order and direct files of
// its children, so a change deeper down shows only in the folder holding it.
void sig_compute(sroot *r) {
    for (int i = 0; i < r->nobj; i++) {
        dobj *o = &r->objs[i];
        uint64_t h = FNV_BASIS;
        if (!o->container) {
            h = item_tail(o, fnv1a64(o->id, 16, h));
        }
        for (int j = 0; j < o->nkids; j++) {
            const dobj *c = &r->objs[o->kids[j]];
            h = fnv1a64(c->id, 16, h);
            if (!c->container) {
                h = item_tail(c, h);
            }
        }
        o->sig = h;
    }
}

__attribute__((format(printf, 5, 6)))
void build_fail(char *err, size_t errn, int *why, int reason, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(err, errn, fmt, ap);
    va_end(ap);
    *why = reason;
}

// The root record with its path, allow folder and root object; -1 with the
// message when memory runs out.
int root_start(builder *b, const char *canon, const plat_stat_t *st) {
    sroot *r = b->r;
    r->kind = st->is_dir ? 0 : 1;
    r->path = xstrdup(canon);
    if (r->kind == 0) {
        r->allow = xstrdup(canon);
    } else {
        size_t n = (size_t)(base_name(canon) - canon);
        while (n > 1 && canon[n - 1] == '/') {
            n--;
        }
        r->allow = mem_strndup(canon, n);
    }
    if (r->path == NULL || r->allow == NULL || new_obj(b) != 0) {
        return -1;
    }
    dobj *o = &r->objs[0];
    o->path = xstrdup(canon);
    if (o->path == NULL) {
        return -1;
    }
    o->title = title_of(base_name(canon), r->kind == 1);
    o->mtime = st->mtime;
    set_id(r, o, "");
    return 0;
}

// The item of a single-file root, with the subtitles beside it.
void root_file(builder *b, const char *canon, const mime_ent *m, const plat_stat_t *st) {
    dobj *o = &b->r->objs[0];
    o->mime = m;
    o->mclass = (signed char)m->mclass;
    o->size = st->size;
    if (o->mclass != MC_VIDEO) {
        return;
    }
    dent *ents = NULL;
    int n = read_dir(b, b->r->allow, &ents);
    attach_subs(o, base_name(canon), ents, n);
    free_dents(ents, n);
}

// The array stops growing with the scan: give back the unused slots of the
// last doubling. Keeps the array as it is when that fails.
void fit_objs(builder *b) {
    sroot *r = b->r;
    if (r->nobj == b->cap) {
        return;
    }
    dobj *n = (dobj *)mem_realloc(r->objs, (size_t)r->nobj * sizeof(dobj));
    if (n != NULL) {
        r->objs = n;
        b->cap = r->nobj;
    }
}

}  // namespace

sroot *root_build(const char *canon, char *err, size_t errn, int *why) {
    plat_stat_t st;
    if (plat_stat(canon, &st, 1) != 0) {
        build_fail(err, errn, why, BUILD_FAILED, "cannot stat %s", canon);
        return NULL;
    }
    if (!st.is_dir && !st.is_file) {
        build_fail(err, errn, why, BUILD_REFUSED, "not a file or folder: %s", canon);
        return NULL;
    }
    const mime_ent *m = st.is_file ? mime_lookup(base_name(canon)) : NULL;
    if (st.is_file && m == NULL) {
        build_fail(err, errn, why, BUILD_REFUSED, "not a media file (unknown extension): %s", canon);
        return NULL;
    }
    builder b;
    memset(&b, 0, sizeof b);
    b.r = (sroot *)mem_calloc(1, sizeof(sroot));
    if (b.r == NULL || root_start(&b, canon, &st) != 0) {
        root_free(b.r);
        build_fail(err, errn, why, BUILD_FAILED, "%s", "out of memory");
        return NULL;
    }
    if (b.r->kind == 1) {
        root_file(&b, canon, m, &st);
    } else {
        b.r->objs[0].container = 1;
        seen_dir(&b, &st);
        walk(&b, 0, canon, "", 1);
    }
    free(b.seen);
    fit_objs(&b);
    if (b.truncated) {
        snprintf(err, errn, "root %s truncated (depth > %d or > %d entries)", canon, (int)MAX_DEPTH,
                 (int)MAX_OBJECTS);
    }
    if (root_index(b.r) != 0) {
        root_free(b.r);
        build_fail(err, errn, why, BUILD_FAILED, "%s", "out of memory");
        return NULL;
    }
    sig_compute(b.r);
    return b.r;
}
