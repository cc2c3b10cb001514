// The registry of shared roots: add, remove, clear and rescan. Roots are
// built without the content lock and registered or swapped in under it, so
// whatever may have changed during a build is checked again afterwards. A
// rescan never lets a passing failure unshare anything: a root that cannot
// be read keeps its tree, and a root whose path is gone stays registered as
// an empty stand-in until the path is back.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "itemmeta.h"
#include "model.h"
#include "../plat/plat.h"
#include "../util/events.h"
#include "../util/mem.h"
#include "../util/text.h"

namespace {

// Tells the host what the scan of root index found.
void post_scan_done(int index, const sroot *r, int rescan) {
    sbuf b;
    if (!evb_open(&b, "scan_done")) {
        return;
    }
    evb_int(&b, "root", index);
    evb_str(&b, "path", r->path);
    evb_int(&b, "objects", r->nobj);
    // What it holds by kind, so a host can say "12 songs, 3 videos".
    long long kinds[3] = {0, 0, 0};
    for (int i = 0; i < r->nobj; i++) {
        int mc = r->objs[i].mclass;
        if (!r->objs[i].container && mc >= MC_VIDEO && mc <= MC_IMAGE) {
            kinds[mc - MC_VIDEO]++;
        }
    }
    evb_int(&b, "video", kinds[MC_VIDEO - MC_VIDEO]);
    evb_int(&b, "audio", kinds[MC_AUDIO - MC_VIDEO]);
    evb_int(&b, "image", kinds[MC_IMAGE - MC_VIDEO]);
    evb_int(&b, "unreadable", r->unreadable);
    evb_bool(&b, "truncated", r->truncated);
    evb_bool(&b, "rescan", rescan);
    evb_int(&b, "ms", (long long)r->scan_ms);
    ev_post(&b, ORMEX_EV_SCAN_DONE);
}

void post_gone(const char *path) {
    sbuf b;
    if (!evb_open(&b, "warning")) {
        return;
    }
    evb_str(&b, "path", path);
    evb_str(&b, "reason", "no such file or folder: shared empty until it is back");
    ev_post(&b, ORMEX_EV_WARNING);
}

void clear_err(char *err, size_t errn) {
    if (errn > 0) {
        err[0] = 0;
    }
}

// The first registered root whose path is canon or raw (either may be
// NULL); -1 when none. Caller holds g_lock.
int find_root(const char *canon, const char *raw) {
    for (int i = 0; i < g_content.nroots; i++) {
        const char *p = g_content.roots[i]->path;
        if (canon != NULL && strcmp(p, canon) == 0) {
            return i;
        }
        if (raw != NULL && strcmp(p, raw) == 0) {
            return i;
        }
    }
    return -1;
}

// Takes root i out of the registry; later roots move down by one. The root
// is freed now or by the last stream still using it. Caller holds g_lock.
void take_out(int i) {
    content_t *c = &g_content;
    sroot *r = c->roots[i];
    memmove(&c->roots[i], &c->roots[i + 1], (size_t)(c->nroots - i - 1) * sizeof(sroot *));
    c->nroots--;
    c->roots[c->nroots] = NULL;
    r->removed = 1;
    content_roots_changed();
    content_unref(r);
    content_bump("0");
}

// Registers a finished build; its index, or -6. A root registered by
// another thread meanwhile wins and the build is dropped.
int register_root(sroot *r, char *err, size_t errn) {
    content_guard g;
    content_t *c = &g_content;
    int i = find_root(r->path, NULL);
    if (i >= 0) {
        root_free(r);
        return i;
    }
    if (c->nroots >= MAX_ROOTS) {
        root_free(r);
        return put_err(err, errn, ORMEX_ERR_ROOTS, "too many roots (%d)", MAX_ROOTS);
    }
    r->refs = 1;
    uint32_t uid = c->system_update_id + 1;
    for (int k = 0; k < r->nobj; k++) {
        r->objs[k].update_id = uid;
    }
    c->roots[c->nroots] = r;
    c->nroots++;
    content_roots_changed();
    content_bump("0");
    post_scan_done(c->nroots - 1, r, 0);
    return c->nroots - 1;
}

// What a rescan made of one root: a fresh build, the stand-in of a root
// whose path is gone, or nothing (the registered tree stays as it is).
enum : int { RS_BUILT, RS_ABSENT, RS_KEPT };

// The rescan's view of one registered root: taken under the lock, built
// without it, published under it again.
struct rescan_slot {
    char *path;  // NULL when it could not be copied: the root is kept
    int kind;
    int state;
    sroot *built;
};

// A fresh build of a registered root's path when it still resolves to
// itself as the same kind of root; the stand-in when it is gone (or
// replaced by a link elsewhere, or by something that cannot be shared);
// RS_KEPT when a passing failure (no memory, a folder that cannot be
// listed, a path that cannot be resolved for another reason) leaves
// nothing trustworthy to publish.
// err receives the warning of a build that succeeds ("" when none).
int rebuild(const char *path, int kind, sroot **out, char *err, size_t errn) {
    *out = NULL;
    err[0] = 0;
    char *canon = plat_realpath(path);
    if (canon == NULL && !fs_error_gone(plat_errno())) {
        return RS_KEPT;
    }
    int here = canon != NULL && strcmp(canon, path) == 0;
    free(canon);
    if (here) {
        int why = 0;
        sroot *r = root_build(path, err, errn, &why);
        if (r == NULL) {
            err[0] = 0;
        }
        if (r == NULL && why != BUILD_REFUSED) {
            return RS_KEPT;
        }
        if (r != NULL && r->kind == kind) {
            *out = r;
            return RS_BUILT;
        }
        root_free(r);
        err[0] = 0;
    }
    *out = root_absent(path, kind);
    return *out != NULL ? RS_ABSENT : RS_KEPT;
}

// An unchanged item keeps what was read from its file: the new build gets
// its own copy, because the old build may still be read, without the
// content lock, by a search or a stream that pinned it. A copy that cannot
// be made leaves the item unread, for the pass to read again.
void keep_meta(dobj *o, const dobj *po) {
    if (o->container || po->mstate != MS_READ) {
        return;
    }
    if (po->meta == NULL) {
        o->mstate = MS_READ;
        return;
    }
    item_meta *m = item_meta_dup(po->meta);
    if (m != NULL) {
        item_meta_publish(o, m);
        o->mstate = MS_READ;
    }
}

// Puts nw in place of registered root i, carrying over the counters of
// unchanged objects and bumping every container that is new or changed;
// the root object of a single-file root is a child of "0". Streams of the
// old tree stop when nw stands in for a root that is gone. Returns the
// number of bumps. Caller holds g_lock.
int swap_in(int i, sroot *nw, int absent) {
    content_t *c = &g_content;
    sroot *old = c->roots[i];
    int bumped = 0;
    nw->refs = 1;
    for (int k = 0; k < nw->nobj; k++) {
        dobj *o = &nw->objs[k];
        const dobj *po = root_find(old, o->id);
        if (po != NULL && po->sig == o->sig) {
            o->update_id = po->update_id;
            keep_meta(o, po);
        } else if (!o->container && k != 0) {
            o->update_id = po != NULL ? po->update_id : c->system_update_id;
        } else {
            content_bump(k == 0 && nw->kind == 1 ? "0" : o->id);
            o->update_id = c->system_update_id;
            bumped++;
        }
    }
    c->roots[i] = nw;
    if (absent) {
        old->removed = 1;
        post_gone(nw->path);
    } else {
        post_scan_done(i, nw, 1);
    }
    content_roots_changed();
    content_unref(old);
    return bumped;
}

// Tells whoever sends change events that the roots changed.
void announce(void) {
    content_guard g;
    content_changed_notify();
}

int add_root(const char *path, char *err, size_t errn) {
    clear_err(err, errn);
    if (path == NULL || path[0] == 0) {
        return put_err(err, errn, ORMEX_ERR_ARG, "path is empty");
    }
    char *canon = plat_realpath(path);
    if (canon == NULL) {
        return put_err(err, errn, ORMEX_ERR_PATH, "no such file or folder: %s", path);
    }
    {
        content_guard g;
        int i = find_root(canon, NULL);
        if (i >= 0) {
            free(canon);
            return i;
        }
        if (g_content.nroots >= MAX_ROOTS) {
            free(canon);
            return put_err(err, errn, ORMEX_ERR_ROOTS, "too many roots (%d)", MAX_ROOTS);
        }
    }
    int why = 0;
    sroot *r = root_build(canon, err, errn, &why);
    free(canon);
    if (r == NULL) {
        return why == BUILD_REFUSED ? ORMEX_ERR_KIND : ORMEX_ERR_PATH;
    }
    int rc = register_root(r, err, errn);
    if (rc >= 0) {
        metapass_kick();
    }
    return rc;
}

}  // namespace

