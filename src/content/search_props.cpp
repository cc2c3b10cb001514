// The values searching and sorting read from an object: one accessor per
// kind of property, so that every property an object can have is read in
// one place. The tag and stream properties (creator, artist, album, genre,
// track number, duration) come from the files' metadata, and have no value
// until an item's file has been read.
// Called on a pinned root without the content lock, as a search walks: a
// value read here must not change while the root lives (a value filled in
// later must be published so that such a reader sees all of it or none),
// and a text returned stays valid as long.
#include "search.h"

#include "itemmeta.h"
#include "../util/mime.h"
#include "../util/text.h"


namespace {

// A tag's text, or NULL when the file gave none (the metadata is read
// whole, so an empty tag is no value).
const char *tag_or_null(const dobj *o, int tag) {
    if (o->container) {
        return nullptr;
    }
    const char *t = item_tag(o, tag);
    return t[0] != 0 ? t : nullptr;
}

}  // namespace

// Text properties: the value's text, or NULL when the object has none. buf
// (PROP_BUF bytes) holds texts that are made for the call, such as dates.
const char *prop_text(const sroot *r, const dobj *o, int prop, char *buf) {
    switch (prop) {
    case SP_ID:
        return o->id;
    case SP_PARENT:
        return o->parent < 0 ? "0" : r->objs[o->parent].id;
    case SP_CLASS:
        return class_of_key(class_key(o));
    case SP_TITLE:
        return item_title(o);
    case SP_DATE:
        if (o->container) {
            return nullptr;
        }
        item_date(o, buf);
        return buf;
    case SP_CREATOR:
    case SP_ARTIST:
        return tag_or_null(o, MT_ARTIST);
    case SP_ALBUM:
        return tag_or_null(o, MT_ALBUM);
    case SP_GENRE:
        return tag_or_null(o, MT_GENRE);
    default:
        return nullptr;
    }
}

// Numeric properties: 1 with the value in *v, or 0 when the object has none.
int prop_num(const dobj *o, int prop, long long *v) {
    switch (prop) {
    case SP_SIZE:
        if (o->container) {
            return 0;
        }
        *v = o->size;
        return 1;
    case SP_DATE:
        if (o->container) {
            return 0;
        }
        *v = (long long)item_date_secs(o);
        return 1;
    case SP_TRACK:
        *v = o->container ? 0 : item_track(o);
        return *v > 0;
    case SP_DURATION:
        *v = o->container ? 0 : item_duration_ms(o);
        return *v > 0;
    default:
        return 0;
    }
}

// A container is key 0 and an item 1 + its media class; anything else
// (no media class) is the last key, which has no class text.
int class_key(const dobj *o) {
    if (o->container) {
        return 0;
    }
    if (o->mclass < MC_VIDEO || o->mclass > MC_SUB) {
        return CLASS_KEYS - 1;
    }
    return 1 + o->mclass;
}

// The class text of a key of class_key; NULL for a key without one (a
// subtitle file shared by itself has none).
const char *class_of_key(int key) {
    if (key == 0) {
        return "object.container.storageFolder";
    }
    const char *c = mclass_upnp(key - 1);
    return c[0] != 0 ? c : nullptr;
}
