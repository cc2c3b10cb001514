// The registry of shared roots: add, remove, clear and rescan. Roots are
// built without the content lock and registered or swapped in under it, so
// whatever may have changed during a build is checked again afterwards.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "model.h"
#include "../plat/plat.h"
#include "../util/mem.h"
#include "../util/text.h"

namespace {

constexpr size_t RESCAN_ERR = 256;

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
    return c->nroots - 1;
}

// A fresh build of a registered root's path, or NULL when the path no
// longer resolves to itself (gone, or replaced by a link elsewhere) or
// cannot be built: such a root must not publish anything any more.
sroot *rebuild(const char *path) {
    char *canon = plat_realpath(path);
    if (canon == NULL || strcmp(canon, path) != 0) {
        free(canon);
        return NULL;
    }
    char err[RESCAN_ERR];
    int why = 0;
    sroot *r = root_build(canon, err, sizeof err, &why);
    free(canon);
    return r;
}

// Puts nw in place of registered root i, carrying over the counters of
// unchanged objects and bumping every container that is new or changed.
// Returns the number of bumps. Caller holds g_lock.
int swap_in(int i, sroot *nw) {
    content_t *c = &g_content;
    sroot *old = c->roots[i];
    int bumped = 0;
    nw->refs = 1;
    for (int k = 0; k < nw->nobj; k++) {
        dobj *o = &nw->objs[k];
        const dobj *po = root_find(old, o->id);
        if (po != NULL && po->sig == o->sig) {
            o->update_id = po->update_id;
        } else if (!o->container && k != 0) {
            o->update_id = po != NULL ? po->update_id : c->system_update_id;
        } else {
            content_bump(o->container ? o->id : "0");
            o->update_id = c->system_update_id;
            bumped++;
        }
    }
    c->roots[i] = nw;
    content_roots_changed();
    content_unref(old);
    return bumped;
}

}  // namespace

int content_add(const char *path, char *err, size_t errn) {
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
    return register_root(r, err, errn);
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

// Rebuilds every root registered when it starts; roots added meanwhile are
// left alone, roots removed meanwhile are not brought back.
int content_rescan(void) {
    char *paths[MAX_ROOTS] = {};
    sroot *built[MAX_ROOTS] = {};
    int n = 0;
    {
        content_guard g;
        n = g_content.nroots;
        for (int k = 0; k < n; k++) {
            paths[k] = mem_strdup(g_content.roots[k]->path);
        }
    }
    for (int k = 0; k < n; k++) {
        if (paths[k] != NULL) {
            built[k] = rebuild(paths[k]);
        }
    }
    int bumped = 0;
    {
        content_guard g;
        for (int k = 0; k < n; k++) {
            if (paths[k] == NULL) {
                continue;
            }
            int i = find_root(paths[k], NULL);
            if (i < 0) {
                root_free(built[k]);
            } else if (built[k] == NULL) {
                take_out(i);
                bumped++;
            } else {
                bumped += swap_in(i, built[k]);
            }
        }
    }
    for (int k = 0; k < n; k++) {
        free(paths[k]);
    }
    return bumped;
}