// A path already shared is announced too: the caller cannot tell it from a
// new one, and an extra look of the event thread costs nothing.
int content_add(const char *path, char *err, size_t errn) {
    int rc = add_root(path, err, errn);
    if (rc >= 0) {
        announce();
    }
    return rc;
}

int content_remove(const char *path, char *err, size_t errn) {
    clear_err(err, errn);
    if (path == NULL || path[0] == 0) {
        return put_err(err, errn, ORMEX_ERR_ARG, "path is empty");
    }
    char *canon = plat_realpath(path);
    content_guard g;
    int i = find_root(canon, path);
    free(canon);
    if (i < 0) {
        return put_err(err, errn, ORMEX_ERR_PATH, "not shared: %s", path);
    }
    take_out(i);
    content_changed_notify();
    return 0;
}

// Unshares everything without moving the counters: they keep growing for
// the life of the process.
void content_clear(void) {
    content_guard g;
    content_t *c = &g_content;
    for (int i = 0; i < c->nroots; i++) {
        sroot *r = c->roots[i];
        c->roots[i] = NULL;
        r->removed = 1;
        content_unref(r);
    }
    c->nroots = 0;
    c->npend = 0;
    c->dirty = 0;
    content_roots_changed();
}

// The message of a rescan: the first build's warning, after the total of
// what all builds left out when more than that root left something out.
void rescan_note(char *msg, size_t msgn, const char *first, int unreadable, int first_unreadable) {
    if (msgn == 0) {
        return;
    }
    if (unreadable > first_unreadable) {
        snprintf(msg, msgn, "%d unreadable folders or files left out in all; %s", unreadable, first);
    } else {
        snprintf(msg, msgn, "%s", first);
    }
}

