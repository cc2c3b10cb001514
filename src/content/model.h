// Inside the content module: the directory record and the functions that
// build, index and release roots. Only src/content (and the tests) include
// this; other modules go through content.h.
#ifndef ORMEX_CONTENT_MODEL_H
#define ORMEX_CONTENT_MODEL_H

#include <stddef.h>
#include <stdint.h>

#include "../limits.h"
#include "content.h"

struct content_t {
    sroot *roots[MAX_ROOTS];
    int nroots;
    uint32_t system_update_id;
    uint32_t root_update_id;
    pend_ent pend[MAX_PENDING];
    int npend;
    int dirty;
    char base_url[96];
};

// Guarded by g_lock, which content_lock takes.
extern content_t g_content;
extern plat_mutex g_lock;

// Why root_build failed: the path is not something that can be shared (the
// registry answers ORMEX_ERR_KIND), or it could not be built (ORMEX_ERR_PATH):
// gone, no memory, or a folder that cannot be listed.
enum : int { BUILD_FAILED = 1, BUILD_REFUSED = 2 };
// Whether a file-system error means the path is no longer there (ENOENT,
// ENOTDIR) rather than a passing failure.
int fs_error_gone(int e);
// Whether a listing error means the folder may not be read (EACCES, EPERM):
// a lasting state; such a folder is left out of its root's tree.
int fs_error_forbidden(int e);

// Records that a container changed: advances the counter and lists it in the
// pending updates. Caller holds the content lock.
void content_bump(const char *container_id);
// Records that the set of registered roots changed (a root added, taken
// out, rebuilt or cleared), so streams look again whether theirs is live.
// The caller holds the content lock.
void content_roots_changed(void);
// Calls the function content_on_change registered, if any. The caller
// holds the content lock.
void content_changed_notify(void);
// Releases a root and everything it owns; NULL and partly built roots are fine.
void root_free(sroot *r);

// The cache of rendered item elements (didl_cache.cpp). didl_cache_forget
// makes every cached element stale; it is called wherever what an item's
// element shows can change (metadata published, base URL set, a root
// freed, whose object addresses may come back for other objects). Any
// thread. The others run with the content lock held: didl_cache_get finds
// o's element rendered with key (the filter flags and the buffer's
// escaping), didl_cache_put keeps the n bytes at p as that element.
void didl_cache_forget(void);
int didl_cache_get(const dobj *o, int key, const char **p, size_t *n);
void didl_cache_put(const dobj *o, int key, const char *p, size_t n);
// A page whose cached elements are copied after the content lock is let
// go. didl_defer_begin (lock held) makes the calling thread defer its
// elements bound for out: didl_defer_add notes one at out's end, or returns
// 0 for the caller to copy it at once. didl_defer_end (lock let go) copies
// them into place and ends the deferral; it must follow every begin.
struct frag_defer {
    sbuf *out;
    int n;
    struct {
        size_t at;
        const char *p;
        size_t n;
    } v[FRAG_DEFER_MAX];
};
void didl_defer_begin(frag_defer *d, sbuf *out);
int didl_defer_add(sbuf *b, const char *p, size_t n);
void didl_defer_end(frag_defer *d);
// Looks id up as a container to list or search: 0 with *o (NULL for "0",
// whose *is_root0 is 1) and *root, or the UPnP error 701 for no such object
// or 720 for an item. The caller holds the content lock.
int container_find(const char *id, sroot **root, dobj **o, int *is_root0);
// The container a page lists: o and its root, or is_root0 for "0".
struct page_at {
    sroot *root;
    dobj *o;
    int is_root0;
};
// The checks of a page of id's children, made before anything is written:
// *returned and *total zeroed, then 402 for a negative start or count, else
// as container_find. The caller holds the content lock.
int page_find(const char *id, int start, int count, page_at *at, int *returned, int *total);
// Binary search of one root's index; NULL when absent.
dobj *root_find(const sroot *r, const char *id);
// Writes o's identifier from the root's marker and path and its relative path.
void set_id(const sroot *r, dobj *o, const char *rel);
// Allocates and sorts byid and makes the identifiers of the root distinct;
// -1 when the index cannot be allocated.
int root_index(sroot *r);
// Scans canon (a plat_realpath result) into a new, unregistered root with
// refs 0. NULL on failure with the message in err and the reason in *why;
// on success err is untouched or holds the truncation warning.
sroot *root_build(const char *canon, char *err, size_t errn, int *why);
// The stand-in of a registered root whose path is gone: the root object
// alone, with its identifier and title, as a container without children
// for either kind, so that nothing of it can be streamed. refs 0; NULL when
// memory runs out.
sroot *root_absent(const char *canon, int kind);

#endif  // ORMEX_CONTENT_MODEL_H
