// The content directory as other modules see it: the registry of shared
// roots and their object trees, lookup by identifier, the update counters
// and the pending container-update list, and the content lock that guards
// all of it (and, by the server's choice, the event subscriptions too).
// Roots are reference counted, so a stream keeps its root's objects alive
// after the root leaves the registry.
#ifndef ORMEX_CONTENT_H
#define ORMEX_CONTENT_H

#include <stddef.h>
#include <stdint.h>

#include "../limits.h"
#include "ormex.h"
#include "../plat/plat.h"
#include "../util/ids.h"
#include "../util/mime.h"

struct dobj {
    char id[ID_TEXT];
    int parent;               // index in objs; -1 for the root object
    unsigned char container;  // 1 folder, 0 media file
    signed char mclass;       // MC_NONE for containers
    const mime_ent *mime;     // NULL for containers
    char *path;
    char *title;              // NULL only when memory ran out
    long long size;
    int64_t mtime;
    int *kids;
    int nkids;
    char **subs;              // subtitle paths: MAX_SUBS_PER_VIDEO slots, allocated on first use
    const mime_ent **submime;
    int nsubs;
    uint32_t update_id;
    uint64_t sig;
};

struct sroot {
    char *path;   // canonical path; the registry's key
    char *allow;  // folder that every served file and followed link must lie in
    int kind;     // 0 folder root, 1 single-file root
    dobj *objs;   // objs[0] is the root object
    int nobj;
    int *byid;    // indexes of objs ordered by id (strcmp)
    int refs;     // 1 for the registry plus 1 per stream serving from it
    int removed;  // set when it leaves the registry; streams stop at the next chunk
};

// One changed container: its identifier and the counter of its latest change.
struct pend_ent {
    char id[ID_TEXT];
    uint32_t uid;
};

// Creates the content lock and presets the counters; once, from init_once.
void content_init(void);

// The content lock (recursive). Functions below that say "caller holds the
// content lock" assert it.
void content_lock(void);
void content_unlock(void);
int content_locked(void);  // 1 when the calling thread holds it
// Waits on c with the content lock held (it is released meanwhile) for at
// most ms, or without a time-out when ms is negative.
void content_wait(plat_cond *c, int ms);

// Holds the content lock for the rest of a scope.
struct content_guard {
    content_guard() { content_lock(); }
    ~content_guard() { content_unlock(); }
    content_guard(const content_guard &) = delete;
    content_guard &operator=(const content_guard &) = delete;
};

// Lookup and root lifetime; the caller holds the content lock.
dobj *content_find(const char *id, sroot **root, int *is_root0);
void content_ref(sroot *r);
void content_unref(sroot *r);
int content_root_count(void);
const sroot *content_root_at(int i);  // NULL when out of range
// 1 while r, or a newer build of its path, is registered: a stream stops
// once it is not. Takes the content lock itself.
int content_root_live(const sroot *r);
// A number that changes whenever the set of registered roots changes; read
// without any lock. A stream whose root was live at generation g need not
// look again while the number is still g.
uint32_t content_roots_gen(void);

// The registry. Each takes the content lock itself, scans outside it, and
// returns a negative code with its message in err.
int content_add(const char *path, char *err, size_t errn);     // root index
int content_remove(const char *path, char *err, size_t errn);  // 0
void content_clear(void);
int content_rescan(void);  // number of published changes

// The counters and the pending list, for the event thread. The caller holds
// the content lock.
uint32_t content_system_update_id(void);
// 1 when a change was published since the last content_pending_done.
int content_dirty(void);
// The pending list (valid while the lock is held) and its length.
int content_pending(const pend_ent **list);
// Empties the pending list once its changes were announced.
void content_pending_done(void);

// The base of every media link ("http://host:port"), written by the server
// when it starts. The caller holds the content lock.
void content_set_base_url(const char *url);
const char *content_base_url(void);

#endif  // ORMEX_CONTENT_H
