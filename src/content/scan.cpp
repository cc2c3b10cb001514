// Folder scanning: turns a canonical path into a complete, unregistered
// root. Decides which entries become objects, their listing order, titles
// and subtitles, follows symbolic links only inside the root, and stops at
// the depth and size limits. A subfolder this process may not list and a
// media file it may not open are left out, counted and reported, since the
// server could serve neither; any other failure to list a folder (but its
// disappearance) fails the whole build, so that a passing error never
// passes for an empty folder. Runs without the content lock and shares
// nothing with other scans. Paths are split and joined at "/" only: a
// backslash is an ordinary byte of a file name here. Every per-entry step is
// constant time apart from the sorts: the loop guard and the subtitle
// matching are hashed.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "model.h"
#include "../plat/plat.h"
#include "../util/events.h"
#include "../util/mem.h"
#include "../util/mime.h"
#include "../util/text.h"

namespace {

// One folder in the loop guard; used is 0 for a free slot.
struct dev_ino {
    uint64_t dev;
    uint64_t ino;
    int used;
};

// Open-addressed set of the folders listed so far; cap is a power of two
// and at most half the slots are used, so every probe ends at a free slot.
struct dir_set {
    dev_ino *slots;
    size_t cap;
    size_t n;
};

// State of one scan; lives on root_build's stack.
struct builder {
    sroot *r;
    int cap;        // allocated slots of r->objs
    dir_set seen;   // folders already listed: the loop guard
    int truncated;  // a depth or size limit cut the scan short
    int failed;     // a folder could not be listed: err holds why
    char *err;
    size_t errn;
    int unreadable;            // folders and files left out: the process may not read them
    char first_bad[ERR_MAX];   // the first of them: "path: reason"
    // Listing the folder of a single shared file for its subtitles: what is
    // left out there is not part of the share and is not reported.
    int quiet;
};

// One entry of a folder listing.
struct dent {
    const char *name;     // the last part of full
    char *full;
    plat_stat_t st;       // links followed
    const mime_ent *m;    // regular files only; NULL when unknown
    size_t key;           // offset of the sort key in the listing's key text
    size_t keylen;
};

constexpr int FIRST_OBJS = 64;
constexpr int FIRST_DENTS = 32;
constexpr int FIRST_SEEN = 64;
constexpr int FIRST_SUB_SLOTS = 16;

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

uint64_t dev_ino_hash(uint64_t dev, uint64_t ino) {
    uint64_t h = (ino * 0x9e3779b97f4a7c15ULL) ^ dev;
    h ^= h >> 31;
    h *= 0xbf58476d1ce4e5b9ULL;
    return h ^ (h >> 29);
}

// The slot holding (dev, ino), or the free slot where it belongs.
dev_ino *dir_slot(const dir_set *s, uint64_t dev, uint64_t ino) {
    size_t i = (size_t)dev_ino_hash(dev, ino) & (s->cap - 1);
    while (s->slots[i].used && (s->slots[i].dev != dev || s->slots[i].ino != ino)) {
        i = (i + 1) & (s->cap - 1);
    }
    return &s->slots[i];
}

// Doubles the set (64 slots first); -1 with the set unchanged when memory
// runs out.
int dir_set_grow(dir_set *s) {
    size_t ncap = s->cap > 0 ? s->cap * 2 : FIRST_SEEN;
    dir_set n = {(dev_ino *)mem_calloc(ncap, sizeof(dev_ino)), ncap, s->n};
    if (n.slots == NULL) {
        return -1;
    }
    for (size_t i = 0; i < s->cap; i++) {
        if (s->slots[i].used) {
            *dir_slot(&n, s->slots[i].dev, s->slots[i].ino) = s->slots[i];
        }
    }
    free(s->slots);
    *s = n;
    return 0;
}

// 0 when the folder is new and now recorded; 1 when it was listed before
// or cannot be recorded.
int seen_dir(builder *b, const plat_stat_t *st) {
    dir_set *s = &b->seen;
    if (s->cap > 0 && dir_slot(s, st->dev, st->ino)->used) {
        return 1;
    }
    if ((s->n + 1) * 2 > s->cap && dir_set_grow(s) != 0) {
        return 1;
    }
    dev_ino *d = dir_slot(s, st->dev, st->ino);
    d->dev = st->dev;
    d->ino = st->ino;
    d->used = 1;
    s->n++;
    return 0;
}

void free_dents(dent *e, int n) {
    for (int i = 0; i < n; i++) {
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

// Natural-order sort keys, so that a listing is sorted by comparing bytes
// instead of calling natcmp for every pair. A key is the name with A-Z
// folded and each digit run written as '0', the run's length without its
// leading zeros (two bytes, high first; a name is at most NAME_MAX bytes)
// and those digits. Byte order of keys is natcmp's order before its final
// byte-wise tie-break, which key_cmp then applies to the names: runs meet
// runs at the same offsets and compare by length, then digits; and natcmp
// compares a digit with a non-digit as the digit's byte, which falls on the
// same side of any non-digit as '0' does.
constexpr size_t KEY_PER_BYTE = 4;  // a one-digit run: marker, length, digit

size_t make_key(const char *name, unsigned char *out) {
    const unsigned char *p = (const unsigned char *)name;
    size_t k = 0;
    while (*p != 0) {
        if (*p < '0' || *p > '9') {
            out[k++] = fold_ascii(*p);
            p++;
            continue;
        }
        while (p[0] == '0' && p[1] >= '0' && p[1] <= '9') {
            p++;
        }
        size_t len = 0;
        while (p[len] >= '0' && p[len] <= '9') {
            len++;
        }
        out[k++] = '0';
        out[k++] = (unsigned char)(len >> 8);
        out[k++] = (unsigned char)len;
        memcpy(out + k, p, len);
        k += len;
        p += len;
    }
    return k;
}

// The keys of a listing in one text, each entry's at its key offset;
// NULL when memory runs out. Release with free.
unsigned char *make_keys(dent *e, int n) {
    size_t total = 0;
    for (int i = 0; i < n; i++) {
        total += strlen(e[i].name) * KEY_PER_BYTE;
    }
    unsigned char *keys = (unsigned char *)mem_malloc(total > 0 ? total : 1);
    if (keys == NULL) {
        return NULL;
    }
    size_t off = 0;
    for (int i = 0; i < n; i++) {
        e[i].key = off;
        e[i].keylen = make_key(e[i].name, keys + off);
        off += e[i].keylen;
    }
    return keys;
}

// dent_cmp's order through the keys.
int key_cmp(const dent *x, const dent *y, const unsigned char *keys) {
    if (x->st.is_dir != y->st.is_dir) {
        return x->st.is_dir ? -1 : 1;
    }
    size_t n = x->keylen < y->keylen ? x->keylen : y->keylen;
    int c = memcmp(keys + x->key, keys + y->key, n);
    if (c != 0) {
        return c;
    }
    if (x->keylen != y->keylen) {
        return x->keylen < y->keylen ? -1 : 1;
    }
    return strcmp(x->name, y->name);
}

// Sorts a listing into dent_cmp's order, by keys when there is memory for
// them.
void sort_dents(dent *e, int n) {
    unsigned char *keys = make_keys(e, n);
    if (keys == NULL) {
        std::sort(e, e + n, [](const dent &x, const dent &y) { return dent_cmp(&x, &y) < 0; });
        return;
    }
    std::sort(e, e + n, [keys](const dent &x, const dent &y) { return key_cmp(&x, &y, keys) < 0; });
    free(keys);
}

// Tells the host that path was left out or cut short, and why.
void post_warning(const char *path, const char *reason) {
    sbuf w;
    if (!evb_open(&w, "warning")) {
        return;
    }
    evb_str(&w, "path", path);
    evb_str(&w, "reason", reason);
    ev_post(&w, ORMEX_EV_WARNING);
}

// A folder or file that this process may not read (error e) is left out:
// counted, the first one kept for the message, each one reported.
void left_out(builder *b, const char *path, int e) {
    if (b->quiet) {
        return;
    }
    if (b->unreadable == 0) {
        snprintf(b->first_bad, sizeof b->first_bad, "%s: %s", path, plat_strerror(e));
    }
    b->unreadable++;
    post_warning(path, plat_strerror(e));
}

// 0 when a media file can be opened for reading, else the error: a file
// the server cannot open must not be listed, or it would answer 404.
int open_error(const char *full) {
    int fd = plat_fd_open_ro(full);
    if (fd < 0) {
        int e = plat_errno();
        return e != 0 ? e : EACCES;
    }
    plat_fd_close(fd);
    return 0;
}

// Whether an entry is listed: it has a status, is a folder or regular file,
// and, when it is a symbolic link, leads to a place inside the root. Links
// that lead elsewhere are reported as skipped.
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
    if (!ok && !b->quiet) {
        post_warning(full, "skipped: the link leads outside the shared folder");
    }
    return ok;
}

// A listed media or subtitle file that cannot be opened is left out (gone
// meanwhile: silently); a shortage of descriptors or memory fails the
// build. 1 when the entry stays.
// A file whose mode lets everyone read it is taken as readable without an
// open: the listing and the status already showed the way to it, and that
// keeps the scan of a usual tree free of a system call per file.
int keep_readable(builder *b, const char *name, const char *full, const plat_stat_t *st) {
    if (!st->is_file || st->all_read || mime_lookup(name) == NULL) {
        return 1;
    }
    int e = open_error(full);
    if (e == 0) {
        return 1;
    }
    if (e == EMFILE || e == ENFILE || e == ENOMEM) {
        // A passing shortage says nothing about the file: the build fails
        // as for a folder that cannot be listed.
        snprintf(b->err, b->errn, "cannot open %s: %s", full, plat_strerror(e));
        b->failed = 1;
    } else if (!fs_error_gone(e)) {
        left_out(b, full, e);
    }
    return 0;
}

// Appends one entry, doubling the array when full; 0 on success, -1 when
// memory ran out (full is released then). full ends with name.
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
    dent *d = &(*e)[*n];
    d->full = full;
    d->name = full + strlen(full) - strlen(name);
    d->st = *st;
    d->m = st->is_file ? mime_lookup(d->name) : NULL;
    d->key = 0;
    d->keylen = 0;
    (*n)++;
    return 0;
}

// Marks the build failed because dir could not be listed (error e).
void list_failed(builder *b, const char *dir, int e) {
    if (e == ENOMEM) {
        snprintf(b->err, b->errn, "%s", "out of memory");
    } else {
        snprintf(b->err, b->errn, "cannot list %s: %s", dir, plat_strerror(e));
    }
    b->failed = 1;
}

// What read_dir returns for a folder that this process may not list; the
// error is in *forbidden_err.
constexpr int DIR_FORBIDDEN = -1;

// Lists and sorts one folder. Hidden names are skipped; running out of
// memory ends the listing with what was collected. A folder that has gone
// meanwhile lists as empty; one that this process may not read returns
// DIR_FORBIDDEN with the error in *ferr; any other failure to open or read
// it marks the build failed and lists nothing.
int read_dir(builder *b, const char *dir, dent **out, int *ferr) {
    *out = NULL;
    plat_dir *d = plat_opendir(dir);
    if (d == NULL) {
        int e = plat_errno();
        if (fs_error_forbidden(e)) {
            *ferr = e;
            return DIR_FORBIDDEN;
        }
        if (!fs_error_gone(e)) {
            list_failed(b, dir, e);
        }
        return 0;
    }
    dent *e = NULL;
    int n = 0;
    int cap = 0;
    for (;;) {
        const char *name = plat_readdir(d);
        if (name == NULL) {
            int err = plat_errno();
            if (err != 0 && !fs_error_gone(err)) {
                list_failed(b, dir, err);
            }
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
        if (!keep_entry(b, full, &st) || !keep_readable(b, name, full, &st)) {
            free(full);
            continue;
        }
        if (push_dent(&e, &n, &cap, name, full, &st) != 0) {
            break;
        }
    }
    plat_closedir(d);
    if (n == 0 || b->failed) {
        free_dents(e, n);
        return 0;
    }
    if (n >= 2) {
        sort_dents(e, n);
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

// Subtitles of a video from its folder's listing, by looking at every
// entry: the way when the folder's index could not be allocated.
void attach_subs_scan(dobj *o, const char *fname, size_t stem, const dent *ents, int n) {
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

// One subtitle file under one of the stems its name allows: the name up to
// any of its dots. ent1 is the entry's index plus 1, 0 for a free slot.
// Equal hashes are only a hint; a match is checked on the names. The
// stem length keeps an entry from matching twice under two of its stems.
struct sub_slot {
    uint32_t h;     // case-folded hash of the stem
    int ent1;
    uint32_t stem;  // length of the stem
};

// The subtitle files of one folder, by stem, built once per listing.
// Linear probing without removals keeps the entries of one stem in
// listing order along their probe sequence. ok is 0 when the slots could
// not be allocated; a folder without subtitles has ok 1 and no slots.
struct sub_index {
    sub_slot *slots;
    size_t mask;
    int ok;
};

int is_sub_file(const dent *e) {
    return e->m != NULL && e->m->mclass == MC_SUB && e->st.is_file;
}

uint64_t fold_hash_step(uint64_t h, unsigned char c) {
    return (h ^ fold_ascii(c)) * FNV_PRIME;
}

uint64_t fold_hash(const char *p, size_t n) {
    uint64_t h = FNV_BASIS;
    for (size_t i = 0; i < n; i++) {
        h = fold_hash_step(h, (unsigned char)p[i]);
    }
    return h;
}

void sub_index_put(sub_index *x, uint32_t h, int ent, size_t stem) {
    size_t i = (size_t)h & x->mask;
    while (x->slots[i].ent1 != 0) {
        i = (i + 1) & x->mask;
    }
    x->slots[i].h = h;
    x->slots[i].ent1 = ent + 1;
    x->slots[i].stem = (uint32_t)stem;
}

// Every subtitle file of the listing under each of its stems. Release the
// slots with free.
sub_index sub_index_build(const dent *ents, int n) {
    sub_index x = {NULL, 0, 1};
    size_t keys = 0;
    for (int i = 0; i < n; i++) {
        if (!is_sub_file(&ents[i])) {
            continue;
        }
        for (const char *p = ents[i].name; *p != 0; p++) {
            keys += *p == '.' ? 1 : 0;
        }
    }
    if (keys == 0) {
        return x;
    }
    size_t cap = FIRST_SUB_SLOTS;
    while (cap < keys * 2) {
        cap *= 2;
    }
    x.slots = (sub_slot *)mem_calloc(cap, sizeof(sub_slot));
    if (x.slots == NULL) {
        x.ok = 0;
        return x;
    }
    x.mask = cap - 1;
    for (int i = 0; i < n; i++) {
        if (!is_sub_file(&ents[i])) {
            continue;
        }
        uint64_t h = FNV_BASIS;
        for (const char *p = ents[i].name; *p != 0; p++) {
            if (*p == '.') {
                sub_index_put(&x, (uint32_t)h, i, (size_t)(p - ents[i].name));
            }
            h = fold_hash_step(h, (unsigned char)*p);
        }
    }
    return x;
}

// Subtitles of a video from its folder's index: srt files at once, the
// other types kept aside and attached after them, each group in listing
// order. Stops at the first copy that fails, as the scan does.
void attach_subs_indexed(dobj *o, const char *fname, size_t stem, const dent *ents,
                         const sub_index *x) {
    if (x->slots == NULL) {
        return;
    }
    const dent *other[MAX_SUBS_PER_VIDEO];
    int nother = 0;
    uint32_t h = (uint32_t)fold_hash(fname, stem);
    for (size_t i = (size_t)h & x->mask; x->slots[i].ent1 != 0; i = (i + 1) & x->mask) {
        const sub_slot *sl = &x->slots[i];
        const dent *e = &ents[sl->ent1 - 1];
        if (sl->h != h || sl->stem != stem || !str_nieq(e->name, fname, stem)) {
            continue;
        }
        if (strcmp(e->m->ext, "srt") != 0) {
            if (nother < MAX_SUBS_PER_VIDEO) {
                other[nother++] = e;
            }
            continue;
        }
        if (o->nsubs >= MAX_SUBS_PER_VIDEO || add_sub(o, e) != 0) {
            return;
        }
    }
    for (int k = 0; k < nother && o->nsubs < MAX_SUBS_PER_VIDEO; k++) {
        if (add_sub(o, other[k]) != 0) {
            return;
        }
    }
}

// Subtitles of a video: srt files first, then the other subtitle types,
// each group in listing order, at most 8.
void attach_subs(dobj *o, const char *fname, const dent *ents, int n, const sub_index *x) {
    const char *dot = strrchr(fname, '.');
    if (o->mclass != MC_VIDEO || dot == NULL || n < 1) {
        return;
    }
    size_t stem = (size_t)(dot - fname);
    if (x->ok) {
        attach_subs_indexed(o, fname, stem, ents, x);
    } else {
        attach_subs_scan(o, fname, stem, ents, n);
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

void walk(builder *b, int self, dent *ents, int n, const char *rel, int depth);

// The listing of subfolder e, which becomes a container at depth: 0 or
// more entries, or DIR_FORBIDDEN when it is left out. Past the depth limit
// it is not listed and the root is marked truncated.
int list_child(builder *b, const dent *e, int depth, dent **ents) {
    *ents = NULL;
    if (depth > MAX_DEPTH) {
        b->truncated = 1;
        return 0;
    }
    int ferr = 0;
    int n = read_dir(b, e->full, ents, &ferr);
    if (n == DIR_FORBIDDEN) {
        left_out(b, e->full, ferr);
    }
    return n;
}

// Lists the entries of one folder into objects under self; returns the
// number of children written into kids. Stops once the build has failed.
int walk_entries(builder *b, int self, const dent *ents, int n, const char *rel,
                 int depth, int *kids) {
    sub_index subs = sub_index_build(ents, n);
    int nk = 0;
    for (int i = 0; i < n && !b->failed; i++) {
        const dent *e = &ents[i];
        dent *sub = NULL;
        int nsub = 0;
        if (e->st.is_dir) {
            if (seen_dir(b, &e->st)) {
                continue;
            }
            nsub = list_child(b, e, depth + 1, &sub);
            if (nsub == DIR_FORBIDDEN || b->failed) {
                continue;
            }
        } else if (e->m == NULL || e->m->mclass == MC_SUB) {
            continue;
        }
        char *crel = NULL;
        int k = make_child(b, self, e, rel, &crel);
        if (k < 0) {
            free_dents(sub, nsub);
            break;
        }
        kids[nk++] = k;
        dobj *o = &b->r->objs[k];
        if (e->st.is_dir) {
            o->container = 1;
            walk(b, k, sub, nsub, crel, depth + 1);
        } else {
            o->mime = e->m;
            o->mclass = (signed char)e->m->mclass;
            o->size = e->st.size;
            attach_subs(o, e->name, ents, n, &subs);
        }
        free(crel);
    }
    free(subs.slots);
    return nk;
}

// Makes the objects of one folder's listing (taken over and released) and
// recurses into its subfolders. The object array may move during the
// recursion, so the container is addressed by index.
void walk(builder *b, int self, dent *ents, int n, const char *rel, int depth) {
    if (b->failed || n == 0) {
        free_dents(ents, n);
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
    int ferr = 0;
    b->quiet = 1;
    int n = read_dir(b, b->r->allow, &ents, &ferr);
    b->quiet = 0;
    n = n > 0 ? n : 0;
    sub_index subs = sub_index_build(ents, n);
    attach_subs(o, base_name(canon), ents, n, &subs);
    free(subs.slots);
    free_dents(ents, n);
}

// A single shared file that cannot be opened fails the build: sharing it
// would list an item that answers 404. 0 when it can be read.
int root_file_readable(builder *b, const char *canon) {
    int e = open_error(canon);
    if (e == 0) {
        return 0;
    }
    snprintf(b->err, b->errn, "cannot open %s: %s", canon, plat_strerror(e));
    b->failed = 1;
    return -1;
}

// The root folder itself must be listable: a folder that cannot be read
// fails the build rather than being shared as an empty one.
void walk_root(builder *b, const char *canon) {
    dent *ents = NULL;
    int ferr = 0;
    int n = read_dir(b, canon, &ents, &ferr);
    if (n == DIR_FORBIDDEN) {
        snprintf(b->err, b->errn, "cannot list %s: %s", canon, plat_strerror(ferr));
        b->failed = 1;
        return;
    }
    walk(b, 0, ents, n, "", 1);
}

// What a successful build tells its caller in err (left as it was when
// all is well) and the host as a warning: the truncation, and what was
// left out with the first of it.
void build_report(builder *b, const char *canon) {
    char trunc[ERR_MAX] = "";
    if (b->truncated) {
        snprintf(trunc, sizeof trunc, "root %s truncated (depth > %d or > %d entries)", canon,
                 (int)MAX_DEPTH, (int)MAX_OBJECTS);
        post_warning(canon, "truncated: folders nested too deep or too many objects");
    }
    if (b->unreadable == 0) {
        if (trunc[0] != 0) {
            snprintf(b->err, b->errn, "%s", trunc);
        }
        return;
    }
    const char *sep = trunc[0] != 0 ? "; " : "";
    if (b->unreadable == 1) {
        snprintf(b->err, b->errn, "%s%s1 unreadable folder or file left out: %s", trunc, sep,
                 b->first_bad);
        return;
    }
    snprintf(b->err, b->errn, "%s%s%d unreadable folders or files left out, the first: %s", trunc,
             sep, b->unreadable, b->first_bad);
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
        *why = put_err(err, errn, BUILD_FAILED, "cannot stat %s", canon);
        return NULL;
    }
    if (!st.is_dir && !st.is_file) {
        *why = put_err(err, errn, BUILD_REFUSED, "not a file or folder: %s", canon);
        return NULL;
    }
    const mime_ent *m = st.is_file ? mime_lookup(base_name(canon)) : NULL;
    if (st.is_file && m == NULL) {
        *why = put_err(err, errn, BUILD_REFUSED, "not a media file (unknown extension): %s", canon);
        return NULL;
    }
    builder b;
    memset(&b, 0, sizeof b);
    b.err = err;
    b.errn = errn;
    b.r = (sroot *)mem_calloc(1, sizeof(sroot));
    if (b.r == NULL || root_start(&b, canon, &st) != 0) {
        root_free(b.r);
        *why = put_err(err, errn, BUILD_FAILED, "%s", "out of memory");
        return NULL;
    }
    uint64_t t0 = plat_now_ms();
    if (b.r->kind == 1) {
        if (root_file_readable(&b, canon) == 0) {
            root_file(&b, canon, m, &st);
        }
    } else {
        b.r->objs[0].container = 1;
        seen_dir(&b, &st);
        walk_root(&b, canon);
    }
    free(b.seen.slots);
    if (b.failed) {
        root_free(b.r);
        *why = BUILD_FAILED;
        return NULL;
    }
    fit_objs(&b);
    b.r->scan_ms = (uint32_t)(plat_now_ms() - t0);
    b.r->unreadable = b.unreadable;
    b.r->truncated = b.truncated;
    build_report(&b, canon);
    if (root_index(b.r) != 0) {
        root_free(b.r);
        *why = put_err(err, errn, BUILD_FAILED, "%s", "out of memory");
        return NULL;
    }
    sig_compute(b.r);
    return b.r;
}

sroot *root_absent(const char *canon, int kind) {
    builder b;
    memset(&b, 0, sizeof b);
    plat_stat_t st;
    memset(&st, 0, sizeof st);
    st.is_dir = kind == 0 ? 1 : 0;
    b.r = (sroot *)mem_calloc(1, sizeof(sroot));
    if (b.r == NULL || root_start(&b, canon, &st) != 0 || root_index(b.r) != 0) {
        root_free(b.r);
        return NULL;
    }
    b.r->objs[0].container = 1;
    sig_compute(b.r);
    return b.r;
}

int fs_error_gone(int e) {
    return e == ENOENT || e == ENOTDIR;
}

// A folder this process may not read (Android keeps other apps' folders so)
// stays unreadable from one scan to the next: it is shown empty, as before,
// rather than failing the whole root it lies in.
int fs_error_forbidden(int e) {
    return e == EACCES || e == EPERM;
}
