// Inside the content module: the media views. With the "media" setting,
// container "0" holds Music, Pictures, Videos and Folders; the first three
// are derived indexes over the items of every root (sorted arrays of item
// references), rebuilt in the background after the metadata pass, and
// Folders holds the shared roots as "0" does otherwise. A view set pins the
// roots it was built from, so its references stay valid while it lives;
// the published set and its counters are guarded by the content lock.
#ifndef ORMEX_CONTENT_VIEWS_H
#define ORMEX_CONTENT_VIEWS_H

#include <stddef.h>
#include <stdint.h>

#include "content.h"
#include "../util/sbuf.h"

// An item (or playlist) of a pinned root: the root's slot in the set, and
// the object's index.
typedef uint32_t vref;
enum : uint32_t { VREF_OBJ_BITS = 24, VREF_OBJ_MASK = (1u << VREF_OBJ_BITS) - 1 };
static_assert(MAX_OBJECTS <= (int)VREF_OBJ_MASK, "an object index fits a reference");
static_assert(MAX_ROOTS <= 256, "a root slot fits a reference");

// What a view container shows; fixes its class and how its title is made.
enum : uint8_t {
    VK_FIXED,     // a named container of the view tree
    VK_FOLDERS,   // "Folders": the shared roots, live from the registry
    VK_ARTIST,
    VK_ALBUM,
    VK_GENRE,
    VK_YEAR,      // num: the year
    VK_MONTH,     // num: year * 100 + month
    VK_PLAYLIST,  // a playlist of the folder tree: id and parent are the object's
    VK_PLREF,     // a playlist under "Playlists"
};

struct vcont {
    uint64_t id;
    uint64_t sig;        // what a client sees of it: children and their counts
    const char *name;    // static text, or a tag or title of a pinned root's object
    uint32_t first;      // items: into ents; containers: into conts
    uint32_t count;
    int32_t parent;      // index in conts; -1 for "0"
    uint32_t update_id;
    uint32_t num;        // VK_YEAR, VK_MONTH: the date; VK_PLAYLIST, VK_PLREF: the playlist's vref
    uint8_t kind;        // VK_*
    uint8_t items;       // 1: first/count index ents; 0: child containers
};

struct vset {
    int refs;             // the published slot holds one, each search one more
    sroot *roots[MAX_ROOTS];  // pinned
    int nroots;
    vcont *conts;
    int nconts;
    uint32_t *byid;       // indexes of conts by id
    vref *ents;
    size_t nents;
};

// Fixed containers, at these indexes of every set.
enum : int {
    VC_MUSIC, VC_PICTURES, VC_VIDEOS, VC_FOLDERS,
    VC_TRACKS, VC_ARTISTS, VC_ALBUMS, VC_GENRES, VC_PLAYLISTS,
    VC_ALL_PICTURES, VC_BY_DATE, VC_ALL_VIDEOS,
    VC_FIXED_COUNT,
};

// The identifier of fixed container k (VC_*): the same in every set.
uint64_t view_fixed_id(int k);

// 1 while the "media" setting is on; read without a lock.
int views_media(void);

// Builds a set over the n pinned roots (n may be 0: the empty set), without
// any lock: its pins are taken over. NULL when memory runs out (the pins
// are then released by the caller). Reads playlist files. A partial build,
// made while the metadata pass still runs, leaves out the items not read
// yet, so they join their artists and dates once read rather than passing
// through the unknown ones first.
vset *vset_build(sroot **roots, int n, int partial = 0);
// Releases a set whose last reference went; unpins its roots. The caller
// holds the content lock.
void vset_free(vset *v);
// The container of v with identifier id; -1 when none.
int vset_find(const vset *v, uint64_t id);
// The item of entry e.
const dobj *vset_obj(const vset *v, vref e, const sroot **r);
// A reference's identifier inside container c for an item's own identifier.
uint64_t view_ref_id(uint64_t cont_id, const char *item_id);
// Parses a 16-digit identifier; 0 when it is not one.
int view_id_parse(const char *s, uint64_t *v);

// The published set (NULL before the first build); the caller holds the
// content lock.
vset *views_current(void);
// Builds a new set from the registered roots and publishes it, moving the
// counters of the view containers that changed. Takes the content lock
// only to pin the roots and to publish. From the metadata pass's thread;
// partial as for vset_build.
void views_rebuild(int partial = 0);
// Drops the published set (the registry is cleared). Caller holds the lock.
void views_clear(void);
// Pins and unpins a set for a walk without the lock. Caller holds the lock.
void vset_ref(vset *v);
void vset_unref(vset *v);

// The objects of a view Browse may find: a view container, or a reference
// (container index c, entry position at). 0, 701 (none) with the result
// unset. The caller holds the lock; v may be NULL (nothing is found).
struct vhit {
    int c;
    long at;  // -1 for the container itself
};
int views_lookup(const vset *v, const char *id, vhit *h);

// Search below view container c: every distinct item of its subtree in the
// order a client browses it, each as the reference it has where it is
// first met. The list is allocated (release with free); -1 when memory
// runs out. No lock is needed on a pinned set.
struct vitem {
    int c;
    vref e;
};
int views_subtree(const vset *v, int c, vitem **out, int *n);
// Where a search or a sorted listing of id starts in the published set,
// given what the tree's lookup found (o, code): the view container's
// index (VC_FOLDERS: the shared roots, as "0" without views), -720 for a
// reference, or -1 when the tree answers. The caller holds the lock.
int view_search_top(const char *id, const dobj *o, int code);

// Rendering, with the content lock held; the DIDL of a view object.
// didl hooks: a result of VIEWS_NOT_MINE leaves the request to the tree.
enum : int { VIEWS_NOT_MINE = -1 };
int views_children(sbuf *out, const char *id, int start, int count, int flags, int *returned,
                   int *total, unsigned *update_id);
int views_metadata(sbuf *out, const char *id, int flags, unsigned *update_id);
// A reference to item o of r inside container c of v.
void views_render_ref(sbuf *out, const vset *v, int c, const sroot *r, const dobj *o, int flags);
// The element of view container c of v.
void views_render_container(sbuf *out, const vset *v, int c, int flags);
// The identifier of "Folders", the parent of the shared roots with views on.
const char *views_folders_id(void);
// The picture beside video o of r that is its cover, or NULL: its own
// name with .jpg or .png, or with -poster.jpg, else the folder's
// poster.jpg, folder.jpg or cover.jpg. Only with the views on.
const dobj *views_video_poster(const sroot *r, const dobj *o);
// The number of entries of the playlist container o (0 before a build).
int views_playlist_count(const dobj *o);

#endif  // ORMEX_CONTENT_VIEWS_H
