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
#include "../meta/meta.h"
#include "ormex.h"
#include "../plat/plat.h"
#include "../util/ids.h"
#include "../util/mime.h"

struct item_meta;  // content/itemmeta.h

struct dobj {
    char id[ID_TEXT];
    int parent;               // index in objs; -1 for the root object
    unsigned char container;  // 1 folder, 0 media file
    signed char mclass;       // MC_NONE for containers
    unsigned char mstate;     // MS_* of content/itemmeta.h; changes under the content lock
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
    // What the file's header said, or NULL; owned. Published once under the
    // content lock (item_meta_publish) and read without it.
    item_meta *meta;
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
    // What its scan found, for the host's events.
    int unreadable;    // folders and files left out because they cannot be read
    int truncated;     // 1 when a limit cut the scan short
    uint32_t scan_ms;  // how long the scan took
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
// Waits on c with the content lock held once (not nested: the wait
// releases one level) for at most ms, or without a time-out when ms is
// negative; the lock is released meanwhile.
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
// Turns the media views on (1) or off (0): with them, "0" holds Music,
// Pictures, Videos and Folders, and playlists join the folder tree, so a
// switch rebuilds every root. 1 when the setting changed. Not while a
// server runs (the caller makes sure).
int content_views_set(int media);
// content_rescan that also writes into msg (msgn bytes; "" when all is
// well) the warning of the first build that left something out or was
// truncated, with the total left out by all builds.
int content_rescan_msg(char *msg, size_t msgn);

// Metadata read from the files. The background pass starts by itself after
// every registration and rescan; content_meta_stop ends it and waits for its
// thread (the server's stop calls it).
void content_meta_stop(void);
// Registers fn, called with the content lock held whenever content_add,
// content_remove or content_rescan has changed the roots, or the background
// pass has moved update counters, so that whoever sends change events
// learns of it without looking at the counters on a timer. NULL for none.
void content_on_change(void (*fn)(void));
// Reads the unread files of the page (start, count) of container id, or of
// object id itself when count is -1, within a bounded time, so the page
// that follows shows their metadata. Takes the content lock itself; the
// caller must not hold it.
void content_read_page(const char *id, int start, int count);
// Whether content_read_page of the same page has anything to do. The
// caller holds the content lock: a settled page is then rendered under the
// same hold.
int content_page_unread(const char *id, int start, int count);
// The contentFeatures.dlna.org text of item o into out (n bytes): its
// class's text, with its profile name first when it has one. The caller
// holds the content lock.
void content_item_features(const dobj *o, char *out, size_t n);

// What was read from an item's file, for sorting, searching and showing:
// plain accessors that take any object (one not yet read, or whose file
// could not be read, gives 0 or ""). They need no lock, and Search reads
// them without it: a record is published whole (item_meta_publish), never
// changed after, and freed only with its root, which the caller has pinned
// or holds the content lock over.
// item_tag's tag is one of the meta_tag values (MT_TITLE ... MT_ALBUM_ARTIST).
const char *item_tag(const dobj *o, int tag);
uint32_t item_duration_ms(const dobj *o);
uint16_t item_track(const dobj *o);  // without "/total"
uint16_t item_disc(const dobj *o);   // without "/total"
// The title to show: an audio or video item's tag title, else the
// scanned title.
const char *item_title(const dobj *o);

// An item's embedded picture (a photo's: its Exif thumbnail): its byte
// range in the file and whether it is a PNG; 0, or -1 when it has none.
// content_item_art_tn: 1 when that picture is a JPEG of at most 160x160.
// The caller holds the content lock.
int content_item_art(const dobj *o, long long *off, long long *len, int *png);
int content_item_art_tn(const dobj *o);
// Opens path read-only for serving or reading, and judges the open
// descriptor, so that a path swapped for a link, FIFO or device between any
// check and the open can neither reach a file outside allow nor block. The
// descriptor with the file's size in *size, or -1. Needs no lock.
int content_open_inside(const char *path, const char *allow, long long *size);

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
