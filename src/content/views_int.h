// Inside the media views: what their build, lookup and rendering share.
#ifndef ORMEX_CONTENT_VIEWS_INT_H
#define ORMEX_CONTENT_VIEWS_INT_H

#include <stddef.h>
#include <stdint.h>

#include "views.h"

// Titles of the groups of items without the tag.
constexpr char VIEW_UNKNOWN_ARTIST[] = "Unknown artist";
constexpr char VIEW_UNKNOWN_ALBUM[] = "Unknown album";
constexpr char VIEW_UNKNOWN_GENRE[] = "Unknown genre";
constexpr char VIEW_ALL_TRACKS[] = "All tracks";

// A track's album artist ("" when untagged).
const char *item_album_artist(const dobj *o);

// Identifiers of view containers: a hash over the view's path of names,
// each name with its ASCII case folded and ended by a zero byte.
uint64_t view_seg(uint64_t h, const char *name);
// Its title and parent (-1: "0").
const char *view_fixed_name(int k);
int view_fixed_parent(int k);

// Reads the playlist object o of pinned root slot pr of v and appends the
// shared items it names, at most PLAYLIST_MAX_ENTRIES, to out (a growable
// array of n of cap); -1 when memory ran out. Needs no lock.
int playlist_read(const vset *v, int pr, const dobj *o, vref **out, size_t *n, size_t *cap);

#endif  // ORMEX_CONTENT_VIEWS_INT_H