int content_rescan(void) {
    return content_rescan_msg(NULL, 0);
}

// Rebuilds every root registered when it starts; roots added meanwhile are
// left alone, roots removed meanwhile are not brought back. Returns the
// bumps made plus one per root kept as it was.
int content_rescan_msg(char *msg, size_t msgn) {
    rescan_slot sl[MAX_ROOTS] = {};
    int n = 0;
    {
        content_guard g;
        n = g_content.nroots;
        for (int k = 0; k < n; k++) {
            sl[k].path = mem_strdup(g_content.roots[k]->path);
            sl[k].kind = g_content.roots[k]->kind;
        }
    }
    char err[ERR_MAX];
    char first[ERR_MAX] = "";
    int unreadable = 0;
    int first_unreadable = 0;
    for (int k = 0; k < n; k++) {
        sl[k].state = RS_KEPT;
        if (sl[k].path != NULL) {
            sl[k].state = rebuild(sl[k].path, sl[k].kind, &sl[k].built, err, sizeof err);
        }
        int left = sl[k].state == RS_BUILT ? sl[k].built->unreadable : 0;
        unreadable += left;
        if (first[0] == 0 && err[0] != 0) {
            snprintf(first, sizeof first, "%s", err);
            first_unreadable = left;
        }
    }
    int count = 0;
    {
        content_guard g;
        for (int k = 0; k < n; k++) {
            int i = sl[k].path != NULL ? find_root(sl[k].path, NULL) : -1;
            if (sl[k].path == NULL) {
                count++;
            } else if (i < 0) {
                root_free(sl[k].built);
            } else if (sl[k].state == RS_KEPT) {
                count++;
            } else {
                count += swap_in(i, sl[k].built, sl[k].state == RS_ABSENT);
            }
        }
    }
    for (int k = 0; k < n; k++) {
        free(sl[k].path);
    }
    metapass_kick();
    announce();
    rescan_note(msg, msgn, first, unreadable, first_unreadable);
    return count;
}
